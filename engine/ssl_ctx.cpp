// Security engine: the TLS client context and error texts.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "engine/engine_internal.h"

namespace pelt {
namespace {

// Pairs one engine error code with its message; PELT_SSL_FormatErrMsg searches these pairs by
// code.
struct Text {
    int code;
    const char* text;
};
const Text kTexts[] = {
    {kErrArgument, "invalid argument"},
    {kErrConfig, "device configuration missing or unreadable"},
    {kErrLoadLib, "cannot load the device plug-in"},
    {kErrDevice, "the crypto device refused the operation"},
    {kErrKey, "private key unusable"},
    {kErrCert, "certificate unusable"},
    {kErrCipher, "cipher failure"},
    {kErrCapacity, "output buffer too small"},
    {kErrFile, "file cannot be read"},
    {kErrVerify, "signature or password check failed"},
    {kErrAlgorithm, "unknown algorithm"},
    {kErrInternal, "internal failure"},
};

// Tries DER first, then rewinds and parses the same file as PEM. Returns null if the file cannot
// be opened or neither form parses; the caller owns the returned certificate.
X509* LoadRoot(const char* path) {
    FILE* f = fopen(path, "rb");
    if (!f) return nullptr;
    X509* x = d2i_X509_fp(f, nullptr);
    if (!x) {
        rewind(f);
        x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    }
    fclose(f);
    return x;
}

// The context of PELT_SSL_SetupCtx; the cipher text is made before anything is
// allocated from OpenSSL, so a failure to make it leaves nothing behind.
SSL_CTX* SetupCtx(const char* root_path, void* key, void* cert, const char* cipher_list) {
    if (!root_path || !key || !cert) {
        Fail(kErrArgument);
        return nullptr;
    }
    // 1024-bit keys need security level 1.
    std::string ciphers = std::string(cipher_list && *cipher_list ? cipher_list : "DEFAULT") + ":@SECLEVEL=1";
    // The root is read before any context exists, so a bad root path costs no OpenSSL cleanup and
    // is reported as a certificate error.
    X509* root = LoadRoot(root_path);
    if (!root) {
        FailSsl(kErrCert);
        return nullptr;
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    // The chain stops at the first step that fails, and a failure at any step is reported as
    // kErrKey.
    bool ok = ctx && SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
              SSL_CTX_set_cipher_list(ctx, ciphers.c_str()) == 1 &&
              X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), root) == 1 &&
              SSL_CTX_use_certificate(ctx, static_cast<X509*>(cert)) == 1 &&
              SSL_CTX_use_PrivateKey(ctx, static_cast<EVP_PKEY*>(key)) == 1 && SSL_CTX_check_private_key(ctx) == 1;
    // The store holds its own reference to the root, so the local one is released whether or not
    // setup succeeded.
    X509_free(root);
    if (!ok) {
        FailSsl(kErrKey);
        SSL_CTX_free(ctx);
        return nullptr;
    }
    SSL_CTX_set_security_level(ctx, 1);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Drops errors that steps which succeeded left queued, so a later lookup of the last error
    // sees none of them.
    ERR_clear_error();
    return ctx;
}

}  // namespace
}  // namespace pelt

// The unnamed int parameters are accepted and ignored.
extern "C" SSL_CTX* PELT_SSL_SetupCtx(const char* root_path, void* key, void* cert, int, int, int,
                                      const char* cipher_list, int) {
    return pelt::Guarded<SSL_CTX*>(
        nullptr, [&] { return pelt::SetupCtx(root_path, key, cert, cipher_list); });
}

extern "C" int PELT_SSL_GetLastError(void) { return pelt::LastError(); }

extern "C" int PELT_SSL_FormatErrMsg(int code, char* text, int size) {
    // Returns 0 and writes nothing when there is no buffer or no room.
    if (!text || size <= 0) return 0;
    const char* msg = nullptr;
    for (const auto& t : pelt::kTexts)
        if (t.code == code) msg = t.text;
    // Code 0 always reads "no error".
    if (code == 0) msg = "no error";
    if (msg) {
        snprintf(text, size_t(size), "%s", msg);
    } else {
        // A code not found among the engine's texts is taken as a packed OpenSSL error code and
        // formatted, truncated, into the buffer.
        ERR_error_string_n(static_cast<unsigned long>(code), text, size_t(size));
    }
    return int(strlen(text));
}
