// Fuzz target: the host link of the card reader library, receiving side and
// the acknowledgements of the sending side: ENQ/ACK handshakes, STX frames in
// the four framing kinds (decimal length, ETX-ended, ISO 8583 by bitmap,
// binary length) with their LRC, NAK-driven retries.
// Input: a mode byte (bits 0-1 framing kind, bit 7 polling receiver, bits 2-6
// choose the receive buffer's capacity), then the peer's bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "cardrw/cardrw.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tarn::fuzz::Workdir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tarn::fuzz::Input in(data, size);
    const uint8_t control = in.Byte();
    const int mode = control & 0x83;
    const int cap = ((control >> 2) & 0x1F) * 16;  // 0 .. 496 bytes
    const std::string peer_bytes = in.Rest();

    {
        tarn::fuzz::StreamPeer peer(peer_bytes);
        std::unique_ptr<unsigned char[]> buf(new unsigned char[cap ? cap : 1]);
        int len = cap;
        int rc = CommRece(peer.fd(), &len, cap ? buf.get() : nullptr, mode);
        if (rc == 0 && (len < 0 || len > cap)) abort();
        if (rc != 0 && len != cap) abort();  // a failed receive leaves *len alone
    }
    {
        tarn::fuzz::StreamPeer peer(peer_bytes);
        const int hexcap = cap + 1;
        std::unique_ptr<char[]> hex(new char[hexcap]);
        int hexlen = hexcap;
        if (CommReceC(peer.fd(), &hexlen, hex.get(), mode) == 0 &&
            (hexlen < 0 || hexlen >= hexcap || strlen(hex.get()) != size_t(hexlen)))
            abort();
    }
    {
        tarn::fuzz::StreamPeer peer(peer_bytes);
        const unsigned char frame[] = {'0', '2', '0', '0', 0x70, 0x20};
        CommSend(peer.fd(), sizeof frame, frame, mode);
        CommSendC(peer.fd(), 8, "30313233", mode);
    }
    return 0;
}
