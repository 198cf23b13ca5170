// Dispatch of client and server frames by session kind and message type, and
// the gateway's own services.
#include "gateway/client/dispatch.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <memory>
#include <vector>

#include <openssl/crypto.h>

#include "engine/pelt.h"
#include "gateway/client/client_io.h"
#include "gateway/logs/reqlog.h"
#include "gateway/logs/siglog.h"
#include "gateway/serverlink/plain_io.h"
#include "gateway/serverlink/ssl_setup.h"
#include "gateway/client/pin_file.h"
#include "platform/fileio.h"
#include "platform/ini.h"
#include "gateway/client/wire.h"
#include "gateway/common/fields.h"
#include "gateway/common/util.h"
#include "gateway/directory/admin.h"
#include "gateway/directory/file_rights.h"
#include "gateway/directory/tables.h"
#include "gateway/host/config.h"
#include "gateway/host/gatelog.h"
#include "gateway/serverlink/serverlink_types.h"
#include "gateway/serverlink/ssl_io.h"
#include "gateway/serverlink/trans_halv.h"

namespace tarn {
namespace {

const char kGateDomain[] = "GATE_MANAGER    ";
// The service name of the server's directory exchanges.
const char kManagementService[] = "TARN_MANAGER";
// Where the 16-character service name stands in a head (after the message
// type): in ReqHead and RepHead behind TransId (16), ClientTransId (10) and
// ServiceDomain (16); in a transaction-number request behind SessionId (8) and
// the domain (16).
constexpr size_t kReqServiceNameAt = 16 + 10 + 16;
constexpr size_t kTransIdServiceNameAt = 8 + 16;

bool IsBusinessRequest(const char* t) {
    return !strncmp(t, "40", 2) || !strncmp(t, "50", 2) || !strncmp(t, "54", 2) || !strncmp(t, "60", 2);
}
bool IsBusinessReply(const char* t) {
    return !strncmp(t, "41", 2) || !strncmp(t, "52", 2) || !strncmp(t, "56", 2) || !strncmp(t, "61", 2);
}

// The link's own control exchanges (logon, logoff, session reset) belong to the
// gateway: a client never sends them over its session's link.
bool IsLinkControl(const char* t) {
    return !strncmp(t, "10", 2) || !strncmp(t, "12", 2) || !strncmp(t, "14", 2) || !strncmp(t, "16", 2) ||
           !strncmp(t, "20", 2);
}

// True when a service-name field names the server's directory management
// service, whatever its case and its padding of blanks, tabs or NULs on
// either side (the whole width is looked at: a NUL in front hides nothing).
bool NamesManagement(const char* field, size_t width) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\0'; };
    size_t b = 0, e = width;
    while (e > b && blank(field[e - 1])) --e;
    while (b < e && blank(field[b])) ++b;
    const size_t n = sizeof kManagementService - 1;
    return e - b == n && strncasecmp(field + b, kManagementService, n) == 0;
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

int64_t DataSizeOf(const char* text) {
    char* end = nullptr;
    long long v = strtoll(text, &end, 10);
    return end == text || v < 0 ? -1 : v;
}

// Rebuilds a client request (or a service program's reply) as a server frame,
// signed by the gateway when SigFlag is '1', and sends it. Returns 1 to keep the
// session (a refused frame is dropped), 0 when sending fails.
int PrepareAndSend(Session* s, const char* sig_flag_field, int64_t data_size) {
    TxbHeader t;
    GetTxbHeader(*s->ClientIn, &t);
    const int64_t L = t.BodyLen;
    if (*sig_flag_field != '1') return ForwardToServer(s);
    if (data_size < 0 || MSGHEAD_LEN + data_size > L) {
        GateLog("无效的DataSize!\r\n");
        return 1;
    }
    unsigned char sig[SIG_LEN];
    int rc = SignBufferRange(g_PriKey, *s->ClientIn, TXB_LEN, MSGHEAD_LEN + data_size, sig);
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

// ONLINE "01": one 70-character record per session, newest first.
int ListSessions(Session* s, const ReqHead& req) {
    std::string data;
    {
        std::lock_guard<std::mutex> g(g_SessionListLock);
        PtrListForEach(g_SessionList, [&](void* item) {
            auto* o = static_cast<Session*>(item);
            // Until its first frame a connection shows no time.
            char last[15] = "";
            const time_t at = o->LastRequestAt.load(std::memory_order_relaxed);
            if (at) TimeStampAt(at, last);
            char rec[71];
            snprintf(rec, sizeof rec, "%-8.8s%-14.14s%-14.14s%-20.20s%-5.5s%-9.9s", o->UserName, o->LoginTime, last,
                     o->PeerAddr, o->PeerPort, o->SessionId);
            data.append(rec, 70);
            return true;
        });
    }
    return ReplyWithData(s, req, data);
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

std::string GatewayVersion() {
    char version[11] = "";
    unsigned cap = sizeof version;
    if (!ReadRegString("WGXT0001", version, &cap)) snprintf(version, sizeof version, "0.00.00");
    char out[16];
    snprintf(out, sizeof out, "%-8.8s", version);
    return out;
}

char NetTypeDigit(const Session* s) { return char('0' + (s->Config ? (s->Config->NetType % 10 + 10) % 10 : 0)); }

// OPERATOR_MANAGER "18": version (8) and network type (1).
int GatewayInfo(Session* s, const ReqHead& req) { return ReplyWithData(s, req, GatewayVersion() + NetTypeDigit(s)); }

// OPERATOR_MANAGER "19": version, network type, the certificate's end of
// validity, today, the device, the certificate kind and the extended-rights switch.
int GatewayStatus(Session* s, const ReqHead& req) {
    const std::string gate = s->Config ? s->Config->GatePath : "";
    char device[41];
    GetProfileString("Default", "device", "", device, sizeof device, (gate + "localpub/cdip.conf").c_str());
    if (!device[0]) return SendGateReply(s, "E7", &req, "E008", "取默认加密设备失败!");
    unsigned char info[PELT_CERTINFO_LEN];
    if (PELT_GetCertInfo((gate + "ssl/" + device + "/signcert.der").c_str(), 0, info) != 1)
        return SendGateReply(s, "E7", &req, "E008", "获取证书信息失败!");
    uint32_t until;
    memcpy(&until, info + PELT_CI_NOT_AFTER, 4);
    char cert_date[9], today[9], ext[3] = "";
    DateTextAt(time_t(until), cert_date);
    DateText(today);
    unsigned cap = sizeof ext;
    if (!ReadRegString("ExtFtpRight", ext, &cap)) ext[0] = '0';
    char dev[24];
    snprintf(dev, sizeof dev, "%-20.20s", device);
    std::string rec = GatewayVersion() + NetTypeDigit(s) + cert_date + today + dev +
                      (strnlen(reinterpret_cast<char*>(info + PELT_CI_SERIAL), PELT_CI_SERIAL_LEN) > 15 ? '1' : '0') +
                      ext[0];
    return ReplyWithData(s, req, rec);
}

// Encrypts the PIN check text (or any bytes) under a PIN.
bool PinEncrypt(const char* pin, const std::string& plain, std::string* out) {
    std::vector<unsigned char> buf(plain.size() + PELT_PW_OVERHEAD);
    int n = int(buf.size());
    if (PELT_PasswordEncrypt(pin, reinterpret_cast<const unsigned char*>(plain.data()), int(plain.size()), buf.data(), &n) != 1)
        return false;
    out->assign(reinterpret_cast<char*>(buf.data()), size_t(n));
    return true;
}

// PIN_SERVICE "00": a new PIN for the PIN file, the soft key file and the
// tables. Every file is replaced whole; any failure puts back what was changed.
int ChangePin(Session* s, const ReqHead& req) {
    const std::string gate = s->Config ? s->Config->GatePath : "";
    const std::string conf = gate + "localpub/cdip.conf";
    char device[41], from_file[3];
    GetProfileString("Default", "device", "", device, sizeof device, conf.c_str());
    if (!device[0]) return SendGateReply(s, "E7", &req, "EEEE", "从配置文件读取默认加密设备错误!");
    GetProfileString(device, "PriKeyFromFile", "", from_file, sizeof from_file, conf.c_str());
    if (!from_file[0]) return SendGateReply(s, "E7", &req, "EEEE", "从配置文件读取私钥存储类型错误!");
    char data[16];
    if (s->ClientIn->FzxyToMemcpy(data, TXB_LEN + MSGHEAD_LEN, 16) != 16) return SendGateReply(s, "E7", &req, "E111", "无效的DataSize!");
    char old_pin[9], new_pin[9];
    memcpy(old_pin, data, 8);
    memcpy(new_pin, data + 8, 8);
    old_pin[8] = new_pin[8] = '\0';
    OPENSSL_cleanse(data, sizeof data);
    std::lock_guard<std::mutex> g(g_GatePinLock);
    if (CRYPTO_memcmp(old_pin, g_GatePin, 8) != 0) return SendGateReply(s, "E7", &req, "E113", "旧PIN错误!");

    const std::string pin_file = gate + "Data/GatePin.dat", key_file = gate + "ssl/" + device + "/signkey.der";
    std::string old_pin_bytes, old_key_bytes, bytes;
    ReadWholeFile(pin_file, &old_pin_bytes);
    const bool key_in_file = atoi(from_file) == 1 && ReadWholeFile(key_file, &old_key_bytes) == 0;
    auto fail = [&](const char* code, const char* text) {
        WriteFileAtomic(pin_file, old_pin_bytes, 0600);
        if (key_in_file) WriteFileAtomic(key_file, old_key_bytes, 0600);
        return SendGateReply(s, "E7", &req, code, text);
    };
    if (!PinEncrypt(new_pin, kPinCheckText, &bytes)) return fail("E018", "加密密钥文件失败!");
    if (WriteFileAtomic(pin_file + ".old", old_pin_bytes, 0600) != 0 || WriteFileAtomic(pin_file, bytes, 0600) != 0)
        return fail("E019", "写密钥文件失败!");
    if (key_in_file) {
        std::string cipher = old_key_bytes.substr(0, 2048);
        unsigned char plain[2048];
        int n = sizeof plain;
        if (PELT_PasswordDecrypt(g_GatePin, reinterpret_cast<const unsigned char*>(cipher.data()), int(cipher.size()), plain, &n) != 1)
            return fail("EEEE", "解密私钥文件失败!");
        bool ok = PinEncrypt(new_pin, std::string(reinterpret_cast<char*>(plain), size_t(n)), &bytes);
        OPENSSL_cleanse(plain, sizeof plain);
        if (!ok) return fail("E018", "加密密钥文件失败!");
        if (WriteFileAtomic(key_file, bytes, 0600) != 0) return fail("E019", "写密钥文件失败!");
    }
    // The tables follow the new PIN; a table that cannot be saved puts the
    // earlier ones back under the old PIN.
    if (s->Tables) {
        TableKey old_key, new_key;
        MakeTableKey(g_GatePin, &old_key);
        MakeTableKey(new_pin, &new_key);
        for (size_t i = 0; i < kTableCount; ++i) {
            if (SaveTable(s->Tables, kPinChangeSaveOrder[i], new_key) < 0 && TableCount(s->Tables, kPinChangeSaveOrder[i]) > 0) {
                for (size_t j = 0; j < i; ++j) SaveTable(s->Tables, kPinChangeSaveOrder[j], old_key);
                return fail("E019", "写密钥文件失败!");
            }
        }
    }
    memcpy(g_GatePin, new_pin, 9);
    OPENSSL_cleanse(old_pin, sizeof old_pin);
    OPENSSL_cleanse(new_pin, sizeof new_pin);
    return SendGateReply(s, "E7", &req, "0000", "");
}

// OPERATOR_MANAGER "20": signs the request's data for the client.
int DoCliSignData(Session* s, const ReqHead& req) {
    const int64_t data_size = DataSizeOf(req.DataSize);
    unsigned char sig[SIG_LEN];
    int rc = data_size < 0 ? kSigBadRange
                           : SignBufferRange(g_PriKey, *s->ClientIn, TXB_LEN + MSGHEAD_LEN, data_size, sig);
    switch (rc) {
    case kSigOk: break;
    case kSigNoMemory:
        GateLog("DoCliSignData:申请内存失败!\r\n");
        return SendGateReply(s, "E7", &req, "E020", "DoCliSignData:申请内存失败");
    case kSigTempOpen:
        GateLog("DoCliSignData: can not open file :%s\r\n", SigTempName(*s->ClientIn).c_str());
        return SendGateReply(s, "E7", &req, "E020", "DoCliSignData:打开签名临时文件失败");
    case kSigTempIo: return SendGateReply(s, "E7", &req, "E020", "DoCliSignData:从签名临时文件中读取数据失败");
    default:
        GateLog("DoCliSignData:对数据签名失败!\r\n");
        return SendGateReply(s, "E7", &req, "E020", "DoCliSignData:对数据签名失败");
    }
    if (!ReplyWithData(s, req, std::string(reinterpret_cast<char*>(sig), SIG_LEN), "E7", '0')) return 0;
    return 1;
}

int GatewayService(Session* s, const ReqHead& req) {
    if (strcmp(req.ServiceDomain, kGateDomain) != 0) return SendGateReply(s, "E7", &req, "EA01", "无效的服务域名!");
    if (!strcmp(req.ServiceName, "PIN_SERVICE     ")) {
        if (s->Kind != kGateManager) return SendGateReply(s, "E7", &req, "E001", "只有网关管理员才有此权限!");
        if (strcmp(req.DataSize, "000000016") != 0) return SendGateReply(s, "E7", &req, "E111", "无效的DataSize!");
        if (!strcmp(req.ServiceType, "00")) return ChangePin(s, req);
        if (!strcmp(req.ServiceType, "01")) return SendGateReply(s, "E7", &req, "E888", "此交易已经取消!");
        return SendGateReply(s, "E7", &req, "E112", "ServiceType未定义!");
    }
    if (!strcmp(req.ServiceName, "ONLINE          ")) {
        if (s->Kind != kGateManager) return SendGateReply(s, "E7", &req, "E001", "只有网关管理员才有此权限!");
        if (!strcmp(req.ServiceType, "01")) return ListSessions(s, req);
        if (!strcmp(req.ServiceType, "02")) return KillSession(s, req);
        return SendGateReply(s, "E7", &req, "EE01", "无效的服务类型!");
    }
    if (!strcmp(req.ServiceName, "OPERATOR_MANAGER") && !strcmp(req.ServiceType, "18")) return GatewayInfo(s, req);
    if (!strcmp(req.ServiceName, "OPERATOR_MANAGER") && !strcmp(req.ServiceType, "19")) return GatewayStatus(s, req);
    if (!strcmp(req.ServiceName, "OPERATOR_MANAGER") && !strcmp(req.ServiceType, "20")) return DoCliSignData(s, req);
    if (!strcmp(req.ServiceName, "OPERATOR_MANAGER")) return OperatorAdmin(s, req);
    if (!strcmp(req.ServiceName, "GROUP_MANAGER   ")) {
        if (s->Kind == kOperator) return SendGateReply(s, "E7", &req, "E001", "只有组长才有此权限!");
        return GroupAdmin(s, req);
    }
    return SendGateReply(s, "E7", &req, "EA02", "无效的业务名!");
}

}  // namespace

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
        return SendFramePlain(s->ServerSock, *s->ServerOut);
    }
    char type[3], head[HEAD_LEN];
    if (!ReadHead(*s->ClientIn, TXB_LEN, type, head)) return 0;
    ReqHead req;
    ConvertFields(kReqHeadFromWire, head, HEAD_LEN, &req, sizeof req);

    if (TouchesManagement(head)) {
        GateLog("management request refused: type=%s user=%s peer=%s\r\n", type, s->UserName, s->PeerAddr);
        return SendGateReply(s, "E7", &req, "E001", "您无此业务权限!");
    }
    if (IsLinkControl(type)) {
        GateLog("link control frame refused: type=%s user=%s peer=%s\r\n", type, s->UserName, s->PeerAddr);
        return SendGateReply(s, "E7", &req, "EEO1", "无效的消息类型!");
    }
    if (!strcmp(type, "22")) ++s->ClientTransIds;

    if (s->Kind <= kGateManager && IsBusinessRequest(type)) {
        // Operators and group leaders need the business right (and the file right
        // where the service is a file operation); the gateway manager passes.
        char why[kRightTextLen];
        const int allowed = s->Kind == kOperator      ? OperatorBusinessCheck(s, req, why)
                            : s->Kind == kGroupLeader ? GroupBusinessCheck(s, req, why)
                                                      : 1;
        if (!allowed) return SendGateReply(s, "41", &req, "E001", why);
        TxbHeader t;
        GetTxbHeader(*s->ClientIn, &t);
        if (t.BodyLen <= 127) {
            GateLog("无效的PKGSIZE长度:%d!\r\n", int(t.BodyLen));
            return 1;
        }
        if (strncmp(req.OperatorId, s->UserName, 9) != 0) {
            GateLog("无效的用户名:OperatorId=%s,UserId=%s\r\n", req.OperatorId, s->UserName);
            return 1;
        }
        WriteReqLog(ProcessReqLog(), req, type);
        return PrepareAndSend(s, &req.SigFlag, DataSizeOf(req.DataSize));
    }
    if (s->Kind == kServiceProgram) {  // a service program's other frames go to the server
        if (IsBusinessReply(type) || !strncmp(type, "54", 2)) {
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
        if (!strcmp(type, "E6")) return GatewayService(s, req);
        if (!strcmp(type, "E2") || !strcmp(type, "EA")) {
            SendLogoutReply(s, !strcmp(type, "E2") ? "E3" : "EB");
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
    if (!strcmp(type, "23") && s->ClientTransIds > 0) --s->ClientTransIds;
    if (s->Kind <= kGateManager && IsBusinessReply(type)) {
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
                return SendGateReply(s, "41", &as_req, "E111", "网关签名标志出错!");
            }
            if (rc != kSigOk) {
                GateLog("Vert Data error!\r\n");
                return SendGateReply(s, "41", &as_req, "E111", "验证签名出错!");
            }
        }
    } else if (s->Kind == kServiceProgram && IsBusinessRequest(type)) {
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
    if (!ServerToClientFrame(*s->ServerIn, *s->ClientOut)) return 0;
    return SendToClient(s);
}

}  // namespace tarn
