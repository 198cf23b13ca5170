// Central server simulator: master user directory and online-hall store.
#include "sim/halvor/directory.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/fileio.h"
#include "sim/demo/demo_directory.h"

namespace halvor {
namespace {

// A registration right with this service domain matches every domain in HasRegistrationRight.
const char kAllDomain[] = "*ALL";

// Linear search by name. An unknown name aborts the process, so a misspelled field in Get or Set
// fails on first use rather than reading the wrong column.
int FieldIndex(const char* name) {
    for (int i = 0; i < kDirectoryFieldCount; ++i)
        if (strcmp(kDirectoryFields[i], name) == 0) return i;
    fprintf(stderr, "halvor-sim: directory has no field %s\n", name);
    abort();
}

// Keeps empty pieces: "a\t\tb" gives {"a","","b"}, and "" gives {""}. A file ending in a newline
// yields a final empty line, which the loaders skip.
std::vector<std::string> Split(const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t b = 0;
    for (;;) {
        size_t e = s.find(sep, b);
        out.push_back(s.substr(b, e == std::string::npos ? std::string::npos : e - b));
        if (e == std::string::npos) break;
        b = e + 1;
    }
    return out;
}

bool Storable(const std::string& s) {
    // The stores are tab- and line-separated files, so these four characters cannot be kept. The
    // explicit length 4 is needed because a plain "\0" literal would end the set after three
    // characters.
    return s.find_first_of(std::string("\t\r\n\0", 4)) == std::string::npos;
}

std::string CodeKey(const std::string& code) {
    // Brings the code to eight characters with PadTo and upper-cases it, so the delete cascade
    // compares user codes regardless of case.
    std::string k = PadTo(code, 8);
    for (char& c : k) c = char(toupper(static_cast<unsigned char>(c)));
    return k;
}

// The owner code of a record: the group for kinds 01-03, the user for 04-06.
std::string Owner(const DirRecord& r) {
    // Kinds are two-digit strings, so the string comparison works: "03" <= "03" but "04" > "03".
    return r.kind <= "03" ? r.Get("GroupCode") : r.Get("UserCode");
}

bool SameService(const DirRecord& a, const DirRecord& b) {
    return a.Get("ServiceDomain") == b.Get("ServiceDomain") &&
           a.Get("ServiceName") == b.Get("ServiceName") &&
           a.Get("ServiceType") == b.Get("ServiceType") && a.Get("Level") == b.Get("Level");
}

bool SameFileRight(const DirRecord& a, const DirRecord& b, bool folder, bool flags) {
    return Trim(a.Get("FileMask")) == Trim(b.Get("FileMask")) &&
           (!folder || Trim(a.Get("Folder")) == Trim(b.Get("Folder"))) &&
           (!flags || a.Get("OpFlags") == b.Get("OpFlags"));
}

enum class Match { kAdd, kChange, kDelete };

// Whether `r` is the record that `c` (a change of the same kind and gateway)
// names, by the key that the operation uses.
bool Names(const DirRecord& r, const DirRecord& c, Match m) {
    // Gateway and owner codes go through CodeEquals; every other field below is compared as
    // stored.
    if (r.kind != c.kind || !CodeEquals(r.gate, c.gate) || !CodeEquals(Owner(r), Owner(c)))
        return false;
    // There is only one group or user record per owner code, so kind and owner alone identify it.
    if (c.kind == "01" || c.kind == "04") return true;
    if (c.kind == "02" || c.kind == "05") return SameService(r, c);
    // File rights: an add collides on folder and mask, a change names the
    // right by its mask (folder and flags are the new values), a delete by
    // folder, mask and flags.
    if (m == Match::kAdd) return SameFileRight(r, c, true, false);
    if (m == Match::kChange) return SameFileRight(r, c, false, false);
    return SameFileRight(r, c, true, true);
}

}  // namespace

const std::string& DirRecord::Get(const char* name) const {
    // Returns a reference into the record's field array and aborts on an unknown name.
    return field[FieldIndex(name)];
}
void DirRecord::Set(const char* name, const std::string& value) {
    field[FieldIndex(name)] = value;
}

std::string MasterDirectory::FormatVersion(const std::string& v) {
    return demo::InfoVersionText(v);
}

int MasterDirectory::Open(const std::string& path, const std::string& seed_conf,
                          const std::vector<std::string>& gateways,
                          const std::string& initial_version, std::string* err) {
    // The lock is held through seeding and saving. Records and version are reset first, so a
    // version= line in the file overrides initial_version, and if repeated the last one wins.
    std::lock_guard<std::mutex> lock(mu_);
    path_ = path;
    records_.clear();
    version_ = FormatVersion(initial_version);
    std::string text;
    int rc = tarn::ReadWholeFile(path, &text);
    // A missing file is seeded and written at once, so the next start reads the same records back.
    if (rc == ENOENT) {
        if (!Seed(seed_conf, gateways, err)) return 0;
        return SaveLocked(err);
    }
    if (rc != 0) {
        *err = path + ": " + strerror(rc);
        return 0;
    }
    int line_no = 0;
    for (const std::string& raw : Split(text, '\n')) {
        ++line_no;
        std::string line = raw;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        // compare(0, 8, ...) is also correct for lines shorter than eight characters.
        if (line.compare(0, 8, "version=") == 0) {
            version_ = FormatVersion(line.substr(8));
            continue;
        }
        std::vector<std::string> cols = Split(line, '\t');
        // A record line is gateway, kind, then every directory field. Kind and gateway are not
        // checked on load.
        if (cols.size() != size_t(kDirectoryFieldCount) + 2) {
            *err = path + ": line " + std::to_string(line_no) + " does not hold " +
                   std::to_string(kDirectoryFieldCount + 2) + " tab-separated fields";
            return 0;
        }
        DirRecord r;
        r.gate = cols[0];
        r.kind = cols[1];
        for (int i = 0; i < kDirectoryFieldCount; ++i) r.field[i] = cols[size_t(i) + 2];
        records_.push_back(r);
    }
    return 1;
}

int MasterDirectory::Seed(const std::string& seed_conf, const std::vector<std::string>& gateways,
                          std::string* err) {
    std::string text;
    // Any failure to read the seed file leaves the directory empty and still succeeds.
    if (tarn::ReadWholeFile(seed_conf, &text) != 0) return 1;  // no seed: an empty master directory
    std::vector<demo::SeedRecord> seed;
    if (!demo::ExpandSeed(text, seed_conf, &seed, err)) return 0;
    // Every seed record is copied once per gateway: two gateways and five seed records give ten
    // records.
    for (const std::string& gate : gateways)
        for (const demo::SeedRecord& s : seed) {
            DirRecord r;
            r.gate = gate;
            r.kind = s.kind;
            for (const auto& [name, value] : s.fields) r.Set(name.c_str(), value);
            records_.push_back(r);
        }
    return 1;
}

// The caller must hold mu_. The output is the header comment, the version line, then the records
// in memory order, written atomically with mode 0600.
int MasterDirectory::SaveLocked(std::string* err) const {
    std::string out =
        "# halvor-sim master directory: the version line, then one record a line:\n"
        "# gateway, kind (01 group, 02 group right, 03 group file right, 04 user, 05 user right,\n"
        "# 06 user file right), then Name Remark UserCode GroupCode Reference PasswordDigest "
        "Extra1\n"
        "# Extra2 Extra3 Mark ServiceDomain ServiceName ServiceType Option Level Folder FileMask "
        "OpFlags,\n"
        "# separated by tabs.\n";
    out += "version=" + version_ + "\n";
    for (const DirRecord& r : records_) {
        out += r.gate + "\t" + r.kind;
        for (int i = 0; i < kDirectoryFieldCount; ++i) out += "\t" + r.field[i];
        out += "\n";
    }
    if (tarn::WriteFileAtomic(path_, out, 0600) != 0) {
        *err = path_ + ": " + strerror(errno);
        return 0;
    }
    return 1;
}

std::string MasterDirectory::Version() const {
    std::lock_guard<std::mutex> lock(mu_);
    return version_;
}

int MasterDirectory::SetVersion(const std::string& version, std::string* err) {
    std::lock_guard<std::mutex> lock(mu_);
    std::string old = version_;
    version_ = FormatVersion(version);
    // The old version is restored on a failed save, so memory and file keep the same version.
    if (!SaveLocked(err)) {
        version_ = old;
        return 0;
    }
    return 1;
}

// Returns one encoded record per stored record of the gateway, in store order, with the gateway
// code carried in the "Unused" field.
std::vector<std::string> MasterDirectory::ServerRecords(const std::string& gate) const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const DirRecord& r : records_) {
        if (!CodeEquals(r.gate, gate)) continue;
        WireRecord w(kServerUserRecord);
        w.Set("Unused", r.gate);
        w.Set("RecordKind", r.kind);
        for (int i = 0; i < kDirectoryFieldCount; ++i) w.Set(kDirectoryFields[i], r.field[i]);
        out.push_back(w.bytes());
    }
    return out;
}

int MasterDirectory::ApplyChange(const std::string& gate, const WireRecord& change,
                                 std::string* text) {
    // All checks below use only the change itself, so they run before taking the lock. Each
    // refusal leaves the store untouched.
    DirRecord c;
    c.gate = gate;
    c.kind = change.Get("RecordKind");
    for (int i = 0; i < kDirectoryFieldCount; ++i) c.field[i] = change.Get(kDirectoryFields[i]);
    std::string op = change.Get("Operation");
    if (change.Raw("Lead") != "000001") {
        *text = "Lead must be 000001";
        return kChangeRefused;
    }
    if (!CodeEquals(change.Get("GateCode"), gate)) {
        *text = "gateway code differs from the link";
        return kChangeRefused;
    }
    // The size test rejects one-character kinds, and the range test rejects, for example, "07" or
    // "0A".
    if (c.kind < "01" || c.kind > "06" || c.kind.size() != 2) {
        *text = "unknown RecordKind";
        return kChangeRefused;
    }
    if (op != "01" && op != "02" && op != "03") {
        *text = "unknown Operation";
        return kChangeRefused;
    }
    // The owner code is the group code for kinds 01-03 and the user code for 04-06, and it must be
    // non-blank after trimming.
    if (Trim(Owner(c)).empty()) {
        *text = "record without its code";
        return kChangeRefused;
    }
    for (const std::string& f : c.field)
        if (!Storable(f)) {
            *text = "field holds a control character";
            return kChangeRefused;
        }

    std::lock_guard<std::mutex> lock(mu_);
    // Copy kept so a failed save can restore the records exactly.
    std::vector<DirRecord> before = records_;
    int result = kChangeApplied;
    if (op == "01") {
        bool found = false;
        for (DirRecord& r : records_)
            if (Names(r, c, Match::kAdd)) {
                r = c;  // the master takes the gateway's view of the record
                found = true;
                break;
            }
        // An existing match is overwritten and reported as already held. It is still an accepted
        // change, so the version moves on and the file is saved.
        if (found) {
            result = kChangeAlreadyThere;
        } else {
            // A wildcard group right replaces the narrower rights of the same service.
            if (c.kind == "02" && c.Get("ServiceType") == "**") {
                std::erase_if(records_, [&](const DirRecord& r) {
                    return r.kind == "02" && CodeEquals(r.gate, gate) &&
                           CodeEquals(r.Get("GroupCode"), c.Get("GroupCode")) &&
                           r.Get("ServiceDomain") == c.Get("ServiceDomain") &&
                           r.Get("ServiceName") == c.Get("ServiceName") &&
                           r.Get("Level") == c.Get("Level");
                });
            }
            records_.push_back(c);
        }
    } else if (op == "02") {
        bool found = false;
        // Only the first match is replaced. For file rights the mask alone names it, so folder and
        // flags take the new values. No match gives nothing-to-do, with no save and no version
        // change.
        for (DirRecord& r : records_)
            if (Names(r, c, Match::kChange)) {
                r = c;
                found = true;
                break;
            }
        if (!found) result = kChangeNothingToDo;
    } else {
        // Only the first matching record is deleted.
        auto it = std::find_if(records_.begin(), records_.end(),
                               [&](const DirRecord& r) { return Names(r, c, Match::kDelete); });
        if (it == records_.end()) {
            result = kChangeNothingToDo;
        } else {
            DirRecord gone = *it;
            records_.erase(it);
            // Records that depended on the deleted one go with it, as on the gateway.
            std::string code = Owner(gone);
            std::vector<std::string> users_gone;
            if (gone.kind == "01")
                for (const DirRecord& r : records_)
                    if (r.kind == "04" && CodeEquals(r.gate, gate) &&
                        CodeEquals(r.Get("GroupCode"), code))
                        users_gone.push_back(CodeKey(r.Get("UserCode")));
            if (gone.kind == "04") users_gone.push_back(CodeKey(code));
            std::erase_if(records_, [&](const DirRecord& r) {
                if (!CodeEquals(r.gate, gate)) return false;
                if (gone.kind == "01" && (r.kind == "02" || r.kind == "03") &&
                    CodeEquals(r.Get("GroupCode"), code))
                    return true;
                if (gone.kind == "01" && r.kind == "05" && CodeEquals(r.Get("GroupCode"), code))
                    return true;
                if (r.kind >= "04") {
                    std::string u = CodeKey(r.Get("UserCode"));
                    for (const std::string& g : users_gone)
                        if (u == g) return true;
                }
                if (gone.kind == "02" && r.kind == "05" && CodeEquals(r.Get("GroupCode"), code) &&
                    r.Get("ServiceDomain") == gone.Get("ServiceDomain") &&
                    r.Get("ServiceName") == gone.Get("ServiceName") &&
                    r.Get("Level") == gone.Get("Level") &&
                    (gone.Get("ServiceType") == "**" ||
                     r.Get("ServiceType") == gone.Get("ServiceType")))
                    return true;
                return false;
            });
        }
    }
    if (result == kChangeApplied || result == kChangeAlreadyThere) {
        // Every accepted change gives the master copy a new version.
        std::string old_version = version_;
        std::string v = version_;
        // A version with any non-digit restarts as twenty zeros before the increment, giving
        // "00000000000000000001".
        if (v.find_first_not_of("0123456789") != std::string::npos) v = std::string(20, '0');
        // Decimal increment with carry from the right: "0000000099" becomes "0000000100". All
        // nines wrap to all zeros.
        for (int i = int(v.size()) - 1; i >= 0; --i) {
            if (v[size_t(i)] == '9') {
                v[size_t(i)] = '0';
                continue;
            }
            ++v[size_t(i)];
            break;
        }
        version_ = v;
        std::string err;
        // On a failed save both records and version are rolled back and the change is refused, so
        // an answer of success always means the file was written.
        if (!SaveLocked(&err)) {
            records_ = before;
            version_ = old_version;
            *text = "master directory not saved";
            return kChangeRefused;
        }
    }
    *text = result == kChangeApplied        ? ""
            : result == kChangeAlreadyThere ? "record already held"
                                            : "no such record";
    return result;
}

// Both lookups match the gateway and code through CodeEquals, by kind alone.
bool MasterDirectory::HasUser(const std::string& gate, const std::string& code) const {
    std::lock_guard<std::mutex> lock(mu_);
    for (const DirRecord& r : records_)
        if (r.kind == "04" && CodeEquals(r.gate, gate) && CodeEquals(r.Get("UserCode"), code))
            return true;
    return false;
}

bool MasterDirectory::HasGroup(const std::string& gate, const std::string& code) const {
    std::lock_guard<std::mutex> lock(mu_);
    for (const DirRecord& r : records_)
        if (r.kind == "01" && CodeEquals(r.gate, gate) && CodeEquals(r.Get("GroupCode"), code))
            return true;
    return false;
}

bool MasterDirectory::HasRegistrationRight(const std::string& gate, const std::string& user,
                                           const std::string& domain,
                                           const std::string& name) const {
    std::lock_guard<std::mutex> lock(mu_);
    // Only user rights (05) at level "S" count. The domain must match exactly or be "*ALL", the
    // name must match exactly, and the service type is ignored.
    for (const DirRecord& r : records_)
        if (r.kind == "05" && CodeEquals(r.gate, gate) && CodeEquals(r.Get("UserCode"), user) &&
            r.Get("Level") == "S" &&
            (r.Get("ServiceDomain") == domain || r.Get("ServiceDomain") == kAllDomain) &&
            r.Get("ServiceName") == name)
            return true;
    return false;
}

size_t MasterDirectory::Count() const {
    std::lock_guard<std::mutex> lock(mu_);
    return records_.size();
}

int HallStore::Open(const std::string& path, std::string* err) {
    std::lock_guard<std::mutex> lock(mu_);
    path_ = path;
    rights_.clear();
    accounts_.clear();
    std::string text;
    int rc = tarn::ReadWholeFile(path, &text);
    // A missing hall file means an empty store. Unlike the master directory, nothing is written
    // until the first change.
    if (rc == ENOENT) return 1;
    if (rc != 0) {
        *err = path + ": " + strerror(rc);
        return 0;
    }
    int line_no = 0;
    for (const std::string& raw : Split(text, '\n')) {
        ++line_no;
        std::string line = raw;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> c = Split(line, '\t');
        // Split always returns at least one piece, so c[0] exists. A right line carries six values
        // after its tag and an account line five, and any other line fails the whole load.
        if (c[0] == "right" && c.size() == 7) {
            rights_.push_back({c[1], c[2], c[3], c[4], c[5], c[6]});
        } else if (c[0] == "account" && c.size() == 6) {
            accounts_.push_back({c[1], c[2], c[3], c[4], c[5]});
        } else {
            *err =
                path + ": line " + std::to_string(line_no) + " is neither a right nor an account";
            return 0;
        }
    }
    return 1;
}

int HallStore::SaveLocked(std::string* err) const {
    std::string out =
        "# halvor-sim online-business-hall store, tab-separated:\n"
        "# right   gateway user domain name type level\n"
        "# account gateway user account name digest\n";
    // Accounts are written before rights; Open accepts either order.
    for (const Account& a : accounts_)
        out += "account\t" + a.gate + "\t" + a.user + "\t" + a.account + "\t" + a.name + "\t" +
               a.digest + "\n";
    for (const Right& r : rights_)
        out += "right\t" + r.gate + "\t" + r.user + "\t" + r.domain + "\t" + r.name + "\t" +
               r.type + "\t" + r.level + "\n";
    if (tarn::WriteFileAtomic(path_, out, 0600) != 0) {
        *err = path_ + ": " + strerror(errno);
        return 0;
    }
    return 1;
}

// Appends reply records to *reply and returns how many were appended. Query returns one per right
// held, possibly zero, and every other path returns exactly one.
int HallStore::Handle(const std::string& gate, const WireRecord& req, int refuse_code,
                      const std::string& refuse_text, std::string* reply) {
    std::string user = req.Get("UserCode"), op = req.Get("OpDigit");
    Right want{gate,
               user,
               req.Get("ServiceDomain"),
               req.Get("ServiceName"),
               req.Get("ServiceType"),
               req.Get("Level")};
    auto answer = [&](const Right& r, int code, const std::string& text) {
        WireRecord w(kWsyytRep);
        w.Set("Code1", gate);
        w.Set("Code2", r.user);
        w.Set("Raw1", op);
        w.Set("Level", r.level);
        w.Set("ServiceDomain", r.domain);
        w.Set("ServiceName", r.name);
        w.Set("ServiceType", r.type);
        char buf[8];
        // Four-digit result code: 2009 gives "2009" and 0 gives "0000". The modulo keeps larger
        // codes to four digits.
        snprintf(buf, sizeof buf, "%04d", code % 10000);
        w.Set("ResultCode", buf);
        w.Set("ResultText", text);
        reply->append(w.bytes());
        return 1;
    };
    // A nonzero refuse_code answers with that code before any checks and changes nothing.
    if (refuse_code != 0) return answer(want, refuse_code, refuse_text);
    if (req.Get("HallOp") != "1") return answer(want, 2009, "HallOp must be 1");
    for (const std::string& f :
         {user, want.domain, want.name, want.type, req.Get("Account"), req.Get("Name")})
        if (!Storable(f)) return answer(want, 2009, "field holds a control character");

    std::lock_guard<std::mutex> lock(mu_);
    auto same_right = [&](const Right& r) {
        return CodeEquals(r.gate, gate) && CodeEquals(r.user, user) && r.domain == want.domain &&
               r.name == want.name && r.type == want.type && r.level == want.level;
    };
    auto account = [&]() -> Account* {
        for (Account& a : accounts_)
            if (CodeEquals(a.gate, gate) && CodeEquals(a.user, user)) return &a;
        return nullptr;
    };
    // Snapshots for rolling back if the save fails.
    auto rights_before = rights_;
    auto accounts_before = accounts_;
    int count = 0;
    // Query answers each right the user holds with code 0000, changes nothing and skips the save.
    if (op == "0") {
        for (const Right& r : rights_)
            if (CodeEquals(r.gate, gate) && CodeEquals(r.user, user)) count += answer(r, 0, "");
        return count;
    }
    if (op == "1") {
        // A duplicate right is refused with 2001. The first added right also creates the user's
        // account if none exists, and an existing account is left unchanged.
        if (std::any_of(rights_.begin(), rights_.end(), same_right))
            return answer(want, 2001, "right already held");
        rights_.push_back(want);
        if (!account())
            accounts_.push_back(
                {gate, user, req.Get("Account"), req.Get("Name"), req.Get("Digest")});
    } else if (op == "2") {
        // Removes one identical right; the account stays.
        auto it = std::find_if(rights_.begin(), rights_.end(), same_right);
        if (it == rights_.end()) return answer(want, 2002, "no such right");
        rights_.erase(it);
    } else if (op == "3") {
        // Users without a hall account get one; the gateway's password change
        // must not fail for them.
        if (Account* a = account())
            a->digest = req.Get("Digest");
        else
            accounts_.push_back(
                {gate, user, req.Get("Account"), req.Get("Name"), req.Get("Digest")});
    } else if (op == "5") {
        // Removes every right and the account of the user on this gateway.
        std::erase_if(rights_, [&](const Right& r) {
            return CodeEquals(r.gate, gate) && CodeEquals(r.user, user);
        });
        std::erase_if(accounts_, [&](const Account& a) {
            return CodeEquals(a.gate, gate) && CodeEquals(a.user, user);
        });
    } else {
        return answer(want, 2009, "unknown operation");
    }
    std::string err;
    // Every change is saved at once. A failed save restores both lists and answers 2010.
    if (!SaveLocked(&err)) {
        rights_ = rights_before;
        accounts_ = accounts_before;
        return answer(want, 2010, "hall store not saved");
    }
    // Success echoes the requested right with code 0000.
    return answer(want, 0, "");
}

size_t HallStore::RightCount() const {
    std::lock_guard<std::mutex> lock(mu_);
    return rights_.size();
}

}  // namespace halvor
