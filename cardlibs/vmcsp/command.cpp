// Encoding of command blocks and checking of card responses.
#include "cardlibs/vmcsp/command.h"

#include <string.h>

#include <openssl/crypto.h>

namespace vmcsp {

const Runtime* Rt() { return GetRuntime(); }

// Word 0 is filled by Exchange with the count of later words; word 1 is the code, so data starts
// at word 2.
Command::Command(uint16_t code) {
    w[0] = 0;
    w[1] = code;
    n = 2;
}

Command::~Command() { OPENSSL_cleanse(w, n * sizeof w[0]); }

Reply::~Reply() { OPENSSL_cleanse(w, n * sizeof w[0]); }

void Command::Word(uint32_t value) {
    // A full block or a value over 16 bits is dropped and marks the block; Exchange then refuses
    // it with VMCSP_ERR_PARAM.
    if (n >= kMaxCommandWords || value > 0xFFFF) {
        overflow = true;
        return;
    }
    w[n++] = static_cast<uint16_t>(value);
}

void Command::Bytes(const uint8_t* p, size_t len) {
    size_t i = 0;
    // Each pair's first byte goes in the high half: bytes 12 34 become word 0x1234.
    for (; i + 1 < len; i += 2) Word(static_cast<uint32_t>(p[i]) << 8 | p[i + 1]);
    if (i < len) Word(p[i]);
}

uint16_t Reply::Word() {
    // Past the end it returns 0 and sets bad, so callers can read several words and test bad once.
    if (pos >= n) {
        bad = true;
        return 0;
    }
    return w[pos++];
}

void Reply::Bytes(uint8_t* out, size_t len) {
    size_t i = 0;
    for (; i + 1 < len; i += 2) {
        uint16_t v = Word();
        out[i] = static_cast<uint8_t>(v >> 8);
        out[i + 1] = static_cast<uint8_t>(v);
    }
    if (i < len) out[i] = static_cast<uint8_t>(Word());
}

void Reply::ByteString(uint8_t* out, size_t cap, size_t* len) {
    size_t words = Word();
    // The count must fit in cap bytes and all its words must have arrived: a count of 10 needs cap
    // ≥ 20 and pos + 10 ≤ n.
    if (bad || words * 2 > cap || pos + words > n) {
        bad = true;
        *len = 0;
        return;
    }
    Bytes(out, words * 2);
    *len = words * 2;
}

void Reply::ExactString(uint8_t* out, size_t len) {
    size_t words = Word();
    // len 5 needs exactly 3 words, the last carrying its byte in the low half.
    if (bad || words != (len + 1) / 2 || pos + words > n) {
        bad = true;
        return;
    }
    Bytes(out, len);
}

int Exchange(uint32_t card, Command& cmd, Reply& reply) {
    if (cmd.overflow) return VMCSP_ERR_PARAM;
    const Runtime* rt = Rt();
    if (!rt) return VMCSP_ERR_RUNTIME;
    cmd.w[0] = static_cast<uint16_t>(cmd.n - 1);
    uint32_t got = 0;
    int rc = rt->Exchange(card, cmd.w, cmd.n, reply.w, kMaxReplyWords, &got);
    // Set before the rc check so anything the runtime wrote is wiped, clamped to the array size.
    reply.n = got < kMaxReplyWords ? got : kMaxReplyWords;  // what the destructor wipes
    if (rc != 0) return rc;
    // The count word counts the words after itself, so 5 words received must carry w[0] == 4.
    if (got < 2 || got > kMaxReplyWords || reply.w[0] + 1u != got) return VMCSP_ERR_RESPONSE;
    reply.pos = 2;
    reply.bad = false;
    return reply.w[1];
}

int Exchange(uint32_t card, Command& cmd) {
    Reply reply;
    return Exchange(card, cmd, reply);
}

int SendToAll(const VmcspSession* s, Command& cmd) {
    for (uint32_t i = 0; i < s->CardCount; ++i) {
        int rc = Exchange(s->Card[i], cmd);
        if (rc != 0) return rc;
    }
    return 0;
}

}  // namespace vmcsp
