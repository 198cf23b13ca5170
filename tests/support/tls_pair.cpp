// Test support: a TLS connection over a socket pair, both ends in this process.
#include "tests/support/tls_pair.h"

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace tarn::test {

bool TlsSocketPair::Open(X509* cert, EVP_PKEY* key) {
    // On an early return, the fields made so far stay set for Close(), which the destructor runs
    // as well.
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return false;
    server_ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_security_level(server_ctx_, 1);
    SSL_CTX_use_certificate(server_ctx_, cert);
    SSL_CTX_use_PrivateKey(server_ctx_, key);
    client_ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_security_level(client_ctx_, 1);
    server = SSL_new(server_ctx_);
    client = SSL_new(client_ctx_);
    SSL_set_fd(server, fds[1]);
    SSL_set_fd(client, fds[0]);
    // On blocking sockets, both ends must move through the handshake at once, so the server
    // accepts on a thread while this thread connects. The join comes before the return so that the
    // thread never outlives the call, and only the client's result decides ok.
    std::thread t([this] { SSL_accept(server); });
    const bool ok = SSL_connect(client) == 1;
    t.join();
    return ok;
}

// SSL objects are freed before their contexts, and every field is reset, so a later call (the
// destructor after an explicit Close) frees nothing twice.
void TlsSocketPair::Close() {
    SSL_free(client);
    SSL_free(server);
    SSL_CTX_free(client_ctx_);
    SSL_CTX_free(server_ctx_);
    client = server = nullptr;
    client_ctx_ = server_ctx_ = nullptr;
    for (int& fd : fds) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
}

}  // namespace tarn::test
