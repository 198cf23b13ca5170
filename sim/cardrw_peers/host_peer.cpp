// The host computer and the modem on the other end of the library's host line.
#include <algorithm>

#include "sim/cardrw_peers/cardrw_peers.h"

namespace cardrw_peers {

namespace {

// kByteMs bounds each wait once a frame has begun; wait_ms only bounds the wait for a frame's
// start.
constexpr uint8_t STX = 0x02, ETX = 0x03, ENQ = 0x05, ACK = 0x06, NAK = 0x15;
constexpr int kByteMs = 500;

// Waits for one of `wanted`, skipping other bytes. Returns the byte, or -1 on time-out.
int WaitForAny(const Pty& pty, std::initializer_list<uint8_t> wanted, int timeout_ms) {
    uint8_t b;
    // The time-out restarts with every byte read, so unwanted bytes keep this waiting; a read
    // error ends it just as a time-out does.
    while (pty.ReadByte(&b, timeout_ms) == 1) {
        for (uint8_t w : wanted)
            if (b == w) return b;
    }
    return -1;
}

}  // namespace

// The LRC is the XOR of every byte after STX through ETX. Example: kind 0 with 37 data bytes gives
// the length digits "0037", kind 3 with 300 bytes gives 0x01 0x2C, and kinds 1 and 2 carry no
// length field.
Bytes BuildLinkFrame(int kind, const Bytes& data, bool damage_lrc) {
    Bytes f = {STX};
    const size_t n = data.size();
    if (kind == 0) {
        const char digits[] = {char('0' + n / 1000 % 10), char('0' + n / 100 % 10),
                               char('0' + n / 10 % 10), char('0' + n % 10)};
        f.insert(f.end(), digits, digits + 4);
    } else if (kind == 3) {
        f.push_back(static_cast<uint8_t>(n >> 8));
        f.push_back(static_cast<uint8_t>(n));
    }
    f.insert(f.end(), data.begin(), data.end());
    f.push_back(ETX);
    uint8_t lrc = 0;
    for (size_t i = 1; i < f.size(); ++i) lrc ^= f[i];
    // Flipping all eight bits makes a damaged LRC always differ from the right one.
    f.push_back(damage_lrc ? static_cast<uint8_t>(lrc ^ 0xFF) : lrc);
    return f;
}

// Kind 2 frames are read up to ETX here; the tests send ISO 8583 data without ETX bytes.
bool HostPeer::ReceiveFrame(int kind, int naks, Bytes* data) {
    // The first `naks` frames are refused whatever their LRC, and *data is written only for the
    // accepted frame.
    for (int frame = 0;; ++frame) {
        if (WaitForAny(pty_, {STX}, wait_ms) < 0) return false;
        Bytes raw = {STX};
        Bytes body;
        size_t len = 0;
        uint8_t b;
        if (kind == 0 || kind == 3) {
            Bytes field = pty_.ReadSome(kind == 0 ? 4 : 2, kByteMs);
            raw.insert(raw.end(), field.begin(), field.end());
            for (uint8_t d : field) len = kind == 0 ? len * 10 + (d - '0') : len * 256 + d;
            body = pty_.ReadSome(len, kByteMs);
            raw.insert(raw.end(), body.begin(), body.end());
            // This byte should be ETX; it is checked only when lrc_good is filled in.
            if (pty_.ReadByte(&b, kByteMs) != 1) return false;
            raw.push_back(b);
        } else {
            // The ETX goes into raw but not into the data.
            while (pty_.ReadByte(&b, kByteMs) == 1) {
                raw.push_back(b);
                if (b == ETX) break;
                body.push_back(b);
            }
        }
        if (pty_.ReadByte(&b, kByteMs) != 1) return false;
        raw.push_back(b);
        uint8_t lrc = 0;
        for (size_t i = 1; i + 1 < raw.size(); ++i) lrc ^= raw[i];
        raw_frames.push_back(raw);
        lrc_good.push_back(lrc == raw.back() && raw[raw.size() - 2] == ETX);
        if (frame < naks) {
            pty_.Write({NAK});
            continue;
        }
        *data = body;
        pty_.Write({ACK});
        return true;
    }
}

// Each NAK sends the frame again, the first bad_lrc sendings damaged; with stx_answers_enq no ACK
// is written and the frame's own STX answers the library's ENQ.
int HostPeer::SendFrame(int kind, const Bytes& data, bool library_polls, int bad_lrc,
                        bool stx_answers_enq) {
    if (library_polls) {
        if (WaitForAny(pty_, {ENQ}, wait_ms) < 0) return -1;
        if (!stx_answers_enq) pty_.Write({ACK});
    } else {
        pty_.Write({ENQ});
        if (WaitForAny(pty_, {ACK}, wait_ms) < 0) return -1;
    }
    int naks = 0;
    for (int sent = 0;; ++sent) {
        pty_.Write(BuildLinkFrame(kind, data, sent < bad_lrc));
        int reply = WaitForAny(pty_, {ACK, NAK}, wait_ms);
        if (reply == ACK) return naks;
        if (reply != NAK) return -1;
        ++naks;
    }
}

// Matches `text` against the tail of everything received, bytes kept from earlier calls included.
bool ModemPeer::WaitFor(const std::string& text, int timeout_ms) {
    uint8_t b;
    while (pty_.ReadByte(&b, timeout_ms) == 1) {
        received.push_back(b);
        if (received.size() >= text.size() &&
            std::equal(text.begin(), text.end(), received.end() - text.size()))
            return true;
    }
    return false;
}

// The ring goes out only after ATH and the answer only after ATA; the result is whether the answer
// was written.
bool ModemPeer::AnswerCall(const Bytes& ring, const Bytes& answer) {
    if (!WaitFor("ATH\r", 3000)) return false;
    pty_.Write(ring);
    if (!WaitFor("ATA\r", 3000)) return false;
    return pty_.Write(answer);
}

}  // namespace cardrw_peers
