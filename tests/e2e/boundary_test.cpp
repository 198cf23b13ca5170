// The gateway as the boundary between clients and the central server: the
// server's directory exchanges and the link's control frames stay the
// gateway's, a service program speaks only in its own name, a blank stored
// password proves nothing, and password guessing is slowed and locked out.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "gateway/proto/fields.h"
#include "gateway/directory/tables.h"
#include "platform/registry.h"
#include "sdk/tarn_client.h"
#include "tests/e2e/registry_values.h"
#include "tests/e2e/running_gate.h"
#include "tests/support/client_frames.h"
#include "tests/support/net.h"
#include "tests/support/procs.h"
#include "tests/support/raw_client.h"
#include "tests/support/text.h"

namespace tarn::e2e {
namespace {

using test::Pad;

// One number of the simulator's status line ("name=value").
long SimCount(Installation& inst, const std::string& name) {
    std::string st = inst.SimCtl("status");
    size_t p = st.find(" " + name + "=");
    return p == std::string::npos ? -1 : atol(st.c_str() + p + name.size() + 2);
}

// A login written from the protocol's tables, from a chosen source address, with
// the response computed over a given digest. Returns the reply's type ("E1",
// "E9") and flag, or "" when the gateway closed the connection without a reply.
std::string RawLogin(int port, const char* source, const std::string& user, const std::string& digest32) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    inet_pton(AF_INET, source, &me.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0) {
        close(fd);
        return "bind failed";
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string out;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        std::string challenge = test::ReadN(fd, 16, 30);
        if (challenge.size() == 16) {
            std::string body = "E0" + Pad(user, 8) + test::LoginResponse(digest32, challenge) +
                               Pad("TESTCLI 1.00.00", 86);
            if (test::SendAll(fd, test::FrameHeader(128, '0', 128) + body)) {
                // header, then the type and the flag (encrypted: type only)
                std::string reply = test::ReadN(fd, test::kFrameHeadLen + 3, 30);
                if (reply.size() >= test::kFrameHeadLen) out = "reply";
            }
        }
    }
    close(fd);
    return out;
}

class BoundaryTest : public RunningGateTest {
protected:
    void SetUp() override {
        if (!getenv("TARN_BUILD_DIR")) GTEST_SKIP() << "TARN_BUILD_DIR not set";
        port_ = atoi(inst_.Env("GATE_PORT").c_str());
    }
    void Start() {
        // No directory exchange while a test counts the server's.
        SetGateDword(inst_, "ReGetUserInfoTime", 3600);
        ASSERT_NO_FATAL_FAILURE(StartSimAndGate());
    }
    int Login(sdk::Client* c, const std::string& user, const std::string& password,
              sdk::LoginAs as = sdk::LoginAs::Client, const std::string& domain = "",
              const std::string& name = "") {
        sdk::ClientOptions o;
        o.port = port_;
        if (c->Connect(o) != sdk::kOk) return sdk::kFailed;
        sdk::LoginRequest r{user, password, as, domain, name};
        sdk::LoginResult res;
        int rc = c->Login(r, &res);
        session_ids_[c] = res.session_id;
        return rc;
    }
    // A head of the transaction-number request "22" naming `service`.
    ReqHead TransIdHead(sdk::Client* c, const std::string& service) {
        // The "22" record is SessionId (8), domain (16), name (16), type (2),
        // "0001", 80 blanks: laid over a ReqHead's bytes for the client library.
        std::string rec = Pad(session_ids_[c], 8) + Pad("HALVOR", 16) + Pad(service, 16) + "04" + "0001" + Pad("", 80);
        ReqHead h{};
        ConvertFields(kReqHeadFromWire, rec.data(), HEAD_LEN, &h, sizeof h);
        return h;
    }

    std::map<sdk::Client*, std::string> session_ids_;
};

// The directory exchanges of the server answer every user and group record with
// its password digest: no client, whatever its kind or right, reaches them.
TEST_F(BoundaryTest, ManagementRequestsAndLinkControlStayTheGateways) {
    ASSERT_NO_FATAL_FAILURE(Start());
    sdk::Client op, svc;
    ASSERT_EQ(Login(&op, "OP000001", "op123456"), sdk::kOk) << op.Error();  // right *ALL, every name
    ASSERT_EQ(Login(&svc, "SV000001", "sv123456", sdk::LoginAs::Service, "DEMO_DOMAIN", "DEMO_SERVICE"), sdk::kOk)
        << svc.Error();

    struct Case {
        const char* type;
        const char* domain;
        const char* name;
    };
    const Case refused[] = {
        {"40", "HALVOR", "TARN_MANAGER"},   {"40", "halvor", "tarn_manager"}, {"40", "  HALVOR", " Tarn_Manager "},
        {"40", "DEMO_DOMAIN", "TARN_MANAGER"}, {"60", "HALVOR", "TARN_MANAGER"}, {"D9", "HALVOR", "TARN_MANAGER"},
    };
    for (sdk::Client* c : {&op, &svc}) {
        const long transids = SimCount(inst_, "transids"), requests = SimCount(inst_, "requests");
        for (const Case& k : refused) {
            SCOPED_TRACE(std::string(c->User()) + " " + k.type + " " + k.domain + "/" + k.name);
            ReqHead h = c->MakeReqHead(k.domain, k.name, "02");
            sdk::Message reply;
            EXPECT_EQ(c->Request(k.type, h, sdk::MemoryData(Pad(inst_.Env("GATE_USER"), 8)), &reply), sdk::kRefused);
            EXPECT_STREQ(reply.type, "E7");
            EXPECT_EQ(reply.Retcode(), "E001");
        }
        // A transaction number for the management service is refused too.
        sdk::Message reply;
        EXPECT_EQ(c->Request("22", TransIdHead(c, "TARN_MANAGER"), sdk::MemoryData(""), &reply), sdk::kRefused);
        EXPECT_STREQ(reply.type, "E7");
        // The link's own control exchanges are not relayed either.
        for (const char* t : {"10", "12", "14", "16", "20"}) {
            SCOPED_TRACE(t);
            ReqHead h = c->MakeReqHead("HALVOR", "X", "00");
            EXPECT_EQ(c->Request(t, h, sdk::MemoryData(""), &reply), sdk::kRefused);
            EXPECT_STREQ(reply.type, "E7");
            EXPECT_EQ(reply.Retcode(), "EEO1");
        }
        EXPECT_EQ(SimCount(inst_, "transids"), transids);
        EXPECT_EQ(SimCount(inst_, "requests"), requests);
        // The client's own "22" still passes and gets the server's answer.
        ASSERT_EQ(c->Send("22", TransIdHead(c, "DEMO_SERVICE"), sdk::MemoryData("")), sdk::kOk);
        sdk::Message answer;
        ASSERT_EQ(c->Receive(&answer, 20000), sdk::kOk) << c->Error();
        EXPECT_STREQ(answer.type, "23");
        EXPECT_EQ(SimCount(inst_, "transids"), transids + 1);
    }
    // The operator's business requests still work.
    sdk::Message reply;
    EXPECT_EQ(op.Request("40", op.MakeReqHead("DEMO_DOMAIN", "QUERY", "01"), sdk::MemoryData("hello"), &reply),
              sdk::kOk)
        << op.Error();
    // A service program's request in another operator's name is dropped; in its
    // own name it goes to the server.
    const long requests = SimCount(inst_, "requests");
    ReqHead other = svc.MakeReqHead("DEMO_DOMAIN", "QUERY", "01");
    snprintf(other.OperatorId, sizeof other.OperatorId, "OP000002");
    ASSERT_EQ(svc.Send("40", other, sdk::MemoryData("x")), sdk::kOk);
    EXPECT_TRUE(WaitFor([&] { return inst_.GateLog().find("OperatorId=OP000002,UserId=SV000001") != std::string::npos; },
                        10));
    EXPECT_EQ(SimCount(inst_, "requests"), requests);
    EXPECT_EQ(svc.Request("40", svc.MakeReqHead("DEMO_DOMAIN", "QUERY", "01"), sdk::MemoryData("y"), &reply),
              sdk::kOk)
        << svc.Error();
    EXPECT_EQ(SimCount(inst_, "requests"), requests + 1);
}

// A service name is read the way any peer could read it: up to its first NUL
// as well as over its whole width. Names that a reader of C strings takes for
// the directory service are refused like the plain name; a longer name is not.
TEST_F(BoundaryTest, ManagementNameHiddenBehindANulIsRefused) {
    ASSERT_NO_FATAL_FAILURE(Start());
    test::RawClient op(port_);
    ASSERT_TRUE(op.LoginAccepted("OP000001", "op123456"))
        << inst_.GateLog();  // right *ALL, every name
    // A "40" head with a raw 16-byte service name, and the "22" record (SessionId,
    // domain, name, type, "0001", 80 blanks) with the same name.
    auto request = [&](const std::string& name16) {
        return "40" + Pad("T1", 16) + Pad("C1", 10) + Pad("HALVOR", 16) + name16 + "02" +
               Pad("", 8) + Pad("OP000001", 8) + "000000000" + "0" + Pad("", 40);
    };
    auto trans_id = [&](const std::string& name16) {
        return "22" + Pad(op.session_id(), 8) + Pad("HALVOR", 16) + name16 + "04" + "0001" +
               Pad("", 80);
    };
    using namespace std::string_literals;
    struct Case {
        std::string name16;
        bool refused;
    };
    const Case cases[] = {
        {"TARN_MANAGER\0XYZ"s, true},  {"tarn_manager\0\0\0\0"s, true},
        {"\0TARN_MANAGER\0ab"s, true}, {"  Tarn_Manager\0x"s, true},
        {"TARN_MANAGER2\0xy"s, false}, {"XTARN_MANAGER\0xy"s, false},
    };
    for (const Case& k : cases) {
        ASSERT_EQ(k.name16.size(), 16u);
        for (bool is_22 : {false, true}) {
            std::string shown = k.name16;
            for (size_t p = shown.find('\0'); p != std::string::npos; p = shown.find('\0', p))
                shown.replace(p, 1, "\\0");
            SCOPED_TRACE(shown + (is_22 ? " 22" : " 40"));
            const long transids = SimCount(inst_, "transids"),
                       requests = SimCount(inst_, "requests");
            ASSERT_TRUE(op.Send(is_22 ? trans_id(k.name16) : request(k.name16)));
            const std::string reply = op.Receive();
            ASSERT_GE(reply.size(), 66u) << inst_.GateLog();
            if (k.refused) {
                EXPECT_EQ(reply.substr(0, 2), "E7");
                EXPECT_EQ(reply.substr(62, 4), "E001");
                EXPECT_EQ(SimCount(inst_, "transids"), transids);
                EXPECT_EQ(SimCount(inst_, "requests"), requests);
            } else {
                EXPECT_EQ(reply.substr(0, 2), is_22 ? "23" : "41");
            }
        }
    }
}

// A group leader's business request is still on its way when it asks the
// gateway to add an operator: the reply to the request reaches the leader, and
// the gateway's report of the change waits for its own answer.
TEST_F(BoundaryTest, AdministrationWaitsForItsOwnAnswer) {
    ASSERT_NO_FATAL_FAILURE(Start());
    sdk::Client leader;
    ASSERT_EQ(Login(&leader, "GRP00001", "gl123456"), sdk::kOk) << leader.Error();
    ASSERT_EQ(inst_.SimCtl("delay 700 41").rfind("ok", 0), 0u);

    ReqHead business = leader.MakeReqHead("DEMO_DOMAIN", "QUERY", "01");
    ASSERT_EQ(leader.Send("40", business, sdk::MemoryData("ping")), sdk::kOk);
    // The operator body, field by field: Name 40, GroupCode 8, UserCode 8,
    // PasswordDigest 32, Reference 10, OldDigest 32, NewDigest 32, three extras
    // of 8, Mark 1, ServiceDomain 16, ServiceName 16, ServiceType 2, Option 3, Level 1.
    const std::string body = Pad("Raced operator", 40) + Pad("GRP00001", 8) + Pad("OPRACE01", 8) +
                             sdk::PasswordDigest("race1234") + Pad("", 10) + Pad("", 32) + Pad("", 32) + Pad("", 24) +
                             " " + Pad("", 16) + Pad("", 16) + Pad("", 2) + Pad("", 3) + " ";
    ASSERT_EQ(body.size(), 225u);
    ReqHead admin = leader.MakeReqHead("GATE_MANAGER", "OPERATOR_MANAGER", "03");
    ASSERT_EQ(leader.Send("E6", admin, sdk::MemoryData(body)), sdk::kOk);

    bool got_business = false, got_admin = false;
    for (int i = 0; i < 2; ++i) {
        sdk::Message m;
        ASSERT_EQ(leader.Receive(&m, 20000), sdk::kOk) << leader.Error();
        if (!strcmp(m.type, "41")) {
            got_business = true;
            EXPECT_EQ(std::string(m.rep.ClientTransId), std::string(business.ClientTransId));
            std::string data;
            ASSERT_EQ(m.ReadData(&data), 1);
            EXPECT_NE(data.find("ping"), std::string::npos) << data;
        } else {
            got_admin = true;
            EXPECT_STREQ(m.type, "E7");
            EXPECT_EQ(m.Retcode(), "0000") << m.NoteUtf8();
        }
    }
    EXPECT_TRUE(got_business && got_admin);
    inst_.SimCtl("clear");
    sdk::Client added;
    EXPECT_EQ(Login(&added, "OPRACE01", "race1234"), sdk::kOk) << added.Error();
}

// A user whose stored digest is blank cannot be logged into with a response
// over blanks (what anyone who knows the code could send).
TEST_F(BoundaryTest, BlankStoredDigestIsRefused) {
    std::string pin = inst_.Env("GATE_PIN");
    pin.resize(8, ' ');
    UserDirectory* dir = NewUserDirectory(inst_.Env("GATE_PATH").c_str());
    ASSERT_NE(dir, nullptr);
    TableKey key;
    MakeTableKey(pin.c_str(), &key);
    LoadTable(dir, kUserTable, key);
    auto* u = static_cast<UserRecord*>(calloc(1, sizeof(UserRecord)));
    snprintf(u->Name, sizeof u->Name, "%-40s", "Blank password");
    snprintf(u->GroupCode, sizeof u->GroupCode, "GRP00001");
    snprintf(u->UserCode, sizeof u->UserCode, "OPBLANK1");
    snprintf(u->Reference, sizeof u->Reference, "%-10s", "");
    snprintf(u->PasswordDigest, sizeof u->PasswordDigest, "%32s", "");
    for (char* f : {u->Extra1, u->Extra2, u->Extra3}) snprintf(f, 9, "%-8s", "");
    u->Mark = ' ';
    ASSERT_GT(AddRecord(dir, kUserTable, u), 0);
    ASSERT_GT(SaveTable(dir, kUserTable, key), 0);
    FreeUserDirectory(dir);
    ASSERT_NO_FATAL_FAILURE(Start());

    EXPECT_EQ(RawLogin(port_, "127.0.0.1", "OPBLANK1", std::string(32, ' ')), "");
    EXPECT_NE(inst_.GateLog().find("no valid password stored for user OPBLANK1"), std::string::npos);
    // A user with a proper digest still logs in the same way.
    EXPECT_EQ(RawLogin(port_, "127.0.0.1", "OP000002", sdk::PasswordDigest("op223456")), "reply");
}

// Guessing one user's password from one address is slowed, then locked out for
// that user, while another user logs in from another address meanwhile.
TEST_F(BoundaryTest, PasswordGuessingIsSlowedAndLockedOut) {
    SetGateDword(inst_, "LoginFailDelayMs", 100);
    SetGateDword(inst_, "LoginFailDelayMaxMs", 400);
    SetGateDword(inst_, "LoginFailLockCount", 5);
    SetGateDword(inst_, "LoginLockSeconds", 120);
    ASSERT_NO_FATAL_FAILURE(Start());

    const std::string wrong = sdk::PasswordDigest("guess000");
    for (int i = 0; i < 5; ++i) EXPECT_EQ(RawLogin(port_, "127.0.0.2", "OP000001", wrong), "") << i;
    // Locked: even the right password is refused now, from any address it has
    // not logged in from before.
    EXPECT_EQ(RawLogin(port_, "127.0.0.2", "OP000001", sdk::PasswordDigest("op123456")), "");
    sdk::Client locked;
    EXPECT_NE(Login(&locked, "OP000001", "op123456"), sdk::kOk);
    // Another user is not held up.
    sdk::Client other;
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(Login(&other, "OP000002", "op223456"), sdk::kOk) << other.Error();
    EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count(), 5);

    const std::string log = inst_.GateLog();
    EXPECT_NE(log.find("login failed: path=client user=OP000001 peer=127.0.0.2 failures=1"), std::string::npos) << log;
    EXPECT_NE(log.find("user=OP000001 peer=127.0.0.2 failures=5 locked=user-unfamiliar for=120s"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find(sdk::PasswordDigest("guess000")), std::string::npos);
}

// A stop while clients are still logging in ends them too, at once, and frees
// what the sessions share only after the last of them is gone (under
// AddressSanitizer a use after free would end the gateway with an error).
TEST_F(BoundaryTest, StopEndsSessionsThatAreStillLoggingIn) {
    ASSERT_NO_FATAL_FAILURE(Start());
    std::vector<int> waiting;
    for (int i = 0; i < 5; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port_));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        char challenge[16];
        ASSERT_EQ(recv(fd, challenge, sizeof challenge, MSG_WAITALL), 16);
        waiting.push_back(fd);
    }
    sdk::Client op;
    ASSERT_EQ(Login(&op, "OP000001", "op123456"), sdk::kOk) << op.Error();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(gate_->Stop(60), 0);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count(), 15);
    for (int fd : waiting) {
        char c;
        EXPECT_LE(recv(fd, &c, 1, 0), 0);  // closed by the gateway
        close(fd);
    }
    const std::string log = inst_.GateLog();
    EXPECT_EQ(log.find("end NO.29"), std::string::npos);
    EXPECT_NE(log.find("Service is ended! Thank you use TarnGate!"), std::string::npos);
    gate_.reset();
}

}  // namespace
}  // namespace tarn::e2e
