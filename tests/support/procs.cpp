// Test support: whole processes and a provisioned installation.
#include "tests/support/procs.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>

#include "tests/support/net.h"

namespace tarn::test {
namespace {

// Starts and reaps child processes with fork and execv, runs shell commands through popen, and
// sets up a provisioned installation for the gateway and the simulator. Exec runs only in the
// child: it layers env over the inherited environment, points stdout and stderr at the given
// descriptor, and exits with 127 if execv fails. Process keeps the child's pid until Running reaps
// it, then stores the exit code, or 128 plus the signal number; Wait, Stop and Kill build on that.
// Installation runs tarn-provision into its directory, reads provision.env, and starts the
// simulator and gateway with values from it.
void Exec(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
          int out_fd) {
    for (auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    if (out_fd >= 0) {
        dup2(out_fd, 1);
        dup2(out_fd, 2);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // execv does not search PATH, so args[0] must be a path to the program.
    execv(argv[0], argv.data());
    _exit(127);
}

bool PortOpen(int port) {
    int fd = ConnectTo(port);
    if (fd >= 0) close(fd);
    return fd >= 0;
}

}  // namespace

int RunToEnd(const std::vector<std::string>& args, std::string* out,
             const std::map<std::string, std::string>& env) {
    int p[2];
    if (pipe(p) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        Exec(args, env, p[1]);
    }
    // The parent closes its write end so that read reports EOF once the child and everything it
    // started have closed theirs.
    close(p[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) text.append(buf, size_t(n));
    close(p[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    if (out) *out = text;
    // A child ended by a signal returns -1 rather than an exit code.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

int RunShell(const std::string& cmd, std::string* out, bool with_stderr) {
    FILE* p = popen((with_stderr ? cmd + " 2>&1" : cmd).c_str(), "r");
    if (!p) return -1;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    int st = pclose(p);
    if (out) *out = text;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::map<std::string, std::string> ReadEnvFile(const std::string& path) {
    std::map<std::string, std::string> env;
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line)) {
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string v = line.substr(eq + 1);
        // One pair of surrounding single quotes is stripped, so X='a b' gives "a b". Lines without
        // '=' are skipped, and a later duplicate key overwrites an earlier one.
        if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') v = v.substr(1, v.size() - 2);
        env[line.substr(0, eq)] = v;
    }
    return env;
}

Process::Process(const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env, const std::string& output_file) {
    // O_APPEND lets repeated starts accumulate in one file. O_CLOEXEC does not stop the child's
    // output, because dup2 in Exec gives descriptors 1 and 2 without that flag.
    int fd = open(output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    pid_ = fork();
    if (pid_ == 0) Exec(args, env, fd);
    if (fd >= 0) close(fd);
}

bool Process::Running() {
    if (pid_ <= 0) return false;
    int st;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        // For example, SIGTERM (15) is recorded as 143.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        pid_ = -1;
        return false;
    }
    return true;
}

int Process::Wait(int seconds) {
    // Polls every 50 ms through WaitFor; returns -1 while the child is still running after
    // `seconds`.
    if (!WaitFor([&] { return !Running(); }, seconds)) return -1;
    return status_;
}

int Process::Stop(int seconds) {
    if (Running()) kill(pid_, SIGTERM);
    // If SIGTERM is not honoured in time, Stop falls back to SIGKILL, which reaps the child and
    // records 128 + SIGKILL.
    if (Wait(seconds) < 0) Kill();
    return status_;
}

void Process::Kill() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        int st;
        waitpid(pid_, &st, 0);
        status_ = 128 + SIGKILL;
        pid_ = -1;
    }
}

bool WaitFor(const std::function<bool()>& pred, double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The predicate is checked once more after the deadline, so a zero timeout still tests it
    // once.
    return pred();
}

Installation::Installation() {
    std::string out;
    // On failure env_ stays empty, and Env then returns "" for every name.
    if (RunToEnd({Bin("tarn-provision"), "--dir", dir.path()}, &out) != 0) {
        fprintf(stderr, "tarn-provision failed: %s\n", out.c_str());
        return;
    }
    env_ = ReadEnvFile(dir / "provision.env");
}

std::string Installation::Env(const std::string& name) const {
    auto it = env_.find(name);
    return it == env_.end() ? "" : it->second;
}

std::map<std::string, std::string> Installation::GateEnv() const {
    return {{"TARN_ROOT", Env("TARN_ROOT")}, {"TARN_REGISTRY", Env("TARN_REGISTRY")}};
}

void Installation::StartSim() {
    sim_ = std::make_unique<Process>(
        std::vector<std::string>{Bin("halvor-sim"), "--dir", Env("SIM_DIR")},
        std::map<std::string, std::string>{}, dir / "sim.out");
    int port = atoi(Env("HALVOR_PORT").c_str());
    // The result of WaitFor is ignored; this only waits up to 20 seconds for the simulator's port
    // to accept connections.
    WaitFor([&] { return PortOpen(port); }, 20);
}

pid_t Installation::SimPid() const { return sim_ ? sim_->pid() : -1; }

void Installation::StopSim() {
    if (sim_) sim_->Stop();
    sim_.reset();
}

std::string Installation::SimCtl(const std::string& command) {
    std::string out;
    RunToEnd({Bin("halvor-sim"), "--dir", Env("SIM_DIR"), "--ctl", command}, &out);
    return out;
}

std::unique_ptr<Process> Installation::StartGate(const std::vector<std::string>& args) {
    std::vector<std::string> argv{Bin("tarngate"), "-debug"};
    // The credential file is passed as an @-argument only when no args are given; any args replace
    // it.
    if (args.empty()) argv.push_back("@" + Env("CRED_FILE"));
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Process>(argv, GateEnv(), dir / "gate.out");
}

bool Installation::WaitGateStarted(double seconds, size_t from) const {
    return WaitFor(
        [&] {
            // rfind finds the most recent start message. `from` lets a caller ignore starts logged
            // before a byte offset, such as the log's size before a restart.
            const size_t at = GateLog().rfind("Service is started!");
            return at != std::string::npos && at >= from;
        },
        seconds);
}

std::string Installation::GateLog() const {
    char date[9];
    time_t now = time(nullptr);
    // The log name uses today's local date, so a run that crosses midnight reads a different file.
    strftime(date, sizeof date, "%Y%m%d", localtime(&now));
    return dir.Read(std::string("Tarn2000/Log/Gate") + date + ".log");
}

void ExpectNoSanitizerReport(const Installation& inst) {
    const std::string out = inst.dir.Read("gate.out");
    EXPECT_EQ(out.find("AddressSanitizer"), std::string::npos) << out;
    EXPECT_EQ(out.find("runtime error:"), std::string::npos) << out;
}

long ProcThreads(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("Threads:", 0) == 0) return atol(line.c_str() + 8);
    return -1;
}

long ProcFds(pid_t pid) {
    DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!d) return -1;
    long n = 0;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

std::string Installation::StatusFile() const {
    return dir.Read("tarngate.err");
}

}  // namespace tarn::test
