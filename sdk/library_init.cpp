// libtarnclient: set-up when the shared library loads. The frame store reports
// its failures through the gateway's log, whose console copy would land on the
// client program's standard output; the library returns its reasons through
// Client::Error() instead.
#include "gateway/core/gatelog.h"

namespace tarn::sdk {
namespace {

[[maybe_unused]] const bool g_quiet_log = (SetGateLogConsole(false), true);

}  // namespace
}  // namespace tarn::sdk
