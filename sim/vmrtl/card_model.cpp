// Command interpreter of the virtual SJY2 card. Built from the card's command table on
// its own: every parameter and length is checked, so a malformed block from the library is
// refused instead of being guessed at.
#include "sim/vmrtl/card_model.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <memory>

#include <openssl/crypto.h>

#include "sim/vmrtl/card_crypto.h"
#include "sim/vmrtl/card_state.h"
#include "sim/vmrtl/vmrtl.h"

namespace vmrtl {

namespace {

// ---- command words --------------------------------------------------------------------------

// Reader of a command block: parameters in order, byte strings two bytes per word with
// the pair exchanged (first byte in the high half), an odd last byte in the low half.
struct Req {
    // Words of the command block. w[1] is the command code, and the parameters start at w[2],
    // which is where pos begins.
    const uint16_t* w;
    // Total number of words in the block; no read goes past it.
    uint32_t n;
    uint32_t pos = 2;
    // Set by any read past the end, or by a handler that finds a length wrong. End() then fails,
    // so the command cannot succeed.
    bool bad = false;

    uint16_t code() const { return w[1]; }
    // A read past the end returns 0 and sets bad, so a handler can read all its parameters first
    // and check End() once.
    uint16_t Word() {
        if (pos >= n) {
            bad = true;
            return 0;
        }
        return w[pos++];
    }
    void Bytes(uint8_t* out, size_t len) {
        // A byte string needs (len + 1) / 2 words, e.g. 5 bytes need 3 words. When they are not
        // there, nothing is consumed and the output is zeroed, so later code never reads
        // uninitialised bytes.
        if (pos + (len + 1) / 2 > n) {
            bad = true;
            memset(out, 0, len);
            return;
        }
        for (size_t i = 0; i < len; i += 2) {
            uint16_t v = w[pos++];
            if (i + 1 < len) {
                out[i] = static_cast<uint8_t>(v >> 8);
                out[i + 1] = static_cast<uint8_t>(v);
            } else {
                out[i] = static_cast<uint8_t>(v);
            }
        }
    }
    // True only when every word was consumed and nothing overran; a block with extra words fails
    // too.
    bool End() const { return !bad && pos == n; }
};

// Collects the response words. RunCardCommand clears them again if the command fails.
struct Resp {
    std::vector<uint16_t>* out;
    void Word(uint32_t v) { out->push_back(static_cast<uint16_t>(v)); }
    // A byte string: its length in words, then the words (bytes exchanged pairwise).
    void String(const uint8_t* p, size_t len) {
        // Example: the bytes 01 02 03 give the count 2, then the words 0x0102 and 0x0003.
        Word(static_cast<uint32_t>((len + 1) / 2));
        for (size_t i = 0; i < len; i += 2)
            Word(i + 1 < len ? (static_cast<uint32_t>(p[i]) << 8 | p[i + 1]) : p[i]);
    }
};

// What one handler works on: the card directory, the card number and the state loaded for this
// command. The state is a reference, so handlers change the copy that RunCardCommand may save.
struct Card {
    const std::string& dir;
    int n;
    CardState& st;
};

using Handler = uint16_t (*)(Card&, Req&, Resp&);

// A heap copy of a card state that is wiped when it goes.
struct StateWiper {
    // The state is wiped before its memory is freed, so keys and password hashes do not stay on
    // the heap.
    void operator()(CardState* p) const {
        OPENSSL_cleanse(p, sizeof *p);
        delete p;
    }
};
using StatePtr = std::unique_ptr<CardState, StateWiper>;

// Check made before a handler runs: kOpen none, kAdmin AdminOk, kOperator OperatorOk.
enum Access : uint8_t { kOpen, kAdmin, kOperator };

// ---- access rules ---------------------------------------------------------------------------

int CountedManagers(const CardState& st) {
    // Counts existing managers that are not provisional. A manager added by AddManager stays out
    // of the quorum until a later successful login clears the provisional flags.
    int n = 0;
    for (const ManagerSlot& m : st.manager) n += m.exists == 1 && !m.provisional;
    return n;
}
// Counts managers who are logged in, provisional ones included.
int LoggedManagers(const CardState& st) {
    int n = 0;
    for (const ManagerSlot& m : st.manager) n += m.exists == 1 && m.loggedIn;
    return n;
}
// Counts every manager with exists == 1; slots still pending in the initialisation (exists 2) are
// not counted.
int PresentManagers(const CardState& st) {
    int n = 0;
    for (const ManagerSlot& m : st.manager) n += m.exists == 1;
    return n;
}
// Manager state: a card without managers, or at least half of its managers logged in.
bool AdminOk(const CardState& st) {
    // Example: with 3 counted managers, 2 logged in gives 4 >= 3 and passes, but 1 logged in gives
    // 2 >= 3 and is denied. With no counted managers every admin command is allowed.
    int n = CountedManagers(st);
    return n == 0 || 2 * LoggedManagers(st) >= n;
}
bool OperatorOk(const CardState& st) {
    // A card with no operator needs no operator login; once any operator exists, operatorLoggedIn
    // must be set.
    bool any = false;
    for (const OperatorSlot& o : st.op) any = any || o.exists;
    return !any || st.operatorLoggedIn;
}

// Stored RSA slots are 1..100 with 6 left out. 6 is the host-key index that 0xC405 takes, and 0 is
// the index for a key carried in the command.
bool ValidRsaIndex(int i) { return i >= 1 && i <= 100 && i != 6; }
bool ValidBits(uint32_t b) { return b == 1024 || b == 2048; }
// Reads the record's leading 4-byte bit count in host byte order, matching how RsaGenerate writes
// it.
uint32_t RecordBits(const uint8_t* record) {
    uint32_t b;
    memcpy(&b, record, 4);
    return b;
}

// A new random salt is drawn on every change, so the same password gives a different hash each
// time.
void SetSecret(Secret* s, const uint8_t* pwd, size_t len) {
    Random(s->salt, sizeof s->salt);
    HashPassword(pwd, len, s->salt, s->hash);
}
bool CheckSecret(const Secret& s, const uint8_t* pwd, size_t len) {
    uint8_t h[32];
    HashPassword(pwd, len, s.salt, h);
    // The hashes are compared in constant time, and the computed hash is wiped afterwards.
    bool ok = CRYPTO_memcmp(h, s.hash, sizeof h) == 0;
    OPENSSL_cleanse(h, sizeof h);
    return ok;
}

// Reads "length word, password" (length 1..32).
bool ReadPassword(Req& q, uint8_t pwd[32], size_t* len) {
    *len = q.Word();
    // The length is checked before any bytes are read, so pwd can never overflow. A bad length
    // returns at once and leaves the rest of the block unread.
    if (*len < 1 || *len > 32) return false;
    q.Bytes(pwd, *len);
    return true;
}

// ---- the shared IC card reader --------------------------------------------------------------

constexpr size_t kIcLen = 4 + kParts * 17;
// The IC card in the shared reader is one file in the directory common to all cards, and every
// card number uses the same one.
std::string IcPath(const Card& c) { return c.dir + "/iccard.dat"; }

// Accepts only a file of exactly kIcLen bytes that starts with "ICRD". After the header come
// kParts slots of 17 bytes each: a flag byte, then a 16-byte part.
bool ReadIc(const Card& c, uint8_t ic[kIcLen]) {
    std::string data;
    // The size passed to ReadWhole, together with the exact-size check, refuses both short and
    // long files.
    if (!ReadWhole(IcPath(c), &data, kIcLen) || data.size() != kIcLen || data.compare(0, 4, "ICRD"))
        return false;
    memcpy(ic, data.data(), kIcLen);
    OPENSSL_cleanse(data.data(), data.size());
    return true;
}

// ---- system commands ------------------------------------------------------------------------

void WipeAllButDeviceKey(CardState& st, bool keep_people) {
    // A fresh state is built and the kept fields are copied into it, so everything not named here
    // returns to its initial value.
    CardState fresh;
    FreshState(&fresh);
    fresh.deviceKeyLen = st.deviceKeyLen;
    memcpy(fresh.deviceKey, st.deviceKey, sizeof st.deviceKey);
    fresh.initDisabled = st.initDisabled;
    // With keep_people, managers, operators and the operator login survive; otherwise they are
    // cleared as well.
    if (keep_people) {
        memcpy(fresh.manager, st.manager, sizeof st.manager);
        memcpy(fresh.op, st.op, sizeof st.op);
        fresh.operatorLoggedIn = st.operatorLoggedIn;
    }
    // The old state is wiped before the fresh one is copied in, and the temporary copy is wiped
    // afterwards, so no old key bytes are left behind.
    OPENSSL_cleanse(&st, sizeof st);
    st = fresh;
    OPENSSL_cleanse(&fresh, sizeof fresh);
}

// Type 0 clears everything but the device key and the init lock; type 1 also keeps managers and
// operators. Any pending backup or restore file is removed and the user flash is cleared.
uint16_t InitFlash(Card& c, Req& q, Resp&) {
    uint16_t type = q.Word();
    if (!q.End()) return VMRTL_SW_LENGTH;
    if (c.st.initDisabled) return VMRTL_SW_INIT_OFF;
    if (type > 1) return VMRTL_SW_PARAM;
    // The device key survives, so this card can still exchange sync blocks with the cards that
    // share it.
    WipeAllButDeviceKey(c.st, type == 1);
    c.st.flashInit = 1;
    c.st.initType = type;
    // The state change above is saved only when the flash clear succeeds, because RunCardCommand
    // discards the state on a non-zero status.
    unlink(CardFile(c.dir, c.n, ".bak").c_str());
    unlink(CardFile(c.dir, c.n, ".rst").c_str());
    return FlashClear(c.dir, c.n) ? 0 : VMRTL_SW_FAULT;
}

// Sets the flag that makes InitFlash and ManagerInitBegin return VMRTL_SW_INIT_OFF. No command
// shown here clears it, and InitFlash carries it over.
uint16_t DisableInit(Card& c, Req& q, Resp&) {
    if (!q.End()) return VMRTL_SW_LENGTH;
    c.st.initDisabled = 1;
    return 0;
}

// The system master key is built in three steps. Mode 1 starts a new key of zeros. Mode 2 XORs in
// a 16-byte part, given or random, and may be repeated. Mode 3 makes the result current and keeps
// the previous current key as the old one.
uint16_t SetSystemKey(Card& c, Req& q, Resp&) {
    uint16_t mode = q.Word();
    CardState& st = c.st;
    if (mode == 1 || mode == 3) {
        if (!q.End()) return VMRTL_SW_LENGTH;
        if (mode == 1) {
            st.smkNewState = 1;
            OPENSSL_cleanse(st.smkNew, sizeof st.smkNew);
            return 0;
        }
        // Committing needs at least one part mixed in (state 2). A commit straight after mode 1 is
        // a sequence error.
        if (st.smkNewState != 2) return VMRTL_SW_SEQUENCE;
        if (st.smkCurSet) {
            memcpy(st.smkOld, st.smkCur, 16);
            st.smkOldSet = 1;
        }
        memcpy(st.smkCur, st.smkNew, 16);
        st.smkCurSet = 1;
        st.smkNewState = 0;
        OPENSSL_cleanse(st.smkNew, sizeof st.smkNew);
        return 0;
    }
    if (mode != 2) return VMRTL_SW_PARAM;
    uint16_t len = q.Word();
    if (len != 0 && len != 16) return VMRTL_SW_PARAM;
    uint8_t part[16] = {0};
    // With len 16 the part comes from the command; with len 0 it is drawn below from the random
    // source.
    if (len) q.Bytes(part, 16);
    if (!q.End()) return VMRTL_SW_LENGTH;
    // A part is refused until mode 1 has started a new key.
    if (st.smkNewState == 0) return VMRTL_SW_SEQUENCE;
    if (!len) Random(part, 16);
    // XOR lets several holders each give a part without any one of them knowing the result, e.g.
    // parts A then B give A^B.
    for (int i = 0; i < 16; ++i) st.smkNew[i] ^= part[i];
    OPENSSL_cleanse(part, sizeof part);
    st.smkNewState = 2;
    return 0;
}

// Stores a device key of 1..63 bytes, zero-filling the rest of the field. SyncKey derives the sync
// key from it, so cards with the same device key can exchange sync blocks.
uint16_t SetDeviceKey(Card& c, Req& q, Resp&) {
    uint16_t len = q.Word();
    // The length is checked before any bytes are read, so key[63] cannot overflow.
    if (len < 1 || len > 63) return VMRTL_SW_PARAM;
    uint8_t key[63];
    q.Bytes(key, len);
    if (!q.End()) return VMRTL_SW_LENGTH;
    memset(c.st.deviceKey, 0, sizeof c.st.deviceKey);
    memcpy(c.st.deviceKey, key, len);
    c.st.deviceKeyLen = len;
    OPENSSL_cleanse(key, sizeof key);
    return 0;
}

// Response words: flash initialised, number of managers present, init disabled, one existence flag
// per manager slot, one logged-in flag per slot, and the operator login flag.
uint16_t CardStatus(Card& c, Req& q, Resp& r) {
    if (!q.End()) return VMRTL_SW_LENGTH;
    const CardState& st = c.st;
    r.Word(st.flashInit);
    r.Word(PresentManagers(st));
    r.Word(st.initDisabled);
    for (const ManagerSlot& m : st.manager) r.Word(m.exists == 1);
    for (const ManagerSlot& m : st.manager) r.Word(m.exists == 1 && m.loggedIn);
    r.Word(st.operatorLoggedIn);
    return 0;
}

// Returns kCardVersion as a byte string: its length in words, then the words.
uint16_t CardVersion(Card&, Req& q, Resp& r) {
    if (!q.End()) return VMRTL_SW_LENGTH;
    r.String(kCardVersion, sizeof kCardVersion);
    return 0;
}

// ---- managers and operators -----------------------------------------------------------------

uint16_t ManagerLogin(Card& c, Req& q, Resp& r) {
    // Manager number 1..kManagers logs in that manager, and 0 searches all managers for the
    // password. The response is the number of managers logged in after this login.
    uint16_t m = q.Word();
    uint8_t pwd[32];
    size_t len;
    if (!ReadPassword(q, pwd, &len)) return VMRTL_SW_PARAM;
    if (!q.End()) return VMRTL_SW_LENGTH;
    // Checked after the block is read in full, so a bad block reports a length error before a bad
    // number.
    if (m > kManagers) return VMRTL_SW_PARAM;
    CardState& st = c.st;
    int found = -1;
    if (m > 0) {
        if (st.manager[m - 1].exists != 1) return VMRTL_SW_MANAGER;
        if (CheckSecret(st.manager[m - 1].secret, pwd, len)) found = m - 1;
    } else {
        // The first matching manager not yet logged in, else any matching one.
        for (int pass = 0; pass < 2 && found < 0; ++pass)
            for (int i = 0; i < kManagers && found < 0; ++i) {
                const ManagerSlot& s = st.manager[i];
                // The first pass skips managers already logged in, so two managers with the same
                // password log in one after the other with the same command.
                if (s.exists == 1 && (pass == 1 || !s.loggedIn) && CheckSecret(s.secret, pwd, len))
                    found = i;
            }
    }
    OPENSSL_cleanse(pwd, sizeof pwd);
    if (found < 0) return VMRTL_SW_PASSWORD;
    st.manager[found].loggedIn = 1;
    // Any successful login ends the provisional status of every manager, so managers added since
    // then start to count towards the quorum.
    for (ManagerSlot& s : st.manager) s.provisional = 0;
    r.Word(LoggedManagers(st));
    return 0;
}

// Logs out all managers at once; the operator login is left alone.
uint16_t ManagerLogout(Card& c, Req& q, Resp&) {
    if (!q.End()) return VMRTL_SW_LENGTH;
    for (ManagerSlot& s : c.st.manager) s.loggedIn = 0;
    return 0;
}

// Starts the manager initialisation for count managers, 1..kManagers. Every manager slot is wiped
// first, so all earlier managers and their logins are gone.
uint16_t ManagerInitBegin(Card& c, Req& q, Resp&) {
    uint16_t count = q.Word();
    if (!q.End()) return VMRTL_SW_LENGTH;
    if (c.st.initDisabled) return VMRTL_SW_INIT_OFF;
    if (count < 1 || count > kManagers) return VMRTL_SW_PARAM;
    OPENSSL_cleanse(c.st.manager, sizeof c.st.manager);
    c.st.managerInit = 1;
    // ManagerInitEnd later needs exactly this many passwords, for slots 1..count.
    c.st.managerInitCount = count;
    return 0;
}

// The password of one manager during the initialisation: the first card takes its own
// command, every further card the other one.
uint16_t ManagerInitPassword(Card& c, Req& q, Resp&) {
    // 0xC204 is the command for card 0; 0xC20D is the command for every other card. Using the
    // wrong one on a card is a sequence error.
    bool first_card_command = q.code() == 0xC204;
    uint16_t m = q.Word();
    uint8_t pwd[32];
    size_t len;
    if (!ReadPassword(q, pwd, &len)) return VMRTL_SW_PARAM;
    if (!q.End()) return VMRTL_SW_LENGTH;
    if (first_card_command != (c.n == 0)) return VMRTL_SW_SEQUENCE;
    if (!c.st.managerInit) return VMRTL_SW_SEQUENCE;
    if (m < 1 || m > c.st.managerInitCount) return VMRTL_SW_PARAM;
    ManagerSlot& s = c.st.manager[m - 1];
    s = ManagerSlot{};
    // exists 2 marks a password given during initialisation but not yet confirmed; such slots do
    // not count as managers until ManagerInitEnd.
    s.exists = 2;
    SetSecret(&s.secret, pwd, len);
    OPENSSL_cleanse(pwd, sizeof pwd);
    return 0;
}

// Completes the initialisation only when every slot 1..count has a pending password. It then turns
// them all into real managers at once; a missing one leaves everything pending.
uint16_t ManagerInitEnd(Card& c, Req& q, Resp&) {
    if (!q.End()) return VMRTL_SW_LENGTH;
    if (!c.st.managerInit) return VMRTL_SW_SEQUENCE;
    for (uint32_t i = 0; i < c.st.managerInitCount; ++i)
        if (c.st.manager[i].exists != 2) return VMRTL_SW_SEQUENCE;
    for (uint32_t i = 0; i < c.st.managerInitCount; ++i) c.st.manager[i].exists = 1;
    c.st.managerInit = 0;
    return 0;
}

// Adds a manager to an empty slot as provisional, so it does not change the quorum AdminOk needs
// until some manager logs in again.
uint16_t AddManager(Card& c, Req& q, Resp&) {
    uint16_t m = q.Word();
    uint8_t pwd[32];
    size_t len;
    if (!ReadPassword(q, pwd, &len)) return VMRTL_SW_PARAM;
    if (!q.End()) return VMRTL_SW_LENGTH;
    if (m < 1 || m > kManagers) return VMRTL_SW_PARAM;
    ManagerSlot& s = c.st.manager[m - 1];
    // Any non-zero exists, including a slot pending initialisation, counts as taken.
    if (s.exists) return VMRTL_SW_MANAGER;
    s = ManagerSlot{};
    s.exists = 1;
    s.provisional = 1;
    SetSecret(&s.secret, pwd, len);
    OPENSSL_cleanse(pwd, sizeof pwd);
    return 0;
}

// Wipes a confirmed manager's slot; pending or empty slots are refused.
uint16_t DelManager(Card& c, Req& q, Resp&) {
    uint16_t m = q.Word();
    if (!q.End()) return VMRTL_SW_LENGTH;
    if (m < 1 || m > kManagers) return VMRTL_SW_PARAM;
    if (c.st.manager[m - 1].exists != 1) return VMRTL_SW_MANAGER;
    OPENSSL_cleanse(&c.st.manager[m - 1], sizeof(ManagerSlot));
    return 0;
}

// The block carries both lengths first, then the old and the new password. Lengths are checked
// before the bytes are read so the buffers cannot overflow.
uint16_t ChangeManagerPassword(Card& c, Req& q, Resp&) {
    uint16_t m = q.Word();
    uint16_t old_len = q.Word(), new_len = q.Word();
    if (old_len < 1 || old_len > 32 || new_len < 1 || new_len > 32) return VMRTL_SW_PARAM;
    uint8_t old_pwd[32], new_pwd[32];
    q.Bytes(old_pwd, old_len);
    q.Bytes(new_pwd, new_len);
    if (!q.End()) return VMRTL_SW_LENGTH;
    if (m < 1 || m > kManagers) return VMRTL_SW_PARAM;
    ManagerSlot& s = c.st.manager[m - 1];
    uint16_t sw = 0;
    // The new password is set only when the old one matches the stored hash; it needs no admin
    // quorum.
    if (s.exists != 1)
        sw = VMRTL_SW_MANAGER;
    else if (!CheckSecret(s.secret, old_pwd, old_len))
        sw = VMRTL_SW_PASSWORD;
    else
        SetSecret(&s.secret, new_pwd, new_len);
    OPENSSL_cleanse(old_pwd, sizeof old_pwd);
    OPENSSL_cleanse(new_pwd, sizeof new_pwd);
    return sw;
}

// Logs the operator in when any operator's password matches. With no operator on the card, any
// password, even an empty one, succeeds.
uint16_t OperatorLogin(Card& c, Req& q, Resp&) {
    uint16_t len = q.Word();
    if (len > 32) return VMRTL_SW_PARAM;
    uint8_t pwd[32];
    q.Bytes(pwd, len);
    if (!q.End()) return VMRTL_SW_LENGTH;
    bool any = false, ok = false;
    for (const OperatorSlot& o : c.st.op) {
        if (!o.exists) continue;
        any = true;
        // A zero-length password never matches an existing operator.
        if (len > 0 && CheckSecret(o.secret, pwd, len)) ok = true;
    }
    OPENSSL_cleanse(pwd, sizeof pwd);
    if (any && !ok) return VMRTL_SW_PASSWORD;
    c.st.operatorLoggedIn = 1;
    return 0;
}

uint16_t OperatorLogout(Card& c, Req& q, Resp&) {
    if (!q.End()) return VMRTL_SW_LENGTH;
    c.st.operatorLoggedIn = 0;
    return 0;
}

// 0xC20B replaces all operators with this one and logs the operator out. 0xC20C adds the password
// in the first free slot and gives VMRTL_SW_FULL when none is left.
uint16_t OperatorPassword(Card& c, Req& q, Resp&) {
    uint8_t pwd[32];
    size_t len;
    if (!ReadPassword(q, pwd, &len)) return VMRTL_SW_PARAM;
    if (!q.End()) return VMRTL_SW_LENGTH;
    OperatorSlot* slot = nullptr;
    if (q.code() == 0xC20B) {  // initialise: the new password replaces every operator
        OPENSSL_cleanse(c.st.op, sizeof c.st.op);
        c.st.operatorLoggedIn = 0;
        slot = &c.st.op[0];
    } else {
        for (OperatorSlot& o : c.st.op)
            if (!o.exists && !slot) slot = &o;
    }
    if (!slot) {
        OPENSSL_cleanse(pwd, sizeof pwd);
        return VMRTL_SW_FULL;
    }
    slot->exists = 1;
    SetSecret(&slot->secret, pwd, len);
    OPENSSL_cleanse(pwd, sizeof pwd);
    return 0;
}

// ---- key storage ----------------------------------------------------------------------------

uint16_t PutRsa(Card& c, Req& q, Resp&) {
    // Stores a private record supplied by the host. Checks run in order: block length, then index,
    // bits, the record's own bit count, and the real size of its modulus.
    uint16_t index = q.Word(), bits = q.Word();
    uint8_t record[kPrivateRecord];
    q.Bytes(record, sizeof record);
    uint16_t sw = 0;
    if (!q.End())
        sw = VMRTL_SW_LENGTH;
    else if (!ValidRsaIndex(index) || !ValidBits(bits) || RecordBits(record) != bits ||
             RsaModulusBits(record) != bits)
        sw = VMRTL_SW_PARAM;
    else {
        // The slot array is indexed by the command's index directly.
        c.st.rsa[index].present = 1;
        memcpy(c.st.rsa[index].record, record, sizeof record);
    }
    OPENSSL_cleanse(record, sizeof record);
    return sw;
}

// Copies the whole slot, present flag and record, onto the target and overwrites whatever was
// there.
uint16_t CopyRsa(Card& c, Req& q, Resp&) {
    uint16_t from = q.Word(), to = q.Word();
    if (!q.End()) return VMRTL_SW_LENGTH;
    if (!ValidRsaIndex(from) || !ValidRsaIndex(to) || from == to) return VMRTL_SW_PARAM;
    if (!c.st.rsa[from].present) return VMRTL_SW_NO_KEY;
    c.st.rsa[to] = c.st.rsa[from];
    return 0;
}

// Wipes the whole slot, so present is cleared along with the key bytes.
uint16_t DelRsa(Card& c, Req& q, Resp&) {
    uint16_t index = q.Word();
    if (!q.End()) return VMRTL_SW_LENGTH;
    if (!ValidRsaIndex(index)) return VMRTL_SW_PARAM;
    if (!c.st.rsa[index].present) return VMRTL_SW_NO_KEY;
    OPENSSL_cleanse(&c.st.rsa[index], sizeof(RsaSlot));
    return 0;
}

uint16_t GetRsaPublic(Card& c, Req& q, Resp& r) {
    uint16_t index = q.Word();
    if (!q.End()) return VMRTL_SW_LENGTH;
    if (!ValidRsaIndex(index)) return VMRTL_SW_PARAM;
    if (!c.st.rsa[index].present) return VMRTL_SW_NO_KEY;
    // Only the leading kPublicRecord bytes are sent, so d and the CRT parts after them never leave
    // the card.
    r.String(c.st.rsa[index].record, kPublicRecord);  // bits, modulus, exponent lead the record
    return 0;
}

// The symmetric key lengths a slot may hold: 8, 16, 24 or 32 bytes.
bool SymLenOk(uint32_t len) { return len == 8 || len == 16 || len == 24 || len == 32; }

// Stores a symmetric key in slot 1..100, first resetting the slot so no bytes of a longer earlier
// key remain.
uint16_t PutSym(Card& c, Req& q, Resp&) {
    uint16_t index = q.Word(), len = q.Word();
    // The length is checked before any bytes are read, so key[32] cannot overflow.
    if (!SymLenOk(len)) return VMRTL_SW_PARAM;
    uint8_t key[32];
    q.Bytes(key, len);
    if (!q.End()) return VMRTL_SW_LENGTH;
    if (index < 1 || index > 100) return VMRTL_SW_PARAM;
    SymSlot& s = c.st.sym[index];
    s = SymSlot{};
    s.present = 1;
    s.len = static_cast<uint8_t>(len);
    memcpy(s.key, key, len);
    OPENSSL_cleanse(key, sizeof key);
    return 0;
}

uint16_t DelSym(Card& c, Req& q, Resp&) {
    uint16_t index = q.Word();
    if (!q.End()) return VMRTL_SW_LENGTH;
    if (index < 1 || index > 100) return VMRTL_SW_PARAM;
    if (!c.st.sym[index].present) return VMRTL_SW_NO_KEY;
    OPENSSL_cleanse(&c.st.sym[index], sizeof(SymSlot));
    return 0;
}

// Returns the key length as a word, then the key as a byte string; the table lets this run only
// with the admin quorum.
uint16_t GetSym(Card& c, Req& q, Resp& r) {
    uint16_t index = q.Word();
    if (!q.End()) return VMRTL_SW_LENGTH;
    if (index < 1 || index > 100) return VMRTL_SW_PARAM;
    const SymSlot& s = c.st.sym[index];
    if (!s.present) return VMRTL_SW_NO_KEY;
    r.Word(s.len);
    r.String(s.key, s.len);
    return 0;
}

// Kind 1 asks about an RSA slot and returns present plus bits; kind 2 asks about a symmetric slot
// and returns present plus length. An absent key gives 0 for the size.
uint16_t KeyStatus(Card& c, Req& q, Resp& r) {
    uint16_t kind = q.Word(), index = q.Word();
    if (!q.End()) return VMRTL_SW_LENGTH;
    if (kind == 1) {
        if (!ValidRsaIndex(index)) return VMRTL_SW_PARAM;
        const RsaSlot& s = c.st.rsa[index];
        r.Word(s.present);
        r.Word(s.present ? RecordBits(s.record) : 0);
        return 0;
    }
    if (kind == 2) {
        if (index < 1 || index > 100) return VMRTL_SW_PARAM;
        r.Word(c.st.sym[index].present);
        r.Word(c.st.sym[index].present ? c.st.sym[index].len : 0);
        return 0;
    }
    return VMRTL_SW_PARAM;
}

// Returns 2 bytes for every word requested, up to 1000 words (2000 bytes).
uint16_t RandomData(Card&, Req& q, Resp& r) {
    uint16_t words = q.Word();
    if (!q.End()) return VMRTL_SW_LENGTH;
    if (words < 1 || words > 1000) return VMRTL_SW_PARAM;
    uint8_t buf[2000];
    if (!Random(buf, 2u * words)) return VMRTL_SW_CRYPTO;
    r.String(buf, 2u * words);
    OPENSSL_cleanse(buf, sizeof buf);
    return 0;
}

// ---- RSA ------------------------------------------------------------------------------------

uint16_t ReadGenerateParams(Req& q, uint16_t* bits, uint8_t e[4], size_t* e_len) {
    *bits = q.Word();
    *e_len = q.Word();
    // The exponent is 1..4 big-endian bytes; RsaGenerate also refuses it when it is even or equal
    // to 1.
    if (*e_len < 1 || *e_len > 4) return VMRTL_SW_PARAM;
    q.Bytes(e, *e_len);
    if (!q.End()) return VMRTL_SW_LENGTH;
    // The block is checked as complete before the bit count, so a length error takes precedence.
    return ValidBits(*bits) ? 0 : VMRTL_SW_PARAM;
}

// Generates a key into a stored slot, overwriting any key there, and returns only its public part.
uint16_t GenerateStored(Card& c, Req& q, Resp& r) {
    uint16_t index = q.Word(), bits;
    uint8_t e[4];
    size_t e_len;
    uint16_t sw = ReadGenerateParams(q, &bits, e, &e_len);
    if (sw) return sw;
    if (!ValidRsaIndex(index)) return VMRTL_SW_PARAM;
    RsaSlot& s = c.st.rsa[index];
    if (!RsaGenerate(bits, e, e_len, s.record)) return VMRTL_SW_CRYPTO;
    s.present = 1;
    r.String(s.record, kPublicRecord);
    return 0;
}

// Index 0 or 6 generates a key for the host without storing it. The response carries the public
// part, then the full private record, which is wiped from the card's memory afterwards.
uint16_t GenerateHost(Card&, Req& q, Resp& r) {
    uint16_t index = q.Word(), bits;
    uint8_t e[4];
    size_t e_len;
    uint16_t sw = ReadGenerateParams(q, &bits, e, &e_len);
    if (sw) return sw;
    if (index != 0 && index != 6) return VMRTL_SW_PARAM;
    uint8_t record[kPrivateRecord];
    if (!RsaGenerate(bits, e, e_len, record)) return VMRTL_SW_CRYPTO;
    r.String(record, kPublicRecord);
    r.String(record, kPrivateRecord);
    OPENSSL_cleanse(record, sizeof record);
    return 0;
}

// Data of a raw RSA command: length in words, then the data; must be the modulus length.
bool ReadRsaData(Req& q, uint32_t bits, uint8_t data[256]) {
    // The data must be exactly one modulus long: 1024 bits need 64 words (128 bytes) and 2048 bits
    // need 128 words (256 bytes). A mismatch marks the block bad so End() fails.
    uint16_t words = q.Word();
    if (words * 16u != bits) {
        q.bad = true;
        return false;
    }
    q.Bytes(data, words * 2u);
    return q.End();
}

// Index 0 carries bits, a 256-byte modulus and a 256-byte exponent in the command; any other index
// uses a stored slot. The data comes last either way.
uint16_t RsaPublicOp(Card& c, Req& q, Resp& r) {
    uint16_t index = q.Word();
    uint8_t n[256], e[256], data[256], out[256];
    uint32_t bits;
    if (index == 0) {
        bits = q.Word();
        q.Bytes(n, 256);
        q.Bytes(e, 256);
        // The bit count is checked after n and e are read, so a bad block still reads in full
        // before it is refused.
        if (!ValidBits(bits)) return VMRTL_SW_PARAM;
    } else {
        if (!ValidRsaIndex(index)) return VMRTL_SW_PARAM;  // the host key goes as index 0
        const RsaSlot& s = c.st.rsa[index];
        if (!s.present) return VMRTL_SW_NO_KEY;
        bits = RecordBits(s.record);
        memcpy(n, s.record + 4, 256);
        memcpy(e, s.record + 260, 256);
    }
    if (!ReadRsaData(q, bits, data)) return VMRTL_SW_LENGTH;
    // RsaPublic fails when the data is not below the modulus, which gives VMRTL_SW_CRYPTO.
    if (!RsaPublic(n, e, data, bits / 8, out)) return VMRTL_SW_CRYPTO;
    r.String(out, bits / 8);
    return 0;
}

// Private operation (0xC404 with a stored key or index 0, 0xC405 with the host key index 6).
uint16_t RsaPrivateOp(Card& c, Req& q, Resp& r) {
    // 0xC404 with index 0, and 0xC405 with index 6, carry the whole private record in the command.
    // 0xC404 with a stored index 1..100 uses the card's key and needs the operator login.
    bool host = q.code() == 0xC405;
    uint16_t index = q.Word();
    uint8_t record[kPrivateRecord], data[256], out[256];
    uint16_t sw = 0;
    bool carried = host ? index == 6 : index == 0;
    if (carried) {
        q.Bytes(record, sizeof record);
    } else if (host || !ValidRsaIndex(index)) {
        return VMRTL_SW_PARAM;
    } else {
        if (!OperatorOk(c.st)) return VMRTL_SW_DENIED;
        if (!c.st.rsa[index].present) return VMRTL_SW_NO_KEY;
        memcpy(record, c.st.rsa[index].record, sizeof record);
    }
    uint32_t bits = RecordBits(record);
    // A carried record must really have the modulus size it claims; a stored record was checked
    // when it was put or generated.
    if (!ValidBits(bits) || (carried && RsaModulusBits(record) != static_cast<int>(bits)))
        sw = VMRTL_SW_PARAM;
    else if (!ReadRsaData(q, bits, data))
        sw = VMRTL_SW_LENGTH;
    else if (!RsaPrivate(record, data, bits / 8, out))
        sw = VMRTL_SW_CRYPTO;
    else
        r.String(out, bits / 8);
    // The private record copy and the result are wiped on every path, success included.
    OPENSSL_cleanse(record, sizeof record);
    OPENSSL_cleanse(out, sizeof out);
    return sw;
}

// ---- symmetric ciphers ----------------------------------------------------------------------

// Key length a symmetric algorithm takes (0: not this one).
bool AlgKeyOk(int alg, size_t len) {
    // Key lengths each algorithm accepts, matching EcbCipher in the crypto code.
    switch (alg) {
        case 1: return len == 8;
        case 2: return len == 16;
        case 3: return len == 24;
        case 4: return len == 16 || len == 24 || len == 32;
        default: return false;
    }
}

uint16_t SymCipher(Card& c, Req& q, Resp& r) {
    bool encrypt = q.code() == 0xC411;
    uint16_t alg = q.Word(), index = q.Word(), key_len = q.Word();
    uint8_t key[32] = {0};
    if (alg < 1 || alg > 4) return VMRTL_SW_PARAM;
    if (index == 0) {
        if (!AlgKeyOk(alg, key_len)) return VMRTL_SW_PARAM;
        q.Bytes(key, key_len);
    } else {
        if (key_len != 0 || index > 100) return VMRTL_SW_PARAM;
        const SymSlot& s = c.st.sym[index];
        if (!s.present) return VMRTL_SW_NO_KEY;
        key_len = s.len;
        memcpy(key, s.key, s.len);
        // A stored 16-byte key K1||K2 used with triple DES becomes K1||K2||K1, because bytes 0..7
        // are copied to 16..23.
        if (alg == 3 && key_len == 16) {  // two-key triple DES
            memcpy(key + 16, key, 8);
            key_len = 24;
        }
        if (!AlgKeyOk(alg, key_len)) return VMRTL_SW_PARAM;
    }
    uint16_t words = q.Word();
    // The data must be whole cipher blocks: 8 bytes for the DES family and 16 for AES, e.g. 4
    // words (8 bytes) pass for DES but fail for AES.
    size_t block = alg == 1 || alg == 3 ? 8 : 16;
    uint16_t sw = 0;
    uint8_t data[2000], out[2000];
    if (words < 1 || words > 1000 || (2u * words) % block != 0) {
        sw = VMRTL_SW_PARAM;
    } else {
        q.Bytes(data, 2u * words);
        if (!q.End())
            sw = VMRTL_SW_LENGTH;
        else if (index != 0 && !OperatorOk(c.st))
            sw = VMRTL_SW_DENIED;
        else if (!Ecb(alg, key, key_len, encrypt, data, 2u * words, out))
            sw = VMRTL_SW_CRYPTO;
        else
            r.String(out, 2u * words);
    }
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(data, sizeof data);
    OPENSSL_cleanse(out, sizeof out);
    return sw;
}

// 0xC421 and 0xC422 encrypt and decrypt with the current system master key; 0xC423 and 0xC424 do
// the same with the old one. Each uses AES-128 ECB.
uint16_t SystemKeyMessage(Card& c, Req& q, Resp& r) {
    uint16_t code = q.code();
    bool encrypt = code == 0xC421 || code == 0xC423;
    bool old = code == 0xC423 || code == 0xC424;
    uint16_t words = q.Word();
    // Multiples of 8 words are 16-byte blocks, as AES needs.
    if (words < 1 || words > 1000 || words % 8 != 0) return VMRTL_SW_PARAM;
    uint8_t data[2000], out[2000];
    q.Bytes(data, 2u * words);
    if (!q.End()) return VMRTL_SW_LENGTH;
    if (old ? !c.st.smkOldSet : !c.st.smkCurSet) return VMRTL_SW_NO_KEY;
    uint16_t sw = 0;
    if (!Ecb(2, old ? c.st.smkOld : c.st.smkCur, 16, encrypt, data, 2u * words, out))
        sw = VMRTL_SW_CRYPTO;
    else
        r.String(out, 2u * words);
    OPENSSL_cleanse(data, sizeof data);
    OPENSSL_cleanse(out, sizeof out);
    return sw;
}

// ---- user flash -----------------------------------------------------------------------------

bool FlashRange(uint16_t page, uint16_t offset, uint16_t count) {
    // Offsets and counts are in words. A read may not cross the 4096-byte page, since offset +
    // count stays within 2048 words. Example: page 1, offset 10, count 4 covers bytes 4116..4123.
    return page < kFlashBytes / 4096 && count >= 1 && count <= 1024 && offset + count <= 2048;
}

uint16_t FlashReadCmd(Card& c, Req& q, Resp& r) {
    uint16_t page = q.Word(), offset = q.Word(), count = q.Word();
    if (!q.End()) return VMRTL_SW_LENGTH;
    if (!FlashRange(page, offset, count)) return VMRTL_SW_PARAM;
    uint8_t buf[2048];
    // The byte address is page * 4096 plus twice the word offset.
    if (!FlashRead(c.dir, c.n, page * 4096u + offset * 2u, buf, count * 2u)) return VMRTL_SW_FAULT;
    r.String(buf, count * 2u);
    return 0;
}

uint16_t FlashWriteCmd(Card& c, Req& q, Resp&) {
    uint16_t page = q.Word(), offset = q.Word(), count = q.Word();
    // The count is checked before reading so buf[2048] holds at most 1024 words; the page and
    // offset are checked afterwards.
    if (count > 1024) return VMRTL_SW_PARAM;
    uint8_t buf[2048];
    q.Bytes(buf, count * 2u);
    if (!q.End()) return VMRTL_SW_LENGTH;
    if (!FlashRange(page, offset, count)) return VMRTL_SW_PARAM;
    return FlashWrite(c.dir, c.n, page * 4096u + offset * 2u, buf, count * 2u) ? 0 : VMRTL_SW_FAULT;
}

// ---- synchronisation ------------------------------------------------------------------------

// Sync block: 'S' 'Y' kind index length(2, big-endian) | sealed payload | pad to even.
constexpr size_t kSyncHeader = 6;

// Every card with the same device key derives the same sync key, so one card's sealed block opens
// only on such cards.
void SyncKey(const CardState& st, uint8_t key[16]) {
    DeriveKey("VMRTL-SYNC", st.deviceKey, st.deviceKeyLen, key);
}

// Payload of a kind/index from this card; false when there is nothing to send.
bool SyncPayload(const CardState& st, int kind, int index, std::string* p) {
    // Kind 0 is a confirmed manager's provisional flag and password hash. Kind 1 is a stored RSA
    // record. Kind 2 is the new system master key once it has at least one part. Kind 3 is all
    // operator slots.
    switch (kind) {
        case 0: {
            if (index < 1 || index > kManagers || st.manager[index - 1].exists != 1) return false;
            const ManagerSlot& m = st.manager[index - 1];
            p->push_back(static_cast<char>(m.provisional));
            p->append(reinterpret_cast<const char*>(&m.secret), sizeof m.secret);
            return true;
        }
        case 1:
            if (!ValidRsaIndex(index) || !st.rsa[index].present) return false;
            p->assign(reinterpret_cast<const char*>(st.rsa[index].record), kPrivateRecord);
            return true;
        case 2:
            if (index != 0 || st.smkNewState != 2) return false;
            p->assign(reinterpret_cast<const char*>(st.smkNew), 16);
            return true;
        case 3:
            if (index != 0) return false;
            p->assign(reinterpret_cast<const char*>(st.op), sizeof st.op);
            return true;
        default:
            return false;
    }
}

// Seals the payload for kind and index under the sync key. The 6-byte header is both the start of
// the block and the authenticated extra data, so its kind, index and length cannot be changed
// unnoticed.
uint16_t SyncRecv(Card& c, Req& q, Resp& r) {
    uint16_t kind = q.Word(), index = q.Word();
    if (!q.End()) return VMRTL_SW_LENGTH;
    std::string payload, sealed;
    if (kind > 3) return VMRTL_SW_PARAM;
    if (!SyncPayload(c.st, kind, index, &payload)) return VMRTL_SW_NO_KEY;
    uint8_t head[kSyncHeader] = {'S', 'Y', static_cast<uint8_t>(kind), static_cast<uint8_t>(index),
                                 static_cast<uint8_t>(payload.size() >> 8),
                                 static_cast<uint8_t>(payload.size())};
    uint8_t key[16];
    SyncKey(c.st, key);
    bool ok = Seal(key, head, sizeof head, reinterpret_cast<const uint8_t*>(payload.data()),
                   payload.size(), &sealed);
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(payload.data(), payload.size());
    if (!ok) return VMRTL_SW_CRYPTO;
    std::string block(reinterpret_cast<const char*>(head), sizeof head);
    block += sealed;
    // Padded to an even length so it travels as whole words; SyncSend allows the pad byte.
    if (block.size() % 2) block.push_back('\0');
    r.String(reinterpret_cast<const uint8_t*>(block.data()), block.size());
    return 0;
}

// Checks the header against the command's kind and index, then opens the sealed part. Only an
// authenticated payload of the expected size changes the state.
uint16_t SyncSend(Card& c, Req& q, Resp&) {
    uint16_t kind = q.Word(), index = q.Word(), len = q.Word();
    if (len > 2048) return VMRTL_SW_PARAM;
    uint8_t block[2048];
    q.Bytes(block, len);
    if (!q.End()) return VMRTL_SW_LENGTH;
    // 34 is the header plus an empty sealed payload (12 nonce bytes and 16 tag bytes). A kind or
    // index above 255 can never match its header byte.
    if (len < kSyncHeader + 28 || block[0] != 'S' || block[1] != 'Y' || block[2] != kind ||
        block[3] != index)
        return VMRTL_SW_SYNC;
    size_t plen = static_cast<size_t>(block[4]) << 8 | block[5];
    // The declared payload length must fit in the block: a payload of 100 bytes needs 6 + 12 + 100
    // + 16 = 134 bytes, and one pad byte more is allowed.
    if (kSyncHeader + 12 + plen + 16 > len) return VMRTL_SW_SYNC;
    uint8_t key[16];
    SyncKey(c.st, key);
    std::string p;
    bool ok = Open(key, block, kSyncHeader, block + kSyncHeader, 12 + plen + 16, &p);
    OPENSSL_cleanse(key, sizeof key);
    if (!ok) return VMRTL_SW_SYNC;
    CardState& st = c.st;
    uint16_t sw = 0;
    switch (kind) {
        case 0:
            if (index < 1 || index > kManagers || p.size() != 1 + sizeof(Secret)) {
                sw = VMRTL_SW_SYNC;
            } else {
                ManagerSlot& m = st.manager[index - 1];
                // A manager already present keeps its login status across the update; a newly
                // created one starts logged out.
                uint8_t logged = m.exists == 1 ? m.loggedIn : 0;
                m = ManagerSlot{};
                m.exists = 1;
                m.provisional = static_cast<uint8_t>(p[0]);
                m.loggedIn = logged;
                memcpy(&m.secret, p.data() + 1, sizeof m.secret);
            }
            break;
        case 1:
            if (!ValidRsaIndex(index) || p.size() != kPrivateRecord) {
                sw = VMRTL_SW_SYNC;
            } else {
                st.rsa[index].present = 1;
                memcpy(st.rsa[index].record, p.data(), kPrivateRecord);
            }
            break;
        case 2:
            // A received master key part needs a key building that has already started with mode 1
            // on this card.
            if (p.size() != 16)
                sw = VMRTL_SW_SYNC;
            else if (st.smkNewState == 0)
                sw = VMRTL_SW_SEQUENCE;
            else {
                memcpy(st.smkNew, p.data(), 16);
                st.smkNewState = 2;
            }
            break;
        case 3:
            if (p.size() != sizeof st.op) {
                sw = VMRTL_SW_SYNC;
            } else {
                memcpy(st.op, p.data(), sizeof st.op);
                // New operator passwords end any current operator login.
                st.operatorLoggedIn = 0;
            }
            break;
        default:
            sw = VMRTL_SW_PARAM;
    }
    OPENSSL_cleanse(p.data(), p.size());
    OPENSSL_cleanse(block, sizeof block);
    return sw;
}

// ---- backup and restore ---------------------------------------------------------------------

constexpr int kBlock = 1024;
// One bit per key part; an exported or imported mask must equal this before the backup or restore
// may go on.
constexpr uint32_t kAllParts = (1u << kParts) - 1;

// The backup key comes from all kParts parts together, so it needs every part from the IC card.
void BackupKey(const uint8_t parts[kParts][16], uint8_t key[16]) {
    DeriveKey("VMRTL-BACKUP", &parts[0][0], kParts * 16, key);
}

// Card information in the clear: "VMCI", kind, RSA keys, symmetric keys, system master
// keys, and for kind 2 the user flash.
bool SerializeCardInfo(const Card& c, int kind, std::string* out) {
    // Layout: "VMCI" and the kind. Then a count and per key the index and private record. Then a
    // count and per key the index, length and all 32 key bytes. Then a flag byte (1 current, 2
    // old) with both master keys, and for kind 2 the whole user flash.
    const CardState& st = c.st;
    out->assign("VMCI");
    out->push_back(static_cast<char>(kind));
    std::string rsa, sym;
    int nrsa = 0, nsym = 0;
    for (int i = 1; i <= 100; ++i) {
        if (st.rsa[i].present) {
            rsa.push_back(static_cast<char>(i));
            rsa.append(reinterpret_cast<const char*>(st.rsa[i].record), kPrivateRecord);
            ++nrsa;
        }
        if (st.sym[i].present) {
            sym.push_back(static_cast<char>(i));
            sym.push_back(static_cast<char>(st.sym[i].len));
            sym.append(reinterpret_cast<const char*>(st.sym[i].key), 32);
            ++nsym;
        }
    }
    // The counts are single bytes; there are at most 100 keys of each sort, so they fit.
    out->push_back(static_cast<char>(nrsa));
    *out += rsa;
    out->push_back(static_cast<char>(nsym));
    *out += sym;
    out->push_back(static_cast<char>((st.smkCurSet ? 1 : 0) | (st.smkOldSet ? 2 : 0)));
    out->append(reinterpret_cast<const char*>(st.smkCur), 16);
    out->append(reinterpret_cast<const char*>(st.smkOld), 16);
    OPENSSL_cleanse(rsa.data(), rsa.size());
    OPENSSL_cleanse(sym.data(), sym.size());
    if (kind == 2) {
        std::string flash(kFlashBytes, '\0');
        if (!FlashRead(c.dir, c.n, 0, reinterpret_cast<uint8_t*>(flash.data()), kFlashBytes))
            return false;
        *out += flash;
    }
    return true;
}

// Applies card information to the state (and flash); false when it does not parse.
bool ApplyCardInfo(Card& c, const std::string& in) {
    // Parses into a copy of the state and assigns it only at the end, so a block that does not
    // parse changes no keys.
    const auto* p = reinterpret_cast<const uint8_t*>(in.data());
    size_t len = in.size(), pos = 5;
    if (len < 6 || memcmp(p, "VMCI", 4) != 0 || (p[4] != 1 && p[4] != 2)) return false;
    int kind = p[4];
    StatePtr st(new CardState(c.st));
    // Every RSA and symmetric slot is emptied first, so after a restore the card holds exactly the
    // keys in the backup.
    for (RsaSlot& s : st->rsa) s = RsaSlot{};
    for (SymSlot& s : st->sym) s = SymSlot{};
    size_t n = p[pos++];
    for (size_t i = 0; i < n; ++i) {
        // Each RSA entry needs its index byte plus a whole private record before it is read.
        if (pos + 1 + kPrivateRecord > len) return false;
        int index = p[pos];
        if (!ValidRsaIndex(index)) return false;
        st->rsa[index].present = 1;
        memcpy(st->rsa[index].record, p + pos + 1, kPrivateRecord);
        pos += 1 + kPrivateRecord;
    }
    // The symmetric count byte must be there.
    if (pos >= len) return false;
    n = p[pos++];
    for (size_t i = 0; i < n; ++i) {
        if (pos + 2 + 32 > len) return false;
        int index = p[pos];
        if (index < 1 || index > 100 || !SymLenOk(p[pos + 1])) return false;
        st->sym[index].present = 1;
        st->sym[index].len = p[pos + 1];
        memcpy(st->sym[index].key, p + pos + 2, 32);
        pos += 2 + 32;
    }
    // The flag byte and two 16-byte keys take 33 bytes.
    if (pos + 33 > len) return false;
    st->smkCurSet = p[pos] & 1;
    st->smkOldSet = (p[pos] >> 1) & 1;
    memcpy(st->smkCur, p + pos + 1, 16);
    memcpy(st->smkOld, p + pos + 17, 16);
    pos += 33;
    if (kind == 2) {
        // The flash must be the exact remaining length, and kind 1 may carry nothing after the
        // master keys; any leftover bytes are refused.
        if (pos + kFlashBytes != len) return false;
        if (!FlashWrite(c.dir, c.n, 0, p + pos, kFlashBytes)) return false;
    } else if (pos != len) {
        return false;
    }
    c.st = *st;
    return true;
}

// Clears all backup progress and parts and removes the sealed backup file.
void EndBackup(Card& c) {
    c.st.bkState = c.st.bkExported = c.st.bkKind = c.st.bkBlocks = c.st.bkLen = 0;
    OPENSSL_cleanse(c.st.bkParts, sizeof c.st.bkParts);
    unlink(CardFile(c.dir, c.n, ".bak").c_str());
}

// Clears all restore progress and parts and removes the received data file.
void EndRestore(Card& c) {
    CardState& st = c.st;
    st.rsState = st.rsImported = st.rsBlocks = st.rsReceived = st.rsLen = 0;
    st.rsGeneration = st.rsKind = 0;
    OPENSSL_cleanse(st.rsParts, sizeof st.rsParts);
    unlink(CardFile(c.dir, c.n, ".rst").c_str());
}

// Any earlier backup is dropped, then kParts random 16-byte parts are drawn as the pieces of the
// new backup key.
uint16_t BackupBegin(Card& c, Req& q, Resp&) {
    if (!q.End()) return VMRTL_SW_LENGTH;
    EndBackup(c);
    if (!Random(&c.st.bkParts[0][0], sizeof c.st.bkParts)) return VMRTL_SW_CRYPTO;
    c.st.bkState = 1;
    return 0;
}

// Writes one part into its slot on the IC card in the reader and marks the slot used. The bits
// collected in bkExported show which parts have gone out.
uint16_t BackupExportPart(Card& c, Req& q, Resp&) {
    uint16_t part = q.Word();
    if (!q.End()) return VMRTL_SW_LENGTH;
    if (part < 1 || part > kParts) return VMRTL_SW_PARAM;
    if (c.st.bkState == 0) return VMRTL_SW_SEQUENCE;
    uint8_t ic[kIcLen];
    if (!ReadIc(c, ic)) return VMRTL_SW_IC_CARD;
    // Part k lives at offset 4 + (k - 1) * 17, e.g. part 2 at 21: the flag byte, then 16 bytes.
    uint8_t* slot = ic + 4 + (part - 1) * 17;
    slot[0] = 1;
    memcpy(slot + 1, c.st.bkParts[part - 1], 16);
    bool ok = WriteWhole(IcPath(c), ic, sizeof ic);
    OPENSSL_cleanse(ic, sizeof ic);
    if (!ok) return VMRTL_SW_IC_CARD;
    c.st.bkExported |= 1u << (part - 1);
    return 0;
}

// Block 0 seals the card information and reports kind, generation, block count, block size and the
// length in two halves. Blocks 1..n then return the sealed file in 1024-byte pieces.
uint16_t BackupBlock(Card& c, Req& q, Resp& r) {
    uint16_t kind = q.Word(), block = q.Word();
    if (!q.End()) return VMRTL_SW_LENGTH;
    CardState& st = c.st;
    if (kind != 1 && kind != 2) return VMRTL_SW_PARAM;
    // Nothing is released until every part is on an IC card.
    if (st.bkState == 0 || st.bkExported != kAllParts) return VMRTL_SW_SEQUENCE;
    std::string bak = CardFile(c.dir, c.n, ".bak");
    if (block == 0) {
        std::string plain, sealed;
        if (!SerializeCardInfo(c, kind, &plain)) return VMRTL_SW_FAULT;
        // The extra data 'B' plus the kind binds the kind to the seal, so RestoreEnd opens it only
        // with the same kind.
        uint8_t key[16], aad[2] = {'B', static_cast<uint8_t>(kind)};
        BackupKey(st.bkParts, key);
        bool ok = Seal(key, aad, sizeof aad, reinterpret_cast<const uint8_t*>(plain.data()),
                       plain.size(), &sealed);
        OPENSSL_cleanse(key, sizeof key);
        OPENSSL_cleanse(plain.data(), plain.size());
        if (!ok || !WriteWhole(bak, sealed.data(), sealed.size())) return VMRTL_SW_FAULT;
        st.bkState = 2;
        st.bkKind = kind;
        st.bkLen = static_cast<uint32_t>(sealed.size());
        // Rounds up: 2500 bytes give 3 blocks.
        st.bkBlocks = (st.bkLen + kBlock - 1) / kBlock;
        r.Word(kind);
        r.Word(kGeneration);
        r.Word(st.bkBlocks);
        r.Word(kBlock);
        r.Word(st.bkLen >> 16);
        r.Word(st.bkLen & 0xFFFF);
        return 0;
    }
    if (st.bkState != 2 || kind != st.bkKind) return VMRTL_SW_SEQUENCE;
    // Block numbers above the count are refused; block 0 was handled above.
    if (block > st.bkBlocks) return VMRTL_SW_PARAM;
    std::string data;
    if (!ReadWhole(bak, &data, st.bkLen) || data.size() != st.bkLen) return VMRTL_SW_FAULT;
    uint8_t out[kBlock] = {0};
    // With bkLen 2500, block 3 starts at 2048 and copies the last 452 bytes; the rest of out stays
    // zero.
    size_t from = (block - 1u) * kBlock;
    memcpy(out, data.data() + from, data.size() - from < kBlock ? data.size() - from : kBlock);
    r.String(out, kBlock);
    return 0;
}

// Ends a backup that has begun, wiping its parts and deleting its file.
uint16_t BackupEnd(Card& c, Req& q, Resp&) {
    if (!q.End()) return VMRTL_SW_LENGTH;
    if (c.st.bkState == 0) return VMRTL_SW_SEQUENCE;
    EndBackup(c);
    return 0;
}

// Always starts afresh and discards any restore in progress.
uint16_t RestoreBegin(Card& c, Req& q, Resp&) {
    if (!q.End()) return VMRTL_SW_LENGTH;
    EndRestore(c);
    c.st.rsState = 1;
    return 0;
}

// Copies one part from the IC card in the reader. A slot whose flag is 0, never written by a
// backup, is refused.
uint16_t RestoreImportPart(Card& c, Req& q, Resp&) {
    uint16_t part = q.Word();
    if (!q.End()) return VMRTL_SW_LENGTH;
    if (part < 1 || part > kParts) return VMRTL_SW_PARAM;
    if (c.st.rsState == 0) return VMRTL_SW_SEQUENCE;
    uint8_t ic[kIcLen];
    if (!ReadIc(c, ic)) return VMRTL_SW_IC_CARD;
    const uint8_t* slot = ic + 4 + (part - 1) * 17;
    uint16_t sw = 0;
    if (!slot[0]) {
        sw = VMRTL_SW_IC_CARD;
    } else {
        memcpy(c.st.rsParts[part - 1], slot + 1, 16);
        c.st.rsImported |= 1u << (part - 1);
    }
    OPENSSL_cleanse(ic, sizeof ic);
    return sw;
}

// Block 0 takes the description; blocks 1..n the data, in order. 0xC50C takes the files of
// the older card generation.
uint16_t RestoreBlock(Card& c, Req& q, Resp&) {
    // The description words are kind, generation, block count, block size, and the length as high
    // and low words.
    uint16_t block = q.Word();
    CardState& st = c.st;
    std::string rst = CardFile(c.dir, c.n, ".rst");
    if (block == 0) {
        uint16_t d[6];
        for (uint16_t& w : d) w = q.Word();
        if (!q.End()) return VMRTL_SW_LENGTH;
        if (st.rsState == 0) return VMRTL_SW_SEQUENCE;
        // 0xC50C takes a description of generation 3, the other command one of kGeneration; the
        // number must match.
        int generation = q.code() == 0xC50C ? 3 : kGeneration;
        uint32_t len = static_cast<uint32_t>(d[4]) << 16 | d[5];
        // The length must fill exactly the stated blocks: 3 blocks allow 2049..3072 bytes.
        if ((d[0] != 1 && d[0] != 2) || d[1] != generation || d[2] < 1 || d[2] > 1024 ||
            d[3] != kBlock || len < 1 || len > d[2] * 1024u || len <= (d[2] - 1u) * 1024u)
            return VMRTL_SW_PARAM;
        // Starts an empty data file that the following blocks are appended to.
        if (!WriteWhole(rst, "", 0)) return VMRTL_SW_FAULT;
        st.rsState = 2;
        st.rsKind = d[0];
        st.rsGeneration = d[1];
        st.rsBlocks = d[2];
        st.rsLen = len;
        st.rsReceived = 0;
        return 0;
    }
    uint8_t data[kBlock];
    q.Bytes(data, kBlock);
    if (!q.End()) return VMRTL_SW_LENGTH;
    // Blocks must come strictly in order, 1 then 2 and so on; a repeat or a gap is a sequence
    // error.
    if (st.rsState != 2 || block != st.rsReceived + 1 || block > st.rsBlocks)
        return VMRTL_SW_SEQUENCE;
    int fd = open(rst.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    // Each block is appended whole; the zero fill of the last block is dropped by RestoreEnd using
    // rsLen.
    bool ok = fd >= 0 && write(fd, data, kBlock) == kBlock;
    if (fd >= 0) ok = close(fd) == 0 && ok;
    if (!ok) return VMRTL_SW_FAULT;
    st.rsReceived = block;
    return 0;
}

// Needs every block and every part. It opens the first rsLen bytes with the key of the imported
// parts, then applies the card information.
uint16_t RestoreEnd(Card& c, Req& q, Resp&) {
    if (!q.End()) return VMRTL_SW_LENGTH;
    CardState& st = c.st;
    if (st.rsState != 2 || st.rsReceived != st.rsBlocks || st.rsImported != kAllParts)
        return VMRTL_SW_SEQUENCE;
    std::string data, plain;
    bool ok = ReadWhole(CardFile(c.dir, c.n, ".rst"), &data, st.rsBlocks * size_t{kBlock}) &&
              data.size() >= st.rsLen;
    if (ok) {
        uint8_t key[16], aad[2] = {'B', static_cast<uint8_t>(st.rsKind)};
        BackupKey(st.rsParts, key);
        // A part from a different backup gives another key, so the tag check fails and the card is
        // not changed.
        ok = Open(key, aad, sizeof aad, reinterpret_cast<const uint8_t*>(data.data()), st.rsLen,
                  &plain);
        OPENSSL_cleanse(key, sizeof key);
    }
    ok = ok && ApplyCardInfo(c, plain);
    OPENSSL_cleanse(plain.data(), plain.size());
    OPENSSL_cleanse(data.data(), data.size());
    if (!ok) return VMRTL_SW_RESTORE;  // the card keeps its keys; a new restore begins afresh
    EndRestore(c);
    return 0;
}

// Prepares the IC card in the reader: the header and kParts empty slots, so a restore cannot
// import from it before a backup writes parts.
uint16_t IcInit(Card& c, Req& q, Resp&) {
    if (!q.End()) return VMRTL_SW_LENGTH;
    uint8_t ic[kIcLen] = {'I', 'C', 'R', 'D'};
    return WriteWhole(IcPath(c), ic, sizeof ic) ? 0 : VMRTL_SW_IC_CARD;
}

// IC card backup: begin reads the card in the reader into the card's memory, end writes
// that copy to the IC card then in the reader.
uint16_t IcBackup(Card& c, Req& q, Resp&) {
    // 0xC50A copies the IC card in the reader into icbuf.dat; 0xC50B writes that copy to the card
    // now in the reader and removes the buffer, so the parts can be moved to a second IC card.
    if (!q.End()) return VMRTL_SW_LENGTH;
    std::string buf_path = c.dir + "/icbuf.dat";
    uint8_t ic[kIcLen];
    uint16_t sw = 0;
    if (q.code() == 0xC50A) {
        if (!ReadIc(c, ic)) return VMRTL_SW_IC_CARD;
        if (!WriteWhole(buf_path, ic, sizeof ic)) sw = VMRTL_SW_FAULT;
    } else {
        std::string data;
        // Ending without a begun copy is a sequence error.
        if (!ReadWhole(buf_path, &data, kIcLen) || data.size() != kIcLen) return VMRTL_SW_SEQUENCE;
        if (!WriteWhole(IcPath(c), data.data(), data.size())) sw = VMRTL_SW_IC_CARD;
        OPENSSL_cleanse(data.data(), data.size());
        unlink(buf_path.c_str());
    }
    OPENSSL_cleanse(ic, sizeof ic);
    return sw;
}

// ---- the command table ----------------------------------------------------------------------

struct CommandRow {
    // Command word, as found at w[1] of a block.
    uint16_t code;
    Handler run;
    // Checked by RunCardCommand before the handler runs.
    Access access;
};

// Some handlers serve several codes and pick their behaviour with q.code(); the rows tie each code
// to its handler and access level.
constexpr CommandRow kCommands[] = {
    {0xC101, InitFlash, kAdmin},
    {0xC102, DisableInit, kAdmin},
    {0xC103, SetSystemKey, kAdmin},
    {0xC104, SetDeviceKey, kAdmin},
    {0xC105, CardStatus, kOpen},
    {0xC106, CardVersion, kOpen},
    {0xC201, ManagerLogin, kOpen},
    {0xC202, ManagerLogout, kOpen},
    {0xC203, ManagerInitBegin, kAdmin},
    {0xC204, ManagerInitPassword, kOpen},
    {0xC20D, ManagerInitPassword, kOpen},
    {0xC205, ManagerInitEnd, kOpen},
    {0xC206, AddManager, kAdmin},
    {0xC207, DelManager, kAdmin},
    {0xC208, ChangeManagerPassword, kOpen},
    {0xC209, OperatorLogin, kOpen},
    {0xC20A, OperatorLogout, kOpen},
    {0xC20B, OperatorPassword, kAdmin},
    {0xC20C, OperatorPassword, kAdmin},
    {0xC301, PutRsa, kAdmin},
    {0xC302, CopyRsa, kAdmin},
    {0xC303, DelRsa, kAdmin},
    {0xC304, GetRsaPublic, kOpen},
    {0xC311, PutSym, kAdmin},
    {0xC312, DelSym, kAdmin},
    {0xC313, GetSym, kAdmin},
    {0xC321, KeyStatus, kOpen},
    {0xC331, RandomData, kOpen},
    {0xC401, GenerateStored, kAdmin},
    {0xC402, GenerateHost, kOpen},
    {0xC403, RsaPublicOp, kOpen},
    {0xC404, RsaPrivateOp, kOpen},  // a stored key needs the operator (checked inside)
    {0xC405, RsaPrivateOp, kOpen},
    {0xC411, SymCipher, kOpen},     // a stored key needs the operator (checked inside)
    {0xC412, SymCipher, kOpen},
    {0xC421, SystemKeyMessage, kOperator},
    {0xC422, SystemKeyMessage, kOperator},
    {0xC423, SystemKeyMessage, kOperator},
    {0xC424, SystemKeyMessage, kOperator},
    {0xC501, BackupBegin, kAdmin},
    {0xC502, BackupExportPart, kAdmin},
    {0xC503, BackupBlock, kAdmin},
    {0xC504, BackupEnd, kAdmin},
    {0xC505, RestoreBegin, kAdmin},
    {0xC506, RestoreImportPart, kAdmin},
    {0xC507, RestoreBlock, kAdmin},
    {0xC508, RestoreEnd, kAdmin},
    {0xC509, IcInit, kAdmin},
    {0xC50A, IcBackup, kAdmin},
    {0xC50B, IcBackup, kAdmin},
    {0xC50C, RestoreBlock, kAdmin},
    {0xC601, FlashReadCmd, kOperator},
    {0xC602, FlashWriteCmd, kOperator},
    {0xC611, SyncSend, kOpen},      // the block is authenticated by the cards' shared key
    {0xC612, SyncRecv, kOpen},
};

}  // namespace

// Runs one command block against a card. It finds the handler by code, loads the card state from
// dir, checks access, runs the handler, and saves the state only when the command succeeded and
// changed it.
ModelResult RunCardCommand(const std::string& dir, int card, const uint16_t* cmd, uint32_t total,
                           std::vector<uint16_t>* resp, uint16_t* status) {
    resp->clear();
    const CommandRow* row = nullptr;
    for (const CommandRow& r : kCommands)
        if (r.code == cmd[1]) row = &r;
    // An unknown code is answered without loading the card.
    if (!row) {
        *status = VMRTL_SW_UNKNOWN;
        return ModelResult::Done;
    }
    StatePtr st(new CardState);
    if (!LoadState(dir, card, st.get())) return ModelResult::StateError;
    // This copy of the state before the command lets the state be compared afterwards, so an
    // unchanged card is not rewritten.
    StatePtr before(new CardState(*st));
    Card c{dir, card, *st};
    uint16_t sw = 0;
    // A denied command never runs its handler, so it reads no parameters and changes nothing.
    if (row->access == kAdmin && !AdminOk(*st))
        sw = VMRTL_SW_DENIED;
    else if (row->access == kOperator && !OperatorOk(*st))
        sw = VMRTL_SW_DENIED;
    Req q{cmd, total};
    Resp r{resp};
    if (sw == 0) sw = row->run(c, q, r);
    if (sw == 0 && !q.End()) sw = VMRTL_SW_LENGTH;  // never keep a change from a bad block
    // A failed command returns no words, even those a handler wrote before failing.
    if (sw != 0) resp->clear();
    // Only a command that succeeded changes the card; unchanged state is not rewritten.
    bool saved = sw != 0 || memcmp(st.get(), before.get(), sizeof(CardState)) == 0 ||
                 SaveState(dir, card, *st);
    *status = sw;
    // StateError is returned only when loading failed or a changed state could not be saved; a
    // refused command is still Done with its status.
    return saved ? ModelResult::Done : ModelResult::StateError;
}

}  // namespace vmrtl
