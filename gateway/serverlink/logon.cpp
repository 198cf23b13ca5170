// Gateway logon and logoff, transaction numbers, file downloads and the
// maintenance exchange.
#include "gateway/serverlink/logon.h"

#include <arpa/inet.h>
#include <fcntl.h>

#include <openssl/err.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/pelt.h"
#include "gateway/core/config.h"
#include "gateway/core/gatelog.h"
#include "gateway/core/util.h"
#include "gateway/proto/fields.h"
#include "gateway/proto/trans_halv.h"
#include "gateway/proto/wire.h"
#include "gateway/serverlink/ssl_io.h"
#include "gateway/serverlink/ssl_setup.h"
#include "platform/fileio.h"
#include "platform/gbk.h"

namespace tarn {

// Speaks to the server over an open TLS link in frames made of a two-character type and a
// fixed-width record, with larger bodies for file pieces. GatewayLogon takes the gate code from
// the link's own certificate and the address version from the reply. RequestTransId gets a
// transaction number for each request, and DownloadServerFile uses one per piece.
// MaintenanceExchange chains these steps: open a link, log on, run the report and refresh hooks,
// download the address table when its version changed, log off, and close.
char g_GateCode[9];
namespace {
// Ten characters of the last successful logon reply. They are compared with the stored
// GateConfigVersion to decide whether to download the address table.
char g_ServerAddrVersion[11];
}  // namespace

const char* ServerAddrVersion() { return g_ServerAddrVersion; }

namespace {

// Both are plain pointers set by SetMaintenanceHooks. MaintenanceExchange skips any step whose
// hook is null.
DeviceReportHook g_report = nullptr;
DirectoryRefreshHook g_refresh = nullptr;

// Sends one "type + 126-character record" frame and receives the reply; the
// reply's type goes to type_out and its record to rec_out[126]. Returns 1 or 0.
int Exchange(SSL* ssl, const char* type, const char* rec, char* type_out, char* rec_out) {
    FzxyBuf out, in;
    if (!MakeFrame(out, type, rec, HEAD_LEN) || !SendToHalv(ssl, out)) return 0;
    if (!RecvFromHalv(ssl, in)) return 0;
    char body[MSGHEAD_LEN];
    // The body is filled with blanks first, so a short reply leaves spaces, not stale bytes, at
    // the end of rec_out. A reply with fewer than 2 body bytes fails.
    memset(body, ' ', sizeof body);
    int64_t n = std::min<int64_t>(in.GetSize() - HALV_HEAD_LEN, MSGHEAD_LEN);
    if (n < 2 || in.FzxyToMemcpy(body, HALV_HEAD_LEN, n) != n) return 0;
    memcpy(type_out, body, 2);
    type_out[2] = '\0';
    memcpy(rec_out, body + 2, HEAD_LEN);
    return 1;
}

// The owner code of the link's own certificate.
bool OwnCertCode(SSL* ssl, char out[9]) {
    // The local certificate is used, not the peer's. A link without one fails.
    X509* cert = SSL_get_certificate(ssl);
    unsigned char info[PELT_CERTINFO_LEN];
    if (!cert || PELT_GetCertInfoEx(cert, info) != 1) return false;
    memcpy(out, info + PELT_CI_OWNER, 8);
    out[8] = '\0';
    return true;
}

std::string Trimmed(const char* s) {
    std::string t = s;
    while (!t.empty() && t.back() == ' ') t.pop_back();
    return t;
}

void PutBe32(unsigned char* p, uint32_t v) {
    // Writes in network byte order through memcpy, so p needs no alignment.
    v = htonl(v);
    memcpy(p, &v, 4);
}

uint32_t GetBe32(const unsigned char* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return ntohl(v);
}

}  // namespace

void SetMaintenanceHooks(DeviceReportHook report, DirectoryRefreshHook refresh) {
    g_report = report;
    g_refresh = refresh;
}

void LogoffPassword(char out[9]) {
    unsigned cap = 9;
    char buf[9];
    // Reads at most 8 characters. The built-in default is used only when the value cannot be read.
    if (!ReadRegString("LogoffPassword", buf, &cap)) snprintf(buf, sizeof buf, "%s", kDefaultLogoffPassword);
    snprintf(out, 9, "%s", buf);
}

void BuildSessionLogonRecord(ServerLogonRecord* rec, const char* gate_code, const char* user, const char* gate_password,
                             const char* domain, const char* name, const char* product_id, const char* version) {
    memset(rec, 0, sizeof *rec);
    snprintf(rec->GateCode, sizeof rec->GateCode, "%s", gate_code);
    snprintf(rec->UserName, sizeof rec->UserName, "%s", user);
    snprintf(rec->Password, sizeof rec->Password, "%s", gate_password);
    snprintf(rec->ServiceDomain, sizeof rec->ServiceDomain, "%s", domain ? domain : "");
    snprintf(rec->ServiceName, sizeof rec->ServiceName, "%s", name ? name : "");
    // Each field is cut to its size and null-terminated. ProductVersion is the id padded or cut to
    // 8 characters, then the version padded or cut to 7, so "AB" and "1.0" give "AB      1.0    ".
    snprintf(rec->ProductVersion, sizeof rec->ProductVersion, "%-8.8s%-7.7s", product_id ? product_id : "",
             version ? version : "");
}

// On 'S' the reply's fields are mapped to the client's, Field2 becomes "0.1", and Raw2 gets kind
// as a character code. For any other result only the result letter, the text and the user are
// passed on, with Raw2 set to '0'.
void BuildLoginReply(LoginReply* out, const ServerLogonReply& reply, const char* gate_user, int kind) {
    memset(out, 0, sizeof *out);
    snprintf(out->Field6, sizeof out->Field6, "%s", gate_user);
    snprintf(out->Text, sizeof out->Text, "%s", reply.ReplyText);
    if (reply.LogonResult == 'S') {
        out->Result = 'S';
        snprintf(out->Field1, sizeof out->Field1, "%s", reply.Field5);
        snprintf(out->Field2, sizeof out->Field2, "0.1");
        snprintf(out->Field3, sizeof out->Field3, "%s", reply.Field6);
        snprintf(out->Field4, sizeof out->Field4, "%s", reply.Field7);
        snprintf(out->Field5, sizeof out->Field5, "%s", reply.SessionId);
        out->Raw2 = char(kind);
    } else {
        out->Result = reply.LogonResult;
        out->Raw2 = '0';
    }
}

void BuildLoginFailureReply(LoginReply* out, const char* text) {
    memset(out, 0, sizeof *out);
    out->Result = 'F';
    out->Raw2 = ' ';
    size_t n = strlen(text);
    // A text of 78 bytes or more is cut to at most 74 bytes on a character boundary, then "..."
    // and its terminator are added, at most 78 bytes in all.
    if (n >= 78) {
        size_t cut = GbkCutLength(text, n, 74);  // never half a double-byte character
        memcpy(out->Text, text, cut);
        memcpy(out->Text + cut, "...", 4);
    } else {
        memcpy(out->Text, text, n + 1);
    }
}

int GatewayLogon(SSL* ssl, const char* user8, const char* pass8, ServerLogonReply* reply) {
    // Returns 1 only for a reply of type "11" with result 'S'. reply is zeroed first, so a send or
    // receive failure leaves its text empty.
    memset(reply, 0, sizeof *reply);
    GateLog("PDTID & VERSION: %s & %s\r\n", kProductId, kProductVersion);
    ServerLogonRecord rec{};
    if (!OwnCertCode(ssl, rec.GateCode)) {
        GateLog("SSL_get_certificate failed \r\n");
        return 0;
    }
    // Sessions read the code without a lock: it is written once, at the first
    // logon before any session exists, and again only if the certificate changed.
    if (strncmp(g_GateCode, rec.GateCode, sizeof g_GateCode) != 0)
        snprintf(g_GateCode, sizeof g_GateCode, "%s", rec.GateCode);
    snprintf(rec.UserName, sizeof rec.UserName, "%s", user8);
    snprintf(rec.Password, sizeof rec.Password, "%s", pass8);
    // The id and version are right-aligned in 8 and 7 columns here and are not cut, unlike in
    // BuildSessionLogonRecord.
    snprintf(rec.ProductVersion, sizeof rec.ProductVersion, "%8s%7s", kProductId, kProductVersion);
    char wire[HEAD_LEN], type[3], answer[HEAD_LEN];
    ConvertFields(kServerLogonRecordToWire, &rec, sizeof rec, wire, sizeof wire);
    // The plain record and then the wire copy are both wiped as soon as they are no longer needed,
    // since both hold the password.
    OPENSSL_cleanse(&rec, sizeof rec);
    int sent = Exchange(ssl, "10", wire, type, answer);
    OPENSSL_cleanse(wire, sizeof wire);
    if (!sent || strcmp(type, "11") != 0) return 0;
    ConvertFields(kServerLogonReplyFromWire, answer, sizeof answer, reply, sizeof *reply);
    if (reply->LogonResult != 'S') {
        GateLog("LogonReply Error: %s\r\n", reply->ReplyText);
        return 0;
    }
    // Only a successful logon updates the address version.
    snprintf(g_ServerAddrVersion, sizeof g_ServerAddrVersion, "%.10s", reply->ReplyText);
    return 1;
}

// Uses the gate code from an earlier logon, or the user name if there has been none. Kind 3 sends
// type "16" and every other kind sends "12". Returns 1 once the frame is sent, and the reply is
// read briefly and then ignored.
int Logoff(SSL* ssl, const char* user, const char* password, int kind) {
    ServerLogonRecord rec{};
    snprintf(rec.GateCode, sizeof rec.GateCode, "%s", g_GateCode[0] ? g_GateCode : user);
    snprintf(rec.UserName, sizeof rec.UserName, "%s", user);
    snprintf(rec.Password, sizeof rec.Password, "%s", password);
    char wire[HEAD_LEN];
    ConvertFields(kServerLogonRecordToWire, &rec, sizeof rec, wire, sizeof wire);
    OPENSSL_cleanse(&rec, sizeof rec);
    FzxyBuf out, in;
    int ok = MakeFrame(out, kind == 3 ? "16" : "12", wire, HEAD_LEN) && SendToHalv(ssl, out);
    OPENSSL_cleanse(wire, sizeof wire);
    if (!ok) return 0;
    usleep(200 * 1000);
    ScopedReadWaits bound(25);  // the reply is drained, not awaited for long
    RecvFromHalv(ssl, in);
    return 1;
}

int RecvAnswer(ServerLink* link, FzxyBuf& in, AnswerMatch is_answer, void* arg) {
    // A server that only ever sends other frames cannot hold the caller forever.
    constexpr int kMaxStrays = 256;
    // Reads frames until is_answer accepts one. Each other frame goes to the link's Stray handler,
    // which can end the wait by returning false, or is logged and dropped. At most 257 frames are
    // read: 256 others plus the answer.
    for (int strays = 0; strays <= kMaxStrays; ++strays) {
        if (!RecvFromHalv(link->Ssl, in)) return 0;
        char type[3] = {0, 0, 0};
        // A frame too short to carry a type leaves type empty for is_answer.
        if (in.GetSize() >= HALV_HEAD_LEN + 2) in.FzxyToMemcpy(type, HALV_HEAD_LEN, 2);
        if (is_answer(arg, type, in)) return 1;
        if (link->Stray) {
            if (!link->Stray(link->StrayArg, in)) return 0;
        } else {
            GateLog("frame of type %.2s dropped while waiting for an answer\r\n", type);
        }
    }
    GateLog("no answer among %d frames from the server\r\n", kMaxStrays);
    return 0;
}

namespace {

// Frames a session's link carries besides answers: business traffic and the
// link's own control.
bool IsLinkTraffic(const char* t) {
    static const char* const kControl[] = {"11", "12", "15", "16", "21"};
    if (IsBusinessRequest(t) || IsBusinessReply(t)) return true;
    for (const char* k : kControl)
        if (!strcmp(t, k)) return true;
    return false;
}

// The answer to the gateway's transaction-number request. The server answers
// "22" with "23"; on a session's link the client's own earlier requests have
// theirs first. The request names no answer type, so a server that answers
// with another one is heard too: on a link of the gateway's own the next frame
// is the answer, on a session's link the next frame that is not business
// traffic or link control.
bool IsTransIdAnswer(void* arg, const char* type, FzxyBuf&) {
    auto* link = static_cast<ServerLink*>(arg);
    // A "23" counts only when the client has no transaction-number requests of its own still
    // waiting. Otherwise it belongs to one of those.
    if (!strcmp(type, "23")) return !link->ClientTransIds || *link->ClientTransIds <= 0;
    return !link->Stray || !IsLinkTraffic(type);
}

}  // namespace

// On success head is rebuilt from the reply's TransId and SigFlag plus the caller's service
// fields, and DataSize is set to nine zeros for the caller to fill in. msg may be null.
int RequestTransId(ServerLink* link, const char* service_name, const char* service_type,
                   const char* client_trans_id, ReqHead* head, char* msg) {
    TransIdRequest req{};
    snprintf(req.SessionId, sizeof req.SessionId, "%s", link->SessionId);
    snprintf(req.ServiceDomain, sizeof req.ServiceDomain, "HALVOR");
    snprintf(req.ServiceName, sizeof req.ServiceName, "%s", service_name);
    snprintf(req.ServiceType, sizeof req.ServiceType, "%s", service_type);
    snprintf(req.Constant, sizeof req.Constant, "0001");
    char wire[HEAD_LEN];
    ConvertFields(kTransIdRequestToWire, &req, sizeof req, wire, sizeof wire);
    FzxyBuf out, in;
    if (!MakeFrame(out, "22", wire, HEAD_LEN) || !SendToHalv(link->Ssl, out)) {
        if (msg) snprintf(msg, 256, "发送TransId请求到服务器失败!");
        return 0;
    }
    char body[MSGHEAD_LEN];
    memset(body, ' ', sizeof body);
    if (!RecvAnswer(link, in, IsTransIdAnswer, link) || in.GetSize() < HALV_HEAD_LEN + 2) {
        if (msg) snprintf(msg, 256, "从服务器接收TransId应答失败!");
        return 0;
    }
    int64_t n = std::min<int64_t>(in.GetSize() - HALV_HEAD_LEN, MSGHEAD_LEN);
    in.FzxyToMemcpy(body, HALV_HEAD_LEN, n);
    TransIdReply rep;
    // The record starts after the two type characters at the front of the body.
    ConvertFields(kTransIdReplyFromWire, body + 2, HEAD_LEN, &rep, sizeof rep);
    if (strcmp(rep.RETCODE, "0000") != 0) {
        if (msg) snprintf(msg, 256, "申请TransId失败[%04d-%s]!", atoi(rep.RETCODE), Trimmed(rep.ReplyText).c_str());
        return 0;
    }
    memset(head, 0, sizeof *head);
    snprintf(head->TransId, sizeof head->TransId, "%s", rep.TransId);
    snprintf(head->ClientTransId, sizeof head->ClientTransId, "%s", client_trans_id);
    snprintf(head->ServiceDomain, sizeof head->ServiceDomain, "HALVOR");
    snprintf(head->ServiceName, sizeof head->ServiceName, "%s", service_name);
    snprintf(head->ServiceType, sizeof head->ServiceType, "%s", service_type);
    snprintf(head->UserId, sizeof head->UserId, "%s", link->GateCode);
    snprintf(head->OperatorId, sizeof head->OperatorId, "%s", link->UserName);
    snprintf(head->DataSize, sizeof head->DataSize, "000000000");
    head->SigFlag = rep.SigFlag;
    return 1;
}

// Sends "20" with an all-zero record and reads until "21". Frames in between go to dispatch, or
// are dropped when dispatch is null. Then the old TLS session is freed and a new one is started on
// the same socket.
int SslReset(ServerLink* link, SSL_CTX* ctx, FrameDispatch dispatch, void* arg) {
    char zeros[HEAD_LEN] = {0};
    FzxyBuf out;
    GateLog("Do SslReset!\r\n");
    if (!MakeFrame(out, "20", zeros, HEAD_LEN) || !SendToHalv(link->Ssl, out)) {
        GateLog("SslReset:SendToHalv error!\r\n");
        return 0;
    }
    // Replies already on their way keep flowing to their client until "21".
    while (true) {
        FzxyBuf in;
        if (!RecvFromHalv(link->Ssl, in)) {
            GateLog("sslReset:RecvFromHalv error!\r\n");
            return 0;
        }
        char type[2] = {0, 0};
        if (in.GetSize() >= HALV_HEAD_LEN + 2) in.FzxyToMemcpy(type, HALV_HEAD_LEN, 2);
        if (type[0] == '2' && type[1] == '1') break;
        if (dispatch && !dispatch(arg, in)) return 0;
    }
    // From here on link->Ssl is null, so a failed handshake leaves the link with no session.
    SSL_free(link->Ssl);
    link->Ssl = nullptr;
    // The same socket, a new TLS session opened as every server link's is.
    TlsStartFailure why;
    SSL* fresh = StartTls(ctx, link->Sock, kServerLinkTexts, false, &why);
    if (!fresh && why.NoSession) {
        GateLog("SslReset:Session_new error!\r\n");
        return 0;
    }
    if (!fresh) {
        char text[256];
        const int code = PELT_SSL_GetLastError();
        if (why.Queue)
            ERR_error_string_n(why.Queue, text, sizeof text);
        else
            PELT_SSL_FormatErrMsg(code, text, sizeof text);
        GateLog("SSLRESET:client hand shake error code %d\n",
                why.Queue ? int(why.Queue & 0x7FFFFFFF) : code);
        GateLog("SslReset err:%s\n", text);
        ERR_clear_error();
        return 0;
    }
    // The socket goes back to nonblocking only after the new handshake has finished.
    fcntl(link->Sock, F_SETFL, fcntl(link->Sock, F_GETFL) | O_NONBLOCK);
    link->Ssl = fresh;
    GateLog("SslReset:OK!\r\n");
    return 1;
}

// Asks for pieces of kFilePieceSize, each with a fresh transaction number. Any failure ends the
// loop, and the pieces received up to then are still written if there is at least one.
int DownloadServerFile(ServerLink* link, const char* server_name, const char* local_path) {
    char user_type[5] = "";
    unsigned cap = sizeof user_type;
    ReadRegString("UserType", user_type, &cap);
    // A UserType starting with '2' selects the other service. Both names are padded to 16
    // characters.
    const char* service = user_type[0] == '2' ? "FTP_SG_BULLET   " : "FTP_A_BULLET    ";
    std::u16string wide;
    // The name travels as UTF-16LE, and its byte length must fit the one-byte length field, so at
    // most 127 characters.
    if (!GbkToUtf16(server_name, &wide) || wide.size() * 2 > 255) return 0;
    const int name_len = int(wide.size() * 2);
    std::string temp = std::string(local_path) + ".download";
    std::string content;
    bool any = false;
    for (uint32_t offset = 0;; offset += kFilePieceSize) {
        ReqHead head;
        if (!RequestTransId(link, service, "04", "00000000", &head, nullptr)) break;
        // The piece request is the name length, a zero byte, three big-endian 32-bit fields (0,
        // the offset, the piece size), then the name. A 10-character name gives 14 + 20 = 34
        // bytes.
        const int data_len = 14 + name_len;
        char size_text[16];
        snprintf(size_text, sizeof size_text, "%09d", data_len);
        memcpy(head.DataSize, size_text, sizeof head.DataSize);
        std::string body(2 + HEAD_LEN + size_t(data_len), '\0');
        body[0] = '4';
        body[1] = '0';
        ConvertFields(kReqHeadToWire, &head, sizeof head, &body[2], HEAD_LEN);
        unsigned char* rec = reinterpret_cast<unsigned char*>(&body[MSGHEAD_LEN]);
        rec[0] = uint8_t(name_len);
        rec[1] = 0;
        PutBe32(rec + 2, 0);
        PutBe32(rec + 6, offset);
        PutBe32(rec + 10, kFilePieceSize);
        for (size_t i = 0; i < wide.size(); ++i) {  // UTF-16LE
            rec[14 + 2 * i] = uint8_t(wide[i] & 0xFF);
            rec[15 + 2 * i] = uint8_t(wide[i] >> 8);
        }
        FzxyBuf out, in;
        if (!MakeFrame(out, "40", body.data() + 2, int(body.size() - 2)) || !SendToHalv(link->Ssl, out) ||
            !RecvFromHalv(link->Ssl, in))
            break;
        int64_t total = in.GetSize() - HALV_HEAD_LEN;
        if (total < MSGHEAD_LEN) break;
        // A refusal carries the head alone: its RETCODE is read before the file
        // record is asked for.
        char reply[MSGHEAD_LEN + 14];
        const int64_t have = std::min<int64_t>(total, sizeof reply);
        if (in.FzxyToMemcpy(reply, HALV_HEAD_LEN, have) != have) break;
        RepHead rh;
        ConvertFields(kRepHeadFromWire, reply + 2, HEAD_LEN, &rh, sizeof rh);
        if (strcmp(rh.RETCODE, "0000") != 0) {
            GateLog("取配置文件%s失败:%s\r\n", server_name, rh.Note1);
            break;
        }
        if (total < MSGHEAD_LEN + 14) break;
        const unsigned char* r = reinterpret_cast<unsigned char*>(reply + MSGHEAD_LEN);
        // The piece data follows the 14-byte record and the lengths held in its first two bytes. A
        // 20-byte name with 0 in the second byte puts the data 34 bytes after the head.
        int64_t skip = MSGHEAD_LEN + 14 + r[0] + r[1];
        uint32_t delivered = GetBe32(r + 10);
        // An empty piece ends the download normally.
        if (delivered == 0) break;
        // A piece longer than was asked for, or one running past the end of the frame, ends the
        // download.
        if (delivered > kFilePieceSize || skip + delivered > total) {
            GateLog("取配置文件%s失败:%s\r\n", server_name, "bad piece length");
            break;
        }
        std::string piece(delivered, '\0');
        if (in.FzxyToMemcpy(piece.data(), HALV_HEAD_LEN + skip, delivered) != int64_t(delivered)) break;
        content += piece;
        any = true;
        // A piece shorter than asked for is not the end: the server may deliver
        // less than it has. The end is an empty piece or a refusal.
    }
    if (!any) return 0;
    // The table is replaced whole, never left half written.
    if (WriteFileAtomic(local_path, content, 0644) != 0) {
        GateLog("Can not open file:%s\r\n", local_path);
        return 0;
    }
    return 1;
}

// Returns -1 if the link or the logon fails. It returns 1 when the refresh failed or reported a
// change, 2 when the address table could not be downloaded, 3 after a new table was stored, and
// otherwise 0. Mode 0 runs every step, mode 1 only the table, and mode 2 only the refresh.
int MaintenanceExchange(char* msg, const char* user8, const char* pass8, SSL_CTX* ctx, PTRLIST* list, int mode) {
    msg[0] = '\0';
    ServerLink link{};
    link.Sock = -1;
    if (!OpenServerSsl(msg, &link.Ssl, ctx, &link.Sock, list)) {
        GateLog("CreateSSL error!\r\n");
        return -1;
    }
    GateLog("CreateSSL OK!\r\n");
    ServerLogonReply reply;
    if (!GatewayLogon(link.Ssl, user8, pass8, &reply)) {
        snprintf(msg, 256, "登录失败:%s", Trimmed(reply.ReplyText).c_str());
        CloseServerSsl(&link.Ssl, &link.Sock);
        return -1;
    }
    snprintf(link.UserName, sizeof link.UserName, "%s", user8);
    // The user name also serves as the gate code in this link's transaction requests.
    snprintf(link.GateCode, sizeof link.GateCode, "%s", user8);
    snprintf(link.SessionId, sizeof link.SessionId, "%s", reply.SessionId);
    int result = 0;
    if (mode == 0 && g_report) {
        char text[256] = "";
        int code = 0;
        // A failed device report only leaves its text in msg, and the exchange goes on.
        int rc = g_report(&link, text, &code);
        if (rc < 0) {
            snprintf(msg, 256, "上传加密设备序列号失败!");
            GateLog("%s\r\n", msg);
        } else if (rc > 0) {
            snprintf(msg, 256, "上传加密设备序列号失败-error[%d]!", code);
            GateLog("%s\r\n", msg);
        }
    }
    if ((mode == 0 || mode == 2) && g_refresh) {
        int rc = g_refresh(&link, msg);
        if (rc < 0) {
            snprintf(msg, 256, "更新服务器权限配置文件失败!");
            GateLog("%s\r\n", msg);
            // A failed refresh closes the link without logging off.
            CloseServerSsl(&link.Ssl, &link.Sock);
            return 1;
        }
        if (rc > 0) result = 1;
    }
    if (mode == 0 || mode == 1) {
        char file[256] = "address.conf", version[21] = "0000000000";
        unsigned cap = sizeof file;
        if (!ReadRegString("AddressFile", file, &cap)) snprintf(file, sizeof file, "address.conf");
        cap = sizeof version;
        if (!ReadRegString("GateConfigVersion", version, &cap)) snprintf(version, sizeof version, "0000000000");
        TarnConfig cfg;
        ReadConfig(&cfg);
        std::string local = std::string(cfg.GatePath) + "Public/Config/" + file;
        // The table is downloaded when the local file is missing or the stored version differs
        // from the one this logon reported.
        if (!(FileExists(local.c_str()) && strncmp(version, g_ServerAddrVersion, 10) == 0)) {
            std::string server_name = std::string("Config\\") + file;
            if (!DownloadServerFile(&link, server_name.c_str(), local.c_str())) {
                snprintf(msg, 256, "更新服务器地址配置文件:%s失败!", server_name.c_str());
                GateLog("%s\r\n", msg);
                CloseServerSsl(&link.Ssl, &link.Sock);
                return 2;
            }
            // The new version is stored only after the file has been written.
            WriteRegString("GateConfigVersion", g_ServerAddrVersion);
            result = 3;
        }
    }
    Logoff(link.Ssl, user8, pass8, 0);
    CloseServerSsl(&link.Ssl, &link.Sock);
    return result;
}

}  // namespace tarn
