/*
 * Turns the gateway's DER certificate and password-encrypted DER key from the installation into
 * PEM files, then runs stunnel as a client relay that accepts plain TCP on a free local port and
 * speaks TLS to the target port with that identity. StartStunnel calls GatewayIdentityPem before
 * writing the config, since the config names the two PEM files. It returns true only once a TCP
 * connect to the relay port succeeds. On any failure it returns false with the reason in why.
 */
#include "bench/support/stunnel.h"

#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <vector>

#include "engine/pelt.h"
#include "tests/support/net.h"
#include "tests/support/text.h"

namespace tarn::bench {

bool GatewayIdentityPem(const test::Installation& inst, const std::string& cert_pem,
                        const std::string& key_pem) {
    std::string der = inst.dir.Read("Tarn2000/ssl/soft/signcert.der"),
                enc = inst.dir.Read("Tarn2000/ssl/soft/signkey.der");
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, long(der.size()));
    // The decrypted key gets 64 bytes more room than the encrypted one; n goes in as that room and
    // comes back as the decrypted length, and the buffer is wiped whether or not parsing
    // succeeded.
    std::vector<unsigned char> plain(enc.size() + 64);
    int n = int(plain.size());
    EVP_PKEY* key = nullptr;
    if (PELT_PasswordDecrypt(test::Pad(inst.Env("GATE_PIN"), 8).c_str(),
                             reinterpret_cast<const unsigned char*>(enc.data()), int(enc.size()),
                             plain.data(), &n) == 1) {
        const unsigned char* q = plain.data();
        key = d2i_AutoPrivateKey(nullptr, &q, n);
    }
    OPENSSL_cleanse(plain.data(), plain.size());
    bool ok = false;
    if (cert && key) {
        FILE* c = fopen(cert_pem.c_str(), "w");
        // The key is the owner's alone from its first byte.
        const int kfd = open(key_pem.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        FILE* k = kfd >= 0 ? fdopen(kfd, "w") : nullptr;
        // If fdopen fails, no FILE owns the descriptor, so it is closed here.
        if (kfd >= 0 && !k) close(kfd);
        // True only when both files opened and both the certificate and the key were written.
        ok = c && k && PEM_write_X509(c, cert) == 1 &&
             PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
        if (c) fclose(c);
        if (k) fclose(k);
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    return ok;
}

bool StartStunnel(const test::Installation& inst, const std::string& name, int target_port,
                  Stunnel* out, std::string* why) {
    if (access(kStunnel, X_OK) != 0) {
        *why = std::string(kStunnel) + " is not installed (package stunnel4)";
        return false;
    }
    const std::string dir = inst.dir.path(), cert = dir + "/" + name + "-cert.pem",
                      key = dir + "/" + name + "-key.pem";
    if (!GatewayIdentityPem(inst, cert, key)) {
        *why = "the gateway's certificate or key could not be read";
        return false;
    }
    // The same client side as the gateway's: its certificate, the server
    // checked against the demo root, security level 1 for the 1024-bit keys;
    // Nagle off on both sockets, as the gateway has it.
    out->port = test::FreePort();
    // foreground = yes keeps stunnel running as the child process started below rather than
    // detaching; verifyChain checks the server against the simulator's root.pem.
    inst.dir.Write(name + ".conf",
                   "foreground = yes\npid =\noutput = " + dir + "/" + name +
                       ".log\ndebug = 3\nsocket = l:TCP_NODELAY=1\nsocket = r:TCP_NODELAY=1\n\n[" +
                       name + "]\nclient = yes\naccept = 127.0.0.1:" + std::to_string(out->port) +
                       "\nconnect = 127.0.0.1:" + std::to_string(target_port) + "\ncert = " + cert +
                       "\nkey = " + key + "\nCAfile = " + inst.Env("SIM_DIR") +
                       "/root.pem\nverifyChain = yes\n"
                       "ciphers = ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH:@SECLEVEL=1\n");
    out->process = std::make_unique<test::Process>(
        std::vector<std::string>{kStunnel, dir + "/" + name + ".conf"},
        std::map<std::string, std::string>{}, dir + "/" + name + ".out");
    const int port = out->port;
    // Ready means a TCP connect to the accept port succeeds; on a timeout the reason carries
    // stunnel's captured output.
    if (!test::WaitFor(
            [port] {
                int fd = test::ConnectTo(port);
                if (fd >= 0) close(fd);
                return fd >= 0;
            },
            20)) {
        *why = "stunnel did not start: " + inst.dir.Read(name + ".out");
        return false;
    }
    return true;
}

}  // namespace tarn::bench
