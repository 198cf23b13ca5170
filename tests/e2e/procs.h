// End-to-end test support: a provisioned installation, the central server
// simulator and the gateway as real processes, with bounded waits.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/tempdir.h"

namespace tarn::e2e {

inline std::string Bin(const std::string& name) { return std::string(getenv("TARN_BUILD_DIR")) + "/bin/" + name; }

// Runs a program to its end; returns its exit status and output.
int RunToEnd(const std::vector<std::string>& args, std::string* out = nullptr,
             const std::map<std::string, std::string>& env = {});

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
    // Sends a control command to the simulator; returns its answer line.
    std::string SimCtl(const std::string& command);
    // Starts `tarngate -debug @CRED_FILE` (or with other arguments).
    std::unique_ptr<Process> StartGate(const std::vector<std::string>& args = {});
    // Today's gate log, the status file.
    std::string GateLog() const;
    std::string StatusFile() const;

    test::TempDir dir;

private:
    std::map<std::string, std::string> env_;
    std::unique_ptr<Process> sim_;
};

}  // namespace tarn::e2e
