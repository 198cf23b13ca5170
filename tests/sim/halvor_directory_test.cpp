// halvor-sim master directory and online-hall store: seeding from
// directory.conf, directory changes with their result codes and cascades,
// persistence across a restart, and no change when the file cannot be saved.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/fileio.h"
#include "sim/halvor/directory.h"
#include "tests/support/param_names.h"
#include "tests/support/tempdir.h"
#include "tests/support/text.h"

namespace halvor {
namespace {

namespace test = tarn::test;

// Tests the simulator's master directory and hall store through their public calls. Each fixture
// test writes kSeed as directory.conf into a fresh temporary folder. It then opens a
// MasterDirectory over master.dir with that seed, gateway TG000001 and start version 0000000007,
// and reads the result back as 288-byte server records cut up by Split. Changes are 296-byte
// WireRecords built by Change and fed through Apply, so each test goes build, parse, ApplyChange,
// then inspects records or the Has* lookups. Restarts are checked by opening a second
// MasterDirectory on the same folder. The hall test at the end uses its own folder and a HallStore
// with 343-byte requests and 96-byte answers.
const char kSeed[] =
    "[Groups]\r\nGRP00001=Demo group\r\n\r\n[Users]\r\nOP000001=op123456,GRP00001,0\r\n"
    "GL000001=gl123456,GRP00001,1\r\nSV000001=sv123456,,3\r\n\r\n[Rights]\r\nGRP00001=**\r\n"
    "\r\n[Services]\r\nSV000001=SVCDOM/ECHO_SERVICE\r\n";

using tarn::test::PasswordDigest;

// One 288-byte server record split by its field widths.
struct Server {
    // Each member holds one fixed-width field with its trailing spaces removed; Remark, Reference,
    // Extra, Mark and the tail are stepped over and not kept.
    std::string gate, kind, name, user, group, digest, domain, svc, type, option, level, folder,
        mask, flags;
};
// Offsets are running sums of the widths listed below: UserCode starts at 8+2+40+15 = 65 and
// digest at 65+8+8+10 = 91, and the 40-byte tail ends the record at 248+40 = 288. A record of
// another size is reported as a test failure but is still cut up.
Server Split(const std::string& r) {
    EXPECT_EQ(r.size(), 288u);
    // Only trailing spaces are stripped, so an all-blank field compares equal to the empty string.
    auto f = [&](size_t off, size_t w) {
        std::string s = r.substr(off, w);
        while (!s.empty() && s.back() == ' ') s.pop_back();
        return s;
    };
    // Unused 8, kind 2, Name 40, Remark 15, UserCode 8, GroupCode 8, Reference 10,
    // digest 32, Extra 3x8, Mark 1, domain 16, name 16, type 2, Option 3, Level 1,
    // Folder 8, FileMask 50, OpFlags 4, tail 40.
    return {f(0, 8),    f(8, 2),   f(10, 40), f(65, 8),  f(73, 8),  f(91, 32),  f(148, 16),
            f(164, 16), f(180, 2), f(182, 3), f(185, 1), f(186, 8), f(194, 50), f(244, 4)};
}

// A 296-byte change record built field by field.
std::string Change(const std::string& kind, const std::string& op,
                   std::initializer_list<std::pair<const char*, std::string>> fields,
                   const std::string& lead = "000001", const std::string& gate = "TG000001") {
    // Fields are set by name on a kUserInfoRecord, so their offsets and widths come from that
    // layout. Lead and GateCode default to the values the directory accepts; the Lead and gateway
    // cases below override them to get 1911.
    WireRecord r(kUserInfoRecord);
    r.Set("Lead", lead);
    r.Set("GateCode", gate);
    r.Set("RecordKind", kind);
    r.Set("Operation", op);
    for (const auto& [k, v] : fields) r.Set(k, v);
    return r.bytes();
}

// Each test gets its own temporary folder, so the seed file and master.dir of one test never reach
// another.
class HalvorSimDirectory : public ::testing::Test {
  protected:
    void SetUp() override {
        // The seed path is kept because every later Open, including the restart checks, passes the
        // same seed.
        seed_ = dir_.Write("directory.conf", kSeed);
        // Open returns 1 on success and otherwise leaves a message in err_, which the assertion
        // prints.
        ASSERT_EQ(Open(&master_), 1) << err_;
    }
    int Open(MasterDirectory* m) {
        // Only TG000001 is served, which is why HasUser for TG000002 is false and a change naming
        // TG000002 gets 1911. The version given here comes back from Version() zero-padded to 20
        // digits.
        return m->Open(dir_ / "master.dir", seed_, {"TG000001"}, "0000000007", &err_);
    }
    int Apply(MasterDirectory& m, const std::string& change, std::string* text = nullptr) {
        // The change bytes are parsed back into a record instead of being passed as built, so each
        // case also goes through the parser. When the caller does not want the answer text, it
        // goes to a local string.
        WireRecord r(kUserInfoRecord);
        EXPECT_EQ(r.Parse(change.data(), change.size()), 1);
        std::string t;
        return m.ApplyChange("TG000001", r, text ? text : &t);
    }
    // Only TG000001's records are read, and each one is cut with Split, which also checks the
    // 288-byte size.
    std::vector<Server> Records(const MasterDirectory& m) {
        std::vector<Server> out;
        for (const std::string& r : m.ServerRecords("TG000001")) out.push_back(Split(r));
        return out;
    }
    int CountKind(const MasterDirectory& m, const std::string& kind) {
        int n = 0;
        // A bool adds as 0 or 1, so this counts the records of the given kind.
        for (const Server& s : Records(m)) n += s.kind == kind;
        return n;
    }

    test::TempDir dir_;
    std::string seed_, err_;
    MasterDirectory master_;
};

// Every record carries the gateway code in its first 8 bytes; the seed's operator, group, service
// registration and ** group right each appear as a record of its own kind.
TEST_F(HalvorSimDirectory, SeedsGroupsUsersRightsAndRegistrations) {
    // The 7 given to Open, padded to 20 digits.
    EXPECT_EQ(master_.Version(), "00000000000000000007");
    bool op = false, group = false, reg = false, group_right = false;
    for (const Server& s : Records(master_)) {
        EXPECT_EQ(s.gate, "TG000001");
        if (s.kind == "04" && s.user == "OP000001") {
            op = true;
            EXPECT_EQ(s.group, "GRP00001");
            EXPECT_EQ(s.digest, PasswordDigest("op123456"));
        }
        if (s.kind == "01") {
            group = true;
            EXPECT_EQ(s.name, "Demo group");
            EXPECT_EQ(s.digest, PasswordDigest("gl123456"))
                << "the group leader's password opens the group";
        }
        if (s.kind == "05" && s.user == "SV000001") {
            reg = true;
            EXPECT_EQ(s.domain, "SVCDOM");
            EXPECT_EQ(s.svc, "ECHO_SERVICE");
            EXPECT_EQ(s.level, "S");
        }
        if (s.kind == "02") {
            group_right = true;
            // The seed right ** widens to a service name of 16 asterisks and a service type of **.
            EXPECT_EQ(s.svc, "****************");
            EXPECT_EQ(s.type, "**");
        }
    }
    EXPECT_TRUE(op && group && reg && group_right);
    // Lowercase codes still match, so these lookups ignore the case of gateway and user codes.
    EXPECT_TRUE(master_.HasUser("tg000001", "op000001"));
    EXPECT_TRUE(master_.HasGroup("TG000001", "GRP00001"));
    EXPECT_TRUE(master_.HasRegistrationRight("TG000001", "SV000001", "SVCDOM", "ECHO_SERVICE"));
    // A registration right is bound to the exact service; another name under the same domain is
    // refused.
    EXPECT_FALSE(master_.HasRegistrationRight("TG000001", "SV000001", "SVCDOM", "OTHER"));
    EXPECT_FALSE(master_.HasUser("TG000002", "OP000001"));
}

// One parameter row: the change, the result ApplyChange must give, and whether Version() must
// differ afterwards.
struct ChangeCase {
    const char* what;
    std::string change;
    int result;
    bool version_moves;
};
class HalvorSimDirectoryChange : public HalvorSimDirectory,
                                 public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(HalvorSimDirectoryChange, AnswersWithTheResultCode) {
    const ChangeCase& c = GetParam();
    // Comparing the version before and after catches a case that changes it without cause. It also
    // catches one that fails but must still move it, such as the duplicate user.
    const std::string before = master_.Version();
    EXPECT_EQ(Apply(master_, c.change), c.result) << c.what;
    EXPECT_EQ(master_.Version() != before, c.version_moves) << c.what;
}

// Reading the table: 0 when done, 1909 when the user is already held (matched without case,
// op000001 against OP000001), and 1910 when the user or right to change or delete is missing. 1911
// covers a record the directory does not accept. Only 0 and 1909 move the version.
INSTANTIATE_TEST_SUITE_P(
    HalvorSim, HalvorSimDirectoryChange,
    ::testing::Values(
        ChangeCase{"add a new user",
                   Change("04", "01", {{"UserCode", "OP000009"}, {"GroupCode", "GRP00001"}}), 0,
                   true},
        ChangeCase{"add a user already held",
                   Change("04", "01", {{"UserCode", "op000001"}, {"GroupCode", "GRP00001"}}), 1909,
                   true},
        ChangeCase{"change a user",
                   Change("04", "02", {{"UserCode", "OP000001"}, {"PasswordDigest", "x"}}), 0,
                   true},
        ChangeCase{"change a missing user", Change("04", "02", {{"UserCode", "NOBODY"}}), 1910,
                   false},
        ChangeCase{"delete a missing right",
                   Change("05", "03",
                          {{"UserCode", "OP000001"}, {"ServiceDomain", "D"}, {"ServiceName", "N"}}),
                   1910, false},
        ChangeCase{"Lead other than 000001",
                   Change("04", "01", {{"UserCode", "OP000010"}}, "000002"), 1911, false},
        ChangeCase{"another gateway's code",
                   Change("04", "01", {{"UserCode", "OP000010"}}, "000001", "TG000002"), 1911,
                   false},
        ChangeCase{"unknown kind", Change("07", "01", {{"UserCode", "OP000010"}}), 1911, false},
        ChangeCase{"unknown operation", Change("04", "04", {{"UserCode", "OP000010"}}), 1911,
                   false},
        ChangeCase{"no code", Change("04", "01", {{"Name", "nameless"}}), 1911, false},
        ChangeCase{"tab in a field",
                   Change("04", "01", {{"UserCode", "OP000010"}, {"Name", "a\tb"}}), 1911, false}),
    test::IndexName());

// Four accepted changes take version 7 to 11: add a user, add a user right, add a file right,
// change that file right. The second MasterDirectory then shows them, so they were saved to
// master.dir.
TEST_F(HalvorSimDirectory, ChangesSurviveARestartAndCascade) {
    ASSERT_EQ(
        Apply(master_, Change("04", "01", {{"UserCode", "OP000009"}, {"GroupCode", "GRP00001"}})),
        0);
    ASSERT_EQ(Apply(master_, Change("05", "01",
                                    {{"UserCode", "OP000009"},
                                     {"GroupCode", "GRP00001"},
                                     {"ServiceDomain", "D"},
                                     {"ServiceName", "N"},
                                     {"ServiceType", "01"},
                                     {"Level", "0"}})),
              0);
    ASSERT_EQ(Apply(master_, Change("06", "01",
                                    {{"UserCode", "OP000009"},
                                     {"Folder", "BOX"},
                                     {"FileMask", "*.txt"},
                                     {"OpFlags", "1100"}})),
              0);
    // A file right is changed by its mask: the folder and flags are the new values.
    ASSERT_EQ(Apply(master_, Change("06", "02",
                                    {{"UserCode", "OP000009"},
                                     {"Folder", "BOX2"},
                                     {"FileMask", "*.txt"},
                                     {"OpFlags", "1111"}})),
              0);
    MasterDirectory again;
    ASSERT_EQ(Open(&again), 1) << err_;
    EXPECT_EQ(again.Version(), master_.Version());
    // 7 plus 4 changes gives 11, padded to 20 digits.
    EXPECT_EQ(again.Version(), "00000000000000000011");
    EXPECT_TRUE(again.HasUser("TG000001", "OP000009"));
    bool file_right = false;
    for (const Server& s : Records(again))
        if (s.kind == "06" && s.user == "OP000009") {
            file_right = true;
            EXPECT_EQ(s.folder, "BOX2");
            EXPECT_EQ(s.flags, "1111");
        }
    EXPECT_TRUE(file_right);

    // Deleting the group takes its rights, its users and their rights along.
    ASSERT_EQ(Apply(again, Change("01", "03", {{"GroupCode", "GRP00001"}})), 0);
    EXPECT_FALSE(again.HasUser("TG000001", "OP000009"));
    EXPECT_FALSE(again.HasUser("TG000001", "OP000001"));
    EXPECT_EQ(CountKind(again, "02") + CountKind(again, "03"), 0);
    // After the cascade only records of SV000001 remain, the one seed user with no group.
    for (const Server& s : Records(again)) EXPECT_EQ(s.user, "SV000001") << "kind " << s.kind;
}

TEST_F(HalvorSimDirectory, DeletingAGroupRightTakesTheUserRightsItAllowed) {
    // Builds a right change of the given kind and service type for OP000001 on DOM/SVC; kind 02 is
    // the group right and 05 the user right in this test.
    auto right = [](const char* kind, const char* type) {
        return Change(kind, "01",
                      {{"UserCode", "OP000001"},
                       {"GroupCode", "GRP00001"},
                       {"ServiceDomain", "DOM"},
                       {"ServiceName", "SVC"},
                       {"ServiceType", type},
                       {"Level", "0"}});
    };
    ASSERT_EQ(Apply(master_, right("02", "01")), 0);
    ASSERT_EQ(Apply(master_, right("02", "02")), 0);
    ASSERT_EQ(Apply(master_, right("05", "01")), 0);
    ASSERT_EQ(Apply(master_, right("05", "02")), 0);
    // A wildcard group right replaces the narrower ones of the same service.
    ASSERT_EQ(Apply(master_, right("02", "**")), 0);
    // Counts group rights on SVC whose type is anything but **.
    int narrower = 0;
    for (const Server& s : Records(master_))
        narrower += s.kind == "02" && s.svc == "SVC" && s.type != "**";
    EXPECT_EQ(narrower, 0);
    // The Operation field starts at 6 (Lead) + 8 (GateCode) + 2 (RecordKind) = 16, so writing 03
    // there turns the add into a delete of the wildcard group right.
    ASSERT_EQ(Apply(master_, right("02", "**").replace(16, 2, "03")), 0);  // Operation at offset 16
    // Both user rights on SVC, types 01 and 02, go with the group right that allowed them.
    for (const Server& s : Records(master_)) EXPECT_FALSE(s.kind == "05" && s.svc == "SVC");
}

// With a write fault on master.dir the save fails; the change must then be refused with 1911 and a
// text, and neither memory nor the file may show it.
TEST_F(HalvorSimDirectory, AFailedSaveChangesNothing) {
    const std::string before = master_.Version();
    tarn::SetWriteFault("master.dir", ENOSPC);
    std::string text;
    EXPECT_EQ(Apply(master_, Change("04", "01", {{"UserCode", "OP000009"}}), &text), 1911);
    // The fault is cleared before the reopen below, so that Open writes normally.
    tarn::SetWriteFault("", 0);
    EXPECT_FALSE(text.empty());
    EXPECT_FALSE(master_.HasUser("TG000001", "OP000009"));
    // The version stays at its value from before the refused change.
    EXPECT_EQ(master_.Version(), before);
    MasterDirectory again;
    ASSERT_EQ(Open(&again), 1) << err_;
    EXPECT_FALSE(again.HasUser("TG000001", "OP000009"));
}

TEST_F(HalvorSimDirectory, RefusesAMalformedMasterFile) {
    test::TempDir other;
    // The second line has only three tab-separated fields, and the error message must name that
    // line.
    other.Write("master.dir", "version=1\nTG000001\t04\tonly three\n");
    MasterDirectory m;
    EXPECT_EQ(m.Open(other / "master.dir", seed_, {"TG000001"}, "1", &err_), 0);
    EXPECT_NE(err_.find("line 2"), std::string::npos) << err_;
}

// One 343-byte hall request built field by field.
std::string Hall(char op, const std::string& user, const std::string& name = "WSYYT_QUERY",
                 char level = '0') {
    // Every request is for account ACC1 on domain WSYYT with service type 01 and HallOp 1; only
    // the operation digit, user, service name and level vary.
    WireRecord r(kHallRequest);
    r.Set("GateCode", "TG000001");
    r.Set("UserCode", user);
    r.Set("Account", "ACC1");
    r.Set("HallOp", "1");
    r.Set("OpDigit", std::string(1, op));
    r.Set("Level", std::string(1, level));
    r.Set("ServiceDomain", "WSYYT");
    r.Set("ServiceName", name);
    r.Set("ServiceType", "01");
    return r.bytes();
}

// Result code (offset 8+8+2+16+16+2 = 52) of each 96-byte answer record.
std::vector<std::string> Codes(const std::string& reply) {
    // A reply with no whole records gives an empty list, which is how a query with no rights is
    // recognised.
    std::vector<std::string> out;
    EXPECT_EQ(reply.size() % 96, 0u);
    for (size_t off = 0; off + 96 <= reply.size(); off += 96)
        out.push_back(reply.substr(off + 52, 4));
    return out;
}

// Operation digits as exercised here: 0 queries, 1 adds (2001 when already held), 2 deletes one
// right (2002 when absent), 5 removes the user's remaining rights, 7 gets 2009. Reopening the file
// in between shows the adds were kept.
TEST(HalvorSimHall, RightsAreAddedQueriedDeletedAndKept) {
    test::TempDir dir;
    HallStore hall;
    std::string err;
    ASSERT_EQ(hall.Open(dir / "hall.dir", &err), 1) << err;
    // The code and text go to Handle with the request; a nonzero code comes back as the answer's
    // result code.
    auto run = [&](HallStore& h, const std::string& req, int code = 0,
                   const std::string& text = "") {
        WireRecord r(kHallRequest);
        r.Parse(req.data(), req.size());
        std::string reply;
        h.Handle("TG000001", r, code, text, &reply);
        return reply;
    };
    EXPECT_EQ(Codes(run(hall, Hall('0', "OP000001"))).size(), 0u) << "no rights yet: no records";
    EXPECT_EQ(Codes(run(hall, Hall('1', "OP000001"))), std::vector<std::string>{"0000"});
    EXPECT_EQ(Codes(run(hall, Hall('1', "OP000001"))), std::vector<std::string>{"2001"});
    EXPECT_EQ(Codes(run(hall, Hall('1', "OP000001", "WSYYT_OTHER"))),
              std::vector<std::string>{"0000"});
    EXPECT_EQ(Codes(run(hall, Hall('3', "OP000002"))), std::vector<std::string>{"0000"})
        << "password of a user without hall account";
    // A nonzero code passed in is answered as given, 1911 here.
    EXPECT_EQ(Codes(run(hall, Hall('1', "OP000003"), 1911, "refused")),
              std::vector<std::string>{"1911"});

    HallStore again;
    ASSERT_EQ(again.Open(dir / "hall.dir", &err), 1) << err;
    const std::string q = run(again, Hall('0', "OP000001"));
    // Two records, WSYYT_QUERY and WSYYT_OTHER; the OP000002 and OP000003 requests do not count
    // for OP000001.
    ASSERT_EQ(Codes(q).size(), 2u);
    // Each answer record holds 8 bytes before the user code, so the user sits at bytes 8 to 15.
    EXPECT_EQ(q.substr(8, 8), "OP000001");
    EXPECT_EQ(q[17], '0') << "the second raw byte is the level";
    EXPECT_EQ(Codes(run(again, Hall('2', "OP000001"))), std::vector<std::string>{"0000"});
    EXPECT_EQ(Codes(run(again, Hall('2', "OP000001"))), std::vector<std::string>{"2002"});
    EXPECT_EQ(Codes(run(again, Hall('5', "OP000001"))), std::vector<std::string>{"0000"});
    EXPECT_EQ(Codes(run(again, Hall('0', "OP000001"))).size(), 0u);
    EXPECT_EQ(Codes(run(again, Hall('7', "OP000001"))), std::vector<std::string>{"2009"});
}

}  // namespace
}  // namespace halvor
