// Engine internals shared by its units: the engine record, the thread's last
// error, and the handle registry.
#pragma once

#include <openssl/evp.h>

#include <mutex>
#include <string>
#include <vector>

#include "engine/pelt.h"
#include "plugins/common/cdip.h"

struct PeltEngine {
    std::mutex lock;  // serialises device calls and the handle lists
    void* lib = nullptr;
    CDIP_HANDLE dev = nullptr;
    std::string device;
    CDIP_C_End_Fn end = nullptr;
    CDIP_C_GetPubKey_Fn get_pub = nullptr;
    CDIP_C_RSAPriKeyRaw_Fn pri_raw = nullptr;
    std::vector<EVP_PKEY*> keys;
    std::vector<X509*> certs;
};

namespace pelt {

// Engine error codes of our own (negative); positive codes are OpenSSL's.
enum Error {
    kErrNone = 0,
    kErrArgument = -1,
    kErrConfig = -2,
    kErrLoadLib = -3,
    kErrDevice = -4,
    kErrKey = -5,
    kErrCert = -6,
    kErrCipher = -7,
    kErrCapacity = -8,
    kErrFile = -9,
    kErrVerify = -10,
    kErrAlgorithm = -11,
};

// Records the failure reason for this thread and returns 0.
int Fail(int code);
// Records OpenSSL's newest error (or `fallback`) for this thread and returns 0.
int FailSsl(int fallback);

// The calling thread's last failure code.
int LastError();

// Builds an EVP_PKEY whose private operations run through the engine's device.
EVP_PKEY* DeviceKey(PeltEngine* e, const unsigned char* pub_der, int pub_len);

}  // namespace pelt
