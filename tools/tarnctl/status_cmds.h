// tarnctl: the commands that read the gateway's metrics from its status server
// on 127.0.0.1 (registry value MetricsPort) and print the essentials: the server
// link, sessions, logins, requests, bytes, certificate; once, or every 2 s.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tools/tarnctl/cli.h"

namespace tarn::ctl {

extern const char kStatusUsage[];
// Long options of these commands (each with a value): "metrics-port", "count".
extern const char* const kStatusOptionNames[];
// One look at the metrics.
int CmdStatus(const Options& o, const Settings& st);
// The same every 2 s until SIGINT or SIGTERM, or --count refreshes.
int CmdTop(const Options& o, const Settings& st);

// One sample of the Prometheus text exposition.
struct PromSample {
    std::string name;
    std::vector<std::pair<std::string, std::string>> labels;
    double value = 0;
    // The value of a label, "" when the sample has none of that name.
    std::string Label(const std::string& key) const;
};

// Parses the text exposition format 0.0.4: comment and blank lines are skipped,
// every other line is name{label="value",...} value [timestamp]. At most
// 200000 samples. Returns true, or false with the line number and the reason in
// *err (out then holds the samples before that line).
bool ParsePromText(const std::string& text, std::vector<PromSample>* out, std::string* err);

}  // namespace tarn::ctl
