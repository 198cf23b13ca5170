// Fuzz target: the client login. The gateway sends its challenge on a socket and
// reads the client's login frame ("E0"/"E8": TXB header, message type, 126-byte
// LoginRecord and any further bytes) from it.
// Input: one control byte, then the bytes the client sends. Control bit 0: the
// session came in on the manager's port; bit 1: the client knows its password,
// i.e. the Response field (at offset 27 of what it sends) is replaced by the
// right answer to the challenge for the name at offset 19, as a real client
// would compute it, so that the checks behind the password are reached too.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "gateway/client/login_guard.h"
#include "gateway/client/auth.h"
#include "gateway/client/session.h"
#include "gateway/proto/wire_types.h"
#include "tests/fuzz/fuzz_directory.h"
#include "tests/fuzz/fuzz_support.h"

using namespace tarn;

namespace {

constexpr size_t kNameAt = TXB_LEN + 2, kResponseAt = kNameAt + 8;

std::string Answer(const std::string& challenge, std::string sent, bool manager) {
    if (challenge.size() != 16 || sent.size() < kResponseAt + 32) return sent;
    char name[9];
    memcpy(name, sent.data() + kNameAt, 8);
    name[8] = '\0';
    std::string digest = fuzz::DigestFor(name, manager);
    if (digest.empty()) return sent;
    std::string m = digest + challenge;
    char response[33];
    Hex32(m.data(), m.size(), response);
    memcpy(sent.data() + kResponseAt, response, 32);
    return sent;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::Workdir();
    fuzz::SharedDirectory();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Workdir();
    LoginGuardReset();  // each input starts with no earlier failures (and no delay)
    fuzz::Input in(data, size);
    const uint8_t control = in.Byte();
    const bool manager = control & 1, answer = control & 2;
    std::string sent = in.Rest();

    fuzz::StreamPeer peer(sent, answer ? 16 : 0,
                          answer ? fuzz::StreamPeer::Prepare([sent, manager](const std::string& challenge) {
                              return Answer(challenge, sent, manager);
                          })
                                 : nullptr);
    Session* s = NewSession();
    if (!s) return 0;
    s->ClientSock = peer.fd();
    s->Kind = manager ? kGateManager : kOperator;
    s->Tables = fuzz::SharedDirectory();
    snprintf(s->GateUser, sizeof s->GateUser, "%s", fuzz::kGateUser);
    SetGatewayPassword(fuzz::kGatePassword);
    snprintf(s->PeerAddr, sizeof s->PeerAddr, "127.0.0.1");
    char why[256];
    int ok = CheckClientPassword(s, why);
    if (strnlen(why, sizeof why) == sizeof why) abort();  // the reason is a terminated text
    if (ok && (strnlen(s->UserName, sizeof s->UserName) == sizeof s->UserName ||
               strnlen(s->ProductId, sizeof s->ProductId) == sizeof s->ProductId))
        abort();
    s->ClientSock = -1;
    FreeSession(s);
    return 0;
}
