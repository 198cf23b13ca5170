// Registry stand-in: one key of values kept in a file in the regedit export format
// ("Windows Registry Editor Version 5.00"). Reads and writes keep the Windows value
// semantics the gateway relies on: missing vs empty values, stored sizes that count
// the string terminator, buffers that must be large enough, 4-byte numbers.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace tarn {

// Value types as the export format spells them.
enum RegType : uint32_t {
    kRegNone = 0,    // hex(0):  (an empty value is stored this way)
    kRegSz = 1,      // "text"
    kRegBinary = 3,  // hex:
    kRegDword = 4,   // dword:
};

// Status codes of a value read; the numbers are the Windows ones.
enum RegStatus : int {
    kRegOk = 0,
    kRegNotFound = 2,     // no such value (or no key)
    kRegMoreData = 234,   // the caller's buffer is smaller than the stored size
    kRegBadFile = 1009,   // the file is malformed; nothing is read from it
    kRegIoError = 1016,   // the file could not be read or written
};

// Path of the registry file: $TARN_REGISTRY, else $TARN_ROOT/registry.reg.
std::string RegistryFilePath();

// One open key. Open() loads the file once; reads see that snapshot, so a caller
// that re-opens the key sees changes made since. Writes go to the file at once,
// atomically (temporary file + rename), re-reading it first so that values
// written by others are kept.
class RegKey {
public:
    // Opens `subkey` (e.g. "SOFTWARE\\TARN2000" under HKEY_LOCAL_MACHINE) in `file`.
    // With `create`, a missing file or key is created empty. Returns kRegOk, or a
    // status with a reason in `err` (a malformed file names its line).
    int Open(const std::string& file, const std::string& subkey, bool create, std::string* err);

    // Reads value `name` like RegQueryValueEx: on entry *size is the capacity of
    // `buf`; on kRegOk the stored bytes are copied and *size is the stored size
    // (a string's size counts its NUL). On kRegMoreData *size is the stored size
    // and `buf` is untouched. `type` and `buf` may be null (size query).
    int Query(const char* name, uint32_t* type, void* buf, uint32_t* size) const;

    // Stores `text` as a string value (its stored size counts the NUL).
    int SetString(const char* name, const char* text, std::string* err = nullptr);
    // Stores a 4-byte number.
    int SetDword(const char* name, uint32_t value, std::string* err = nullptr);
    // Removes a value; a missing value is not an error.
    int Delete(const char* name, std::string* err = nullptr);

    bool IsOpen() const { return open_; }

private:
    struct Value {
        uint32_t type;
        std::string data;  // stored bytes; strings end with their NUL
    };
    int Store(const char* name, const Value* v, std::string* err);

    bool open_ = false;
    std::string file_, subkey_;
    std::map<std::string, Value> values_;  // key: upper-cased name
    std::map<std::string, std::string> names_;  // upper-cased name -> name as written
};

// Parses an export-format text into the values of `subkey` (other keys are
// skipped but must be well formed). Returns kRegOk or kRegBadFile with the line
// number in `err`. Exposed for tests and the fuzz target.
int ParseRegistryText(const std::string& text, const std::string& subkey, bool* key_found,
                      std::map<std::string, std::pair<uint32_t, std::string>>* out,
                      std::string* err);

}  // namespace tarn
