// Virtual SJY1 card firmware: checks each command frame against the card's instruction
// table and executes it on the card's state (managers, operators, five key slots,
// master keys, EEPROM) and on the IC card in the card's reader.
#include <string.h>

#include <algorithm>
#include <vector>

#include "sim/windriver/card_crypto.h"
#include "sim/windriver/card_state.h"

namespace sjy1sim {

namespace {

// Status words the card answers with.
enum : uint16_t {
    // Emulates the card firmware. Execute finds the frame's first word in kInstructions and checks
    // the number of parameter words. It then runs the handler on a Cmd, which holds the card
    // image, the parameters and a reply vector. Handlers change lasting state in c->mem and
    // session state in c->ram. Multi-step procedures (manager set-up, adding or changing managers
    // and operators, master keys, restore) are chained through ram.mode: a begin step sets the
    // mode, and each later step refuses unless it finds the mode it expects. IC card reads and
    // writes go through WithIc on the shared IC file. Most key and manager operations need
    // Permission, meaning two managers logged in.
    kOk = 0,
    kRefused = 1,       // not allowed in the card's present state
    kBadParam = 2,      // a parameter out of range
    kBadLength = 3,     // the frame's word count does not fit the instruction
    kUnknown = 4,       // no such instruction
    kNoPermission = 5,  // managers (or an operator) must be logged in
    kKeyError = 6,      // key material inconsistent or a number out of range
    kNoIcCard = 7,      // the reader holds no IC card of the kind needed
};

// Sent back as the only data word of instruction 1.
constexpr uint16_t kCardVersion = 0x0302;

// One command being executed: parameters after the instruction word, and the reply.
struct Cmd {
    // The card image being changed; the caller decides whether it is saved.
    CardFile* c;
    // Points one word past the instruction word; handlers read p[0..np-1], and Execute has already
    // checked np against the table.
    const uint16_t* p;  // parameters
    size_t np;
    // Execute copies these after the length and status words.
    std::vector<uint16_t> out;  // data words of the reply
};

using Handler = uint16_t (*)(Cmd&);

int Popcount(unsigned v) {
    return __builtin_popcount(v);
}

// Bit k-1 is set for each defined manager, e.g. managers 1 and 3 defined gives 0b101.
uint16_t DefinedMask(const CardFile* c) {
    uint16_t m = 0;
    for (int k = 0; k < kManagers; ++k)
        if (c->mem.manager_defined[k]) m |= 1u << k;
    return m;
}

// Manager permission: two managers logged in.
bool Permission(const CardFile* c) {
    // managers_logged holds one bit per manager, e.g. 0b00110 (managers 2 and 3) counts 2 and
    // grants permission.
    return Popcount(c->ram.managers_logged) >= 2;
}

uint16_t SecretValue(const Sjy1IcCard& ic) {
    // Little-endian from the first two secret bytes, e.g. {0x34, 0x12} gives 0x1234; the remaining
    // bytes are ignored.
    return static_cast<uint16_t>(ic.secret[0] | ic.secret[1] << 8);
}

Sjy1IcCard MakeIc(uint16_t kind, uint16_t number, uint16_t secret) {
    Sjy1IcCard ic;
    // The inverse of SecretValue; every other byte of the card stays zero.
    memset(&ic, 0, sizeof(ic));
    ic.kind = kind;
    ic.number = number;
    ic.secret[0] = static_cast<uint8_t>(secret & 0xFF);
    ic.secret[1] = static_cast<uint8_t>(secret >> 8);
    return ic;
}

// Writes an IC card into the reader and records it in the wallet of issued cards.
void IssueIc(const Sjy1IcCard& ic) {
    WithIc([&](IcFile* f) {
        // The reader's card is always replaced; a copy goes into the wallet only for kinds 1-3 and
        // numbers 1-8.
        f->reader = ic;
        if (ic.kind >= 1 && ic.kind <= 3 && ic.number >= 1 && ic.number <= 8)
            f->wallet[ic.kind - 1][ic.number - 1] = ic;
        return true;
    });
}

Sjy1IcCard ReaderIc() {
    Sjy1IcCard ic;
    memset(&ic, 0, sizeof(ic));
    WithIc([&](IcFile* f) {
        ic = f->reader;
        // Returning false marks the IC file as only read.
        return false;
    });
    return ic;
}

int NextSetupManager(const CardFile* c) {
    // Returns the lowest manager that was chosen for set-up and is not yet defined, 1-based, or 0
    // once all are done; e.g. setup_mask 0b10110 with manager 2 defined gives 3.
    for (int k = 1; k <= kManagers; ++k)
        if ((c->ram.setup_mask & (1u << (k - 1))) && !c->mem.manager_defined[k - 1]) return k;
    return 0;
}

// Manager and slot numbers on the wire are 1-based; arrays are indexed with number - 1.
bool ManagerNumber(uint16_t k) {
    return k >= 1 && k <= kManagers;
}
bool SlotNumber(uint16_t s) {
    return s >= 1 && s <= kSlots;
}

// ---- card information, random numbers, EEPROM ----

uint16_t Info(Cmd& m) {
    m.out = {kCardVersion};
    return kOk;
}

uint16_t Status(Cmd& m) {
    const CardFile* c = m.c;
    // w0 packs bit 1 permission, bit 2 operator logged in, bits 3-7 logged managers and bits 8 and
    // up defined managers. For example, managers 1 and 2 logged, 1-3 defined and no operator give
    // 0x02 | 0x18 | 0x700 = 0x071A. w1 has one bit per occupied slot.
    uint16_t w0 =
        static_cast<uint16_t>((Permission(c) ? 0x02 : 0) | (c->ram.operator_logged ? 0x04 : 0) |
                              (c->ram.managers_logged & 0x1F) << 3 | DefinedMask(c) << 8);
    uint16_t w1 = 0;
    for (int s = 0; s < kSlots; ++s)
        if (c->mem.slots[s].occupied) w1 |= 1u << s;
    m.out = {w0, w1};
    return kOk;
}

uint16_t Random(Cmd& m) {
    uint16_t w = m.p[0];
    // At most 128 words (256 bytes); a count of 0 gives an empty reply.
    if (w > 128) return kBadParam;
    std::vector<uint8_t> b(w * 2u);
    RandomBytes(b.data(), b.size());
    m.out.resize(w);
    BytesToWords(b.data(), b.size(), m.out.data());
    return kOk;
}

uint16_t Seed(Cmd&) {
    return kOk;
}  // the card mixes the words into its generator

uint16_t EepromWrite(Cmd& m) {
    // `len` counts bytes, sent two per word, so the frame must carry ceil(len / 2) data words;
    // e.g. len 5 needs 3 words and np 5. The pad byte of an odd length is dropped.
    uint32_t addr = m.p[0], len = m.p[1];
    if (m.np != 2 + (len + 1) / 2) return kBadLength;
    // The sum is taken in 32 bits, so two 16-bit values cannot wrap past the bound.
    if (addr + len > kEepromBytes) return kBadParam;
    std::vector<uint8_t> b((len + 1) / 2 * 2);
    WordsToBytes(m.p + 2, (len + 1) / 2, b.data());
    memcpy(m.c->mem.eeprom + addr, b.data(), len);
    return kOk;
}

uint16_t EepromRead(Cmd& m) {
    uint32_t addr = m.p[0], len = m.p[1];
    if (addr + len > kEepromBytes) return kBadParam;
    // The buffer is rounded up to whole words and zero-filled, so len 3 gives 2 words whose last
    // byte is 0.
    std::vector<uint8_t> b((len + 1) / 2 * 2, 0);
    memcpy(b.data(), m.c->mem.eeprom + addr, len);
    m.out.resize(b.size() / 2);
    BytesToWords(b.data(), b.size(), m.out.data());
    return kOk;
}

uint16_t InitIc(Cmd& m) {
    // Clears only the card in the reader; the wallet of issued cards is kept.
    if (m.c->mem.init_disabled) return kRefused;
    WithIc([](IcFile* f) {
        memset(&f->reader, 0, sizeof(f->reader));
        return true;
    });
    return kOk;
}

uint16_t InitEeprom(Cmd& m) {
    if (m.c->mem.init_disabled) return kRefused;
    memset(m.c->mem.eeprom, 0, sizeof(m.c->mem.eeprom));
    return kOk;
}

uint16_t DisableInit(Cmd& m) {
    // InitIc, InitEeprom and SetupBegin refuse once this lasting flag is set, and no handler here
    // clears it.
    m.c->mem.init_disabled = 1;
    return kOk;
}

// ---- managers ----

uint16_t SetupBegin(Cmd& m) {
    if (m.c->mem.init_disabled) return kRefused;
    uint16_t mask = 0;
    for (int k = 0; k < kManagers; ++k) {
        // Each of the first kManagers parameters is 0 or 1 and picks a manager, e.g. {1,1,0,1,0}
        // gives mask 0b01011: three chosen, which is the minimum.
        if (m.p[k] > 1) return kBadParam;
        if (m.p[k]) mask |= 1u << k;
    }
    if (Popcount(mask) < 3) return kBadParam;
    // Starting set-up forgets every manager and every login, so the chosen managers are then
    // defined one at a time in number order.
    memset(m.c->mem.manager_defined, 0, sizeof(m.c->mem.manager_defined));
    memset(m.c->mem.manager_secret, 0, sizeof(m.c->mem.manager_secret));
    m.c->ram.managers_logged = 0;
    m.c->ram.setup_mask = mask;
    m.c->ram.has_pending = 0;
    m.c->ram.mode = kModeManagerSetup;
    return kOk;
}

// 20: during set-up the card takes the next manager's secret; otherwise it checks that
// the IC card in the reader is manager k's (the end of a manager backup).
uint16_t ManagerTake(Cmd& m) {
    CardFile* c = m.c;
    uint16_t v = m.p[0];
    if (c->ram.mode == kModeManagerSetup) {
        if (!NextSetupManager(c)) return kRefused;
        // The secret is only held in ram; ManagerCommit or ManagerIssue must repeat the same value
        // before it counts.
        c->ram.pending = v;
        c->ram.has_pending = 1;
        return kOk;
    }
    // Outside set-up the parameter is a manager number, not a secret.
    if (!ManagerNumber(v) || !c->mem.manager_defined[v - 1]) return kBadParam;
    Sjy1IcCard ic = ReaderIc();
    if (ic.kind != SJY1_IC_MANAGER || ic.number != v ||
        SecretValue(ic) != c->mem.manager_secret[v - 1])
        return kNoIcCard;
    return kOk;
}

// 23: writes a manager IC card: the next manager's during set-up, else manager k's backup.
uint16_t ManagerIssue(Cmd& m) {
    CardFile* c = m.c;
    uint16_t v = m.p[0];
    if (c->ram.mode == kModeManagerSetup) {
        int k = NextSetupManager(c);
        // Issuing needs a pending secret from instruction 20 or 16, and the parameter must equal
        // it.
        if (!k || !c->ram.has_pending || c->ram.pending != v) return kRefused;
        IssueIc(MakeIc(SJY1_IC_MANAGER, static_cast<uint16_t>(k), v));
        return kOk;
    }
    if (!ManagerNumber(v)) return kBadParam;
    // Only a manager who is logged in can have their own card rewritten.
    if (!(c->ram.managers_logged & (1u << (v - 1)))) return kNoPermission;
    IssueIc(MakeIc(SJY1_IC_MANAGER, v, c->mem.manager_secret[v - 1]));
    return kOk;
}

// 16: during set-up a further card reads the next manager's secret from the IC card.
uint16_t ManagerImport(Cmd& m) {
    CardFile* c = m.c;
    int k = NextSetupManager(c);
    if (c->ram.mode != kModeManagerSetup || !k) return kRefused;
    Sjy1IcCard ic = ReaderIc();
    // The reader must hold exactly the next manager's card, and its secret must equal the
    // parameter.
    if (ic.kind != SJY1_IC_MANAGER || ic.number != k || SecretValue(ic) != m.p[0]) return kNoIcCard;
    c->ram.pending = m.p[0];
    c->ram.has_pending = 1;
    return kOk;
}

// 19: commits a manager secret (set-up: the next manager; change: the manager changed).
uint16_t ManagerCommit(Cmd& m) {
    CardFile* c = m.c;
    uint16_t v = m.p[0];
    if (c->ram.mode == kModeManagerSetup) {
        int k = NextSetupManager(c);
        // After the commit has_pending is cleared and NextSetupManager moves on, so the next
        // manager starts with a new take.
        if (!k || !c->ram.has_pending || c->ram.pending != v) return kRefused;
        c->mem.manager_defined[k - 1] = 1;
        c->mem.manager_secret[k - 1] = v;
        c->ram.has_pending = 0;
        return kOk;
    }
    if (c->ram.mode == kModeManagerChange) {
        // mode_arg was set by ChangeBegin, which only accepts a valid number.
        uint16_t k = c->ram.mode_arg;
        c->mem.manager_secret[k - 1] = v;
        c->ram.mode = kModeNormal;
        IssueIc(MakeIc(SJY1_IC_MANAGER, k, v));
        return kOk;
    }
    return kRefused;
}

uint16_t SetupEnd(Cmd& m) {
    CardFile* c = m.c;
    // Ends only when every chosen manager is defined.
    if (c->ram.mode != kModeManagerSetup || NextSetupManager(c)) return kRefused;
    c->ram.mode = kModeNormal;
    return kOk;
}

uint16_t ManagerLogout(Cmd& m) {
    // Logs out all managers at once, so Permission is lost.
    m.c->ram.managers_logged = 0;
    return kOk;
}

uint16_t ManagerCount(Cmd& m) {
    // Replies {defined managers, logged-in managers}.
    m.out = {static_cast<uint16_t>(Popcount(DefinedMask(m.c))),
             static_cast<uint16_t>(Popcount(m.c->ram.managers_logged))};
    return kOk;
}

uint16_t AddBegin(Cmd& m) {
    CardFile* c = m.c;
    uint16_t k = m.p[0];
    if (!ManagerNumber(k)) return kBadParam;
    if (c->mem.manager_defined[k - 1]) return kRefused;
    if (!Permission(c)) return kNoPermission;
    c->ram.mode = kModeManagerAdd;
    // Remembers the manager's number; AddEnd takes the secret and writes the manager's IC card.
    c->ram.mode_arg = k;
    return kOk;
}

uint16_t AddEnd(Cmd& m) {
    CardFile* c = m.c;
    if (c->ram.mode != kModeManagerAdd) return kRefused;
    uint16_t k = c->ram.mode_arg;
    c->mem.manager_defined[k - 1] = 1;
    c->mem.manager_secret[k - 1] = m.p[0];
    c->ram.mode = kModeNormal;
    IssueIc(MakeIc(SJY1_IC_MANAGER, k, m.p[0]));
    return kOk;
}

uint16_t DeleteManager(Cmd& m) {
    CardFile* c = m.c;
    uint16_t k = m.p[0];
    if (!ManagerNumber(k) || !c->mem.manager_defined[k - 1]) return kBadParam;
    if (!Permission(c)) return kNoPermission;
    // A delete that would leave fewer than three defined managers is refused.
    if (Popcount(DefinedMask(c)) <= 3) return kRefused;
    c->mem.manager_defined[k - 1] = 0;
    c->mem.manager_secret[k - 1] = 0;
    // Drops the manager's login bit too, which may take Permission away.
    c->ram.managers_logged &= static_cast<uint16_t>(~(1u << (k - 1)));
    return kOk;
}

uint16_t ReadManagerIc(Cmd& m) {
    Sjy1IcCard ic = ReaderIc();
    // Reports the card's manager number without checking its secret.
    if (ic.kind != SJY1_IC_MANAGER || !ManagerNumber(ic.number)) return kNoIcCard;
    m.out = {ic.number};
    return kOk;
}

uint16_t ManagerLogin(Cmd& m) {
    CardFile* c = m.c;
    uint16_t k = m.p[0];
    if (!ManagerNumber(k) || !c->mem.manager_defined[k - 1]) return kBadParam;
    Sjy1IcCard ic = ReaderIc();
    // The reader's card must be manager k's and carry the stored secret; logins add up, and two
    // give Permission.
    if (ic.kind != SJY1_IC_MANAGER || ic.number != k ||
        SecretValue(ic) != c->mem.manager_secret[k - 1])
        return kRefused;
    c->ram.managers_logged |= static_cast<uint16_t>(1u << (k - 1));
    return kOk;
}

uint16_t ChangeBegin(Cmd& m) {
    CardFile* c = m.c;
    uint16_t k = m.p[0];
    if (!ManagerNumber(k)) return kBadParam;
    // Only manager k itself, once logged in, may start a change of its secret; ManagerCommit
    // finishes it.
    if (!(c->ram.managers_logged & (1u << (k - 1)))) return kNoPermission;
    c->ram.mode = kModeManagerChange;
    c->ram.mode_arg = k;
    return kOk;
}

// ---- operators ----

uint16_t OperatorPrepare(Cmd& m) {
    CardFile* c = m.c;
    if (!Permission(c)) return kNoPermission;
    // A repeated prepare keeps the operator number already chosen instead of taking another.
    if (c->ram.mode == kModeOperatorAdd) return kOk;  // asked again: same operator
    // Picks the lowest free operator; all in use gives kRefused.
    for (int i = 0; i < kOperators; ++i) {
        if (!c->mem.operator_defined[i]) {
            c->ram.mode = kModeOperatorAdd;
            c->ram.mode_arg = static_cast<uint16_t>(i + 1);
            return kOk;
        }
    }
    return kRefused;
}

uint16_t OperatorDefine(Cmd& m) {
    CardFile* c = m.c;
    if (c->ram.mode != kModeOperatorAdd) return kRefused;
    uint16_t n = c->ram.mode_arg;
    // The number comes from OperatorPrepare; the secret becomes lasting and goes onto a new
    // operator IC card.
    c->mem.operator_defined[n - 1] = 1;
    c->mem.operator_secret[n - 1] = m.p[0];
    c->ram.mode = kModeNormal;
    IssueIc(MakeIc(SJY1_IC_OPERATOR, n, m.p[0]));
    return kOk;
}

uint16_t OperatorImport(Cmd& m) {
    Sjy1IcCard ic = ReaderIc();
    if (ic.kind != SJY1_IC_OPERATOR || ic.number < 1 || ic.number > kOperators) return kNoIcCard;
    // Copies the operator definition from the IC card over any existing one, without a login
    // check.
    m.c->mem.operator_defined[ic.number - 1] = 1;
    m.c->mem.operator_secret[ic.number - 1] = SecretValue(ic);
    return kOk;
}

uint16_t ReadOperatorIc(Cmd& m) {
    Sjy1IcCard ic = ReaderIc();
    if (ic.kind != SJY1_IC_OPERATOR || ic.number < 1 || ic.number > kOperators) return kNoIcCard;
    m.out = {ic.number};
    return kOk;
}

uint16_t OperatorLogin(Cmd& m) {
    CardFile* c = m.c;
    Sjy1IcCard ic = ReaderIc();
    if (ic.kind != SJY1_IC_OPERATOR || ic.number < 1 || ic.number > kOperators) return kNoIcCard;
    if (!c->mem.operator_defined[ic.number - 1] ||
        c->mem.operator_secret[ic.number - 1] != SecretValue(ic))
        return kRefused;
    // Only one operator is logged in at a time; a later login replaces the number.
    c->ram.operator_logged = ic.number;
    return kOk;
}

uint16_t OperatorLogout(Cmd& m) {
    m.c->ram.operator_logged = 0;
    return kOk;
}

uint16_t OperatorChangeBegin(Cmd& m) {
    CardFile* c = m.c;
    if (!c->ram.operator_logged) return kNoPermission;
    c->ram.mode = kModeOperatorChange;
    // The change applies to the operator who is logged in now.
    c->ram.mode_arg = c->ram.operator_logged;
    return kOk;
}

// 36: the operator has typed a new secret into the IC card; the card takes it.
uint16_t OperatorChangeEnd(Cmd& m) {
    CardFile* c = m.c;
    if (c->ram.mode != kModeOperatorChange) return kRefused;
    Sjy1IcCard ic = ReaderIc();
    // The card in the reader must belong to that same operator.
    if (ic.kind != SJY1_IC_OPERATOR || ic.number != c->ram.mode_arg) return kNoIcCard;
    c->mem.operator_secret[ic.number - 1] = SecretValue(ic);
    c->ram.mode = kModeNormal;
    return kOk;
}

// ---- RSA keys ----

bool KeyCodes(uint16_t ecode, uint16_t bits) {
    // Only 1024-bit keys with a known exponent code pass.
    return ExponentOfCode(ecode) && bits == 1024;
}

uint16_t GenerateKey(Cmd& m) {
    CardFile* c = m.c;
    uint16_t s = m.p[0], ecode = m.p[1], bits = m.p[2];
    // Slot numbers 1-5 store the key and need Permission; 0 or 6 hand the whole private block to
    // the host without a login.
    if (s > 6 || !KeyCodes(ecode, bits)) return kBadParam;
    if (SlotNumber(s) && !Permission(c)) return kNoPermission;
    KeySlot k;
    memset(&k, 0, sizeof(k));
    if (!GenerateBlock(ExponentOfCode(ecode), k.block)) return kKeyError;
    if (SlotNumber(s)) {
        k.occupied = 1;
        k.ecode = ecode;
        k.bits = bits;
        c->mem.slots[s - 1] = k;
        return kOk;
    }
    // Reply {e-code, bits, block}.
    m.out.assign(2 + kBlockWords, 0);
    m.out[0] = ecode;
    m.out[1] = bits;
    memcpy(m.out.data() + 2, k.block, sizeof(k.block));
    // Wipes the local copy of the private block.
    memset(&k, 0, sizeof(k));
    return kOk;
}

uint16_t GetPublic(Cmd& m) {
    uint16_t s = m.p[0];
    if (!SlotNumber(s)) return kBadParam;
    const KeySlot& k = m.c->mem.slots[s - 1];
    if (!k.occupied) return kRefused;
    // A 1024-bit modulus fills 64 words.
    m.out.assign(2 + 64, 0);
    m.out[0] = k.ecode;
    m.out[1] = k.bits;
    memcpy(m.out.data() + 2, k.block, 64 * 2);  // n leads the block
    return kOk;
}

uint16_t PutKey(Cmd& m) {
    CardFile* c = m.c;
    uint16_t s = m.p[0], ecode = m.p[1], bits = m.p[2];
    // Instructions 82 and 83 share this handler: {slot, e-code, bits, block}.
    if (!SlotNumber(s) || !KeyCodes(ecode, bits)) return kBadParam;
    if (!Permission(c)) return kNoPermission;
    // The block is checked against the exponent before the slot is overwritten.
    if (!BlockValid(m.p + 3, ExponentOfCode(ecode))) return kKeyError;
    KeySlot& k = c->mem.slots[s - 1];
    k.occupied = 1;
    k.ecode = ecode;
    k.bits = bits;
    memcpy(k.block, m.p + 3, sizeof(k.block));
    return kOk;
}

uint16_t CopyKey(Cmd& m) {
    CardFile* c = m.c;
    uint16_t a = m.p[0], b = m.p[1];
    if (!SlotNumber(a) || !SlotNumber(b)) return kBadParam;
    if (!Permission(c)) return kNoPermission;
    if (!c->mem.slots[a - 1].occupied) return kRefused;
    // Overwrites b even if it is occupied; a == b leaves it unchanged.
    c->mem.slots[b - 1] = c->mem.slots[a - 1];
    return kOk;
}

uint16_t DeleteKey(Cmd& m) {
    CardFile* c = m.c;
    uint16_t s = m.p[0];
    if (!SlotNumber(s)) return kBadParam;
    if (!Permission(c)) return kNoPermission;
    if (!c->mem.slots[s - 1].occupied) return kRefused;
    memset(&c->mem.slots[s - 1], 0, sizeof(KeySlot));
    return kOk;
}

// 85: {e-code, modulus length (128 bytes; 1024 bits as the key's own word), modulus, input}.
uint16_t PublicRaw(Cmd& m) {
    uint16_t ecode = m.p[0], len = m.p[1];
    // The modulus sits at p+2 (64 words) and the input at p+66, matching the table's 2 + 64 + 64.
    if (!ExponentOfCode(ecode) || (len != 128 && len != 1024)) return kBadParam;
    m.out.assign(64, 0);
    if (!PublicOp(m.p + 2, ExponentOfCode(ecode), m.p + 66, m.out.data())) return kKeyError;
    return kOk;
}

uint16_t PrivateRawSlot(Cmd& m) {
    CardFile* c = m.c;
    uint16_t s = m.p[0];
    if (!SlotNumber(s)) return kBadParam;
    // Unlike the other key operations, one operator or any single manager is enough here.
    if (!c->ram.operator_logged && !c->ram.managers_logged) return kNoPermission;
    const KeySlot& k = c->mem.slots[s - 1];
    if (!k.occupied) return kRefused;
    m.out.assign(64, 0);
    if (!PrivateOp(k.block, m.p + 1, m.out.data())) return kKeyError;
    return kOk;
}

// 87 and 88: a private operation with the host's key: {e-code, bits, block, input}.
uint16_t PrivateRawHost(Cmd& m) {
    uint16_t ecode = m.p[0], bits = m.p[1];
    if (!KeyCodes(ecode, bits)) return kBadParam;
    // The host's block is checked before it is used; nothing is stored on the card.
    if (!BlockValid(m.p + 2, ExponentOfCode(ecode))) return kKeyError;
    m.out.assign(64, 0);
    if (!PrivateOp(m.p + 2, m.p + 2 + kBlockWords, m.out.data())) return kKeyError;
    return kOk;
}

constexpr size_t kSlotPlain = (3 + kBlockWords) * 2 + 2;  // words of a slot, padded to 8 bytes

uint16_t ExportKey(Cmd& m) {
    CardFile* c = m.c;
    uint16_t s = m.p[0];
    if (!SlotNumber(s)) return kBadParam;
    if (!Permission(c)) return kNoPermission;
    const KeySlot& k = c->mem.slots[s - 1];
    if (!k.occupied) return kRefused;
    uint8_t plain[kSlotPlain] = {};
    // Treats occupied, ecode, bits and block as one run of 3 + kBlockWords words starting at
    // `occupied`.
    WordsToBytes(&k.occupied, 3 + kBlockWords, plain);
    // Wrap output is 8 bytes longer than its input.
    uint8_t wrapped[kSlotPlain + 8];
    Wrap(kTransportKey, plain, kSlotPlain, wrapped);
    m.out.assign(sizeof(wrapped) / 2, 0);
    BytesToWords(wrapped, sizeof(wrapped), m.out.data());
    memset(plain, 0, sizeof(plain));
    return kOk;
}

uint16_t ImportKey(Cmd& m) {
    CardFile* c = m.c;
    uint16_t s = m.p[0];
    if (!SlotNumber(s)) return kBadParam;
    if (!Permission(c)) return kNoPermission;
    // The frame must hold the slot number plus exactly one wrapped slot.
    if (m.np - 1 != (kSlotPlain + 8) / 2) return kBadLength;
    uint8_t wrapped[kSlotPlain + 8], plain[kSlotPlain + 8];
    WordsToBytes(m.p + 1, m.np - 1, wrapped);
    if (!Unwrap(kTransportKey, wrapped, sizeof(wrapped), plain)) return kKeyError;
    KeySlot k;
    // Reads back only the slot's own words and drops the pad bytes.
    BytesToWords(plain, (3 + kBlockWords) * 2, &k.occupied);
    memset(plain, 0, sizeof(plain));
    // A wrong transport key fails in Unwrap; a plain image with an empty flag or a bad e-code or
    // length is rejected too.
    if (!k.occupied || !KeyCodes(k.ecode, k.bits)) return kKeyError;
    c->mem.slots[s - 1] = k;
    return kOk;
}

// ---- session keys and master keys ----

uint16_t SessionKey(Cmd& m) {
    uint8_t k[16];
    // A fresh 16-byte key sent as 8 words; the card keeps no copy.
    RandomBytes(k, sizeof(k));
    m.out.assign(8, 0);
    BytesToWords(k, sizeof(k), m.out.data());
    return kOk;
}

uint16_t SessionCipher(Cmd& m, bool encrypt) {
    uint8_t key[16], block[8];
    // The key takes the first 8 words and one 8-byte block the next 4, which is why the table asks
    // for 12.
    WordsToBytes(m.p, 8, key);
    WordsToBytes(m.p + 8, 4, block);
    if (!Cipher3(key, encrypt, block, 8)) return kKeyError;
    m.out.assign(4, 0);
    BytesToWords(block, 8, m.out.data());
    return kOk;
}
uint16_t SessionEncrypt(Cmd& m) {
    return SessionCipher(m, true);
}
uint16_t SessionDecrypt(Cmd& m) {
    return SessionCipher(m, false);
}

// Runs the block cipher over the frame's data with `key`.
uint16_t DataCipher(Cmd& m, const uint8_t* key, bool encrypt, const uint16_t* words, size_t n) {
    // The data must be whole 8-byte blocks, e.g. 8 words is 16 bytes, two blocks.
    if (n == 0 || n % 4 != 0) return kBadLength;
    std::vector<uint8_t> b(n * 2);
    WordsToBytes(words, n, b.data());
    if (!Cipher3(key, encrypt, b.data(), b.size())) return kKeyError;
    m.out.assign(n, 0);
    BytesToWords(b.data(), b.size(), m.out.data());
    return kOk;
}

uint16_t AppCipher(Cmd& m, int which, bool encrypt) {
    const Lasting& l = m.c->mem;
    // `which` picks the key and its app_set bit: 0 current, 1 new, 2 old.
    if (!(l.app_set & (1u << which))) return kRefused;
    const uint8_t* key = which == 0 ? l.app_cur : which == 1 ? l.app_new : l.app_old;
    return DataCipher(m, key, encrypt, m.p, m.np);
}
uint16_t EncCur(Cmd& m) {
    return AppCipher(m, 0, true);
}
uint16_t DecCur(Cmd& m) {
    return AppCipher(m, 0, false);
}
uint16_t EncNew(Cmd& m) {
    return AppCipher(m, 1, true);
}
uint16_t DecNew(Cmd& m) {
    return AppCipher(m, 1, false);
}
uint16_t EncOld(Cmd& m) {
    return AppCipher(m, 2, true);
}
uint16_t DecOld(Cmd& m) {
    return AppCipher(m, 2, false);
}

uint16_t AppBegin(Cmd& m) {
    // Opens kModeAppKey, which AppMake and AppImport both need.
    if (!Permission(m.c)) return kNoPermission;
    m.c->ram.mode = kModeAppKey;
    return kOk;
}

// The current key becomes the old one, the new key (or a fresh one) the current.
void RotateApp(Lasting& l, const uint8_t* cur, const uint8_t* next) {
    // The old key is filled only if a current key existed, so the first rotation sets bits 0 and 1
    // only.
    if (l.app_set & 1) {
        memcpy(l.app_old, l.app_cur, 16);
        l.app_set |= 4;
    }
    memcpy(l.app_cur, cur, 16);
    memcpy(l.app_new, next, 16);
    l.app_set |= 3;
}

uint16_t AppMake(Cmd& m) {
    CardFile* c = m.c;
    if (c->ram.mode != kModeAppKey) return kRefused;
    uint8_t cur[16], next[16];
    // The key announced as new becomes current. On a first make both keys are random and app_set
    // is 3; on a second the old current becomes old and app_set is 7.
    if (c->mem.app_set & 2)
        memcpy(cur, c->mem.app_new, 16);
    else
        RandomBytes(cur, 16);
    RandomBytes(next, 16);
    RotateApp(c->mem, cur, next);
    c->ram.mode = kModeAppKeyMade;
    return kOk;
}

uint16_t AppExport(Cmd& m) {
    CardFile* c = m.c;
    // Allowed only right after AppMake; the mode then returns to normal, so each make can be
    // exported once.
    if (c->ram.mode != kModeAppKeyMade) return kRefused;
    uint8_t plain[32], wrapped[40];
    memcpy(plain, c->mem.app_cur, 16);
    memcpy(plain + 16, c->mem.app_new, 16);
    // Current and new keys, 32 bytes, wrap to 40 bytes, which is 20 words.
    Wrap(kTransportKey, plain, 32, wrapped);
    m.out.assign(20, 0);
    BytesToWords(wrapped, 40, m.out.data());
    c->ram.mode = kModeNormal;
    return kOk;
}

uint16_t AppImport(Cmd& m) {
    CardFile* c = m.c;
    if (c->ram.mode != kModeAppKey) return kRefused;
    // Takes the 20 words that AppExport produced on another card and rotates the same way.
    if (m.np != 20) return kBadLength;
    uint8_t wrapped[40], plain[40];
    WordsToBytes(m.p, 20, wrapped);
    if (!Unwrap(kTransportKey, wrapped, 40, plain)) return kKeyError;
    RotateApp(c->mem, plain, plain + 16);
    c->ram.mode = kModeNormal;
    return kOk;
}

uint16_t SjyBegin(Cmd& m) {
    CardFile* c = m.c;
    if (!Permission(c)) return kNoPermission;
    c->ram.mode = kModeSjyKey;
    // Clears the part counter and the accumulator for a new key entry.
    c->ram.sjy_parts = 0;
    memset(c->ram.sjy_acc, 0, sizeof(c->ram.sjy_acc));
    return kOk;
}

// Key parts go alternately into the two halves of the 16-byte key, XORed in.
uint16_t SjyPart(Cmd& m) {
    CardFile* c = m.c;
    if (c->ram.mode != kModeSjyKey) return kRefused;
    uint8_t part[8];
    WordsToBytes(m.p, 4, part);
    // Parts 0, 2, 4... go into bytes 0-7 and parts 1, 3, 5... into bytes 8-15.
    uint8_t* half = c->ram.sjy_acc + (c->ram.sjy_parts % 2) * 8;
    for (int i = 0; i < 8; ++i) half[i] ^= part[i];
    c->ram.sjy_parts++;
    return kOk;
}

uint16_t SjyEnd(Cmd& m) {
    CardFile* c = m.c;
    // At least two parts are needed, so each half has had one.
    if (c->ram.mode != kModeSjyKey || c->ram.sjy_parts < 2) return kRefused;
    memcpy(c->mem.sjy_key, c->ram.sjy_acc, 16);
    c->mem.sjy_set = 1;
    memset(c->ram.sjy_acc, 0, sizeof(c->ram.sjy_acc));
    c->ram.mode = kModeNormal;
    return kOk;
}

// 78: data enciphered under the SJY master key comes back under the current
// application master key.
uint16_t SjyTranslate(Cmd& m) {
    CardFile* c = m.c;
    if (!c->mem.sjy_set || !(c->mem.app_set & 1)) return kRefused;
    uint16_t st = DataCipher(m, c->mem.sjy_key, false, m.p, m.np);
    if (st != kOk) return st;
    // A copy is needed because the second DataCipher replaces m.out.
    std::vector<uint16_t> mid = m.out;
    return DataCipher(m, c->mem.app_cur, true, mid.data(), mid.size());
}

// ---- backup and restore ----

// What a backup carries: the key slots and the master keys.
struct BackupImage {
    KeySlot slots[kSlots];
    uint16_t app_set;
    uint8_t app_cur[16], app_new[16], app_old[16];
    uint16_t sjy_set;
    uint8_t sjy_key[16];
    uint8_t pad[6];
};
// Wrap works on whole 8-byte blocks, which the pad field ensures.
static_assert(sizeof(BackupImage) % 8 == 0, "backup image in whole cipher blocks");

uint16_t Backup(Cmd& m) {
    CardFile* c = m.c;
    if (!Permission(c)) return kNoPermission;
    BackupImage img;
    memset(&img, 0, sizeof(img));
    memcpy(img.slots, c->mem.slots, sizeof(img.slots));
    img.app_set = c->mem.app_set;
    memcpy(img.app_cur, c->mem.app_cur, 16);
    memcpy(img.app_new, c->mem.app_new, 16);
    memcpy(img.app_old, c->mem.app_old, 16);
    img.sjy_set = c->mem.sjy_set;
    memcpy(img.sjy_key, c->mem.sjy_key, 16);
    Sjy1IcCard ic;
    memset(&ic, 0, sizeof(ic));
    ic.kind = SJY1_IC_BACKUP;
    ic.number = 1;
    // A fresh 16-byte key goes onto a backup IC card in the reader, and the host receives the
    // image wrapped under that key.
    RandomBytes(ic.secret, 16);
    std::vector<uint8_t> wrapped(sizeof(img) + 8);
    Wrap(ic.secret, reinterpret_cast<const uint8_t*>(&img), sizeof(img), wrapped.data());
    memset(&img, 0, sizeof(img));
    IssueIc(ic);
    m.out.assign(wrapped.size() / 2, 0);
    BytesToWords(wrapped.data(), wrapped.size(), m.out.data());
    return kOk;
}

uint16_t RestoreBegin(Cmd& m) {
    // Starts the chain begun, keyed, ready, restored; each later step checks the mode the one
    // before set.
    m.c->ram.mode = kModeRestoreBegun;
    return kOk;
}

uint16_t RestoreKey(Cmd& m) {
    CardFile* c = m.c;
    if (c->ram.mode != kModeRestoreBegun) return kRefused;
    Sjy1IcCard ic = ReaderIc();
    if (ic.kind != SJY1_IC_BACKUP) return kNoIcCard;
    // The backup card's key is kept in ram until Restore uses it and then wipes it.
    memcpy(c->ram.backup_key, ic.secret, 16);
    c->ram.mode = kModeRestoreKeyed;
    return kOk;
}

uint16_t RestoreReady(Cmd& m) {
    if (m.c->ram.mode != kModeRestoreKeyed) return kRefused;
    m.c->ram.mode = kModeRestoreReady;
    return kOk;
}

uint16_t Restore(Cmd& m) {
    CardFile* c = m.c;
    if (c->ram.mode != kModeRestoreReady) return kRefused;
    // The frame must hold exactly one wrapped image.
    if (m.np * 2 != sizeof(BackupImage) + 8) return kBadLength;
    std::vector<uint8_t> wrapped(m.np * 2), plain(m.np * 2);
    WordsToBytes(m.p, m.np, wrapped.data());
    // With a wrong backup key Unwrap fails, and the card is left unchanged.
    if (!Unwrap(c->ram.backup_key, wrapped.data(), wrapped.size(), plain.data())) return kKeyError;
    BackupImage img;
    memcpy(&img, plain.data(), sizeof(img));
    memcpy(c->mem.slots, img.slots, sizeof(img.slots));
    c->mem.app_set = img.app_set;
    memcpy(c->mem.app_cur, img.app_cur, 16);
    memcpy(c->mem.app_new, img.app_new, 16);
    memcpy(c->mem.app_old, img.app_old, 16);
    c->mem.sjy_set = img.sjy_set;
    memcpy(c->mem.sjy_key, img.sjy_key, 16);
    memset(&img, 0, sizeof(img));
    std::fill(plain.begin(), plain.end(), 0);
    memset(c->ram.backup_key, 0, 16);
    c->ram.mode = kModeNormal;
    return kOk;
}

// The card's instruction table: code, parameter words after the instruction (-1: a
// variable number, checked by the handler or at least `min`), handler.
struct InstrDef {
    uint16_t code;
    // -1 means a variable count.
    int params;
    size_t min;
    Handler fn;
};

// Codes 82/83 and 87/88 share handlers; fixed lengths come from the layouts, e.g. 85 takes 2 + 64
// + 64 = 130 words.
constexpr InstrDef kInstructions[] = {
    {1, 0, 0, Info},
    {2, 0, 0, Status},
    {16, 1, 0, ManagerImport},
    {17, 5, 0, SetupBegin},
    {18, 0, 0, SetupEnd},
    {19, 1, 0, ManagerCommit},
    {20, 1, 0, ManagerTake},
    {21, 1, 0, ChangeBegin},
    {22, 1, 0, ManagerLogin},
    {23, 1, 0, ManagerIssue},
    {24, 0, 0, ReadManagerIc},
    {25, 1, 0, AddBegin},
    {26, 1, 0, DeleteManager},
    {27, 0, 0, ManagerLogout},
    {28, 0, 0, ManagerCount},
    {29, 1, 0, AddEnd},
    {35, 0, 0, OperatorChangeBegin},
    {36, 0, 0, OperatorChangeEnd},
    {38, 1, 0, OperatorDefine},
    {39, 0, 0, ReadOperatorIc},
    {40, 0, 0, OperatorLogin},
    {41, 0, 0, OperatorPrepare},
    {42, 0, 0, OperatorImport},
    {43, 0, 0, OperatorLogout},
    {48, 0, 0, Backup},
    {49, -1, 1, Restore},
    {50, 0, 0, RestoreBegin},
    {51, 0, 0, RestoreKey},
    {52, 0, 0, RestoreReady},
    {64, 0, 0, AppBegin},
    {65, 0, 0, AppMake},
    {66, 0, 0, AppExport},
    {67, -1, 1, AppImport},
    {69, -1, 4, EncCur},
    {70, -1, 4, DecCur},
    {71, -1, 4, EncNew},
    {72, -1, 4, DecNew},
    {73, -1, 4, EncOld},
    {74, -1, 4, DecOld},
    {75, 0, 0, SjyBegin},
    {76, 4, 0, SjyPart},
    {77, 0, 0, SjyEnd},
    {78, -1, 4, SjyTranslate},
    {80, 3, 0, GenerateKey},
    {81, 1, 0, GetPublic},
    {82, 3 + kBlockWords, 0, PutKey},
    {83, 3 + kBlockWords, 0, PutKey},
    {84, 2, 0, CopyKey},
    {85, 2 + 64 + 64, 0, PublicRaw},
    {86, 1 + 64, 0, PrivateRawSlot},
    {87, 2 + kBlockWords + 64, 0, PrivateRawHost},
    {88, 2 + kBlockWords + 64, 0, PrivateRawHost},
    {89, 1, 0, ExportKey},
    {90, -1, 2, ImportKey},
    {91, 1, 0, DeleteKey},
    {92, 16, 0, Seed},
    {112, 0, 0, SessionKey},
    {113, 12, 0, SessionEncrypt},
    {114, 12, 0, SessionDecrypt},
    {144, 1, 0, Random},
    {145, -1, 2, EepromWrite},
    {146, 2, 0, EepromRead},
    {161, 0, 0, InitIc},
    {162, 0, 0, InitEeprom},
    {165, 0, 0, DisableInit},
};

}  // namespace

// Replies with rsp[0] as the count of words after it and rsp[1] as the status. Status with 2 data
// words gives {3, 0, w0, w1} and *rsp_words 4; any error gives {1, status}.
void Execute(CardFile* c, const uint16_t* cmd, size_t words, uint16_t* rsp, size_t* rsp_words,
             size_t rsp_cap) {
    uint16_t status = kUnknown;
    // An empty frame gives np 0 and stays kUnknown.
    Cmd m{c, cmd + 1, words ? words - 1 : 0, {}};
    if (words >= 1) {
        for (const InstrDef& d : kInstructions) {
            if (d.code != cmd[0]) continue;
            // A fixed count must match exactly; a variable one needs at least `min` words.
            if (d.params >= 0 ? m.np != static_cast<size_t>(d.params) : m.np < d.min)
                status = kBadLength;
            else
                status = d.fn(m);
            break;
        }
    }
    // A reply too large for rsp_cap becomes kBadLength with no data, though the handler's changes
    // to the card remain.
    if (status != kOk || m.out.size() + 2 > rsp_cap) {
        rsp[0] = 1;
        rsp[1] = status != kOk ? status : static_cast<uint16_t>(kBadLength);
        *rsp_words = 2;
        return;
    }
    rsp[0] = static_cast<uint16_t>(m.out.size() + 1);
    rsp[1] = kOk;
    if (!m.out.empty()) memcpy(rsp + 2, m.out.data(), m.out.size() * 2);
    *rsp_words = m.out.size() + 2;
    // Wipes the reply words left in the vector.
    std::fill(m.out.begin(), m.out.end(), 0);
}

}  // namespace sjy1sim
