// tarnctl: administration of the local user directory by a group leader or the
// gateway manager: users, groups, their rights and file rights, passwords.
#include "tools/tarnctl/cli.h"

namespace tarn::ctl {

const char kAdminUsage[] = "";
const char* const kAdminOptionNames[] = {nullptr};

bool IsAdminCommand(const std::string&) { return false; }

int CmdAdmin(const Options& o, const Settings&) { return Usage(o, "administration commands are not available"); }

}  // namespace tarn::ctl
