// Central server simulator: the master copy of every gateway's user directory
// (groups, users, their rights and file rights) and the online-business-hall
// accounts and rights. Both live in text files of the simulator's folder and
// are rewritten atomically after every change.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "sim/halvor/records.h"

namespace halvor {

// One master record: its gateway, its kind ("01".."06") and the directory
// fields in the order of kDirectoryFields (text trimmed; a raw field is one
// byte or empty).
struct DirRecord {
    std::string gate;
    std::string kind;
    std::string field[kDirectoryFieldCount];
    const std::string& Get(const char* name) const;
    void Set(const char* name, const std::string& value);
};

class MasterDirectory {
  public:
    // Loads `path`. When it does not exist, seeds the directory from
    // `seed_conf` (directory.conf, expanded by demo::ExpandSeed, the expansion
    // that provisioning writes a new installation's tables from) for every
    // gateway code of `gateways` and writes it. A missing seed file gives an
    // empty directory. `initial_version` becomes the 20-character InfoVersion of a
    // new file. Returns 1, or 0 with the reason in *err.
    int Open(const std::string& path, const std::string& seed_conf,
             const std::vector<std::string>& gateways, const std::string& initial_version,
             std::string* err);

    std::string Version() const;
    // Sets the InfoVersion (cut or zero-filled to 20 characters) and saves.
    int SetVersion(const std::string& version, std::string* err);

    // The gateway's records in the server's 288-byte wire form.
    std::vector<std::string> ServerRecords(const std::string& gate) const;

    // Applies one 296-byte change record of gateway `gate`. Returns the result
    // code (0 applied, 1909 already there, 1910 nothing to do, 1911 refused)
    // with a text for the reply; the file is saved after every change that
    // altered the master. A save failure undoes the change and refuses it.
    int ApplyChange(const std::string& gate, const WireRecord& change, std::string* text);

    bool HasUser(const std::string& gate, const std::string& code) const;
    bool HasGroup(const std::string& gate, const std::string& code) const;
    // A user right of level 'S' whose domain is `domain` or "*ALL" and whose
    // name is `name` (the service registration right).
    bool HasRegistrationRight(const std::string& gate, const std::string& user,
                              const std::string& domain, const std::string& name) const;
    size_t Count() const;

    // Formats a version text to 20 characters: digits are zero-filled on the
    // left, anything else is padded with spaces.
    static std::string FormatVersion(const std::string& v);

  private:
    int SaveLocked(std::string* err) const;
    int Seed(const std::string& seed_conf, const std::vector<std::string>& gateways,
             std::string* err);

    mutable std::mutex mu_;
    std::string path_, version_;
    std::vector<DirRecord> records_;
};

class HallStore {
  public:
    // Loads `path` (a missing file is an empty store). Returns 1 or 0.
    int Open(const std::string& path, std::string* err);

    // Handles one 343-byte hall request of gateway `gate`. Appends the
    // 96-byte answer records to *reply. When `refuse_code` is nonzero the
    // request is refused with that code and `refuse_text` and nothing changes.
    // Returns the number of answer records.
    int Handle(const std::string& gate, const WireRecord& req, int refuse_code,
               const std::string& refuse_text, std::string* reply);

    size_t RightCount() const;

  private:
    struct Right {
        std::string gate, user, domain, name, type, level;
    };
    struct Account {
        std::string gate, user, account, name, digest;
    };
    int SaveLocked(std::string* err) const;

    mutable std::mutex mu_;
    std::string path_;
    std::vector<Right> rights_;
    std::vector<Account> accounts_;
};

}  // namespace halvor
