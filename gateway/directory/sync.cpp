// Requests the gateway sends in the name TARN_MANAGER about its user directory
// and the online business hall: one common request exchange, the record
// builders and the reading of each reply.
#include "gateway/directory/sync.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gateway/core/util.h"
#include "gateway/proto/fields.h"
#include "gateway/proto/fzxy_buf.h"
#include "gateway/proto/wire_types.h"
#include "gateway/serverlink/logon.h"
#include "gateway/serverlink/ssl_io.h"
#include "platform/gbk.h"

namespace tarn {

// Each text field in both records is one byte wider than on the wire, for its terminator; changing
// a field without changing the matching wire length stops the build here.
static_assert(sizeof(UserInfoRecord) == USERINFO_LEN + 21, "UserInfoRecord: 21 text fields plus NULs");
static_assert(sizeof(HallRequest) == HALL_REQUEST_LEN + 11, "HallRequest: 11 text fields plus NULs");

namespace {

constexpr int kDataOffset = HALV_HEAD_LEN + MSGHEAD_LEN;  // 137: the body behind type and head

// The texts of one request. The others are made from its name.
struct RequestTexts {
    // Put in front of the texts for a failed head or data read and for a non-"0000" RETCODE.
    const char* Name;
    // Used when there is no link, when the request cannot be converted to its wire width, or when
    // the frame cannot be made or sent.
    const char* SendFailed;
    // Used when no frame arrives that RecvAnswer accepts as this request's answer.
    const char* RecvFailed;
};

// Shared by the four requests whose texts do not name the operation; the online-hall requests
// below carry their own.
constexpr char kSendFailed[] = "发送请求到服务器失败！";
constexpr char kRecvFailed[] = "从服务器接收应答失败！";

constexpr RequestTexts kTransUserInfo = {"TransUserInfoToSvr", kSendFailed, kRecvFailed};
constexpr RequestTexts kQueryUsers = {"DoQueryUserInfoFromSvr", kSendFailed, kRecvFailed};
constexpr RequestTexts kQueryVersion = {"DoQueryUserInfoVersionFromSvr", kSendFailed, kRecvFailed};
constexpr RequestTexts kDeviceInfo = {"DoTransDeviceInfo", kSendFailed, kRecvFailed};
constexpr RequestTexts kDelYYTUsr = {"DelYYTUsr", "发送删除网上营业厅用户请求到服务器失败！",
                                     "从服务器接收删除网上营业厅用户应答失败！"};
constexpr RequestTexts kModifyYYTUsrPwd = {"ModifyYYTUsrPwd", "修改网上营业厅用户密码发送请求到服务器失败！",
                                           "从服务器接收修改网上营业厅用户密码应答失败！"};
constexpr RequestTexts kDelYYTRight = {"DelYYTRight", "删除网上营业厅权限发送请求到服务器失败！",
                                       "从服务器接收删除网上营业厅权限应答失败！"};
constexpr RequestTexts kAddYYTRight = {"AddYYTRight", "增加网上营业厅权限发送请求到服务器失败！",
                                       "从服务器接收增加网上营业厅权限应答失败！"};
constexpr RequestTexts kQryYYTRight = {"QryYYTRight", "查询网上营业厅权限发送请求到服务器失败！",
                                       "从服务器接收查询网上营业厅权限应答失败！"};

// Result codes of a reported change that the server uses for "taken".
constexpr int kAcceptedResults[] = {0, 1909, 1910, 1915, 1916, 1920, 1921, 1923, 1924, 1926, 1927, 1928, 1929};

// Used when the reply is shorter than kDataOffset or its head does not convert; the result is cut
// to kSyncTextLen.
void HeadReadText(const RequestTexts& r, char* text) {
    snprintf(text, kSyncTextLen, "%s-从缓存中读取通讯包头失败!", r.Name);
}

// Used when a record behind the head cannot be read or its result code is not decimal.
void DataReadText(const RequestTexts& r, char* text) {
    snprintf(text, kSyncTextLen, "%s-从缓存中读取数据失败!", r.Name);
}

// A decimal field of the server (result codes, DataSize): digits with optional
// surrounding spaces. Returns false for anything else.
bool ParseDecimal(const char* s, long long* out) {
    while (*s == ' ') ++s;
    // At least one digit is required, so an empty or all-space field fails, as does a sign; "  42
    // " gives 42, while "4 2" fails because a digit follows the inner spaces.
    if (*s < '0' || *s > '9') return false;
    long long v = 0;
    while (*s >= '0' && *s <= '9') {
        v = v * 10 + (*s - '0');
        // The check runs after each digit, so v never passes 9999999999 and the result always fits
        // an int, which the callers' int(code) casts rely on.
        if (v > 999999999LL) return false;
        ++s;
    }
    while (*s == ' ') ++s;
    if (*s) return false;
    *out = v;
    return true;
}

// One request-reply on the link: the request head from a transaction number,
// the frame {header, "40", head with DataSize, body}, the reply and its head.
// Returns 1 with the reply frame in `reply` and its head in *rep, or -1 with the
// request's text.
int RequestExchange(ServerLink* link, const RequestTexts& r, const char* service_type, const void* body,
                    int body_len, RepHead* rep, FzxyBuf& reply, char* text) {
    // Without a link or its SSL session nothing is put on the wire; this is reported as a send
    // failure.
    if (!link || !link->Ssl) {
        snprintf(text, kSyncTextLen, "%s", r.SendFailed);
        return -1;
    }
    ReqHead head;
    char msg[256] = "";
    if (!RequestTransId(link, kManagerService, service_type, "1000000001", &head, msg)) {
        // The reason is cut on a character boundary to fit behind the name.
        snprintf(text, kSyncTextLen, "%s:%.*s", r.Name, int(GbkCutLength(msg, strlen(msg), 200)), msg);
        return -1;
    }
    char size_text[16];
    // Nine zero-padded digits, so a body of 38 bytes becomes "000000038"; only sizeof
    // head.DataSize bytes are copied, and the field gets no terminator.
    snprintf(size_text, sizeof size_text, "%09d", body_len);
    memcpy(head.DataSize, size_text, sizeof head.DataSize);
    // The payload is filled with spaces first; the head must convert to exactly HEAD_LEN bytes,
    // and the body follows directly behind it.
    std::string payload(size_t(HEAD_LEN + body_len), ' ');
    if (ConvertFields(kReqHeadToWire, &head, sizeof head, payload.data(), HEAD_LEN) != HEAD_LEN) {
        snprintf(text, kSyncTextLen, "%s", r.SendFailed);
        return -1;
    }
    memcpy(payload.data() + HEAD_LEN, body, size_t(body_len));
    FzxyBuf out;
    if (!MakeFrame(out, "40", payload.data(), int(payload.size())) || !SendToHalv(link->Ssl, out)) {
        snprintf(text, kSyncTextLen, "%s", r.SendFailed);
        return -1;
    }
    out.Release();
    // The answer is the "41" that carries this request's TransId; replies to the
    // client's own requests that arrive first go to the client.
    struct Want {
        const char* TransId;
    } want{head.TransId};
    // The lambda captures nothing, so the TransId reaches it through the arg pointer; a frame that
    // is not "41", or too short to hold the 16-byte id after the two-byte type, is never the
    // answer.
    auto is_answer = [](void* arg, const char* type, FzxyBuf& f) {
        char id[17];
        if (strcmp(type, "41") != 0 || f.GetSize() < HALV_HEAD_LEN + 2 + 16 ||
            f.FzxyToMemcpy(id, HALV_HEAD_LEN + 2, 16) != 16)
            return false;
        id[16] = '\0';
        // Trailing spaces are cut before comparing, so an id of "1234567890" padded with six
        // spaces matches "1234567890".
        for (int i = 15; i >= 0 && id[i] == ' '; --i) id[i] = '\0';
        return strcmp(id, static_cast<Want*>(arg)->TransId) == 0;
    };
    if (!RecvAnswer(link, reply, is_answer, &want)) {
        snprintf(text, kSyncTextLen, "%s", r.RecvFailed);
        return -1;
    }
    char wire[HEAD_LEN];
    // The reply head is read directly after the two-byte type, and the frame must be long enough
    // to reach the body at kDataOffset.
    if (reply.GetSize() < kDataOffset || reply.FzxyToMemcpy(wire, HALV_HEAD_LEN + 2, HEAD_LEN) != HEAD_LEN ||
        ConvertFields(kRepHeadFromWire, wire, sizeof wire, rep, sizeof *rep) < 0) {
        HeadReadText(r, text);
        return -1;
    }
    // For example, a RETCODE of "0012" gives "<name>失败[0012-<Note1>]!" and -1; the reply frame
    // stays in `reply` either way.
    if (strcmp(rep->RETCODE, "0000") != 0) {
        snprintf(text, kSyncTextLen, "%s失败[%04d-%s]!", r.Name, atoi(rep->RETCODE), rep->Note1);
        return -1;
    }
    return 1;
}

// Reads `len` bytes of the reply at `pos` and converts them into `dst`.
bool ReadRecord(FzxyBuf& reply, int64_t pos, int len, const FieldDesc* table, void* dst, size_t dstcap) {
    // Checked against the reply's size before copying, so a record running past the end of the
    // frame fails instead of being read short.
    std::vector<char> wire(static_cast<size_t>(len));
    if (pos < 0 || pos + len > reply.GetSize() || reply.FzxyToMemcpy(wire.data(), pos, len) != len) return false;
    return ConvertFields(table, wire.data(), wire.size(), dst, dstcap) >= 0;
}

// The reply's DataSize, or -1 when it is not a decimal number.
long long DataSizeOf(const RepHead& rep) {
    // Callers treat 0 as "no records" and -1 as an unreadable reply.
    long long v;
    return ParseDecimal(rep.DataSize, &v) ? v : -1;
}

// The four single online-hall requests: one WSYYT_REP whose result code is 0.
// `fail_format` gets the result code and text.
int SingleHallRequest(ServerLink* link, const RequestTexts& r, const char* fail_format, const HallRequest& req,
                      char* text) {
    // The body must convert to exactly HALL_REQUEST_LEN bytes; only the first WSYYT_REP behind the
    // head is read.
    char body[HALL_REQUEST_LEN];
    if (ConvertFields(kHallRequestToWire, &req, sizeof req, body, sizeof body) != HALL_REQUEST_LEN) {
        snprintf(text, kSyncTextLen, "%s", r.SendFailed);
        return -1;
    }
    RepHead rep;
    FzxyBuf reply;
    if (RequestExchange(link, r, kTypeHall, body, sizeof body, &rep, reply, text) < 0) return -1;
    WsyytRep ans;
    long long code;
    if (!ReadRecord(reply, kDataOffset, WSYYT_REP_LEN, kWsyytRepFromWire, &ans, sizeof ans) ||
        !ParseDecimal(ans.ResultCode, &code)) {
        DataReadText(r, text);
        return -1;
    }
    // Any nonzero code is a failure; for example, 12 with text T gives fail_format filled as
    // "0012" and T, and -1.
    if (code != 0) {
        snprintf(text, kSyncTextLen, fail_format, int(code), ans.ResultText);
        return -1;
    }
    return 0;
}

// A null source becomes an empty text; a longer one is cut to the field size less its terminator.
void Copy(char* dst, size_t cap, const char* src) { snprintf(dst, cap, "%s", src ? src : ""); }
#define COPY(dst, src) Copy(dst, sizeof(dst), src)

// A blank change record: Lead, gateway code, kind and operation set, every other
// text empty (spaces on the wire) and the raw bytes zero.
void BlankUserInfo(UserInfoRecord* out, const char* gate_code, const char* kind, const char* op) {
    // Zeroing leaves every unset text empty and Mark, Level and the other raw fields at zero.
    memset(out, 0, sizeof *out);
    COPY(out->Lead, "000001");
    // "%-8.8s" left-justifies and pads or cuts the code to exactly eight characters, within the
    // field's size; a null code gives eight spaces.
    snprintf(out->GateCode, sizeof out->GateCode, "%-8.8s", gate_code ? gate_code : "");
    COPY(out->RecordKind, kind);
    COPY(out->Operation, op);
}

}  // namespace

// ---- Record builders ----

void UserInfoForGroup(UserInfoRecord* out, const char* gate_code, const char* op, const GroupRecord& g) {
    // Each builder starts from BlankUserInfo, so fields its record kind does not use reach the
    // server empty.
    BlankUserInfo(out, gate_code, kKindGroup, op);
    COPY(out->Name, g.Name);
    COPY(out->Remark, g.Remark);
    COPY(out->GroupCode, g.GroupCode);
    COPY(out->Reference, g.Reference);
    COPY(out->PasswordDigest, g.PasswordDigest);
    COPY(out->Extra1, g.Extra1);
    COPY(out->Extra2, g.Extra2);
    COPY(out->Extra3, g.Extra3);
    out->Mark = g.Mark;
}

// Unlike the user right, a group right carries no Option.
void UserInfoForGroupRight(UserInfoRecord* out, const char* gate_code, const char* op, const GroupRightRecord& r) {
    BlankUserInfo(out, gate_code, kKindGroupRight, op);
    COPY(out->GroupCode, r.GroupCode);
    COPY(out->ServiceDomain, r.ServiceDomain);
    COPY(out->ServiceName, r.ServiceName);
    COPY(out->ServiceType, r.ServiceType);
    out->Level = r.Level;
}

// The owner code goes to GroupCode here and to UserCode in the user file-right builder;
// MakeTableRecord in the refresh code reads the same fields back for each kind.
void UserInfoForGroupFileRight(UserInfoRecord* out, const char* gate_code, const char* op, const FileRightRecord& r) {
    BlankUserInfo(out, gate_code, kKindGroupFileRight, op);
    COPY(out->GroupCode, r.OwnerCode);
    COPY(out->Folder, r.Folder);
    COPY(out->FileMask, r.FileMask);
    COPY(out->OpFlags, r.OpFlags);
}

void UserInfoForUser(UserInfoRecord* out, const char* gate_code, const char* op, const UserRecord& u) {
    BlankUserInfo(out, gate_code, kKindUser, op);
    COPY(out->Name, u.Name);
    COPY(out->UserCode, u.UserCode);
    COPY(out->GroupCode, u.GroupCode);
    COPY(out->Reference, u.Reference);
    COPY(out->PasswordDigest, u.PasswordDigest);
    COPY(out->Extra1, u.Extra1);
    COPY(out->Extra2, u.Extra2);
    COPY(out->Extra3, u.Extra3);
    out->Mark = u.Mark;
}

void UserInfoForUserRight(UserInfoRecord* out, const char* gate_code, const char* op, const UserRightRecord& r) {
    BlankUserInfo(out, gate_code, kKindUserRight, op);
    COPY(out->UserCode, r.UserCode);
    COPY(out->GroupCode, r.GroupCode);
    COPY(out->ServiceDomain, r.ServiceDomain);
    COPY(out->ServiceName, r.ServiceName);
    COPY(out->ServiceType, r.ServiceType);
    COPY(out->Option, r.Option);
    out->Level = r.Level;
}

void UserInfoForUserFileRight(UserInfoRecord* out, const char* gate_code, const char* op, const FileRightRecord& r) {
    BlankUserInfo(out, gate_code, kKindUserFileRight, op);
    COPY(out->UserCode, r.OwnerCode);
    COPY(out->Folder, r.Folder);
    COPY(out->FileMask, r.FileMask);
    COPY(out->OpFlags, r.OpFlags);
}

// HallOp is always '1'; Level is taken from the right only for op digits '1' and '2' and otherwise
// stays zero from the memset; a null right leaves the three service fields empty.
void BuildHallRequest(HallRequest* out, const char* gate_code, const UserRecord& user, char op_digit,
                      const char* digest, const UserRightRecord* right, const char* group_code) {
    memset(out, 0, sizeof *out);
    snprintf(out->GateCode, sizeof out->GateCode, "%-8.8s", gate_code ? gate_code : "");
    snprintf(out->UserCode, sizeof out->UserCode, "%-8.8s", user.UserCode);
    snprintf(out->Account, sizeof out->Account, "%-10s", user.Reference);
    snprintf(out->Name, sizeof out->Name, "%-40s", user.Name);
    // A null digest gives a digest field of spaces, padded to 32 characters.
    snprintf(out->Digest, sizeof out->Digest, "%-32s", digest ? digest : "");
    out->HallOp = '1';
    out->OpDigit = op_digit;
    if (right) {
        if (op_digit == '1' || op_digit == '2') out->Level = right->Level;
        snprintf(out->ServiceDomain, sizeof out->ServiceDomain, "%-16s", right->ServiceDomain);
        snprintf(out->ServiceName, sizeof out->ServiceName, "%-16s", right->ServiceName);
        snprintf(out->ServiceType, sizeof out->ServiceType, "%-2s", right->ServiceType);
    }
    snprintf(out->GroupCode, sizeof out->GroupCode, "%-8.8s", group_code ? group_code : "");
}

void BuildDeviceInfoRecord(DeviceInfoRecord* out, const char* gate_code, const char* device_name,
                           const DeviceInfoEx& info) {
    // Number is written as left-justified decimal, padded to 16 characters within its field.
    memset(out, 0, sizeof *out);
    snprintf(out->GateCode, sizeof out->GateCode, "%-8.8s", gate_code ? gate_code : "");
    COPY(out->DeviceName, device_name);
    // The device's texts carry no terminator: take at most their width.
    memcpy(out->Text1, info.Text1, strnlen(info.Text1, sizeof info.Text1));
    memcpy(out->Text2, info.Text2, strnlen(info.Text2, sizeof info.Text2));
    memcpy(out->Text3, info.Text3, strnlen(info.Text3, sizeof info.Text3));
    snprintf(out->Number, sizeof out->Number, "%-16d", int(info.Number));
}

// ---- Requests ----

int TransUserInfoToSvr(ServerLink* link, const UserInfoRecord& rec, char* text) {
    // Returns 0 when the server's result code is one of kAcceptedResults, or -1 with text; the
    // record must convert to exactly USERINFO_LEN bytes.
    const RequestTexts& r = kTransUserInfo;
    char body[USERINFO_LEN];
    if (ConvertFields(kUserInfoRecordToWire, &rec, sizeof rec, body, sizeof body) != USERINFO_LEN) {
        snprintf(text, kSyncTextLen, "%s", r.SendFailed);
        return -1;
    }
    RepHead rep;
    FzxyBuf reply;
    if (RequestExchange(link, r, kTypeUserChange, body, sizeof body, &rep, reply, text) < 0) return -1;
    UserInfoReply ans;
    long long code;
    if (!ReadRecord(reply, kDataOffset, USERINFO_REPLY_LEN, kUserInfoReplyFromWire, &ans, sizeof ans) ||
        !ParseDecimal(ans.ResultCode, &code)) {
        DataReadText(r, text);
        return -1;
    }
    for (int ok : kAcceptedResults)
        if (code == ok) return 0;
    // Any other result, for example 1901 with text T, gives "操作失败[1901-T]!".
    snprintf(text, kSyncTextLen, "操作失败[%04d-%s]!", int(code), ans.ResultText);
    return -1;
}

int DelYYTUsr(ServerLink* link, const HallRequest& req, char* text) {
    return SingleHallRequest(link, kDelYYTUsr, "DelYYTUsr[%04d-%s]!", req, text);
}

int ModifyYYTUsrPwd(ServerLink* link, const HallRequest& req, char* text) {
    return SingleHallRequest(link, kModifyYYTUsrPwd, "ModifyYYTUsrPwd失败[%04d-%s]!", req, text);
}

int DelYYTRight(ServerLink* link, const HallRequest& req, char* text) {
    return SingleHallRequest(link, kDelYYTRight, "DelYYTRight失败[%04d-%s]!", req, text);
}

int AddYYTRight(ServerLink* link, const HallRequest& req, char* text) {
    return SingleHallRequest(link, kAddYYTRight, "AddYYTRight失败[%04d-%s]!", req, text);
}

// Returns the number of rights added to the list, 0 when the reply carries no data (list and text
// untouched), or -1 with text and the list as it was.
int QryYYTRight(ServerLink* link, const HallRequest& req, PTRLIST* list, char* text) {
    const RequestTexts& r = kQryYYTRight;
    char body[HALL_REQUEST_LEN];
    if (!list || ConvertFields(kHallRequestToWire, &req, sizeof req, body, sizeof body) != HALL_REQUEST_LEN) {
        snprintf(text, kSyncTextLen, "%s", r.SendFailed);
        return -1;
    }
    RepHead rep;
    FzxyBuf reply;
    if (RequestExchange(link, r, kTypeHall, body, sizeof body, &rep, reply, text) < 0) return -1;
    const long long size = DataSizeOf(rep);
    if (size == 0) return 0;
    // DataSize must be a whole number of WSYYT_REP records; three records' worth gives count 3,
    // while one byte more is refused.
    if (size < 0 || size % WSYYT_REP_LEN != 0) {
        snprintf(text, kSyncTextLen, "QryYYTRight失败-数据大小有误[%d-%d]!", atoi(rep.DataSize), WSYYT_REP_LEN);
        return -1;
    }
    // The division cannot overflow an int because ParseDecimal caps DataSize at 999999999.
    const int count = int(size / WSYYT_REP_LEN);
    // The rights go to the caller's list only when all of them were read.
    std::vector<WsyytRep*> got;
    auto drop = [&]() {
        for (WsyytRep* w : got) free(w);
        return -1;
    };
    for (int i = 0; i < count; ++i) {
        auto* w = static_cast<WsyytRep*>(malloc(sizeof(WsyytRep)));
        if (!w) {
            snprintf(text, kSyncTextLen, "QryYYTRight失败-申请内存WSYYT_REP失败[size:%d]!", int(sizeof(WsyytRep)));
            return drop();
        }
        got.push_back(w);
        // Records lie back to back from kDataOffset; record i starts at kDataOffset + i *
        // WSYYT_REP_LEN.
        if (!ReadRecord(reply, kDataOffset + int64_t(WSYYT_REP_LEN) * i, WSYYT_REP_LEN, kWsyytRepFromWire, w,
                        sizeof *w)) {
            snprintf(text, kSyncTextLen, "QryYYTRight-从缓存中读取数据失败[Total:%d-Cur:%d]!", count, i + 1);
            return drop();
        }
        // Only the first record's result code is checked; if it is nonzero or unreadable, every
        // record read so far is freed.
        if (i == 0) {
            long long code;
            if (!ParseDecimal(w->ResultCode, &code)) {
                snprintf(text, kSyncTextLen, "QryYYTRight-从缓存中读取数据失败[Total:%d-Cur:%d]!", count, i + 1);
                return drop();
            }
            if (code != 0) {
                snprintf(text, kSyncTextLen, "QryYYTRight失败-[%4d-%s]!", int(code), w->ResultText);
                return drop();
            }
        }
    }
    // Each AddHead puts the record in front, so the list holds the rights in reverse reply order
    // ahead of anything it held before.
    for (size_t i = 0; i < got.size(); ++i) {
        if (!list->ops->AddHead(list, got[i])) {
            // Out of memory for a node: take back what was added and fail as a
            // failed allocation does.
            for (size_t j = 0; j < i; ++j) list->ops->RemoveHead(list, 0);
            snprintf(text, kSyncTextLen, "QryYYTRight失败-申请内存WSYYT_REP失败[size:%d]!", int(sizeof(WsyytRep)));
            return drop();
        }
    }
    return count;
}

// The body is only the gate code padded to CODE_LEN; returns 1 with *rec set, 0 when the server
// has no record, or -1; RefreshDirectory treats anything below 1 as failure.
int DoQueryUserInfoVersionFromSvr(ServerLink* link, const char* gate_code, VersionRecord* rec, char* text) {
    const RequestTexts& r = kQueryVersion;
    char body[CODE_LEN];
    PadField(body, sizeof body, gate_code ? gate_code : "");
    RepHead rep;
    FzxyBuf reply;
    if (RequestExchange(link, r, kTypeQueryVersion, body, sizeof body, &rep, reply, text) < 0) return -1;
    const long long size = DataSizeOf(rep);
    if (size == 0) {
        snprintf(text, kSyncTextLen, "查询权限版本号失败-[无可查记录]!");
        return 0;
    }
    VersionRecord v;
    // Any positive DataSize is accepted, and only the first VERSION_LEN bytes are read; *rec is
    // written only after a successful read.
    if (size < 0 || !ReadRecord(reply, kDataOffset, VERSION_LEN, kVersionRecordFromWire, &v, sizeof v)) {
        DataReadText(r, text);
        return -1;
    }
    *rec = v;
    return 1;
}

int DoQueryUserInfoFromSvr(ServerLink* link, const char* gate_code, PTRLIST* list, char* text) {
    const RequestTexts& r = kQueryUsers;
    char body[CODE_LEN];
    PadField(body, sizeof body, gate_code ? gate_code : "");
    if (!list) {
        snprintf(text, kSyncTextLen, "%s", r.SendFailed);
        return -1;
    }
    RepHead rep;
    FzxyBuf reply;
    if (RequestExchange(link, r, kTypeQueryUsers, body, sizeof body, &rep, reply, text) < 0) return -1;
    const long long size = DataSizeOf(rep);
    if (size < 0) {
        DataReadText(r, text);
        return -1;
    }
    // Whole records only: a DataSize of two records plus five bytes gives n = 2, and the five
    // bytes are ignored.
    const long long n = size / SERVER_USER_LEN;
    // A count the frame cannot hold is refused before anything is allocated.
    if (kDataOffset + n * SERVER_USER_LEN > reply.GetSize()) {
        DataReadText(r, text);
        return -1;
    }
    std::vector<ServerUserRecord*> got;
    auto drop = [&]() {
        for (ServerUserRecord* u : got) free(u);
        return -1;
    };
    for (long long i = 0; i < n; ++i) {
        auto* u = static_cast<ServerUserRecord*>(malloc(sizeof(ServerUserRecord)));
        // The record goes into got before it is read, so drop frees it too when the read fails.
        if (u) got.push_back(u);
        if (!u || !ReadRecord(reply, kDataOffset + SERVER_USER_LEN * i, SERVER_USER_LEN, kServerUserRecordFromWire,
                              u, sizeof *u)) {
            DataReadText(r, text);
            return drop();
        }
    }
    // The records end up in reverse reply order; on a failed node the added ones are taken off
    // again and all of them are freed.
    for (size_t i = 0; i < got.size(); ++i) {
        if (!list->ops->AddHead(list, got[i])) {
            for (size_t j = 0; j < i; ++j) list->ops->RemoveHead(list, 0);
            DataReadText(r, text);
            return drop();
        }
    }
    // Success is 0 whatever the count; RefreshDirectory checks only for a negative result.
    return 0;
}

// Returns 1 with *reply_out set, 0 when the reply carries no data, or -1; DeviceReportHookFn
// treats anything below 1 as failure before it looks at ResultCode.
int DoTransDeviceInfo(ServerLink* link, const DeviceInfoRecord& rec, DeviceInfoReply* reply_out, char* text) {
    const RequestTexts& r = kDeviceInfo;
    char body[DEVICEINFO_LEN];
    if (ConvertFields(kDeviceInfoRecordToWire, &rec, sizeof rec, body, sizeof body) != DEVICEINFO_LEN) {
        snprintf(text, kSyncTextLen, "%s", r.SendFailed);
        return -1;
    }
    RepHead rep;
    FzxyBuf reply;
    if (RequestExchange(link, r, kTypeDeviceInfo, body, sizeof body, &rep, reply, text) < 0) return -1;
    const long long size = DataSizeOf(rep);
    // An empty reply is a failure with its own text, but it returns 0 rather than -1.
    if (size == 0) {
        snprintf(text, kSyncTextLen, "发送加密设备信息-[失败]!");
        return 0;
    }
    DeviceInfoReply ans;
    if (size < 0 ||
        !ReadRecord(reply, kDataOffset, DEVICEINFO_REPLY_LEN, kDeviceInfoReplyFromWire, &ans, sizeof ans)) {
        DataReadText(r, text);
        return -1;
    }
    *reply_out = ans;
    return 1;
}

}  // namespace tarn
