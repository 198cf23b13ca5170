// SJY1 card library exports: RSA key generation, import, copy and deletion in the
// cards' five key slots, public keys, and raw RSA operations with slot or host keys.
#include <string.h>

#include <openssl/crypto.h>

#include "cardlibs/krcsp/krcsp.h"
#include "cardlibs/krcsp/krcsp_internal.h"

using namespace krcsp;

namespace {

// A key has 1024 bits: 128 bytes of modulus, or 64 words.
constexpr size_t kRsaBytes = 128;
constexpr size_t kRsaWords = kRsaBytes / 2;
constexpr size_t kMaxTransport = 4096;  // words of a key in transport form

uint16_t W(int v) {
    return static_cast<uint16_t>(v);
}
// Card key slots are 1 to 5.
bool SlotNumber(int s) {
    return s >= 1 && s <= 5;
}
bool Permission(const uint16_t st[2]) {
    return st[0] & 0x0002;
}
// Slot s is occupied when bit s-1 of the second status word is set, so slot 1 is bit 0 and slot 5
// is bit 4.
bool Occupied(const uint16_t st[2], int s) {
    return st[1] & (1u << (s - 1));
}

// Keeps a vector of key words from outliving the call readable.
struct Wiped {
    std::vector<uint16_t> v;
    ~Wiped() {
        if (!v.empty()) OPENSSL_cleanse(v.data(), v.size() * 2);
    }
};

// Maps 3 to code 3 and 65537 to code 7; any other exponent gives 0, which callers treat as
// unsupported.
uint16_t CodeOfExponent(int e) {
    return e == 3 ? 3 : e == 65537 ? 7 : 0;
}

// Manager permission from the status of one card; sets 0x30000051 without it.
int NeedPermission(CardSet* cs) {
    uint16_t st[2];
    if (FetchStatus(cs, st) != 0) return 1;
    return Permission(st) ? 0 : Fail(KR_NO_PERMISSION);
}

// Checks a 1024-bit public key with exponent 3 or 65537; returns its e-code or 0.
uint16_t PublicCode(const KRCSP_RSA_PUBLIC_KEY* pub) {
    return pub->bits == 1024 ? ExponentCode(pub->exponent) : 0;
}

// Checks a private key record and builds its card key block. Returns 0 or 1 (error set).
int HostKeyBlock(const KRCSP_RSA_PRIVATE_KEY* priv, uint16_t* ecode, std::vector<uint16_t>* block) {
    // A null record sets KR_PRIVATE_KEY, and an unsupported size or exponent sets KR_RSA_KEY. The
    // block is zero-filled to kBlockWords, and a nonzero PrivateToBlock result becomes the error
    // code.
    if (!priv) return Fail(KR_PRIVATE_KEY);
    *ecode = priv->bits == 1024 ? ExponentCode(priv->publicExponent) : 0;
    if (!*ecode) return Fail(KR_RSA_KEY);
    block->assign(kBlockWords, 0);
    uint32_t rc = PrivateToBlock(priv, block->data());
    return rc ? Fail(rc) : 0;
}

// The raw operation's reply: byte-reversed back into `out`, its length in *out_len.
int TakeResult(const std::vector<uint16_t>& rsp, unsigned char* out, int* out_len) {
    // For example, a reply of 64 words gives 128 bytes in out and 128 in *out_len.
    WordsToReversed(rsp.data(), rsp.size() * 2, out);
    if (out_len) *out_len = static_cast<int>(rsp.size() * 2);
    return 0;
}

int Generate(KRCSP_CONTEXT ctx, int slot, int bits, int exponent, KRCSP_RSA_PUBLIC_KEY* pub,
             KRCSP_RSA_PRIVATE_KEY* priv) {
    CardSet* cs = Context(ctx);
    if (!cs) return 1;
    uint16_t ecode = CodeOfExponent(exponent);
    // Only 1024 bits with exponent 3 or 65537 are accepted. Slot 0 returns the pair to the caller,
    // while slots 1 to 5 keep it on the cards and need manager permission.
    if (bits != 1024 || !ecode) return Fail(KR_RSA_KEY);
    if (slot < 0 || slot > 5) return Fail(KR_KEY_NUMBER);
    if (slot == 0 && !pub) return Fail(KR_PUBLIC_KEY);
    if (slot == 0 && !priv) return Fail(KR_PRIVATE_KEY);
    if (slot >= 1 && NeedPermission(cs) != 0) return 1;

    int card = 0;
    // Generation runs on one card acquired as heavy work. Its reply is two words followed by the
    // key block.
    if (Acquire(cs, kHeavy, &card) != 0) return 1;
    Device* d = &cs->cards[card - 1];
    Wiped rsp, transport;
    int rc = Exchange(d, Command(I_RSA_GENERATE, {W(slot), ecode, 1024}), &rsp.v, 2 + kBlockWords);
    // Other cards get the new slot key in the generating card's transport form.
    bool spread = rc == 0 && slot >= 1 && cs->n >= 2;
    // The export runs on the generating card while it is still held, so the transport form comes
    // from the card that has the new key.
    if (spread) rc = Exchange(d, Command(I_RSA_EXPORT, {W(slot)}), &transport.v, kMaxTransport);
    // The card is released on both success and failure, before any import.
    Release(cs, card, kHeavy);
    if (rc != 0) return 1;

    // For slot 0, the block after the two leading words is converted into the caller's pub and
    // priv.
    if (slot == 0) {
        if (rsp.v.size() < 2 + kBlockWords) return Fail(KR_GENERATE);
        if (BlockToKeys(rsp.v.data() + 2, static_cast<unsigned long>(exponent), pub, priv) != 0)
            return Fail(KR_GENERATE);
        return 0;
    }
    // A slot key on a single card needs no spreading.
    if (!spread) return 0;
    Wiped cmd;
    cmd.v = Command(I_RSA_IMPORT, {W(slot)});
    cmd.v.insert(cmd.v.end(), transport.v.begin(), transport.v.end());
    Seal(&cmd.v);
    // Every other card gets the same sealed import command. The first failure returns 1, and the
    // cards after it do not get the key.
    for (int other = 1; other <= cs->n; ++other) {
        if (other == card) continue;
        if (OnCard(cs, other, {cmd.v}) != 0) return 1;
    }
    return 0;
}

// Like Generate with slot 0, but the command names slot 6 and nothing is kept on the cards.
int GenerateForHost(KRCSP_CONTEXT ctx, int bits, int exponent, KRCSP_RSA_PUBLIC_KEY* pub,
                    KRCSP_RSA_PRIVATE_KEY* priv) {
    CardSet* cs = Context(ctx);
    if (!cs) return 1;
    uint16_t ecode = CodeOfExponent(exponent);
    if (bits != 1024 || !ecode) return Fail(KR_RSA_KEY);
    if (!pub) return Fail(KR_PUBLIC_KEY);
    if (!priv) return Fail(KR_PRIVATE_KEY);
    Wiped rsp;
    if (OneCard(cs, Command(I_RSA_GENERATE, {6, ecode, 1024}), &rsp.v, 2 + kBlockWords, kHeavy) !=
        0)
        return 1;
    if (rsp.v.size() < 2 + kBlockWords) return Fail(KR_GENERATE);
    if (BlockToKeys(rsp.v.data() + 2, static_cast<unsigned long>(exponent), pub, priv) != 0)
        return Fail(KR_GENERATE);
    return 0;
}

int Put(KRCSP_CONTEXT ctx, int slot, const KRCSP_RSA_PUBLIC_KEY* pub,
        const KRCSP_RSA_PRIVATE_KEY* priv, uint16_t instr) {
    CardSet* cs = Context(ctx);
    if (!cs) return 1;
    if (!SlotNumber(slot)) return Fail(KR_KEY_NUMBER);
    if (!pub) return Fail(KR_PUBLIC_KEY);
    if (!priv) return Fail(KR_PRIVATE_KEY);
    // The public record must be 1024 bits with a supported exponent.
    uint16_t ecode = PublicCode(pub);
    if (!ecode) return Fail(KR_RSA_KEY);
    // The two records must describe the same key.
    if (priv->bits != pub->bits || memcmp(priv->modulus, pub->modulus, kRsaBytes) != 0 ||
        memcmp(priv->publicExponent, pub->exponent, kRsaBytes) != 0)
        return Fail(KR_PRIVATE_KEY);
    // The block is built before the permission check, so a malformed private key fails without
    // reaching the cards.
    Wiped block;
    block.v.assign(kBlockWords, 0);
    if (uint32_t rc = PrivateToBlock(priv, block.v.data())) return Fail(rc);
    if (NeedPermission(cs) != 0) return 1;
    Wiped cmd;
    // The command carries the slot, exponent code and bit count, then the block. instr chooses
    // I_RSA_PUT or I_RSA_PUT_C, and every card receives the command.
    cmd.v = Command(instr, {W(slot), ecode, W(pub->bits)});
    cmd.v.insert(cmd.v.end(), block.v.begin(), block.v.end());
    Seal(&cmd.v);
    return EveryCard(cs, cmd.v);
}

int Copy(KRCSP_CONTEXT ctx, int from, int to) {
    CardSet* cs = Context(ctx);
    if (!cs) return 1;
    // Both slot numbers must be 1 to 5. The copy runs on every card after a permission check.
    if (!SlotNumber(from) || !SlotNumber(to)) return Fail(KR_KEY_NUMBER);
    if (NeedPermission(cs) != 0) return 1;
    return EveryCard(cs, Command(I_RSA_COPY, {W(from), W(to)}));
}

int Delete(KRCSP_CONTEXT ctx, int slot) {
    CardSet* cs = Context(ctx);
    if (!cs) return 1;
    if (!SlotNumber(slot)) return Fail(KR_KEY_NUMBER);
    uint16_t st[2];
    if (FetchStatus(cs, st) != 0) return 1;
    // An empty slot fails with KR_KEY_NUMBER before permission is checked.
    if (!Occupied(st, slot)) return Fail(KR_KEY_NUMBER);
    if (!Permission(st)) return Fail(KR_NO_PERMISSION);
    return EveryCard(cs, Command(I_RSA_DELETE, {W(slot)}));
}

int PublicRaw(KRCSP_CONTEXT ctx, int slot, const KRCSP_RSA_PUBLIC_KEY* pub, const unsigned char* in,
              int in_len, unsigned char* out, int* out_len) {
    CardSet* cs = Context(ctx);
    if (!cs) return 1;
    if (slot < 0 || slot > 5) return Fail(KR_KEY_NUMBER);
    std::vector<uint16_t> key;
    // With slot 0 the key comes from pub: exponent code, byte count 128, then the modulus reversed
    // into words.
    if (slot == 0) {
        if (!pub) return Fail(KR_PUBLIC_KEY);
        uint16_t ecode = PublicCode(pub);
        if (!ecode) return Fail(KR_RSA_KEY);
        key = {ecode, static_cast<uint16_t>(kRsaBytes)};
        ReversedToWords(pub->modulus, kRsaBytes, &key);
    }
    // The input must be exactly 128 bytes.
    if (in_len != static_cast<int>(kRsaBytes) || !in || !out) return Fail(KR_DATA_LENGTH);
    if (slot >= 1) {
        // With slots 1 to 5 a card returns the slot's public key in the same 66-word layout.
        if (OneCard(cs, Command(I_RSA_GET_PUBLIC, {W(slot)}), &key, 2 + kRsaWords) != 0) return 1;
        if (key.size() != 2 + kRsaWords) return Fail(KR_DEVICE_READ);
    }
    // The command holds the key words followed by the reversed input, and the 64-word reply is
    // reversed back into out.
    std::vector<uint16_t> cmd = Command(I_RSA_PUBLIC);
    cmd.insert(cmd.end(), key.begin(), key.end());
    ReversedToWords(in, kRsaBytes, &cmd);
    Seal(&cmd);
    std::vector<uint16_t> rsp;
    if (OneCard(cs, cmd, &rsp, kRsaWords) != 0) return 1;
    return TakeResult(rsp, out, out_len);
}

// Private operation with a card slot (instruction 86) or with the host's key (87, 88).
int PrivateRaw(CardSet* cs, int slot, uint16_t host_instr, const KRCSP_RSA_PRIVATE_KEY* priv,
               const unsigned char* in, unsigned char* out, int* out_len) {
    Wiped cmd;
    // Slots 1 to 5 name a card key. Any other slot (0 here, or 6 from the C variant) sends the
    // host's private key block with host_instr.
    if (slot >= 1 && slot <= 5) {
        cmd.v = Command(I_RSA_PRIVATE_SLOT, {W(slot)});
    } else {
        uint16_t ecode = 0;
        Wiped block;
        if (HostKeyBlock(priv, &ecode, &block.v) != 0) return 1;
        cmd.v = Command(host_instr, {ecode, 1024});
        cmd.v.reserve(cmd.v.size() + kBlockWords + kRsaWords);  // no stale copy of the key
        cmd.v.insert(cmd.v.end(), block.v.begin(), block.v.end());
    }
    ReversedToWords(in, kRsaBytes, &cmd.v);
    Seal(&cmd.v);
    Wiped rsp;
    if (OneCard(cs, cmd.v, &rsp.v, kRsaWords) != 0) return 1;
    return TakeResult(rsp.v, out, out_len);
}

int PrivateRawExport(KRCSP_CONTEXT ctx, int slot, const KRCSP_RSA_PRIVATE_KEY* priv,
                     const unsigned char* in, int in_len, unsigned char* out, int* out_len) {
    CardSet* cs = Context(ctx);
    if (!cs) return 1;
    // Accepts slots 0 to 5, where slot 0 uses priv.
    if (in_len != static_cast<int>(kRsaBytes) || !in || !out) return Fail(KR_DATA_LENGTH);
    if (slot < 0 || slot > 5) return Fail(KR_KEY_NUMBER);
    return PrivateRaw(cs, slot, I_RSA_PRIVATE_HOST, priv, in, out, out_len);
}

int CPrivateRawExport(KRCSP_CONTEXT ctx, int slot, const KRCSP_RSA_PRIVATE_KEY* priv,
                      const unsigned char* in, int in_len, unsigned char* out, int* out_len) {
    CardSet* cs = Context(ctx);
    if (!cs) return 1;
    // Accepts slots 1 to 6, where slot 6 uses priv with the C host instruction.
    if (slot < 1 || slot > 6) return Fail(KR_KEY_NUMBER);
    if (in_len != static_cast<int>(kRsaBytes) || !in || !out) return Fail(KR_DATA_LENGTH);
    return PrivateRaw(cs, slot, I_RSA_PRIVATE_HOST_C, priv, in, out, out_len);
}

}  // namespace

extern "C" {

// The RSA and Rsa spellings are two exported names for the same call, and the same holds for each
// pair below.
int KRCSP_GenerateRSAKeyPair(KRCSP_CONTEXT ctx, int slot, int bits, int exponent,
                             KRCSP_RSA_PUBLIC_KEY* pub, KRCSP_RSA_PRIVATE_KEY* priv) {
    return Guard([&] { return Generate(ctx, slot, bits, exponent, pub, priv); });
}
int KRCSP_GenerateRsaKeyPair(KRCSP_CONTEXT ctx, int slot, int bits, int exponent,
                             KRCSP_RSA_PUBLIC_KEY* pub, KRCSP_RSA_PRIVATE_KEY* priv) {
    return Guard([&] { return Generate(ctx, slot, bits, exponent, pub, priv); });
}
int KRCSP_GenerateCRSAKeyPair(KRCSP_CONTEXT ctx, int /*slot*/, int bits, int exponent,
                              KRCSP_RSA_PUBLIC_KEY* pub, KRCSP_RSA_PRIVATE_KEY* priv) {
    // The slot argument is ignored; the pair is always returned to the caller.
    return Guard([&] { return GenerateForHost(ctx, bits, exponent, pub, priv); });
}
int KRCSP_GenerateCRsaKeyPair(KRCSP_CONTEXT ctx, int /*slot*/, int bits, int exponent,
                              KRCSP_RSA_PUBLIC_KEY* pub, KRCSP_RSA_PRIVATE_KEY* priv) {
    return Guard([&] { return GenerateForHost(ctx, bits, exponent, pub, priv); });
}

int KRCSP_PutRSAKeyPair(KRCSP_CONTEXT ctx, int slot, const KRCSP_RSA_PUBLIC_KEY* pub,
                        const KRCSP_RSA_PRIVATE_KEY* priv) {
    return Guard([&] { return Put(ctx, slot, pub, priv, I_RSA_PUT); });
}
int KRCSP_PutRsaKeyPair(KRCSP_CONTEXT ctx, int slot, const KRCSP_RSA_PUBLIC_KEY* pub,
                        const KRCSP_RSA_PRIVATE_KEY* priv) {
    return Guard([&] { return Put(ctx, slot, pub, priv, I_RSA_PUT); });
}
int KRCSP_PutCRSAKeyPair(KRCSP_CONTEXT ctx, int slot, const KRCSP_RSA_PUBLIC_KEY* pub,
                         const KRCSP_RSA_PRIVATE_KEY* priv) {
    return Guard([&] { return Put(ctx, slot, pub, priv, I_RSA_PUT_C); });
}
int KRCSP_PutCRsaKeyPair(KRCSP_CONTEXT ctx, int slot, const KRCSP_RSA_PUBLIC_KEY* pub,
                         const KRCSP_RSA_PRIVATE_KEY* priv) {
    return Guard([&] { return Put(ctx, slot, pub, priv, I_RSA_PUT_C); });
}

int KRCSP_GetPubKey(KRCSP_CONTEXT ctx, int slot, KRCSP_RSA_PUBLIC_KEY* pub) {
    return Guard([&] {
        CardSet* cs = Context(ctx);
        if (!cs) return 1;
        if (!SlotNumber(slot)) return Fail(KR_KEY_NUMBER);
        if (!pub) return Fail(KR_PUBLIC_KEY);
        uint16_t st[2];
        if (FetchStatus(cs, st) != 0) return 1;
        // The slot must be marked occupied in the status before its key is read.
        if (!Occupied(st, slot)) return Fail(KR_KEY_NUMBER);
        std::vector<uint16_t> rsp;
        if (OneCard(cs, Command(I_RSA_GET_PUBLIC, {W(slot)}), &rsp, 2 + kRsaWords) != 0) return 1;
        if (rsp.size() != 2 + kRsaWords) return Fail(KR_DEVICE_READ);
        unsigned long e = rsp[0] == 3 ? 3 : rsp[0] == 7 ? 65537 : 0;
        if (!e) return 1;  // the card's own coding; the last error stays as it was
        // pub is cleared so the exponent's leading bytes are zero, and e is stored big-endian in
        // the last four bytes. For example, 65537 puts 01 00 01 in bytes 125 to 127, with byte 124
        // left zero.
        memset(pub, 0, sizeof(*pub));
        pub->bits = rsp[1];
        WordsToReversed(rsp.data() + 2, kRsaBytes, pub->modulus);
        for (int i = 0; i < 4; ++i)
            pub->exponent[127 - i] = static_cast<unsigned char>(e >> (8 * i));
        return 0;
    });
}

int KRCSP_CopyRSAKeyPair(KRCSP_CONTEXT ctx, int from_slot, int to_slot) {
    return Guard([&] { return Copy(ctx, from_slot, to_slot); });
}
int KRCSP_CopyRsaKeyPair(KRCSP_CONTEXT ctx, int from_slot, int to_slot) {
    return Guard([&] { return Copy(ctx, from_slot, to_slot); });
}
int KRCSP_DeleteRSAKeyPair(KRCSP_CONTEXT ctx, int slot) {
    return Guard([&] { return Delete(ctx, slot); });
}
int KRCSP_DeleteRsaKeyPair(KRCSP_CONTEXT ctx, int slot) {
    return Guard([&] { return Delete(ctx, slot); });
}

int KRCSP_RSAPublicKeyEncryRaw(KRCSP_CONTEXT ctx, int slot, const KRCSP_RSA_PUBLIC_KEY* pub,
                               const unsigned char* in, int in_len, unsigned char* out,
                               int* out_len) {
    // Slot 0 uses pub; slots 1 to 5 use a card's key.
    return Guard([&] { return PublicRaw(ctx, slot, pub, in, in_len, out, out_len); });
}
int KRCSP_RsaPublicKeyEncryRaw(KRCSP_CONTEXT ctx, int slot, const KRCSP_RSA_PUBLIC_KEY* pub,
                               const unsigned char* in, int in_len, unsigned char* out,
                               int* out_len) {
    return Guard([&] { return PublicRaw(ctx, slot, pub, in, in_len, out, out_len); });
}
int KRCSP_RSAPrivateKeyDecryRaw(KRCSP_CONTEXT ctx, int slot, const KRCSP_RSA_PRIVATE_KEY* priv,
                                const unsigned char* in, int in_len, unsigned char* out,
                                int* out_len) {
    return Guard([&] { return PrivateRawExport(ctx, slot, priv, in, in_len, out, out_len); });
}
int KRCSP_RsaPrivateKeyDecryRaw(KRCSP_CONTEXT ctx, int slot, const KRCSP_RSA_PRIVATE_KEY* priv,
                                const unsigned char* in, int in_len, unsigned char* out,
                                int* out_len) {
    return Guard([&] { return PrivateRawExport(ctx, slot, priv, in, in_len, out, out_len); });
}
int KRCSP_CRSAPrivateKeyDecryRaw(KRCSP_CONTEXT ctx, int slot, const KRCSP_RSA_PRIVATE_KEY* priv,
                                 const unsigned char* in, int in_len, unsigned char* out,
                                 int* out_len) {
    // Unlike the plain variants, slot 6 rather than slot 0 selects the host key in priv.
    return Guard([&] { return CPrivateRawExport(ctx, slot, priv, in, in_len, out, out_len); });
}
int KRCSP_CRsaPrivateKeyDecryRaw(KRCSP_CONTEXT ctx, int slot, const KRCSP_RSA_PRIVATE_KEY* priv,
                                 const unsigned char* in, int in_len, unsigned char* out,
                                 int* out_len) {
    return Guard([&] { return CPrivateRawExport(ctx, slot, priv, in, in_len, out, out_len); });
}

}  // extern "C"
