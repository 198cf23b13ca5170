// HTTP relay: the 48-byte token against the session list, the bounded token
// read, the relay list and its ending at shut-down, and the online-hall rights
// file "yytqx.conf".
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gateway/channels/http_relay.h"
#include "gateway/client/session.h"
#include "gateway/core/util.h"
#include "gateway/directory/hall_rights.h"
#include "gateway/core/gatelog.h"
#include "tests/support/client_frames.h"
#include "tests/support/tempdir.h"
#include "tests/support/text.h"

namespace tarn {
namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

using test::HallToken;
using test::Md5Hex;
using test::Pad;

// Session key of the logged-on operator and of every token meant to pass; the explicit length
// keeps all 16 bytes.
const std::string kKey =
    std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10", 16);

// Fixture that points TARN_ROOT and TARN_REGISTRY at a temporary folder and opens the gate log
// there with console output off. TearDown undoes these steps in reverse order, so each test starts
// with the environment unset.
class GateLogged : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("TARN_ROOT", dir_.path().c_str(), 1);
        setenv("TARN_REGISTRY", (dir_ / "registry.reg").c_str(), 1);
        // LoginTimeout of 1 second: SilentPeerIsLetGoAfterLoginTimeout times its 0.9–3.0 s window
        // against this value.
        dir_.Write(
            "registry.reg",
            "Windows Registry Editor Version 5.00\r\n\r\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\TARN2000]\r\n\"LoginTimeout\"=dword:00000001\r\n");
        SetGateLogConsole(false);
        SetGateLogPath((dir_.path() + "/").c_str());
        // The Log folder must exist before OpenGateLog, which is given a path inside it.
        mkdir((dir_ / "Log").c_str(), 0755);
        OpenGateLog((dir_ / "Log/TarnGate.log").c_str());
    }
    void TearDown() override {
        CloseGateLog();
        SetGateLogConsole(true);
        unsetenv("TARN_REGISTRY");
        unsetenv("TARN_ROOT");
    }
    // The tests read the dated Log/Gate<date>.log file, not the TarnGate.log name passed to
    // OpenGateLog.
    std::string Log() {
        char date[9];
        DateText(date);
        return dir_.Read(std::string("Log/Gate") + date + ".log");
    }
    test::TempDir dir_;
};

// ---- token -----------------------------------------------------------------------

class HttpRelayTokenTest : public GateLogged {
  protected:
    // InitSessionList must run before Add, which calls AddSession. fds_[0] becomes the relay's
    // client socket and fds_[1] is the test's end. PeerAddr and PeerPort equal the address and
    // port hashed into the "good" token, so they are what tokens are checked against.
    void SetUp() override {
        GateLogged::SetUp();
        InitSessionList();
        // A logged-on operator, a session still logging in (no SessionId, zero
        // key) and a fast-transfer session (no SessionId, zero key).
        running_ = Add("OP000001", "S0000042", kKey, kOperator, kRunning);
        pending_ = Add("OP000002", "", std::string(16, '\0'), kOperator, kNew);
        fast_ = Add("fast_ftp", "", std::string(16, '\0'), kFastTransfer, kRunning);
        // ASSERT_EQ in SetUp stops the test when socketpair fails, before relay_ is given a
        // socket.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
        relay_.ClientSock = fds_[0];
        relay_.SessionList = g_SessionList;
        snprintf(relay_.PeerAddr, sizeof relay_.PeerAddr, "127.0.0.1");
        snprintf(relay_.PeerPort, sizeof relay_.PeerPort, "40123");
    }
    // Every test must leave all three sessions in the list, because TearDown removes each one
    // before freeing it.
    void TearDown() override {
        for (Session* s : {running_, pending_, fast_}) {
            RemoveFromSessionList(s);
            FreeSession(s);
        }
        close(fds_[0]);
        close(fds_[1]);
        GateLogged::TearDown();
    }
    // "%-8s" pads the user code with blanks to 8 characters. memcpy copies exactly 16 bytes, so
    // every key passed in must be at least that long.
    Session* Add(const char* user, const char* sid, const std::string& key, int kind, int state) {
        Session* s = NewSession();
        snprintf(s->UserName, sizeof s->UserName, "%-8s", user);
        snprintf(s->SessionId, sizeof s->SessionId, "%s", sid);
        memcpy(s->Key, key.data(), 16);
        s->Kind = kind;
        s->State = state;
        AddSession(s);
        return s;
    }
    // The assert requires that send wrote the whole string, so the relay sees every byte the case
    // meant to send.
    void Send(const std::string& bytes) {
        ASSERT_EQ(send(fds_[1], bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
    }
    Session *running_ = nullptr, *pending_ = nullptr, *fast_ = nullptr;
    int fds_[2] = {-1, -1};
    HttpRelay relay_;
};

// One token check: the raw bytes written to the peer and the result CheckHttpToken must return (1
// pass, 0 refuse).
struct TokenCase {
    const char* name;
    std::string token;
    int expect;
};
// Gives gtest the case name to print instead of the raw token bytes.
void PrintTo(const TokenCase& c, std::ostream* os) {
    *os << c.name;
}

class HttpRelayTokenCases : public HttpRelayTokenTest,
                            public ::testing::WithParamInterface<TokenCase> {};

TEST_P(HttpRelayTokenCases, Decides) {
    Send(GetParam().token);
    EXPECT_EQ(CheckHttpToken(&relay_), GetParam().expect) << GetParam().name;
}

const std::string kZero(16, '\0');

// Each refusing case changes one input of the good token: port, address, key, session id or user.
// The rest cover sessions whose SessionId is empty and whose key is zero, and a lower-case digest
// sent in upper case.
INSTANTIATE_TEST_SUITE_P(
    HttpRelay, HttpRelayTokenCases,
    ::testing::Values(
        TokenCase{"good", HallToken("OP000001", "S0000042", "127.0.0.1", "40123", kKey), 1},
        TokenCase{"other_source_port",
                  HallToken("OP000001", "S0000042", "127.0.0.1", "40124", kKey), 0},
        TokenCase{"other_address", HallToken("OP000001", "S0000042", "127.0.0.2", "40123", kKey),
                  0},
        TokenCase{"wrong_key",
                  HallToken("OP000001", "S0000042", "127.0.0.1", "40123", std::string(16, 'k')), 0},
        TokenCase{"wrong_session_id", HallToken("OP000001", "S0000043", "127.0.0.1", "40123", kKey),
                  0},
        TokenCase{"other_user", HallToken("OP000003", "S0000042", "127.0.0.1", "40123", kKey), 0},
        TokenCase{"upper_case_hex",
                  Pad("OP000001", 8) + "S0000042" +
                      [] {
                          // The token is built by hand: 8-character user, 8-character SessionId,
                          // then 32 hex digits of MD5. That is 8 + 8 + 32 = 48 bytes. The digest
                          // input is the address padded to 24, the port padded to 6, then the key.
                          std::string h = Md5Hex(Pad("127.0.0.1", 24) + Pad("40123", 6) + kKey);
                          for (char& c : h) c = char(toupper(c));
                          return h;
                      }(),
                  0},
        // A session that has not logged on yet, and a fast-transfer session, have
        // no SessionId and a zero key: a token made from those must not pass.
        TokenCase{"session_not_logged_on", HallToken("OP000002", "", "127.0.0.1", "40123", kZero),
                  0},
        TokenCase{"fast_transfer_session", HallToken("fast_ftp", "", "127.0.0.1", "40123", kZero),
                  0},
        TokenCase{"nul_session_id",
                  Pad("OP000002", 8) + std::string(8, '\0') +
                      Md5Hex(Pad("127.0.0.1", 24) + Pad("40123", 6) + kZero),
                  0}),
    [](const ::testing::TestParamInfo<TokenCase>& i) { return std::string(i.param.name); });

// 47 of the 48 bytes are sent and the peer stays open. Refusal is expected within 0.5 s, well
// under the 1 s LoginTimeout.
TEST_F(HttpRelayTokenTest, ShortTokenFailsAtOnceAndTheRestIsNotAwaited) {
    std::string good = HallToken("OP000001", "S0000042", "127.0.0.1", "40123", kKey);
    Send(good.substr(0, 47));
    auto t0 = Clock::now();
    EXPECT_EQ(CheckHttpToken(&relay_), 0);
    EXPECT_LT(SecondsSince(t0), 0.5);
}

// The request after the token is 14 + 4 = 18 bytes. A recv of 18 shows CheckHttpToken read exactly
// the 48 token bytes and left the rest on the socket.
TEST_F(HttpRelayTokenTest, BytesAfterTheTokenStayForTheRelay) {
    Send(HallToken("OP000001", "S0000042", "127.0.0.1", "40123", kKey) + "GET / HTTP/1.1\r\n\r\n");
    ASSERT_EQ(CheckHttpToken(&relay_), 1);
    char rest[64];
    EXPECT_EQ(recv(fds_[0], rest, sizeof rest, 0), 18);
}

// Nothing is sent, so the only way out is the login timeout.
TEST_F(HttpRelayTokenTest, SilentPeerIsLetGoAfterLoginTimeout) {
    auto t0 = Clock::now();
    EXPECT_EQ(CheckHttpToken(&relay_), 0);  // LoginTimeout is 1 s in this registry
    double s = SecondsSince(t0);
    EXPECT_GE(s, 0.9);
    EXPECT_LT(s, 3.0);
}

// Shutting down the write side gives fds_[0] end-of-file before any token byte.
TEST_F(HttpRelayTokenTest, ClosedPeerFails) {
    shutdown(fds_[1], SHUT_WR);
    EXPECT_EQ(CheckHttpToken(&relay_), 0);
}

// The token matches running_'s values, yet it is refused once the session is out of the list. The
// session is added back so TearDown's removal finds it.
TEST_F(HttpRelayTokenTest, SessionThatLeftTheListNoLongerCounts) {
    RemoveFromSessionList(running_);
    Send(HallToken("OP000001", "S0000042", "127.0.0.1", "40123", kKey));
    EXPECT_EQ(CheckHttpToken(&relay_), 0);
    AddSession(running_);
}

// ---- relay list and shut-down ------------------------------------------------------

class HttpRelayListTest : public GateLogged {};

// The record is on the stack, so the list is deleted with 0 rather than kPtrListFreeItems. A
// second removal of the same record returns 0 and logs the "pos=NULL" line.
TEST_F(HttpRelayListTest, RemoveLogsFoundAndMissing) {
    PTRLIST* list = NewPtrList();
    HttpRelay r;
    r.HttpList = list;
    ASSERT_EQ(AddHttpRelay(&r), 1);
    EXPECT_EQ(RemoveFromHttpList(&r), 1);
    EXPECT_EQ(RemoveFromHttpList(&r), 0);
    std::string log = Log();
    EXPECT_NE(log.find("removefromhttpthread table is ok!\r\n"), std::string::npos);
    EXPECT_NE(log.find("removefromhttpthread table error:pos=NULL\r\n"), std::string::npos);
    DeletePtrList(list, 0);
}

// With an empty list the call returns 1 at once. The "No Http Threads" line must follow the count
// line, and no "end NO." line is written.
TEST_F(HttpRelayListTest, EndAllWithNoRelaysReturnsAtOnce) {
    PTRLIST* list = NewPtrList();
    auto t0 = Clock::now();
    EXPECT_EQ(EndAllHttpSession(list), 1);
    EXPECT_LT(SecondsSince(t0), 0.5);
    std::string log = Log();
    size_t first = log.find("-EndHttpSession:0!\r\n");
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_NE(log.find("-No Http Threads in Gate!\r\n", first), std::string::npos) << log;
    EXPECT_EQ(log.find("end NO."), std::string::npos);
    DeletePtrList(list, 0);
}

// A relaying record is asked to end; a record still checking its token is left
// alone; the call returns once the list is empty.
TEST_F(HttpRelayListTest, EndAllMarksRelayingRecordsOnly) {
    // Two stack records share one list. Only relaying is set to kHttpRelaying; fresh keeps its
    // initial state.
    PTRLIST* list = NewPtrList();
    HttpRelay relaying, fresh;
    relaying.HttpList = fresh.HttpList = list;
    relaying.State = kHttpRelaying;
    AddHttpRelay(&relaying);
    AddHttpRelay(&fresh);
    int fresh_state_seen = -1;
    // EndAllHttpSession returns only once the list is empty, so this thread must remove both
    // records or the call would not return.
    std::thread owner([&] {
        // Stands in for the two relay threads: the relaying one leaves when asked.
        auto t0 = Clock::now();
        // Polls every 10 ms for the end request, and gives up after 5 s so a failing call cannot
        // hang the test.
        while (relaying.State.load() != kHttpEndRequested && SecondsSince(t0) < 5)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // fresh's state is read before the records leave the list, which shows EndAllHttpSession
        // never marked it.
        fresh_state_seen = fresh.State.load();
        RemoveFromHttpList(&relaying);
        RemoveFromHttpList(&fresh);
    });
    auto t0 = Clock::now();
    EXPECT_EQ(EndAllHttpSession(list), 1);
    owner.join();
    EXPECT_LT(SecondsSince(t0), 3.0);
    EXPECT_EQ(relaying.State.load(), kHttpEndRequested);
    EXPECT_EQ(fresh_state_seen, kHttpNew);
    std::string log = Log();
    EXPECT_NE(log.find("EndHttpSession:2!\r\n"), std::string::npos);
    EXPECT_NE(log.find("end NO.0\r\n"), std::string::npos);
    EXPECT_NE(log.find("No Http Threads in Gate!\r\n"), std::string::npos);
    DeletePtrList(list, 0);
}

// ---- yytqx.conf -------------------------------------------------------------------

UserRightRecord Right(const char* domain, const char* name, const char* type, char level) {
    // Starts from a zeroed record; snprintf cuts each string to its field size and always ends it
    // with a terminator.
    UserRightRecord r{};
    snprintf(r.ServiceDomain, sizeof r.ServiceDomain, "%s", domain);
    snprintf(r.ServiceName, sizeof r.ServiceName, "%s", name);
    snprintf(r.ServiceType, sizeof r.ServiceType, "%s", type);
    r.Level = level;
    return r;
}

// The loaded entries belong to the list, so TearDown deletes it with kPtrListFreeItems.
class HallRightsTest : public GateLogged {
  protected:
    void SetUp() override {
        GateLogged::SetUp();
        list_ = NewPtrList();
    }
    void TearDown() override {
        DeletePtrList(list_, kPtrListFreeItems);
        GateLogged::TearDown();
    }
    // Writes the file under Public/Config in the temporary folder and returns its path, which is
    // passed straight to LoadHallRights.
    std::string Conf(const std::string& text) {
        return dir_.Write("Public/Config/yytqx.conf", text);
    }
    // Copies every entry in the list's order, so tests can check the newest-first storage.
    std::vector<HallRightEntry> Entries() const {
        std::vector<HallRightEntry> out;
        PtrListForEach(list_, [&](void* item) {
            out.push_back(*static_cast<HallRightEntry*>(item));
            return true;
        });
        return out;
    }
    PTRLIST* list_ = nullptr;
};

// The third entry tests the bounds: a domain longer than 16, a one-character type, a two-character
// cs and an empty desc.
const char kThreeRights[] =
    "[yytqx]\r\nNUMBER=3\r\n"
    "[yytqx_1]\r\ndomain=WSYYT\r\nname=QUERY\r\ntype=01\r\ncs=Q\r\ndesc=查询\r\n"
    "[yytqx_2]\r\ndomain=WSYYT\r\nname=TRADE\r\ntype=02\r\ncs=T\r\ndesc=交易\r\n"
    "[yytqx_3]\r\ndomain=WSYYT_LONG_DOMAIN_NAME\r\nname=QUERY\r\ntype=1\r\ncs=QX\r\ndesc=\r\n";

// The [yytqx_1] section is present, but NUMBER=0 means it is never read.
TEST_F(HallRightsTest, NumberZeroGivesAnEmptyListAndNoRight) {
    ASSERT_EQ(LoadHallRights(Conf("[yytqx]\r\nNUMBER=0\r\n[yytqx_1]\r\ndomain=WSYYT\r\nname="
                                  "QUERY\r\ntype=01\r\ncs=Q\r\n")
                                 .c_str(),
                             list_),
              1);
    EXPECT_EQ(list_->ops->GetCount(list_), 0);
    EXPECT_FALSE(IsHallRight(list_, Right("WSYYT", "QUERY", "01", 'Q')));
}

// A missing file still counts as success (1), with no entries.
TEST_F(HallRightsTest, MissingFileGivesAnEmptyList) {
    EXPECT_EQ(LoadHallRights((dir_ / "none.conf").c_str(), list_), 1);
    EXPECT_EQ(list_->ops->GetCount(list_), 0);
}

// Entry 0 is yytqx_3: its domain is cut to 16 characters and its type "1" is padded to "1 ". Kind
// keeps only the first character of "QX". The other names are blank-padded to 16.
TEST_F(HallRightsTest, EntriesAreStoredPaddedNewestFirst) {
    ASSERT_EQ(LoadHallRights(Conf(kThreeRights).c_str(), list_), 1);
    auto e = Entries();
    ASSERT_EQ(e.size(), 3u);
    EXPECT_STREQ(e[0].ServiceDomain, "WSYYT_LONG_DOMAI");  // cut to 16
    EXPECT_STREQ(e[0].ServiceType, "1 ");
    EXPECT_EQ(e[0].Kind, 'Q');
    EXPECT_STREQ(e[0].Description, "");
    EXPECT_STREQ(e[1].ServiceDomain, "WSYYT           ");
    EXPECT_STREQ(e[1].ServiceName, "TRADE           ");
    EXPECT_STREQ(e[1].ServiceType, "02");
    EXPECT_EQ(e[1].Kind, 'T');
    EXPECT_STREQ(e[1].Description, "交易");
    EXPECT_STREQ(e[2].ServiceName, "QUERY           ");
}

struct RightCase {
    const char* name;
    UserRightRecord right;
    bool expect;
};
void PrintTo(const RightCase& c, std::ostream* os) {
    *os << c.name;
}

class HallRightCases : public HallRightsTest, public ::testing::WithParamInterface<RightCase> {};

// Each case loads kThreeRights and looks up one request. Blank padding in the request does not
// matter, but letter case does.
TEST_P(HallRightCases, Matches) {
    ASSERT_EQ(LoadHallRights(Conf(kThreeRights).c_str(), list_), 1);
    EXPECT_EQ(IsHallRight(list_, GetParam().right), GetParam().expect);
}

INSTANTIATE_TEST_SUITE_P(
    HallRights, HallRightCases,
    ::testing::Values(RightCase{"padded_fields",
                                Right("WSYYT           ", "QUERY           ", "01", 'Q'), true},
                      RightCase{"unpadded_fields", Right("WSYYT", "TRADE", "02", 'T'), true},
                      RightCase{"short_type", Right("WSYYT_LONG_DOMAI", "QUERY", "1", 'Q'), true},
                      RightCase{"other_kind", Right("WSYYT", "QUERY", "01", 'T'), false},
                      RightCase{"other_domain", Right("WSYYX", "QUERY", "01", 'Q'), false},
                      RightCase{"other_name", Right("WSYYT", "QUERX", "01", 'Q'), false},
                      RightCase{"other_type", Right("WSYYT", "QUERY", "02", 'Q'), false},
                      RightCase{"case_differs", Right("wsyyt", "QUERY", "01", 'Q'), false}),
    [](const ::testing::TestParamInfo<RightCase>& i) { return std::string(i.param.name); });

// A damaged count must not turn into millions of empty entries.
TEST_F(HallRightsTest, AbsurdNumberIsBounded) {
    // NUMBER=2000000000 yields exactly 65535 entries, the bound the list stops at.
    ASSERT_EQ(LoadHallRights(Conf("[yytqx]\r\nNUMBER=2000000000\r\n").c_str(), list_), 1);
    EXPECT_EQ(list_->ops->GetCount(list_), 65535);
}

}  // namespace
}  // namespace tarn
