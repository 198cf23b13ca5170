// Helpers shared by the plug-in tests: hex, a temporary working directory, and OpenSSL
// keys and raw operations to compare the plug-in's results with.
#pragma once

#include <dirent.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace plugtest {

using Bytes = std::vector<unsigned char>;

inline Bytes FromHex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string ToHex(const unsigned char* p, size_t n) {
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// A fresh directory under /tmp made the current directory for the test's life; removed
// with its files afterwards.
class TempCwd {
  public:
    TempCwd() {
        char tmpl[] = "/tmp/plugtest.XXXXXX";
        dir_ = mkdtemp(tmpl);
        char buf[4096];
        old_ = getcwd(buf, sizeof buf) ? buf : "/tmp";
        if (chdir(dir_.c_str()) != 0) dir_.clear();
    }
    ~TempCwd() {
        if (chdir(old_.c_str()) != 0) return;
        if (DIR* d = opendir(dir_.c_str())) {
            while (dirent* e = readdir(d))
                if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
                    unlink((dir_ + "/" + e->d_name).c_str());
            closedir(d);
        }
        rmdir(dir_.c_str());
    }
    const std::string& Path() const { return dir_; }
    std::vector<std::string> Files() const {
        std::vector<std::string> names;
        if (DIR* d = opendir(dir_.c_str())) {
            while (dirent* e = readdir(d))
                if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
            closedir(d);
        }
        return names;
    }

  private:
    std::string dir_, old_;
};

// PKCS #1 RSAPrivateKey DER of an OpenSSL key.
inline Bytes PrivateDer(EVP_PKEY* pkey) {
    unsigned char* buf = nullptr;
    int n = i2d_PrivateKey(pkey, &buf);
    Bytes out(buf, buf + (n > 0 ? n : 0));
    OPENSSL_free(buf);
    return out;
}

// PKCS #1 RSAPublicKey DER of an OpenSSL key.
inline Bytes PublicDer(EVP_PKEY* pkey) {
    unsigned char* buf = nullptr;
    int n = i2d_PublicKey(pkey, &buf);
    Bytes out(buf, buf + (n > 0 ? n : 0));
    OPENSSL_free(buf);
    return out;
}

inline EVP_PKEY* PrivateFromDer(const Bytes& der) {
    const unsigned char* p = der.data();
    return d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
}

inline EVP_PKEY* PublicFromDer(const Bytes& der) {
    const unsigned char* p = der.data();
    return d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
}

// OpenSSL's own full key check (primes, d, CRT values). 1 when valid.
inline int OpenSslCheck(EVP_PKEY* pkey) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
    int r = ctx ? EVP_PKEY_check(ctx) : -1;
    EVP_PKEY_CTX_free(ctx);
    return r;
}

// Raw RSA through OpenSSL (no padding). Empty on failure.
inline Bytes OpenSslRaw(EVP_PKEY* pkey, const Bytes& in, bool priv) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
    Bytes out(EVP_PKEY_get_size(pkey));
    size_t n = out.size();
    bool ok = ctx && (priv ? EVP_PKEY_decrypt_init(ctx) : EVP_PKEY_encrypt_init(ctx)) > 0 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) > 0 &&
              (priv ? EVP_PKEY_decrypt(ctx, out.data(), &n, in.data(), in.size())
                    : EVP_PKEY_encrypt(ctx, out.data(), &n, in.data(), in.size())) > 0;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return {};
    out.resize(n);
    return out;
}

}  // namespace plugtest
