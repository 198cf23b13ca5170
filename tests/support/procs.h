// Test support: whole processes with bounded waits: programs run to their end,
// child processes killed with their owner, and a provisioned installation with
// the central server simulator and the gateway.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/tempdir.h"

namespace tarn::test {

// A program of the build: $TARN_BUILD_DIR/bin/<name>.
inline std::string Bin(const std::string& name) {
    return std::string(getenv("TARN_BUILD_DIR")) + "/bin/" + name;
}

// Runs a program to its end; returns its exit status and output.
int RunToEnd(const std::vector<std::string>& args, std::string* out = nullptr,
             const std::map<std::string, std::string>& env = {});
// Runs a shell command line of the test's own making to its end; returns its
// exit status (-1 when it did not exit) and its standard output, with standard
// error too when `with_stderr`.
int RunShell(const std::string& cmd, std::string* out = nullptr, bool with_stderr = false);

// NAME='value' lines of a file such as provision.env; the quotes are removed.
std::map<std::string, std::string> ReadEnvFile(const std::string& path);

// A child process that is killed when the object goes away.
class Process {
  public:
    Process(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
            const std::string& output_file);
    ~Process() { Kill(); }
    // Sends SIGTERM and waits up to `seconds`; then SIGKILL. Returns the exit status.
    int Stop(int seconds = 10);
    // Waits for the process to end by itself; -1 when it did not within `seconds`.
    int Wait(int seconds);
    void Kill();
    bool Running();
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int status_ = -1;
};

// Waits until pred() holds, polling every 50 ms, at most `seconds`.
bool WaitFor(const std::function<bool()>& pred, double seconds);

// A provisioned installation with its simulator.
class Installation {
  public:
    Installation();
    // Values of provision.env.
    std::string Env(const std::string& name) const;
    std::map<std::string, std::string> GateEnv() const;
    // Starts halvor-sim on the installation's folder and waits for its port.
    void StartSim();
    void StopSim();
    // The simulator's process id, -1 when it is not running.
    pid_t SimPid() const;
    // Sends a control command to the simulator; returns its answer line.
    std::string SimCtl(const std::string& command);
    // Starts `tarngate -debug @CRED_FILE` (or with other arguments).
    std::unique_ptr<Process> StartGate(const std::vector<std::string>& args = {});
    // Waits up to `seconds` until today's gate log says the service has
    // started, at byte `from` of the log or later (after a restart: the log's
    // size before it).
    bool WaitGateStarted(double seconds = 60, size_t from = 0) const;
    // Today's gate log, the status file.
    std::string GateLog() const;
    std::string StatusFile() const;

    TempDir dir;

  private:
    std::map<std::string, std::string> env_;
    std::unique_ptr<Process> sim_;
};

// A running process as /proc shows it: its threads and open descriptors
// (-1 when it cannot be read).
long ProcThreads(pid_t pid);
long ProcFds(pid_t pid);

// The gateway runs with the sanitizers of the build: adds a test failure when its
// console output (gate.out) holds a sanitizer's report.
void ExpectNoSanitizerReport(const Installation& inst);

}  // namespace tarn::test

// The end-to-end tests and the plug-in tests that drive whole processes know
// these helpers by their first home, tarn::e2e.
namespace tarn::e2e {
using test::Bin;
using test::Installation;
using test::Process;
using test::RunToEnd;
using test::WaitFor;
}  // namespace tarn::e2e
