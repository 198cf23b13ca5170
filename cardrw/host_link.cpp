// Host link: STX/ETX/LRC frames in four framing kinds (decimal length, ETX-ended,
// ISO 8583 by bitmap, binary length), ENQ/ACK handshakes, NAK-driven retries.
#include <string.h>

#include <vector>

#include "cardrw/cardrw.h"
#include "cardrw/cardrw_types.h"
#include "cardrw/reader_internal.h"

namespace cardrw {

namespace {

struct FieldRange {
    int first, last, length;
};
constexpr FieldRange kIsoRanges[] = {
    {1, 1, 8},       {2, 2, kLL},     {3, 3, 6},       {4, 6, 12},      {7, 7, 10},
    {8, 10, 8},      {11, 11, 6},     {12, 12, 12},    {13, 14, 4},     {15, 15, 6},
    {16, 18, 4},     {19, 21, 3},     {22, 22, 12},    {23, 24, 3},     {25, 26, 4},
    {27, 27, 1},     {28, 28, 6},     {29, 29, 3},     {30, 30, 24},    {31, 35, kLL},
    {36, 36, kLLL},  {37, 37, 12},    {38, 38, 6},     {39, 40, 3},     {41, 41, 8},
    {42, 42, 15},    {43, 45, kLL},   {46, 48, kLLL},  {49, 51, 3},     {52, 52, 8},
    {53, 53, kLL},   {54, 55, kLLL},  {56, 56, kLL},   {57, 57, 3},     {58, 58, kLL},
    {59, 63, kLLL},  {64, 65, 8},     {66, 66, kLLL},  {67, 67, 2},     {68, 70, 3},
    {71, 71, 8},     {72, 72, kLLL},  {73, 73, 6},     {74, 85, 10},    {86, 89, 16},
    {90, 90, 10},    {91, 92, 3},     {93, 95, kLL},   {96, 96, kLLL},  {97, 97, 16},
    {98, 98, 25},    {99, 103, kLL},  {104, 104, kLLL}, {105, 106, 16}, {107, 108, 10},
    {109, 110, kLL}, {111, 127, kLLL}, {128, 128, 8},
};

// Byte lengths of ISO 8583 fields by field number (index 0 unused).
struct IsoTable {
    int8_t len[129];
};
constexpr IsoTable MakeIsoTable() {
    IsoTable t{};
    for (const FieldRange& r : kIsoRanges) {
        for (int f = r.first; f <= r.last; ++f) t.len[f] = static_cast<int8_t>(r.length);
    }
    return t;
}
constexpr IsoTable Iso8583FieldLengths = MakeIsoTable();

// The largest ISO 8583 message: type and both bitmaps, then every field 2 to 128
// at its longest (length digits included).
constexpr int MaxIsoMessage() {
    int n = 4 + 8 + 8;
    for (int f = 2; f <= 128; ++f) {
        const int l = Iso8583FieldLengths.len[f];
        n += l == kLL ? 2 + 99 : l == kLLL ? 3 + 999 : l;
    }
    return n;
}
constexpr int kMaxIsoMessage = MaxIsoMessage();

// The room a caller that gives none is taken to have: the largest frame the
// framing kind carries (kind 0: four decimal digits; kind 3: two bytes; kinds 1
// and 2: the largest ISO 8583 message).
int KindCapacity(int kind) {
    switch (kind) {
        case 0: return 9999;
        case 3: return 65535;
        default: return kMaxIsoMessage;
    }
}

// Bytes of one frame being received: stored in the caller's buffer (bounded by its
// capacity) and folded into the LRC.
struct Rx {
    int port;
    unsigned char* buf;
    int cap;
    int n = 0;
    unsigned char lrc = 0;
};

bool ReadOne(int port, unsigned char* b) { return AsynRead(port, b) == 1; }

// Reads a byte that belongs to the checked part without storing it (length fields).
bool ReadChecked(Rx& rx, unsigned char* b) {
    if (!ReadOne(rx.port, b)) return false;
    rx.lrc ^= *b;
    return true;
}

// Reads `count` data bytes into the buffer; fails when the buffer would overflow.
bool ReadData(Rx& rx, int count) {
    if (count > rx.cap - rx.n) return false;
    for (int i = 0; i < count; ++i) {
        if (!ReadChecked(rx, &rx.buf[rx.n])) return false;
        ++rx.n;
    }
    return true;
}

// Reads `digits` length digits as data (low four bits of each byte, most significant first).
bool ReadDigitsAsData(Rx& rx, int digits, int* value) {
    int start = rx.n;
    if (!ReadData(rx, digits)) return false;
    *value = 0;
    for (int i = 0; i < digits; ++i) *value = *value * 10 + (rx.buf[start + i] & 0x0F);
    return true;
}

bool ReadIso8583(Rx& rx) {
    if (!ReadData(rx, 12)) return false;  // message type and primary bitmap
    const int bitmap_at = 4;
    int last_field = 64;
    if (rx.buf[bitmap_at] & 0x80) {
        if (!ReadData(rx, 8)) return false;
        last_field = 128;
    }
    for (int field = 2; field <= last_field; ++field) {
        int bit = field - 1;
        if (!(rx.buf[bitmap_at + bit / 8] & (0x80 >> (bit % 8)))) continue;
        int len = Iso8583FieldLengths.len[field];
        if (len == kLL || len == kLLL) {
            if (!ReadDigitsAsData(rx, len == kLL ? 2 : 3, &len)) return false;
        }
        if (!ReadData(rx, len)) return false;
    }
    return true;
}

// Reads the rest of a frame after its STX. True when the frame is complete and good.
bool ReadFrameBody(Rx& rx, int kind) {
    unsigned char b;
    int len = 0;
    switch (kind) {
        case kKindDigits:
            for (int i = 0; i < 4; ++i) {
                if (!ReadChecked(rx, &b)) return false;
                len = len * 10 + (b & 0x0F);
            }
            if (!ReadData(rx, len)) return false;
            break;
        case kKindBinary:
            for (int i = 0; i < 2; ++i) {
                if (!ReadChecked(rx, &b)) return false;
                len = len * 256 + b;
            }
            if (!ReadData(rx, len)) return false;
            break;
        case kKindEtx:
            for (;;) {
                if (!ReadChecked(rx, &b)) return false;
                if (b == ETX) break;
                if (rx.n >= rx.cap) return false;
                rx.buf[rx.n++] = b;
            }
            break;
        default:
            if (!ReadIso8583(rx)) return false;
            break;
    }
    if (kind != kKindEtx && (!ReadChecked(rx, &b) || b != ETX)) return false;
    unsigned char lrc;
    return ReadOne(rx.port, &lrc) && lrc == rx.lrc;
}

}  // namespace
}  // namespace cardrw

using namespace cardrw;

namespace {

int SendFrame(int port, int len, const unsigned char* data, int mode) {
    int kind = mode & 3;
    if (len < 0 || (len > 0 && !data)) return kLinkSendFail;
    if ((kind == kKindDigits && len > 9999) || (kind == kKindBinary && len > 0xFFFF))
        return kLinkSendFail;
    std::vector<unsigned char> frame;
    frame.reserve(len + 8);
    frame.push_back(STX);
    if (kind == kKindDigits) {
        for (int div = 1000; div > 0; div /= 10) frame.push_back(0x30 + (len / div) % 10);
    } else if (kind == kKindBinary) {
        frame.push_back(static_cast<unsigned char>(len >> 8));
        frame.push_back(static_cast<unsigned char>(len));
    }
    frame.insert(frame.end(), data, data + len);
    frame.push_back(ETX);
    unsigned char lrc = 0;
    for (size_t i = 1; i < frame.size(); ++i) lrc ^= frame[i];
    frame.push_back(lrc);

    for (int attempt = 0; attempt < kSendAttempts; ++attempt) {
        for (unsigned char b : frame) AsynWrite(port, b);
        for (int i = 0; i < kSendAckReads; ++i) {
            unsigned char b;
            if (AsynRead(port, &b) != 1) continue;
            if (b == ACK) return kLinkSendOk;
            if (b == NAK) break;
        }
    }
    return kLinkSendFail;
}

}  // namespace

extern "C" CARDRW_EXPORT int CommSend(int port, int len, const unsigned char* data, int mode) {
    return Guarded(kLinkSendFail, [&] { return SendFrame(port, len, data, mode); });
}

extern "C" CARDRW_EXPORT int CommSendC(int port, int hexlen, const char* hex, int mode) {
    if (hexlen < 0 || (hexlen > 0 && !hex)) return kLinkSendFail;
    return Guarded(kLinkSendFail, [&] {
        int chars = hexlen > 0 ? static_cast<int>(strnlen(hex, hexlen)) : 0;
        std::vector<unsigned char> data(chars / 2 + 1);
        CHexToBin(data.data(), hex, chars);
        return CommSend(port, chars / 2, data.data(), mode);
    });
}

// The handshake ends either with the peer's ACK/STX to our ENQ (polling side) or with our
// ACK to the peer's ENQ (waiting side). Every failed attempt is answered with NAK at the
// start of the next one.
extern "C" CARDRW_EXPORT int CommRece(int port, int* len, unsigned char* data, int mode) {
    const int kind = mode & 3;
    const bool polling = (mode & kPollBit) != 0;
    // A positive *len is the room in `data`; zero or less gives none, as a caller
    // that takes *len only as where the length goes back: the framing kind's
    // largest frame is then the bound.
    int cap = !data ? 0 : *len > 0 ? *len : KindCapacity(kind);
    bool handshake = false, stx_seen = false;
    unsigned char b;
    for (int round = 0; round < kHandshakeRounds && !handshake; ++round) {
        if (polling) {
            AsynWrite(port, ENQ);
            if (AsynRead(port, &b) == 1 && (b == ACK || b == STX)) {
                handshake = true;
                stx_seen = b == STX;
            }
        } else if (AsynRead(port, &b) == 1 && b == ENQ) {
            AsynWrite(port, ACK);
            handshake = true;
        }
    }
    if (!handshake) return kLinkNoHandshake;

    for (int attempt = 0; attempt < kReceAttempts; ++attempt) {
        if (attempt > 0) AsynWrite(port, NAK);
        for (int i = 0; i < kStxReads && !stx_seen; ++i) {
            if (AsynRead(port, &b) != 1) continue;
            if (b == STX) stx_seen = true;
            else if (b == ENQ) AsynWrite(port, ACK);
        }
        if (!stx_seen) continue;
        stx_seen = false;
        Rx rx{port, data, cap};
        if (ReadFrameBody(rx, kind)) {
            *len = rx.n;
            AsynWrite(port, ACK);
            return 0;
        }
    }
    return kLinkNoFrame;
}

extern "C" CARDRW_EXPORT int CommReceC(int port, int* hexlen, char* buf, int mode) {
    int cap = *hexlen > 0 ? (*hexlen - 1) / 2 : 0;  // 0: no room given, as for CommRece
    unsigned char* bytes = reinterpret_cast<unsigned char*>(buf);
    int n = cap;
    int rc = CommRece(port, &n, bytes, mode);
    if (rc != 0) return rc;
    static const char kDigits[] = "0123456789ABCDEF";
    for (int i = n - 1; i >= 0; --i) {  // back to front, so no byte is overwritten before use
        unsigned char v = bytes[i];
        buf[2 * i] = kDigits[v >> 4];
        buf[2 * i + 1] = kDigits[v & 0x0F];
    }
    buf[2 * n] = '\0';
    *hexlen = 2 * n;
    return 0;
}
