// The gateway's own services, requested with message type "E6" in the domain
// "GATE_MANAGER": the PIN change, the session list and its kill, the gateway's
// version and status, signing for a client, and the administration of operators
// and groups.
#include "gateway/services/gateway_service.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/pelt.h"
#include "gateway/channels/http_relay.h"
#include "gateway/client/client_io.h"
#include "gateway/client/dispatch.h"
#include "gateway/client/pin_file.h"
#include "gateway/client/rights.h"
#include "gateway/core/config.h"
#include "gateway/core/gatelog.h"
#include "gateway/core/ptrlist.h"
#include "gateway/core/util.h"
#include "gateway/directory/tables.h"
#include "gateway/logs/siglog.h"
#include "gateway/proto/fields.h"
#include "gateway/proto/server_types.h"
#include "gateway/proto/wire.h"
#include "gateway/serverlink/ssl_setup.h"
#include "gateway/services/admin.h"
#include "platform/fileio.h"
#include "platform/ini.h"

namespace tarn {
namespace {

const char kGateDomain[] = "GATE_MANAGER    ";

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

// ONLINE "03": the online-hall relays, one 70-byte record each in the session
// list's layout: the user and SessionId of the session whose token opened the
// relay, the time it opened and of its last byte, the program's address and port.
int ListRelays(Session* s, const ReqHead& req) {
    std::string data;
    ForEachHallRelay([&](const HttpRelay& r) {
        char opened[15], last[15], rec[71];
        TimeStampAt(r.OpenedAt, opened);
        TimeStampAt(r.LastByteAt.load(std::memory_order_relaxed), last);
        snprintf(rec, sizeof rec, "%-8.8s%-14.14s%-14.14s%-20.20s%-5.5s%-9.9s", r.UserName, opened, last, r.PeerAddr,
                 r.PeerPort, r.SessionId);
        data.append(rec, 70);
    });
    return ReplyWithData(s, req, data);
}

// ONLINE "02": ends the session with the SessionId in the data part.
int KillSession(Session* s, const ReqHead& req) {
    char id[9] = {0};
    int64_t n = s->ClientIn->GetSize() - TXB_LEN - MSGHEAD_LEN;
    bool found = false;
    char user[9] = "";
    if (n == 8 && s->ClientIn->FzxyToMemcpy(id, TXB_LEN + MSGHEAD_LEN, 8) == 8) {
        std::lock_guard<std::mutex> g(g_SessionListLock);
        PtrListForEach(g_SessionList, [&](void* item) {
            auto* o = static_cast<Session*>(item);
            if (strncmp(o->SessionId, id, 8) != 0 || !o->SessionId[0]) return true;
            found = true;
            snprintf(user, sizeof user, "%s", o->UserName);
            if (o->State.load() != kNew) o->State = kEndRequested;
            return false;
        });
    }
    // The hall relays opened with the session's token end with it, also
    // those that outlived a session that already logged out.
    int relays = 0;
    if (id[0]) {
        if (found) {
            relays = EndHallRelaysOf(user, id);
        } else {
            ForEachHallRelay([&](const HttpRelay& r) {
                if (!user[0] && strncmp(r.SessionId, id, 8) == 0) snprintf(user, sizeof user, "%s", r.UserName);
            });
            if (user[0]) relays = EndHallRelaysOf(user, id);
        }
        if (relays > 0) GateLog("kill session %.8s: %d hall relay(s) of %s ended\r\n", id, relays, user);
    }
    if (!found && relays == 0) return SendGateReply(s, "E7", &req, GateReply::BadSessionId);
    return SendGateReply(s, "E7", &req, GateReply::Done);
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
    if (!device[0]) return SendGateReply(s, "E7", &req, GateReply::NoDefaultDevice);
    unsigned char info[PELT_CERTINFO_LEN];
    if (PELT_GetCertInfo((gate + "ssl/" + device + "/signcert.der").c_str(), 0, info) != 1)
        return SendGateReply(s, "E7", &req, GateReply::CertInfoFailed);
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
    if (!device[0]) return SendGateReply(s, "E7", &req, GateReply::NoDeviceSetting);
    GetProfileString(device, "PriKeyFromFile", "", from_file, sizeof from_file, conf.c_str());
    if (!from_file[0]) return SendGateReply(s, "E7", &req, GateReply::NoKeyStoreSetting);
    char data[16];
    if (s->ClientIn->FzxyToMemcpy(data, TXB_LEN + MSGHEAD_LEN, 16) != 16) return SendGateReply(s, "E7", &req, GateReply::BadDataSize);
    char old_pin[9], new_pin[9];
    memcpy(old_pin, data, 8);
    memcpy(new_pin, data + 8, 8);
    old_pin[8] = new_pin[8] = '\0';
    OPENSSL_cleanse(data, sizeof data);
    std::lock_guard<std::mutex> g(g_GatePinLock);
    if (CRYPTO_memcmp(old_pin, g_GatePin, 8) != 0) return SendGateReply(s, "E7", &req, GateReply::OldPinWrong);

    const std::string pin_file = gate + "Data/GatePin.dat", key_file = gate + "ssl/" + device + "/signkey.der";
    std::string old_pin_bytes, old_key_bytes, bytes;
    ReadWholeFile(pin_file, &old_pin_bytes);
    const bool key_in_file = atoi(from_file) == 1 && ReadWholeFile(key_file, &old_key_bytes) == 0;
    auto fail = [&](GateReply r) {
        WriteFileAtomic(pin_file, old_pin_bytes, 0600);
        if (key_in_file) WriteFileAtomic(key_file, old_key_bytes, 0600);
        return SendGateReply(s, "E7", &req, r);
    };
    if (!PinEncrypt(new_pin, kPinCheckText, &bytes)) return fail(GateReply::KeyFileEncryptFailed);
    if (WriteFileAtomic(pin_file + ".old", old_pin_bytes, 0600) != 0 || WriteFileAtomic(pin_file, bytes, 0600) != 0)
        return fail(GateReply::KeyFileWriteFailed);
    if (key_in_file) {
        std::string cipher = old_key_bytes.substr(0, 2048);
        unsigned char plain[2048];
        int n = sizeof plain;
        if (PELT_PasswordDecrypt(g_GatePin, reinterpret_cast<const unsigned char*>(cipher.data()), int(cipher.size()), plain, &n) != 1)
            return fail(GateReply::KeyFileDecryptFailed);
        bool ok = PinEncrypt(new_pin, std::string(reinterpret_cast<char*>(plain), size_t(n)), &bytes);
        OPENSSL_cleanse(plain, sizeof plain);
        if (!ok) return fail(GateReply::KeyFileEncryptFailed);
        if (WriteFileAtomic(key_file, bytes, 0600) != 0) return fail(GateReply::KeyFileWriteFailed);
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
                return fail(GateReply::KeyFileWriteFailed);
            }
        }
    }
    memcpy(g_GatePin, new_pin, 9);
    OPENSSL_cleanse(old_pin, sizeof old_pin);
    OPENSSL_cleanse(new_pin, sizeof new_pin);
    return SendGateReply(s, "E7", &req, GateReply::Done);
}

// SHA-256 of `len` bytes of `buf` from `off`, as 64 lower-case hex digits,
// read in 2 MiB pieces; "" when the bytes cannot be read.
std::string Sha256Hex(FzxyBuf& buf, int64_t off, int64_t len) {
    std::unique_ptr<unsigned char[]> work(
        new (std::nothrow) unsigned char[size_t(std::min<int64_t>(kPiece, len + 1))]);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = work && ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
    for (int64_t done = 0; ok && done < len;) {
        const int64_t piece = std::min<int64_t>(kPiece, len - done);
        ok = buf.FzxyToMemcpy(work.get(), off + done, piece) == piece &&
             EVP_DigestUpdate(ctx, work.get(), size_t(piece)) == 1;
        done += piece;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    ok = ok && EVP_DigestFinal_ex(ctx, md, &md_len) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) return "";
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < md_len; ++i) {
        hex += kHex[md[i] >> 4];
        hex += kHex[md[i] & 15];
    }
    return hex;
}

// The certificate number of the gateway's own signing certificate for the
// signature log's index; 0 when the certificate cannot be read.
int64_t GatewayCertNumber(const Session* s) {
    const std::string gate = s->Config ? s->Config->GatePath : "";
    unsigned char info[PELT_CERTINFO_LEN];
    if (!DeviceName() || !DeviceName()[0] ||
        PELT_GetCertInfo((gate + "ssl/" + DeviceName() + "/signcert.der").c_str(), 0, info) != 1)
        return 0;
    return SigCertNumber(info);
}

// Data to be signed that is itself a business request (type and request head,
// then its data) must pass the same rights check as the request would on its
// own: otherwise a client could have the gateway sign a request it may not send.
// Returns -1 when the data is no such request or the session has the right;
// otherwise the client has been refused ("E001" with the check's reason) and the
// result of that reply is returned (1 keep the session, 0 end it).
int RefuseRequestWithoutRight(Session* s, const ReqHead& req, int64_t data_size) {
    const int64_t at = TXB_LEN + MSGHEAD_LEN;
    if (data_size < MSGHEAD_LEN || at + data_size > s->ClientIn->GetSize()) return -1;
    char body[MSGHEAD_LEN];
    if (s->ClientIn->FzxyToMemcpy(body, at, MSGHEAD_LEN) != MSGHEAD_LEN || !IsBusinessRequest(body))
        return -1;
    ReqHead inner;
    ConvertFields(kReqHeadFromWire, body + 2, HEAD_LEN, &inner, sizeof inner);
    char why[kRightTextLen] = "";
    if (SessionBusinessCheck(s, inner, at + MSGHEAD_LEN, data_size - MSGHEAD_LEN, why)) return -1;
    // The service fields are the client's bytes: shown printable only, so that
    // they cannot break the log into lines of their own.
    auto shown = [](char* f) {
        for (char* c = f; *c; ++c)
            if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f) *c = '?';
        return f;
    };
    GateLog(
        "DoCliSignData: refused to sign a %.2s request without right: user=%s peer=%s "
        "service=%s/%s/%s\r\n",
        body, s->UserName, s->PeerAddr, shown(inner.ServiceDomain), shown(inner.ServiceName),
        shown(inner.ServiceType));
    return SendGateReply(s, "E7", &req, GateReply::RightRefused, why);
}

// OPERATOR_MANAGER "20": signs the request's data for the client. Every
// signature made leaves a gate-log line (user, peer, length and SHA-256 of the
// signed bytes) and an entry in the signature logs: the request's type and head,
// its data and the signature (which covers the data).
int DoCliSignData(Session* s, const ReqHead& req) {
    const int64_t data_size = DataSizeOf(req.DataSize);
    if (int refused = RefuseRequestWithoutRight(s, req, data_size); refused >= 0) return refused;
    unsigned char sig[SIG_LEN];
    int rc = data_size < 0 ? kSigBadRange
                           : SignBufferRange(GatewaySigningKey(), *s->ClientIn, TXB_LEN + MSGHEAD_LEN, data_size, sig);
    switch (rc) {
    case kSigOk: break;
    case kSigNoMemory:
        GateLog("DoCliSignData:申请内存失败!\r\n");
        return SendGateReply(s, "E7", &req, GateReply::SignNoMemory);
    case kSigTempOpen:
        GateLog("DoCliSignData: can not open file :%s\r\n", SigTempName(*s->ClientIn).c_str());
        return SendGateReply(s, "E7", &req, GateReply::SignTempOpen);
    case kSigTempIo: return SendGateReply(s, "E7", &req, GateReply::SignTempRead);
    default:
        GateLog("DoCliSignData:对数据签名失败!\r\n");
        return SendGateReply(s, "E7", &req, GateReply::SignFailed);
    }
    GateLog("DoCliSignData: signed for user=%s peer=%s length=%lld sha256=%s\r\n", s->UserName,
            s->PeerAddr, (long long)data_size,
            Sha256Hex(*s->ClientIn, TXB_LEN + MSGHEAD_LEN, data_size).c_str());
    // A failed entry is in the gate log already; the client still gets its signature.
    SigLogAppend(ProcessSigLog(), *s->ClientIn, TXB_LEN, MSGHEAD_LEN + data_size, sig, req.TransId,
                 GatewayCertNumber(s));
    if (!ReplyWithData(s, req, std::string(reinterpret_cast<char*>(sig), SIG_LEN), "E7", '0')) return 0;
    return 1;
}

}  // namespace

int GatewayService(Session* s, const ReqHead& req) {
    if (strcmp(req.ServiceDomain, kGateDomain) != 0) return SendGateReply(s, "E7", &req, GateReply::BadDomain);
    if (!strcmp(req.ServiceName, "PIN_SERVICE     ")) {
        if (s->Kind != kGateManager) return SendGateReply(s, "E7", &req, GateReply::ManagerOnly);
        if (DataSizeOf(req.DataSize) != 16) return SendGateReply(s, "E7", &req, GateReply::BadDataSize);
        if (!strcmp(req.ServiceType, "00")) return ChangePin(s, req);
        if (!strcmp(req.ServiceType, "01")) return SendGateReply(s, "E7", &req, GateReply::Withdrawn);
        return SendGateReply(s, "E7", &req, GateReply::PinTypeUnknown);
    }
    if (!strcmp(req.ServiceName, "ONLINE          ")) {
        if (s->Kind != kGateManager) return SendGateReply(s, "E7", &req, GateReply::ManagerOnly);
        if (!strcmp(req.ServiceType, "01")) return ListSessions(s, req);
        if (!strcmp(req.ServiceType, "02")) return KillSession(s, req);
        if (!strcmp(req.ServiceType, "03")) return ListRelays(s, req);
        return SendGateReply(s, "E7", &req, GateReply::BadOnlineType);
    }
    if (!strcmp(req.ServiceName, "OPERATOR_MANAGER") && !strcmp(req.ServiceType, "18")) return GatewayInfo(s, req);
    if (!strcmp(req.ServiceName, "OPERATOR_MANAGER") && !strcmp(req.ServiceType, "19")) return GatewayStatus(s, req);
    if (!strcmp(req.ServiceName, "OPERATOR_MANAGER") && !strcmp(req.ServiceType, "20")) return DoCliSignData(s, req);
    if (!strcmp(req.ServiceName, "OPERATOR_MANAGER")) return OperatorAdmin(s, req);
    if (!strcmp(req.ServiceName, "GROUP_MANAGER   ")) {
        if (s->Kind == kOperator) return SendGateReply(s, "E7", &req, GateReply::LeaderOnly);
        return GroupAdmin(s, req);
    }
    return SendGateReply(s, "E7", &req, GateReply::BadServiceName);
}

}  // namespace tarn
