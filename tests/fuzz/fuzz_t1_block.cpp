// Fuzz target: the card reader's side of the serial line. The reader's bytes
// (T=1 blocks: NAD, PCB, LEN, INF, LRC; repeat requests; resynchronisation
// answers) are read by the block exchange and by the reader and card commands
// built on it, each reply buffer exactly as large as the call's contract says.
// Input: one byte choosing where the command sequence starts, then the
// reader's bytes (commands read from the same stream one after another).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cardrw/cardrw.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// A reply buffer of exactly n bytes on the heap, so a byte written past it is seen.
struct Buf {
    explicit Buf(size_t n) : p(new unsigned char[n ? n : 1]), size(n) {}
    std::unique_ptr<unsigned char[]> p;
    size_t size;
    unsigned char* get() { return p.get(); }
};

constexpr int kSteps = 16;

void Step(int port, int step, uint8_t arg) {
    int n = 0;
    switch (step) {
    case 0: CT_reset(port); break;
    case 1: {
        Buf atr(254);
        ICC_reset(port, &n, atr.get());
        if (n < 0 || n > 252) abort();
        break;
    }
    case 2: {
        Buf hex(509);
        ICC_resetC(port, &n, reinterpret_cast<char*>(hex.get()));
        if (n < 0 || n > 504 || strnlen(reinterpret_cast<char*>(hex.get()), 509) != size_t(n)) abort();
        break;
    }
    case 3: CT_config(port, arg); break;
    case 4: {
        Buf v(254);
        CT_version(port, &n, v.get());
        break;
    }
    case 5: {
        const unsigned char cmd[] = {0x00, 0x84, 0x00, 0x00, 0x08};
        Buf r(252);
        ICC_tsi_api(port, sizeof cmd, cmd, &n, r.get());
        if (n < 0 || n > 252) abort();
        break;
    }
    case 6: {
        Buf r(505);
        ICC_tsi_apiC(port, 0, "00A40000023F00", &n, reinterpret_cast<char*>(r.get()));
        if (n < 0 || n > 504) abort();
        break;
    }
    case 7: ICC_select_file(port, 0x3F00 + arg); break;
    case 8: {
        Buf r(252);
        ICC_read_binary(port, 0, arg, arg, r.get());
        break;
    }
    case 9: {
        unsigned char d[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        ICC_external_auth(port, arg, d);
        break;
    }
    case 10: {
        const unsigned char d[8] = {8, 7, 6, 5, 4, 3, 2, 1};
        Buf r(252);
        ICC_internal_auth(port, arg, d, 8, r.get());
        break;
    }
    case 11: {
        const int count = arg % 100;
        Buf r{size_t(count)};
        ICC_read_bin(port, arg, count, r.get());
        break;
    }
    case 12: {
        const int count = arg % 100;
        Buf r{size_t(2 * count)};
        ICC_read_bin_p(port, arg, count, r.get());
        break;
    }
    case 13: {
        const unsigned char pin[4] = {'1', '2', '3', '4'};
        ICC_verify(port, 4, pin);
        ICC_change_pin(port, 4, pin, pin);
        break;
    }
    case 14: {
        std::vector<unsigned char> d(70, 0x5A);
        ICC_write_bin(port, 0, int(arg % 70), d.data());
        ICC_write_bin_s(port, 0, int(arg % 70), d.data());
        break;
    }
    default: {
        unsigned char nad = 0, pcb = 0;
        Buf inf(254);
        const unsigned char out[3] = {0x20, 0x13, 0x00};
        int rc = CT_data(port, 0x12, 0x00, sizeof out, out, &nad, &pcb, &n, inf.get());
        if (n < 0 || n > 254 || (rc != 0 && n != 0)) abort();
        break;
    }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tarn::fuzz::Workdir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tarn::fuzz::Input in(data, size);
    const uint8_t first = in.Byte();
    const std::string reader = in.Rest();
    tarn::fuzz::StreamPeer peer(reader);
    ICC_set_NAD(0x00);
    ICC_set_CLA(0x00);
    for (int i = 0; i < kSteps; ++i) Step(peer.fd(), (first + i) % kSteps, uint8_t(first * 7 + i));
    return 0;
}
