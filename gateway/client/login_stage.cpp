// A client login run by the pending-connection loop, up to the hand-off of a
// logged-in session to its thread.
#include "gateway/client/login_stage.h"

#include <openssl/crypto.h>
#include <cstdio>
#include <string>

#include "gateway/client/admission.h"
#include "gateway/client/auth.h"
#include "gateway/client/client_io.h"
#include "gateway/core/gatelog.h"
#include "gateway/core/host_state.h"
#include "gateway/core/metrics.h"
#include "gateway/serverlink/logon.h"
#include "platform/net.h"

namespace tarn {
namespace {

// The refused login's connection stays open this long without an answer, as a
// refused login always has, so that guessing gains nothing from a quick close.
constexpr int kRefusalPauseMs = 1000;

// A peer can cause a refusal line per connection it opens: bounded a second.
GateLogRate g_refusal_lines("check client password error!", 20);

void RefusalLine() {
    if (g_refusal_lines.Allow()) GateLog("check client password error!\r\n");
}

class LoginStage final : public PendingWork {
  public:
    LoginStage(int kind, const char* peer, const char* port, LoginHandOff hand_off)
        : kind_(kind), hand_off_(std::move(hand_off)) {
        snprintf(peer_, sizeof peer_, "%s", peer ? peer : "");
        snprintf(port_, sizeof port_, "%s", port ? port : "");
    }
    ~LoginStage() override {
        WipeLoginFrame(&frame_);
        OPENSSL_cleanse(challenge_, sizeof challenge_);
        if (session_) FreeSession(session_);
    }

    bool Begin(int fd) override {
        if (!NewChallenge(challenge_)) {
            Metrics().login_refusals.Inc("no_random");
            return false;
        }
        // A new socket takes 16 bytes at once; one that does not is gone.
        if (SendNow(fd, challenge_, 16) != 16) {
            Metrics().login_refusals.Inc("incomplete");
            return false;
        }
        Metrics().sent_bytes.Add(0, 16);
        return true;
    }

    void Received(size_t k) override { Metrics().received_bytes.Add(0, int64_t(k)); }

    int Missing(const unsigned char* data, size_t n) override {
        const int missing = LoginFrameMissing(data, n);
        if (missing < 0) bad_frame_ = true;
        return missing;
    }

    PendingNext Complete(int fd, const unsigned char* data, size_t n) override {
        ReadLoginFrame(data, n, &frame_);
        session_ = hand_off_.Make(kind_, fd, peer_, port_);
        if (!session_) return Refuse("incomplete", false);
        int wait_ms = 0;
        if (!GuardLogin(session_, &frame_, &wait_ms)) return Refuse("locked", true);
        if (wait_ms > 0) return PendingNext::Wait(wait_ms);
        return Decide();
    }

    PendingNext Resume(int) override { return Decide(); }

    void Dropped(PendingDrop why) override {
        Metrics().login_refusals.Inc(bad_frame_ ? "bad_frame" : "incomplete");
        // An eviction is summed up by the loop, a stop by the shut-down.
        if (why != PendingDrop::kEvicted && why != PendingDrop::kStopping) RefusalLine();
    }

  private:
    // A login refused before its session ran: the reason counted, the line
    // every refused login leaves, and the pause (`pause`) or a close at once.
    PendingNext Refuse(const char* reason, bool pause) {
        Metrics().login_refusals.Inc(reason);
        RefusalLine();
        if (session_) FreeSession(session_);
        session_ = nullptr;
        return PendingNext::Linger(pause ? kRefusalPauseMs : 0);
    }

    PendingNext Decide() {
        if (g_StopFlag.load()) return Refuse("stopping", false);
        char why[256];
        const char* reason = "bad_credentials";
        const int ok = DecideLogin(session_, frame_, challenge_, why, &reason);
        WipeLoginFrame(&frame_);
        if (ok != 1) return Refuse(reason, true);
        char limit[128];
        if (!TakeSessionSlot(session_->UserName, kind_ == kGateManager, limit)) {
            GateLog("login refused: session limit reached: user=%s peer=%s limit=%s\r\n",
                    session_->UserName, peer_, limit);
            Metrics().login_refusals.Inc("session_limit");
            LoginReply lr;
            BuildLoginFailureReply(&lr, "网关会话数已达上限,请稍后再试!");
            SendLoginReply(session_, "E1", lr);
            FreeSession(session_);
            session_ = nullptr;
            return PendingNext::Linger(0);
        }
        session_->Counted = 2;
        if (!hand_off_.Start(session_)) {
            ReleaseSessionSlot(session_->UserName);
            FreeSession(session_);
            session_ = nullptr;
            return PendingNext::Linger(0);
        }
        session_ = nullptr;  // the session's thread owns the record and the socket now
        return PendingNext::Done();
    }

    int kind_;
    LoginHandOff hand_off_;
    char peer_[20];
    char port_[7];
    char challenge_[17] = {};
    LoginFrame frame_{};
    Session* session_ = nullptr;
    bool bad_frame_ = false;
};

}  // namespace

std::unique_ptr<PendingWork> NewLoginStage(int kind, const char* peer, const char* port,
                                           LoginHandOff hand_off) {
    return std::make_unique<LoginStage>(kind, peer, port, std::move(hand_off));
}

}  // namespace tarn
