// The card reader peer: reads T=1 blocks {NAD, PCB, LEN, INF, LRC} from the line, answers
// its own commands (NAD 0x12) and passes card commands to the card model.
#include "sim/cardrw_peers/cardrw_peers.h"

#include <algorithm>

namespace cardrw_peers {

namespace {

constexpr uint8_t kReaderNad = 0x12, kResyncNad = 0x21, kWrongResyncNad = 0x22;
constexpr uint8_t kPcbRepeat = 0x81, kPcbResync = 0xC0, kPcbResyncReply = 0xE0;
constexpr int kIdleWaitMs = 20, kByteWaitMs = 500;

uint8_t Lrc(uint8_t nad, uint8_t pcb, const Bytes& inf) {
    uint8_t lrc = nad ^ pcb ^ static_cast<uint8_t>(inf.size());
    for (uint8_t b : inf) lrc ^= b;
    return lrc;
}

// The node address of a reply swaps source and destination nibbles.
uint8_t SwapNad(uint8_t nad) { return static_cast<uint8_t>((nad << 4) | (nad >> 4)); }

}  // namespace

void ReaderPeer::Start() {
    stop_ = false;
    thread_ = std::thread([this] { Run(); });
}

void ReaderPeer::Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

void ReaderPeer::QueueFault(ReaderFault f, const Bytes& forced_inf) {
    std::lock_guard<std::mutex> lock(mu_);
    faults_.emplace_back(f, forced_inf);
}

std::vector<Block> ReaderPeer::Received() {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
}

void ReaderPeer::ClearReceived() {
    std::lock_guard<std::mutex> lock(mu_);
    received_.clear();
}

bool ReaderPeer::ReadBlock(Block* b) {
    uint8_t byte;
    if (pty_.ReadByte(&b->nad, kIdleWaitMs) != 1) return false;
    if (pty_.ReadByte(&b->pcb, kByteWaitMs) != 1) return false;
    if (pty_.ReadByte(&byte, kByteWaitMs) != 1) return false;
    b->inf = pty_.ReadSome(byte, kByteWaitMs);
    if (b->inf.size() != byte) return false;
    uint8_t lrc;
    if (pty_.ReadByte(&lrc, kByteWaitMs) != 1) return false;
    b->lrc_ok = lrc == Lrc(b->nad, b->pcb, b->inf);
    return true;
}

void ReaderPeer::SendBlock(uint8_t nad, uint8_t pcb, const Bytes& inf, bool damage_lrc) {
    // Sized once and filled in place: GCC 12 at -O2 misreads an insert after a
    // three-byte initialiser as a write out of bounds.
    Bytes out(3 + inf.size() + 1);
    out[0] = nad;
    out[1] = pcb;
    out[2] = static_cast<uint8_t>(inf.size());
    std::copy(inf.begin(), inf.end(), out.begin() + 3);
    out.back() = Lrc(nad, pcb, inf) ^ (damage_lrc ? 0x5A : 0x00);
    pty_.Write(out);
}

// The reply INF for an information block: a reader command or a card command.
Bytes ReaderPeer::Answer(const Block& b) {
    const Bytes& inf = b.inf;
    if (b.nad == kReaderNad && inf.size() >= 2) {
        if (inf[0] == 0x20 && inf[1] == 0x12) {  // reset the card, complete answer to reset
            Bytes r = atr;
            r.insert(r.end(), {0x90, 0x00});
            return r;
        }
        if (inf[0] == 0x80 && inf[1] == 0x19) {  // version
            Bytes r = version;
            r.insert(r.end(), {0x90, 0x00});
            return r;
        }
        if (inf[0] == 0x80 && inf[1] == 0x17) return {0x90, 0x00};  // configuration
        return {0x6D, 0x00};
    }
    return card.Process(inf);
}

void ReaderPeer::Run() {
    while (!stop_) {
        Block b;
        if (!ReadBlock(&b)) continue;
        ReaderFault fault{};
        Bytes forced;
        bool have_fault = false;
        {
            std::lock_guard<std::mutex> lock(mu_);
            received_.push_back(b);
            if (!faults_.empty()) {
                const bool is_resync = b.pcb == kPcbResync;
                const ReaderFault next = faults_.front().first;
                // A wrong-NAD fault waits for a resynchronisation; the others take the next block.
                if ((next == ReaderFault::kWrongNad) == is_resync) {
                    fault = next;
                    forced = faults_.front().second;
                    faults_.pop_front();
                    have_fault = true;
                }
            }
        }
        if (have_fault && fault == ReaderFault::kSilent) {
            if (b.pcb == 0x00 || b.pcb == 0x40) {
                unanswered_ = true;
                unanswered_block_ = b;
            }
            continue;
        }
        if (!b.lrc_ok) {  // a damaged block from the library: ask for it again
            SendBlock(kReaderNad, kPcbRepeat, {}, false);
            continue;
        }
        if (b.pcb == kPcbRepeat) {  // the library asks for our last reply again
            if (unanswered_) {          // it never came: answer the block now
                unanswered_ = false;
                b = unanswered_block_;
            } else {
                SendBlock(last_reply_.nad, last_reply_.pcb, last_reply_.inf, false);
                continue;
            }
        }
        if (b.pcb == kPcbResync) {
            const bool wrong = have_fault && fault == ReaderFault::kWrongNad;
            SendBlock(wrong ? kWrongResyncNad : kResyncNad, kPcbResyncReply, {}, false);
            continue;
        }
        if (have_fault && fault == ReaderFault::kAskRepeat) {
            SendBlock(SwapNad(b.nad), kPcbRepeat, {}, false);
            continue;
        }
        unanswered_ = false;
        last_reply_.nad = SwapNad(b.nad);
        last_reply_.pcb = b.pcb;
        last_reply_.inf = have_fault && fault == ReaderFault::kForcedReply ? forced : Answer(b);
        const bool damage = have_fault && fault == ReaderFault::kDamageLrc;
        SendBlock(last_reply_.nad, last_reply_.pcb, last_reply_.inf, damage);
    }
}

}  // namespace cardrw_peers
