// Key storage family of vmcsp: RSA key pairs and symmetric keys kept on every card.
#include <string.h>

#include "cardlibs/vmcsp/guard.h"
#include "cardlibs/vmcsp/routing.h"

using namespace vmcsp;

extern "C" {

VMCSP_EXPORT int VMCSP_PutRSAKeyPair(VMCSP_HANDLE s, int index, const VmcspRsaPrivateKey* key,
                                     int bits) {
    return Guard([&] {
        if (!ValidSession(s)) return VMCSP_ERR_NO_SESSION;
        // bits must be 1024 or 2048 and match the size recorded in the key itself.
        if (!ValidRsaIndex(index) || (bits != 1024 && bits != 2048) || !key ||
            key->bits != static_cast<uint32_t>(bits))
            return VMCSP_ERR_PARAM;
        Command cmd(VMCSP_CMD_PUT_RSA);
        cmd.Word(index);
        cmd.Word(bits);
        // The whole structure goes out as raw memory, two bytes per word, first byte in the high
        // half; a structure too large for the block marks overflow and ends as VMCSP_ERR_PARAM.
        cmd.Bytes(reinterpret_cast<const uint8_t*>(key), sizeof *key);
        // Stored on every card under the pool lock, so any idle card can later serve the key.
        return ToAllCards(s, cmd);
    });
}

VMCSP_EXPORT int VMCSP_CopyRSAKeyPair(VMCSP_HANDLE s, int from, int to) {
    return Guard([&] {
        if (!ValidSession(s)) return VMCSP_ERR_NO_SESSION;
        // Copying a slot onto itself is refused here rather than sent.
        if (!ValidRsaIndex(from) || !ValidRsaIndex(to) || from == to) return VMCSP_ERR_PARAM;
        Command cmd(VMCSP_CMD_COPY_RSA);
        cmd.Word(from);
        cmd.Word(to);
        return ToAllCards(s, cmd);
    });
}

VMCSP_EXPORT int VMCSP_DelRSAKeyPair(VMCSP_HANDLE s, int index) {
    return Guard([&] {
        if (!ValidSession(s)) return VMCSP_ERR_NO_SESSION;
        if (!ValidRsaIndex(index)) return VMCSP_ERR_PARAM;
        Command cmd(VMCSP_CMD_DEL_RSA);
        cmd.Word(index);
        return ToAllCards(s, cmd);
    });
}

VMCSP_EXPORT int VMCSP_GetRSAPublicKey(VMCSP_HANDLE s, int index, VmcspRsaPublicKey* key) {
    return Guard([&] {
        if (!ValidSession(s)) return VMCSP_ERR_NO_SESSION;
        if (!ValidRsaIndex(index) || !key) return VMCSP_ERR_PARAM;
        // Filled from the card first and copied out only when the whole answer has been checked,
        // so key is untouched on failure.
        VmcspRsaPublicKey pub;
        int rc = OnIdleCard(s, [&](uint32_t card) {
            Command cmd(VMCSP_CMD_GET_RSA_PUBLIC);
            cmd.Word(index);
            Reply r;
            int e = Exchange(card, cmd, r);
            if (e != 0) return e;
            // The answer's word count must equal sizeof pub rounded up to whole words.
            r.ExactString(reinterpret_cast<uint8_t*>(&pub), sizeof pub);
            return r.bad ? VMCSP_ERR_RESPONSE : 0;
        });
        if (rc == 0) memcpy(key, &pub, sizeof pub);
        return rc;
    });
}

VMCSP_EXPORT int VMCSP_PutSymmetricKey(VMCSP_HANDLE s, int index, const unsigned char* key,
                                       int key_len) {
    return Guard([&] {
        if (!ValidSession(s)) return VMCSP_ERR_NO_SESSION;
        if (!ValidSymIndex(index) || !key ||
            (key_len != 8 && key_len != 16 && key_len != 24 && key_len != 32))
            return VMCSP_ERR_PARAM;
        Command cmd(VMCSP_CMD_PUT_SYM);
        cmd.Word(index);
        // Only 8, 16, 24 or 32 bytes get this far, so the key takes 4 to 16 words.
        cmd.Word(key_len);
        cmd.Bytes(key, key_len);
        return ToAllCards(s, cmd);
    });
}

VMCSP_EXPORT int VMCSP_GetSymmetricKey(VMCSP_HANDLE s, int index, unsigned char* key,
                                       int* key_len) {
    return Guard([&] {
        if (!ValidSession(s)) return VMCSP_ERR_NO_SESSION;
        if (!ValidSymIndex(index) || !key || !key_len) return VMCSP_ERR_PARAM;
        return OnIdleCard(s, [&](uint32_t card) {
            Command cmd(VMCSP_CMD_GET_SYM);
            cmd.Word(index);
            Reply r;
            int e = Exchange(card, cmd, r);
            if (e != 0) return e;
            // The answer carries the key length, then a byte string of that many bytes; key must
            // have room for 32 bytes, the largest length accepted.
            unsigned len = r.Word();
            if (r.bad || len == 0 || len > 32) return VMCSP_ERR_RESPONSE;
            // key is written only when the string's word count matches len, e.g. len 24 needs 12
            // words; *key_len is set only after that.
            r.ExactString(key, len);
            if (r.bad) return VMCSP_ERR_RESPONSE;
            *key_len = static_cast<int>(len);
            return 0;
        });
    });
}

VMCSP_EXPORT int VMCSP_DelSymmetricKey(VMCSP_HANDLE s, int index) {
    return Guard([&] {
        if (!ValidSession(s)) return VMCSP_ERR_NO_SESSION;
        if (!ValidSymIndex(index)) return VMCSP_ERR_PARAM;
        Command cmd(VMCSP_CMD_DEL_SYM);
        cmd.Word(index);
        // Removed from every card under the pool lock, stopping at the first card that fails.
        return ToAllCards(s, cmd);
    });
}

}  // extern "C"
