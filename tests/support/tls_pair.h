// Test support: a TLS connection whose two ends are both in the test's process,
// over a socket pair, for tests of code that drives one end of a TLS link.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace tarn::test {

class TlsSocketPair {
  public:
    TlsSocketPair() = default;
    ~TlsSocketPair() { Close(); }
    TlsSocketPair(const TlsSocketPair&) = delete;
    TlsSocketPair& operator=(const TlsSocketPair&) = delete;

    // Makes the socket pair and runs the handshake: the server end with `cert`
    // and `key`, both ends at security level 1 (the tests' 1024-bit keys). False
    // when a step fails; Close() then frees what was made.
    bool Open(X509* cert, EVP_PKEY* key);
    // Frees both ends and closes both sockets.
    void Close();

    SSL* client = nullptr;  // on fds[0]
    SSL* server = nullptr;  // on fds[1]
    int fds[2] = {-1, -1};

  private:
    SSL_CTX* client_ctx_ = nullptr;
    SSL_CTX* server_ctx_ = nullptr;
};

}  // namespace tarn::test
