// Configuration: the registry settings, the proxy settings, the generic registry
// string access and the address-table loader.
#pragma once

#include <string>

#include "gateway/core/config_types.h"
#include "gateway/core/ptrlist.h"

namespace tarn {

// The gateway's registry key under HKEY_LOCAL_MACHINE.
extern const char kRegSubKey[];

// Decrypts bytes enciphered under a password text; 1 on success, *outlen set.
// The engine's PELT_PasswordDecrypt has this shape.
typedef int (*PasswordDecryptFn)(const char* password, const unsigned char* in, int inlen,
                                 unsigned char* out, int* outlen);

// Fills `cfg` from the registry (zero-filled first). Every failed read falls
// back to its default and, for the values that have one, logs its fallback
// line. Returns 1, or 0 when the key cannot be opened (then only the server
// address and port, gate path, gate port, SSL type and refresh interval are set,
// and LogKeepDays and CertWarnDays keep their defaults).
int ReadConfig(TarnConfig* cfg);

// Fills `p` (zero-filled first). With type 0 nothing else is read. The password
// is stored as hex pairs enciphered under the registry value ProxyKey (default
// "[kqw]#&^@9!*%") and decrypted with `decrypt`; a failure logs "Decrypt proxy
// password error!" and leaves it empty. Returns 0 only when the key cannot be opened.
int ReadProxyConfig(ProxyConfig* p, PasswordDecryptFn decrypt);

// Reads a string value into dest. Succeeds only when the value exists, is not
// empty and its stored size (terminator included) fits *cap; then copies it,
// NUL-terminated, sets *cap to the stored size and returns it. Otherwise returns
// 0 and leaves dest untouched.
int ReadRegString(const char* name, char* dest, unsigned* cap);

// Stores text (at most 256 bytes of it) as a string value. Returns 1 even when
// the key cannot be opened, as callers expect; the failure is logged.
int WriteRegString(const char* name, const char* text);

// Reads a 4-byte number; returns 1 and sets *out, or 0 (out untouched) when the
// value is missing, empty or longer than 4 bytes.
int ReadRegDword(const char* name, int* out);

// Seconds a peer may take for its first exchange: a client's login, a hall
// relay's token, the TLS handshake of a server link (registry LoginTimeout,
// default 60).
int LoginTimeoutSeconds();

// Clears `list` and fills it with AddressEntry items (malloc'd) from the section
// for `net_type` and `purpose` of the INI file, in file order. root_kind 1
// selects "<prefix>Client_new" for kAddrClient. A missing file gives an empty
// list. Returns the number of entries.
int LoadAddressSection(const char* file, int net_type, int purpose, int root_kind, PTRLIST* list);

// The gate path the registry sets, mapped and ending in '/', as ReadConfig
// finds it, without creating the registry and without a log line: for the
// tools that look at an installation from outside the gateway.
std::string ConfiguredGatePath();

// Full path of the address table: GatePath + "Public/Config/" + AddressFile.
void AddressTablePath(const TarnConfig* cfg, char* out, unsigned size);

}  // namespace tarn
