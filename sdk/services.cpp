// Client library: the gateway's own services ("E6" to "GATE_MANAGER"): PIN change,
// the ONLINE session list and kill, gateway information and status.
#include <openssl/crypto.h>

#include <cstring>

#include "gateway/proto/fields.h"
#include "sdk/sdk_types.h"
#include "sdk/tarn_client.h"

namespace tarn::sdk {
namespace {

// Removes trailing spaces only; s must be NUL-terminated.
std::string Trim(const char* s) {
    size_t n = strlen(s);
    while (n > 0 && s[n - 1] == ' ') --n;
    return std::string(s, n);
}

}  // namespace

int Client::GateService(const std::string& name, const std::string& type, const DataSource& data,
                        Message* reply) {
    ReqHead h = MakeReqHead(kGateDomain, name, type);
    int r = Request("E6", h, data, reply);
    // A RETCODE other than "0000" (0) is passed through, provided the reply type below matches.
    if (r == kFailed) return r;
    // Any reply type other than "E7" or "F1" turns even a refused reply into a failure.
    if (strcmp(reply->type, "E7") != 0 && strcmp(reply->type, "F1") != 0)
        return Fail("unexpected reply type \"" + GbkDisplay(reply->type) +
                    "\" to a gateway service");
    return r;
}

int Client::ChangePin(const std::string& old_pin, const std::string& new_pin) {
    // A NUL inside a PIN would end the %s copy early, so it is refused along with empty or
    // over-long PINs.
    if (old_pin.empty() || new_pin.empty() || old_pin.size() > 8 || new_pin.size() > 8 ||
        old_pin.find('\0') != std::string::npos || new_pin.find('\0') != std::string::npos)
        return Fail("a PIN has 1 to 8 characters");
    char data[PIN_DATA_LEN + 1];
    // Each PIN is space-padded to 8 characters: "ab" and "xyz" give "ab      xyz     ". The buffer
    // has room for the 16 characters and snprintf's NUL, but only 16 bytes are sent.
    snprintf(data, sizeof data, "%-8s%-8s", old_pin.c_str(), new_pin.c_str());
    Message reply;
    int r = GateService(kPinService, "00", MemoryData(data, PIN_DATA_LEN), &reply);
    // Wipes both PINs from the stack whatever the outcome; OPENSSL_cleanse is not removed by the
    // optimiser.
    OPENSSL_cleanse(data, sizeof data);
    return r;
}

namespace {

// The records of an "ONLINE" list reply.
int ReadOnlineList(Message& reply, std::vector<OnlineSession>* out, std::string* why) {
    // Checks for whole records before reading: 140 bytes are 2 records, while 141 are refused.
    if (reply.data_size % ONLINE_RECORD_LEN != 0) {
        *why = "the list has " + std::to_string(reply.data_size) + " bytes, not a whole number of 70-byte records";
        return 0;
    }
    std::string data;
    // ReadData's default limit of 64 MiB applies.
    if (reply.ReadData(&data) != 1) {
        *why = "the list is too large";
        return 0;
    }
    for (size_t off = 0; off < data.size(); off += ONLINE_RECORD_LEN) {
        OnlineRecord rec;
        ConvertFields(kOnlineRecordFromWire, data.data() + off, ONLINE_RECORD_LEN, &rec, sizeof rec);
        out->push_back({Trim(rec.User), Trim(rec.LoginTime), Trim(rec.LastRequest), Trim(rec.PeerAddress),
                        Trim(rec.PeerPort), Trim(rec.SessionId)});
    }
    return 1;
}

}  // namespace

int Client::ListSessions(std::vector<OnlineSession>* out) {
    // ReadOnlineList fails before it adds any record, so *out is empty after every failure.
    out->clear();
    Message reply;
    int r = GateService(kOnlineService, "01", DataSource(), &reply);
    if (r != kOk) return r;
    std::string why;
    return ReadOnlineList(reply, out, &why) ? kOk : Fail("the session list: " + why);
}

int Client::ListRelays(std::vector<OnlineSession>* out) {
    out->clear();
    Message reply;
    int r = GateService(kOnlineService, "03", DataSource(), &reply);
    if (r != kOk) return r;
    std::string why;
    return ReadOnlineList(reply, out, &why) ? kOk : Fail("the relay list: " + why);
}

int Client::KillSession(const std::string& session_id) {
    // The id is space-padded to 8 characters on the wire, so blanks and NULs are refused.
    if (session_id.empty() || session_id.size() > SESSION_ID_LEN ||
        session_id.find_first_of(std::string(" \0", 2)) != std::string::npos)
        return Fail("a SessionId has 1 to 8 characters without blanks");
    char data[SESSION_ID_LEN + 1];
    // "1234" is sent as "1234    ".
    snprintf(data, sizeof data, "%-8s", session_id.c_str());
    Message reply;
    return GateService(kOnlineService, "02", MemoryData(data, SESSION_ID_LEN), &reply);
}

int Client::GetInfo(GatewayInfo* out) {
    Message reply;
    int r = GateService(kOperatorManager, "18", DataSource(), &reply);
    if (r != kOk) return r;
    std::string data;
    // Extra bytes after the first 9 are read but ignored; a ReadData failure gives the same
    // message.
    if (reply.data_size < INFO_RECORD_LEN || reply.ReadData(&data) != 1)
        return Fail("the gateway information has " + std::to_string(reply.data_size) +
                    " bytes, not 9");
    InfoRecord rec;
    ConvertFields(kInfoRecordFromWire, data.data(), INFO_RECORD_LEN, &rec, sizeof rec);
    out->version = Trim(rec.Version);
    out->net_type = rec.NetType;
    return kOk;
}

int Client::GetStatus(GatewayStatus* out) {
    Message reply;
    int r = GateService(kOperatorManager, "19", DataSource(), &reply);
    if (r != kOk) return r;
    std::string data;
    // As in GetInfo: at least 47 bytes, and only the first 47 are used.
    if (reply.data_size < STATUS_RECORD_LEN || reply.ReadData(&data) != 1)
        return Fail("the gateway status has " + std::to_string(reply.data_size) + " bytes, not 47");
    StatusRecord rec;
    ConvertFields(kStatusRecordFromWire, data.data(), STATUS_RECORD_LEN, &rec, sizeof rec);
    out->version = Trim(rec.Version);
    out->net_type = rec.NetType;
    out->cert_date = Trim(rec.CertDate);
    out->today = Trim(rec.Today);
    out->device = Trim(rec.Device);
    out->new_cert = rec.NewCert;
    out->ext_ftp_right = rec.ExtFtpRight;
    return kOk;
}

}  // namespace tarn::sdk
