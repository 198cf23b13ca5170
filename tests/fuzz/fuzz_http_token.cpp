// Fuzz target: the 48-byte token that opens an online-business-hall HTTP relay
// connection (user name 8, SessionId 8, HEX32 over the peer address and port
// and the session's channel key), read from the connection and checked against
// the logged-in sessions.
// Input: one control byte, then the bytes the browser side sends. Control bit 0:
// the sender knows the session's key, i.e. bytes 16 to 47 are replaced by the
// right HEX32 for the session named in bytes 0 to 15 (when there is one), so
// that the comparison itself is reached with matching and near-matching tokens.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gateway/client/login_guard.h"
#include "gateway/channels/http_relay.h"
#include "gateway/client/auth.h"
#include "gateway/client/session.h"
#include "tests/fuzz/fuzz_support.h"

using namespace tarn;

namespace {

constexpr char kPeerAddr[] = "127.0.0.1";
constexpr char kPeerPort[] = "40001";

struct Known {
    const char* user;
    const char* id;
    int kind;
    int state;
    unsigned char key;  // every key byte
};
const Known kSessions[] = {
    {"OPER0001", "SESS0001", kOperator, kRunning, 0x11},
    {"GROUP001", "SESS0002", kGroupLeader, kRunning, 0x22},
    {"FAST0001", "SESS0003", kFastTransfer, kRunning, 0x33},
    {"OPER0002", "SESS0004", kOperator, kNew, 0x44},
};

PTRLIST* g_list = nullptr;

void Setup() {
    fuzz::Workdir();
    g_list = NewPtrList();
    for (const Known& k : kSessions) {
        Session* s = NewSession();
        if (!s) abort();
        snprintf(s->UserName, sizeof s->UserName, "%s", k.user);
        snprintf(s->SessionId, sizeof s->SessionId, "%s", k.id);
        s->Kind = k.kind;
        s->State = k.state;
        memset(s->Key, k.key, sizeof s->Key);
        g_list->ops->AddHead(g_list, s);
    }
}

std::string WithDigest(std::string token) {
    if (token.size() < 16) return token;
    token.resize(48, ' ');
    for (const Known& k : kSessions) {
        char user[9], id[9];
        snprintf(user, sizeof user, "%-8.8s", k.user);
        snprintf(id, sizeof id, "%-8.8s", k.id);
        if (memcmp(token.data(), user, 8) != 0 || memcmp(token.data() + 8, id, 8) != 0) continue;
        unsigned char text[46];
        char head[31];
        snprintf(head, sizeof head, "%-24.24s%-6.6s", kPeerAddr, kPeerPort);
        memcpy(text, head, 30);
        memset(text + 30, k.key, 16);
        char hex[33];
        Hex32(text, sizeof text, hex);
        memcpy(token.data() + 16, hex, 32);
    }
    return token;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Setup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!g_list) Setup();
    LoginGuardReset();  // each input starts with no earlier failures (and no delay)
    fuzz::Input in(data, size);
    const uint8_t control = in.Byte();
    std::string sent = in.Rest();
    if (control & 1) sent = WithDigest(sent);

    fuzz::StreamPeer peer(sent);
    HttpRelay r;
    r.ClientSock = peer.fd();
    r.SessionList = g_list;
    snprintf(r.PeerAddr, sizeof r.PeerAddr, "%s", kPeerAddr);
    snprintf(r.PeerPort, sizeof r.PeerPort, "%s", kPeerPort);
    const int ok = CheckHttpToken(&r);
    // Only a running client session's own token opens a relay.
    if (ok) {
        bool known = false;
        for (const Known& k : kSessions)
            known = known || (k.kind != kFastTransfer && k.state == kRunning && sent.size() >= 48 &&
                              sent.compare(0, 8, std::string(k.user).append(8 - strlen(k.user), ' ')) == 0 &&
                              sent.compare(8, 8, k.id) == 0 && WithDigest(sent.substr(0, 48)) == sent.substr(0, 48));
        if (!known) abort();
    }
    r.ClientSock = -1;
    return 0;
}
