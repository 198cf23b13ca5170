// File-operation rights: the mask check, the covers rule of the administration,
// shortened names, and the file checks of operators and group leaders over a
// table of cases (wildcards, the notice-file download exception, names in
// UTF-16, operations outside the four); the business checks with and without
// the extended rights.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gateway/proto/wire_types.h"
#include "gateway/proto/fields.h"
#include "gateway/client/rights.h"
#include "gateway/directory/file_rights.h"
#include "gateway/directory/tables.h"
#include "platform/gbk.h"
#include "tests/support/param_names.h"
#include "tests/support/tempdir.h"
#include "tests/support/text.h"

namespace tarn {
namespace {

using test::Put;

FileRightRecord Right(const std::string& owner, const std::string& folder, const std::string& mask,
                      const std::string& ops) {
    FileRightRecord r;
    memset(&r, 0, sizeof r);
    Put(r.OwnerCode, owner);
    Put(r.Folder, folder);
    Put(r.FileMask, mask);
    Put(r.OpFlags, ops);
    return r;
}

// ---------------------------------------------------------------------------

TEST(FileMaskTest, EachPlaceNamesItsOperation) {
    struct {
        const char *granted, *required;
        int ok;
        const char* text;  // expected text after a refusal; nullptr = unchanged
    } cases[] = {
        {"1111", "1000", 1, nullptr},
        {"1011", "0100", 0, "该操作员无此类文件的下载权限!"},
        {"0111", "1000", 0, "该操作员无此类文件的上传权限!"},
        {"1101", "0010", 0, "该操作员无此类文件的更名权限!"},
        {"1110", "0001", 0, "该操作员无此类文件的删除权限!"},
        {"11", "0100", 0, nullptr},  // shorter granted mask: refused, text kept
        {"11111", "0100", 1, nullptr},
        {"1   ", "0100", 0, "该操作员无此类文件的下载权限!"},
    };
    for (const auto& c : cases) {
        char why[kRightTextLen] = "before";
        EXPECT_EQ(CheckFileMask(c.granted, c.required, why), c.ok)
            << c.granted << " " << c.required;
        EXPECT_STREQ(why, c.text ? c.text : "before") << c.granted << " " << c.required;
    }
}

TEST(FileRightCoversTest, FolderThenMaskThenOperations) {
    struct {
        FileRightRecord granting, other;
        bool check_ops;
        int covers;
        bool ops_checked;
        const char* text;
    } cases[] = {
        {Right("G", "********", "*", "1111"), Right("U", "MB", "*.txt", "0100"), true, 1, true,
         nullptr},
        {Right("G", " MB\t", "*", "1111"), Right("U", "MB", "a.txt", "1000"), true, 1, true,
         nullptr},
        {Right("G", "MB", "*", "1111"), Right("U", "********", "*", "1000"), true, 0, false,
         nullptr},
        {Right("G", "MB", "*.txt", "1111"), Right("U", "MB", "*.doc", "1000"), true, 0, false,
         nullptr},
        {Right("G", "MB", "a?.txt", "1111"), Right("U", "MB", "*.txt", "1000"), true, 0, false,
         nullptr},
        {Right("G", "MB", "*.txt", "1111"), Right("U", "MB", "a?.txt", "1000"), true, 1, true,
         nullptr},
        {Right("G", "MB", "[a-c]*", "1111"), Right("U", "MB", "b.txt", "1000"), true, 1, true,
         nullptr},
        {Right("G", "MB", "*", "1011"), Right("U", "MB", "a", "0100"), true, 0, true,
         "该操作员无此类文件的下载权限!"},
        {Right("G", "MB", "*", "1011"), Right("U", "MB", "a", "0100"), false, 1, false, nullptr},
        {Right("G", "MB", "*", "01"), Right("U", "MB", "a", "0100"), true, 0, true,
         "该操作员无此权限!"},
        {Right("G", "MB", "*", "1111"), Right("U", "mb", "a", "0100"), true, 0, false,
         nullptr},  // folders are case-sensitive
    };
    int i = 0;
    for (auto& c : cases) {
        if (!strcmp(c.granting.OpFlags, "01  ")) c.granting.OpFlags[2] = '\0';
        char why[kRightTextLen] = "before";
        bool ran = false;
        EXPECT_EQ(FileRightCovers(c.granting, c.other, c.check_ops, why, &ran), c.covers) << i;
        EXPECT_EQ(ran, c.ops_checked) << i;
        if (c.text) {
            EXPECT_STREQ(why, c.text) << i;
        }
        ++i;
    }
}

TEST(ShortFileNameTest, LongNamesKeepHeadAndTailWithoutSplittingCharacters) {
    EXPECT_EQ(ShortFileName("abcdefghijklmno"), "abcdefghijklmno");     // 15: unchanged
    EXPECT_EQ(ShortFileName("abcdefghijklmnop"), "abcdefgh...klmnop");  // 16
    EXPECT_EQ(ShortFileName("0123456789abcdefghij.txt"), "01234567...ij.txt");
    // "abcdefg" + a double-byte character at bytes 7-8: the head stops at 7.
    const std::string wide = "汉";  // string literals are GBK bytes
    ASSERT_EQ(wide.size(), 2u);
    EXPECT_EQ(ShortFileName("abcdefg" + wide + "0123456789"), "abcdefg...456789");
    // A double-byte character across the start of the last 6 bytes is left out whole.
    EXPECT_EQ(ShortFileName("0123456789abcd" + wide + "wxyz0"), "01234567...wxyz0");
    EXPECT_EQ(ShortFileName("0123456789abc" + wide + "wxyz"), "01234567..." + wide + "wxyz");
}

// ---------------------------------------------------------------------------
// The file check over a directory of one group "GRP1" with operator "OP1".

// UTF-16LE bytes of a GBK text.
std::string Utf16(const std::string& gbk) {
    std::u16string w;
    EXPECT_TRUE(GbkToUtf16(gbk, &w));
    std::string out;
    for (char16_t ch : w) {
        out += char(ch & 0xFF);
        out += char(ch >> 8);
    }
    return out;
}

// The data part of a file-operation request with two names.
std::string FileOpData(const std::string& first, const std::string& second = "") {
    std::string a = Utf16(first), b = Utf16(second);
    std::string d(kFileOpHeadLen, '\0');
    d[0] = char(a.size());
    d[1] = char(b.size());
    return d + a + b;
}

ReqHead Head(const char* domain, const char* name, const char* type) {
    ReqHead h;
    memset(&h, 0, sizeof h);
    Put(h.ServiceDomain, domain);
    Put(h.ServiceName, name);
    Put(h.ServiceType, type);
    return h;
}

struct FileCheckFixture {
    FileCheckFixture() {
        tmp_.Write("Data/ExtRightTable.dat",
                   "# file operations of the test services\n"
                   "FTP\tPUT\t01\t0\n"
                   "FTP\tGET\t01\t1\n"
                   "FTP\tREN\t03\t2\n"
                   "FTP\tDEL\t01\t3\n");
        dir_ = NewUserDirectory(tmp_.path().c_str());
        EXPECT_EQ(LoadExtRightTable(dir_), 4);
        // The table file admits only '0' to '3'; other kinds can only be met in memory.
        auto* odd = static_cast<ExtRightRecord*>(calloc(1, sizeof(ExtRightRecord)));
        snprintf(odd->ServiceDomain, sizeof odd->ServiceDomain, "FTP");
        snprintf(odd->ServiceName, sizeof odd->ServiceName, "ODD");
        snprintf(odd->ServiceType, sizeof odd->ServiceType, "01");
        odd->OpKind = '7';
        dir_->ExtRights->ops->AddHead(dir_->ExtRights, odd);
        auto* g = static_cast<GroupRecord*>(calloc(1, sizeof(GroupRecord)));
        Put(g->GroupCode, "GRP1");
        AddRecord(dir_, kGroupTable, g);
        auto* u = static_cast<UserRecord*>(calloc(1, sizeof(UserRecord)));
        Put(u->UserCode, "OP1");
        Put(u->GroupCode, "GRP1");
        AddRecord(dir_, kUserTable, u);
    }
    ~FileCheckFixture() { FreeUserDirectory(dir_); }
    void AddFileRight(TableId t, const FileRightRecord& r) {
        auto* p = static_cast<FileRightRecord*>(malloc(sizeof r));
        memcpy(p, &r, sizeof r);
        AddRecord(dir_, t, p);
    }
    test::TempDir tmp_;
    UserDirectory* dir_ = nullptr;
};

struct FileCase {
    bool leader;
    const char* service;  // ServiceName in domain "FTP"
    const char* type;
    const char* first;  // names as GBK text
    const char* second;
    std::vector<FileRightRecord> group_rights, user_rights;
    int allowed;
    const char* text;  // expected reason after a refusal
};

class FileCheckTest : public FileCheckFixture, public ::testing::TestWithParam<FileCase> {};

TEST_P(FileCheckTest, DecidesAndExplains) {
    const FileCase& c = GetParam();
    for (const auto& r : c.group_rights) AddFileRight(kGroupFileRightTable, r);
    for (const auto& r : c.user_rights) AddFileRight(kUserFileRightTable, r);
    const std::string data = FileOpData(c.first, c.second);
    char why[kRightTextLen] = "";
    const ReqHead h = Head("FTP", c.service, c.type);
    EXPECT_EQ(FileCheck(dir_, c.leader, c.leader ? "GRP1" : "op1", h,
                        reinterpret_cast<const unsigned char*>(data.data()), data.size(), why),
              c.allowed);
    if (!c.allowed) {
        EXPECT_STREQ(why, c.text);
    }
}

const FileRightRecord kAnyGroup = Right("GRP1", "********", "*", "1111");
const FileRightRecord kNoDownloadGroup = Right("GRP1", "MB", "*", "1011");

INSTANTIATE_TEST_SUITE_P(
    Cases, FileCheckTest,
    ::testing::Values(
        // OpFlags "1011" refuse a download, by the group's right and by the user's.
        FileCase{false,
                 "GET",
                 "01",
                 "MB\\a.txt",
                 "",
                 {kNoDownloadGroup},
                 {Right("OP1", "MB", "*", "1111")},
                 0,
                 "该操作员无MB\\a.txt文件的下载权限!"},
        FileCase{false,
                 "GET",
                 "01",
                 "MB\\a.txt",
                 "",
                 {kAnyGroup},
                 {Right("OP1", "MB", "*", "1011")},
                 0,
                 "该操作员无MB\\a.txt文件的下载权限!"},
        FileCase{true,
                 "GET",
                 "01",
                 "MB\\a.txt",
                 "",
                 {kNoDownloadGroup},
                 {},
                 0,
                 "该操作员无MB\\a.txt文件的下载权限!"},
        FileCase{false,
                 "PUT",
                 "01",
                 "MB\\a.txt",
                 "",
                 {kNoDownloadGroup},
                 {Right("OP1", "MB", "*", "1000")},
                 1,
                 ""},
        // Notices and lists download without any right, in any case; uploads do not.
        FileCase{false, "GET", "01", "MB\\tz20240101.txt", "", {}, {}, 1, ""},
        FileCase{true, "GET", "01", "X\\Ls1", "", {}, {}, 1, ""},
        FileCase{
            false, "PUT", "01", "MB\\TZ1.txt", "", {}, {}, 0, "该操作员无信箱MB的文件操作权限!"},
        // The group's "********"/"*"/"1111" is not enough for an operator.
        FileCase{false,
                 "GET",
                 "01",
                 "MB\\a.txt",
                 "",
                 {kAnyGroup},
                 {},
                 0,
                 "该操作员无信箱MB的文件操作权限!"},
        FileCase{false,
                 "GET",
                 "01",
                 "MB\\a.txt",
                 "",
                 {kAnyGroup},
                 {Right("OP1", "MB", "*.txt", "0100")},
                 1,
                 ""},
        FileCase{false,
                 "GET",
                 "01",
                 "MB\\a.doc",
                 "",
                 {kAnyGroup},
                 {Right("OP1", "MB", "*.txt", "1111")},
                 0,
                 "该操作员无MB\\a.doc文件的下载权限!"},
        FileCase{false,
                 "GET",
                 "01",
                 "MB\\a.doc",
                 "",
                 {kAnyGroup},
                 {Right("OP1", "OTHER", "*", "1111")},
                 0,
                 "该操作员无信箱MB的文件操作权限!"},
        FileCase{true, "DEL", "01", "MB\\a.doc", "", {kAnyGroup}, {}, 1, ""},
        // A group right for another mailbox, or none at all.
        FileCase{true,
                 "DEL",
                 "01",
                 "MB\\a.doc",
                 "",
                 {Right("GRP1", "MB2", "*", "1111")},
                 {},
                 0,
                 "该操作员无信箱MB的文件操作权限!"},
        FileCase{false, "DEL", "01", "MB\\a.doc", "", {}, {}, 0, "该操作员无信箱MB的文件操作权限!"},
        // Operations outside the four, and services that are no file operation.
        FileCase{false, "ODD", "01", "MB\\a.txt", "", {}, {}, 1, ""},
        FileCase{false, "NOFILE", "01", "MB\\a.txt", "", {}, {}, 1, ""},
        // A rename is checked on the second name.
        FileCase{true,
                 "REN",
                 "03",
                 "MB\\a.txt",
                 "MB2\\b.txt",
                 {Right("GRP1", "MB2", "*", "0010")},
                 {},
                 1,
                 ""},
        FileCase{true,
                 "REN",
                 "03",
                 "MB2\\b.txt",
                 "MB\\a.txt",
                 {Right("GRP1", "MB2", "*", "0010")},
                 {},
                 0,
                 "该操作员无信箱MB的文件操作权限!"},
        // Chinese names come as UTF-16 and are checked and shown in GBK; long
        // file names are shortened in the text.
        FileCase{true,
                 "GET",
                 "01",
                 "信箱\\报表.txt",
                 "",
                 {Right("GRP1", "信箱", "报表*", "0100")},
                 {},
                 1,
                 ""},
        FileCase{true,
                 "GET",
                 "01",
                 "MB\\0123456789abcdefghij.txt",
                 "",
                 {Right("GRP1", "MB", "x*", "0100")},
                 {},
                 0,
                 "该操作员无MB\\01234567...ij.txt文件的下载权限!"},
        // A name without a mailbox.
        FileCase{false,
                 "GET",
                 "01",
                 "a.txt",
                 "",
                 {kAnyGroup},
                 {Right("OP1", "********", "*", "1111")},
                 0,
                 "该操作员无信箱的文件操作权限!"}),
    test::IndexName());

TEST(FileCheckData, MalformedNamesAreRefusedWithTheGeneralText) {
    FileCheckFixture f;
    ReqHead h = Head("FTP", "GET", "01");
    const std::string good = FileOpData("MB\\a.txt");
    struct {
        std::string data;
    } cases[] = {{good.substr(0, 10)},               // shorter than the fixed part
                 {good.substr(0, good.size() - 1)},  // names longer than the data
                 {std::string("\x03", 1) + good.substr(1, 13) + "abc"},  // odd byte count
                 {[&] {                                                  // a NUL inside the name
                     std::string d = good;
                     d[kFileOpHeadLen + 2] = d[kFileOpHeadLen + 3] = '\0';
                     return d;
                 }()}};
    for (const auto& c : cases) {
        char why[kRightTextLen] = "";
        EXPECT_EQ(
            FileCheck(f.dir_, true, "GRP1", h,
                      reinterpret_cast<const unsigned char*>(c.data.data()), c.data.size(), why),
            0);
        EXPECT_STREQ(why, "该操作员无此类文件的操作权限!");
    }
    // A terminating NUL counted in the length is accepted.
    std::string with_nul = good + std::string(2, '\0');
    with_nul[0] = char(with_nul[0] + 2);
    char why[kRightTextLen] = "";
    f.AddFileRight(kGroupFileRightTable, Right("GRP1", "MB", "a.txt", "0100"));
    EXPECT_EQ(
        FileCheck(f.dir_, true, "GRP1", h, reinterpret_cast<const unsigned char*>(with_nul.data()),
                  with_nul.size(), why),
        1)
        << why;
}

// ---------------------------------------------------------------------------
// Business checks on a session: the request in its frame, the switch in its
// configuration.

class BusinessCheckTest : public FileCheckFixture, public ::testing::Test {
  protected:
    BusinessCheckTest() {
        s_ = NewSession();
        s_->Tables = dir_;
        cfg_ = TarnConfig{};
        cfg_.ExtFtpRight = '0';
        s_->Config = &cfg_;
        auto* ur = static_cast<UserRightRecord*>(calloc(1, sizeof(UserRightRecord)));
        Put(ur->GroupCode, "GRP1");
        Put(ur->UserCode, "OP1");
        Put(ur->ServiceDomain, "FTP");
        Put(ur->ServiceName, "PUT");
        Put(ur->ServiceType, "**");
        Put(ur->Option, "000");
        AddRecord(dir_, kUserRightTable, ur);
    }
    ~BusinessCheckTest() override { FreeSession(s_); }
    // Puts a request with `data` into the session's incoming frame.
    void Frame(const std::string& data) {
        std::string body(TXB_LEN + MSGHEAD_LEN, ' ');
        body += data;
        ASSERT_GE(s_->ClientIn->SetSize(int64_t(body.size())), 0);
        ASSERT_EQ(s_->ClientIn->MemcpyToFzxy(0, body.data(), int64_t(body.size())),
                  int64_t(body.size()));
    }
    void AddGroupRight(const char* domain, const char* name, const char* type) {
        auto* r = static_cast<GroupRightRecord*>(calloc(1, sizeof(GroupRightRecord)));
        Put(r->GroupCode, "GRP1");
        Put(r->ServiceDomain, domain);
        Put(r->ServiceName, name);
        Put(r->ServiceType, type);
        AddRecord(dir_, kGroupRightTable, r);
    }
    Session* s_;
    TarnConfig cfg_;
};

TEST_F(BusinessCheckTest, OperatorUploadPassesOnTheBusinessRightUnlessFileRightsAreOn) {
    snprintf(s_->UserName, sizeof s_->UserName, "op1     ");
    Frame(FileOpData("MB\\a.txt"));
    char why[kRightTextLen];
    EXPECT_EQ(OperatorBusinessCheck(s_, Head("FTP", "PUT", "01"), why), 1);
    EXPECT_EQ(OperatorBusinessCheck(s_, Head("FTP", "GET", "01"), why), 0);
    EXPECT_STREQ(why, "该操作员无此权限!");
    cfg_.ExtFtpRight = '1';
    EXPECT_EQ(OperatorBusinessCheck(s_, Head("FTP", "PUT", "01"), why), 0);
    EXPECT_STREQ(why, "该操作员无信箱MB的文件操作权限!");
    AddFileRight(kGroupFileRightTable, Right("GRP1", "********", "*", "1111"));
    AddFileRight(kUserFileRightTable, Right("OP1", "MB", "*", "1000"));
    EXPECT_EQ(OperatorBusinessCheck(s_, Head("FTP", "PUT", "01"), why), 1) << why;
}

TEST_F(BusinessCheckTest, GroupLeaderNeedsAFileServiceNameOrTheAllNamesRight) {
    snprintf(s_->GroupCode, sizeof s_->GroupCode, "GRP1    ");
    s_->Kind = kGroupLeader;
    Frame("");
    char why[kRightTextLen];
    AddGroupRight("FTP", "PUT", "**");
    AddGroupRight("FTP", "FTP_A_QS", "01");
    EXPECT_EQ(GroupBusinessCheck(s_, Head("FTP", "PUT", "01"), why), 0);
    EXPECT_STREQ(why, "组长不能做业务,请用操作员登录!");
    EXPECT_EQ(GroupBusinessCheck(s_, Head("FTP", "FTP_A_QS", "01"), why), 1);
    EXPECT_EQ(GroupBusinessCheck(s_, Head("FTP", "FTP_A_QS", "02"), why), 0);
    AddGroupRight("FTP", "****************", "01");
    EXPECT_EQ(GroupBusinessCheck(s_, Head("FTP", "ANY", "77"), why), 1);
    EXPECT_EQ(GroupBusinessCheck(s_, Head("OTHER", "ANY", "77"), why), 0);
}

// A name whose file part opens a further folder ('\\' or '/') or holds "..", or
// whose mailbox part holds '/' or "..", reaches files outside the mailbox that
// its rights name: it is refused before the notice exception and the folder
// check, even where every right would allow the mailbox.
TEST(FileCheckNames, NamesThatLeaveTheirMailboxAreRefused) {
    struct {
        bool leader;
        const char* service;
        const char* type;
        const char* first;
        const char* second;
        int allowed;
        const char* text;
    } cases[] = {
        {false, "GET", "01", "MB\\TZ..\\..\\secret", "", 0, "该操作员无MB\\TZ..\\..\\secret文件的下载权限!"},
        {true, "GET", "01", "MB\\LS\\x.txt", "", 0, "该操作员无MB\\LS\\x.txt文件的下载权限!"},
        {true, "GET", "01", "MB\\tz/../x", "", 0, "该操作员无MB\\tz/../x文件的下载权限!"},
        {false, "PUT", "01", "MB\\..\\OTHER\\a.txt", "", 0,
         "该操作员无MB\\..\\OTHER\\a.txt文件的上传权限!"},
        {false, "PUT", "01", "MB\\sub\\a.txt", "", 0, "该操作员无MB\\sub\\a.txt文件的上传权限!"},
        {true, "DEL", "01", "MB\\a/b.txt", "", 0, "该操作员无MB\\a/b.txt文件的删除权限!"},
        {true, "DEL", "01", "MB\\..", "", 0, "该操作员无MB\\..文件的删除权限!"},
        {true, "DEL", "01", "MB\\a..txt", "", 0, "该操作员无MB\\a..txt文件的删除权限!"},
        {false, "PUT", "01", "..\\a.txt", "", 0, "该操作员无..\\a.txt文件的上传权限!"},
        {true, "PUT", "01", "MB/..\\a.txt", "", 0, "该操作员无MB/..\\a.txt文件的上传权限!"},
        {true, "REN", "03", "MB\\a.txt", "MB\\..\\b.txt", 0, "该操作员无MB\\..\\b.txt文件的更名权限!"},
        // A double-byte name in UTF-16 with 0x5C as a GBK trail byte is no separator.
        {true, "GET", "01", "MB\\抃.txt", "", 1, ""},
        // Names inside the mailbox pass; so does any name of a service that is no
        // file operation of the four.
        {false, "GET", "01", "MB\\a.b.txt", "", 1, ""},
        {false, "GET", "01", "MB\\TZ1.txt", "", 1, ""},
        {true, "REN", "03", "MB\\..\\a.txt", "MB\\b.txt", 1, ""},
        {false, "ODD", "01", "MB\\..\\x", "", 1, ""},
    };
    for (const auto& c : cases) {
        FileCheckFixture f;
        f.AddFileRight(kGroupFileRightTable, Right("GRP1", "********", "*", "1111"));
        f.AddFileRight(kUserFileRightTable, Right("OP1", "********", "*", "1111"));
        const std::string data = FileOpData(c.first, c.second);
        char why[kRightTextLen] = "";
        EXPECT_EQ(FileCheck(f.dir_, c.leader, c.leader ? "GRP1" : "OP1", Head("FTP", c.service, c.type),
                            reinterpret_cast<const unsigned char*>(data.data()), data.size(), why),
                  c.allowed)
            << c.first << " " << c.second << " " << why;
        if (!c.allowed) {
            EXPECT_STREQ(why, c.text) << c.first;
        }
    }
}

// The extended-rights lookup takes a service the way the business checks do:
// fields equal once space-padded are the same service, so blanks around a field
// of the table file never hide a file service. Case and every other byte count.
TEST(ExtRightLookup, ComparesServicesAsTheBusinessChecksDo) {
    struct {
        const char* line;  // of ExtRightTable.dat
        const char *domain, *name, *type;
        bool found;
    } cases[] = {
        {"FTP\tGET\t01\t1\n", "FTP", "GET", "01", true},
        {"FTP |GET |01|1\n", "FTP", "GET", "01", true},
        {"FTP|GET|1 |1\n", "FTP", "GET", "1", true},
        {"FTP| GET|01|1\n", "FTP", "GET", "01", true},
        {"FTP|GET|01|1\n", " FTP\t", "GET", "01", true},
        {"FTP|GET|01|1\n", "FTP", "get", "01", false},
        {"FTP|GET|01|1\n", "FTP", "GETX", "01", false},
        {"FTP|GET|01|1\n", "FTP", "G ET", "01", false},
        {"FTP|GET|01|1\n", "FTP", "GET", "02", false},
    };
    for (const auto& c : cases) {
        test::TempDir tmp;
        tmp.Write("Data/ExtRightTable.dat", c.line);
        UserDirectory* d = NewUserDirectory(tmp.path().c_str());
        ASSERT_EQ(LoadExtRightTable(d), 1) << c.line;
        const ReqHead h = Head(c.domain, c.name, c.type);  // padded as a request head is
        DirCursor cur;
        EXPECT_EQ(NextExtRight(d, h.ServiceDomain, h.ServiceName, h.ServiceType, &cur) != nullptr,
                  c.found)
            << c.line << " [" << c.domain << "|" << c.name << "|" << c.type << "]";
        FreeUserDirectory(d);
    }
}

// An operator whose right covers every service passes the business check; the
// file check must still apply to a file service whose table line has blanks
// around its fields.
TEST(ExtRightLookup, AFileServiceWithBlanksInItsLineIsStillChecked) {
    FileCheckFixture f;
    f.tmp_.Write("Data/ExtRightTable.dat", "FTP |GETFILE |01|1\n");
    ASSERT_EQ(LoadExtRightTable(f.dir_), 1);
    auto* ur = static_cast<UserRightRecord*>(calloc(1, sizeof(UserRightRecord)));
    Put(ur->UserCode, "OP1");
    Put(ur->ServiceDomain, "*ALL");
    Put(ur->ServiceName, "****************");
    Put(ur->ServiceType, "**");
    AddRecord(f.dir_, kUserRightTable, ur);
    Session* s = NewSession();
    s->Tables = f.dir_;
    TarnConfig cfg{};
    cfg.ExtFtpRight = '1';
    s->Config = &cfg;
    snprintf(s->UserName, sizeof s->UserName, "OP1     ");
    std::string body(TXB_LEN + MSGHEAD_LEN, ' ');
    body += FileOpData("MB\\secret.txt");
    ASSERT_GE(s->ClientIn->SetSize(int64_t(body.size())), 0);
    s->ClientIn->MemcpyToFzxy(0, body.data(), int64_t(body.size()));
    char why[kRightTextLen];
    EXPECT_EQ(OperatorBusinessCheck(s, Head("FTP", "GETFILE", "01"), why), 0);
    EXPECT_STREQ(why, "该操作员无信箱MB的文件操作权限!");
    EXPECT_EQ(OperatorBusinessCheck(s, Head("FTP", "OTHER", "01"), why), 1);
    FreeSession(s);
}

}  // namespace
}  // namespace tarn
