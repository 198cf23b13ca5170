// Fuzz target: client frames after login, as a session receives them: the
// piecewise receive, the channel decryption, the ReqHead / RepHead and the
// dispatch by session kind and message type (business requests with their
// rights, signing and request log; the gateway's own "E6" services; logout).
// Input: one control byte, then the frames the client sends.
//   bits 0-2: session kind (value % 5: operator, group leader, gateway manager,
//             service program, fast transfer);
//   bit 3:    frames go raw; otherwise each frame (17-byte header whose BodyLen
//             says how many body bytes follow, fewer at the end of the input) is
//             channel-encrypted with the session key first, as a client does;
//   bit 4:    the session has a server link (a TLS peer that takes every frame).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "gateway/client/client_io.h"
#include "gateway/client/session.h"
#include "gateway/proto/wire.h"
#include "gateway/core/config_types.h"
#include "gateway/logs/reqlog.h"
#include "gateway/logs/siglog.h"
#include "gateway/serverlink/ssl_setup.h"
#include "tests/fuzz/fuzz_directory.h"
#include "tests/fuzz/fuzz_support.h"
#include "tools/provision/pki.h"

using namespace tarn;

namespace {

constexpr unsigned char kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr char kPin[] = "12345678";
constexpr int kMaxFrames = 8;

TarnConfig* g_config = nullptr;

// What a client sends for the frames of `raw`, each encrypted on its own.
std::string EncryptFrames(const std::string& raw) {
    std::string out;
    size_t at = 0;
    while (at < raw.size()) {
        if (raw.size() - at < size_t(TXB_LEN)) {
            out.append(raw, at, std::string::npos);
            break;
        }
        TxbHeader h;
        ParseTxbHeader(reinterpret_cast<const unsigned char*>(raw.data() + at), &h);
        at += TXB_LEN;
        const size_t body = std::min<size_t>(h.BodyLen, raw.size() - at);
        h.BodyLen = h.PlainLen = uint32_t(body);
        FzxyBuf frame;
        if (frame.SetSize(int64_t(TXB_LEN + body)) < 0) break;
        unsigned char head[TXB_LEN];
        FormatTxbHeader(h, head);
        frame.MemcpyToFzxy(0, head, TXB_LEN);
        if (body) frame.MemcpyToFzxy(TXB_LEN, raw.data() + at, int64_t(body));
        at += body;
        if (!ChannelEncrypt(frame, kKey)) break;
        std::string bytes(size_t(frame.GetSize()), '\0');
        frame.FzxyToMemcpy(bytes.data(), 0, frame.GetSize());
        out += bytes;
    }
    return out;
}

void Setup() {
    const std::string& w = fuzz::Workdir();
    fuzz::SharedDirectory();
    const fuzz::Pki& pki = fuzz::SharedPki();
    SetGatewaySigningKey(pki.gate_key);
    g_config = new TarnConfig();
    snprintf(g_config->GatePath, sizeof g_config->GatePath, "%s", w.c_str());
    g_config->NetType = 3;
    g_config->ExtFtpRight = '1';  // business requests of file services get the file check
    fuzz::WriteWorkFile("localpub/cdip.conf", "[Default]\ndevice=soft\n[soft]\nPriKeyFromFile=0\n");
    fuzz::WriteWorkFile("ssl/soft/signcert.der", tarn::pki::CertDer(pki.gate_cert));
    fuzz::WriteWorkFile("Data/ExtRightTable.dat", "DOMAIN01|SERVICE1|01|0\nDOMAIN01|SERVICE1|02|1\n");
    LoadExtRightTable(fuzz::SharedDirectory());
    InitSessionList();
    ReqLogStart(ProcessReqLog(), w.c_str());
    SigLogStart(ProcessSigLog(), w.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Setup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!g_config) Setup();
    static unsigned runs = 0;
    if (++runs % 2000 == 0) {  // the request log grows with every request
        fuzz::RemoveWorkPath("Log");
        fuzz::WriteWorkFile("Log/.keep", "");
    }
    {
        std::lock_guard<std::mutex> g(g_GatePinLock);
        memcpy(g_GatePin, kPin, 9);
    }

    fuzz::Input in(data, size);
    const uint8_t control = in.Byte();
    const int kind = (control & 7) % 5;
    const std::string raw = in.Rest();
    fuzz::StreamPeer client((control & 8) || kind == kFastTransfer ? raw : EncryptFrames(raw));
    std::unique_ptr<fuzz::StreamPeer> fast;
    std::unique_ptr<fuzz::TlsLink> link;

    Session* s = NewSession();
    if (!s) return 0;
    s->ClientSock = client.fd();
    s->Kind = kind;
    memcpy(s->Key, kKey, 16);
    s->Tables = fuzz::SharedDirectory();
    s->Config = g_config;
    const char* user = kind == kGroupLeader ? fuzz::kGroup : kind == kGateManager ? fuzz::kGateUser
                       : kind == kServiceProgram ? fuzz::kServiceUser : fuzz::kOperator;
    snprintf(s->UserName, sizeof s->UserName, "%s", user);
    snprintf(s->GroupCode, sizeof s->GroupCode, "%s", fuzz::kGroup);
    snprintf(s->GateUser, sizeof s->GateUser, "%s", fuzz::kGateUser);
    SetGatewayPassword(fuzz::kGatePassword);
    snprintf(s->SessionId, sizeof s->SessionId, "SESS0001");
    snprintf(s->PeerAddr, sizeof s->PeerAddr, "127.0.0.1");
    snprintf(s->PeerPort, sizeof s->PeerPort, "40000");
    if (kind == kServiceProgram) {
        snprintf(s->ServiceDomain, sizeof s->ServiceDomain, "%s", fuzz::kServiceDomain);
        snprintf(s->ServiceName, sizeof s->ServiceName, "%s", fuzz::kServiceName);
    }
    if (kind == kFastTransfer) {
        fast = std::make_unique<fuzz::StreamPeer>("");
        s->ServerSock = fast->fd();
    } else if (control & 16) {
        link = std::make_unique<fuzz::TlsLink>("");
        if (link->ok()) s->Ssl = link->client();
    }
    s->State = kRunning;
    AddSession(s);

    for (int i = 0; i < kMaxFrames * 4 && RecvFromClient(s); ++i) {
    }

    RemoveFromSessionList(s);
    s->ClientSock = s->ServerSock = -1;
    s->Ssl = nullptr;
    FreeSession(s);
    return 0;
}
