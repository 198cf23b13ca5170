// Configuration: the registry settings, the proxy settings, the generic registry
// string access and the address-table loader.
#pragma once

#include <string>
#include <vector>

#include "gateway/core/config_types.h"
#include "platform/ini.h"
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

// An INI file read with the rules of the profile reader (platform/ini.h: case-blind
// names, the first occurrence wins, values trimmed and unquoted, ';' comments),
// but refusing every line that reader would pass over: a key outside a section,
// a line that is neither a section nor key=value, an empty key, a section
// header without ']', a NUL byte. Used where a file is re-read while the
// gateway runs and a damaged file must leave the settings in force.
class CheckedIni {
public:
    // Files larger than this are refused: the gateway's INI files are small.
    static constexpr size_t kMaxBytes = 1 << 20;
    // Reads and checks `path`. False with "<path> line N: reason" (or
    // "<path>: reason" when it cannot be read) in *why. *missing (when given)
    // tells a file that does not exist apart from one that cannot be read.
    bool Load(const std::string& path, std::string* why, bool* missing = nullptr);
    // Checks text that came from the file `name`.
    bool Parse(const std::string& text, const std::string& name, std::string* why);
    // The value of a key and the line it is on (1-based); false when absent.
    bool Get(const std::string& section, const std::string& key, std::string* value, int* line = nullptr) const;
    // The line of a section's header; 0 when the file has no such section.
    int SectionLine(const std::string& section) const;
    // "<name> line N: reason", or "<name>: reason" when line is 0.
    std::string Error(int line, const std::string& reason) const;

private:
    std::string name_;
    IniFile ini_;
};

// Reads an integer value of a checked file: absent gives `def`; present, it must
// be a decimal number in [lo, hi]. False with the reason (file, line) in *why.
// *line (when given) gets the key's line, 0 when absent.
bool CheckedIniInt(const CheckedIni& ini, const std::string& section, const std::string& key, int def, int lo,
                   int hi, int* out, std::string* why, int* line = nullptr);

// The section of the address table for `net_type` and `purpose` ("" for a
// network type or purpose that has none).
std::string AddressSectionName(int net_type, int purpose, int root_kind);

// LoadAddressSection for a checked file, refusing what it would skip or bend:
// a NUMBER that is not a number (or above 10000), a missing s<i>, an entry that
// is not host/port, a host longer than 30 characters, a port that is not 1 to
// 65535. Clears `list` and fills it (malloc'd entries). Returns the number of
// entries, or -1 with "<file> line N: reason" in *why (the list then holds
// the entries before the fault).
int LoadAddressSectionChecked(const CheckedIni& ini, int net_type, int purpose, int root_kind, PTRLIST* list,
                              std::string* why);

// The settings of the gate log's care: days the dated logs are kept and the
// days before the certificate's end that it is warned of. Start-up sets them
// from the configuration record, a reload from the registry; the maintenance
// thread reads them at each daily pass.
struct LogSettings {
    int LogKeepDays;
    int CertWarnDays;
};
LogSettings LogSettingsFromConfig(const TarnConfig& cfg);
void SetLogSettings(const LogSettings& s);
LogSettings CurrentLogSettings();

// The gate path the registry sets, mapped and ending in '/', as ReadConfig
// finds it, without creating the registry and without a log line: for the
// tools that look at an installation from outside the gateway.
std::string ConfiguredGatePath();

// Full path of the address table: GatePath + "Public/Config/" + AddressFile.
void AddressTablePath(const TarnConfig* cfg, char* out, unsigned size);

}  // namespace tarn
