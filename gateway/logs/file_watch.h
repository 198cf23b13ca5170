// A watch on one open log file: a thread of its own reads inotify events, so
// that a writer learns that the file was removed or renamed under it without a
// system call per record.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace tarn {

class FileWatch {
  public:
    FileWatch() = default;
    FileWatch(const FileWatch&) = delete;
    FileWatch& operator=(const FileWatch&) = delete;
    ~FileWatch() { Stop(); }

    // Starts the watching thread (once). Returns false when the system gives no
    // inotify descriptor or thread; the caller then looks for the file itself.
    bool Start();
    // Ends the thread and forgets the watch.
    void Stop();

    // Watches `path` from now on instead of the file watched before.
    void Watch(const std::string& path);
    // True once the watched file lost a link, was renamed or went away since
    // the last Watch. A watch that could not be set never reads as changed: the
    // writer's own look once a second is all there is then.
    bool changed() const { return changed_.load(std::memory_order_acquire); }

  private:
    void Run();

    std::mutex mu_;  // Start, Stop and Watch
    std::atomic<bool> running_{false}, changed_{false};
    int notify_fd_ = -1, wake_fd_ = -1, wd_ = -1;
    std::thread thread_;
};

}  // namespace tarn
