// Fuzz target: the proxy's answers in SOCKS4 and SOCKS5 (with user and password)
// connections to the server: a local TCP listener plays the proxy.
// Input: one control byte (bit 0: SOCKS5, else SOCKS4; bit 1: the proxy has a
// user and password), then the proxy's bytes.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "gateway/core/config_types.h"
#include "gateway/serverlink/connect.h"
#include "tests/fuzz/fuzz_support.h"

using namespace tarn;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::Workdir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Workdir();
    fuzz::Input in(data, size);
    const uint8_t control = in.Byte();
    fuzz::TcpPeer proxy(in.Rest());
    ProxyConfig p{};
    p.Type = control & 1 ? 3 : 1;
    snprintf(p.Host, sizeof p.Host, "127.0.0.1");
    p.Port = proxy.port();
    if (control & 2) {
        snprintf(p.User, sizeof p.User, "proxyuser");
        snprintf(p.Pass, sizeof p.Pass, "proxypass");
    }
    int sock = -1;
    const int ok = p.Type == 3 ? Socks5Connect(&sock, &p, "10.0.0.1", 20040) : Socks4Connect(&sock, &p, "10.0.0.1", 20040);
    if (ok) close(sock);
    return 0;
}
