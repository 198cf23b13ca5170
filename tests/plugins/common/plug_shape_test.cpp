// The shared export shape over a test backend: record life, last-error rows, the
// begin / end / Error lines, storage calls, quiet exports, bodies that throw and the error
// table itself.
#include <gtest/gtest.h>

#include <fstream>
#include <new>
#include <set>

#include "plugins/common/call_log.h"
#include "plugins/common/cdip_errors.h"
#include "plugins/common/cdip_shape.h"
#include "tests/plugins/common/plug_test_util.h"

using namespace cdip;

namespace {

// base sits at the start, so the handle, cast to FakeRecord*, exposes the Session fields that the
// shape fills in.
struct FakeRecord {
    Session base;
    int device_open;
};

// These hold the rows the fake bodies return and the last port and device they saw. SetUp resets
// the rows to success.
int g_init_row, g_end_row, g_random_row;
int g_last_port, g_last_dev;

// The configured row is returned even after the record is marked open. This lets a test see that a
// failed init still hands out its record.
int FakeInit(Call&, Session* s, int port, int, int dev, const char*, const char*) {
    g_last_port = port;
    g_last_dev = dev;
    RecordOf<FakeRecord>(s)->device_open = 1;
    return g_init_row;
}
int FakeEnd(Call&, Session* s) {
    if (g_end_row == CDIP_ROW_SUCCESS) RecordOf<FakeRecord>(s)->device_open = 0;
    return g_end_row;
}
// On the parameter row the body sets its own ErrorText, which then replaces the call's name in the
// Error line. The output is filled only on success.
int FakeRandom(Call& c, Session*, int len, unsigned char* out) {
    if (g_random_row == CDIP_ROW_C_PARAMETER) c.ErrorText = "Wrong Device Number!";
    if (g_random_row == CDIP_ROW_SUCCESS) memset(out, 0x5A, len);
    return g_random_row;
}
int FakeManager(Call&, Session*, void*) {
    return CDIP_ROW_SUCCESS;
}
// Area 9 is the only input that fails, with the storage parameter row.
int FakeWrite(Call&, int, int area, int, const char*, const char*, int, const unsigned char*, int) {
    return area == 9 ? CDIP_ROW_M_PARAMETER : CDIP_ROW_SUCCESS;
}
// 99 lies outside the error table. The shape turns such a row into the file error.
int FakeBadRow(Call&, Session*, unsigned char*, int*) {
    return 99;
}

// Quiet makes ManagerLogin write no log lines, and NoEndLine leaves BackupRSAKeyPair with only its
// begin line. HandleSize makes the shape allocate a whole FakeRecord per handle.
constexpr Ops MakeFakeOps() {
    Ops o = DefaultOps();
    o.HandleSize = sizeof(FakeRecord);
    o.Quiet = Bit(kManagerLogin);
    o.NoEndLine = Bit(kBackupRSAKeyPair);
    o.Init = FakeInit;
    o.End = FakeEnd;
    o.GenRandom = FakeRandom;
    o.ManagerLogin = FakeManager;
    o.BackupRSAKeyPair = DefaultEnd;  // succeeds
    o.MWrite = FakeWrite;
    o.GetPubKey = FakeBadRow;
    return o;
}
constinit const Ops kFake = MakeFakeOps();

// ExportGetLastErr packs the first four message bytes of the last error row into an unsigned int.
// Reading those bytes back in memory order gives text such as "file".
std::string LastErr(CDIP_HANDLE h) {
    unsigned int v = 0;
    EXPECT_EQ(ExportGetLastErr(kFake, h, &v), CDIP_OK);
    return std::string(reinterpret_cast<const char*>(&v), 4);
}

class PlugShape : public testing::Test {
  protected:
    void SetUp() override {
        CallLogClose();
        g_init_row = g_end_row = g_random_row = CDIP_ROW_SUCCESS;
    }
    void TearDown() override { CallLogClose(); }
    // The log lines written so far, without their time prefix ("unit (line) : text").
    std::vector<std::string> LogTexts() {
        CallLogClose();
        std::vector<std::string> out;
        for (const std::string& f : cwd_.Files()) {
            std::ifstream in(f);
            for (std::string l; std::getline(in, l);)
                out.push_back(l.substr(0, 6) + l.substr(18));  // drop the time
        }
        return out;
    }
    plugtest::TempCwd cwd_;
};

TEST_F(PlugShape, FailedInitStillHandsOutTheRecord) {
    g_init_row = CDIP_ROW_C_DEVICE;
    CDIP_HANDLE h = nullptr;
    // The arguments are port 2, open mode 1, log switch 0 and device 3. The device row comes back
    // as CDIP_C_E_DEVICE.
    EXPECT_EQ(ExportInit(kFake, &h, 2, 1, 0, 3, nullptr, "1234"), CDIP_C_E_DEVICE);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(g_last_port, 2);
    EXPECT_EQ(g_last_dev, 3);
    auto* rec = static_cast<FakeRecord*>(h);
    EXPECT_EQ(rec->base.OpenMode, 1);
    EXPECT_EQ(rec->base.LastError, CDIP_ROW_C_DEVICE);
    EXPECT_EQ(LastErr(h), "devi");  // "device not ok!"
    EXPECT_EQ(ExportEnd(kFake, &h), CDIP_OK);
    EXPECT_EQ(h, nullptr);
    EXPECT_TRUE(cwd_.Files().empty()) << "log switch 0 writes nothing";
}

TEST_F(PlugShape, FailedEndKeepsTheRecord) {
    CDIP_HANDLE h = nullptr;
    ASSERT_EQ(ExportInit(kFake, &h, 0, 1, 0, 1, nullptr, ""), CDIP_OK);
    g_end_row = CDIP_ROW_C_FILE;
    // A failed End keeps the handle non-null, so the caller can call End again.
    EXPECT_EQ(ExportEnd(kFake, &h), CDIP_C_E_FILE);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(LastErr(h), "file");
    g_end_row = CDIP_ROW_SUCCESS;
    EXPECT_EQ(ExportEnd(kFake, &h), CDIP_OK);
    EXPECT_EQ(h, nullptr);
}

TEST_F(PlugShape, LastErrorStaysUntilTheNextFailure) {
    CDIP_HANDLE h = nullptr;
    ASSERT_EQ(ExportInit(kFake, &h, 0, 1, 0, 1, nullptr, ""), CDIP_OK);
    EXPECT_EQ(LastErr(h), "Succ");
    unsigned char buf[8];
    g_random_row = CDIP_ROW_C_RANDOM;
    EXPECT_EQ(ExportGenRandom(kFake, h, 8, buf), CDIP_C_E_RANDOM);
    EXPECT_EQ(LastErr(h), "Gene");
    g_random_row = CDIP_ROW_SUCCESS;
    EXPECT_EQ(ExportGenRandom(kFake, h, 8, buf), CDIP_OK);
    // A success leaves the last error as it was. Only a failure overwrites it.
    EXPECT_EQ(LastErr(h), "Gene");
    EXPECT_EQ(ExportGetStatus(kFake, h, nullptr), CDIP_C_E_NOSUPPORT);  // default body
    EXPECT_EQ(LastErr(h), "Nosu");
    EXPECT_EQ(ExportGetPubKey(kFake, h, buf, nullptr), CDIP_C_E_FILE);  // row outside table
    // A null output pointer is refused with the parameter error.
    EXPECT_EQ(ExportGetLastErr(kFake, h, nullptr), CDIP_C_E_PARAMETER);
    EXPECT_EQ(ExportEnd(kFake, &h), CDIP_OK);
}

TEST_F(PlugShape, NullHandlesAreParameterErrors) {
    unsigned char buf[4];
    CDIP_HANDLE none = nullptr;
    EXPECT_EQ(ExportGenRandom(kFake, nullptr, 4, buf), CDIP_C_E_PARAMETER);
    EXPECT_EQ(ExportEnd(kFake, nullptr), CDIP_C_E_PARAMETER);
    EXPECT_EQ(ExportEnd(kFake, &none), CDIP_C_E_PARAMETER);
    EXPECT_EQ(ExportInit(kFake, nullptr, 0, 1, 0, 1, nullptr, ""), CDIP_C_E_PARAMETER);
}

TEST_F(PlugShape, SessionWithLogSwitchWritesBeginEndAndErrorLines) {
    CDIP_HANDLE h = nullptr;
    ASSERT_EQ(ExportInit(kFake, &h, 0, 1, 1, 1, nullptr, "secret-pin"), CDIP_OK);
    unsigned char buf[4];
    g_random_row = CDIP_ROW_C_RANDOM;
    ExportGenRandom(kFake, h, 4, buf);
    g_random_row = CDIP_ROW_C_PARAMETER;  // the body names its own error text
    ExportGenRandom(kFake, h, 4, buf);
    ExportManagerLogin(kFake, h, nullptr);  // quiet: no line at all
    ExportBackupRSAKeyPair(kFake, h);       // no end line
    ExportEnd(kFake, &h);
    // Init and End log under cdip_c1, GenRandom under cdip_c2 and BackupRSAKeyPair under cdip_c3.
    // The ManagerLogin call leaves no line.
    std::vector<std::string> want = {
        "====>       cdip_c1 (   XX) : CDIP_C_Init begin.",
        "====>       cdip_c1 (   XX) : CDIP_C_Init end.",
        "====>       cdip_c2 (   XX) : CDIP_C_GenRandom begin.",
        "---->       cdip_c2 (   XX) : CDIP_C_GenRandom Error;return code: 0x60060010.",
        "====>       cdip_c2 (   XX) : CDIP_C_GenRandom begin.",
        "---->       cdip_c2 (   XX) : Wrong Device Number!;return code: 0x60060101.",
        "====>       cdip_c3 (   XX) : CDIP_C_BackupRSAKeyPair begin.",
        "====>       cdip_c1 (   XX) : CDIP_C_End begin.",
        "====>       cdip_c1 (   XX) : CDIP_C_End end.",
    };
    auto got = LogTexts();
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        std::string g = got[i];
        size_t open = g.find('('), close = g.find(')');
        ASSERT_NE(open, std::string::npos);
        // The source line numbers belong to the shape's own code, so they are masked before
        // comparing.
        g.replace(open + 1, close - open - 1, "   XX");
        EXPECT_EQ(g, want[i]);
        // The PIN passed to ExportInit must never reach the log.
        EXPECT_EQ(g.find("secret-pin"), std::string::npos);
    }
}

TEST_F(PlugShape, LogSwitchOtherThanOneWritesNothing) {
    // Only switch value 1 turns logging on. MIsExist takes the switch as its second argument and
    // falls back to the default body.
    for (int sw : {0, 2, -1}) {
        CDIP_HANDLE h = nullptr;
        ASSERT_EQ(ExportInit(kFake, &h, 0, 1, sw, 1, nullptr, ""), CDIP_OK);
        ExportGetStatus(kFake, h, nullptr);
        ExportEnd(kFake, &h);
        EXPECT_EQ(ExportMIsExist(kFake, 0, sw, 1, nullptr), CDIP_M_E_NOSUPPORT);
    }
    EXPECT_TRUE(cwd_.Files().empty());
}

TEST_F(PlugShape, StorageCallsLogByTheirArgumentAndUseTheStorageUnit) {
    // Area 9 fails through FakeWrite, and area 1 succeeds. These two calls give four lines: begin
    // and Error, then begin and end.
    EXPECT_EQ(ExportMWrite(kFake, 0, 9, 1, 1, nullptr, "p", 0, nullptr, 0), CDIP_M_E_PARAMETER);
    EXPECT_EQ(ExportMWrite(kFake, 0, 1, 1, 1, nullptr, "p", 0, nullptr, 0), CDIP_OK);
    Ops sjy = kFake;
    // With StorageUnit replaced, the Read lines carry that unit name. The default MRead body
    // returns the storage no-support code.
    sjy.StorageUnit = "cdip_m";
    EXPECT_EQ(ExportMRead(sjy, 0, 1, 1, 1, nullptr, "p", 1, nullptr, nullptr), CDIP_M_E_NOSUPPORT);
    auto got = LogTexts();
    ASSERT_EQ(got.size(), 6u);
    EXPECT_NE(got[1].find("cdip_m2 ("), std::string::npos);
    EXPECT_NE(got[1].find(": CDIP_M_Write Error;return code: 0x60030101."), std::string::npos);
    EXPECT_NE(got[3].find(": CDIP_M_Write end."), std::string::npos);
    EXPECT_NE(got[5].find("cdip_m ("), std::string::npos);
    EXPECT_NE(got[5].find(": CDIP_M_Read Error;return code: 0x60030103."), std::string::npos);
}

// With HandleSize 0 and a SharedSession, the handle is never read or written. State lives in the
// static Session, and a null handle is accepted.
TEST_F(PlugShape, SharedSessionBackendNeverTouchesTheHandle) {
    static Session shared = {0, 0, 0};
    Ops o = kFake;
    o.HandleSize = 0;
    o.SharedSession = &shared;
    o.Init = DefaultInit;
    o.End = DefaultEnd;
    CDIP_HANDLE h = reinterpret_cast<CDIP_HANDLE>(0x1234);
    EXPECT_EQ(ExportInit(o, &h, 0, 0, 1, 1, nullptr, ""), CDIP_OK);
    EXPECT_EQ(h, reinterpret_cast<CDIP_HANDLE>(0x1234));
    EXPECT_EQ(ExportGetStatus(o, nullptr, nullptr), CDIP_C_E_NOSUPPORT);
    EXPECT_EQ(shared.LastError, CDIP_ROW_C_NOSUPPORT);
    EXPECT_EQ(ExportEnd(o, &h), CDIP_OK);
    EXPECT_EQ(h, reinterpret_cast<CDIP_HANDLE>(0x1234));
    EXPECT_TRUE(cwd_.Files().empty()) << "the shared log switch stays off";
}

int ThrowingRandom(Call&, Session*, int, unsigned char*) {
    throw std::bad_alloc();
}
int ThrowingRead(Call&, int, int, int, const char*, const char*, int, unsigned char*, int*) {
    throw std::bad_alloc();
}

// The shape catches an exception from a body and returns the file error of the matching family, C
// or M. The last error then reads "file".
TEST_F(PlugShape, BodyExceptionsBecomeTheFileRow) {
    Ops o = kFake;
    o.GenRandom = ThrowingRandom;
    o.MRead = ThrowingRead;
    CDIP_HANDLE h = nullptr;
    ASSERT_EQ(ExportInit(o, &h, 0, 1, 0, 1, nullptr, ""), CDIP_OK);
    unsigned char buf[4];
    EXPECT_EQ(ExportGenRandom(o, h, 4, buf), CDIP_C_E_FILE);
    EXPECT_EQ(LastErr(h), "file");
    EXPECT_EQ(ExportMRead(o, 0, 1, 0, 1, nullptr, "p", 0, buf, nullptr), CDIP_M_E_FILE);
    EXPECT_EQ(ExportEnd(o, &h), CDIP_OK);
}

int g_depth_now, g_depth_max, g_entries;
void CountEnter() {
    ++g_entries;
    if (++g_depth_now > g_depth_max) g_depth_max = g_depth_now;
}
void CountLeave() {
    --g_depth_now;
}

// Enter and Leave each run once around all five calls, including the call refused for its null
// handle. The depth never goes above 1, so the hooks do not nest.
TEST_F(PlugShape, EnterAndLeaveHooksWrapEveryExport) {
    Ops o = kFake;
    o.Enter = CountEnter;
    o.Leave = CountLeave;
    g_depth_now = g_depth_max = g_entries = 0;
    CDIP_HANDLE h = nullptr;
    unsigned char buf[4];
    ExportInit(o, &h, 0, 1, 0, 1, nullptr, "");
    ExportGenRandom(o, h, 4, buf);
    ExportGenRandom(o, nullptr, 4, buf);  // refused before the body
    ExportMIsExist(o, 0, 0, 1, nullptr);
    ExportEnd(o, &h);
    EXPECT_EQ(g_entries, 5);
    EXPECT_EQ(g_depth_now, 0);
    EXPECT_EQ(g_depth_max, 1);
}

// Each row's Row equals its index, and every code maps back to its row. Rows 1 to 11 have 0x6003
// as their upper half, and rows from 12 on have 0x6006. Row 0 is left unchecked.
TEST(PlugErrors, TableHasFortyOneRowsInOrderWithDistinctCodes) {
    std::set<uint32_t> codes;
    for (int i = 0; i < CDIP_ERROR_ROWS; ++i) {
        EXPECT_EQ(kCdipErrors[i].Row, i);
        codes.insert(kCdipErrors[i].Code);
        EXPECT_EQ(CodeRow(kCdipErrors[i].Code), i);
        if (i >= 1 && i <= 11) {
            EXPECT_EQ(kCdipErrors[i].Code >> 16, 0x6003u);
        } else if (i >= 12) {
            EXPECT_EQ(kCdipErrors[i].Code >> 16, 0x6006u);
        }
    }
    EXPECT_EQ(codes.size(), 41u);
    EXPECT_EQ(RowCode(CDIP_ROW_C_MODULUS), static_cast<uint32_t>(CDIP_C_E_MODULUS));
    EXPECT_STREQ(RowMessage(CDIP_ROW_C_KEY_LEN), "Key length error");
    EXPECT_STREQ(RowMessage(CDIP_ROW_M_CHANGE_PIN), "change Pin error!");
    // A code that is not in the table maps to -1, and row 41 lies past the end, so it gives the
    // file code.
    EXPECT_EQ(CodeRow(0x60060104), -1);
    EXPECT_EQ(RowCode(41), static_cast<uint32_t>(CDIP_C_E_FILE));
}

// Each row is set directly on a shared session, and the value returned must equal the first four
// bytes of that row's message in memory order.
TEST(PlugErrors, GetLastErrGivesTheFirstFourBytesOfEveryRow) {
    static Session s = {0, 0, 0};
    Ops o = DefaultOps();
    o.HandleSize = 0;
    o.SharedSession = &s;
    for (int row = 0; row < CDIP_ERROR_ROWS; ++row) {
        s.LastError = row;
        unsigned int v = 0;
        ASSERT_EQ(ExportGetLastErr(o, nullptr, &v), CDIP_OK);
        EXPECT_EQ(0, memcmp(&v, kCdipErrors[row].Message, 4)) << row;
    }
}

}  // namespace
