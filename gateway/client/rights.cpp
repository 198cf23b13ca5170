#include "gateway/client/rights.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace tarn {
namespace {

bool ExtFtpOn(const Session* s) { return s->Config && s->Config->ExtFtpRight == '1'; }

// The data part of the request in the session's frame: at most the head and two
// names of 255 bytes are ever needed.
std::vector<unsigned char> FileOpBytes(Session* s) {
    std::vector<unsigned char> out;
    if (!s->ClientIn) return out;
    int64_t avail = s->ClientIn->GetSize() - TXB_LEN - MSGHEAD_LEN;
    if (avail <= 0) return out;
    out.resize(size_t(std::min<int64_t>(avail, int64_t(kFileOpHeadLen + 255 + 255))));
    if (s->ClientIn->FzxyToMemcpy(out.data(), TXB_LEN + MSGHEAD_LEN, int64_t(out.size())) !=
        int64_t(out.size()))
        out.clear();
    return out;
}

}  // namespace

int OperatorBusinessCheck(Session* s, const ReqHead& req, char* why) {
    if (!ExtFtpOn(s)) return OperatorBusinessCheck(s->Tables, s->UserName, nullptr, req, why);
    const std::vector<unsigned char> bytes = FileOpBytes(s);
    const FileOpData data{bytes.data(), bytes.size()};
    return OperatorBusinessCheck(s->Tables, s->UserName, &data, req, why);
}

int GroupBusinessCheck(Session* s, const ReqHead& req, char* why) {
    if (!ExtFtpOn(s)) return GroupBusinessCheck(s->Tables, s->GroupCode, nullptr, req, why);
    const std::vector<unsigned char> bytes = FileOpBytes(s);
    const FileOpData data{bytes.data(), bytes.size()};
    return GroupBusinessCheck(s->Tables, s->GroupCode, &data, req, why);
}

}  // namespace tarn
