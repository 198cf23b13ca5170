// Fuzz target: the server's replies on an SSL server link, byte stream as the
// server sends it (9-byte frame headers, bodies plain or compressed):
//   0 the gateway logon reply "11";
//   1 a transaction-number reply "23";
//   2 the pieces of a file download (transaction numbers and "41" replies with
//     the piece records), the downloaded file then read as an address table;
//   3 the frames before and including "21" of a session reset;
//   4 frames relayed to a client session (operator), with signed replies;
//   5 frames relayed to a service program's session (server requests).
// Input: one byte choosing the exchange, then the server's bytes.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "gateway/client/dispatch.h"
#include "gateway/client/session.h"
#include "gateway/core/ptrlist.h"
#include "gateway/core/config.h"
#include "gateway/logs/reqlog.h"
#include "gateway/logs/siglog.h"
#include "gateway/serverlink/logon.h"
#include "gateway/serverlink/ssl_io.h"
#include "gateway/proto/trans_halv.h"
#include "tests/fuzz/fuzz_directory.h"
#include "tests/fuzz/fuzz_support.h"

using namespace tarn;

namespace {

constexpr int kExchanges = 6;
constexpr int kMaxRelayed = 8;
constexpr unsigned char kKey[16] = {7, 6, 5, 4, 3, 2, 1, 0, 7, 6, 5, 4, 3, 2, 1, 0};

int CountFrames(void* arg, FzxyBuf& frame) {
    ++*static_cast<int*>(arg);
    return frame.GetSize() >= 0 ? 1 : 0;
}

void Setup() {
    const std::string& w = fuzz::Workdir();
    fuzz::SharedPki();
    fuzz::SharedDirectory();
    SetMaxFrameSize(4u << 20);
    InitSessionList();
    ReqLogStart(ProcessReqLog(), w.c_str());
    SigLogStart(ProcessSigLog(), w.c_str());
}

void Relay(SSL* ssl, int kind) {
    fuzz::StreamPeer client("");
    Session* s = NewSession();
    if (!s) return;
    s->ClientSock = client.fd();
    s->Kind = kind;
    s->Ssl = ssl;
    memcpy(s->Key, kKey, 16);
    s->Tables = fuzz::SharedDirectory();
    snprintf(s->UserName, sizeof s->UserName, "%s", kind == kServiceProgram ? fuzz::kServiceUser : fuzz::kOperator);
    for (int i = 0; i < kMaxRelayed && RecvFromHalv(ssl, *s->ServerIn) && DispatchServerFrame(s); ++i) {
    }
    s->ClientSock = -1;
    s->Ssl = nullptr;
    FreeSession(s);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Setup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = false;
    if (!ready) {
        Setup();
        ready = true;
    }
    static unsigned runs = 0;
    if (++runs % 2000 == 0) {
        fuzz::RemoveWorkPath("Log");
        fuzz::WriteWorkFile("Log/.keep", "");
    }
    fuzz::Input in(data, size);
    const int exchange = in.Byte() % kExchanges;
    fuzz::TlsLink tls(in.Rest());
    if (!tls.ok()) return 0;

    ServerLink link = fuzz::LoggedOnLink(tls);

    switch (exchange) {
    case 0: {
        ServerLogonReply reply;
        GatewayLogon(link.Ssl, fuzz::kGateUser, fuzz::kGatePassword, &reply);
        if (strnlen(reply.ReplyText, sizeof reply.ReplyText) == sizeof reply.ReplyText ||
            strnlen(ServerAddrVersion(), 11) == 11)
            abort();
        break;
    }
    case 1: {
        ReqHead head;
        char msg[256];
        msg[0] = '\0';
        if (!RequestTransId(&link, "FTP_A_BULLET    ", "04", "1000000001", &head, msg) &&
            strnlen(msg, sizeof msg) == sizeof msg)
            abort();
        break;
    }
    case 2: {
        const std::string local = fuzz::Workdir() + "Public/Config/address.conf";
        fuzz::RemoveWorkPath("Public");
        fuzz::WriteWorkFile("Public/Config/.keep", "");
        if (DownloadServerFile(&link, "Config\\address.conf", local.c_str())) {
            PTRLIST* list = NewPtrList();
            for (int net = 0; net < 4 && list; ++net) LoadAddressSection(local.c_str(), net, kAddrClient, 0, list);
            DeletePtrList(list, kPtrListFreeItems);
        }
        break;
    }
    case 3: {
        int frames = 0;
        SslReset(&link, fuzz::SharedPki().client_ctx, CountFrames, &frames);
        tls.set_client(link.Ssl);
        break;
    }
    case 4: Relay(link.Ssl, kOperator); break;
    default: Relay(link.Ssl, kServiceProgram); break;
    }
    return 0;
}
