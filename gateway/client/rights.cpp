/*
 * Routes a session's business-right check to the directory's operator or group check, passing the
 * session's user name or group code. When the configuration's ExtFtpRight is '1', the request's
 * data part is copied out of the client frame and handed on for the file check. Otherwise no data
 * is passed. The two plain entry points read the data right after the transport and message heads.
 * SessionBusinessCheck takes an explicit offset and length, for a request nested in another
 * frame's data.
 */
#include "gateway/client/rights.h"

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <vector>

namespace tarn {
namespace {

bool ExtFtpOn(const Session* s) {
    // A session with no configuration counts as off, so the file check is skipped.
    return s->Config && s->Config->ExtFtpRight == '1';
}

// The data part of a request held in the session's frame: `len` bytes from
// `at` (a negative len: up to the frame's end). At most the head and two names
// of 255 bytes are ever needed.
std::vector<unsigned char> FileOpBytes(Session* s, int64_t at, int64_t len) {
    std::vector<unsigned char> out;
    if (!s->ClientIn) return out;
    int64_t avail = s->ClientIn->GetSize() - at;
    if (len >= 0) avail = std::min(avail, len);
    if (avail <= 0) return out;
    // Example: a 1000-byte frame read from at=100 with len=-1 leaves avail 900, then the copy is
    // cut to kFileOpHeadLen + 510 bytes when that is smaller.
    out.resize(size_t(std::min<int64_t>(avail, int64_t(kFileOpHeadLen + 255 + 255))));
    // A short copy empties the result, so the check gets zero data bytes rather than a partial
    // request.
    if (s->ClientIn->FzxyToMemcpy(out.data(), at, int64_t(out.size())) != int64_t(out.size()))
        out.clear();
    return out;
}

int OperatorCheckAt(Session* s, const ReqHead& req, int64_t at, int64_t len, char* why) {
    if (!ExtFtpOn(s)) return OperatorBusinessCheck(s->Tables, s->UserName, nullptr, req, why);
    const std::vector<unsigned char> bytes = FileOpBytes(s, at, len);
    const FileOpData data{bytes.data(), bytes.size()};
    return OperatorBusinessCheck(s->Tables, s->UserName, &data, req, why);
}

int GroupCheckAt(Session* s, const ReqHead& req, int64_t at, int64_t len, char* why) {
    if (!ExtFtpOn(s)) return GroupBusinessCheck(s->Tables, s->GroupCode, nullptr, req, why);
    const std::vector<unsigned char> bytes = FileOpBytes(s, at, len);
    const FileOpData data{bytes.data(), bytes.size()};
    return GroupBusinessCheck(s->Tables, s->GroupCode, &data, req, why);
}

}  // namespace

int OperatorBusinessCheck(Session* s, const ReqHead& req, char* why) {
    return OperatorCheckAt(s, req, TXB_LEN + MSGHEAD_LEN, -1, why);
}

int GroupBusinessCheck(Session* s, const ReqHead& req, char* why) {
    return GroupCheckAt(s, req, TXB_LEN + MSGHEAD_LEN, -1, why);
}

int SessionBusinessCheck(Session* s, const ReqHead& req, int64_t data_at, int64_t data_len,
                         char* why) {
    switch (s->Kind) {
        case kOperator:
            return OperatorCheckAt(s, req, data_at, data_len, why);
        case kGroupLeader:
            return GroupCheckAt(s, req, data_at, data_len, why);
        case kGateManager:
            return 1;
        default:
            // An unknown kind is refused with an empty reason text, not with whatever was left in
            // why.
            snprintf(why, kRightTextLen, "%s", "");
            return 0;
    }
}

}  // namespace tarn
