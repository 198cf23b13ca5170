// Request log: the record-file header and records built here from the field
// table, the daily switch with a moved clock, refused and torn files, a full
// disk, and many writers at once.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gateway/core/util.h"
#include "gateway/core/gatelog.h"
#include "gateway/logs/log_io.h"
#include "gateway/logs/reqlog.h"
#include "tests/gateway/logs/fake_clock.h"
#include "tests/support/tempdir.h"
#include "tests/support/text.h"

namespace tarn {
namespace {

using test::FakeNow;
using test::g_now;
// One second apart, so moving g_now from the first to the second crosses into a new day file.
constexpr time_t kBeforeMidnight = 1330732799;  // 2012-03-02 23:59:59 UTC
constexpr time_t kMidnight = 1330732800;        // 2012-03-03 00:00:00 UTC

// The request log's fields as the format defines them: name and width.
struct ExpectedField {
    const char* name;
    int width;
};
// Widths sum to 198, the record length the header declares; offsets are running sums, so Note
// starts at 86 and DateTime at 126.
const ExpectedField kFields[] = {{"TransId", 16},     {"ClientTransId", 10}, {"ServiceDomain", 16},
                                 {"ServiceName", 16}, {"ServiceType", 2},    {"UserId", 8},
                                 {"OperatorId", 8},   {"DataSize", 9},       {"SigFlag", 1},
                                 {"Note", 40},        {"DateTime", 14},      {"RETCODE", 2},
                                 {"MSGTYPE", 4},      {"Note1", 52}};

// Encodes v as four bytes, least significant first, the byte order the file header uses.
std::string Le32(int32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[size_t(i)] = char(uint32_t(v) >> (8 * i));
    return s;
}

// The data file's header, built from the table above.
std::string ExpectedHeader() {
    // Four words: magic 2000, 14 fields, record length 198 and key field 0, which LogOpen reports
    // as magic, nfields, reclen and keyfield.
    std::string h = Le32(2000) + Le32(14) + Le32(198) + Le32(0);
    int offset = 0;
    for (const auto& f : kFields) {
        std::string name(60, '\0');
        memcpy(name.data(), f.name, strlen(f.name));
        // Each descriptor is width, offset and a 60-byte zero-padded name, 68 bytes, so the header
        // is 16 + 14 × 68 = 968 bytes.
        h += Le32(f.width) + Le32(offset) + name;
        offset += f.width;
    }
    return h;
}

using test::Pad;

class ReqLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Day files are named from the clock, so pinning the time zone makes the fake timestamps
        // map to the dates the tests expect.
        setenv("TZ", "UTC", 1);
        tzset();
        // Every log writer now reads g_now, so tests move time by assigning it; TearDown restores
        // the real clock.
        SetClock(FakeNow);
        SetGateLogConsole(false);
        g_now = kBeforeMidnight;
        mkdir((dir_ / "Log").c_str(), 0755);
        // ReqLogStart gets the gate folder with a trailing slash; the day files go under the Log
        // folder made above.
        gate_ = dir_.path() + "/";
    }
    void TearDown() override {
        ReqLogStop(log_);
        SetLogWriteFault("", 0);
        SetClock(nullptr);
        SetGateLogConsole(true);
    }
    // The name without extension; each day's log is the pair .zdb (data) and .zid (index).
    std::string Base(const char* date) { return dir_ / (std::string("Log/") + date + "AppLog"); }
    std::string Data(const char* date) {
        return dir_.Read(std::string("Log/") + date + "AppLog.zdb");
    }

    static ReqHead SampleReq() {
        ReqHead h{};
        strcpy(h.TransId, "T123456789ABCDEF");
        strcpy(h.ClientTransId, "C12345");
        strcpy(h.ServiceDomain, "FTP_DOMAIN");
        strcpy(h.ServiceName, "FTP_GET");
        strcpy(h.ServiceType, "01");
        strcpy(h.UserId, "USER01");
        strcpy(h.OperatorId, "OPER0001");
        // Nine characters fill the DataSize field exactly.
        strcpy(h.DataSize, "000001024");
        h.SigFlag = '1';
        strcpy(h.Note, "备注 note");
        return h;
    }
    static RepHead SampleRep() {
        RepHead h{};
        strcpy(h.TransId, "R000000000000004");
        strcpy(h.ClientTransId, "CLT0000001");
        strcpy(h.ServiceDomain, "BUSINESS");
        strcpy(h.ServiceName, "QUERY");
        strcpy(h.ServiceType, "2");
        strcpy(h.RETCODE, "E111");
        strcpy(h.DataSize, "000000128");
        h.SigFlag = '0';
        strcpy(h.Note1, "验证签名出错!");
        return h;
    }

    test::TempDir dir_;
    std::string gate_;
    ReqLog log_;
};

TEST_F(ReqLogTest, MadeFilesCarryTheHeaderBuiltFromTheFieldTable) {
    std::string base = Base("20120302");
    ASSERT_EQ(MakeReqLog(base.c_str()), 1);
    const std::string header = ExpectedHeader();
    ASSERT_EQ(header.size(), 968u);
    EXPECT_EQ(Data("20120302"), header);
    EXPECT_TRUE(FileExists((base + ".zid").c_str()));
    // A new log's index file is empty.
    EXPECT_EQ(FileSize((base + ".zid").c_str()), 0);

    // Making it again leaves the file; creating it again fails with -1001.
    ASSERT_EQ(MakeReqLog(base.c_str()), 1);
    EXPECT_EQ(Data("20120302"), header);
    LogFieldDesc fields[kReqLogFieldCount];
    // Copied because LogCreate fills in the offsets of the array it is given, as the generic-log
    // test below shows, so the shared table is not written to.
    memcpy(fields, kReqLogFieldTable, sizeof fields);
    // Creating directly over the existing file fails with kLogErrExists, where MakeReqLog above
    // accepted it.
    EXPECT_EQ(LogCreate(base.c_str(), fields, kReqLogFieldCount, 0), nullptr);
    EXPECT_EQ(LogLastError(), kLogErrExists);

    // The open handle describes the file.
    LogHandle* h = LogOpen(base.c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->magic, 2000);
    EXPECT_EQ(h->nfields, 14);
    EXPECT_EQ(h->reclen, 198);
    EXPECT_EQ(h->keyfield, 0);
    EXPECT_EQ(h->header_len, 968);
    EXPECT_EQ(h->records, 0);
    EXPECT_EQ(h->index_entries, 0);
    EXPECT_EQ(std::string(h->data_name), base + ".zdb");
    EXPECT_EQ(std::string(h->index_name), base + ".zid");
    LogClose(h);
}

TEST_F(ReqLogTest, InAndOutRecordsFieldByField) {
    ASSERT_EQ(ReqLogStart(log_, gate_.c_str()), 0);  // no file for today yet
    ReqHead req = SampleReq();
    RepHead rep = SampleRep();
    // No file existed at start, so this first record makes today's file with its header.
    ASSERT_EQ(WriteReqLog(log_, req, "40"), 1);
    // 59 seconds earlier gives the second record the time 23:59:00, seen as 20120302235900 in its
    // DateTime column.
    g_now = kBeforeMidnight - 59;
    ASSERT_EQ(WriteReqLog(log_, rep, "41", "OPERATOR9"), 1);  // 9 characters: the field keeps 8

    std::string data = Data("20120302");
    // Each stored record is 202 bytes: the 198 declared in the header plus a 4-byte tail of
    // spaces, checked last in the table below.
    ASSERT_EQ(data.size(), 968u + 2 * 202);
    std::string in = data.substr(968, 202), out = data.substr(968 + 202, 202);

    // "in": the ReqHead's wire text, the time, the message type in the column named RETCODE.
    std::string wire = Pad("T123456789ABCDEF", 16) + Pad("C12345", 10) + Pad("FTP_DOMAIN", 16) +
                       Pad("FTP_GET", 16) + Pad("01", 2) + Pad("USER01", 8) + Pad("OPER0001", 8) +
                       Pad("000001024", 9) + "1" + Pad("备注 note", 40);
    // 126 is the sum of the first ten widths, so the wire text ends where DateTime begins.
    ASSERT_EQ(wire.size(), 126u);
    // Byte offset and width of each column in the in and out records; the reply fills no UserId or
    // Note, so those columns are spaces, and its operator comes from WriteReqLog's fourth
    // argument.
    struct Expect {
        const char* field;
        int offset, width;
        std::string in, out;
    } cases[] = {
        {"TransId", 0, 16, "T123456789ABCDEF", "R000000000000004"},
        {"ClientTransId", 16, 10, Pad("C12345", 10), "CLT0000001"},
        {"ServiceDomain", 26, 16, Pad("FTP_DOMAIN", 16), Pad("BUSINESS", 16)},
        {"ServiceName", 42, 16, Pad("FTP_GET", 16), Pad("QUERY", 16)},
        {"ServiceType", 58, 2, "01", "2 "},
        {"UserId", 60, 8, "USER01  ", std::string(8, ' ')},
        {"OperatorId", 68, 8, "OPER0001", "OPERATOR"},
        {"DataSize", 76, 9, "000001024", "000000128"},
        {"SigFlag", 85, 1, "1", "0"},
        {"Note", 86, 40, Pad("备注 note", 40), std::string(40, ' ')},
        {"DateTime", 126, 14, "20120302235959", "20120302235900"},
        {"RETCODE (message type)", 140, 2, "40", "41"},
        {"MSGTYPE (return code)", 142, 4, "    ", "E111"},
        {"Note1", 146, 52, std::string(52, ' '), Pad("验证签名出错!", 52)},
        {"tail", 198, 4, "    ", "    "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(in.substr(size_t(c.offset), size_t(c.width)), c.in) << "in " << c.field;
        EXPECT_EQ(out.substr(size_t(c.offset), size_t(c.width)), c.out) << "out " << c.field;
    }
    // Checks the first ten columns once more as one block against the request's wire text.
    EXPECT_EQ(in.substr(0, 126), wire);
}

TEST_F(ReqLogTest, FirstRecordAfterMidnightStartsTheNewDay) {
    ASSERT_EQ(MakeReqLog(Base("20120302").c_str()), 1);
    ASSERT_EQ(ReqLogStart(log_, gate_.c_str()), 1);
    ReqHead req = SampleReq();
    ASSERT_EQ(WriteReqLog(log_, req, "40"), 1);
    // 1170 = 968 header bytes + one 202-byte record.
    EXPECT_EQ(FileSize((Base("20120302") + ".zdb").c_str()), 1170);

    g_now = kMidnight;
    // Moving the clock alone makes no file; the next record does.
    EXPECT_FALSE(FileExists((Base("20120303") + ".zdb").c_str()));
    ASSERT_EQ(WriteReqLog(log_, SampleRep(), "41", "OPER0001"), 1);
    EXPECT_EQ(FileSize((Base("20120302") + ".zdb").c_str()),
              1170);  // the old day is left as it was
    std::string day2 = Data("20120303");
    ASSERT_EQ(day2.size(), 1170u);
    EXPECT_EQ(day2.substr(0, 968), ExpectedHeader());
    // DateTime starts at byte 126 of the record, so the first record of the new day carries the
    // new date.
    EXPECT_EQ(day2.substr(968 + 126, 14), "20120303000000");
    EXPECT_TRUE(FileExists((Base("20120303") + ".zid").c_str()));

    // Today's log removed while running: the next record, in the same second,
    // makes it anew (the file's watch tells the writer; no look per record).
    ASSERT_EQ(unlink((Base("20120303") + ".zdb").c_str()), 0);
    // Waits up to about one second (200 × 5 ms) for the watch to report the removal before
    // writing.
    for (int i = 0; i < 200 && !log_.watch.changed(); ++i) usleep(5000);
    ASSERT_EQ(WriteReqLog(log_, req, "40"), 1);
    // The recreated file holds a fresh header and one record, 1170 bytes again.
    EXPECT_EQ(FileSize((Base("20120303") + ".zdb").c_str()), 1170);
    // Renamed away: the same.
    ASSERT_EQ(rename((Base("20120303") + ".zdb").c_str(), (Base("20120303") + ".old").c_str()), 0);
    for (int i = 0; i < 200 && !log_.watch.changed(); ++i) usleep(5000);
    ASSERT_EQ(WriteReqLog(log_, req, "40"), 1);
    EXPECT_EQ(FileSize((Base("20120303") + ".zdb").c_str()), 1170);

    // A handle left on an earlier day's file is moved to today's.
    g_now = kBeforeMidnight;
    ReqLogStop(log_);
    // Returns 1 because the 20120302 file exists, so the handle starts on the earlier day.
    ASSERT_EQ(ReqLogStart(log_, gate_.c_str()), 1);  // opens 20120302
    g_now = kMidnight + 5;
    ASSERT_EQ(WriteReqLog(log_, req, "40"), 1);
    // The record goes to the existing 20120303 file, 1170 + 202 bytes, while the earlier day is
    // left unchanged.
    EXPECT_EQ(FileSize((Base("20120303") + ".zdb").c_str()), 1170 + 202);
    EXPECT_EQ(FileSize((Base("20120302") + ".zdb").c_str()), 1170);
}

TEST_F(ReqLogTest, OpenCountsRecordsAndRefusesWhatIsNotALog) {
    // A filler record of one stored record length; its bytes are arbitrary.
    const std::string header = ExpectedHeader(), rec(202, 'r');
    struct Case {
        const char* what;
        std::string zdb;
        bool zid;
        int64_t records;  // -1: refused with -1004
        // Expected file size after LogOpen: the torn case shows the 50 trailing bytes cut away,
        // while every refused case leaves the file as written.
        int64_t size_after;
    } cases[] = {
        {"three records", header + rec + rec + rec, true, 3, 968 + 3 * 202},
        {"header only", header, true, 0, 968},
        {"torn record cut", header + rec + rec + std::string(50, 'x'), true, 2, 968 + 2 * 202},
        {"no index file", header, false, -1, 968},
        {"wrong magic", Le32(2001) + header.substr(4), true, -1, 968},
        {"short header", header.substr(0, 12), true, -1, 12},
        {"descriptors cut", header.substr(0, 500), true, -1, 500},
        {"record length differs from widths", header.substr(0, 8) + Le32(199) + header.substr(12),
         true, -1, 968},
        {"key field outside", header.substr(0, 12) + Le32(14) + header.substr(16), true, -1, 968},
        {"huge field count", header.substr(0, 4) + Le32(0x7FFFFFFF) + header.substr(8), true, -1,
         968},
    };
    for (const auto& c : cases) {
        std::string base = dir_ / "Log/case";
        // The index is removed every round so the case without one really has none; the others
        // write a fresh 32-byte index.
        unlink((base + ".zid").c_str());
        dir_.Write("Log/case.zdb", c.zdb);
        if (c.zid) dir_.Write("Log/case.zid", std::string(32, 'k'));
        LogHandle* h = LogOpen(base.c_str());
        if (c.records < 0) {
            EXPECT_EQ(h, nullptr) << c.what;
            EXPECT_EQ(LogLastError(), kLogErrFile) << c.what;
        } else {
            ASSERT_NE(h, nullptr) << c.what;
            EXPECT_EQ(h->records, c.records) << c.what;
            EXPECT_EQ(h->index_entries, 2) << c.what;  // 32 bytes / key width 16
            LogClose(h);
        }
        EXPECT_EQ(FileSize((base + ".zdb").c_str()), c.size_after) << c.what;
    }
    // A base with no files at all is also refused with kLogErrFile.
    EXPECT_EQ(LogOpen((dir_ / "Log/none").c_str()), nullptr);
    EXPECT_EQ(LogLastError(), kLogErrFile);
}

TEST_F(ReqLogTest, CreateRefusesLongNamesAndBadFieldsWithoutMakingFiles) {
    // Pads with n's so the base is exactly 250 characters: the folder, "/Log/" (5 characters) and
    // the rest.
    std::string base250 = dir_.path() + "/Log/" + std::string(250 - dir_.path().size() - 5, 'n');
    ASSERT_EQ(base250.size(), 250u);
    // One character more, 251, is refused by both create and open with kLogErrNameTooLong, while
    // 250 is accepted below.
    EXPECT_EQ(MakeReqLog((base250 + "x").c_str()), 0);
    EXPECT_EQ(LogLastError(), kLogErrNameTooLong);
    EXPECT_EQ(LogOpen((base250 + "x").c_str()), nullptr);
    EXPECT_EQ(LogLastError(), kLogErrNameTooLong);
    EXPECT_EQ(MakeReqLog(base250.c_str()), 1);

    // Offsets are left at zero for LogCreate to fill; the zero width of B is refused with
    // kLogErrArgument.
    LogFieldDesc fields[3] = {{4, 0, "A"}, {0, 0, "B"}, {2, 0, "C"}};
    std::string base = dir_ / "Log/bad";
    EXPECT_EQ(LogCreate(base.c_str(), fields, 3, 0), nullptr);
    EXPECT_EQ(LogLastError(), kLogErrArgument);
    fields[1].width = 3;
    // Key index 3 is outside three fields (0 to 2); neither refusal leaves a file behind.
    EXPECT_EQ(LogCreate(base.c_str(), fields, 3, 3), nullptr);  // key outside the table
    EXPECT_FALSE(FileExists((base + ".zdb").c_str()));
    EXPECT_FALSE(FileExists((base + ".zid").c_str()));

    // A generic log of three fields: offsets filled, records of 9 + 4 bytes.
    LogHandle* h = LogCreate(base.c_str(), fields, 3, 1);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(fields[1].offset, 4);
    EXPECT_EQ(fields[2].offset, 7);
    // Widths 4 + 3 + 2 give record length 9 and offsets 0, 4 and 7.
    EXPECT_EQ(h->reclen, 9);
    // Appends take the stored form of 13 bytes, the 9-byte record plus the 4-byte tail.
    EXPECT_EQ(LogAppend(h, "abcdefghi    ", 13), 1);
    EXPECT_EQ(LogAppend(h, "abcdefghi", 9), 0);  // not a whole stored record
    LogClose(h);
    std::string data = dir_.Read("Log/bad.zdb");
    // 16 header bytes, three 68-byte descriptors and the single 13-byte record.
    EXPECT_EQ(data.size(), 16u + 3 * 68 + 13);
    // The second descriptor starts at 16 + 68 and holds width 3 and the offset 4 that LogCreate
    // filled in.
    EXPECT_EQ(data.substr(16 + 68, 8), Le32(3) + Le32(4));
    EXPECT_EQ(data.substr(data.size() - 13), "abcdefghi    ");
}

TEST_F(ReqLogTest, FullDiskLeavesNoTornRecord) {
    ASSERT_EQ(MakeReqLog(Base("20120302").c_str()), 1);
    ASSERT_EQ(ReqLogStart(log_, gate_.c_str()), 1);
    ReqHead req = SampleReq();
    ASSERT_EQ(WriteReqLog(log_, req, "40"), 1);
    // Writes to files whose name matches AppLog.zdb now fail with ENOSPC, until the fault is
    // cleared below.
    SetLogWriteFault("AppLog.zdb", ENOSPC);
    EXPECT_EQ(WriteReqLog(log_, req, "50"), 0);
    EXPECT_EQ(WriteReqLog(log_, SampleRep(), "41", "U"), 0);
    // Both failed writes leave no bytes: the file still holds the header and the first record.
    EXPECT_EQ(FileSize((Base("20120302") + ".zdb").c_str()), 1170);
    SetLogWriteFault("", 0);
    ASSERT_EQ(WriteReqLog(log_, req, "54"), 1);
    std::string data = Data("20120302");
    ASSERT_EQ(data.size(), 968u + 2 * 202);
    // The later record lands right after the first, at 968 + 202, with its message type at column
    // offset 140.
    EXPECT_EQ(data.substr(968 + 202 + 140, 2), "54");

    // A day whose files cannot be made: nothing is written, later records try again.
    g_now = kMidnight;
    // Matching the day's base name makes creating the 20120303 files fail.
    SetLogWriteFault("20120303AppLog", ENOSPC);
    EXPECT_EQ(WriteReqLog(log_, req, "40"), 0);
    EXPECT_FALSE(FileExists((Base("20120303") + ".zdb").c_str()));
    SetLogWriteFault("", 0);
    EXPECT_EQ(WriteReqLog(log_, req, "40"), 1);
    // The retry after clearing the fault creates the day's file with a header and one record.
    EXPECT_EQ(FileSize((Base("20120303") + ".zdb").c_str()), 1170);
}

TEST_F(ReqLogTest, ConcurrentWritersAcrossMidnightKeepRecordsWhole) {
    ASSERT_EQ(ReqLogStart(log_, gate_.c_str()), 0);
    // 240 records in all; thread 0 moves the clock to midnight at its 30th write, so the other
    // threads' records may fall on either day.
    constexpr int kThreads = 4, kEach = 60;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            ReqHead req = SampleReq();
            snprintf(req.TransId, sizeof req.TransId, "THREAD%d", t);
            for (int i = 0; i < kEach; ++i) {
                if (t == 0 && i == kEach / 2) g_now = kMidnight;
                WriteReqLog(log_, req, "40");
            }
        });
    for (auto& th : threads) th.join();
    std::string d1 = Data("20120302"), d2 = Data("20120303");
    ASSERT_GE(d1.size(), 968u);
    ASSERT_GE(d2.size(), 968u);
    // An interleaved or partial write would leave a length that is not a whole number of 202-byte
    // records.
    EXPECT_EQ((d1.size() - 968) % 202, 0u);
    EXPECT_EQ((d2.size() - 968) % 202, 0u);
    // Together the two days hold every record, so none was lost at the switch.
    EXPECT_EQ((d1.size() - 968) / 202 + (d2.size() - 968) / 202, size_t(kThreads * kEach));
    for (const std::string* d : {&d1, &d2})
        for (size_t at = 968; at < d->size(); at += 202) {
            EXPECT_EQ(d->substr(at, 6), "THREAD");
            // DateTime starts at byte 126, and its date part must match the file's day.
            EXPECT_EQ(d->substr(at + 126, 8), d == &d1 ? "20120302" : "20120303");
            EXPECT_EQ(d->substr(at + 198, 4), "    ");
        }
}

}  // namespace
}  // namespace tarn
