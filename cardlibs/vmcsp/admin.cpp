// Manager and operator administration of vmcsp: manager initialisation, adding and deleting
// managers, logins, operator passwords, and the flash initialisation commands.
#include "cardlibs/vmcsp/guard.h"
#include "cardlibs/vmcsp/routing.h"

using namespace vmcsp;

namespace {

// A command with one numeric parameter (or none when `with_param` is false) to every card.
int Simple(VMCSP_HANDLE s, uint16_t code, bool with_param = false, int param = 0) {
    // Checks the session itself as well as in callers, so it can also be reached directly; the
    // parameter is widened to uint32_t before Command::Word.
    if (!ValidSession(s)) return VMCSP_ERR_NO_SESSION;
    Command cmd(code);
    if (with_param) cmd.Word(static_cast<uint32_t>(param));
    return ToAllCards(s, cmd);
}

// Lays out a password command as an optional manager number, the length, then the password bytes;
// a negative manager leaves the number out, as the operator commands do with -1. Example: manager
// 3 and a 6-byte password give the words 3 and 6 followed by 6 bytes.
void PasswordCommand(Command& cmd, int manager, const unsigned char* pwd, int len) {
    if (manager >= 0) cmd.Word(manager);
    cmd.Word(len);
    cmd.Bytes(pwd, len);
}

// Deletes `manager` from the first `cards` cards (undoing a partly added manager).
void RollBackManager(VMCSP_HANDLE s, int manager, uint32_t cards) {
    // Reply codes of the deletes are not checked, so each of the first `cards` cards is sent the
    // delete even after an earlier one fails.
    for (uint32_t i = 0; i < cards; ++i) {
        Command del(VMCSP_CMD_DEL_MANAGER);
        del.Word(manager);
        Exchange(s->Card[i], del);
    }
}

}  // namespace

extern "C" {

VMCSP_EXPORT int VMCSP_InitManagerBegin(VMCSP_HANDLE s, int manager_count) {
    return Guard([&] {
        if (!ValidSession(s)) return VMCSP_ERR_NO_SESSION;
        // Only counts from 1 to VMCSP_MAX_MANAGERS are passed on; the count then goes to every
        // card as the command's parameter.
        if (manager_count < 1 || manager_count > VMCSP_MAX_MANAGERS) return VMCSP_ERR_PARAM;
        return Simple(s, VMCSP_CMD_MANAGER_INIT_BEGIN, true, manager_count);
    });
}

// The first card takes the password with its own command, the further cards with theirs.
VMCSP_EXPORT int VMCSP_InitManagerPassword(VMCSP_HANDLE s, int manager, const unsigned char* pwd,
                                           int pwd_len) {
    return Guard([&] {
        if (!ValidSession(s)) return VMCSP_ERR_NO_SESSION;
        if (manager < 1 || manager > VMCSP_MAX_MANAGERS || !ValidPassword(pwd, pwd_len))
            return VMCSP_ERR_PARAM;
        return UnderPoolLock(s, [&] {
            // Cards are served in order and the loop stops at the first failing card, so the cards
            // before it already hold the password.
            for (uint32_t i = 0; i < s->CardCount; ++i) {
                // Card 0 gets VMCSP_CMD_MANAGER_INIT_PASSWORD and each further card gets
                // VMCSP_CMD_MANAGER_INIT_PASSWORD_NEXT, both with the same body.
                Command cmd(i == 0 ? VMCSP_CMD_MANAGER_INIT_PASSWORD
                                   : VMCSP_CMD_MANAGER_INIT_PASSWORD_NEXT);
                PasswordCommand(cmd, manager, pwd, pwd_len);
                int rc = Exchange(s->Card[i], cmd);
                if (rc != 0) return rc;
            }
            return 0;
        });
    });
}

VMCSP_EXPORT int VMCSP_InitManagerEnd(VMCSP_HANDLE s) {
    return Guard([&] { return Simple(s, VMCSP_CMD_MANAGER_INIT_END); });
}

VMCSP_EXPORT int VMCSP_AddOneManager(VMCSP_HANDLE s, int manager, const unsigned char* pwd,
                                     int pwd_len) {
    return Guard([&] {
        if (!ValidSession(s)) return VMCSP_ERR_NO_SESSION;
        if (manager < 1 || manager > VMCSP_MAX_MANAGERS || !ValidPassword(pwd, pwd_len))
            return VMCSP_ERR_PARAM;
        return UnderPoolLock(s, [&] {
            Command add(VMCSP_CMD_ADD_MANAGER);
            PasswordCommand(add, manager, pwd, pwd_len);
            // The manager is added on the first card alone; CopyFromFirstCard then carries it to
            // the other cards.
            int rc = Exchange(s->Card[0], add);
            if (rc != 0) return rc;
            // Card 0 already holds the manager, so the count starts at 1. CopyFromFirstCard is
            // handed its address, and the value left there sets how many cards the rollback
            // deletes from.
            uint32_t done = 1;
            rc = CopyFromFirstCard(s, VMCSP_SYNC_MANAGER, manager, &done);
            // A failed copy deletes the manager again from those cards, but the caller still gets
            // the copy's error code.
            if (rc != 0) RollBackManager(s, manager, done);
            return rc;
        });
    });
}

VMCSP_EXPORT int VMCSP_DelOneManager(VMCSP_HANDLE s, int manager) {
    return Guard([&] {
        if (!ValidSession(s)) return VMCSP_ERR_NO_SESSION;
        if (manager < 1 || manager > VMCSP_MAX_MANAGERS) return VMCSP_ERR_PARAM;
        return Simple(s, VMCSP_CMD_DEL_MANAGER, true, manager);
    });
}

VMCSP_EXPORT int VMCSP_ManagerLogin(VMCSP_HANDLE s, int manager, const unsigned char* pwd,
                                    int pwd_len, int* count) {
    return Guard([&] {
        if (!ValidSession(s)) return VMCSP_ERR_NO_SESSION;
        // Manager 0 is accepted here, unlike in the other manager calls, and PasswordCommand sends
        // it as a manager word like any other number.
        if (manager < 0 || manager > VMCSP_MAX_MANAGERS || !ValidPassword(pwd, pwd_len))
            return VMCSP_ERR_PARAM;
        int first_count = 0;
        int rc = UnderPoolLock(s, [&] {
            for (uint32_t i = 0; i < s->CardCount; ++i) {
                Command cmd(VMCSP_CMD_MANAGER_LOGIN);
                PasswordCommand(cmd, manager, pwd, pwd_len);
                Reply r;
                // Every card must accept the login; the first failure ends the loop with that
                // card's code.
                int e = Exchange(s->Card[i], cmd, r);
                if (e != 0) return e;
                // The word is read before r.bad is checked, so a short reply is caught by the bad
                // flag rather than by the value.
                int n = r.Word();
                if (r.bad) return VMCSP_ERR_RESPONSE;
                // Only card 0's count is kept; the counts from the other cards are read and
                // dropped.
                if (i == 0) first_count = n;
            }
            return 0;
        });
        // *count is written only when every card succeeded, and a null count pointer is allowed.
        if (rc == 0 && count) *count = first_count;
        return rc;
    });
}

VMCSP_EXPORT int VMCSP_ManagerLogout(VMCSP_HANDLE s) {
    return Guard([&] { return Simple(s, VMCSP_CMD_MANAGER_LOGOUT); });
}

VMCSP_EXPORT int VMCSP_ChangeManagerPassword(VMCSP_HANDLE s, int manager,
                                             const unsigned char* old_pwd, int old_len,
                                             const unsigned char* new_pwd, int new_len) {
    return Guard([&] {
        if (!ValidSession(s)) return VMCSP_ERR_NO_SESSION;
        if (manager < 1 || manager > VMCSP_MAX_MANAGERS || !ValidPassword(old_pwd, old_len) ||
            !ValidPassword(new_pwd, new_len))
            return VMCSP_ERR_PARAM;
        return UnderPoolLock(s, [&] {
            // Both lengths come before both passwords here, unlike the PasswordCommand layout:
            // manager, old length, new length, old bytes, new bytes.
            Command cmd(VMCSP_CMD_CHANGE_MANAGER_PASSWORD);
            cmd.Word(manager);
            cmd.Word(old_len);
            cmd.Word(new_len);
            cmd.Bytes(old_pwd, old_len);
            cmd.Bytes(new_pwd, new_len);
            int rc = Exchange(s->Card[0], cmd);
            if (rc != 0) return rc;
            // The change is made on the first card and then copied to the others; no rollback
            // follows a failed copy.
            return CopyFromFirstCard(s, VMCSP_SYNC_MANAGER, manager, nullptr);
        });
    });
}

VMCSP_EXPORT int VMCSP_InitOperatorPassword(VMCSP_HANDLE s, const unsigned char* pwd, int pwd_len) {
    return Guard([&] {
        if (!ValidSession(s)) return VMCSP_ERR_NO_SESSION;
        if (!ValidPassword(pwd, pwd_len)) return VMCSP_ERR_PARAM;
        return UnderPoolLock(s, [&] {
            Command cmd(VMCSP_CMD_INIT_OPERATOR_PASSWORD);
            // Passing -1 leaves out the manager word, so the body is just the length and the
            // bytes.
            PasswordCommand(cmd, -1, pwd, pwd_len);
            int rc = Exchange(s->Card[0], cmd);
            if (rc != 0) return rc;
            // The operator password set on card 0 is spread with VMCSP_SYNC_OPERATOR, with 0 as
            // the number.
            return CopyFromFirstCard(s, VMCSP_SYNC_OPERATOR, 0, nullptr);
        });
    });
}

VMCSP_EXPORT int VMCSP_AddOneOperator(VMCSP_HANDLE s, const unsigned char* pwd, int pwd_len) {
    return Guard([&] {
        if (!ValidSession(s)) return VMCSP_ERR_NO_SESSION;
        if (!ValidPassword(pwd, pwd_len)) return VMCSP_ERR_PARAM;
        // Unlike InitOperatorPassword, each card gets the same add command instead of a copy from
        // the first card.
        Command cmd(VMCSP_CMD_ADD_OPERATOR);
        PasswordCommand(cmd, -1, pwd, pwd_len);
        return ToAllCards(s, cmd);
    });
}

VMCSP_EXPORT int VMCSP_OperatorLogin(VMCSP_HANDLE s, const unsigned char* pwd, int pwd_len) {
    return Guard([&] {
        if (!ValidSession(s)) return VMCSP_ERR_NO_SESSION;
        // An empty password is allowed here, with a null pwd; a non-empty one needs a pointer and
        // at most VMCSP_MAX_PASSWORD bytes.
        if (pwd_len < 0 || pwd_len > VMCSP_MAX_PASSWORD || (pwd_len > 0 && !pwd))
            return VMCSP_ERR_PARAM;
        Command cmd(VMCSP_CMD_OPERATOR_LOGIN);
        cmd.Word(pwd_len);
        // For an empty password only the length word 0 is sent.
        if (pwd_len > 0) cmd.Bytes(pwd, pwd_len);
        return ToAllCards(s, cmd);
    });
}

VMCSP_EXPORT int VMCSP_OperatorLogout(VMCSP_HANDLE s) {
    return Guard([&] { return Simple(s, VMCSP_CMD_OPERATOR_LOGOUT); });
}

VMCSP_EXPORT int VMCSP_DisableAllInit(VMCSP_HANDLE s) {
    return Guard([&] { return Simple(s, VMCSP_CMD_DISABLE_INIT); });
}

VMCSP_EXPORT int VMCSP_InitFlash(VMCSP_HANDLE s) {
    return Guard([&] {
        if (!ValidSession(s)) return VMCSP_ERR_NO_SESSION;
        // The session's InitType is sent as the parameter and must not exceed 0xFFFF; larger
        // values are refused before anything reaches a card.
        if (s->InitType > 0xFFFF) return VMCSP_ERR_PARAM;
        return Simple(s, VMCSP_CMD_INIT_FLASH, true, static_cast<int>(s->InitType));
    });
}

}  // extern "C"
