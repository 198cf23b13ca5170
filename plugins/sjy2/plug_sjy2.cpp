// The SJY2 card plug-in, later build (libplug_sjy2.so): the card runtime's configuration
// from the system folder, AES as the 128-bit cipher, model "05-B", no key backup slots.
#include "plugins/sjy2/sjy2_backend.h"

namespace sjy2 {
// Open modes 1 and 4 use key 1, modes 2 and 5 key 3.
extern const Build kBuild = {false, "05-B", {0, 1, 3, 0, 1, 3}, {0, 0, 0, 0, 0, 0}};
}  // namespace sjy2

namespace {
constinit const cdip::Ops kSjy2Ops = sjy2::MakeOps();
}  // namespace

CDIP_DEFINE_EXPORTS(kSjy2Ops)
