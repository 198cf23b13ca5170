// Small PKI helpers on OpenSSL for provisioning and tests: RSA keys, a demo root
// CA, certificates it signs, and DER/PEM files.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

namespace tarn::pki {

// A new RSA key (bits, exponent 65537), or nullptr.
EVP_PKEY* NewRsaKey(int bits);

// Options of a certificate.
struct CertSpec {
    std::string common_name;
    std::string org = "TARN demo";
    long not_before_offset = -3600;        // seconds from now
    long not_after_offset = 3650L * 86400; // seconds from now
    bool ca = false;
    bool server = false;                   // serverAuth + subjectAltName for loopback
    int serial_bytes = 16;                 // 16 bytes = 32 hex digits: the new kind
};

// Issues a certificate for `key` signed by issuer (self-signed when issuer is null).
X509* IssueCert(const CertSpec& spec, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key);

// DER / PEM encodings. Empty string on failure.
std::string CertDer(X509* cert);
std::string CertPem(X509* cert);
// PKCS#1 RSAPrivateKey DER of a private key, and RSAPublicKey DER of its public half.
std::string RsaPrivateDer(EVP_PKEY* key);
std::string RsaPublicDer(EVP_PKEY* key);
std::string PrivatePem(EVP_PKEY* key);

}  // namespace tarn::pki
