// A small ISO 7816-4 card: transparent files, one record file, PIN checks and changes,
// challenges, a toy authentication and the reader card's key and erase commands.
#include <algorithm>

#include "sim/cardrw_peers/cardrw_peers.h"

namespace cardrw_peers {

namespace {

constexpr uint16_t kMf = 0x3F00, kBinaryFile = 0x0015, kRecordFile = 0x0016;

Bytes Sw(uint16_t sw) { return {static_cast<uint8_t>(sw >> 8), static_cast<uint8_t>(sw)}; }

Bytes WithSw(Bytes data, uint16_t sw) {
    data.push_back(static_cast<uint8_t>(sw >> 8));
    data.push_back(static_cast<uint8_t>(sw));
    return data;
}

}  // namespace

CardModel::CardModel() {
    files[kMf] = {};
    Bytes content(512);
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 7 + 3);
    files[kBinaryFile] = content;
    files[kRecordFile] = {};
    records = {{0x01, 0x11, 0x21}, {0x02, 0x12, 0x22, 0x32}};
}

Bytes CardModel::Process(const Bytes& apdu) {
    if (apdu.size() < 4) return Sw(0x6700);
    const uint8_t ins = apdu[1], p1 = apdu[2], p2 = apdu[3];
    const size_t lc_or_le = apdu.size() > 4 ? apdu[4] : 0;
    const Bytes body(apdu.begin() + std::min<size_t>(5, apdu.size()), apdu.end());
    switch (ins) {
        case 0xA4: {  // SELECT by file identifier
            if (body.size() != 2) return Sw(0x6700);
            const uint16_t fid = static_cast<uint16_t>(body[0] << 8 | body[1]);
            if (!files.count(fid)) return Sw(0x6A82);
            selected_ = fid;
            return WithSw({0x6F, 0x00}, 0x9000);
        }
        case 0xB0: {  // READ BINARY at offset P1 P2
            if (selected_ == kRecordFile) return Sw(0x6981);
            const Bytes& f = files[selected_];
            const size_t off = static_cast<size_t>(p1 << 8 | p2);
            if (off + lc_or_le > f.size()) return Sw(0x6B00);
            Bytes data(f.begin() + off, f.begin() + off + lc_or_le);
            for (int i = 0; i < extra_reply_bytes; ++i) data.push_back(0xEE);
            return WithSw(data, 0x9000);
        }
        case 0xD0: {  // WRITE BINARY at offset P1 P2
            if (selected_ == kRecordFile) return Sw(0x6981);
            Bytes& f = files[selected_];
            const size_t off = static_cast<size_t>(p1 << 8 | p2);
            if (body.size() != lc_or_le) return Sw(0x6700);
            if (off + body.size() > f.size()) return Sw(0x6B00);
            std::copy(body.begin(), body.end(), f.begin() + off);
            return Sw(0x9000);
        }
        case 0xB2: {  // READ RECORD number P1
            if (selected_ != kRecordFile) return Sw(0x6981);
            if (p1 == 0 || p1 > records.size()) return Sw(0x6A83);
            return WithSw(records[p1 - 1], 0x9000);
        }
        case 0xD2: {  // WRITE RECORD number P1 (one past the end appends)
            if (selected_ != kRecordFile) return Sw(0x6981);
            if (p1 == 0 || p1 > records.size() + 1) return Sw(0x6A86);
            if (p1 == records.size() + 1) records.push_back(body);
            else records[p1 - 1] = body;
            return Sw(0x9000);
        }
        case 0x20:  // VERIFY
            return body == pin ? Sw(0x9000) : Sw(0x6300);
        case 0x24: {  // CHANGE PIN: n, old PIN, new PIN
            if (body.empty() || body.size() != 1 + 2 * static_cast<size_t>(body[0]))
                return Sw(0x6700);
            const size_t n = body[0];
            if (!std::equal(pin.begin(), pin.end(), body.begin() + 1, body.begin() + 1 + n) ||
                pin.size() != n)
                return Sw(0x6300);
            pin.assign(body.begin() + 1 + n, body.end());
            return Sw(0x9000);
        }
        case 0x84: {  // GET CHALLENGE
            Bytes data(lc_or_le);
            for (auto& b : data) b = ++challenge_counter_;
            return WithSw(data, 0x9000);
        }
        case 0xC0:  // GET RESPONSE: nothing pending
            return Sw(0x6FF0);
        case 0x88: {  // INTERNAL AUTHENTICATE: toy answer, the 8 bytes reversed
            if (body.size() < 8) return Sw(0x6700);
            Bytes data(body.rbegin() + (body.size() - 8), body.rend());
            return WithSw(data, 0x9000);
        }
        case 0x82:  // EXTERNAL AUTHENTICATE: any 8 bytes pass; the card answers 4 bytes
            return body.size() == 8 ? WithSw({0xA1, 0xA2, 0xA3, 0xA4}, 0x9000) : Sw(0x6700);
        case 0xF4:  // SEND KEY
            last_key = body;
            return Sw(0x9000);
        case 0xF8:  // ERASE
            return Sw(0x9000);
        default:
            return Sw(0x6D00);
    }
}

}  // namespace cardrw_peers
