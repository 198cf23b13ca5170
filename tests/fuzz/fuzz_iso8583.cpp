// Fuzz target: ISO 8583 messages on the card reader library's host link: the
// message type, the primary and secondary bitmaps and the fields they name
// (fixed lengths and LL / LLL lengths) read into a buffer of the caller's size.
// The frame around the message (ENQ, STX, ETX and the LRC) is made here, so
// every input reaches the bitmap walk.
// Input: one byte choosing the buffer's capacity, then the message.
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
    const int cap = control == 0xFF ? 0 : 12 + control * 4;  // 12 .. 1028 bytes
    const std::string msg = in.Rest();

    std::string stream = "\x05\x02";  // the peer's ENQ, then STX
    stream += msg;
    stream += '\x03';
    unsigned char lrc = 0;
    for (size_t i = 2; i < stream.size(); ++i) lrc ^= uint8_t(stream[i]);
    stream += char(lrc);

    tarn::fuzz::StreamPeer peer(stream);
    std::unique_ptr<unsigned char[]> buf(new unsigned char[cap ? cap : 1]);
    int len = cap;
    int rc = CommRece(peer.fd(), &len, cap ? buf.get() : nullptr, 2);
    if (rc == 0 && (len < 12 || len > cap)) abort();
    return 0;
}
