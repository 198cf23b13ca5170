// The SJY2 card plug-in, first build (libplug_sjy2_v1.so): writes the card runtime's
// configuration file before every open, the card's own 128-bit cipher, model "03-B",
// a backup slot for every key.
#include "plugins/sjy2/sjy2_backend.h"

namespace sjy2 {
// Open modes 1, 2, 4, 5 use keys 1, 3, 4, 5; their backup slots are 4, 5, 1, 3.
extern const Build kBuild = {true, "03-B", {0, 1, 3, 0, 4, 5}, {0, 4, 5, 0, 1, 3}};
}  // namespace sjy2

namespace {
constinit const cdip::Ops kSjy2Ops = sjy2::MakeOps();
}  // namespace

CDIP_DEFINE_EXPORTS(kSjy2Ops)
