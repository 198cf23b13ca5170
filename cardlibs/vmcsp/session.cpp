// Session and status family of vmcsp: opening and closing the pool of cards, versions,
// card status, key status, and the synchronisation of secrets between the cards.
#include <stdlib.h>
#include <string.h>

#include <openssl/crypto.h>

#include "cardlibs/vmcsp/guard.h"
#include "cardlibs/vmcsp/routing.h"

using namespace vmcsp;

namespace {

// Reads a decimal configuration value; `fallback` when the key is missing or not a number.
uint32_t ConfigNumber(const Runtime* rt, const char* path, const char* key, uint32_t fallback) {
    // The zero fill keeps value NUL-terminated for strtoul even when GetConfig writes a shorter
    // string.
    char value[64] = {0};
    // Any nonzero GetConfig result, including a missing key, falls back to the default.
    if (rt->GetConfig(path, key, static_cast<int>(strlen(key)), value, sizeof value) != 0)
        return fallback;
    char* end = nullptr;
    unsigned long n = strtoul(value, &end, 10);
    // end == value means no digits were read, as with an empty or alphabetic value. Results above
    // 32 bits are refused as well.
    if (end == value || n > 0xFFFFFFFFul) return fallback;
    return static_cast<uint32_t>(n);
}

// The fourteen status words of the card status command.
struct CardStatus {
    // The field order here is not the order the card sends them; ReadCardStatus follows the reply
    // order.
    uint16_t flashInit, managers, initDisabled, operatorIn;
    uint16_t exists[5], loggedIn[5];
};

int ReadCardStatus(uint32_t card, CardStatus* st) {
    Command cmd(VMCSP_CMD_CARD_STATUS);
    Reply r;
    int rc = Exchange(card, cmd, r);
    if (rc != 0) return rc;
    // The reply order is flashInit, managers, initDisabled, five exists words, five loggedIn
    // words, then operatorIn. Reading in any other order shifts every field.
    st->flashInit = r.Word();
    st->managers = r.Word();
    st->initDisabled = r.Word();
    for (uint16_t& f : st->exists) f = r.Word();
    for (uint16_t& f : st->loggedIn) f = r.Word();
    st->operatorIn = r.Word();
    // r.bad is checked once after all fourteen reads, so a short reply is caught even though the
    // fields were already assigned.
    return r.bad ? VMCSP_ERR_RESPONSE : 0;
}

// Key status query: *exists 0/1, *size = bits of an RSA key or bytes of a symmetric key.
int QueryKey(uint32_t card, int kind, int index, int* exists, int* size) {
    Command cmd(VMCSP_CMD_KEY_STATUS);
    cmd.Word(kind);
    cmd.Word(index);
    Reply r;
    int rc = Exchange(card, cmd, r);
    if (rc != 0) return rc;
    *exists = r.Word();
    *size = r.Word();
    return r.bad ? VMCSP_ERR_RESPONSE : 0;
}

// 0 means absent, 2 means a 2048-bit key, and any other size that is present maps to 1.
int RsaFlagFromBits(int exists, int bits) {
    if (!exists) return 0;
    return bits == 2048 ? 2 : 1;
}

// Fills the run status (plain form or Ex form) from one card.
int RunStatus(VMCSP_HANDLE s, unsigned char* out, bool ex) {
    if (!ValidSession(s)) return VMCSP_ERR_NO_SESSION;
    if (!out) return VMCSP_ERR_PARAM;
    // buf starts zeroed, so every byte not written below reads 0, including the host key's slot.
    unsigned char buf[VMCSP_RUNSTATUSEX_LEN] = {0};
    int rc = OnIdleCard(s, [&](uint32_t card) {
        CardStatus st;
        int r = ReadCardStatus(card, &st);
        if (r != 0) return r;
        // The Ex form gives each status word its own byte: 0 to 2, exists at 3 to 7, loggedIn at 8
        // to 12, and operatorIn at 13.
        if (ex) {
            buf[0] = static_cast<unsigned char>(st.flashInit);
            buf[1] = static_cast<unsigned char>(st.managers);
            buf[2] = static_cast<unsigned char>(st.initDisabled);
            for (int i = 0; i < 5; ++i) buf[3 + i] = static_cast<unsigned char>(st.exists[i]);
            for (int i = 0; i < 5; ++i) buf[8 + i] = static_cast<unsigned char>(st.loggedIn[i]);
            buf[13] = static_cast<unsigned char>(st.operatorIn);
        } else {
            buf[0] = static_cast<unsigned char>(st.flashInit);
            buf[1] = static_cast<unsigned char>(st.managers);
            buf[2] = static_cast<unsigned char>(st.initDisabled);
            buf[3] = static_cast<unsigned char>(st.operatorIn);
            for (int i = 0; i < 5; ++i) {
                buf[4] |= static_cast<unsigned char>((st.exists[i] ? 1 : 0) << i);
                buf[5] |= static_cast<unsigned char>((st.loggedIn[i] ? 1 : 0) << i);
            }
        }
        // The plain form covers indices 1 to 99, the Ex form up to VMCSP_MAX_RSA_INDEX. Each index
        // costs one key status exchange on the same card, and the first failure ends the scan.
        int last = ex ? VMCSP_MAX_RSA_INDEX : 99;
        for (int index = 1; index <= last; ++index) {
            // The host key index is not a stored key slot, so its entry stays 0.
            if (index == VMCSP_HOST_KEY_INDEX) continue;
            int exists = 0, bits = 0;
            r = QueryKey(card, VMCSP_KEY_RSA, index, &exists, &bits);
            if (r != 0) return r;
            // In the Ex form there is one byte per index from byte 14 (index 1 at byte 14). In the
            // plain form, indices 1 to 5 are bits of byte 6 (index 3 sets 0x04), and later indices
            // get one byte each.
            if (ex)
                buf[14 + index - 1] = exists ? 1 : 0;
            else if (index <= 5)
                buf[6] |= static_cast<unsigned char>((exists ? 1 : 0) << (index - 1));
            else
                buf[7 + index - 7] = exists ? 1 : 0;
        }
        return 0;
    });
    // out receives data only when every exchange succeeded, and then only the length of the chosen
    // form.
    if (rc == 0) memcpy(out, buf, ex ? VMCSP_RUNSTATUSEX_LEN : VMCSP_RUNSTATUS_LEN);
    return rc;
}

}  // namespace

namespace vmcsp {

// Copies one enciphered secret from Card[0] to each other card in turn, stopping at the first
// failure. When done is given, it counts the cards holding the secret, Card[0] included: with
// three cards and a failure on Card[2], done ends at 2.
int CopyFromFirstCard(const VmcspSession* s, int kind, int index, uint32_t* done) {
    if (done) *done = 1;
    // With a single card nothing needs copying, and done stays 1.
    if (s->CardCount == 1) return 0;
    unsigned char block[VMCSP_SYNC_BLOCK_MAX];
    // len goes in as the buffer capacity and comes back as the length actually received.
    int len = sizeof block;
    int rc = VMCSP_SyncRecvCipherData(s->Card[0], kind, index, block, &len);
    for (uint32_t i = 1; rc == 0 && i < s->CardCount; ++i) {
        rc = VMCSP_SyncSendCipherData(s->Card[i], kind, index, block, len);
        if (rc == 0 && done) *done = i + 1;
    }
    // The block carries key material in enciphered form and is wiped on every path.
    OPENSSL_cleanse(block, sizeof block);
    return rc;
}

}  // namespace vmcsp

extern "C" {

VMCSP_EXPORT int VMCSP_Init(VMCSP_HANDLE* session, const char* config_path, const void* reserved) {
    return Guard([&] {
        (void)reserved;  // callers hand a PIN here; the cards are opened without it
        // session is set to null before the remaining checks, so the caller sees null after any
        // failure.
        if (!session) return VMCSP_ERR_PARAM;
        *session = nullptr;
        if (!config_path) return VMCSP_ERR_PARAM;
        const Runtime* rt = Rt();
        if (!rt) return VMCSP_ERR_RUNTIME;
        auto* s = static_cast<VmcspSession*>(rt->Alloc(__FILE__, __LINE__, sizeof(VmcspSession)));
        if (!s) return VMCSP_ERR_POOL;
        memset(s, 0, sizeof *s);

        char count[64] = {0};
        // 11 is the length of "DeviceCount". Only the first character is read, and it must be 1 to
        // 5: "3" gives three cards, and "12" also gives one.
        if (rt->GetConfig(config_path, "DeviceCount", 11, count, sizeof count) != 0 ||
            count[0] < '1' || count[0] > '5') {
            rt->Free(s);
            return VMCSP_ERR_DEVICE_COUNT;
        }
        s->CardCount = static_cast<uint32_t>(count[0] - '0');
        // A missing or non-numeric value gives 0.
        s->WaitTime = ConfigNumber(rt, config_path, "WaitIdleTimeOut", 0);
        s->InitType = ConfigNumber(rt, config_path, "DeviceInitType", 0);

        // One pool entry per card.
        s->Pool = rt->PoolCreate(static_cast<int>(s->CardCount));
        if (s->Pool == 0) {
            rt->Free(s);
            return VMCSP_ERR_POOL;
        }
        for (uint32_t i = 0; i < s->CardCount; ++i) {
            int rc = rt->OpenCard(&s->Card[i], static_cast<int>(i));
            if (rc != 0) {
                while (i-- > 0) rt->CloseCard(s->Card[i]);
                rt->PoolDestroy(s->Pool);
                rt->Free(s);
                return rc;
            }
        }
        *session = s;
        return 0;
    });
}

VMCSP_EXPORT int VMCSP_End(VMCSP_HANDLE* session) {
    return Guard([&] {
        // Both a null pointer and a null handle report that there is no session.
        if (!session || !*session) return VMCSP_ERR_NO_SESSION;
        VmcspSession* s = *session;
        const Runtime* rt = Rt();
        if (!rt) return VMCSP_ERR_RUNTIME;
        int result = 0;
        // Cards are closed only when ValidSession accepts the handle. The pool is destroyed and
        // the memory freed either way.
        uint32_t cards = ValidSession(s) ? s->CardCount : 0;
        for (uint32_t i = 0; i < cards; ++i) {
            int rc = rt->CloseCard(s->Card[i]);
            // The first error is kept for the result, while the remaining cards are still closed.
            if (rc != 0 && result == 0) result = rc;
        }
        int rc = rt->PoolDestroy(s->Pool);
        if (rc != 0 && result == 0) result = rc;
        // The session is cleared before being freed so that none of its fields remain in the
        // released memory.
        memset(s, 0, sizeof *s);
        rt->Free(s);
        *session = nullptr;
        return result;
    });
}

VMCSP_EXPORT int VMCSP_GetVMCSPVersion(VMCSP_HANDLE s, unsigned char version[12]) {
    return Guard([&] {
        (void)s;
        if (!version) return VMCSP_ERR_PARAM;
        // The full field is zero-filled first, so the string, which is copied without its
        // terminator, is followed by zeros.
        memset(version, 0, VMCSP_LIBRARY_VERSION_LEN);
        memcpy(version, VMCSP_LIBRARY_VERSION, strlen(VMCSP_LIBRARY_VERSION));
        return 0;
    });
}

VMCSP_EXPORT int VMCSP_GetCardVersion(VMCSP_HANDLE s, unsigned char version[4]) {
    return Guard([&] {
        if (!ValidSession(s)) return VMCSP_ERR_NO_SESSION;
        if (!version) return VMCSP_ERR_PARAM;
        unsigned char v[VMCSP_CARD_VERSION_LEN];
        int rc = OnIdleCard(s, [&](uint32_t card) {
            Command cmd(VMCSP_CMD_CARD_VERSION);
            Reply r;
            int e = Exchange(card, cmd, r);
            if (e != 0) return e;
            // The reply must hold exactly VMCSP_CARD_VERSION_LEN bytes.
            r.ExactString(v, sizeof v);
            return r.bad ? VMCSP_ERR_RESPONSE : 0;
        });
        if (rc == 0) memcpy(version, v, sizeof v);
        return rc;
    });
}

VMCSP_EXPORT int VMCSP_GetCardStatus(VMCSP_HANDLE s, int* status) {
    return Guard([&] {
        if (!ValidSession(s)) return VMCSP_ERR_NO_SESSION;
        if (!status) return VMCSP_ERR_PARAM;
        CardStatus st;
        int rc = OnIdleCard(s, [&](uint32_t card) { return ReadCardStatus(card, &st); });
        // Of the fourteen status words, only flashInit is reported.
        if (rc == 0) *status = st.flashInit;
        return rc;
    });
}

VMCSP_EXPORT int VMCSP_GetManagerCount(VMCSP_HANDLE s, int* count) {
    return Guard([&] {
        if (!ValidSession(s)) return VMCSP_ERR_NO_SESSION;
        if (!count) return VMCSP_ERR_PARAM;
        CardStatus st;
        int rc = OnIdleCard(s, [&](uint32_t card) { return ReadCardStatus(card, &st); });
        if (rc == 0) *count = st.managers;
        return rc;
    });
}

VMCSP_EXPORT int VMCSP_GetCardRunStatus(VMCSP_HANDLE s, unsigned char status[100]) {
    return Guard([&] { return RunStatus(s, status, false); });
}

VMCSP_EXPORT int VMCSP_GetCardRunStatusEx(VMCSP_HANDLE s, unsigned char status[128]) {
    return Guard([&] { return RunStatus(s, status, true); });
}

VMCSP_EXPORT int VMCSP_GetKeyStatus(VMCSP_HANDLE s, int kind, int index, int* status) {
    return Guard([&] {
        if (!ValidSession(s)) return VMCSP_ERR_NO_SESSION;
        // kind must be RSA or symmetric, and index must be valid for that kind. Any other kind is
        // refused before a card is used.
        if (!status || (kind == VMCSP_KEY_RSA && !ValidRsaIndex(index)) ||
            (kind == VMCSP_KEY_SYMMETRIC && !ValidSymIndex(index)) ||
            (kind != VMCSP_KEY_RSA && kind != VMCSP_KEY_SYMMETRIC))
            return VMCSP_ERR_PARAM;
        int exists = 0, size = 0;
        int rc = OnIdleCard(
            s, [&](uint32_t card) { return QueryKey(card, kind, index, &exists, &size); });
        if (rc == 0)
            *status = kind == VMCSP_KEY_RSA ? RsaFlagFromBits(exists, size) : (exists ? size : 0);
        return rc;
    });
}

VMCSP_EXPORT int VMCSP_GetRsaKeyFlag(VMCSP_HANDLE s, int index, int* flag) {
    // The nested Guard call behaves as a plain call here; the outer Guard simply returns its
    // result.
    return Guard([&] { return VMCSP_GetKeyStatus(s, VMCSP_KEY_RSA, index, flag); });
}

VMCSP_EXPORT int VMCSP_SyncRecvCipherData(uint32_t card, int kind, int index, unsigned char* block,
                                          int* block_len) {
    return Guard([&] {
        // kind and index are sent as 16-bit words, hence the 0 to 0xFFFF range. *block_len must
        // give a positive buffer capacity.
        if (!block || !block_len || *block_len <= 0 || kind < 0 || kind > 0xFFFF || index < 0 ||
            index > 0xFFFF)
            return VMCSP_ERR_PARAM;
        Command cmd(VMCSP_CMD_SYNC_RECV);
        cmd.Word(kind);
        cmd.Word(index);
        Reply r;
        int rc = Exchange(card, cmd, r);
        if (rc != 0) return rc;
        size_t len = 0;
        r.ByteString(block, static_cast<size_t>(*block_len), &len);
        if (r.bad) return VMCSP_ERR_RESPONSE;
        *block_len = static_cast<int>(len);
        return 0;
    });
}

VMCSP_EXPORT int VMCSP_SyncSendCipherData(uint32_t card, int kind, int index,
                                          const unsigned char* block, int block_len) {
    return Guard([&] {
        // The length is capped at VMCSP_SYNC_BLOCK_MAX, the size of the buffer CopyFromFirstCard
        // receives into.
        if (!block || block_len <= 0 || block_len > VMCSP_SYNC_BLOCK_MAX || kind < 0 ||
            kind > 0xFFFF || index < 0 || index > 0xFFFF)
            return VMCSP_ERR_PARAM;
        Command cmd(VMCSP_CMD_SYNC_SEND);
        cmd.Word(kind);
        cmd.Word(index);
        cmd.Word(block_len);
        cmd.Bytes(block, block_len);
        return Exchange(card, cmd);
    });
}

}  // extern "C"
