// Table files: loading (partial records, reverse order, the ".old" copy, failed
// deciphering), saving (empty lists, failures that must leave the previous file),
// the serial counter and the extended-rights table.
#include <dirent.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "gateway/core/util.h"
#include "platform/fileio.h"
#include "tests/gateway/directory/table_files.h"
#include "tests/support/param_names.h"

namespace tarn::test {
namespace {

// A cipher that fails its n-th call: by result 0, or by a short output length.
std::atomic<int> g_calls{0};
// The 1-based number of the call that fails. 0 disarms the fault, because g_calls is incremented
// before the comparison and so is never 0 when it is compared.
int g_fail_at = 0;
// Chooses how FaultyEncrypt fails: false returns 0, true reports success with a short length.
// FaultyDecrypt ignores it.
bool g_short_output = false;

// Has the same signature as PELT_Encrypt, so it can be put in dir_->Encrypt. The real cipher
// always runs first, so the output buffer is filled even on the failing call.
int FaultyEncrypt(int alg, const unsigned char* kb, int a, int b, const unsigned char* in,
                  int inlen, unsigned char* out, int* outlen) {
    int r = PELT_Encrypt(alg, kb, a, b, in, inlen, out, outlen);
    // Pre-increment makes the count 1-based. With g_fail_at 2, the first call returns the real
    // result and the second falls through to fail. Calls after the failing one succeed again.
    if (++g_calls != g_fail_at) return r;
    // The short length comes with result 1. The code under test can only catch it by comparing the
    // length with the input size, not by the result.
    if (g_short_output) {
        *outlen = inlen - 1;
        return 1;
    }
    // 0 is the failure result. Encipher expects 1 from a working cipher.
    return 0;
}
int FaultyDecrypt(int alg, const unsigned char* kb, int a, int b, const unsigned char* in,
                  int inlen, unsigned char* out, int* outlen) {
    int r = PELT_Decrypt(alg, kb, a, b, in, inlen, out, outlen);
    // Counts on the same g_calls as FaultyEncrypt, but fails only by result 0.
    return ++g_calls == g_fail_at ? 0 : r;
}

// Resets the shared counter. Call it after installing the fake and right before the operation
// under test, so only that operation's calls are counted.
void ArmFault(int at, bool short_output = false) {
    g_calls = 0;
    g_fail_at = at;
    g_short_output = short_output;
}

// Names in the Data folder other than the table files themselves (temporary leftovers).
std::vector<std::string> Leftovers(const std::string& data_dir) {
    std::vector<std::string> out;
    DIR* d = opendir(data_dir.c_str());
    if (!d) return out;
    // readdir returns null at the end. Any name containing ".tmp" anywhere counts, not only as a
    // suffix.
    while (dirent* e = readdir(d))
        if (std::string(e->d_name).find(".tmp") != std::string::npos) out.push_back(e->d_name);
    closedir(d);
    return out;
}

// ---------------------------------------------------------------------------
// Every table: records built from its field widths, its file and its messages.

struct TableCase {
    // Selects the table for every library call in the parameterized tests.
    TableId table;
    const char* file;
    // The plain record length. It must equal TableRecordLen and the sum of the field widths in
    // make.
    size_t reclen;
    // Builds record i with an i-dependent code, so the records of one file differ.
    std::string (*make)(int i);
    // What SaveTable returns for an empty list: 0 for the user and group tables, -1 for the rights
    // tables.
    int empty_result;
    // Text expected in the gate log when enciphering a record fails during a save.
    const char* encrypt_message;
};

// Each reclen is the sum of its builder's widths. For example, the user table is
// 40+8+8+10+32+8+8+8+1 = 123, the group table is 40+15+8+10+32+8+8+8+1 = 130, and the file-rights
// tables are 8+8+50+4 = 70.
const TableCase kTableCases[] = {
    {kUserTable, "UserTable.dat", 123,
     [](int i) { return UserLine("U" + std::to_string(i), "G1"); }, 0,
     "Encrypt usertable error!len!=USER_TABLE_LEN\r\n"},
    {kGroupTable, "GroupTable.dat", 130, [](int i) { return GroupLine("G" + std::to_string(i)); },
     0, "Encrypt GROUPTABLE_LEN error!len!=GROUPTABLE_LEN\r\n"},
    {kUserRightTable, "UserRightTable.dat", 54,
     [](int i) { return UserRightLine("G1", "U1", "BUSINESS", "SVC" + std::to_string(i), "01"); },
     -1, "Encrypt USERRIGHTTABLE_LEN error!len!=USERRIGHTTABLE_LEN\r\n"},
    {kGroupRightTable, "GroupRight.dat", 43,
     [](int i) { return GroupRightLine("G1", "BUSINESS", "SVC" + std::to_string(i), "**"); }, -1,
     "Encrypt GROUPRIGHTTABLE error!len!=GROUPRIGHTTABLE_LEN\r\n"},
    {kUserFileRightTable, "UserFtpRightTable.dat", 70,
     [](int i) { return FileRightLine("U1", "BOX" + std::to_string(i), "*.txt", "1100"); }, -1,
     "Encrypt FTP_RIGHT_TABLE_LEN error!len!=FTP_RIGHT_TABLE_LEN\r\n"},
    {kGroupFileRightTable, "GroupFtpRight.dat", 70,
     [](int i) { return FileRightLine("G1", "********", "*" + std::to_string(i), "1111"); }, -1,
     "Encrypt FTP_RIGHT_TABLE error!len!=FTP_RIGHT_TABLE_LEN\r\n"},
};

// Names each instance by its file in gtest output.
void PrintTo(const TableCase& c, std::ostream* os) {
    *os << c.file;
}

class TablesEveryTableTest : public DirectoryFixture,
                             public ::testing::WithParamInterface<TableCase> {
  protected:
    // Records 1..n in file order.
    std::vector<std::string> Records(int n) const {
        std::vector<std::string> r;
        for (int i = 1; i <= n; ++i) r.push_back(GetParam().make(i));
        return r;
    }
};

TEST_P(TablesEveryTableTest, LoadAndSaveReverseTheOrderAndLoadKeepsAnOldCopy) {
    const TableCase& tc = GetParam();
    ASSERT_EQ(TableRecordLen(tc.table), int(tc.reclen));
    ASSERT_EQ(TablePath(dir_, tc.table), gate_ + "Data/" + tc.file);
    auto recs = Records(3);
    for (const auto& r : recs) ASSERT_EQ(r.size(), tc.reclen);
    // Each record is enciphered separately, so records can be read or cut at reclen boundaries.
    const std::string image = FileOf(recs);
    tmp_.Write(std::string("Data/") + tc.file, image);

    ASSERT_EQ(LoadTable(dir_, tc.table, key_), 3);
    // Loading copies the file it read to the ".old" name byte for byte.
    EXPECT_EQ(Data(std::string(tc.file) + ".old"), image);
    // Saving writes the list head first. Loading put the file's last record at the head, so the
    // saved file comes out reversed.
    EXPECT_EQ(SaveTable(dir_, tc.table, key_), 3);
    EXPECT_EQ(RecordsOf(Data(tc.file), tc.reclen),
              (std::vector<std::string>{recs[2], recs[1], recs[0]}));
    // The first save of a fresh directory writes the serial 1 as decimal text.
    EXPECT_EQ(Data("Serial.dat"), "1");

    // A second round trip restores the file order; the ".old" copy follows the load.
    const std::string flipped = Data(tc.file);
    // Loading the reversed file restores the original list order. The ".old" copy now holds the
    // reversed file, not the first image.
    ASSERT_EQ(LoadTable(dir_, tc.table, key_), 3);
    EXPECT_EQ(Data(std::string(tc.file) + ".old"), flipped);
    EXPECT_EQ(SaveTable(dir_, tc.table, key_), 3);
    EXPECT_EQ(RecordsOf(Data(tc.file), tc.reclen), recs);
    EXPECT_EQ(Data("Serial.dat"), "2");
}

// No load happens, so the list is empty. The two-record file shows that an empty save truncates an
// existing file instead of keeping it.
TEST_P(TablesEveryTableTest, EmptySaveLeavesAZeroLengthFile) {
    const TableCase& tc = GetParam();
    tmp_.Write(std::string("Data/") + tc.file, FileOf(Records(2)));
    EXPECT_EQ(SaveTable(dir_, tc.table, key_), tc.empty_result);
    EXPECT_TRUE(Data(tc.file).empty());
    EXPECT_TRUE(FileExists((gate_ + "Data/" + tc.file).c_str()));
    // An empty save does not advance the serial.
    EXPECT_EQ(TableSerial(dir_), 0);
}

TEST_P(TablesEveryTableTest, EncryptionFailureLeavesThePreviousFileAndReportsIt) {
    const TableCase& tc = GetParam();
    tmp_.Write(std::string("Data/") + tc.file, FileOf(Records(3)));
    ASSERT_EQ(LoadTable(dir_, tc.table, key_), 3);
    // This first successful save makes the file the library's own output and sets the serial to 1.
    // Both are checked to stay unchanged below.
    ASSERT_EQ(SaveTable(dir_, tc.table, key_), 3);
    const std::string before = Data(tc.file);

    // The fake is installed after the good save, so its counter only sees the failing save.
    dir_->Encrypt = FaultyEncrypt;
    ArmFault(2);  // a later record fails
    EXPECT_EQ(SaveTable(dir_, tc.table, key_), -1);
    EXPECT_EQ(Data(tc.file), before);
    // A failed save leaves the serial at 1.
    EXPECT_EQ(TableSerial(dir_), 1);
    EXPECT_NE(LogText().find(tc.encrypt_message), std::string::npos) << LogText();
    // No ".tmp" file is left in Data after the failure.
    EXPECT_TRUE(Leftovers(gate_ + "Data").empty());
}

INSTANTIATE_TEST_SUITE_P(Tables, TablesEveryTableTest, ::testing::ValuesIn(kTableCases),
                         IndexName());

// ---------------------------------------------------------------------------
// Loading.

class TablesLoadTest : public DirectoryFixture, public ::testing::WithParamInterface<size_t> {};

// 246 bytes are two users; 250 bytes are two users and 4 bytes of a third.
TEST_P(TablesLoadTest, PartialRecordAtTheEndIsIgnored) {
    // Two 123-byte records make 246 bytes. Resizing to 250 appends 4 'z' bytes, too few for a
    // third record.
    std::string image = FileOf({UserLine("U1", "G1", "First user", 'X'), UserLine("U2", "G2")});
    image.resize(GetParam(), 'z');
    tmp_.Write("Data/UserTable.dat", image);

    ASSERT_EQ(LoadTable(dir_, kUserTable, key_), 2);
    // The list head is the last record in the file, so load inserts each record at the head.
    auto* head = static_cast<UserRecord*>(dir_->Users->ops->GetHead(dir_->Users));
    EXPECT_EQ(std::string(head->UserCode), "U2      ");  // the last record of the file comes first

    UserRecord u;
    // The copying form of FindUser, which fills u.
    ASSERT_NE(FindUser(dir_, "U1", &u), nullptr);
    // Fields come back blank-padded to their full width, with a terminating NUL.
    EXPECT_EQ(std::string(u.Name), Pad("First user", 40));
    EXPECT_EQ(std::string(u.GroupCode), "G1      ");
    EXPECT_EQ(std::string(u.Reference), "REFU1     ");
    EXPECT_EQ(std::string(u.PasswordDigest), "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(std::string(u.Extra1) + u.Extra2 + u.Extra3,
              Pad("x1", 8) + Pad("x2", 8) + Pad("x3", 8));
    EXPECT_EQ(u.Mark, 'X');
}

INSTANTIATE_TEST_SUITE_P(Tables, TablesLoadTest, ::testing::Values(size_t(246), size_t(250)));

using TablesFileTest = DirectoryFixture;

TEST_F(TablesFileTest, MissingFileEmptiesTheTable) {
    tmp_.Write("Data/UserTable.dat", FileOf({UserLine("U1", "G1"), UserLine("U2", "G1")}));
    ASSERT_EQ(LoadTable(dir_, kUserTable, key_), 2);
    std::remove((gate_ + "Data/UserTable.dat").c_str());
    // A missing file returns -1 and also empties the list loaded just before.
    EXPECT_EQ(LoadTable(dir_, kUserTable, key_), -1);
    EXPECT_EQ(TableCount(dir_, kUserTable), 0);
    // A null directory returns -1.
    EXPECT_EQ(LoadTable(nullptr, kUserTable, key_), -1);
}

TEST_F(TablesFileTest, DecipherFailureEndsTheLoadAndKeepsEarlierRecords) {
    tmp_.Write("Data/GroupTable.dat", FileOf({GroupLine("G1"), GroupLine("G2"), GroupLine("G3")}));
    dir_->Decrypt = FaultyDecrypt;
    // The second deciphering call fails. Only G1 is kept, and the load returns that count instead
    // of -1.
    ArmFault(2);
    EXPECT_EQ(LoadTable(dir_, kGroupTable, key_), 1);
    EXPECT_NE(FindGroup(dir_, "G1"), nullptr);
    EXPECT_EQ(FindGroup(dir_, "G3"), nullptr);
    EXPECT_NE(LogText().find("PELT_Decrypt GROUPTABLE_LEN error!len!=GROUPTABLE_LEN\r\n"),
              std::string::npos);
}

TEST_F(TablesFileTest, TableKeyIsThePinCutAndPaddedToEightBytes) {
    TableKey k;
    // A pin longer than eight characters is cut to its first eight.
    MakeTableKey("123456789", &k);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(k.Bytes), 8), "12345678");
    // A shorter pin is padded with blanks to eight bytes.
    MakeTableKey("ab", &k);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(k.Bytes), 8), "ab      ");
    // The fixture's key reads files the test enciphered with "pin123  ".
    EXPECT_EQ(std::string(reinterpret_cast<char*>(key_.Bytes), 8), "pin123  ");
}

// ---------------------------------------------------------------------------
// Saving: failures leave the previous file whole.

struct SaveFault {
    // Names the case in gtest output and failure messages.
    const char* what;
    int encrypt_fail_at;  // 0: the cipher works
    // Used only when encrypt_fail_at is nonzero.
    bool short_output;
    int write_errno;  // 0: the disk works
};

void PrintTo(const SaveFault& f, std::ostream* os) {
    *os << f.what;
}

class TablesSaveFaultTest : public DirectoryFixture,
                            public ::testing::WithParamInterface<SaveFault> {
  protected:
    // Clears the write fault here as well, so a failed assertion cannot leave it set for later
    // tests.
    void TearDown() override {
        SetWriteFault("", 0);
        DirectoryFixture::TearDown();
    }
};

TEST_P(TablesSaveFaultTest, PreviousFileStaysAndTheCallFails) {
    const SaveFault& f = GetParam();
    tmp_.Write("Data/UserTable.dat",
               FileOf({UserLine("U1", "G1"), UserLine("U2", "G1"), UserLine("U3", "G1")}));
    ASSERT_EQ(LoadTable(dir_, kUserTable, key_), 3);
    // calloc zeroes the record, so every field except UserCode is empty.
    auto* extra = static_cast<UserRecord*>(calloc(1, sizeof(UserRecord)));
    snprintf(extra->UserCode, sizeof extra->UserCode, "U4");
    // The fourth record makes the list differ from the three-record file. An unchanged file
    // therefore shows that the failing save wrote nothing.
    ASSERT_EQ(AddUser(dir_, extra), 4);
    const std::string before = Data("UserTable.dat");

    dir_->Encrypt = FaultyEncrypt;
    // With encrypt_fail_at 0 the cipher works, leaving only the disk fault.
    ArmFault(f.encrypt_fail_at, f.short_output);
    if (f.write_errno) SetWriteFault("UserTable.dat", f.write_errno);
    EXPECT_EQ(SaveTable(dir_, kUserTable, key_), -1) << f.what;
    EXPECT_EQ(Data("UserTable.dat"), before) << f.what;
    // No successful save ran, so the serial stays 0.
    EXPECT_EQ(TableSerial(dir_), 0) << f.what;
    EXPECT_TRUE(Leftovers(gate_ + "Data").empty()) << f.what;
    // The failure leaves the in-memory list alone.
    EXPECT_EQ(TableCount(dir_, kUserTable), 4);  // the list is untouched

    // Once the fault is gone the same list saves.
    ArmFault(0);
    SetWriteFault("", 0);
    // The same four records save once the cipher and disk work again.
    EXPECT_EQ(SaveTable(dir_, kUserTable, key_), 4);
    EXPECT_EQ(RecordsOf(Data("UserTable.dat"), USER_TABLE_LEN).size(), 4u);
}

// Calls 1 and 4 hit the first and last of the four records. "short output" makes record 2 report
// 53 of... no: makes record 2 report one byte fewer than it was given.
INSTANTIATE_TEST_SUITE_P(Tables, TablesSaveFaultTest,
                         ::testing::Values(SaveFault{"first record fails", 1, false, 0},
                                           SaveFault{"last record fails", 4, false, 0},
                                           SaveFault{"short output", 2, true, 0},
                                           SaveFault{"disk full", 0, false, ENOSPC},
                                           SaveFault{"I/O error", 0, false, EIO}),
                         IndexName());

TEST_F(TablesFileTest, SaveTableListWritesAStagingListAndLeavesTheLiveOne) {
    tmp_.Write("Data/UserRightTable.dat", FileOf({UserRightLine("G1", "U1", "D", "N", "01")}));
    ASSERT_EQ(LoadTable(dir_, kUserRightTable, key_), 1);
    // A list outside the directory. Saving it must not replace the live list.
    PTRLIST* staged = NewTableList(kUserRightTable);
    ASSERT_NE(staged, nullptr);
    for (const char* user : {"U7", "U8"}) {
        auto* r = static_cast<UserRightRecord*>(calloc(1, sizeof(UserRightRecord)));
        snprintf(r->UserCode, sizeof r->UserCode, "%s", user);
        snprintf(r->ServiceType, sizeof r->ServiceType, "02");
        r->Level = 'B';
        // AddHead puts U8 in front of U7, and the file follows that order.
        staged->ops->AddHead(staged, r);
    }
    EXPECT_EQ(SaveTableList(dir_, kUserRightTable, staged, key_), 2);
    // Empty fields of the staged records are written blank-padded, like the empty strings given to
    // UserRightLine.
    EXPECT_EQ(RecordsOf(Data("UserRightTable.dat"), USERRIGHTTABLE_LEN),
              (std::vector<std::string>{UserRightLine("", "U8", "", "", "02", "", 'B'),
                                        UserRightLine("", "U7", "", "", "02", "", 'B')}));
    // The live list still holds only the record loaded before.
    EXPECT_EQ(TableCount(dir_, kUserRightTable), 1);
    // Frees the calloc'd records along with the list.
    DeletePtrList(staged, kPtrListFreeItems);
    // A null list is refused with -1.
    EXPECT_EQ(SaveTableList(dir_, kUserRightTable, nullptr, key_), -1);
}

// ---------------------------------------------------------------------------
// The serial counter.

TEST_F(TablesFileTest, SerialCounterCountsEverySaveAndReadsNineBytes) {
    // A missing Serial.dat reads as 0.
    EXPECT_EQ(LoadSerial(dir_), 0);  // no file yet
    tmp_.Write("Data/Serial.dat", "41");
    EXPECT_EQ(LoadSerial(dir_), 41);

    tmp_.Write("Data/UserTable.dat", FileOf({UserLine("U1", "G1")}));
    tmp_.Write("Data/GroupRight.dat", FileOf({GroupRightLine("G1", "D", "N", "**")}));
    ASSERT_EQ(LoadTable(dir_, kUserTable, key_), 1);
    ASSERT_EQ(LoadTable(dir_, kGroupRightTable, key_), 1);
    // Saves of different tables share one counter, continuing from the 41 loaded above.
    EXPECT_EQ(SaveTable(dir_, kUserTable, key_), 1);
    EXPECT_EQ(Data("Serial.dat"), "42");
    EXPECT_EQ(SaveTable(dir_, kGroupRightTable, key_), 1);
    EXPECT_EQ(Data("Serial.dat"), "43");
    EXPECT_EQ(TableSerial(dir_), 43);

    // Only the first nine bytes are read: "1234567890123" gives 123456789.
    tmp_.Write("Data/Serial.dat", "1234567890123");
    EXPECT_EQ(LoadSerial(dir_), 123456789);
}

// ---------------------------------------------------------------------------
// The extended-rights table.

struct ExtCase {
    const char* text;
    // LoadExtRightTable's return: the number of lines loaded, or -1.
    int result;
    // Lines before a malformed one stay in the list even when the call returns -1.
    int records;  // left in the list
};

// Quotes the text so that tabs, CRs and newlines show in test names.
void PrintTo(const ExtCase& c, std::ostream* os) {
    *os << ::testing::PrintToString(std::string(c.text));
}

class TablesExtRightTest : public DirectoryFixture,
                           public ::testing::WithParamInterface<ExtCase> {};

TEST_P(TablesExtRightTest, LinesOfTheFile) {
    tmp_.Write("Data/ExtRightTable.dat", GetParam().text);
    EXPECT_EQ(LoadExtRightTable(dir_), GetParam().result) << GetParam().text;
    // The "\r\n" case returns -1 but keeps 2 records, so loading stops at the first malformed
    // line.
    EXPECT_EQ(dir_->ExtRights->count, GetParam().records) << GetParam().text;
}

// Fields are separated by tabs or '|'. The first two fields take at most 16 characters and the
// third at most 2, and the fourth is one digit from '0' to '3'. An empty file loads 0 lines
// without error.
INSTANTIATE_TEST_SUITE_P(
    Tables, TablesExtRightTest,
    ::testing::Values(
        ExtCase{"GATE_MANAGER\t\tOPERATOR_MANAGER\t13\t0\r\n", 1, 1},  // two tabs, one separator
        ExtCase{"GATE_MANAGER\tOPERATOR_MANAGER\t133\t0\n", -1, 0},    // third field too long
        ExtCase{"# comment\n\nD|N|01|1\n   \t\nD|N|02|3", 2, 2},       // '#' and empty lines
        ExtCase{"  \tD\tN\t01\t2 more text\n", 1, 1},                  // trimmed, tail ignored
        ExtCase{"D|N|01|1\r\nD|N|02|1\n\r\nD|N|03|1\n", -1, 2},        // "\r\n" alone is malformed
        ExtCase{"D|N|01|4\n", -1, 0},                                  // digit beyond '3'
        ExtCase{"D|N|01|\n", -1, 0},                              // nothing after the third '|'
        ExtCase{"D|N|01\n", -1, 0},                               // fewer than three '|'
        ExtCase{"ABCDEFGHIJKLMNOP|ABCDEFGHIJKLMNOP||0\n", 1, 1},  // 16, 16 and 0 characters
        ExtCase{"ABCDEFGHIJKLMNOPQ|N|01|0\n", -1, 0},             // 17 characters
        ExtCase{"", 0, 0}),
    IndexName());

TEST_F(TablesFileTest, ExtRightLookupTrimsKeysAndComparesExactly) {
    // A missing file returns -1, unlike the empty file, which returns 0.
    EXPECT_EQ(LoadExtRightTable(dir_), -1);  // no file
    tmp_.Write("Data/ExtRightTable.dat",
               "GATE_MANAGER\t\tOPERATOR_MANAGER\t13\t0\nFTP\tPUT_FILE\t01\t0\nFTP\tGET_"
               "FILE\t01\t1\nFTP\tPUT_FILE\t01\t2\n");
    ASSERT_EQ(LoadExtRightTable(dir_), 4);

    // The domain carries trailing blanks. The match still succeeds because the key is trimmed
    // before the exact comparison.
    char domain[] = "GATE_MANAGER    ", name[] = "OPERATOR_MANAGER", type[] = "13";
    DirCursor c;
    ExtRightRecord copy;
    // The copying form: copy receives the record found as well as the returned pointer.
    ExtRightRecord* r = NextExtRight(dir_, domain, name, type, &c, &copy);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->ServiceDomain, "GATE_MANAGER");
    EXPECT_STREQ(r->ServiceName, "OPERATOR_MANAGER");
    EXPECT_STREQ(r->ServiceType, "13");
    EXPECT_EQ(r->OpKind, '0');
    EXPECT_EQ(memcmp(&copy, r, sizeof copy), 0);
    EXPECT_STREQ(domain, "GATE_MANAGER    ");  // the caller's key is left as it was
    // The same cursor finds no second match, since only one line has these three keys.
    EXPECT_EQ(NextExtRight(dir_, domain, name, type, &c), nullptr);

    // Case matters; list order (newest first) decides between two matches.
    c = DirCursor();
    // The comparison is case sensitive, so the lowercase domain matches nothing. The cursor is
    // reset before each new search.
    EXPECT_EQ(NextExtRight(dir_, "gate_manager", name, type, &c), nullptr);
    c = DirCursor();
    // Blanks and tabs around the domain are trimmed. The newest-first order returns the last
    // PUT_FILE line in the file, OpKind '2', before the earlier one.
    r = NextExtRight(dir_, " \tFTP ", "PUT_FILE", "01", &c);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->OpKind, '2');
    r = NextExtRight(dir_, "FTP", "PUT_FILE", "01", &c);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->OpKind, '0');
    // Without a cursor there is no walk, so the result is null.
    EXPECT_EQ(NextExtRight(dir_, "FTP", "PUT_FILE", "01", nullptr), nullptr);
}

}  // namespace
}  // namespace tarn::test
