// SJY1 card library exports: the managers and operators held by the cards (set-up,
// login and logout, adding, deleting, password changes and backups).
#include "cardlibs/krcsp/krcsp.h"
#include "cardlibs/krcsp/krcsp_internal.h"

using namespace krcsp;

namespace {

// Narrows an int to a command word; a value above 0xFFFF keeps only its low 16 bits.
uint16_t W(int v) {
    return static_cast<uint16_t>(v);
}

// Managers are numbered 1 to 5.
bool ManagerNumber(int k) {
    return k >= 1 && k <= 5;
}
// Bit 1 of the first status word is the manager permission.
bool Permission(const uint16_t st[2]) {
    return st[0] & 0x0002;
}
// Manager k is defined when bit k+7 of the first status word is set, so manager 1 is bit 8 and
// manager 5 is bit 12.
bool Defined(const uint16_t st[2], int k) {
    return st[0] & (1u << (k + 7));
}
// Manager k is logged in when bit k+2 of the first status word is set, so manager 1 is bit 3 and
// manager 5 is bit 7.
bool LoggedIn(const uint16_t st[2], int k) {
    return st[0] & (1u << (k + 2));
}

// Reads the first data word of a one-card command (an IC card's number, a count).
int FirstWord(CardSet* cs, uint16_t instr, uint16_t* out) {
    // At most 64 words are read, and an empty reply sets KR_DEVICE_READ.
    std::vector<uint16_t> rsp;
    if (OneCard(cs, Command(instr), &rsp, 64) != 0) return 1;
    if (rsp.empty()) return Fail(KR_DEVICE_READ);
    *out = rsp[0];
    return 0;
}

}  // namespace

extern "C" {

int KRCSP_InitManagerPasswordBegin(KRCSP_CONTEXT ctx, int m1, int m2, int m3, int m4, int m5) {
    return Guard([&] {
        CardSet* cs = Context(ctx);
        if (!cs) return 1;
        // At least three of the five arguments must equal 1. For example, (1,1,0,1,0) passes and
        // (1,1,0,0,0) fails. All five values then go to every card unchanged.
        int ones = (m1 == 1) + (m2 == 1) + (m3 == 1) + (m4 == 1) + (m5 == 1);
        if (ones < 3) return Fail(KR_MANAGER_COUNT);
        return EveryCard(cs, Command(I_MGR_SETUP_BEGIN, {W(m1), W(m2), W(m3), W(m4), W(m5)}));
    });
}

int KRCSP_ExportManagerPasswordToCard(KRCSP_CONTEXT ctx, int value) {
    return Guard([&] {
        CardSet* cs = Context(ctx);
        if (!cs) return 1;
        uint16_t v = W(value);
        // Card 1 takes, issues and commits value. Cards 2 to n then import and commit the same
        // value, stopping at the first failure.
        if (OnCard(cs, 1,
                   {Command(I_MGR_TAKE, {v}), Command(I_MGR_ISSUE, {v}),
                    Command(I_MGR_COMMIT, {v})}) != 0)
            return 1;
        for (int card = 2; card <= cs->n; ++card)
            if (OnCard(cs, card, {Command(I_MGR_IMPORT, {v}), Command(I_MGR_COMMIT, {v})}) != 0)
                return 1;
        return 0;
    });
}

int KRCSP_InitManagerPasswordEnd(KRCSP_CONTEXT ctx) {
    return Guard([&] {
        CardSet* cs = Context(ctx);
        // The set-up end and the manager logout go to the cards in that order.
        return cs ? EveryCardSeq(cs, {Command(I_MGR_SETUP_END), Command(I_MGR_LOGOUT)}) : 1;
    });
}

int KRCSP_GetManagerCount(KRCSP_CONTEXT ctx, unsigned short words[2]) {
    return Guard([&] {
        CardSet* cs = Context(ctx);
        if (!cs) return 1;
        std::vector<uint16_t> rsp;
        if (OneCard(cs, Command(I_MGR_COUNT), &rsp, 64) != 0) return 1;
        // words may be null, and missing reply words read as 0.
        if (words) {
            words[0] = rsp.size() > 0 ? rsp[0] : 0;
            words[1] = rsp.size() > 1 ? rsp[1] : 0;
        }
        return 0;
    });
}

int KRCSP_AddOneManagerBegin(KRCSP_CONTEXT ctx, int manager) {
    return Guard([&] {
        CardSet* cs = Context(ctx);
        if (!cs) return 1;
        // The checks run in order: the number's range, then an existing manager
        // (KR_MANAGER_EXISTS), then permission.
        if (!ManagerNumber(manager)) return Fail(KR_NO_MANAGER);
        uint16_t st[2];
        if (FetchStatus(cs, st) != 0) return 1;
        if (Defined(st, manager)) return Fail(KR_MANAGER_EXISTS);
        if (!Permission(st)) return Fail(KR_NO_PERMISSION);
        return EveryCard(cs, Command(I_MGR_ADD_BEGIN, {W(manager)}));
    });
}

int KRCSP_AddOneManagerEnd(KRCSP_CONTEXT ctx, int value) {
    return Guard([&] {
        CardSet* cs = Context(ctx);
        return cs ? EveryCard(cs, Command(I_MGR_ADD_END, {W(value)})) : 1;
    });
}

int KRCSP_DelOneManager(KRCSP_CONTEXT ctx, int manager) {
    return Guard([&] {
        CardSet* cs = Context(ctx);
        if (!cs) return 1;
        if (!ManagerNumber(manager)) return Fail(KR_NO_MANAGER);
        uint16_t count = 0;
        if (FirstWord(cs, I_MGR_COUNT, &count) != 0) return 1;
        // For example, a count of 4 allows one deletion, which leaves 3. The manager must also be
        // defined, and permission must be present.
        if (count <= 3) return Fail(KR_MANAGER_COUNT);  // three managers always remain
        uint16_t st[2];
        if (FetchStatus(cs, st) != 0) return 1;
        if (!Defined(st, manager)) return Fail(KR_NO_MANAGER);
        if (!Permission(st)) return Fail(KR_NO_PERMISSION);
        return EveryCard(cs, Command(I_MGR_DELETE, {W(manager)}));
    });
}

int KRCSP_CheckOneManagerPassword(KRCSP_CONTEXT ctx, int* manager) {
    return Guard([&] {
        CardSet* cs = Context(ctx);
        if (!cs) return 1;
        uint16_t number = 0;
        if (FirstWord(cs, I_MGR_READ_IC, &number) != 0) return 1;
        // The number read from one card's IC card is stored in *manager even when the login on the
        // cards fails afterwards.
        if (manager) *manager = number;
        return EveryCard(cs, Command(I_MGR_LOGIN, {number}), cs->n >= 2);
    });
}

int KRCSP_Manager_Logout(KRCSP_CONTEXT ctx) {
    return Guard([&] {
        CardSet* cs = Context(ctx);
        return cs ? EveryCard(cs, Command(I_MGR_LOGOUT)) : 1;
    });
}

int KRCSP_ChgManagerPasswordBegin(KRCSP_CONTEXT ctx, int manager) {
    return Guard([&] {
        CardSet* cs = Context(ctx);
        if (!cs) return 1;
        // An out-of-range number also reports KR_NO_PERMISSION. Only a manager whose logged-in bit
        // is set may begin a change.
        if (!ManagerNumber(manager)) return Fail(KR_NO_PERMISSION);
        uint16_t st[2];
        if (FetchStatus(cs, st) != 0) return 1;
        if (!LoggedIn(st, manager)) return Fail(KR_NO_PERMISSION);
        return EveryCard(cs, Command(I_MGR_CHANGE_BEGIN, {W(manager)}));
    });
}

int KRCSP_ChgManagerPasswordEnd(KRCSP_CONTEXT ctx, int value) {
    return Guard([&] {
        CardSet* cs = Context(ctx);
        return cs ? EveryCard(cs, Command(I_MGR_COMMIT, {W(value)})) : 1;
    });
}

int KRCSP_BackupOneManager(KRCSP_CONTEXT ctx, int manager) {
    return Guard([&] {
        CardSet* cs = Context(ctx);
        if (!cs) return 1;
        if (!ManagerNumber(manager)) return Fail(KR_NO_PERMISSION);
        uint16_t st[2];
        if (FetchStatus(cs, st) != 0) return 1;
        if (!LoggedIn(st, manager)) return Fail(KR_NO_PERMISSION);
        int card = 0;
        // Issue and then take run on one acquired card; take is skipped when issue fails, and the
        // card is released either way.
        if (Acquire(cs, kOrdinary, &card) != 0) return 1;
        Device* d = &cs->cards[card - 1];
        int rc = Exchange(d, Command(I_MGR_ISSUE, {W(manager)}), nullptr, 0);
        if (rc == 0) rc = Exchange(d, Command(I_MGR_TAKE, {W(manager)}), nullptr, 0);
        Release(cs, card, kOrdinary);
        return rc;
    });
}

int KRCSP_OperatorLogin(KRCSP_CONTEXT ctx, int* operator_number) {
    return Guard([&] {
        CardSet* cs = Context(ctx);
        if (!cs) return 1;
        uint16_t number = 0;
        // The operator number comes from one card's IC card and is stored before the login command
        // goes to every card.
        if (FirstWord(cs, I_OP_READ_IC, &number) != 0) return 1;
        if (operator_number) *operator_number = number;
        return EveryCard(cs, Command(I_OP_LOGIN), cs->n >= 2);
    });
}

int KRCSP_OperatorLogout(KRCSP_CONTEXT ctx, int /*operator_number*/) {
    return Guard([&] {
        CardSet* cs = Context(ctx);
        return cs ? EveryCard(cs, Command(I_OP_LOGOUT)) : 1;
    });
}

int KRCSP_ExportOperatorPasswordToCard(KRCSP_CONTEXT ctx, int value) {
    return Guard([&] {
        CardSet* cs = Context(ctx);
        if (!cs) return 1;
        // Card 1 is locked for prepare and define, with a pause between them, and unlocked before
        // the other cards each import after a pause. The first failure ends the loop.
        if (LockCard(cs, 1) != 0) return 1;
        int rc = Exchange(&cs->cards[0], Command(I_OP_PREPARE), nullptr, 0);
        if (rc == 0) {
            PauseBeforeCard(cs);
            rc = Exchange(&cs->cards[0], Command(I_OP_DEFINE, {W(value)}), nullptr, 0);
        }
        UnlockCard(cs, 1);
        for (int card = 2; card <= cs->n && rc == 0; ++card) {
            PauseBeforeCard(cs);
            rc = OnCard(cs, card, {Command(I_OP_IMPORT)});
        }
        return rc;
    });
}

int KRCSP_ChgOperatorPasswordBegin(KRCSP_CONTEXT ctx) {
    return Guard([&] {
        CardSet* cs = Context(ctx);
        return cs ? EveryCard(cs, Command(I_OP_CHANGE_BEGIN)) : 1;
    });
}

int KRCSP_ChgOperatorPasswordEnd(KRCSP_CONTEXT ctx) {
    return Guard([&] {
        CardSet* cs = Context(ctx);
        return cs ? EveryCard(cs, Command(I_OP_CHANGE_END)) : 1;
    });
}

int KRCSP_AddOneOperator(KRCSP_CONTEXT ctx, int value) {
    return Guard([&] {
        CardSet* cs = Context(ctx);
        if (!cs) return 1;
        uint16_t st[2];
        if (FetchStatus(cs, st) != 0) return 1;
        // Permission is checked from the status first.
        if (!Permission(st)) return Fail(KR_NO_PERMISSION);
        int card = 0;
        if (Acquire(cs, kOrdinary, &card) != 0) return 1;
        Device* d = &cs->cards[card - 1];
        // One acquired card gets prepare twice, with a pause between, and then define with value.
        // Each step runs only if the previous one succeeded, and the card is always released.
        int rc = Exchange(d, Command(I_OP_PREPARE), nullptr, 0);
        if (rc == 0) {
            PauseBeforeCard(cs);
            rc = Exchange(d, Command(I_OP_PREPARE), nullptr, 0);
        }
        if (rc == 0) rc = Exchange(d, Command(I_OP_DEFINE, {W(value)}), nullptr, 0);
        Release(cs, card, kOrdinary);
        return rc;
    });
}

}  // extern "C"
