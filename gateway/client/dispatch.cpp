// Dispatch of client and server frames by session kind and message type, and
// the gateway's own services.
#include "gateway/client/dispatch.h"

#include <strings.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <memory>
#include <vector>

#include <openssl/crypto.h>

#include "engine/pelt.h"
#include "gateway/client/client_io.h"
#include "gateway/client/pin_file.h"
#include "gateway/client/rights.h"
#include "gateway/core/config.h"
#include "gateway/core/gatelog.h"
#include "gateway/core/metrics.h"
#include "gateway/core/util.h"
#include "gateway/directory/tables.h"
#include "gateway/logs/reqlog.h"
#include "gateway/logs/siglog.h"
#include "gateway/proto/fields.h"
#include "gateway/proto/trans_halv.h"
#include "gateway/proto/wire.h"
#include "gateway/serverlink/plain_io.h"
#include "gateway/serverlink/serverlink_types.h"
#include "gateway/serverlink/ssl_io.h"
#include "gateway/serverlink/ssl_setup.h"
#include "platform/fileio.h"
#include "platform/ini.h"

namespace tarn {
namespace {

// The service name of the server's directory exchanges.
const char kManagementService[] = "TARN_MANAGER";
// Where the 16-character service name stands in a head (after the message
// type): in ReqHead and RepHead behind TransId (16), ClientTransId (10) and
// ServiceDomain (16); in a transaction-number request behind SessionId (8) and
// the domain (16).
constexpr size_t kReqServiceNameAt = 16 + 10 + 16;
constexpr size_t kTransIdServiceNameAt = 8 + 16;

// What a service program sends back to the server as its answer (logged, and
// signed on demand); its other types are relayed as they are.
bool IsServiceReply(const char* t) {
    return !strncmp(t, "41", 2) || !strncmp(t, "52", 2) || !strncmp(t, "54", 2) || !strncmp(t, "61", 2);
}

// The link's own control exchanges (logon, logoff, session reset) belong to the
// gateway: a client never sends them over its session's link.
bool IsLinkControl(const char* t) {
    return !strncmp(t, "10", 2) || !strncmp(t, "12", 2) || !strncmp(t, "14", 2) || !strncmp(t, "16", 2) ||
           !strncmp(t, "20", 2);
}

// True when a service-name field names the server's directory management
// service, whatever its case, read either way a peer may read it: the whole
// width without its padding of blanks, tabs or NULs on either side (a NUL in
// front hides nothing), or the text up to the first NUL after that padding (so
// "TARN_MANAGER\0XYZ", which a reader of C strings takes for the service, is
// the service too).
bool NamesManagement(const char* field, size_t width) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\0'; };
    const size_t n = sizeof kManagementService - 1;
    auto is_service = [&](size_t b, size_t e) {
        while (e > b && blank(field[e - 1])) --e;
        return e - b == n && strncasecmp(field + b, kManagementService, n) == 0;
    };
    size_t b = 0;
    while (b < width && blank(field[b])) ++b;
    const char* nul = static_cast<const char*>(memchr(field + b, '\0', width - b));
    return is_service(b, width) || (nul && is_service(b, size_t(nul - field)));
}

// The server's directory exchanges (every user and group record with its
// password digest) are the gateway's alone. A client frame of any type that
// names the service, in the place a request, a reply or a transaction-number
// request keeps its service name, never reaches the server.
bool TouchesManagement(const char* head) {
    return NamesManagement(head + kReqServiceNameAt, 16) || NamesManagement(head + kTransIdServiceNameAt, 16);
}

// Reads the message type and the head that follow a frame header.
bool ReadHead(FzxyBuf& f, int header_len, char type[3], char head[HEAD_LEN]) {
    char body[MSGHEAD_LEN];
    memset(body, ' ', sizeof body);
    int64_t n = std::min<int64_t>(f.GetSize() - header_len, MSGHEAD_LEN);
    if (n < 2 || f.FzxyToMemcpy(body, header_len, n) != n) return false;
    type[0] = body[0];
    type[1] = body[1];
    type[2] = '\0';
    memcpy(head, body + 2, HEAD_LEN);
    return true;
}

int ForwardToServer(Session* s) {
    if (!ClientToServerFrame(*s->ClientIn, *s->ServerOut)) return 0;
    return SendToHalv(s->Ssl, *s->ServerOut);
}

// A business request of an operator, group leader or manager goes on to the
// server now: its reply to the client closes the request's duration. One time
// per session, the latest request's: a client that waits for each reply, as
// clients do, is measured exactly.
void NoteRequestSent(Session* s) {
    if (s->Kind <= kGateManager) s->RequestSentNs = MonotonicNs();
}

// The reply to the request above went to the client (`sent` is the result of
// the send, passed through).
int NoteReplySent(Session* s, int sent) {
    if (sent && s->RequestSentNs) {
        Metrics().request_duration.Observe(double(MonotonicNs() - s->RequestSentNs) / 1e9);
        s->RequestSentNs = 0;
    }
    return sent;
}

// A request or a service program's answer needs at least its type and head
// (128 bytes) before it is logged or signed; a shorter one is logged here and
// dropped.
bool TooShortToSign(Session* s) {
    TxbHeader t;
    GetTxbHeader(*s->ClientIn, &t);
    if (t.BodyLen > 127) return false;
    GateLog("无效的PKGSIZE长度:%d!\r\n", int(t.BodyLen));
    return true;
}

// Rebuilds a client request (or a service program's reply) as a server frame,
// signed by the gateway when SigFlag is '1', and sends it. Returns 1 to keep the
// session (a refused frame is dropped), 0 when sending fails.
int PrepareAndSend(Session* s, const char* sig_flag_field, int64_t data_size) {
    TxbHeader t;
    GetTxbHeader(*s->ClientIn, &t);
    const int64_t L = t.BodyLen;
    if (*sig_flag_field != '1') {
        NoteRequestSent(s);
        return ForwardToServer(s);
    }
    if (data_size < 0 || MSGHEAD_LEN + data_size > L) {
        GateLog("无效的DataSize!\r\n");
        return 1;
    }
    unsigned char sig[SIG_LEN];
    int rc = SignBufferRange(GatewaySigningKey(), *s->ClientIn, TXB_LEN, MSGHEAD_LEN + data_size, sig);
    if (rc == kSigTempOpen) {
        GateLog("can not open file :%s\r\n", SigTempName(*s->ClientIn).c_str());
        return 1;
    }
    if (rc != kSigOk) {
        GateLog("对数据签名失败!\r\n");
        return 1;
    }
    FzxyBuf& out = *s->ServerOut;
    if (out.SetSize(HALV_HEAD_LEN + L + SIG_LEN) < 0) return 0;
    HalvHeader h{uint32_t(L + SIG_LEN), '0', uint32_t(L + SIG_LEN)};
    if (!PutHalvHeader(out, h)) return 0;
    std::unique_ptr<unsigned char[]> work(new (std::nothrow) unsigned char[size_t(std::min<int64_t>(kPiece, L + 1))]);
    if (!work) return 0;
    for (int64_t off = 0; off < L;) {
        int64_t piece = std::min<int64_t>(kPiece, L - off);
        if (s->ClientIn->FzxyToMemcpy(work.get(), TXB_LEN + off, piece) != piece ||
            out.MemcpyToFzxy(HALV_HEAD_LEN + off, work.get(), piece) != piece)
            return 0;
        off += piece;
    }
    if (out.MemcpyToFzxy(HALV_HEAD_LEN + MSGHEAD_LEN + data_size, sig, SIG_LEN) != SIG_LEN) return 0;
    NoteRequestSent(s);
    return SendToHalv(s->Ssl, out);
}

// Checks a signed frame from the server with the certificate of the session's
// own link, logging it in the signature logs. Returns kSigOk or a failure.
int VerifyServerFrame(Session* s, int64_t data_size, const char* trans_id, bool* length_ok) {
    HalvHeader h;
    GetHalvHeader(*s->ServerIn, &h);
    *length_ok = data_size >= 0 && int64_t(h.BodyLen) == data_size + MSGHEAD_LEN + SIG_LEN;
    if (!*length_ok) return kSigRefused;
    X509* cert = SSL_get1_peer_certificate(s->Ssl);
    if (!cert) {
        GateLog("SSL_get_certificate failed\r\n");
        return kSigRefused;
    }
    unsigned char info[PELT_CERTINFO_LEN];
    int ok = PELT_GetCertInfoEx(cert, info);
    X509_free(cert);
    if (ok != 1) return kSigRefused;
    int logged = 0;
    int rc = VerifyAndLogSignedBody(ProcessSigLog(), *s->ServerIn, HALV_HEAD_LEN, data_size, info, trans_id, &logged);
    if (rc == kSigTempOpen) GateLog("can not open file :%s\r\n", SigTempName(*s->ServerIn).c_str());
    return rc;
}

// The gateway's own services, installed by the program that assembles the
// gateway; without them every "E6" request is answered as an unknown service.
std::atomic<GatewayServiceFn> g_GatewayServices{nullptr};

int GatewayServiceEntry(Session* s, const ReqHead& req) {
    GatewayServiceFn fn = g_GatewayServices.load(std::memory_order_acquire);
    if (!fn) return SendGateReply(s, "E7", &req, GateReply::BadServiceName);
    return fn(s, req);
}

}  // namespace

void InstallGatewayServices(GatewayServiceFn fn) { g_GatewayServices.store(fn, std::memory_order_release); }

int64_t DataSizeOf(const char* text) {
    char* end = nullptr;
    long long v = strtoll(text, &end, 10);
    return end == text || v < 0 ? -1 : v;
}

int ReplyWithData(Session* s, const ReqHead& req, const std::string& data, const char* type, char flag) {
    RepHead r;
    memset(&r, 0, sizeof r);
    memcpy(r.TransId, req.TransId, sizeof r.TransId);
    memcpy(r.ClientTransId, req.ClientTransId, sizeof r.ClientTransId);
    memcpy(r.ServiceDomain, req.ServiceDomain, sizeof r.ServiceDomain);
    memcpy(r.ServiceName, req.ServiceName, sizeof r.ServiceName);
    memcpy(r.ServiceType, req.ServiceType, sizeof r.ServiceType);
    memcpy(r.RETCODE, "0000", 5);
    char size[16];
    snprintf(size, sizeof size, "%09zu", data.size());
    memcpy(r.DataSize, size, 10);
    r.SigFlag = '0';
    FzxyBuf& out = *s->ClientOut;
    if (out.SetSize(int64_t(TXB_LEN + MSGHEAD_LEN + data.size())) < 0) return 0;
    TxbHeader h{uint32_t(MSGHEAD_LEN + data.size()), flag, uint32_t(MSGHEAD_LEN + data.size()), "        "};
    char body[MSGHEAD_LEN] = {type[0], type[1]};
    ConvertFields(kRepHeadToWire, &r, sizeof r, body + 2, HEAD_LEN);
    if (!PutTxbHeader(out, h) || out.MemcpyToFzxy(TXB_LEN, body, MSGHEAD_LEN) != MSGHEAD_LEN ||
        (!data.empty() && out.MemcpyToFzxy(TXB_LEN + MSGHEAD_LEN, data.data(), int64_t(data.size())) != int64_t(data.size())))
        return 0;
    return SendToClient(s);
}

int DispatchClientFrame(Session* s) {
    TouchRequest(s);
    if (s->Kind == kFastTransfer) {  // relayed as it comes, to the fast-transfer server
        if (!ClientToServerFrame(*s->ClientIn, *s->ServerOut)) return 0;
        // The frame's files go back as soon as it has moved on, so that one frame
        // never needs more than two (its bytes and their copy) at once.
        s->ClientIn->Release();
        const int sent = SendFramePlain(s->ServerSock, *s->ServerOut);
        s->ServerOut->Release();
        return sent;
    }
    char type[3], head[HEAD_LEN];
    if (!ReadHead(*s->ClientIn, TXB_LEN, type, head)) {
        Metrics().requests.Inc({});  // a frame too short for a type: counted as "other"
        return 0;
    }
    Metrics().requests.Inc(std::string_view(type, 2));
    ReqHead req;
    ConvertFields(kReqHeadFromWire, head, HEAD_LEN, &req, sizeof req);

    if (TouchesManagement(head)) {
        GateLog("management request refused: type=%s user=%s peer=%s\r\n", type, s->UserName, s->PeerAddr);
        return SendGateReply(s, "E7", &req, GateReply::NoServiceRight);
    }
    if (IsLinkControl(type)) {
        GateLog("link control frame refused: type=%s user=%s peer=%s\r\n", type, s->UserName, s->PeerAddr);
        return SendGateReply(s, "E7", &req, GateReply::BadMessageType);
    }
    if (!strcmp(type, "22")) ++s->ClientTransIds;

    if (s->Kind <= kGateManager && IsBusinessRequest(type)) {
        // Operators and group leaders need the business right (and the file right
        // where the service is a file operation); the gateway manager passes.
        char why[kRightTextLen];
        const int allowed = SessionBusinessCheck(s, req, TXB_LEN + MSGHEAD_LEN, -1, why);
        if (!allowed) return SendGateReply(s, "41", &req, GateReply::RightRefused, why);
        if (TooShortToSign(s)) return 1;
        if (strncmp(req.OperatorId, s->UserName, 9) != 0) {
            GateLog("无效的用户名:OperatorId=%s,UserId=%s\r\n", req.OperatorId, s->UserName);
            return 1;
        }
        WriteReqLog(ProcessReqLog(), req, type);
        return PrepareAndSend(s, &req.SigFlag, DataSizeOf(req.DataSize));
    }
    if (s->Kind == kServiceProgram) {  // a service program's other frames go to the server
        if (IsServiceReply(type)) {
            if (TooShortToSign(s)) return 1;
            RepHead rep;
            ConvertFields(kRepHeadFromWire, head, HEAD_LEN, &rep, sizeof rep);
            WriteReqLog(ProcessReqLog(), rep, type, s->UserName);
            return PrepareAndSend(s, &rep.SigFlag, DataSizeOf(rep.DataSize));
        }
        // A request of its own speaks only in its own user's name.
        if (IsBusinessRequest(type) && strncmp(req.OperatorId, s->UserName, 9) != 0) {
            GateLog("无效的用户名:OperatorId=%s,UserId=%s\r\n", req.OperatorId, s->UserName);
            return 1;
        }
        return ForwardToServer(s);
    }
    if (IsGatewayType(type) && s->Kind <= kGateManager) {
        if (!strcmp(type, "E6")) return GatewayServiceEntry(s, req);
        if (!strcmp(type, "E2") || !strcmp(type, "EA")) {
            SendLogoutReply(s, !strcmp(type, "E2") ? "E3" : "EB");
            GateLog(!strcmp(type, "E2") ? "Operator logout!\r\n" : "Server logout!\r\n");
            return 0;
        }
        return SendGateReply(s, "E7", &req, GateReply::BadMessageType);
    }
    return ForwardToServer(s);
}

int DispatchServerFrame(Session* s) {
    char type[3], head[HEAD_LEN];
    if (!ReadHead(*s->ServerIn, HALV_HEAD_LEN, type, head)) return 0;
    if (s->Kind <= kGateManager && !strcmp(type, "12")) {
        printf("SslReset..\r\n");
        return 1;
    }
    if (!strcmp(type, "21")) GateLog("SslReset\r\n");
    if (!strcmp(type, "23") && s->ClientTransIds > 0) --s->ClientTransIds;
    const bool business_reply = s->Kind <= kGateManager && IsBusinessReply(type);
    const bool service_request = s->Kind == kServiceProgram && IsBusinessRequest(type);
    if (business_reply) {
        RepHead rep;
        ConvertFields(kRepHeadFromWire, head, HEAD_LEN, &rep, sizeof rep);
        WriteReqLog(ProcessReqLog(), rep, type, s->UserName);
        if (rep.SigFlag == '1') {
            // Signed replies reach the client only once their signature holds.
            ReqHead as_req{};
            memcpy(as_req.TransId, rep.TransId, sizeof as_req.TransId);
            memcpy(as_req.ClientTransId, rep.ClientTransId, sizeof as_req.ClientTransId);
            memcpy(as_req.ServiceDomain, rep.ServiceDomain, sizeof as_req.ServiceDomain);
            memcpy(as_req.ServiceName, rep.ServiceName, sizeof as_req.ServiceName);
            memcpy(as_req.ServiceType, rep.ServiceType, sizeof as_req.ServiceType);
            bool length_ok = false;
            const int64_t data_size = DataSizeOf(rep.DataSize);
            int rc = VerifyServerFrame(s, data_size, rep.TransId, &length_ok);
            if (!length_ok) {
                HalvHeader h;
                GetHalvHeader(*s->ServerIn, &h);
                GateLog("数据长度不正确无法验证签名!\r\n");
                GateLog("TransId=%s;PkgSize!=MSGHEAD_LEN+DataSize+SIG_LEN;PkgSize=%i,DataSize=%i\r\n", rep.TransId,
                        int(h.BodyLen), int(data_size));
                return NoteReplySent(s, SendGateReply(s, "41", &as_req, GateReply::BadSigFlag));
            }
            // Any reply that cannot be shown to carry the server's signature
            // (no certificate, unreadable key, a temporary file that fails, or
            // a signature that does not hold) is refused to the client, which
            // would otherwise wait for an answer that never comes.
            if (rc != kSigOk) {
                GateLog("Vert Data error!\r\n");
                return NoteReplySent(s, SendGateReply(s, "41", &as_req, GateReply::VerifyFailed));
            }
        }
    } else if (service_request) {
        ReqHead req;
        ConvertFields(kReqHeadFromWire, head, HEAD_LEN, &req, sizeof req);
        WriteReqLog(ProcessReqLog(), req, type);
        if (req.SigFlag == '1') {
            bool length_ok = false;
            const int64_t data_size = DataSizeOf(req.DataSize);
            int rc = VerifyServerFrame(s, data_size, req.TransId, &length_ok);
            if (!length_ok) {
                HalvHeader h;
                GetHalvHeader(*s->ServerIn, &h);
                GateLog("PkgSize=%d,TRUESIZE=%d\r\n", int(h.BodyLen), int(data_size + MSGHEAD_LEN + SIG_LEN));
                GateLog("签名标志出错:不验证签名!\r\n");
                return 1;
            }
            if (rc != kSigOk) {
                GateLog("验证签名出错!\r\n");
                return 1;
            }
        }
    }
    // Replies and service requests are rebuilt with the flag '0': their bodies
    // were expanded on arrival, so the server's compression flag no longer holds.
    // Other frames pass through with the server's flag byte.
    if (!ServerToClientFrame(*s->ServerIn, *s->ClientOut, business_reply || service_request ? '0' : -1)) return 0;
    const int sent = SendToClient(s);
    return business_reply ? NoteReplySent(s, sent) : sent;
}

}  // namespace tarn
