// Fuzz target: a server frame as it arrives (9-byte header, body plain, a zlib
// stream or a gzip image): expanded in a buffer by TransFromHalv, received over
// a plain socket by RecvFramePlain (the fast-transfer channel), and the input
// taken as a plain body compressed by TransToHalv and expanded back.
// Input: the frame bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "gateway/serverlink/plain_io.h"
#include "gateway/serverlink/serverlink_types.h"
#include "gateway/proto/trans_halv.h"
#include "tests/fuzz/fuzz_support.h"

using namespace tarn;

namespace {

// Frames may announce up to 4 MiB here, so that expanded bodies also reach the
// buffer's file mode (above 2 MiB) while one input stays fast.
constexpr uint32_t kFuzzMaxFrame = 4u << 20;

using fuzz::BufContents;
using fuzz::FillBuf;

// After a successful expansion the header tells the buffer's true size.
void CheckExpanded(FzxyBuf& f) {
    HalvHeader h;
    if (!GetHalvHeader(f, &h)) abort();
    if (h.Flag == '1' || h.Flag == '2') {
        if (h.BodyLen != h.PlainLen || int64_t(h.BodyLen) + HALV_HEAD_LEN != f.GetSize()) abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::Workdir();
    SetMaxFrameSize(kFuzzMaxFrame);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Workdir();
    SetMaxFrameSize(kFuzzMaxFrame);

    {
        FzxyBuf frame;
        if (FillBuf(frame, data, size)) {
            std::string before = BufContents(frame);
            if (TransFromHalv(frame)) CheckExpanded(frame);
            else if (BufContents(frame) != before) abort();  // a refused frame stays as it was
        }
    }

    {
        fuzz::StreamPeer peer(std::string(reinterpret_cast<const char*>(data), size));
        FzxyBuf frame;
        if (RecvFramePlain(peer.fd(), frame)) CheckExpanded(frame);
    }

    {
        std::string plain(size_t(HALV_HEAD_LEN), '\0');
        plain.append(reinterpret_cast<const char*>(data), size);
        FzxyBuf frame;
        HalvHeader h{uint32_t(size), '0', uint32_t(size)};
        if (FillBuf(frame, plain.data(), plain.size()) && PutHalvHeader(frame, h)) {
            if (!TransToHalv(frame)) abort();
            HalvHeader c;
            if (!GetHalvHeader(frame, &c) || c.PlainLen != size) abort();
            if (!TransFromHalv(frame)) abort();
            if (BufContents(frame).substr(HALV_HEAD_LEN) != plain.substr(HALV_HEAD_LEN)) abort();
        }
    }
    return 0;
}
