// Client library and tarnctl against a fake gateway peer: login and its key,
// refusals, round trips of 1 KiB and 5 MiB, pushed requests, gateway services,
// time-outs, hostile frames, and the command line's JSON output.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <ostream>
#include <vector>

#include "gateway/proto/fzxy_buf.h"
#include "sdk/tarn_client.h"
#include "tests/sdk/fake_gateway.h"
#include "tests/support/procs.h"
#include "tests/support/tempdir.h"
#include "tests/support/text.h"
#include "tools/tarnctl/env_file.h"

namespace {

using namespace tarn::sdk;
using fake::Join;
using fake::Record;
using fake::Split;
using tarn::RepHead;
using tarn::ReqHead;
using tarn::test::Md5Hex;
using tarn::test::Md5Raw;
using tarn::test::Pad;
using tarn::test::RunShell;
using tarn::test::TrimRight;
using tarn::test::U8;

// The 10 s default matches the fake peer's own read waits, so neither side gives up first in the
// ordinary tests.
ClientOptions Opts(int port, int io_timeout_ms = 10000) {
    ClientOptions o;
    o.port = port;
    o.io_timeout_ms = io_timeout_ms;
    return o;
}

// These defaults are the credentials the fake checks with Login("op123456").
LoginRequest Op(const std::string& user = "OP000001", const std::string& password = "op123456") {
    LoginRequest r;
    r.user = user;
    r.password = password;
    return r;
}

// A reply head that copies the request's identifying fields.
std::string ReplyHead(const Record& req, const std::string& retcode, size_t data_size,
                      const std::string& note = "", char sigflag = '0') {
    // DataSize is nine zero-padded digits, so 210 becomes "000000210"; the 16-byte buffer leaves
    // room for the NUL.
    char ds[16];
    snprintf(ds, sizeof ds, "%09zu", data_size);
    Record rep{{"TransId", req.at("TransId")},
               {"ClientTransId", req.at("ClientTransId")},
               {"ServiceDomain", req.at("ServiceDomain")},
               {"ServiceName", req.at("ServiceName")},
               {"ServiceType", req.at("ServiceType")},
               {"RETCODE", retcode},
               {"DataSize", ds},
               {"SigFlag", std::string(1, sigflag)},
               {"Note1", note}};
    return Join(fake::kRepHead, rep);
}

// Answers a logout "E2" with "E3" (all blank), as the gateway does.
void AnswerLogout(fake::Peer& p, std::string* seen = nullptr) {
    std::string body;
    if (!p.ReadBody(&body)) return;
    if (seen) *seen = body.substr(0, 2);
    // A service logout "EA" gets "EB", any other type gets "E3"; 126 spaces make the usual
    // 128-byte body.
    p.SendBody((body.substr(0, 2) == "EA" ? "EB" : "E3") + std::string(126, ' '));
}

TEST(SdkLoginMath, AgreesWithIndependentDigests) {
    // Lower-case user (kept as typed) and the all-NUL challenge of a failed generator.
    const std::string challenge(16, '\0');
    const unsigned char* ch = reinterpret_cast<const unsigned char*>(challenge.data());
    // The password is space-padded to 8 before hashing, so "op12" is digested as "op12    ". The
    // response hashes the hex digest followed by all 16 challenge bytes, NULs included. The key is
    // the raw MD5 of response, user padded to 8, challenge and digest.
    const std::string digest = PasswordDigest("op12");
    EXPECT_EQ(digest, Md5Hex("op12    "));
    const std::string response = ChallengeResponse(digest, ch);
    EXPECT_EQ(response, Md5Hex(digest + challenge));
    unsigned char key[16];
    DeriveSessionKey(response, "op0001", ch, digest, key);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(key), 16),
              Md5Raw(response + "op0001  " + challenge + digest));
}

TEST(SdkLogin, SucceedsWithAgreeingKeysAndLogsOut) {
    Record login;
    std::string type, logout;
    bool accepted = false;
    // The script runs on the listener's thread, so the captured results are read only after
    // gw.Join().
    fake::FakeGateway gw([&](fake::Peer& p) {
        accepted = p.Login("op123456", 0, &login, &type);
        if (accepted) AnswerLogout(p, &logout);  // decrypting "E2" proves the keys agree
    });
    Client c;
    ASSERT_EQ(c.Connect(Opts(gw.port())), kOk) << c.Error();
    LoginResult r;
    ASSERT_EQ(c.Login(Op("op000001"), &r), kOk) << c.Error();
    EXPECT_EQ(r.type, "E1");
    EXPECT_EQ(r.flag, 'S');
    EXPECT_EQ(r.session_id, "12345678");
    EXPECT_EQ(r.gate_user, "GATE0001");
    EXPECT_EQ(r.version, "0.1");
    EXPECT_EQ(r.kind, 0);
    EXPECT_EQ(r.text, "welcome");
    EXPECT_EQ(c.Logout(), kOk) << c.Error();
    EXPECT_FALSE(c.Connected());
    gw.Join();
    EXPECT_TRUE(accepted);
    // "E0" is the plain operator login, and Extra opens with the client's 15-character
    // identification.
    EXPECT_EQ(type, "E0");
    EXPECT_EQ(login["UserName"], "op000001");
    EXPECT_EQ(login["Extra"].substr(0, 15), "TARNSDK11.00.00");
    EXPECT_EQ(logout, "E2");
}

// How the gateway turns a login down: it closes without a reply (wrong password),
// or answers 'F' in plain or on the encrypted channel (server refused).
enum class Refusal { WrongPassword, PlainReply, EncryptedReply };
// The array is indexed by the enum's value, so its order must follow the declaration of Refusal.
std::string RefusalName(const ::testing::TestParamInfo<Refusal>& info) {
    static const char* const names[] = {"WrongPassword", "PlainReply", "EncryptedReply"};
    return names[int(info.param)];
}
// gtest prints the parameter through this; the index 0 is only there to build a TestParamInfo.
void PrintTo(Refusal r, std::ostream* os) {
    *os << RefusalName({r, 0});
}

class SdkLoginRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(SdkLoginRefusal, IsReportedAsRefusedWithItsText) {
    const Refusal mode = GetParam();
    // With WrongPassword the client's response was made from "wrong", so CheckAndDeriveKey fails
    // and the script returns, closing the socket with no reply. The other two modes derive the key
    // and send an 'F' reply, plain or encrypted.
    fake::FakeGateway gw([&](fake::Peer& p) {
        std::string type;
        Record rec;
        if (!p.SendChallenge() || !p.ReadLogin(&type, &rec)) return;
        if (!p.CheckAndDeriveKey(rec, "op123456")) return;  // closed without a reply
        // Fields not named here (F2 to F7) are written as blanks by Join.
        Record rep{{"Flag", "F"}, {"Kind", " "}, {"Text", "用户口令不正确!"}};
        p.SendBody("E1" + Join(fake::kLoginReply, rep), mode == Refusal::PlainReply);
    });
    Client c;
    ASSERT_EQ(c.Connect(Opts(gw.port())), kOk);
    LoginResult r;
    EXPECT_EQ(c.Login(Op("OP000001", mode == Refusal::WrongPassword ? "wrong" : "op123456"), &r),
              kRefused);
    EXPECT_FALSE(c.LoggedIn());
    EXPECT_FALSE(c.Connected());
    if (mode == Refusal::WrongPassword) {
        EXPECT_NE(c.Error().find("closed the connection without a reply"), std::string::npos)
            << c.Error();
    } else {
        EXPECT_EQ(r.flag, 'F');
        EXPECT_EQ(r.text, U8(u8"用户口令不正确!"));
        EXPECT_NE(c.Error().find(U8(u8"用户口令不正确!")), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, SdkLoginRefusal,
                         ::testing::Values(Refusal::WrongPassword, Refusal::PlainReply,
                                           Refusal::EncryptedReply),
                         RefusalName);

struct RoundTripCase {
    size_t size;
    bool sign;
};
void PrintTo(const RoundTripCase& c, std::ostream* os) {
    *os << c.size << (c.sign ? " bytes, signed" : " bytes");
}

// The frame directory points into the temporary directory for each case and back to /tmp/
// afterwards, so the end of the test can check that no temporary file is left.
class SdkRoundTrip : public ::testing::TestWithParam<RoundTripCase> {
  protected:
    void SetUp() override { tarn::SetFzxyDir(tmp_.path() + "/"); }
    void TearDown() override { tarn::SetFzxyDir("/tmp/"); }
    tarn::test::TempDir tmp_;
};

TEST_P(SdkRoundTrip, RequestAndReplyCrossTheChannelWhole) {
    const RoundTripCase tc = GetParam();
    std::string data(tc.size, '\0');
    // A varying pattern catches chunks that are misplaced or repeated: byte 0 is 7, byte 1 is 138,
    // byte 2 is 269 & 0xff = 13.
    for (size_t i = 0; i < data.size(); ++i) data[i] = char((i * 131 + 7) & 0xff);
    std::string expect_reply = data;
    // The fake answers with each byte XOR 0x5a, so the expected reply is computed the same way
    // here.
    for (char& ch : expect_reply) ch = char(ch ^ 0x5a);
    const std::string sig(128, 'S');

    std::string seen_type, seen_data;
    Record seen_head;
    fake::FakeGateway gw([&](fake::Peer& p) {
        if (!p.Login("op123456")) return;
        std::string body;
        if (!p.ReadBody(&body, 20000)) return;
        seen_type = body.substr(0, 2);
        seen_head = Split(fake::kReqHead, body.substr(2, 126));
        seen_data = body.substr(128);
        std::string out = seen_data;
        for (char& ch : out) ch = char(ch ^ 0x5a);
        // With signing, SigFlag is '1' and the 128-byte signature follows the data in the same
        // body.
        p.SendBody("41" + ReplyHead(seen_head, "0000", out.size(), "", tc.sign ? '1' : '0') + out +
                   (tc.sign ? sig : ""));
        AnswerLogout(p);
    });
    Client c;
    ASSERT_EQ(c.Connect(Opts(gw.port(), 20000)), kOk);
    LoginResult r;
    ASSERT_EQ(c.Login(Op(), &r), kOk) << c.Error();
    ReqHead h = c.MakeReqHead("DEMO", "DEMO_SERVICE", "01");
    if (tc.sign) h.SigFlag = '1';
    int64_t last_done = 0, last_total = 0, calls = 0;
    Message reply;
    ASSERT_EQ(c.Request("40", h, MemoryData(data), &reply,
                        [&](int64_t d, int64_t t) {
                            last_done = d;
                            last_total = t;
                            ++calls;
                        }),
              kOk)
        << c.Error();
    // The last progress call must report the whole transfer as done.
    EXPECT_EQ(last_done, last_total);
    // Only the 5 MiB case must report progress more than four times.
    if (tc.size > (2u << 20)) {
        EXPECT_GT(calls, 4);
    }
    EXPECT_STREQ(reply.type, "41");
    EXPECT_EQ(reply.data_size, int64_t(tc.size));
    EXPECT_EQ(reply.has_signature, tc.sign);
    std::string got;
    // ReadData and Signature report success as 1, not as a client status code.
    ASSERT_EQ(reply.ReadData(&got), 1);
    EXPECT_TRUE(got == expect_reply);
    if (tc.sign) {
        unsigned char s[128];
        ASSERT_EQ(reply.Signature(s), 1);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(s), 128), sig);
    }
    std::string err;
    ASSERT_EQ(reply.WriteData(tmp_ / "reply.bin", &err), 1) << err;
    EXPECT_TRUE(tmp_.Read("reply.bin") == expect_reply);
    EXPECT_EQ(c.Logout(), kOk);
    gw.Join();

    EXPECT_EQ(seen_type, "40");
    EXPECT_EQ(seen_head["ServiceDomain"], Pad("DEMO", 16));
    EXPECT_EQ(seen_head["ServiceName"], Pad("DEMO_SERVICE", 16));
    EXPECT_EQ(seen_head["UserId"], "OP000001");
    EXPECT_EQ(seen_head["OperatorId"], "OP000001");
    char ds[16];
    snprintf(ds, sizeof ds, "%09zu", tc.size);
    EXPECT_EQ(seen_head["DataSize"], ds);
    EXPECT_EQ(seen_head["SigFlag"], tc.sign ? "1" : "0");
    EXPECT_TRUE(seen_data == data);
    // Large frames went through temporary files, and none is left behind.
    reply.frame.Release();
    size_t left = 0;
    for (const auto& e : std::filesystem::directory_iterator(tmp_.path()))
        left += e.path().filename() != "reply.bin";
    EXPECT_EQ(left, 0u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, SdkRoundTrip,
                         ::testing::Values(RoundTripCase{1024, false},
                                           RoundTripCase{5u << 20, true}),
                         [](const auto& info) {
                             // Only two cases exist, so any size other than 1024 is the signed 5
                             // MiB one.
                             return info.param.size == 1024 ? "OneKiB" : "FiveMiBSigned";
                         });

TEST(SdkPush, ServiceProgramReceivesAServerRequestAndAnswersIt) {
    std::string login_type, logout;
    Record login, answer;
    std::string answer_type, answer_data;
    fake::FakeGateway gw([&](fake::Peer& p) {
        // Kind 3 marks a service program; its login arrives as "E8" and is answered "E9".
        if (!p.Login("sv123456", 3, &login, &login_type)) return;
        Record req{{"TransId", "2025060100000042"},
                   {"ClientTransId", "0000000000"},
                   {"ServiceDomain", "*ALL"},
                   {"ServiceName", "DEMO_SERVICE"},
                   {"ServiceType", "01"},
                   {"UserId", "GATE0001"},
                   {"OperatorId", "HALVOR"},
                   {"DataSize", "000000005"},
                   {"SigFlag", "0"}};
        // DataSize "000000005" matches the five bytes of "hello" that follow the head.
        if (!p.SendBody("40" + Join(fake::kReqHead, req) + "hello")) return;
        std::string body;
        if (!p.ReadBody(&body)) return;
        answer_type = body.substr(0, 2);
        answer = Split(fake::kRepHead, body.substr(2, 126));
        answer_data = body.substr(128);
        AnswerLogout(p, &logout);
    });
    Client c;
    ASSERT_EQ(c.Connect(Opts(gw.port())), kOk);
    LoginRequest lr = Op("SV000001", "sv123456");
    lr.as = LoginAs::Service;
    lr.service_domain = "*ALL";
    lr.service_name = "DEMO_SERVICE";
    LoginResult r;
    ASSERT_EQ(c.Login(lr, &r), kOk) << c.Error();
    EXPECT_EQ(r.type, "E9");
    EXPECT_EQ(r.kind, 3);
    Message m;
    ASSERT_EQ(c.Receive(&m, 5000), kOk) << c.Error();
    EXPECT_TRUE(m.is_request);
    EXPECT_STREQ(m.type, "40");
    EXPECT_STREQ(m.req.TransId, "2025060100000042");
    std::string data;
    ASSERT_EQ(m.ReadData(&data), 1);
    EXPECT_EQ(data, "hello");
    RepHead rep{};
    // The reply head copies the request's identifying fields, so the fake can check TransId on the
    // answer; RETCODE gets the four digits and the terminating NUL.
    memcpy(rep.TransId, m.req.TransId, sizeof rep.TransId);
    memcpy(rep.ClientTransId, m.req.ClientTransId, sizeof rep.ClientTransId);
    memcpy(rep.ServiceDomain, m.req.ServiceDomain, sizeof rep.ServiceDomain);
    memcpy(rep.ServiceName, m.req.ServiceName, sizeof rep.ServiceName);
    memcpy(rep.ServiceType, m.req.ServiceType, sizeof rep.ServiceType);
    memcpy(rep.RETCODE, "0000", 5);
    ASSERT_EQ(c.SendReply("41", rep, MemoryData("HELLO", 5)), kOk) << c.Error();
    EXPECT_EQ(c.Logout(), kOk) << c.Error();
    gw.Join();
    EXPECT_EQ(login_type, "E8");
    // A service login's Extra holds the domain and name padded to 16 each, then the 15-character
    // identification: 16+16+15 = 47.
    EXPECT_EQ(login["Extra"].substr(0, 47),
              Pad("*ALL", 16) + Pad("DEMO_SERVICE", 16) + "TARNSDK11.00.00");
    EXPECT_EQ(answer_type, "41");
    EXPECT_EQ(answer["TransId"], "2025060100000042");
    EXPECT_EQ(answer["RETCODE"], "0000");
    EXPECT_EQ(answer["DataSize"], "000000005");
    EXPECT_EQ(answer_data, "HELLO");
    EXPECT_EQ(logout, "EA");
}

// The gateway manager's services, answered from the service table.
TEST(SdkGateServices, RecordsOfEveryServiceAreReadAndRefusalsExplained) {
    std::vector<std::pair<Record, std::string>> seen;  // head and data of every "E6"
    fake::FakeGateway gw([&](fake::Peer& p) {
        if (!p.Login("gw123456", 2)) return;
        std::string body;
        // Serves requests until the logout "E2" or until a read fails.
        while (p.ReadBody(&body)) {
            const std::string type = body.substr(0, 2);
            if (type == "E2") {
                p.SendBody("E3" + std::string(126, ' '));
                break;
            }
            Record h = Split(fake::kReqHead, body.substr(2, 126));
            const std::string data = body.substr(128);
            seen.push_back({h, data});
            // Services are keyed as the trimmed name, a slash and the type, as in "ONLINE/01".
            const std::string svc = TrimRight(h["ServiceName"]) + "/" + h["ServiceType"];
            std::string out, code = "0000", note;
            if (svc == "ONLINE/01") {
                const char* ids[] = {"11111111", "22222222", "33333333"};
                // Each user is "OP0000" plus the id's first digit twice, so "33333333" gives
                // "OP000033", as list[2] checks.
                for (const char* id : ids)
                    out +=
                        Join(fake::kOnlineRecord, {{"User", std::string("OP0000") + id[0] + id[0]},
                                                   {"LoginTime", "20250601080000"},
                                                   {"LastRequest", "20250601090000"},
                                                   {"Peer", "127.0.0.1"},
                                                   {"Port", "40001"},
                                                   {"SessionId", id}});
            } else if (svc == "ONLINE/02") {
                // Only the SessionId "87654321" is accepted; anything else is refused with EF00
                // and its note.
                if (data != "87654321") code = "EF00", note = "无效的SessionId!";
            } else if (svc == "PIN_SERVICE/00") {
                code = "E113", note = "旧PIN错误!";
            } else if (svc == "OPERATOR_MANAGER/18") {
                // Version padded to 8, then the one-character net type: 9 bytes.
                out = Pad("1.60.00", 8) + "3";
            } else if (svc == "OPERATOR_MANAGER/19") {
                // Version, net type, certificate date, today, device padded to 20, then two
                // one-character flags: 8+1+8+8+20+1+1 = 47 bytes.
                out =
                    Pad("1.60.00", 8) + "3" + "20250101" + "20250601" + Pad("soft", 20) + "1" + "0";
            } else {
                code = "EA02", note = "无效的业务名!";
            }
            p.SendBody("E7" + ReplyHead(h, code, out.size(), note) + out);
        }
    });
    Client c;
    ASSERT_EQ(c.Connect(Opts(gw.port())), kOk);
    LoginResult r;
    ASSERT_EQ(c.Login(Op("GATE0001", "gw123456"), &r), kOk) << c.Error();

    Message m;
    ASSERT_EQ(c.GateService("ONLINE", "01", DataSource(), &m), kOk) << c.Error();
    // 210 = 3 records of 70 bytes; the frame adds its 17-byte header (4+1+4+8) and the 128-byte
    // type and head.
    EXPECT_EQ(m.data_size, 210);
    EXPECT_EQ(m.frame.GetSize(), 17 + 128 + 210);
    std::vector<OnlineSession> list;
    // ListSessions sends a second ONLINE/01 request and parses the same three records.
    ASSERT_EQ(c.ListSessions(&list), kOk) << c.Error();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].session_id, "11111111");
    EXPECT_EQ(list[2].user, "OP000033");
    EXPECT_EQ(list[1].login_time, "20250601080000");
    EXPECT_EQ(list[1].last_request, "20250601090000");
    EXPECT_EQ(list[1].peer_address, "127.0.0.1");
    EXPECT_EQ(list[1].peer_port, "40001");

    EXPECT_EQ(c.KillSession("87654321"), kOk) << c.Error();
    EXPECT_EQ(c.KillSession("1234"), kRefused);
    EXPECT_NE(c.Error().find(U8(u8"EF00: 无效的SessionId!")), std::string::npos) << c.Error();
    EXPECT_EQ(c.ChangePin("11111111", "2222"), kRefused);
    EXPECT_NE(c.Error().find(U8(u8"E113: 旧PIN错误!")), std::string::npos) << c.Error();
    EXPECT_EQ(c.ChangePin("123456789", "1"),
              kFailed);  // never sent: a PIN has 8 characters at most

    GatewayInfo gi;
    ASSERT_EQ(c.GetInfo(&gi), kOk) << c.Error();
    EXPECT_EQ(gi.version, "1.60.00");
    EXPECT_EQ(gi.net_type, '3');
    GatewayStatus gs;
    ASSERT_EQ(c.GetStatus(&gs), kOk) << c.Error();
    EXPECT_EQ(gs.cert_date, "20250101");
    EXPECT_EQ(gs.today, "20250601");
    EXPECT_EQ(gs.device, "soft");
    EXPECT_EQ(gs.new_cert, '1');
    EXPECT_EQ(gs.ext_ftp_right, '0');
    EXPECT_EQ(c.Logout(), kOk);
    gw.Join();

    // Seven requests reached the fake: two listings, two kills, one PIN change, info and status.
    // The second ChangePin never left the client.
    ASSERT_EQ(seen.size(), 7u);
    for (auto& [h, data] : seen) {
        // Every gateway service goes to the domain GATE_MANAGER, padded to 16.
        EXPECT_EQ(h["ServiceDomain"], "GATE_MANAGER    ");
        EXPECT_EQ(h["OperatorId"], "GATE0001");
        char ds[16];
        snprintf(ds, sizeof ds, "%09zu", data.size());
        EXPECT_EQ(h["DataSize"], ds);
    }
    EXPECT_EQ(seen[3].second, "1234    ");                   // the SessionId, 8 characters
    EXPECT_EQ(seen[4].second, "11111111" + Pad("2222", 8));  // old and new PIN, 8 each
    EXPECT_EQ(seen[5].first["ServiceName"], "OPERATOR_MANAGER");
    EXPECT_EQ(seen[5].first["ServiceType"], "18");
}

// A peer that stops talking: every wait ends within the I/O time-out.
enum class Silence { BeforeChallenge, AfterRequest, MidFrame };
// Indexed by the enum's value, so the order must follow the declaration of Silence.
std::string SilenceName(const ::testing::TestParamInfo<Silence>& info) {
    static const char* const names[] = {"BeforeChallenge", "AfterRequest", "MidFrame"};
    return names[int(info.param)];
}
void PrintTo(Silence m, std::ostream* os) {
    *os << SilenceName({m, 0});
}

class SdkTimeout : public ::testing::TestWithParam<Silence> {};

TEST_P(SdkTimeout, EveryWaitEndsAtTheTimeout) {
    const Silence mode = GetParam();
    // BeforeChallenge never sends the challenge; AfterRequest logs in, reads the request and never
    // answers; MidFrame sends only the first 5 of the 17 header bytes.
    fake::FakeGateway gw([&](fake::Peer& p) {
        std::string ignored;
        if (mode != Silence::BeforeChallenge) {
            if (!p.Login("op123456") || !p.ReadBody(&ignored)) return;
            // Body length 0x88 (136) and flag '0', and then nothing, so the client stalls inside
            // the header.
            if (mode == Silence::MidFrame) p.SendAll(std::string("\0\0\0\x88", 4) + "0");
        }
        // The socket stays open, so the client sees silence rather than a close; this returns when
        // the client closes or after 10 s.
        p.RecvAll(1, &ignored, 10000);  // until the client gives up and closes
    });
    auto t0 = std::chrono::steady_clock::now();
    {
        // The inner scope closes the client before the clock is read, which also ends the fake's
        // wait.
        Client c;
        ASSERT_EQ(c.Connect(Opts(gw.port(), 300)), kOk);
        LoginResult r;
        if (mode == Silence::BeforeChallenge) {
            EXPECT_EQ(c.Login(Op(), &r), kFailed);
        } else {
            ASSERT_EQ(c.Login(Op(), &r), kOk) << c.Error();
            Message m;
            EXPECT_EQ(c.Request("40", c.MakeReqHead("DEMO", "DEMO_SERVICE", "01"),
                                MemoryData("x", 1), &m),
                      kFailed);
        }
        EXPECT_NE(c.Error().find("time-out"), std::string::npos) << c.Error();
    }
    // Well under the fake's 10 s wait, so the client's 300 ms I/O time-out, not the peer, ended
    // every wait.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    gw.Join();
}

INSTANTIATE_TEST_SUITE_P(Modes, SdkTimeout,
                         ::testing::Values(Silence::BeforeChallenge, Silence::AfterRequest,
                                           Silence::MidFrame),
                         SilenceName);

// Frames a hostile or broken peer may send instead of a reply.
struct HostileCase {
    const char* name;
    uint32_t body_len, plain_len;  // 0: a proper encrypted frame with a lying DataSize
    const char* why;
};
void PrintTo(const HostileCase& c, std::ostream* os) {
    *os << c.name;
}

class SdkHostile : public ::testing::TestWithParam<HostileCase> {};

TEST_P(SdkHostile, FrameIsRefusedWithoutAllocatingOrCrashing) {
    const HostileCase hc = GetParam();
    fake::FakeGateway gw([&](fake::Peer& p) {
        std::string body;
        if (!p.Login("op123456") || !p.ReadBody(&body)) return;
        // Body length 0 selects a properly encrypted reply whose head claims 999 bytes of data
        // while only ten follow.
        if (hc.body_len == 0) {
            Record h = Split(fake::kReqHead, body.substr(2, 126));
            std::string head = ReplyHead(h, "0000", 999);
            p.SendBody("41" + head + "only ten b");
        } else {
            // Hand-made header: big-endian body length, flag '0', big-endian plain length, eight
            // spaces, then 200 bytes that form no valid body.
            uint32_t b = htonl(hc.body_len), q = htonl(hc.plain_len);
            p.SendAll(std::string(reinterpret_cast<char*>(&b), 4) + "0" +
                      std::string(reinterpret_cast<char*>(&q), 4) + "        " +
                      std::string(200, 'x'));
        }
        std::string ignored;
        // Keeps the connection open for up to 5 s, so the client's error comes from the frame and
        // not from a close.
        p.RecvAll(1, &ignored, 5000);
    });
    Client c;
    ASSERT_EQ(c.Connect(Opts(gw.port(), 2000)), kOk);
    LoginResult r;
    ASSERT_EQ(c.Login(Op(), &r), kOk);
    Message m;
    EXPECT_EQ(c.Request("40", c.MakeReqHead("DEMO", "DEMO_SERVICE", "01"), MemoryData("x", 1), &m),
              kFailed);
    EXPECT_NE(c.Error().find(hc.why), std::string::npos) << c.Error();
    c.Close();
    gw.Join();
}

INSTANTIATE_TEST_SUITE_P(
    Frames, SdkHostile,
    ::testing::Values(HostileCase{"HugeBodyLen", 0xFFFFFFF0u, 0xFFFFFFE8u, "above the ceiling"},
                      HostileCase{"LengthsDisagree", 136, 1000, "malformed frame header"},
                      HostileCase{"DataSizeBeyondFrame", 0, 0, "does not fit"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- tarnctl ------------------------------------------------------------------

// A small JSON reader for the tool's output.
struct Json {
    // Only the member that matches kind carries the value.
    enum Kind { Null, Bool, Num, Str, Arr, Obj } kind = Null;
    bool b = false;
    double n = 0;
    std::string s;
    std::vector<Json> a;
    std::map<std::string, Json> o;
};

// Recursive descent that advances i past the value it reads and returns false on malformed input.
// It reads objects, arrays, strings, true, false and numbers.
bool ParseJson(const std::string& t, size_t& i, Json* out) {
    auto ws = [&] {
        while (i < t.size() && isspace(static_cast<unsigned char>(t[i]))) ++i;
    };
    ws();
    if (i >= t.size()) return false;
    char ch = t[i];
    if (ch == '{' || ch == '[') {
        const bool obj = ch == '{';
        out->kind = obj ? Json::Obj : Json::Arr;
        ++i;
        ws();
        // An empty container closes at once: "{}" or "[]".
        if (i < t.size() && t[i] == (obj ? '}' : ']')) return ++i, true;
        for (;;) {
            Json key, val;
            // In an object each entry must be a string key followed by ':'; the comma expression
            // skips white space before the colon test.
            if (obj && (!ParseJson(t, i, &key) || key.kind != Json::Str ||
                        (ws(), i >= t.size() || t[i++] != ':')))
                return false;
            if (!ParseJson(t, i, &val)) return false;
            if (obj)
                out->o[key.s] = val;
            else
                out->a.push_back(val);
            ws();
            if (i < t.size() && t[i] == ',') {
                ++i;
                continue;
            }
            // After a value, anything but ',' must be the closing bracket of the same kind, or the
            // parse fails.
            return i < t.size() && t[i++] == (obj ? '}' : ']');
        }
    }
    if (ch == '"') {
        out->kind = Json::Str;
        for (++i; i < t.size() && t[i] != '"'; ++i) {
            if (t[i] == '\\' && ++i < t.size() && t[i] == 'u') {
                out->s += char(std::stoi(t.substr(i + 1, 4), nullptr, 16));
                i += 4;
            } else {
                out->s += t[i];
            }
        }
        // False when the closing quote is missing; otherwise i moves past it.
        return i++ < t.size();
    }
    if (t.compare(i, 4, "true") == 0 || t.compare(i, 5, "false") == 0) {
        out->kind = Json::Bool;
        out->b = t[i] == 't';
        i += out->b ? 4 : 5;
        return true;
    }
    size_t used = 0;
    out->kind = Json::Num;
    // std::stod reports in used how many characters it consumed, and i advances by that count.
    out->n = std::stod(t.substr(i), &used);
    i += used;
    return used > 0;
}

std::string Tarnctl() {
    // TARN_BUILD_DIR chooses the build tree; without it the path is relative to the working
    // directory.
    return std::string(getenv("TARN_BUILD_DIR") ? getenv("TARN_BUILD_DIR") : ".") + "/bin/tarnctl";
}

TEST(SdkTarnctl, HelpListsEveryCommand) {
    std::string out;
    ASSERT_EQ(RunShell(Tarnctl() + " --help", &out), 0);
    for (const char* word : {"Usage: tarnctl", "login", "send", "sessions", "kill", "pin change",
                             "info", "status", "--json", "TARN_PASSWORD"})
        EXPECT_NE(out.find(word), std::string::npos) << word;
    // An unknown command must exit with status 2.
    EXPECT_EQ(RunShell(Tarnctl() + " frobnicate 2>/dev/null", &out), 2);
}

TEST(SdkTarnctl, SessionsAsManagerFromTheEnvFileInJson) {
    Record login;
    fake::FakeGateway gw([&](fake::Peer& p) {
        // Kind 2 is the gateway manager's login, which tarnctl makes from GATE_USER and
        // GATE_PASSWORD in the file.
        if (!p.Login("gw123456", 2, &login)) return;
        std::string body;
        if (!p.ReadBody(&body)) return;
        Record h = Split(fake::kReqHead, body.substr(2, 126));
        std::string out;
        for (const char* id : {"10000001", "10000002", "10000003"})
            out += Join(fake::kOnlineRecord, {{"User", "OP000001"},
                                              {"LoginTime", "20250601080000"},
                                              {"LastRequest", "20250601090000"},
                                              {"Peer", "127.0.0.1"},
                                              {"Port", "40001"},
                                              {"SessionId", id}});
        p.SendBody("E7" + ReplyHead(h, "0000", out.size()) + out);
        AnswerLogout(p);
    });
    tarn::test::TempDir dir;
    // The manager's port is GATE_PORT + 1; user and password come from the file.
    const std::string env =
        dir.Write("provision.env", "TARN_ROOT='" + dir.path() +
                                       "'\nGATE_USER='GATE0001'\n"
                                       "GATE_PASSWORD='gw123456'\nGATE_PORT='" +
                                       std::to_string(gw.port() - 1) +
                                       "'\nDEMO_USERS='OP000001:op123456:GRP00001:0'\n");
    std::string out;
    // TARN_PASSWORD is removed from the environment, so the password can come only from the env
    // file.
    ASSERT_EQ(
        RunShell("env -u TARN_PASSWORD " + Tarnctl() + " --env " + env + " --json sessions", &out),
        0)
        << out;
    gw.Join();
    EXPECT_EQ(login["UserName"], "GATE0001");
    Json j;
    size_t i = 0;
    ASSERT_TRUE(ParseJson(out, i, &j)) << out;
    ASSERT_EQ(j.kind, Json::Obj);
    EXPECT_TRUE(j.o["ok"].b);
    // The count field is a JSON number and is parsed as a double.
    EXPECT_EQ(j.o["count"].n, 3);
    ASSERT_EQ(j.o["sessions"].a.size(), 3u);
    EXPECT_EQ(j.o["sessions"].a[2].o["session_id"].s, "10000003");
    EXPECT_EQ(j.o["sessions"].a[0].o["peer_port"].s, "40001");
}

TEST(SdkTarnctl, EnvFileFollowsShellQuoting) {
    std::map<std::string, std::string> v;
    std::string err;
    // A'x'\''y' joins two single-quoted parts around an escaped quote, giving x'y. Double quotes
    // allow \" escapes, an unquoted value ends at " #", and '' gives an empty value.
    ASSERT_EQ(
        tarn::ctl::ParseEnvText(
            "# comment\nA='x'\\''y'\nexport B=\"q \\\"r\\\"\"\nC=plain # note\n\nD=''\n", &v, &err),
        1)
        << err;
    EXPECT_EQ(v["A"], "x'y");
    EXPECT_EQ(v["B"], "q \"r\"");
    EXPECT_EQ(v["C"], "plain");
    EXPECT_EQ(v["D"], "");
    // An unclosed quote makes the parse fail with 0.
    EXPECT_EQ(tarn::ctl::ParseEnvText("E='open\n", &v, &err), 0);
    tarn::ctl::DemoUser du;
    // Entries are user:password:group:kind separated by spaces; "sv000001" matches "SV000001", and
    // an empty group still parses.
    ASSERT_TRUE(tarn::ctl::FindDemoUser("OP000001:op123456:GRP00001:0 SV000001:sv123456::3",
                                        "sv000001", &du));
    EXPECT_EQ(du.password, "sv123456");
    EXPECT_EQ(du.kind, 3);
}

}  // namespace
