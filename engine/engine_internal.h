// Engine internals shared by its units: the engine record, the thread's last
// error, and the handle registry.
#pragma once

#include <openssl/evp.h>

#include <mutex>
#include <string>
#include <vector>

#include "engine/pelt.h"
#include "plugins/common/cdip_loader.h"

struct PeltEngine {
    std::mutex lock;  // serialises device calls and the handle lists
    CdipLibrary lib;  // the device plug-in; closed when a device has no DevLib
    CDIP_HANDLE dev = nullptr;
    std::string device;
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
    kErrInternal = -12,
};

// Records the failure reason for this thread and returns 0.
int Fail(int code);
// Records OpenSSL's newest error (or `fallback`) for this thread and returns 0.
int FailSsl(int fallback);

// The calling thread's last failure code.
int LastError();

// Runs the body of an export, or of a callback OpenSSL makes into the engine, so that no
// C++ exception crosses the C interface: an exception (memory exhaustion, a lock that
// cannot be taken) records kErrInternal for this thread and gives `failure` instead.
template <class R, class F>
R Guarded(R failure, F&& body) noexcept {
    try {
        return body();
    } catch (...) {
        Fail(kErrInternal);
        return failure;
    }
}

// Builds an EVP_PKEY whose private operations run through the engine's device.
EVP_PKEY* DeviceKey(PeltEngine* e, const unsigned char* pub_der, int pub_len);

}  // namespace pelt
