// Test fixture: a provisioned installation moved onto a virtual USB key.
#include "tests/plugins/usbkey/usbkey_device_fixture.h"

#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "plugins/common/cdip_loader.h"
#include "tools/provision/pki.h"

namespace usbkey_test {

namespace {

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, and
// ReadProvisionEnv then sees a file with no lines.
std::string ReadAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Writes a whole file through a temporary file and a rename, created with `mode`.
bool WriteAll(const std::string& path, const std::string& data, int mode = 0644) {
    // The data goes to path + ".tmp" and is then renamed, so the target holds either the old file
    // or the complete new one, never a half-written one. O_TRUNC clears a leftover temp file, and
    // `mode` applies only when the temp file is created, masked by the umask.
    std::string tmp = path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    // There is a single write call, and a short write counts as failure rather than being retried.
    bool ok = write(fd, data.data(), data.size()) == ssize_t(data.size());
    // close runs even after a failed write, and an error from close also fails the call.
    ok = close(fd) == 0 && ok;
    if (ok && rename(tmp.c_str(), path.c_str()) == 0) return true;
    // On any failure the temp file is removed and the target stays as it was.
    unlink(tmp.c_str());
    return false;
}

// Stores the reason and returns false, so callers can write `return Fail(err, ...)`.
bool Fail(std::string* err, const std::string& why) {
    *err = why;
    return false;
}

}  // namespace

// Each line splits at its first '=': the text before it is the name and the rest is the value, so
// a value may itself contain '='. Lines without '=' are skipped, and a later duplicate name
// overwrites an earlier one. For example, GATE_USER='ab=c' gives "ab=c".
std::map<std::string, std::string> ReadProvisionEnv(const std::string& dir) {
    std::map<std::string, std::string> env;
    std::istringstream in(ReadAll(dir + "/provision.env"));
    for (std::string line; std::getline(in, line);) {
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string v = line.substr(eq + 1);
        // Quotes are removed only when the value is at least two characters long and both starts
        // and ends with one, so a lone "'" stays as it is.
        if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') v = v.substr(1, v.size() - 2);
        env[line.substr(0, eq)] = v;
    }
    return env;
}

bool SetUpUsbKeyDevice(const std::string& dir, UsbKeyDevice* dev, std::string* err) {
    std::map<std::string, std::string> env = ReadProvisionEnv(dir);
    // operator[] inserts an empty value for a missing name, so absence shows up here as an empty
    // string.
    const std::string gate_path = env["GATE_PATH"], user = env["GATE_USER"];
    if (gate_path.empty() || user.empty()) return Fail(err, "no provision.env in " + dir);
    if (dev->Pin.empty()) dev->Pin = env["GATE_PIN"];
    // pin points into dev->Pin, so dev->Pin must not change while the plug-in calls below use it.
    const char* pin = dev->Pin.c_str();
    dev->KeyFile = dir + "/" + dev->Name + ".vkey";
    dev->CdipConf = gate_path + "localpub/cdip.conf";
    dev->CertDir = gate_path + "ssl/" + dev->Name + "/";
    // Set before the plug-in is opened, so every call below works on this device's key file.
    setenv("TARN_VKEY_FILE", dev->KeyFile.c_str(), 1);

    // The plug-in, loaded for the set-up and unloaded after it.
    CdipLibrary p;
    std::string why;
    if (!p.Open(dev->Plugin, &why)) return Fail(err, "plug-in: " + why);
    auto format = p->MFormat;
    auto init_area = p->MInit;
    auto write_item = p->MWrite;
    auto init = p->Init;
    auto end = p->End;
    auto gen = p->GenRSAKeyPair;

    // The order is format, then set up areas 1 to 3, then open a session: generating in area 1
    // needs that area's PIN set first.
    if (format(0, 0, 1, "") != CDIP_OK) return Fail(err, "CDIP_M_Format failed");
    for (int area = 1; area <= 3; ++area)
        if (init_area(0, area, 0, 1, "", pin) != CDIP_OK)
            return Fail(err, "CDIP_M_Init of area " + std::to_string(area) + " failed");
    CDIP_HANDLE h = nullptr;
    unsigned char pub[CDIP_PUBKEY_DER_MAX], pri[CDIP_PRIKEY_DER_MAX];
    int pub_len = 0, pri_len = 0;
    // Generation runs only if the session opened. The handle is ended whenever Init set it, even
    // when Init or generation failed.
    int rc = init(&h, 0, 1, 0, 1, nullptr, pin);
    if (rc == CDIP_OK) rc = gen(h, 1, 1024, 65537, pub, &pub_len, pri, &pri_len);
    if (h) end(&h);
    if (rc != CDIP_OK) return Fail(err, "key generation on the key failed");
    dev->PublicKey.assign(pub, pub + pub_len);

    // The gateway's certificate over the device key, from the demo CA.
    FILE* f = fopen((dir + "/ca/root.pem").c_str(), "rb");
    // The CA certificate, CA key and device key may each come out null. The certificate is issued
    // only when all three exist, and a missing one shows up below as empty DER.
    X509* ca = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) fclose(f);
    f = fopen((dir + "/ca/root.key").c_str(), "rb");
    EVP_PKEY* ca_key = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) fclose(f);
    // d2i_PublicKey advances the pointer it is given, so it gets a copy and pub stays intact.
    const unsigned char* q = pub;
    EVP_PKEY* device_key = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &q, pub_len);
    X509* cert = ca && ca_key && device_key
                     ? tarn::pki::IssueCert({.common_name = user}, device_key, ca, ca_key)
                     : nullptr;
    std::string cert_der = cert ? tarn::pki::CertDer(cert) : "";
    std::string root_der = ca ? tarn::pki::CertDer(ca) : "";
    // Everything is freed before the result is checked, and the OpenSSL free functions accept
    // null.
    X509_free(cert);
    EVP_PKEY_free(device_key);
    EVP_PKEY_free(ca_key);
    X509_free(ca);
    if (cert_der.empty() || root_der.empty()) return Fail(err, "certificate issue failed");
    if (write_item(0, 3, 0, 1, "", pin, 3, reinterpret_cast<const unsigned char*>(cert_der.data()),
                   int(cert_der.size())) != CDIP_OK)
        return Fail(err, "CDIP_M_Write of the certificate failed");

    // The installation names the device.
    const std::string conf = "[Default]\r\ndevice=" + dev->Name + "\r\n\r\n[" + dev->Name +
                             "]\r\nDevLib=" + dev->Plugin +
                             "\r\nDevNum=1\r\nInitDevType=1\r\nPriKeyFromFile=0\r\n"
                             "SaveCertEnabled=1\r\n";
    // mkdir's result is ignored: an existing folder is fine, and a real failure surfaces when
    // WriteAll cannot create files in it.
    mkdir(dev->CertDir.c_str(), 0755);
    if (!WriteAll(dev->CdipConf, conf) || !WriteAll(dev->CertDir + "root.der", root_der))
        return Fail(err, "cannot write cdip.conf or root.der");
    const std::string cred = env["CRED_FILE"];
    // The first three lines are kept, the fourth becomes the PIN and anything after it is dropped.
    // Missing lines become empty ones, and the file is rewritten with mode 0600.
    if (!cred.empty()) {
        std::istringstream in(ReadAll(cred));
        std::string lines[3];
        for (std::string& l : lines) std::getline(in, l);
        if (!WriteAll(cred, lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n" + dev->Pin + "\n",
                      0600))
            return Fail(err, "cannot write the credentials file");
    }
    return true;
}

}  // namespace usbkey_test
