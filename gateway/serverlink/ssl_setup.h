// The gateway's TLS identity: opening the security engine on the configured
// device, checking the user certificate, exporting it from the device when it
// is missing, building the shared client context, and opening server links.
#pragma once

#include <openssl/ssl.h>

#include <mutex>

#include "engine/pelt.h"
#include "gateway/core/config_types.h"
#include "gateway/core/ptrlist.h"

namespace tarn {

// What the set-up leaves for the rest of the process: the gateway's signing
// key handle (nullptr before the set-up and after EndEngine), the default
// device's name and the device information read at start-up (kDeviceSerialLen
// bytes), and the lock every TLS handshake with the device's key holds.
constexpr size_t kDeviceSerialLen = 128;
void* GatewaySigningKey();
const char* DeviceName();
const char* DeviceSerial();
std::mutex& SslHandshakeLock();
// Puts a signing key in place without the set-up (tests of the signing paths).
void SetGatewaySigningKey(void* key);

// Builds the shared SSL context for the gateway user (8 characters, padded) with
// the gateway PIN and the device PIN. Returns 0 with *ctx and *root_kind set, or
// -1 after writing the reason to the status file (the engine is then closed).
int SetupSslContext(const char* user8, const char* pin8, const char* device_pin, const TarnConfig* cfg,
                    SSL_CTX** ctx, int* root_kind);

// Writes the certificate read from the device (area 3) to `cert_path`, keeping
// the previous file as "<cert_path>.bak". True when the new file was written.
bool ExportCertFromDevice(const char* cert_path, const char* conf_path, const char* device_pin);
// Reads the device information that DeviceSerial() gives; failures only log.
void ReadDeviceSerial(const char* conf_path, const char* device_pin);
// Reads and decrypts the soft key file with the PIN. Returns 0 or -1.
int ReadSoftKey(const char* path, const char* pin8, unsigned char* key, int* len);

// What one kind of TLS link says in the gate log and in its failure texts, and
// how its records are read.
struct TlsLinkTexts {
    const char* Label;      // put before every log line and failure text ("" or "HTTP ")
    const char* NewFailed;  // after the engine's text when no SSL object can be made
    const char* StopText;   // logged when a stop came during the handshake
    // Once the handshake is done, a record's header and body in one read instead
    // of two. Whoever polls the socket of such a link must first ask
    // SSL_has_pending: bytes read ahead are no longer in the socket.
    bool ReadAhead;
};
extern const TlsLinkTexts kServerLinkTexts;

// Why StartTls gave no link, for the caller's own log lines and texts. The SSL
// library's error queue still holds the handshake's errors.
struct TlsStartFailure {
    bool NoSession = false;   // no SSL object could be made from the context
    int Ret = 0;              // what the handshake returned
    int SslError = 0;         // its SSL error class
    unsigned long Queue = 0;  // the last error queued by the library, 0 when none
};
// Opens a TLS link on the connected socket `sock`, as every link to the
// server (new or reset) and to the hall is opened: a new SSL object from `ctx`
// made under the handshake lock, the socket switched to blocking, the client
// handshake with each read and write bounded by LoginTimeout, and read-ahead as
// `kind` says. "%sKr_ssl_Connect !" with the kind's label is logged before the
// handshake when `log_connect` is set. Returns the SSL object (the socket
// blocking, unbounded), or nullptr with *why filled; the socket stays open.
SSL* StartTls(SSL_CTX* ctx, int sock, const TlsLinkTexts& kind, bool log_connect,
              TlsStartFailure* why);

// Connects through `list` and runs the TLS handshake on the shared context,
// each read and write of the handshake bounded by LoginTimeout. Returns 1 with
// *ssl and *sock, or 0 with a reason in msg[256] (*ssl null, *sock -1).
int OpenTlsLink(char* msg, SSL** ssl, SSL_CTX* ctx, int* sock, PTRLIST* list, const TlsLinkTexts& texts);
// Bounds each blocking read and write on `fd` to `seconds` (0: no bound), as a
// handshake on a blocking socket needs.
void SetIoTimeout(int fd, int seconds);
// The central server's link: OpenTlsLink with the server link's texts.
int OpenServerSsl(char* msg, SSL** ssl, SSL_CTX* ctx, int* sock, PTRLIST* list);
// Shuts an SSL link down and closes its socket.
void CloseServerSsl(SSL** ssl, int* sock);

// Ends the engine (shut-down).
void EndEngine();

}  // namespace tarn
