// Dispatch of client and server frames by session kind and message type, and
// the gateway's own services.
#include "gateway/client/dispatch.h"

#include <cstring>

#include "gateway/client/client_io.h"
#include "gateway/client/wire.h"
#include "gateway/common/fields.h"
#include "gateway/common/util.h"
#include "gateway/directory/tables.h"
#include "gateway/host/config.h"
#include "gateway/host/gatelog.h"
#include "gateway/serverlink/serverlink_types.h"
#include "gateway/serverlink/ssl_io.h"
#include "gateway/serverlink/trans_halv.h"

namespace tarn {
namespace {

const char kGateDomain[] = "GATE_MANAGER    ";

bool IsBusinessRequest(const char* t) {
    return !strncmp(t, "40", 2) || !strncmp(t, "50", 2) || !strncmp(t, "54", 2) || !strncmp(t, "60", 2);
}
bool IsBusinessReply(const char* t) {
    return !strncmp(t, "41", 2) || !strncmp(t, "52", 2) || !strncmp(t, "56", 2) || !strncmp(t, "61", 2);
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

// The business right of an operator or a group leader for the request head.
bool BusinessAllowed(Session* s, const ReqHead& req, const char** why) {
    if (s->Kind == kGateManager) return true;
    if (!s->Tables) return false;
    DirCursor cursor;
    if (s->Kind == kOperator) {
        *why = "该操作员无此权限!";
        UserRightRecord r;
        while (NextUserRight(s->Tables, s->UserName, &cursor, &r)) {
            bool domain = !strcmp(r.ServiceDomain, req.ServiceDomain) || !strcmp(r.ServiceDomain, "*ALL            ");
            bool name = !strcmp(r.ServiceName, "****************") ||
                        (!strcmp(r.ServiceName, req.ServiceName) && !strcmp(r.ServiceType, "**")) ||
                        (!strcmp(r.ServiceName, req.ServiceName) && !strcmp(r.ServiceType, req.ServiceType) &&
                         r.Option[2] == '1');
            if (domain && name) return true;
        }
        return false;
    }
    *why = "组长不能做业务,请用操作员登录!";
    GroupRightRecord r;
    while (NextGroupRight(s->Tables, s->GroupCode, &cursor, &r)) {
        if (strcmp(r.ServiceDomain, req.ServiceDomain) != 0) continue;
        if (!strcmp(r.ServiceName, "****************")) return true;
        bool named = !strcmp(r.ServiceName, req.ServiceName) &&
                     (!strcmp(r.ServiceType, "**") || !strcmp(r.ServiceType, req.ServiceType));
        if (named && (!strcmp(req.ServiceName, "FTP_A_QS        ") || !strcmp(req.ServiceName, "FTP_A_BULLET    ")))
            return true;
    }
    return false;
}

// ONLINE "01": one 70-character record per session, newest first.
int ListSessions(Session* s, const ReqHead& req) {
    std::string data;
    {
        std::lock_guard<std::mutex> g(g_SessionListLock);
        PtrListForEach(g_SessionList, [&](void* item) {
            auto* o = static_cast<Session*>(item);
            char rec[71];
            snprintf(rec, sizeof rec, "%-8.8s%-14.14s%-14.14s%-20.20s%-5.5s%-9.9s", o->UserName, o->LoginTime,
                     o->LastRequest, o->PeerAddr, o->PeerPort, o->SessionId);
            data.append(rec, 70);
            return true;
        });
    }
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
    TxbHeader h{uint32_t(MSGHEAD_LEN + data.size()), 0x00, uint32_t(MSGHEAD_LEN + data.size()), "        "};
    char body[MSGHEAD_LEN] = {'E', '7'};
    ConvertFields(kRepHeadToWire, &r, sizeof r, body + 2, HEAD_LEN);
    if (!PutTxbHeader(out, h) || out.MemcpyToFzxy(TXB_LEN, body, MSGHEAD_LEN) != MSGHEAD_LEN ||
        (!data.empty() && out.MemcpyToFzxy(TXB_LEN + MSGHEAD_LEN, data.data(), int64_t(data.size())) != int64_t(data.size())))
        return 0;
    return SendToClient(s);
}

// ONLINE "02": ends the session with the SessionId in the data part.
int KillSession(Session* s, const ReqHead& req) {
    char id[9] = {0};
    int64_t n = s->ClientIn->GetSize() - TXB_LEN - MSGHEAD_LEN;
    bool found = false;
    if (n == 8 && s->ClientIn->FzxyToMemcpy(id, TXB_LEN + MSGHEAD_LEN, 8) == 8) {
        std::lock_guard<std::mutex> g(g_SessionListLock);
        PtrListForEach(g_SessionList, [&](void* item) {
            auto* o = static_cast<Session*>(item);
            if (strncmp(o->SessionId, id, 8) != 0 || !o->SessionId[0]) return true;
            found = true;
            if (o->State.load() != kNew) o->State = kEndRequested;
            return false;
        });
    }
    if (!found) return SendGateReply(s, "E7", &req, "EF00", "无效的SessionId!");
    return SendGateReply(s, "E7", &req, "0000", "");
}

// OPERATOR_MANAGER "18": version (8) and network type (1).
int GatewayInfo(Session* s, const ReqHead& req) {
    char version[11] = "";
    unsigned cap = sizeof version;
    if (!ReadRegString("WGXT0001", version, &cap)) snprintf(version, sizeof version, "0.00.00");
    char rec[24];
    snprintf(rec, sizeof rec, "%-8.8s%c", version, char('0' + (s->Config ? (s->Config->NetType % 10 + 10) % 10 : 0)));
    RepHead r;
    memset(&r, 0, sizeof r);
    memcpy(r.TransId, req.TransId, sizeof r.TransId);
    memcpy(r.ServiceDomain, req.ServiceDomain, sizeof r.ServiceDomain);
    memcpy(r.ServiceName, req.ServiceName, sizeof r.ServiceName);
    memcpy(r.ServiceType, req.ServiceType, sizeof r.ServiceType);
    memcpy(r.RETCODE, "0000", 5);
    memcpy(r.DataSize, "000000009", 10);
    r.SigFlag = '0';
    FzxyBuf& out = *s->ClientOut;
    out.SetSize(TXB_LEN + MSGHEAD_LEN + 9);
    TxbHeader h{MSGHEAD_LEN + 9, 0x00, MSGHEAD_LEN + 9, "        "};
    char body[MSGHEAD_LEN + 9] = {'E', '7'};
    ConvertFields(kRepHeadToWire, &r, sizeof r, body + 2, HEAD_LEN);
    memcpy(body + MSGHEAD_LEN, rec, 9);
    if (!PutTxbHeader(out, h) || out.MemcpyToFzxy(TXB_LEN, body, sizeof body) != int64_t(sizeof body)) return 0;
    return SendToClient(s);
}

int GatewayService(Session* s, const ReqHead& req) {
    if (strcmp(req.ServiceDomain, kGateDomain) != 0) return SendGateReply(s, "E7", &req, "EA01", "无效的服务域名!");
    if (!strcmp(req.ServiceName, "ONLINE          ")) {
        if (s->Kind != kGateManager) return SendGateReply(s, "E7", &req, "E001", "只有网关管理员才有此权限!");
        if (!strcmp(req.ServiceType, "01")) return ListSessions(s, req);
        if (!strcmp(req.ServiceType, "02")) return KillSession(s, req);
        return SendGateReply(s, "E7", &req, "EE01", "无效的服务类型!");
    }
    if (!strcmp(req.ServiceName, "OPERATOR_MANAGER") && !strcmp(req.ServiceType, "18")) return GatewayInfo(s, req);
    return SendGateReply(s, "E7", &req, "EA02", "无效的业务名!");
}

}  // namespace

int DispatchClientFrame(Session* s) {
    TimeStamp(s->LastRequest);
    char type[3], head[HEAD_LEN];
    if (!ReadHead(*s->ClientIn, TXB_LEN, type, head)) return 0;
    ReqHead req;
    ConvertFields(kReqHeadFromWire, head, HEAD_LEN, &req, sizeof req);

    if (s->Kind <= kGateManager && IsBusinessRequest(type)) {
        const char* why = "";
        if (!BusinessAllowed(s, req, &why)) return SendGateReply(s, "41", &req, "E001", why);
        // Requests the gateway is asked to sign wait for the signing service.
        if (req.SigFlag == '1') return SendGateReply(s, "41", &req, "E111", "网关签名标志出错!");
        return ForwardToServer(s);
    }
    if (s->Kind == kServiceProgram && !IsGatewayType(type)) {
        if (req.SigFlag == '1') return SendGateReply(s, "E7", &req, "E111", "网关签名标志出错!");
        return ForwardToServer(s);
    }
    if (IsGatewayType(type) && s->Kind <= kServiceProgram) {
        if (!strcmp(type, "E6")) return GatewayService(s, req);
        if (!strcmp(type, "E2") || !strcmp(type, "EA")) {
            ReqHead blank;
            memset(&blank, 0, sizeof blank);
            SendGateReply(s, !strcmp(type, "E2") ? "E3" : "EB", nullptr, "    ", "");
            GateLog(!strcmp(type, "E2") ? "Operator logout!\r\n" : "Server logout!\r\n");
            return 0;
        }
        return SendGateReply(s, "E7", &req, "EEO1", "无效的消息类型!");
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
    if ((s->Kind <= kGateManager && IsBusinessReply(type)) || (s->Kind == kServiceProgram && IsBusinessRequest(type))) {
        RepHead rep;
        ConvertFields(kRepHeadFromWire, head, HEAD_LEN, &rep, sizeof rep);
        // Signed frames are handed on only once their signature is checked.
        if (rep.SigFlag == '1') return SendGateReply(s, type, nullptr, "E111", "验证签名出错!");
    }
    if (!ServerToClientFrame(*s->ServerIn, *s->ClientOut)) return 0;
    return SendToClient(s);
}

}  // namespace tarn
