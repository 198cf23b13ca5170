// A watch on one open log file (see file_watch.h).
#include "gateway/logs/file_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdint>

namespace tarn {

bool FileWatch::Start() {
    std::lock_guard<std::mutex> g(mu_);
    if (running_.load()) return true;
    notify_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (notify_fd_ < 0 || wake_fd_ < 0) {
        if (notify_fd_ >= 0) close(notify_fd_);
        if (wake_fd_ >= 0) close(wake_fd_);
        notify_fd_ = wake_fd_ = -1;
        return false;
    }
    try {
        thread_ = std::thread([this] { Run(); });
    } catch (...) {
        close(notify_fd_);
        close(wake_fd_);
        notify_fd_ = wake_fd_ = -1;
        return false;
    }
    running_.store(true, std::memory_order_release);
    return true;
}

void FileWatch::Stop() {
    std::lock_guard<std::mutex> g(mu_);
    if (!running_.load()) return;
    const uint64_t one = 1;
    if (write(wake_fd_, &one, sizeof one) < 0) {
        // The counter cannot overflow from one write; the thread wakes regardless.
    }
    thread_.join();
    close(notify_fd_);
    close(wake_fd_);
    notify_fd_ = wake_fd_ = wd_ = -1;
    running_.store(false, std::memory_order_release);
}

void FileWatch::Watch(const std::string& path) {
    std::lock_guard<std::mutex> g(mu_);
    if (!running_.load()) return;
    // The same file keeps its watch descriptor; another file replaces it.
    const int wd = inotify_add_watch(notify_fd_, path.c_str(), IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF);
    if (wd_ >= 0 && wd != wd_) inotify_rm_watch(notify_fd_, wd_);
    wd_ = wd;
    changed_.store(false, std::memory_order_release);
}

void FileWatch::Run() {
    alignas(inotify_event) char buf[4096];
    while (true) {
        pollfd p[2] = {{notify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) continue;
        if (p[1].revents) return;
        // Every event of the watched file (a link count change, a rename, the
        // end of the inode; also the end of a watch that Watch replaced) makes
        // the writer look again: a needless look costs one stat.
        bool any = false;
        for (ssize_t n; (n = read(notify_fd_, buf, sizeof buf)) > 0;) any = true;
        if (any) changed_.store(true, std::memory_order_release);
    }
}

}  // namespace tarn
