// tarnctl: hall-proxy, a local listener that lets a browser reach the online
// business hall through the gateway's HTTP relay.
#include "tools/tarnctl/cli.h"

namespace tarn::ctl {

const char kHallProxyUsage[] = "";
const char* const kHallProxyOptionNames[] = {nullptr};

int CmdHallProxy(const Options& o, const Settings&) { return Usage(o, "hall-proxy is not available"); }

}  // namespace tarn::ctl
