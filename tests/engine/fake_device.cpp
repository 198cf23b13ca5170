// A test device plug-in: holds an RSA key (PEM file named by TARN_FAKE_DEVICE_KEY)
// "in the device" and answers the four calls the engine makes; it counts its
// private operations so tests can see that they ran here.
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "plugins/common/cdip.h"

namespace {
int g_private_ops = 0;

EVP_PKEY* LoadKey() {
    const char* path = getenv("TARN_FAKE_DEVICE_KEY");
    FILE* f = path ? fopen(path, "r") : nullptr;
    if (!f) return nullptr;
    EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    fclose(f);
    return k;
}
}  // namespace

extern "C" {

CDIP_EXPORT int fake_device_private_ops() { return g_private_ops; }

CDIP_EXPORT int CDIP_C_Init(CDIP_HANDLE* handle, int, int mode, int, int, const char*, const char* pin) {
    *handle = nullptr;
    if (mode != 1 || !pin || strcmp(pin, "1234") != 0) return CDIP_C_E_PIN;
    EVP_PKEY* k = LoadKey();
    if (!k) return CDIP_C_E_INIT;
    *handle = k;
    return CDIP_OK;
}

CDIP_EXPORT int CDIP_C_End(CDIP_HANDLE* handle) {
    EVP_PKEY_free(static_cast<EVP_PKEY*>(*handle));
    *handle = nullptr;
    return CDIP_OK;
}

CDIP_EXPORT int CDIP_C_GetPubKey(CDIP_HANDLE handle, unsigned char* pub, int* len) {
    unsigned char* der = nullptr;
    int n = i2d_PublicKey(static_cast<EVP_PKEY*>(handle), &der);
    if (n <= 0 || n > *len) return CDIP_C_E_GET_PUBKEY;
    memcpy(pub, der, size_t(n));
    OPENSSL_free(der);
    *len = n;
    return CDIP_OK;
}

CDIP_EXPORT int CDIP_C_RSAPriKeyRaw(CDIP_HANDLE handle, const unsigned char*, int, const unsigned char* in,
                                    int in_len, unsigned char* out, int* out_len) {
    EVP_PKEY* k = static_cast<EVP_PKEY*>(handle);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k, nullptr);
    size_t n = size_t(*out_len);
    // A raw private operation: "decrypt" with no padding.
    bool ok = ctx && EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1 &&
              EVP_PKEY_decrypt(ctx, out, &n, in, size_t(in_len)) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return CDIP_C_E_PRIKEY_OP;
    *out_len = int(n);
    ++g_private_ops;
    return CDIP_OK;
}

}  // extern "C"
