// Security engine: opening the configured device plug-in, key and certificate
// handles, and private keys that stay in the device.
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "engine/engine_internal.h"
#include "platform/ini.h"
#include "platform/paths.h"

namespace pelt {
namespace {

// Holds the failure code for the calling thread only. Fail and FailSsl set it, and LastError reads
// it, so concurrent calls on other threads never overwrite each other's code.
thread_local int t_error = 0;

// The RSA method of device keys: public operations as OpenSSL's own, private
// operations through the plug-in's raw private operation on the device key.
int DevicePrivate(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding,
                  bool decrypt) {
    // DeviceKey attached the engine as app data. A key with no engine attached, a plug-in without
    // RSAPriKeyRaw, or a modulus over 512 bytes (4096 bits, the size of the stack buffers) fails
    // with -1.
    auto* e = static_cast<PeltEngine*>(RSA_get_app_data(rsa));
    const int k = RSA_size(rsa);
    if (!e || !e->lib->RSAPriKeyRaw || k > 512) return -1;
    unsigned char block[512], out[512];
    // The device's raw operation takes one full k-byte block, so padding is added here. With
    // PKCS#1 and a 1024-bit key, k is 128 and the input becomes 00 01 FF…FF 00 || input, 128 bytes
    // in all.
    if (!decrypt) {
        if (padding == RSA_PKCS1_PADDING) {
            if (RSA_padding_add_PKCS1_type_1(block, k, from, flen) != 1) return -1;
        } else if (padding == RSA_NO_PADDING && flen == k) {
            // Unpadded input must already be exactly one block. Every other padding is refused.
            memcpy(block, from, size_t(k));
        } else {
            return -1;
        }
    } else {
        // Ciphertext must be exactly k bytes. Padding is removed after the device has answered.
        if (flen != k) return -1;
        memcpy(block, from, size_t(k));
    }
    int outlen = k;
    int rc;
    {
        // The device session is shared by every thread using this engine, so each device call is
        // serialised.
        std::lock_guard<std::mutex> g(e->lock);
        rc = e->lib->RSAPriKeyRaw(e->dev, nullptr, 0, block, k, out, &outlen);
    }
    // The input block is wiped whether or not the device succeeded.
    OPENSSL_cleanse(block, sizeof block);
    // Anything shorter than k is refused, because the copy and the unpadding below both read k
    // bytes.
    if (rc != CDIP_OK || outlen != k) {
        OPENSSL_cleanse(out, sizeof out);
        return -1;
    }
    int result = k;
    if (!decrypt) {
        memcpy(to, out, size_t(k));
    } else if (padding == RSA_NO_PADDING) {
        memcpy(to, out, size_t(k));
    } else if (padding == RSA_PKCS1_PADDING) {
        // Skips the leading zero byte and checks the other k-1 bytes (127 for k = 128) for type 2
        // padding. The result is the recovered message length, or -1 when the padding is bad.
        result = RSA_padding_check_PKCS1_type_2(to, k, out + 1, k - 1, k);
    } else {
        result = -1;
    }
    // The raw result is wiped on every path once it has been copied or unpadded.
    OPENSSL_cleanse(out, sizeof out);
    return result;
}

// OpenSSL calls these from C: a failure of ours is -1, never an exception.
int DevicePrivEnc(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
    return Guarded(-1, [&] { return DevicePrivate(flen, from, to, rsa, padding, false); });
}
int DevicePrivDec(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
    return Guarded(-1, [&] { return DevicePrivate(flen, from, to, rsa, padding, true); });
}

RSA_METHOD* DeviceMethod() {
    // Built once, on first use. It copies OpenSSL's own PKCS#1 method, so the public operations
    // stay OpenSSL's and only private encrypt and decrypt go to the device.
    static RSA_METHOD* method = [] {
        RSA_METHOD* m = RSA_meth_dup(RSA_PKCS1_OpenSSL());
        RSA_meth_set1_name(m, "tarn device key");
        RSA_meth_set_priv_enc(m, DevicePrivEnc);
        RSA_meth_set_priv_dec(m, DevicePrivDec);
        // The RSA object holds only n and e from the device, so there is no local private exponent
        // for a modular exponentiation to use.
        RSA_meth_set_mod_exp(m, nullptr);
        return m;
    }();
    return method;
}

}  // namespace

// Returns 0 so that call sites can write return Fail(code) as their failure value.
int Fail(int code) {
    t_error = code;
    return 0;
}

int FailSsl(int fallback) {
    // Only looks at the newest queued OpenSSL error and leaves it on the queue. Masking with
    // INT_MAX keeps the code non-negative, which keeps it apart from the engine's negative codes.
    // An empty queue records the fallback instead.
    unsigned long e = ERR_peek_last_error();
    t_error = e ? int(e & INT_MAX) : fallback;
    return 0;
}

int LastError() { return t_error; }

EVP_PKEY* DeviceKey(PeltEngine* e, const unsigned char* pub_der, int pub_len) {
    const unsigned char* p = pub_der;
    // Parses a PKCS#1 RSAPublicKey, so the key holds only the modulus and the exponent.
    RSA* rsa = d2i_RSAPublicKey(nullptr, &p, pub_len);
    if (!rsa) return nullptr;
    RSA_set_method(rsa, DeviceMethod());
    // The engine is stored as a plain pointer, not owned. Private operations go through it, so the
    // engine must outlive the key.
    RSA_set_app_data(rsa, e);
    EVP_PKEY* pk = EVP_PKEY_new();
    // On success EVP_PKEY_assign_RSA takes ownership of rsa. On failure both objects are freed
    // here.
    if (!pk || EVP_PKEY_assign_RSA(pk, rsa) != 1) {
        RSA_free(rsa);
        EVP_PKEY_free(pk);
        return nullptr;
    }
    return pk;
}

}  // namespace pelt

using pelt::Fail;
using pelt::Guarded;

namespace pelt {
namespace {

// The exports the engine calls; a library without them cannot serve as its device.
constexpr uint32_t kDeviceExports = cdip::Bit(cdip::kInit) | cdip::Bit(cdip::kEnd) |
                                    cdip::Bit(cdip::kGetPubKey) | cdip::Bit(cdip::kRSAPriKeyRaw);

int InitEngine(PELT_ENGINE* engine, const char* cdip_conf, const char* device_pin) {
    if (!engine || !cdip_conf) return Fail(kErrArgument);
    *engine = nullptr;
    // Names longer than 40 characters are cut to fit the buffer.
    char device[41], lib[256];
    tarn::GetProfileString("Default", "device", "", device, sizeof device, cdip_conf);
    // An empty result means [Default] names no device.
    if (!device[0]) return Fail(kErrConfig);
    auto e = std::make_unique<PeltEngine>();
    e->device = device;
    tarn::GetProfileString(device, "DevLib", "", lib, sizeof lib, cdip_conf);
    if (lib[0]) {
        // Open fails unless the library provides all four exports in kDeviceExports.
        if (!e->lib.Open(tarn::DeviceLibraryPath(lib), nullptr, kDeviceExports))
            return Fail(kErrLoadLib);
        int dev_num = tarn::GetProfileInt(device, "DevNum", 1, cdip_conf);
        // Example: a device named "soft" opens in mode 0; a device with InitDevType=2 opens in
        // mode 4; any other device opens in mode 1. DevNum defaults to 1, and a null PIN is passed
        // as an empty string.
        int mode = strcmp(device, "soft") == 0 ? 0
                   : tarn::GetProfileInt(device, "InitDevType", 1, cdip_conf) == 2 ? 4 : 1;
        int rc = e->lib->Init(&e->dev, 0, mode, 1, dev_num, nullptr, device_pin ? device_pin : "");
        if (rc != CDIP_OK) {
            // A session left half open is ended before the unique_ptr destroys the record.
            if (e->dev) e->lib->End(&e->dev);
            return Fail(kErrDevice);  // the plug-in is unloaded with the record
        }
    }
    *engine = e.release();
    return 1;
}

int GetCert(int code, PELT_ENGINE engine, const char* path, void** cert) {
    if (!engine || !path || !cert || code != PELT_CERT_FROM_FILE) return Fail(kErrArgument);
    *cert = nullptr;
    FILE* f = fopen(path, "rb");
    if (!f) return Fail(kErrFile);
    // DER is tried first. If that fails, the file is rewound and read again as PEM.
    X509* x = d2i_X509_fp(f, nullptr);
    if (!x) {
        rewind(f);
        x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    }
    fclose(f);
    if (!x) return FailSsl(kErrCert);
    // The failed DER attempt may have queued errors. Clearing them stops FailSsl from reporting
    // them for some later, unrelated failure.
    ERR_clear_error();
    // If push_back throws, the guard frees the certificate, and Guarded records kErrInternal.
    std::unique_ptr<X509, decltype(&X509_free)> owned(x, X509_free);
    std::lock_guard<std::mutex> g(engine->lock);
    engine->certs.push_back(x);
    owned.release();
    *cert = x;
    return 1;
}

int GetPriKey(int code, PELT_ENGINE engine, const unsigned char* bytes, int len, void** key) {
    if (!engine || !key) return Fail(kErrArgument);
    *key = nullptr;
    EVP_PKEY* pk = nullptr;
    if (code == PELT_KEY_FROM_BYTES) {
        if (!bytes || len <= 0) return Fail(kErrArgument);
        const unsigned char* p = bytes;
        // A traditional RSA DER key is tried first, then any format d2i_AutoPrivateKey recognises.
        // p is reset first because each d2i call advances it.
        pk = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len);
        if (!pk) {
            p = bytes;
            pk = d2i_AutoPrivateKey(nullptr, &p, len);
        }
        if (!pk) return FailSsl(kErrKey);
    } else if (code == PELT_KEY_IN_DEVICE) {
        // A device key needs both a loaded plug-in and an open session. An engine opened without
        // DevLib fails here.
        if (!engine->lib.IsOpen() || !engine->dev) return Fail(kErrDevice);
        unsigned char pub[1024];
        // pub_len carries the buffer capacity in and the reply length out. A reply outside 1..1024
        // is refused before it is parsed.
        int pub_len = sizeof pub;
        int rc;
        {
            std::lock_guard<std::mutex> g(engine->lock);
            rc = engine->lib->GetPubKey(engine->dev, pub, &pub_len);
        }
        if (rc != CDIP_OK || pub_len <= 0 || pub_len > int(sizeof pub)) return Fail(kErrDevice);
        pk = DeviceKey(engine, pub, pub_len);
        if (!pk) return FailSsl(kErrKey);
    } else {
        return Fail(kErrArgument);
    }
    // Clears errors queued by a failed first DER attempt. The guard then covers push_back
    // throwing, as in GetCert.
    ERR_clear_error();
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> owned(pk, EVP_PKEY_free);
    std::lock_guard<std::mutex> g(engine->lock);
    engine->keys.push_back(pk);
    owned.release();
    *key = pk;
    return 1;
}

}  // namespace
}  // namespace pelt

extern "C" int PELT_E_Init_Engine(PELT_ENGINE* engine, const char* cdip_conf, const char* device_pin,
                                  int /*flag*/) {
    // flag is ignored.
    return Guarded(0, [&] { return pelt::InitEngine(engine, cdip_conf, device_pin); });
}

extern "C" int PELT_E_Set_Default(PELT_ENGINE engine, int /*algorithms*/) {
    // Only checks that an engine was given.
    return engine ? 1 : Fail(pelt::kErrArgument);
}

extern "C" int PELT_E_End_Engine(PELT_ENGINE* engine) {
    // Not run under Guarded. A null handle, or a null handle pointer, records kErrArgument.
    if (!engine || !*engine) return Fail(pelt::kErrArgument);
    PeltEngine* e = *engine;
    // Every key and certificate handle this engine gave out becomes invalid here, including device
    // keys whose engine pointer is about to be deleted.
    for (EVP_PKEY* k : e->keys) EVP_PKEY_free(k);
    for (X509* c : e->certs) X509_free(c);
    // The session is ended before the record, and with it the plug-in, is destroyed.
    if (e->dev && e->lib->End) e->lib->End(&e->dev);
    delete e;  // unloads the plug-in
    *engine = nullptr;
    return 1;
}

extern "C" int PELT_E_Get_Cert(int code, PELT_ENGINE engine, int /*flag*/, const char* path,
                               int /*len*/, void** cert) {
    return Guarded(0, [&] { return pelt::GetCert(code, engine, path, cert); });
}

extern "C" int PELT_E_Get_PriKey(int code, PELT_ENGINE engine, int /*flag*/,
                                 const unsigned char* bytes, int len, void** key) {
    return Guarded(0, [&] { return pelt::GetPriKey(code, engine, bytes, len, key); });
}
