// Test support: the client protocol written from its own tables, for tests and
// peers that must not share the gateway's or the client library's code: the
// 17-byte frame header, the channel cipher, the login's digests and session key,
// the online hall's relay token and the data part of a file operation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarn::test {

constexpr size_t kFrameHeadLen = 17;

// The frame header: BodyLen (big-endian 32 bits), Flag, PlainLen (big-endian
// 32 bits), 8 spaces.
std::string FrameHeader(uint32_t body_len, char flag, uint32_t plain_len);
struct FrameHead {
    uint32_t body_len = 0;
    char flag = 0;
    uint32_t plain_len = 0;
};
// The fields of a header; `head` holds at least kFrameHeadLen bytes.
FrameHead ParseFrameHeader(const std::string& head);
// A plain frame: header {size, '0', size} and the body.
std::string PlainFrame(const std::string& body);
// Reads one frame from `fd` (each wait at most `seconds`) and returns its body as
// it travelled (not deciphered); "" when no whole header arrived.
std::string ReadPlainFrame(int fd, int seconds = 20);

// The channel cipher: two-key triple DES, CBC, a zero IV for each 16384-byte
// chunk of plain text, PKCS#5 padding.
std::string ChannelEncrypt(const std::string& plain, const std::string& key16);
// The reverse, for a body announced as `plain_len` bytes; false when a chunk
// does not decipher or the lengths do not fit.
bool ChannelDecrypt(const std::string& cipher, size_t plain_len, const std::string& key16,
                    std::string* plain);
// A frame whose body is enciphered with `key16`: header {cipher size, flag, body size}.
std::string EncryptedFrame(const std::string& body, const std::string& key16, char flag = '0');

// The login: the response to a 16-byte challenge is MD5 hex of the password's
// digest and the challenge; the session key is the raw MD5 of the response, the
// user code padded to 8, the challenge and the digest.
std::string LoginResponse(const std::string& digest, const std::string& challenge);
std::string SessionKey(const std::string& response, const std::string& user,
                       const std::string& challenge, const std::string& digest);

// The 48-byte token that opens a relay to the online hall: user (8), SessionId
// (8), MD5 hex of the address padded to 24, the port text padded to 6 and the
// session key.
std::string HallToken(const std::string& user, const std::string& session_id,
                      const std::string& addr, const std::string& port, const std::string& key16);

// The data part of a file-operation request for one ASCII name: the two name
// lengths and three integers (14 bytes), then the name in UTF-16LE.
std::string FileOpData(const std::string& name);

}  // namespace tarn::test
