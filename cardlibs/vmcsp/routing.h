// The two ways a vmcsp call reaches the cards: a working command on one idle card, or a
// state-changing command under the pool-wide lock. Both always hand back what they took.
#pragma once

#include "cardlibs/vmcsp/command.h"
#include "cardlibs/vmcsp/vmcsp.h"

namespace vmcsp {

// True when `s` looks like a session that VMCSP_Init made.
inline bool ValidSession(const VmcspSession* s) {
    return s && s->CardCount >= 1 && s->CardCount <= VMCSP_MAX_CARDS;
}

// Runs fn(card handle) on one idle card and gives the card back. No idle card within the
// wait time: 0xEE02. A failed give-back (0xEE03) replaces fn's result.
template <class F>
int OnIdleCard(const VmcspSession* s, F&& fn) {
    const Runtime* rt = Rt();
    if (!rt) return VMCSP_ERR_RUNTIME;
    int card = rt->PoolTakeIdle(s->Pool, s->WaitTime);
    if (card < 0 || card > 4) return VMCSP_ERR_NO_IDLE;
    if (card >= static_cast<int>(s->CardCount)) {  // not ours: hand it back untouched
        rt->PoolGiveBack(s->Pool, card);
        return VMCSP_ERR_NO_IDLE;
    }
    int rc = fn(s->Card[card]);
    if (rt->PoolGiveBack(s->Pool, card) != 0) return VMCSP_ERR_GIVE_BACK;
    return rc;
}

// Runs fn() holding the pool lock. Lock not obtained: 0xEE04; a failed unlock (0xEE05)
// replaces fn's result.
template <class F>
int UnderPoolLock(const VmcspSession* s, F&& fn) {
    const Runtime* rt = Rt();
    if (!rt) return VMCSP_ERR_RUNTIME;
    if (rt->PoolLock(s->Pool, s->WaitTime) != 0) return VMCSP_ERR_LOCK;
    int rc = fn();
    if (rt->PoolUnlock(s->Pool) != 0) return VMCSP_ERR_UNLOCK;
    return rc;
}

// Sends one command to every card under the pool lock.
inline int ToAllCards(const VmcspSession* s, Command& cmd) {
    return UnderPoolLock(s, [&] { return SendToAll(s, cmd); });
}

// Sends one command to one idle card.
inline int ToOneCard(const VmcspSession* s, Command& cmd) {
    return OnIdleCard(s, [&](uint32_t card) { return Exchange(card, cmd); });
}

// Copies secret material made on the first card to every other card: the first card
// enciphers it (sync receive), each further card takes it (sync send). Runs under the
// caller's pool lock. *done (may be null) counts the cards that now hold it, the first included.
int CopyFromFirstCard(const VmcspSession* s, int kind, int index, uint32_t* done);

inline bool ValidRsaIndex(int index) {
    return index >= 1 && index <= VMCSP_MAX_RSA_INDEX && index != VMCSP_HOST_KEY_INDEX;
}
inline bool ValidSymIndex(int index) { return index >= 1 && index <= VMCSP_MAX_SYM_INDEX; }
inline bool ValidPassword(const unsigned char* pwd, int len) {
    return pwd && len >= 1 && len <= VMCSP_MAX_PASSWORD;
}

}  // namespace vmcsp
