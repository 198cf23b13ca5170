// Test support: the client protocol's frames, cipher and login arithmetic, with OpenSSL.
#include "tests/support/client_frames.h"

#include <openssl/evp.h>

#include <algorithm>

#include "tests/support/net.h"
#include "tests/support/text.h"

namespace tarn::test {
namespace {

// Builds and parses the protocol's 17-byte frame header, enciphers bodies chunk by chunk with
// two-key triple DES through OpenSSL's EVP interface, and derives the login and relay values from
// MD5 helpers. A frame is a header from FrameHeader followed by either the raw body or
// ChannelEncrypt's output. ChannelDecrypt walks back over the same chunk boundaries, guided by the
// announced plain length. The login values chain: the response feeds SessionKey, and the session
// key feeds HallToken as key16.
std::string Be32(uint32_t v) {
    // Each char cast keeps the low 8 bits of its shift, most significant byte first, so 0x1234
    // becomes the bytes 00 00 12 34.
    const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    return std::string(b, 4);
}

uint32_t GetBe32(const std::string& s, size_t off) {
    // Bytes are read as unsigned so values of 0x80 and above do not sign-extend; the caller must
    // supply at least off+4 bytes.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data()) + off;
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// One chunk through two-key triple DES in CBC mode with a zero IV.
bool Des(bool enc, const std::string& in, const std::string& key, std::string* out) {
    unsigned char iv[8] = {};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Padding adds at most one 8-byte block, so in.size()+16 leaves room for Update plus Final,
    // which writes after Update's n1 bytes.
    std::string buf(in.size() + 16, '\0');
    int n1 = 0, n2 = 0;
    bool ok =
        EVP_CipherInit_ex(ctx, EVP_des_ede_cbc(), nullptr,
                          reinterpret_cast<const unsigned char*>(key.data()), iv, enc) == 1 &&
        EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(buf.data()), &n1,
                         reinterpret_cast<const unsigned char*>(in.data()), int(in.size())) == 1 &&
        EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(buf.data()) + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    // The output is written only on success, so a failed chunk leaves *out as it was.
    if (ok) *out = buf.substr(0, size_t(n1 + n2));
    return ok;
}

}  // namespace

std::string FrameHeader(uint32_t body_len, char flag, uint32_t plain_len) {
    // 4 + 1 + 4 + 8 spaces gives the 17 bytes of kFrameHeadLen.
    return Be32(body_len) + flag + Be32(plain_len) + "        ";
}

FrameHead ParseFrameHeader(const std::string& head) {
    FrameHead h;
    h.body_len = GetBe32(head, 0);
    h.flag = head[4];
    h.plain_len = GetBe32(head, 5);
    return h;
}

std::string PlainFrame(const std::string& body) {
    return FrameHeader(uint32_t(body.size()), '0', uint32_t(body.size())) + body;
}

std::string ReadPlainFrame(int fd, int seconds) {
    std::string head = ReadN(fd, kFrameHeadLen, seconds);
    if (head.size() != kFrameHeadLen) return "";
    // The flag is not checked, so an enciphered body comes back as it travelled; a peer that stops
    // early yields a shorter body.
    return ReadN(fd, ParseFrameHeader(head).body_len, seconds);
}

std::string ChannelEncrypt(const std::string& plain, const std::string& key16) {
    std::string out, piece;
    size_t off = 0;
    // A do-while, so empty plain text still produces one chunk of 8 padding bytes. For 20000
    // bytes, 16384 become 16392 and the remaining 3616 become 3624, giving 20016.
    do {
        size_t n = std::min<size_t>(16384, plain.size() - off);
        Des(true, plain.substr(off, n), key16, &piece);
        out += piece;
        off += n;
    } while (off < plain.size());
    return out;
}

bool ChannelDecrypt(const std::string& cipher, size_t plain_len, const std::string& key16,
                    std::string* plain) {
    plain->clear();
    size_t off = 0;
    std::string piece;
    do {
        // Every chunk but the last is 16384 plain bytes, 16392 enciphered.
        size_t n = plain_len - plain->size() > 16384 ? 16392 : cipher.size() - off;
        if (off + n > cipher.size() || !Des(false, cipher.substr(off, n), key16, &piece))
            return false;
        *plain += piece;
        off += n;
    } while (plain->size() < plain_len);
    // The loop stops once enough plain text exists, so this rejects surplus plain bytes and
    // trailing cipher bytes.
    return plain->size() == plain_len && off == cipher.size();
}

std::string EncryptedFrame(const std::string& body, const std::string& key16, char flag) {
    std::string wire = ChannelEncrypt(body, key16);
    // BodyLen is the enciphered size and PlainLen is the original size, which ChannelDecrypt needs
    // to find the chunk boundaries.
    return FrameHeader(uint32_t(wire.size()), flag, uint32_t(body.size())) + wire;
}

std::string LoginResponse(const std::string& digest, const std::string& challenge) {
    return Md5Hex(digest + challenge);
}

std::string SessionKey(const std::string& response, const std::string& user,
                       const std::string& challenge, const std::string& digest) {
    return Md5Raw(response + Pad(user, 8) + challenge + digest);
}

std::string HallToken(const std::string& user, const std::string& session_id,
                      const std::string& addr, const std::string& port, const std::string& key16) {
    // 8 + 8 + 32 hex characters of MD5 give the 48-byte token.
    return Pad(user, 8) + Pad(session_id, 8) + Md5Hex(Pad(addr, 24) + Pad(port, 6) + key16);
}

std::string FileOpData(const std::string& name) {
    std::string d(14, '\0');
    // The first byte is the name's length in UTF-16 bytes, so "ab" gives 4; the other 13 bytes
    // stay zero.
    d[0] = char(name.size() * 2);
    for (char c : name) {
        // Each ASCII character followed by a zero byte is its UTF-16LE form.
        d += c;
        d += '\0';
    }
    return d;
}

}  // namespace tarn::test
