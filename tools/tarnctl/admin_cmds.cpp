// tarnctl: administration of the local user directory by a group leader or the
// gateway manager: users, groups, their rights and file rights, passwords.
#include <strings.h>

#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "gateway/proto/admin_types.h"
#include "gateway/proto/directory_types.h"
#include "platform/gbk.h"
#include "sdk/admin_bodies.h"
#include "tools/tarnctl/cli.h"

namespace tarn::ctl {

// Help for the directory commands. The subcommands and argument counts listed here are the ones
// the handlers below check.
const char kAdminUsage[] =
    "\n"
    "Directory administration (as a group leader with --user GROUPCODE on GATE_PORT; without\n"
    "--user as the gateway manager on GATE_PORT+1). A PASSWORD given as \"-\" is read from\n"
    "standard input, one a line. Names are UTF-8 and go to the gateway in GBK.\n"
    "  user list [--group G]       users of the leader's group (the manager: of group G)\n"
    "  user show CODE              one user\n"
    "  user add CODE PASSWORD|- [--name N] [--reference R]\n"
    "  user delete CODE            the user, its rights and file rights; its sessions end\n"
    "  user passwd OLD|- NEW|-     change the password of --user itself (OLD also logs in\n"
    "                              when no other password is given)\n"
    "  right list CODE             a user's rights (online-hall rights first)\n"
    "  right add CODE --service D/N/T [--option 001] [--level 1]\n"
    "  right delete CODE --service D/N/T [--level 1]\n"
    "  right option CODE --service D/N/T --option XYZ [--level 1]\n"
    "  file list CODE|all          a user's file rights (all: every user of the group)\n"
    "  file add|delete CODE --folder F --mask M --ops UDRX\n"
    "  file change CODE --mask M --folder F --ops UDRX --old-folder F --old-ops UDRX\n"
    "                              (the mask names the right; folder and ops change)\n"
    "  mailbox list                the mailbox names (group leader)\n"
    "  group list                  every group (gateway manager)\n"
    "  group add CODE PASSWORD|- [--name N] [--remark R] [--reference R]\n"
    "  group delete CODE           the group, its rights, file rights and users\n"
    "  group passwd CODE PASSWORD|-\n"
    "  group change CODE [--name N] [--remark R] [--reference R]\n"
    "  group-right list CODE\n"
    "  group-right add|delete CODE --service D/N/T [--level 1]\n"
    "                              (type \"**\" stands for every type of D/N)\n"
    "  group-file list CODE\n"
    "  group-file add|delete CODE --folder F --mask M --ops UDRX\n"
    "  group-file change CODE --mask M --folder F --ops UDRX --old-folder F --old-ops UDRX\n"
    "  UDRX: four characters '0' or '1' for upload, download, rename, delete; folder\n"
    "  \"********\" stands for every mailbox, masks are shell patterns.\n";

// The option names these commands accept. The list ends with nullptr, so it can be walked without
// a count.
const char* const kAdminOptionNames[] = {"name",   "group",      "reference", "remark",
                                         "option", "level",      "folder",    "mask",
                                         "ops",    "old-folder", "old-ops",   nullptr};

// Words routed to CmdAdmin. CmdAdmin's last branch treats every word not matched before it as
// group-right, so this list and that dispatch must stay in step.
bool IsAdminCommand(const std::string& cmd) {
    return cmd == "user" || cmd == "right" || cmd == "file" || cmd == "mailbox" || cmd == "group" ||
           cmd == "group-right" || cmd == "group-file";
}

namespace {

using namespace tarn::sdk;

// Gateway service names. User, user-right, file-right and mailbox requests go to the first; group,
// group-right and group-file requests go to the second. A two-digit type string picks the
// operation.
const char kOperatorManager[] = "OPERATOR_MANAGER";
const char kGroupManager[] = "GROUP_MANAGER";


// Decodes a GBK field for display up to its first zero byte, so the field must contain a
// terminating zero.
std::string Show(const char* gbk) {
    return GbkDisplay(gbk, strlen(gbk));
}
// A zero or blank one-byte field shows as empty text, so an unset mark or level prints nothing.
std::string ShowChar(char c) {
    return c && c != ' ' ? std::string(1, c) : std::string();
}

// A command's argument, its options, and what it sends.
struct Admin {
    const Options& o;
    const Settings& st;
    // Each builder below sets this before it returns false, and the caller passes it to Usage.
    std::string error;  // usage error found while building a body

    // A missing positional argument reads as an empty string, so checks such as Code reject it
    // instead of indexing past the end.
    std::string Arg(size_t i) const { return i < o.args.size() ? o.args[i] : std::string(); }

    // Text of an option converted to GBK and checked against a width.
    bool Text(const char* opt, size_t width, std::string* out, const std::string& def = "") {
        // The default is used only when the option is absent; an option given as empty stays
        // empty. The width counts GBK bytes: a 20-character Chinese name takes 40 bytes and just
        // fits --name.
        std::string v = o.opt.count(opt) ? o.Opt(opt) : def;
        if (!Utf8ToGbk(v, out)) {
            error = std::string("--") + opt + " is not valid UTF-8 text";
            return false;
        }
        if (out->size() > width) {
            error = std::string("--") + opt + " takes at most " + std::to_string(width) +
                    " bytes in GBK";
            return false;
        }
        return true;
    }
    bool Code(const std::string& code, const char* what) {
        // "TG01" passes. An empty code, a 9-character code and "A B" are all rejected.
        if (code.empty() || code.size() > 8 || code.find(' ') != std::string::npos) {
            error = std::string(what) + " takes a code of 1 to 8 characters without blanks";
            return false;
        }
        return true;
    }
    // --service D/N/T split into its three fields.
    bool Service(std::string* d, std::string* n, std::string* t) {
        const std::string& s = o.service;
        // b is npos when either slash is missing. Slashes after the second stay in the type:
        // "WSYYT/HALL_QUERY/01" gives WSYYT, HALL_QUERY and 01, while "A/B/C/D" gives the type
        // "C/D", which fails the two-character check.
        size_t a = s.find('/'), b = a == std::string::npos ? a : s.find('/', a + 1);
        if (b == std::string::npos) {
            error = "--service takes DOMAIN/NAME/TYPE";
            return false;
        }
        *d = s.substr(0, a);
        *n = s.substr(a + 1, b - a - 1);
        *t = s.substr(b + 1);
        if (d->empty() || d->size() > 16 || n->empty() || n->size() > 16 || t->size() != 2) {
            error = "--service: domain and name of 1 to 16 characters, type of 2";
            return false;
        }
        return true;
    }
    bool Level(char* level) {
        // Level 1 is sent when --level is absent.
        std::string v = o.opt.count("level") ? o.Opt("level") : "1";
        if (v.size() != 1) {
            error = "--level takes one character";
            return false;
        }
        *level = v[0];
        return true;
    }
    bool Ops(const char* opt, std::string* out) {
        *out = o.Opt(opt);
        // "1010" passes. "12", "10101" and "1x10" are rejected.
        if (out->size() != 4 || out->find_first_not_of("01") != std::string::npos) {
            error = std::string("--") + opt +
                    " takes four characters '0' or '1' (upload, download, rename, delete)";
            return false;
        }
        return true;
    }
    // A password argument: "-" reads a line from standard input.
    bool Password(const std::string& arg, std::string* out) {
        *out = arg;
        // Whether the password comes from the argument or from a line read after "-", the result
        // must have 1 to 8 characters.
        if (arg == "-" && !ReadStdinLine(out)) {
            error = "cannot read the password from standard input";
            return false;
        }
        if (out->empty() || out->size() > 8) {
            error = "a password has 1 to 8 characters";
            return false;
        }
        return true;
    }
};

// Overloads, so that the same Wire call serializes each kind of body.
std::string Wire(const OperatorBody& b) { return OperatorBodyWire(b); }
std::string Wire(const GroupBody& b) { return GroupBodyWire(b); }
std::string Wire(const FileRightRecord& r) { return FileRightWire(r); }

// The records of a list reply, converted with `table` into `Rec`s.
template <typename Rec>
bool Records(Message& reply, int len, const FieldDesc* table, std::vector<Rec>* out,
             std::string* err) {
    std::string data;
    // The size is checked before the data is read. A reply of 0 bytes passes and gives zero
    // records. ReadData returns 1 on success.
    if (reply.data_size % len != 0 || reply.ReadData(&data) != 1) {
        *err = "the reply holds " + std::to_string(reply.data_size) +
               " bytes, not a whole number of " + std::to_string(len) + "-byte records";
        return false;
    }
    return ListRecords(data, len, table, out, err);
}

// A logged-in session for the command and the request it sends.
class Run {
  public:
    // Holds references to the options and settings, which must outlive the Run. No connection is
    // made until Open.
    Run(const Options& o, const Settings& st) : o_(o), st_(st) {}
    ~Run() {
        // Logs out only after a login that succeeded.
        if (open_) s_.client.Logout();
    }
    // Logs in: as --user on the client port, else as the gateway manager.
    int Open(const Options* login = nullptr) {
        // The login override lets passwd log in with other credentials without changing the
        // caller's options. An empty user logs in as the gateway manager.
        const Options& lo = login ? *login : o_;
        int rc = ctl::Open(lo, st_, lo.user.empty(), &s_);
        open_ = rc == kExitOk;
        return rc;
    }
    // Sends one request; returns kExitOk or reports the refusal or failure.
    int Send(const char* service, const char* type, const std::string& data, Message* reply) {
        // kOk maps to kExitOk. kRefused means the gateway answered with a RETCODE: it is printed
        // to stderr, also printed as a JSON object on stdout in --json mode, and gives
        // kExitRefused. Any other result goes to Report with the client's error text.
        int r = s_.client.GateService(service, type, MemoryData(data), reply);
        if (r == kOk) return kExitOk;
        if (r == kRefused) {
            const std::string note = reply->NoteUtf8(), code = GbkDisplay(reply->Retcode());
            fprintf(stderr, "tarnctl: refused with RETCODE %s: %s\n", code.c_str(), note.c_str());
            if (o_.json)
                puts(JsonObject()
                         .Bool("ok", false)
                         .Bool("refused", true)
                         .Str("retcode", code)
                         .Str("error", note)
                         .Text()
                         .c_str());
            return kExitRefused;
        }
        return Report(o_, r, s_.client.Error());
    }
    const std::string& User() const { return o_.user; }

  private:
    const Options& o_;
    const Settings& st_;
    Session s_;
    bool open_ = false;
};

// Prints a done operation.
int Done(const Options& o, const std::string& what) {
    // In JSON mode only {"ok":true} is printed, and the message is dropped.
    if (o.json)
        puts(JsonObject().Bool("ok", true).Text().c_str());
    else
        puts(what.c_str());
    return kExitOk;
}

// Prints rows as a table, or as a JSON array of objects under `key`.
int PrintRows(const Options& o, const char* key, const std::vector<std::string>& head,
              const std::vector<std::string>& json_names,
              const std::vector<std::vector<std::string>>& rows) {
    if (o.json) {
        std::string arr;
        for (const auto& r : rows) {
            JsonObject j;
            // Only columns present in both the name list and the row are written.
            for (size_t i = 0; i < json_names.size() && i < r.size(); ++i)
                j.Str(json_names[i], r[i]);
            arr += (arr.empty() ? "" : ",") + j.Text();
        }
        puts(JsonObject()
                 .Bool("ok", true)
                 .Num("count", (long long)rows.size())
                 .Raw(key, "[" + arr + "]")
                 .Text()
                 .c_str());
    } else {
        PrintTable(head, rows);
        // The table is followed by a count line such as "3 users".
        printf("%zu %s\n", rows.size(), key);
    }
    return kExitOk;
}

std::vector<std::string> UserRow(const UserRecord& u) {
    return {Show(u.UserCode), Show(u.GroupCode), Show(u.Name),   Show(u.Reference),
            Show(u.Extra1),   Show(u.Extra2),    Show(u.Extra3), ShowChar(u.Mark)};
}
// Indexed like UserRow's columns; user show pairs headings and JSON names with row values by
// position.
const std::vector<std::string> kUserHead = {"USER",   "GROUP",  "NAME",   "REFERENCE",
                                            "EXTRA1", "EXTRA2", "EXTRA3", "MARK"};
const std::vector<std::string> kUserJson = {"user",   "group",  "name",   "reference",
                                            "extra1", "extra2", "extra3", "mark"};

std::vector<std::string> FileRightRow(const FileRightRecord& r) {
    return {Show(r.OwnerCode), Show(r.Folder), Show(r.FileMask), Show(r.OpFlags)};
}
const std::vector<std::string> kFileHead = {"OWNER", "FOLDER", "MASK", "OPS"};
const std::vector<std::string> kFileJson = {"owner", "folder", "mask", "ops"};

// ---- users ----------------------------------------------------------------------

int UserCmd(Admin& a) {
    const std::string sub = a.Arg(1), code = a.Arg(2);
    const Options& o = a.o;
    // Constructing the Run opens nothing, so the usage checks below return without connecting.
    Run run(o, a.st);
    Message reply;
    OperatorBody b = BlankOperatorBody();
    if (sub == "list") {
        if (o.args.size() != 2) return Usage(o, "usage: user list [--group G]");
        PutField(b.GroupCode, o.Opt("group"));
        // The gateway manager has no group of its own and must name one. A group leader's empty
        // --group leaves the field blank.
        if (o.user.empty() && o.Opt("group").empty())
            return Usage(o, "the gateway manager names the group: --group G");
        int rc = run.Open();
        // Type 07 lists the users.
        if (rc == kExitOk) rc = run.Send(kOperatorManager, "07", Wire(b), &reply);
        if (rc != kExitOk) return rc;
        std::vector<UserRecord> users;
        std::string err;
        if (!Records(reply, USER_TABLE_LEN, kUserRecordFromFile, &users, &err))
            return Report(o, kFailed, err);
        std::vector<std::vector<std::string>> rows;
        for (const auto& u : users) rows.push_back(UserRow(u));
        return PrintRows(o, "users", kUserHead, kUserJson, rows);
    }
    if (sub == "show") {
        if (o.args.size() != 3 || !a.Code(code, "user show"))
            return Usage(o, a.error.empty() ? "usage: user show CODE" : a.error);
        PutField(b.UserCode, code);
        int rc = run.Open();
        // Type 00 reads one user, and the reply must hold exactly one record.
        if (rc == kExitOk) rc = run.Send(kOperatorManager, "00", Wire(b), &reply);
        if (rc != kExitOk) return rc;
        std::vector<UserRecord> users;
        std::string err;
        // err stays empty when the records parse but their count is not one, hence the fallback
        // message.
        if (!Records(reply, USER_TABLE_LEN, kUserRecordFromFile, &users, &err) || users.size() != 1)
            return Report(o, kFailed, err.empty() ? "the reply holds no single user" : err);
        std::vector<std::string> row = UserRow(users[0]);
        if (o.json) {
            JsonObject j;
            j.Bool("ok", true);
            for (size_t i = 0; i < row.size(); ++i) j.Str(kUserJson[i], row[i]);
            puts(j.Text().c_str());
        } else {
            std::vector<std::pair<std::string, std::string>> pairs;
            for (size_t i = 0; i < row.size(); ++i) pairs.push_back({kUserHead[i], row[i]});
            PrintPairs(pairs);
        }
        return kExitOk;
    }
    if (sub == "add") {
        std::string name, reference, password;
        if (o.args.size() != 4)
            return Usage(o, "usage: user add CODE PASSWORD|- [--name N] [--reference R]");
        // The new user's group code is the leader's own --user.
        if (o.user.empty())
            return Usage(o, "users are added by their group leader: --user GROUPCODE");
        if (!a.Code(code, "user add") || !a.Text("name", 40, &name) ||
            !a.Text("reference", 10, &reference) || !a.Password(a.Arg(3), &password))
            return Usage(o, a.error);
        PutField(b.Name, name);
        PutField(b.GroupCode, o.user);
        PutField(b.UserCode, code);
        PutField(b.Reference, reference);
        // Only the password's digest goes into the body. The plain text is cleared at once, and
        // the body is cleared after sending.
        PutField(b.PasswordDigest, PasswordDigest(password));
        OPENSSL_cleanse(password.data(), password.size());
        int rc = run.Open();
        if (rc == kExitOk) rc = run.Send(kOperatorManager, "03", Wire(b), &reply);
        OPENSSL_cleanse(&b, sizeof b);
        return rc == kExitOk ? Done(o, "user " + code + " added") : rc;
    }
    if (sub == "delete") {
        if (o.args.size() != 3 || !a.Code(code, "user delete"))
            return Usage(o, a.error.empty() ? "usage: user delete CODE" : a.error);
        PutField(b.UserCode, code);
        int rc = run.Open();
        if (rc == kExitOk) rc = run.Send(kOperatorManager, "04", Wire(b), &reply);
        return rc == kExitOk ? Done(o, "user " + code + " deleted") : rc;
    }
    if (sub == "passwd") {
        if (o.args.size() != 4) return Usage(o, "usage: user passwd OLD|- NEW|-");
        if (o.user.empty()) return Usage(o, "a user changes its own password: --user CODE");
        std::string old_pw, new_pw;
        // Both passwords may be "-". They are read in order, old first, one line each.
        if (!a.Password(a.Arg(2), &old_pw) || !a.Password(a.Arg(3), &new_pw))
            return Usage(o, a.error);
        PutField(b.UserCode, o.user);
        PutField(b.OldDigest, PasswordDigest(old_pw));
        PutField(b.NewDigest, PasswordDigest(new_pw));
        OPENSSL_cleanse(new_pw.data(), new_pw.size());
        // The old password logs in unless another one is given.
        Options login = o;
        // The old password logs in only when neither a password option (have_password) nor
        // TARN_PASSWORD gives one.
        if (!o.have_password && !getenv("TARN_PASSWORD")) {
            login.password = old_pw;
            login.have_password = true;
        }
        // login.password holds its own copy of the old password, which is cleared after Open.
        OPENSSL_cleanse(old_pw.data(), old_pw.size());
        int rc = run.Open(&login);
        OPENSSL_cleanse(login.password.data(), login.password.size());
        if (rc == kExitOk) rc = run.Send(kOperatorManager, "08", Wire(b), &reply);
        OPENSSL_cleanse(&b, sizeof b);
        return rc == kExitOk ? Done(o, "password of " + o.user + " changed") : rc;
    }
    return Usage(o, "user takes list, show, add, delete or passwd");
}

// ---- user rights -----------------------------------------------------------------

int RightCmd(Admin& a) {
    const std::string sub = a.Arg(1), code = a.Arg(2);
    const Options& o = a.o;
    // Exactly three arguments are allowed. The service, level and option arrive as options.
    if (o.args.size() != 3 || !a.Code(code, "right"))
        return Usage(o, a.error.empty() ? "usage: right list|add|delete|option CODE ..." : a.error);
    OperatorBody b = BlankOperatorBody();
    PutField(b.UserCode, code);
    PutField(b.GroupCode, o.user);
    // 11 lists, 09 adds, 10 deletes and 12 changes the option of a user right.
    const char* type = sub == "list"     ? "11"
                       : sub == "add"    ? "09"
                       : sub == "delete" ? "10"
                       : sub == "option" ? "12"
                                         : nullptr;
    if (!type) return Usage(o, "right takes list, add, delete or option");
    // list sends only the user and group codes.
    if (sub != "list") {
        std::string d, n, t, option;
        char level;
        if (!a.Service(&d, &n, &t) || !a.Level(&level)) return Usage(o, a.error);
        // option must name --option explicitly. add and delete fall back to 001.
        if (sub == "option" && !o.opt.count("option"))
            return Usage(o, "right option needs --option XYZ");
        if (!a.Text("option", 3, &option, "001")) return Usage(o, a.error);
        PutField(b.ServiceDomain, d);
        PutField(b.ServiceName, n);
        PutField(b.ServiceType, t);
        PutField(b.Option, option);
        b.Level = level;
    }
    Run run(o, a.st);
    Message reply;
    int rc = run.Open();
    if (rc == kExitOk) rc = run.Send(kOperatorManager, type, Wire(b), &reply);
    if (rc != kExitOk) return rc;
    if (sub != "list")
        return Done(o, "right of " + code +
                           (sub == "add"      ? " added"
                            : sub == "delete" ? " deleted"
                                              : " changed"));
    std::vector<UserRightRecord> rights;
    std::string err;
    if (!Records(reply, USERRIGHTTABLE_LEN, kUserRightFromFile, &rights, &err))
        return Report(o, kFailed, err);
    std::vector<std::vector<std::string>> rows;
    for (const auto& r : rights)
        rows.push_back({Show(r.UserCode), Show(r.GroupCode), Show(r.ServiceDomain),
                        Show(r.ServiceName), Show(r.ServiceType), Show(r.Option),
                        ShowChar(r.Level)});
    return PrintRows(o, "rights", {"USER", "GROUP", "DOMAIN", "NAME", "TYPE", "OPTION", "LEVEL"},
                     {"user", "group", "domain", "name", "type", "option", "level"}, rows);
}

// ---- file rights (users and groups) ------------------------------------------------

// Builds the file right (and for a change the old one) of a command.
bool FileRights(Admin& a, const std::string& owner, bool change, std::string* data) {
    std::string folder, mask, ops;
    // The folder takes at most 8 GBK bytes and the mask at most 50.
    if (!a.Text("folder", 8, &folder) || !a.Text("mask", 50, &mask) || !a.Ops("ops", &ops))
        return false;
    if (folder.empty() || mask.empty()) {
        a.error = "--folder and --mask are required";
        return false;
    }
    FileRightRecord r;
    PutField(r.OwnerCode, owner);
    PutField(r.Folder, folder);
    PutField(r.FileMask, mask);
    PutField(r.OpFlags, ops);
    *data = Wire(r);
    if (!change) return true;
    std::string old_folder, old_ops;
    if (!a.Text("old-folder", 8, &old_folder) || !a.Ops("old-ops", &old_ops)) return false;
    if (old_folder.empty()) {
        a.error = "--old-folder is required";
        return false;
    }
    // r is reused: owner and mask stay, and folder and ops take the old values.
    PutField(r.Folder, old_folder);
    PutField(r.OpFlags, old_ops);
    *data += Wire(r);
    return true;
}

int FileCmd(Admin& a, bool group) {
    const std::string sub = a.Arg(1), code = a.Arg(2);
    const Options& o = a.o;
    const char* what = group ? "group-file" : "file";
    if (o.args.size() != 3)
        return Usage(o, std::string("usage: ") + what + " list|add|delete|change CODE ...");
    // "all" becomes the wildcard owner only for user file lists. For group-file, "all" is checked
    // as an ordinary group code.
    std::string owner = code == "all" && !group ? "********" : code;
    if (owner != "********" && !a.Code(owner, what)) return Usage(o, a.error);
    std::string data;
    const char* type;
    if (sub == "list") {
        // 09 and 13 list the group's and the user's file rights. Adding, deleting and changing use
        // 10/11/12 for groups and 14/15/16 for users.
        type = group ? "09" : "13";
        if (group) {
            GroupBody gb = BlankGroupBody();
            PutField(gb.GroupCode, owner);
            data = Wire(gb);
        } else {
            OperatorBody b = BlankOperatorBody();
            PutField(b.UserCode, owner);
            data = Wire(b);
        }
    } else if (sub == "add" || sub == "delete" || sub == "change") {
        // The wildcard owner is refused for any change.
        if (owner == "********") return Usage(o, "file rights are added to one user");
        type = group ? (sub == "add"      ? "10"
                        : sub == "delete" ? "11"
                                          : "12")
                     : (sub == "add"      ? "14"
                        : sub == "delete" ? "15"
                                          : "16");
        if (!FileRights(a, owner, sub == "change", &data)) return Usage(o, a.error);
    } else {
        return Usage(o, std::string(what) + " takes list, add, delete or change");
    }
    Run run(o, a.st);
    Message reply;
    int rc = run.Open();
    if (rc == kExitOk) rc = run.Send(group ? kGroupManager : kOperatorManager, type, data, &reply);
    if (rc != kExitOk) return rc;
    if (sub != "list")
        return Done(o, std::string(group ? "group file right of " : "file right of ") + code +
                           (sub == "add"      ? " added"
                            : sub == "delete" ? " deleted"
                                              : " changed"));
    std::vector<FileRightRecord> rights;
    std::string err;
    if (!Records(reply, FTP_RIGHT_TABLE_LEN, kFileRightFromFile, &rights, &err))
        return Report(o, kFailed, err);
    std::vector<std::vector<std::string>> rows;
    for (const auto& r : rights) rows.push_back(FileRightRow(r));
    return PrintRows(o, "file_rights", kFileHead, kFileJson, rows);
}

int MailboxCmd(Admin& a) {
    const Options& o = a.o;
    if (o.args.size() != 2 || a.Arg(1) != "list") return Usage(o, "usage: mailbox list");
    Run run(o, a.st);
    Message reply;
    int rc = run.Open();
    // Type 17 takes an empty body.
    if (rc == kExitOk) rc = run.Send(kOperatorManager, "17", "", &reply);
    if (rc != kExitOk) return rc;
    std::string data;
    // The reply is a run of fixed-width names, each shown as one row.
    if (reply.data_size % MAILBOX_NAME_LEN != 0 || reply.ReadData(&data) != 1)
        return Report(o, kFailed, "the mailbox list is not a whole number of 8-character names");
    std::vector<std::vector<std::string>> rows;
    for (size_t off = 0; off < data.size(); off += MAILBOX_NAME_LEN)
        rows.push_back({GbkDisplay(data.data() + off, MAILBOX_NAME_LEN)});
    return PrintRows(o, "mailboxes", {"MAILBOX"}, {"name"}, rows);
}

// ---- groups -------------------------------------------------------------------------

std::vector<std::string> GroupRow(const GroupRecord& g) {
    return {Show(g.GroupCode), Show(g.Name),   Show(g.Remark), Show(g.Reference),
            Show(g.Extra1),    Show(g.Extra2), Show(g.Extra3), ShowChar(g.Mark)};
}

int GroupCmd(Admin& a) {
    const std::string sub = a.Arg(1), code = a.Arg(2);
    const Options& o = a.o;
    Run run(o, a.st);
    Message reply;
    GroupBody b = BlankGroupBody();
    if (sub == "list") {
        if (o.args.size() != 2) return Usage(o, "usage: group list");
        int rc = run.Open();
        if (rc == kExitOk) rc = run.Send(kGroupManager, "08", "", &reply);
        if (rc != kExitOk) return rc;
        std::vector<GroupRecord> groups;
        std::string err;
        if (!Records(reply, GROUPTABLE_LEN, kGroupRecordFromFile, &groups, &err))
            return Report(o, kFailed, err);
        std::vector<std::vector<std::string>> rows;
        for (const auto& g : groups) rows.push_back(GroupRow(g));
        return PrintRows(
            o, "groups",
            {"GROUP", "NAME", "REMARK", "REFERENCE", "EXTRA1", "EXTRA2", "EXTRA3", "MARK"},
            {"group", "name", "remark", "reference", "extra1", "extra2", "extra3", "mark"}, rows);
    }
    // Every subcommand other than list needs a valid code. The code is checked before the
    // subcommand name, so an unknown subcommand with a bad code reports the code error.
    if (!a.Code(code, "group")) return Usage(o, a.error);
    PutField(b.GroupCode, code);
    if (sub == "add" || sub == "passwd") {
        if (o.args.size() != 4) return Usage(o, "usage: group " + sub + " CODE PASSWORD|-");
        std::string name, remark, reference, password;
        // passwd also checks --name, --remark and --reference, but only add stores them.
        if (!a.Text("name", 40, &name) || !a.Text("remark", 15, &remark) ||
            !a.Text("reference", 10, &reference) || !a.Password(a.Arg(3), &password))
            return Usage(o, a.error);
        if (sub == "add") {
            PutField(b.Name, name);
            PutField(b.Remark, remark);
            PutField(b.Reference, reference);
        }
        PutField(b.PasswordDigest, PasswordDigest(password));
        OPENSSL_cleanse(password.data(), password.size());
        int rc = run.Open();
        if (rc == kExitOk)
            rc = run.Send(kGroupManager, sub == "add" ? "00" : "02", Wire(b), &reply);
        OPENSSL_cleanse(&b, sizeof b);
        return rc == kExitOk
                   ? Done(o, "group " + code + (sub == "add" ? " added" : ": password changed"))
                   : rc;
    }
    if (sub == "delete") {
        if (o.args.size() != 3) return Usage(o, "usage: group delete CODE");
        int rc = run.Open();
        // Type 01 deletes the group.
        if (rc == kExitOk) rc = run.Send(kGroupManager, "01", Wire(b), &reply);
        return rc == kExitOk ? Done(o, "group " + code + " deleted") : rc;
    }
    if (sub == "change") {
        if (o.args.size() != 3)
            return Usage(o, "usage: group change CODE [--name N] [--remark R] [--reference R]");
        int rc = run.Open();
        if (rc != kExitOk) return rc;
        // Fields not given keep their values: the manager reads them from the
        // group list. A group leader may not list the groups and gives --name;
        // the fields it leaves out become blank. The blank digest keeps the
        // stored password.
        Message list;
        std::vector<GroupRecord> groups;
        std::string err;
        if (o.user.empty()) {
            // The manager reads the group list (type 08) on the same session before sending the
            // change.
            rc = run.Send(kGroupManager, "08", "", &list);
            if (rc != kExitOk) return rc;
            if (!Records(list, GROUPTABLE_LEN, kGroupRecordFromFile, &groups, &err))
                return Report(o, kFailed, err);
            // The loop does not stop at a match, so when several records match, the last one wins.
            // With no match, the fields stay blank.
            for (const auto& g : groups) {
                // Compares the displayed code with the argument, ignoring case.
                if (strcasecmp(GbkDisplay(g.GroupCode, 8).c_str(), code.c_str()) != 0) continue;
                memcpy(b.Name, g.Name, sizeof b.Name);
                memcpy(b.Remark, g.Remark, sizeof b.Remark);
                memcpy(b.Reference, g.Reference, sizeof b.Reference);
                memcpy(b.Extra1, g.Extra1, sizeof b.Extra1);
                memcpy(b.Extra2, g.Extra2, sizeof b.Extra2);
                memcpy(b.Extra3, g.Extra3, sizeof b.Extra3);
                b.Mark = g.Mark;
            }
        } else if (!o.opt.count("name")) {
            return Usage(
                o,
                "a group leader gives every field it keeps: --name N [--remark R] [--reference R]");
        }
        std::string v;
        // Options that are given replace the copied values. For a leader, --name is always present
        // here.
        if (o.opt.count("name")) {
            if (!a.Text("name", 40, &v)) return Usage(o, a.error);
            PutField(b.Name, v);
        }
        if (o.opt.count("remark")) {
            if (!a.Text("remark", 15, &v)) return Usage(o, a.error);
            PutField(b.Remark, v);
        }
        if (o.opt.count("reference")) {
            if (!a.Text("reference", 10, &v)) return Usage(o, a.error);
            PutField(b.Reference, v);
        }
        // Type 04 sends the changed group.
        rc = run.Send(kGroupManager, "04", Wire(b), &reply);
        return rc == kExitOk ? Done(o, "group " + code + " changed") : rc;
    }
    return Usage(o, "group takes list, add, delete, passwd or change");
}

int GroupRightCmd(Admin& a) {
    const std::string sub = a.Arg(1), code = a.Arg(2);
    const Options& o = a.o;
    if (o.args.size() != 3 || !a.Code(code, "group-right"))
        return Usage(o, a.error.empty() ? "usage: group-right list|add|delete CODE ..." : a.error);
    GroupBody b = BlankGroupBody();
    PutField(b.GroupCode, code);
    // 03 lists, 05 adds and 06 deletes a group right.
    const char* type = sub == "list"     ? "03"
                       : sub == "add"    ? "05"
                       : sub == "delete" ? "06"
                                         : nullptr;
    if (!type) return Usage(o, "group-right takes list, add or delete");
    if (sub != "list") {
        std::string d, n, t;
        char level;
        // A group right carries service and level but no option field.
        if (!a.Service(&d, &n, &t) || !a.Level(&level)) return Usage(o, a.error);
        PutField(b.ServiceDomain, d);
        PutField(b.ServiceName, n);
        PutField(b.ServiceType, t);
        b.Level = level;
    }
    Run run(o, a.st);
    Message reply;
    int rc = run.Open();
    if (rc == kExitOk) rc = run.Send(kGroupManager, type, Wire(b), &reply);
    if (rc != kExitOk) return rc;
    if (sub != "list")
        return Done(o, "group right of " + code + (sub == "add" ? " added" : " deleted"));
    std::vector<GroupRightRecord> rights;
    std::string err;
    if (!Records(reply, GROUPRIGHTTABLE_LEN, kGroupRightFromFile, &rights, &err))
        return Report(o, kFailed, err);
    std::vector<std::vector<std::string>> rows;
    for (const auto& r : rights)
        rows.push_back({Show(r.GroupCode), Show(r.ServiceDomain), Show(r.ServiceName),
                        Show(r.ServiceType), ShowChar(r.Level)});
    return PrintRows(o, "rights", {"GROUP", "DOMAIN", "NAME", "TYPE", "LEVEL"},
                     {"group", "domain", "name", "type", "level"}, rows);
}

}  // namespace

int CmdAdmin(const Options& o, const Settings& st) {
    Admin a{o, st, ""};
    const std::string& cmd = o.args[0];
    // args[0] is the command word. Every command needs at least a subcommand after it.
    if (o.args.size() < 2) return Usage(o, cmd + " needs a subcommand (tarnctl --help)");
    if (cmd == "user") return UserCmd(a);
    if (cmd == "right") return RightCmd(a);
    if (cmd == "file") return FileCmd(a, false);
    if (cmd == "group-file") return FileCmd(a, true);
    if (cmd == "mailbox") return MailboxCmd(a);
    if (cmd == "group") return GroupCmd(a);
    // Any word not matched above is handled as group-right.
    return GroupRightCmd(a);
}

}  // namespace tarn::ctl
