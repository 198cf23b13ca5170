// tarnctl reload: asks the running gateway to re-read its address table,
// yytqx.conf, mailbox.dat, connection limits and log settings (SIGHUP to the
// pid in <TARN_ROOT>/tarngate.pid, as `systemctl reload tarngate` does), then
// waits for the gate-log line that tells the result and prints it.
#pragma once

#include <string>

#include "tools/tarnctl/cli.h"

namespace tarn::ctl {

extern const char kReloadUsage[];
int CmdReload(const Options& o, const Settings& st);

// The result line of a reload in gate-log text (lines "<14 digits>-reload: ..."
// or "<14 digits>-reload refused: ..."): 1 reloaded, 0 refused, -1 none yet
// (a line still being written does not count). *text gets the line after the
// time stamp, without its line end.
int FindReloadResult(const std::string& log, std::string* text);

}  // namespace tarn::ctl
