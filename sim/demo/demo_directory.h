// The demo directory: the accounts, group and rights that a new installation
// and the central server simulator both start from. The simulator's seed file
// (directory.conf) is written from here, and its one expansion into directory
// records lives here too, so that the simulator's first master copy and the
// gateway's first table files are made from the same records.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace demo {

// One record of a gateway's directory as the central server keeps it: its kind
// ("01" group, "02" group right, "03" group file right, "04" user, "05" user
// right, "06" user file right) and its fields by the server's field names
// ("Name", "Remark", "UserCode", "GroupCode", "Reference", "PasswordDigest",
// "Extra1".."Extra3", "Mark", "ServiceDomain", "ServiceName", "ServiceType",
// "Option", "Level", "Folder", "FileMask", "OpFlags"). Values are unpadded; a
// field that is not there is blank (a zero byte for the raw Mark and Level).
struct SeedRecord {
    std::string kind;
    std::map<std::string, std::string> fields;
    // The field's value, or an empty text when the record has none.
    std::string Get(const std::string& name) const;
};

// Expands the text of a seed file into the records of one gateway's directory,
// in the order the central server keeps them:
//   [Groups]   CODE=NAME[,PASSWORD]      a group; without a password the group
//                                        leader's (a [Users] entry of kind 1) opens it
//   [Users]    CODE=PASSWORD,GROUP[,KIND[,NAME]]  a user; KIND 0 operator (default),
//                                        1 group leader, 3 service program
//   [Services] CODE=DOMAIN/NAME[;...]    registration rights (level 'S') of a service
//                                        program; *ALL/DEMO_SERVICE when not given
//   [Rights]   CODE=RIGHT[;...]          "**" is every service (level '0'), else
//                                        DOMAIN/NAME/TYPE[/LEVEL]; a group code gives a
//                                        group right and the same right to its members
//                                        other than service programs, a user code that
//                                        user's right
// Each group's record comes first, then each user's record with a service
// program's registration rights, then the rights. File rights are not seeded:
// an installation starts with none and its administrators grant them. Returns
// 1 with the records appended to *out, or 0 with the reason in *err, naming
// `source`, and *out unchanged.
int ExpandSeed(const std::string& text, const std::string& source, std::vector<SeedRecord>* out,
               std::string* err);

// One demo account: code, password, group and kind (0 operator, 1 group
// leader, who logs in with the group code, 3 service program).
struct DemoAccount {
    const char* code;
    const char* password;
    const char* group;
    int kind;
};
// The demo accounts.
const std::vector<DemoAccount>& DemoAccounts();

// The seed file of the demo directory: the demo group with its leader's
// password, the operators and the service program; every service of
// DEMO_DOMAIN for the group and its operators, every service for each
// operator, and DEMO_SERVICE for the service program.
std::string DemoSeedText();

// The demo accounts as "code:password:group:kind" entries separated by spaces.
std::string DemoAccountsText();

// The version of the server's first copy of the demo directory.
constexpr char kFirstInfoVersion[] = "0000000001";

// A version as the 20 characters of InfoVersion: blanks around it removed, a
// text of digits zero-filled on the left, any other text cut or padded with
// spaces to 20.
std::string InfoVersionText(const std::string& version);

// The digest a directory keeps of a password: lower-case hexadecimal MD5 of the
// password cut or space-padded to 8 characters.
std::string PasswordDigest(const std::string& password);

}  // namespace demo
