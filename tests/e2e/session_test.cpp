// Client sessions through the real gateway: the gateway manager logs in on the
// local port, lists the sessions, and logs out; a header in two pieces, a
// silent client and an oversized login are handled.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "engine/pelt.h"
#include "gateway/proto/wire.h"
#include "gateway/proto/fields.h"
#include "gateway/directory/tables.h"
#include "platform/registry.h"
#include "tests/e2e/running_gate.h"
#include "tests/support/client_frames.h"
#include "tests/support/procs.h"
#include "tests/support/raw_client.h"
#include "tests/support/text.h"

namespace tarn::e2e {
namespace {

using test::Pad;
using test::PasswordDigest;

// The shared raw client, whose writes must all go through: a login written from
// the protocol's tables, then enciphered frames.
class Client : public test::RawClient {
public:
    using RawClient::RawClient;
    void Write(const std::string& s) { ASSERT_TRUE(RawClient::Write(s)); }
    void Send(const std::string& body) { ASSERT_TRUE(RawClient::Send(body)); }

    static std::string Request(const char* type, const char* domain, const char* name, const char* stype,
                               const std::string& data = "", const char* op = "", char sig = '0') {
        char size[16];
        snprintf(size, sizeof size, "%09zu", data.size());
        return std::string(type) + Pad("T1", 16) + Pad("C1", 10) + Pad(domain, 16) + Pad(name, 16) + Pad(stype, 2) +
               Pad("", 8) + Pad(op, 8) + size + std::string(1, sig) + Pad("", 40) + data;
    }
};

// The gate-log line of a signature made for a client.
std::string SignedLine(const std::string& user, const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < n; ++i) {
        char two[3];
        snprintf(two, sizeof two, "%02x", md[i]);
        hex += two;
    }
    return "DoCliSignData: signed for user=" + user +
           " peer=127.0.0.1 length=" + std::to_string(data.size()) + " sha256=" + hex + "\r\n";
}

std::string Today() {
    char today[9];
    time_t now = time(nullptr);
    strftime(today, sizeof today, "%Y%m%d", localtime(&now));
    return today;
}

class SessionTest : public RunningGateTest {
protected:
    void SetUp() override {
        RegKey key;
        std::string err;
        ASSERT_EQ(key.Open(inst_.Env("TARN_REGISTRY"), "SOFTWARE\\TARN2000", true, &err), kRegOk);
        key.SetDword("LoginTimeout", 3);
        ASSERT_NO_FATAL_FAILURE(StartSimAndGate());
        local_ = port_ + 1;
        SetFzxyDir(inst_.dir.path() + "/");
    }
    int local_ = 0;
};

TEST_F(SessionTest, ManagerLogsInListsSessionsAndLogsOut) {
    Client c(local_);
    ASSERT_TRUE(c.connected());
    std::string reply = c.Login(inst_.Env("GATE_USER"), inst_.Env("GATE_PASSWORD"));
    ASSERT_EQ(reply.size(), 128u) << inst_.GateLog();
    EXPECT_EQ(reply.substr(0, 3), "E1S");
    EXPECT_EQ(reply[2 + 47], '\2');  // kind 2, the gateway manager
    EXPECT_NE(inst_.GateLog().find("网关管理员登录成功"), std::string::npos);

    // A second manager session, then the list shows both (70 bytes each).
    Client d(local_);
    ASSERT_EQ(d.Login(inst_.Env("GATE_USER"), inst_.Env("GATE_PASSWORD")).substr(0, 3), "E1S");
    c.Send(Client::Request("E6", "GATE_MANAGER", "ONLINE", "01"));
    std::string list = c.Receive();
    ASSERT_GE(list.size(), 128u);
    EXPECT_EQ(list.substr(0, 2), "E7");
    EXPECT_EQ(list.substr(62, 4), "0000");
    EXPECT_EQ(list.substr(66, 9), "000000140");
    EXPECT_EQ(list.size(), 128u + 140u);

    // Information "18" and status "19".
    c.Send(Client::Request("E6", "GATE_MANAGER", "OPERATOR_MANAGER", "18"));
    std::string info = c.Receive();
    EXPECT_EQ(info.substr(66, 9), "000000009");
    EXPECT_EQ(info.substr(128), "1.60.00 3");
    c.Send(Client::Request("E6", "GATE_MANAGER", "OPERATOR_MANAGER", "19"));
    std::string status = c.Receive();
    ASSERT_EQ(status.size(), 128u + 47u);
    char today[9];
    time_t now = time(nullptr);
    strftime(today, sizeof today, "%Y%m%d", localtime(&now));
    EXPECT_EQ(status.substr(128, 9), "1.60.00 3");
    EXPECT_EQ(status.substr(145, 8), today);
    EXPECT_EQ(status.substr(153, 20), Pad("soft", 20));
    EXPECT_EQ(status.substr(173, 2), "10");  // a certificate of the new kind, extended rights off
    c.Send(Client::Request("E6", "gate_manager", "ONLINE", "01"));
    EXPECT_EQ(c.Receive().substr(62, 4), "EA01");  // the domain is compared exactly
    c.Send(Client::Request("E6", "GATE_MANAGER", "NOSUCH", "01"));
    std::string bad = c.Receive();
    EXPECT_EQ(bad.substr(62, 4), "EA02");

    // Unknown gateway message types get EEO1; logout gets E3 and ends the session.
    c.Send(Client::Request("EZ", "GATE_MANAGER", "X", "01"));
    EXPECT_EQ(c.Receive().substr(62, 4), "EEO1");
    // The logout replies carry a head blank in every field, RETCODE, DataSize and
    // SigFlag included.
    c.Send(Client::Request("E2", "", "", ""));
    EXPECT_EQ(c.Receive(), "E3" + std::string(126, ' '));
    EXPECT_TRUE(WaitFor([&] { return inst_.GateLog().find("Operator logout!") != std::string::npos; }, 10));
    Client e(local_);
    ASSERT_FALSE(e.Login(inst_.Env("GATE_USER"), inst_.Env("GATE_PASSWORD")).empty());
    e.Send(Client::Request("EA", "", "", ""));
    EXPECT_EQ(e.Receive(), "EB" + std::string(126, ' '));
    EXPECT_TRUE(WaitFor([&] { return inst_.GateLog().find("Server logout!") != std::string::npos; }, 10));
}

TEST_F(SessionTest, HeaderInPiecesSilentClientAndOversizedLogin) {
    // The login header in two pieces still logs in.
    {
        Client c(local_);
        std::string challenge = c.Read(16);
        ASSERT_EQ(challenge.size(), 16u);
        std::string digest = PasswordDigest(inst_.Env("GATE_PASSWORD"));
        std::string body = "E0" + Pad(inst_.Env("GATE_USER"), 8) +
                           test::LoginResponse(digest, challenge) + Pad("", 86);
        std::string frame = test::FrameHeader(128, '0', 128) + body;
        c.Write(frame.substr(0, 5));
        usleep(200 * 1000);
        c.Write(frame.substr(5));
        std::string reply = c.Read(test::kFrameHeadLen + 136);
        EXPECT_EQ(reply.size(), size_t(test::kFrameHeadLen + 136)) << "the login went through";
    }
    // A client that sends nothing is let go after LoginTimeout (3 s here).
    {
        Client c(local_);
        ASSERT_EQ(c.Read(16).size(), 16u);
        std::string rest = c.Read(1, 10);
        EXPECT_TRUE(rest.empty());  // closed without a reply
    }
    // A login frame announcing more than 4096 bytes is refused at once.
    {
        Client c(local_);
        ASSERT_EQ(c.Read(16).size(), 16u);
        c.Write(test::FrameHeader(100000, '0', 100000));
        EXPECT_TRUE(c.Read(1, 10).empty());
        EXPECT_NE(inst_.GateLog().find("login frame refused: BodyLen=100000"), std::string::npos);
    }
    // A wrong manager password: closed without reply bytes after the challenge.
    {
        Client c(local_);
        EXPECT_EQ(c.Login(inst_.Env("GATE_USER"), "wrongpw"), "");
        EXPECT_NE(inst_.GateLog().find("网关管理员密码无效!"), std::string::npos);
    }
}

bool OpensWith(const std::string& bytes, const std::string& pin) {
    unsigned char out[4096];
    int n = sizeof out;
    return PELT_PasswordDecrypt(Pad(pin, 8).c_str(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                int(bytes.size()), out, &n) == 1;
}

TEST_F(SessionTest, PinChangeAndItsRollBack) {
    Client c(local_);
    ASSERT_EQ(c.Login(inst_.Env("GATE_USER"), inst_.Env("GATE_PASSWORD")).substr(0, 3), "E1S");
    const std::string pin = inst_.Env("GATE_PIN");
    auto change = [&](const std::string& old_pin, const std::string& new_pin) {
        c.Send(Client::Request("E6", "GATE_MANAGER", "PIN_SERVICE", "00", Pad(old_pin, 8) + Pad(new_pin, 8)));
        return c.Receive().substr(62, 4);
    };
    EXPECT_EQ(change("99999999", "87654321"), "E113");

    // A key file that cannot be decrypted: refused, the PIN file stays as it was.
    const std::string key_rel = "Tarn2000/ssl/soft/signkey.der", pin_rel = "Tarn2000/Data/GatePin.dat";
    const std::string key = inst_.dir.Read(key_rel), pin_file = inst_.dir.Read(pin_rel);
    inst_.dir.Write(key_rel, std::string(100, 'x'));
    EXPECT_EQ(change(pin, "87654321"), "EEEE");
    EXPECT_EQ(inst_.dir.Read(pin_rel), pin_file);
    inst_.dir.Write(key_rel, key);

    EXPECT_EQ(change(pin, "87654321"), "0000");
    EXPECT_TRUE(OpensWith(inst_.dir.Read(pin_rel), "87654321"));
    EXPECT_FALSE(OpensWith(inst_.dir.Read(pin_rel), pin));
    EXPECT_TRUE(OpensWith(inst_.dir.Read(key_rel), "87654321"));
    // Only the gateway manager may change it; the data part must be 16 bytes.
    c.Send(Client::Request("E6", "GATE_MANAGER", "PIN_SERVICE", "00", "short"));
    EXPECT_EQ(c.Receive().substr(62, 4), "E111");
    // DataSize is a number: "16" followed by blanks is 16 as well (the withdrawn
    // type "01" answers after the size check).
    std::string spaced = Client::Request("E6", "GATE_MANAGER", "PIN_SERVICE", "01", Pad("", 16));
    spaced.replace(2 + 16 + 10 + 16 + 16 + 2 + 8 + 8, 9, "16       ");
    c.Send(spaced);
    EXPECT_EQ(c.Receive().substr(62, 4), "E888");
}

// Operators from the local directory: one with a right for every service, one
// with none. Their table files are written before the gateway starts.
class OperatorSessionTest : public SessionTest {
protected:
    void SetUp() override {
        std::string gate = inst_.Env("GATE_PATH");
        UserDirectory* dir = NewUserDirectory(gate.c_str());
        for (const char* code : {"OP000001", "OP000002"}) {
            auto* u = static_cast<UserRecord*>(calloc(1, sizeof(UserRecord)));
            snprintf(u->Name, sizeof u->Name, "%-40s", "Demo operator");
            snprintf(u->GroupCode, sizeof u->GroupCode, "GRP00001");
            snprintf(u->UserCode, sizeof u->UserCode, "%s", code);
            snprintf(u->Reference, sizeof u->Reference, "%-10s", "");
            snprintf(u->PasswordDigest, sizeof u->PasswordDigest, "%s",
                     PasswordDigest("op123456").c_str());
            for (char* f : {u->Extra1, u->Extra2, u->Extra3}) snprintf(f, 9, "%-8s", "");
            u->Mark = ' ';
            ASSERT_GT(AddRecord(dir, kUserTable, u), 0);
        }
        auto* r = static_cast<UserRightRecord*>(calloc(1, sizeof(UserRightRecord)));
        snprintf(r->GroupCode, sizeof r->GroupCode, "GRP00001");
        snprintf(r->UserCode, sizeof r->UserCode, "OP000001");
        snprintf(r->ServiceDomain, sizeof r->ServiceDomain, "*ALL            ");
        snprintf(r->ServiceName, sizeof r->ServiceName, "****************");
        snprintf(r->ServiceType, sizeof r->ServiceType, "**");
        snprintf(r->Option, sizeof r->Option, "001");
        r->Level = '1';
        ASSERT_GT(AddRecord(dir, kUserRightTable, r), 0);
        TableKey key;
        MakeTableKey(Pad(inst_.Env("GATE_PIN"), 8).c_str(), &key);
        ASSERT_EQ(SaveTable(dir, kUserTable, key), 2);
        ASSERT_EQ(SaveTable(dir, kUserRightTable, key), 1);
        FreeUserDirectory(dir);
        SessionTest::SetUp();
        client_ = atoi(inst_.Env("GATE_PORT").c_str());
    }
    int client_ = 0;
};

// Signing is no way round the rights check: data that is a business request is
// signed only for a session that may send that request; other data is signed
// for anyone, and each signature made is in the gate log.
TEST_F(OperatorSessionTest, SigningARequestNeedsItsRight) {
    Client all(client_), none(client_);
    ASSERT_EQ(all.Login("OP000001", "op123456").substr(0, 3), "E1S") << inst_.GateLog();
    ASSERT_EQ(none.Login("OP000002", "op123456").substr(0, 3), "E1S") << inst_.GateLog();
    struct Case {
        Client* who;
        const char* user;
        std::string data;
        const char* retcode;
    };
    const Case cases[] = {
        {&none, "OP000002",
         Client::Request("40", "DEMO_DOMAIN", "ECHO", "01", "pay 100", "OP000002"), "E001"},
        {&none, "OP000002", Client::Request("60", "DEMO_DOMAIN", "ECHO", "01", "", "OP000002"),
         "E001"},
        {&all, "OP000001",
         Client::Request("40", "DEMO_DOMAIN", "ECHO", "01", "pay 100", "OP000001"), "0000"},
        {&none, "OP000002", "a contract, no request", "0000"},
        {&none, "OP000002", "41" + std::string(200, ' '), "0000"},  // a reply is no request
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.user) + " " + k.data.substr(0, 2));
        k.who->Send(
            Client::Request("E6", "GATE_MANAGER", "OPERATOR_MANAGER", "20", k.data, k.user));
        const std::string r = k.who->Receive();
        ASSERT_GE(r.size(), 128u) << inst_.GateLog();
        EXPECT_EQ(r.substr(0, 2), "E7");
        EXPECT_EQ(r.substr(62, 4), k.retcode);
        const bool signed_ = std::string(k.retcode) == "0000";
        EXPECT_EQ(r.size(), signed_ ? 256u : 128u);  // no signature with a refusal
        EXPECT_EQ(inst_.GateLog().find(SignedLine(k.user, k.data)) != std::string::npos, signed_);
    }
    EXPECT_EQ(inst_.dir.Read("Tarn2000/Log/" + Today() + "SigIndex.dat").size(), 3u * 57u);
}

TEST_F(OperatorSessionTest, RequestsTravelToTheServerAndRightsAreChecked) {
    Client c(client_);
    std::string reply = c.Login("op000001", "op123456");  // codes are case-blind
    ASSERT_EQ(reply.substr(0, 3), "E1S") << inst_.GateLog();
    EXPECT_NE(inst_.GateLog().find("操作员登录成功"), std::string::npos);
    c.Send(Client::Request("40", "DEMO_DOMAIN", "ECHO", "01", "hello, central server", "op000001"));
    std::string r = c.Receive();
    ASSERT_GE(r.size(), 128u) << inst_.GateLog();
    EXPECT_EQ(r.substr(0, 2), "41");
    EXPECT_EQ(r.substr(62, 4), "0000");
    EXPECT_EQ(r.substr(128), "hello, central server");
    EXPECT_EQ(c.last_flag(), '0');
    // Replies the server sent compressed (over 4096 and over 16384 bytes) reach
    // the client expanded, so their flag says '0', not the server's '1' or '2'.
    for (size_t n : {6000, 40000}) {
        std::string data(n, 'x');
        for (size_t i = 0; i < n; ++i) data[i] = char('a' + i * 7 % 26);
        c.Send(Client::Request("40", "DEMO_DOMAIN", "ECHO", "01", data, "op000001"));
        r = c.Receive();
        EXPECT_EQ(r.substr(128), data) << n;
        EXPECT_EQ(c.last_flag(), '0') << n;
    }

    Client d(client_);
    ASSERT_EQ(d.Login("OP000002", "op123456").substr(0, 3), "E1S");
    d.Send(Client::Request("40", "DEMO_DOMAIN", "ECHO", "01", "no right", "OP000002"));
    r = d.Receive();
    EXPECT_EQ(r.substr(0, 2), "41");
    EXPECT_EQ(r.substr(62, 4), "E001");
    EXPECT_EQ(r.substr(76, 17), "该操作员无此权限!");

    // A request naming another operator is dropped without a reply.
    c.Send(Client::Request("40", "DEMO_DOMAIN", "ECHO", "01", "not mine", "OP000002"));
    EXPECT_EQ(c.Receive(2), "");
    EXPECT_NE(inst_.GateLog().find("无效的用户名:OperatorId=OP000002"), std::string::npos);
    // Signed on demand: the simulator checks the gateway's signature.
    c.Send(Client::Request("40", "DEMO_DOMAIN", "ECHO", "01", "signed", "op000001", '1'));
    r = c.Receive();
    EXPECT_EQ(r.substr(62, 4), "0000") << r;
    EXPECT_TRUE(WaitFor([&] { return inst_.dir.Read("sim/requests.log").find(" 1 ok ") != std::string::npos; }, 5))
        << inst_.dir.Read("sim/requests.log");

    // A signed reply is verified, logged and handed on; one without its signature is refused.
    ASSERT_NE(inst_.SimCtl("mode SIGNED sign").find("ok"), std::string::npos);
    ASSERT_NE(inst_.SimCtl("mode NOSIG nosig").find("ok"), std::string::npos);
    c.Send(Client::Request("40", "DEMO_DOMAIN", "SIGNED", "01", "please sign", "op000001"));
    r = c.Receive();
    EXPECT_EQ(r.substr(62, 4), "0000") << r;
    EXPECT_EQ(r.size(), 128u + 11u + 128u);  // the signature travels on to the client
    char today[9];
    time_t now = time(nullptr);
    strftime(today, sizeof today, "%Y%m%d", localtime(&now));
    std::string index = inst_.dir.Read(std::string("Tarn2000/Log/") + today + "SigIndex.dat");
    EXPECT_EQ(index.size(), 57u);
    c.Send(Client::Request("40", "DEMO_DOMAIN", "NOSIG", "01", "x", "op000001"));
    r = c.Receive();
    EXPECT_EQ(r.substr(0, 2), "41");
    EXPECT_EQ(r.substr(62, 4), "E111");
    EXPECT_EQ(r.substr(76, 17), "网关签名标志出错!");

    // Wrong password and unknown users are closed without a reply.
    Client e(client_);
    EXPECT_EQ(e.Login("OP000001", "badpass1"), "");
    Client f(client_);
    EXPECT_EQ(f.Login("NOBODY01", "op123456"), "");
}

// The demo directory that tarn-provision writes: a service program registers
// only for the service its right names; three sessions give a 210-byte list.
TEST_F(SessionTest, ServiceRegistrationAndThreeSessionList) {
    const int client = atoi(inst_.Env("GATE_PORT").c_str());
    Client svc(client);
    std::string reply = svc.Login("SV000001", "sv123456", "E8", Pad("DEMO_DOMAIN", 16) + Pad("DEMO_SERVICE", 16) + "SVCPROG 1.00.00");
    ASSERT_EQ(reply.substr(0, 3), "E9S") << inst_.GateLog();
    EXPECT_EQ(reply[2 + 47], '\3');
    // A service program's answer too short for a head is dropped here; "56" is
    // not one of its answers and goes to the server as it is, unsigned.
    svc.Send("41" + std::string(50, ' '));
    EXPECT_TRUE(WaitFor([&] { return inst_.GateLog().find("无效的PKGSIZE长度:52!") != std::string::npos; }, 5))
        << inst_.GateLog();
    svc.Send(Client::Request("56", "DEMO_DOMAIN", "DEMO_SERVICE", "01", "abc", "SV000001", '1'));
    EXPECT_TRUE(WaitFor([&] { return inst_.dir.Read("sim/halvor.log").find("message type 56 of 131 bytes") != std::string::npos; }, 5))
        << inst_.dir.Read("sim/halvor.log");

    Client other(client);
    EXPECT_EQ(other.Login("SV000001", "sv123456", "E8", Pad("DEMO_DOMAIN", 16) + Pad("OTHER_SERVICE", 16)), "");
    EXPECT_TRUE(WaitFor([&] { return inst_.GateLog().find("无权注册服务![DEMO_DOMAIN     ],[OTHER_SERVICE   ]") != std::string::npos; }, 5))
        << inst_.GateLog();

    Client op(client);
    ASSERT_EQ(op.Login("OP000001", "op123456").substr(0, 3), "E1S");
    Client mgr(local_);
    ASSERT_EQ(mgr.Login(inst_.Env("GATE_USER"), inst_.Env("GATE_PASSWORD")).substr(0, 3), "E1S");
    mgr.Send(Client::Request("E6", "GATE_MANAGER", "ONLINE", "01"));
    std::string list = mgr.Receive();
    EXPECT_EQ(list.substr(66, 9), "000000210");
    ASSERT_EQ(list.size(), 128u + 210u);
    // Newest first: the manager, the operator, the service program.
    EXPECT_EQ(list.substr(128, 8), Pad(inst_.Env("GATE_USER"), 8));
    EXPECT_EQ(list.substr(198, 8), "OP000001");
    EXPECT_EQ(list.substr(268, 8), "SV000001");
    // Ending the operator's session by its SessionId.
    const std::string id = list.substr(198 + 61, 8);
    mgr.Send(Client::Request("E6", "GATE_MANAGER", "ONLINE", "02", id));
    EXPECT_EQ(mgr.Receive().substr(62, 4), "0000");
    EXPECT_TRUE(WaitFor([&] { return inst_.GateLog().find("End Thread is Happend!") != std::string::npos; }, 15));
    mgr.Send(Client::Request("E6", "GATE_MANAGER", "ONLINE", "02", "NOSUCHID"));
    EXPECT_EQ(mgr.Receive().substr(62, 4), "EF00");
}

TEST_F(SessionTest, GroupLeaderAndTheOtherRefusals) {
    const int client = atoi(inst_.Env("GATE_PORT").c_str());
    Client leader(client);
    std::string reply = leader.Login("GRP00001", "gl123456");
    ASSERT_EQ(reply.substr(0, 3), "E1S") << inst_.GateLog();
    EXPECT_EQ(reply[2 + 47], '\1');
    leader.Send(Client::Request("40", "DEMO_DOMAIN", "ECHO", "01", "from the leader", "GRP00001"));
    EXPECT_EQ(leader.Receive().substr(128), "from the leader");
    leader.Send(Client::Request("40", "OTHER_DOMAIN", "ECHO", "01", "x", "GRP00001"));
    std::string r = leader.Receive();
    EXPECT_EQ(r.substr(62, 4), "E001");
    EXPECT_EQ(r.substr(76, 30), "组长不能做业务,请用操作员登录!");

    Client as_service(client);  // a group code registering as a service program
    EXPECT_EQ(as_service.Login("GRP00001", "gl123456", "E8", Pad("DEMO_DOMAIN", 16) + Pad("DEMO_SERVICE", 16)), "");
    Client stranger(local_);  // the manager's port takes only the gateway user
    EXPECT_EQ(stranger.Login("OP000001", "op123456"), "");
    EXPECT_TRUE(WaitFor([&] {
        std::string log = inst_.GateLog();
        return log.find("无效的MSGTYPE\r\n") != std::string::npos &&
               log.find("网关管理员必须是和网点代码一致!\r\n") != std::string::npos;
    }, 5)) << inst_.GateLog();
}

TEST_F(SessionTest, SignedRepliesOfTwoSessionsTileTheSignatureLog) {
    ASSERT_NE(inst_.SimCtl("mode SIGNED sign").find("ok"), std::string::npos);
    const int client = atoi(inst_.Env("GATE_PORT").c_str());
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (const char* who : {"OP000001", "OP000002"}) {
        threads.emplace_back([&, who] {
            Client c(client);
            if (c.Login(who, !strcmp(who, "OP000001") ? "op123456" : "op223456").substr(0, 3) != "E1S") return;
            for (int i = 0; i < 5; ++i) {
                c.Send(Client::Request("40", "DEMO_DOMAIN", "SIGNED", "01", std::string(100 + i * 37, 'a' + i), who));
                if (c.Receive().substr(62, 4) == "0000") ++ok;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 10);
    char today[9];
    time_t now = time(nullptr);
    strftime(today, sizeof today, "%Y%m%d", localtime(&now));
    std::string index = inst_.dir.Read(std::string("Tarn2000/Log/") + today + "SigIndex.dat");
    std::string data = inst_.dir.Read(std::string("Tarn2000/Log/") + today + "SigData.dat");
    ASSERT_EQ(index.size(), 10u * 57u);
    long expect = 0;
    for (size_t i = 0; i < 10; ++i) {
        long offset = atol(index.substr(i * 57 + 39, 9).c_str()), length = atol(index.substr(i * 57 + 48, 9).c_str());
        EXPECT_EQ(offset, expect) << i;
        expect = offset + length;
    }
    EXPECT_EQ(size_t(expect), data.size());
}

// DoCliSignData: the gateway signs a client's data with its key; the signature
// checks out with the gateway certificate.
TEST_F(SessionTest, SignsDataForTheClient) {
    Client c(atoi(inst_.Env("GATE_PORT").c_str()));
    ASSERT_EQ(c.Login("OP000001", "op123456").substr(0, 3), "E1S");
    const std::string data = "contract text to be signed";
    c.Send(Client::Request("E6", "GATE_MANAGER", "OPERATOR_MANAGER", "20", data, "OP000001"));
    std::string r = c.Receive();
    ASSERT_EQ(r.size(), 128u + 128u) << inst_.GateLog();
    EXPECT_EQ(r.substr(62, 4), "0000");
    EXPECT_EQ(r.substr(66, 9), "000000128");
    unsigned char info[PELT_CERTINFO_LEN];
    ASSERT_EQ(PELT_GetCertInfo((inst_.dir / "Tarn2000/ssl/soft/signcert.der").c_str(), 0, info), 1);
    int result = 0;
    EXPECT_EQ(PELT_Verify(PELT_VERIFY_ALG, info, reinterpret_cast<const unsigned char*>(data.data()), int(data.size()),
                          reinterpret_cast<const unsigned char*>(r.data()) + 128, 128, &result),
              1);
    EXPECT_EQ(result, 1);
    // The signature is on record: a gate-log line with the signed bytes' digest,
    // and an entry in the signature logs (the request's head and data, then the
    // signature) whose index names it.
    EXPECT_TRUE(WaitFor(
        [&] { return inst_.GateLog().find(SignedLine("OP000001", data)) != std::string::npos; }, 5))
        << inst_.GateLog();
    const std::string index = inst_.dir.Read("Tarn2000/Log/" + Today() + "SigIndex.dat"),
                      entries = inst_.dir.Read("Tarn2000/Log/" + Today() + "SigData.dat");
    ASSERT_EQ(index.size(), 57u);
    EXPECT_EQ(index.substr(14, 16), Pad("T1", 16));
    EXPECT_EQ(index.substr(39, 18), "000000000000000282");  // offset 0, DataSize + 256
    ASSERT_EQ(entries.size(), 282u);
    EXPECT_EQ(entries.substr(0, 2), "E6");
    EXPECT_EQ(entries.substr(128, data.size()), data);
    EXPECT_EQ(entries.substr(128 + data.size()), r.substr(128));
}

TEST_F(SessionTest, StopEndsTenLoggedInSessions) {
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 10; ++i) {
        clients.push_back(std::make_unique<Client>(local_));
        ASSERT_EQ(clients.back()->Login(inst_.Env("GATE_USER"), inst_.Env("GATE_PASSWORD")).substr(0, 3), "E1S");
    }
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(gate_->Stop(60), 0);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(s, 20.0);  // each session notices within its 5-second wait
    std::string log = inst_.GateLog();
    size_t ended = 0;
    for (size_t p = log.find("End Thread is Happend!"); p != std::string::npos; p = log.find("End Thread is Happend!", p + 1))
        ++ended;
    EXPECT_EQ(ended, 10u);
    EXPECT_NE(log.find("No Threads in Gate!"), std::string::npos);
    gate_.reset();
}

}  // namespace
}  // namespace tarn::e2e
