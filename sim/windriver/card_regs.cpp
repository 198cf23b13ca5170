// Virtual SJY1 card: the PCI bridge registers of one card as this process sees them:
// the two mailboxes with their status bits, the reset register, and the word protocol
// (command words, handshake, response) in front of the firmware.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <errno.h>
#include <time.h>
#include <deque>
#include <mutex>
#include <vector>

#include "sim/windriver/card_crypto.h"
#include "sim/windriver/card_state.h"

namespace sjy1sim {

namespace {

// Register offsets in the register space.
constexpr uint32_t kOutMailbox = 12;  // host → card
constexpr uint32_t kInMailbox = 28;   // card → host
constexpr uint32_t kOutStatus = 52;   // bit 13: outgoing mailbox still full
constexpr uint32_t kInStatus = 54;    // bit 13: incoming mailbox holds a word
constexpr uint32_t kResetReg = 62;    // 0x0B00 holds the card in reset, 0 releases it
constexpr uint16_t kMailboxBit = 0x2000;
constexpr uint16_t kResetHold = 0x0B00;
constexpr uint16_t kHandshakeFailed = 0xE001;
constexpr size_t kMaxResponse = 4096;

// Monotonic time in milliseconds (<chrono> does not build with the GBK execution charset).
int64_t NowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

enum Phase { kIdle, kReceive, kHandshake, kSend };

struct Model {
    std::mutex mu;
    Phase phase = kIdle;
    size_t expect = 0;
    std::vector<uint16_t> in;
    std::deque<uint16_t> out;
    std::vector<uint16_t> response;
    uint16_t handshake = 0;
    int64_t ready = 0;  // ms at which the reply becomes readable
    bool in_reset = false;
};

Model g_models[SJY1_SIM_MAX_CARDS];

int Tid() {
    return static_cast<int>(syscall(SYS_gettid));
}

bool Alive(int pid) {
    return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM);
}

void CountProtocolError(int card) {
    WithCard(card, [](CardFile* c) {
        c->ctl.protocol_errors++;
        return true;
    });
}

// Marks the card busy with an exchange of this thread; a second exchange that begins
// while another one is under way is a collision (the host broke its own locking).
void MarkBusy(int card) {
    int pid = getpid(), tid = Tid();
    WithCard(card, [&](CardFile* c) {
        if (c->ctl.busy_pid && (c->ctl.busy_pid != pid || c->ctl.busy_tid != tid) &&
            Alive(c->ctl.busy_pid))
            c->ctl.collisions++;
        c->ctl.busy_pid = pid;
        c->ctl.busy_tid = tid;
        return true;
    });
}

void ClearBusy(int card) {
    int pid = getpid(), tid = Tid();
    WithCard(card, [&](CardFile* c) {
        if (c->ctl.busy_pid != pid || c->ctl.busy_tid != tid) return false;
        c->ctl.busy_pid = 0;
        c->ctl.busy_tid = 0;
        return true;
    });
}

void Restart(Model& m) {
    m.phase = kIdle;
    m.expect = 0;
    m.in.clear();
    m.out.clear();
    m.response.clear();
}

// Runs the received command through the firmware under the card file's lock.
void RunCommand(int card, Model& m) {
    std::vector<uint16_t> rsp(kMaxResponse);
    size_t rsp_words = 0;
    uint16_t delay = 0;
    int rc = WithCard(card, [&](CardFile* c) {
        uint16_t instr = m.in.empty() ? 0 : m.in[0];
        c->ctl.exec_count[instr & 0xFF]++;
        if (instr < 256 && c->ctl.force_status[instr]) {
            rsp[0] = 1;
            rsp[1] = c->ctl.force_status[instr];
            rsp_words = 2;
        } else {
            Execute(c, m.in.data(), m.in.size(), rsp.data(), &rsp_words, rsp.size());
        }
        c->ctl.last_instr = instr;
        c->ctl.last_status = rsp[1];
        if (rsp[1] != 0) c->ctl.failed++;
        delay = instr < 256 ? c->ctl.delay_ms[instr] : 0;
        return true;
    });
    if (rc != 0) {
        rsp[0] = 1;
        rsp[1] = 0xFFFF;
        rsp_words = 2;
    }
    m.response.assign(rsp.begin(), rsp.begin() + rsp_words);
    std::fill(rsp.begin(), rsp.end(), 0);
    uint8_t r[2];
    do RandomBytes(r, 2);
    while (r[0] == 0 && r[1] == 0);
    m.handshake = static_cast<uint16_t>(r[0] | r[1] << 8);
    m.out.assign(1, m.handshake);
    m.phase = kHandshake;
    m.ready = NowMs() + delay;
}

// One word written by the host into the outgoing mailbox.
void Feed(int card, Model& m, uint16_t w) {
    switch (m.phase) {
        case kSend:
            // The host writes before it has read the whole response.
            CountProtocolError(card);
            Restart(m);
            ClearBusy(card);
            [[fallthrough]];
        case kIdle:
            if (w == 0) {
                CountProtocolError(card);
                return;
            }
            m.expect = w;
            m.in.clear();
            m.phase = kReceive;
            MarkBusy(card);
            return;
        case kReceive:
            m.in.push_back(w);
            if (m.in.size() == m.expect) RunCommand(card, m);
            return;
        case kHandshake:
            if (!m.out.empty()) {  // the handshake word has not been read yet
                CountProtocolError(card);
                Restart(m);
                ClearBusy(card);
                return;
            }
            m.out.push_back(static_cast<uint16_t>(~m.handshake));
            if (w == m.handshake) {
                m.out.insert(m.out.end(), m.response.begin(), m.response.end());
            } else {
                m.out.push_back(1);
                m.out.push_back(kHandshakeFailed);
                WithCard(card, [](CardFile* c) {
                    c->ctl.failed++;
                    c->ctl.last_status = kHandshakeFailed;
                    return true;
                });
            }
            std::fill(m.response.begin(), m.response.end(), 0);
            m.response.clear();
            m.phase = kSend;
            return;
    }
}

bool Hung(int card) {
    return ReadHang(card) != 0;
}

}  // namespace

uint16_t RegRead(int card, uint32_t offset) {
    if (card < 0 || card >= SJY1_SIM_MAX_CARDS) return 0xFFFF;
    Model& m = g_models[card];
    std::lock_guard<std::mutex> lock(m.mu);
    switch (offset) {
        case kOutStatus:
            return (m.in_reset || Hung(card)) ? kMailboxBit : 0;
        case kInStatus:
            if (m.in_reset || m.out.empty() || Hung(card)) return 0;
            return NowMs() >= m.ready ? kMailboxBit : 0;
        case kInMailbox: {
            if (m.in_reset || m.out.empty() || NowMs() < m.ready || Hung(card)) {
                CountProtocolError(card);
                return 0;
            }
            uint16_t w = m.out.front();
            m.out.pop_front();
            if (m.phase == kSend && m.out.empty()) {
                Restart(m);
                ClearBusy(card);
            }
            return w;
        }
        case kResetReg:
            return m.in_reset ? kResetHold : 0;
        default:
            return 0;
    }
}

void RegWrite(int card, uint32_t offset, uint16_t value) {
    if (card < 0 || card >= SJY1_SIM_MAX_CARDS) return;
    Model& m = g_models[card];
    std::lock_guard<std::mutex> lock(m.mu);
    switch (offset) {
        case kOutMailbox:
            if (m.in_reset || Hung(card)) {
                CountProtocolError(card);  // written while the mailbox shows full
                return;
            }
            Feed(card, m, value);
            return;
        case kResetReg:
            if (value == kResetHold) {
                if (!m.in_reset) {
                    m.in_reset = true;
                    Restart(m);
                    WithCard(card, [](CardFile* c) {
                        c->ctl.resets++;
                        c->ctl.busy_pid = 0;
                        c->ctl.busy_tid = 0;
                        ResetRam(c);
                        return true;
                    });
                }
            } else if (value == 0) {
                m.in_reset = false;
            }
            return;
        default:
            return;
    }
}

}  // namespace sjy1sim
