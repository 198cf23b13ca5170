// tarnctl log: the gate log of a day in the terminal's character set, and the
// follower that stays on it across the midnight switch.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

#include "tools/tarnctl/cli.h"

namespace tarn::ctl {

extern const char kLogUsage[];
// Long options of the command that take a value ("date", "grep"); --follow is
// a switch of its own.
extern const char* const kLogOptionNames[];
int CmdLog(const Options& o, const Settings& st);

// How the lines are shown.
struct LogView {
    std::string folder;  // <GatePath>Log/
    std::string grep;    // only lines holding this text (as shown)
    bool json = false;   // one JSON object a line: {"time":..,"text":..}
};

// Reads a gate log from byte `offset` on, line by line, and prints the
// complete lines; a line still being written waits for its end unless `flush`.
class LogPrinter {
  public:
    LogPrinter(const LogView& view, FILE* out) : view_(view), out_(out) {}
    // Feeds bytes of the file (GBK).
    void Feed(const char* data, size_t n);
    // Prints what is left of an unfinished line.
    void Flush();

  private:
    void Line(std::string line);
    const LogView& view_;
    FILE* out_;
    std::string pending_;
};

// Prints the gate log of `date8` (GateYYYYMMDD.log, or its compressed copy
// .log.gz). Returns 1, or 0 with the reason in *err.
int PrintDay(const LogView& view, const std::string& date8, FILE* out, std::string* err);

// What the follower takes from the outside world, so that tests can move the
// date and stop it.
struct FollowHooks {
    std::function<std::string()> today;  // local date YYYYMMDD
    std::function<bool()> stopped;       // SIGINT or SIGTERM seen
    std::function<void(int ms)> sleep;   // one polling pause
};

// Prints today's gate log and then what is appended to it, every polling
// pause; when the date changes it reads the old file to its end and goes on
// with the new day's file (waiting for it to appear). Ends when stopped.
void FollowLog(const LogView& view, const FollowHooks& hooks, FILE* out);

}  // namespace tarn::ctl
