// Directory synchronisation with the central server: the records the gateway
// sends (checked against field tables written here), the reading of each reply
// from an in-process server over a TLS socket pair, the version comparison and
// the refresh of the table files.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "gateway/proto/fields.h"
#include "gateway/core/util.h"
#include "gateway/directory/sync.h"
#include "gateway/directory/tables.h"
#include "gateway/core/gatelog.h"
#include "gateway/serverlink/ssl_io.h"
#include "tests/support/tempdir.h"
#include "tests/support/tls_pair.h"
#include "tools/provision/pki.h"

namespace tarn {
namespace {

// ---- Wire records as the server side sees them ----

// A text field of `width` characters, space-padded.
std::string F(const std::string& text, size_t width) {
    // Width counts bytes: the text is cut to width, then padded, so F("abc", 5) is "abc  " and
    // F("abcdef", 3) is "abc".
    std::string s = text.substr(0, width);
    s.resize(width, ' ');
    return s;
}

// The 296-byte change record, field by field.
struct ChangeFields {
    // The fields in wire order; x1, x2 and x3 are the three 8-byte extras, and the closing 40-byte
    // field is checked in ParseChange rather than kept.
    std::string lead, gate, kind, op, name, remark, user, group, ref, digest, x1, x2, x3;
    // Single-byte fields stay '\0' when a record kind leaves them unset.
    char mark = 0;
    std::string domain, svc, type, option;
    char level = 0;
    std::string folder, mask, flags;
};

ChangeFields ParseChange(const std::string& w) {
    EXPECT_EQ(w.size(), 296u);
    // The widths add up to 296: 18 bytes of lead, gate code, kind and operation, then 278 bytes of
    // payload.
    static const int widths[] = {6, 8, 2, 2, 40, 15, 8, 8, 10, 32, 8, 8, 8, 1, 16, 16, 2, 3, 1, 8, 50, 4, 40};
    std::vector<std::string> f;
    size_t at = 0;
    for (int n : widths) {
        f.push_back(w.substr(at, size_t(n)));
        at += size_t(n);
    }
    // Fields 13 and 18 are one byte wide and are kept as chars (mark and level); field 22 is not
    // stored.
    ChangeFields c{f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9], f[10], f[11], f[12], f[13][0],
                   f[14], f[15], f[16], f[17], f[18][0], f[19], f[20], f[21]};
    // The last 40 bytes must be blank for every kind.
    EXPECT_EQ(f[22], std::string(40, ' '));
    return c;
}

// A ServerUserRecord of the server's copy.
std::string ServerRecord(const std::string& kind, const std::string& name, const std::string& user,
                         const std::string& group, const std::string& digest, const std::string& domain = "",
                         const std::string& svc = "", const std::string& type = "", char level = 0) {
    // The server's 288-byte layout is the change record's layout with the 6-byte lead, the gate
    // code and the operation replaced by one 8-byte field. Option, folder, mask, flags and mark
    // are fixed here, so tests can see them carried into the tables. A level of 0 puts a NUL byte
    // on the wire.
    std::string r = F("SRV", 8) + F(kind, 2) + F(name, 40) + F("remark", 15) + F(user, 8) + F(group, 8) +
                    F("REF1", 10) + F(digest, 32) + F("", 24) + std::string(1, 'M') + F(domain, 16) + F(svc, 16) +
                    F(type, 2) + F("001", 3) + std::string(1, level) + F("MBOX", 8) + F("*.txt", 50) + F("1100", 4) +
                    F("", 40);
    EXPECT_EQ(r.size(), 288u);
    return r;
}

// One 96-byte hall answer record; the result code becomes four digits, so 12 is sent as "0012".
std::string WsyytRepWire(int code, const std::string& text, char level = 'A', const std::string& domain = "D") {
    char c[8];
    snprintf(c, sizeof c, "%04d", code);
    std::string r = F("G1", 8) + F("U1", 8) + std::string(1, 'x') + std::string(1, level) + F(domain, 16) +
                    F("NAME", 16) + F("01", 2) + c + F(text, 40);
    EXPECT_EQ(r.size(), 96u);
    return r;
}

// The reply body: "41", the 126-byte reply head and the data. data_size < 0
// puts the data's own length into DataSize.
std::string Reply(const std::string& retcode, const std::string& note, const std::string& data,
                  long data_size = -1) {
    char size[16];
    // DataSize is nine digits, so 96 becomes "000000096". Passing a size that differs from data's
    // length announces more data than is sent, which is how tests cut a reply short.
    snprintf(size, sizeof size, "%09ld", data_size < 0 ? long(data.size()) : data_size);
    // The first 16 bytes, "T1", fill the TransId slot; Serve overwrites them with the request's
    // TransId. The 16+10+16+16+2+4+9+1+52 bytes make up the 126.
    std::string head = F("T1", 16) + F("1000000001", 10) + F("HALVOR", 16) + F("TARN_MANAGER", 16) + F("xx", 2) +
                       F(retcode, 4) + size + "0" + F(note, 52);
    EXPECT_EQ(head.size(), 126u);
    return "41" + head + data;
}

// ---- An in-process server on the far end of a TLS socket pair ----

class SyncServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        signal(SIGPIPE, SIG_IGN);  // as the gateway does: a closed peer is an error, not a signal
        // One key and certificate serve every test of the suite, and they are freed in
        // TearDownTestSuite.
        key_ = pki::NewRsaKey(1024);
        cert_ = pki::IssueCert({.common_name = "HALVOR", .server = true}, key_, nullptr, nullptr);
    }
    static void TearDownTestSuite() {
        X509_free(cert_);
        EVP_PKEY_free(key_);
    }
    void SetUp() override {
        // The gateway writes its log under Log and its table and version files under Data, so both
        // directories must exist before anything runs.
        SetFzxyDir(dir_.path() + "/");
        mkdir((dir_ / "Log").c_str(), 0700);
        mkdir((dir_ / "Data").c_str(), 0700);
        SetGateLogConsole(false);
        SetGateLogPath((dir_.path() + "/").c_str());
        OpenGateLog((dir_ / "Log/TarnGate.log").c_str());
        SetSslReadWaitLimit(25);  // a silent peer fails the read in 5 s at most
        ASSERT_TRUE(tls_.Open(cert_, key_));
        // The gateway side uses the client TLS end on fds[0]; the server thread works on
        // tls_.server and fds[1].
        link_.Ssl = tls_.client;
        link_.Sock = tls_.fds[0];
        snprintf(link_.SessionId, sizeof link_.SessionId, "S0000001");
        snprintf(link_.GateCode, sizeof link_.GateCode, "TG000001");
        snprintf(link_.UserName, sizeof link_.UserName, "TG000001");
    }
    void TearDown() override {
        // Finish joins the server thread before the TLS pair is closed, so the thread never uses a
        // freed connection.
        Finish();
        tls_.Close();
        CloseGateLog();
        SetGateLogConsole(true);
        SetSslReadWaitLimit(0);
        // Drops OpenSSL errors queued by the deliberate failures, so they do not show up in the
        // next test.
        ERR_clear_error();
    }

    // Serves frames: every "22" gets a TransId (or the refusal in transid_retcode),
    // every other frame the body `answer` returns for it; an empty answer closes.
    void Serve(std::function<std::string(const std::string& body)> answer) {
        // answer is copied into the thread; this gives the thread tls_, requests_, strays_ and
        // transid_retcode_.
        thread_ = std::thread([this, answer] {
            while (true) {
                unsigned char h[9];
                // A frame head is 9 bytes: a 4-byte big-endian body length, a '0' byte, and four
                // bytes that the reader skips. The writers below repeat the length there.
                if (!ReadAll(h, 9)) return;
                uint32_t len;
                memcpy(&len, h, 4);
                len = ntohl(len);
                // Any other flag byte, or a length over 1 MiB, ends the server, and the gateway's
                // next read then fails.
                if (h[4] != '0' || len > (1u << 20)) return;
                std::string body(len, '\0');
                if (!ReadAll(body.data(), len)) return;
                std::string out;
                // A "22" asks for a TransId. The "23" answer is 2+8+4+16+1+4+93 = 128 bytes, and
                // its text is blank only when the refusal code is "0000".
                if (body.compare(0, 2, "22") == 0) {
                    out = "23" + F("", 8) + F(transid_retcode_, 4) + F("TID0000000000001", 16) + "0" + F("", 4) +
                          F(transid_retcode_ == "0000" ? "" : "no numbers today", 93);
                } else {
                    // Only bodies other than "22" are recorded, so the indexes of requests_ count
                    // business requests only.
                    requests_.push_back(body);
                    out = answer(body);
                    // Shutting down both TLS and the socket makes the gateway's pending read fail
                    // instead of waiting out its limit.
                    if (out.empty()) {
                        SSL_shutdown(tls_.server);
                        shutdown(tls_.fds[1], SHUT_RDWR);
                        return;
                    }
                    // A server answers with the request's TransId.
                    if (out.compare(0, 2, "41") == 0 && out.size() >= 18 && body.size() >= 18)
                        out.replace(2, 16, body, 2, 16);
                }
                // Frames meant for the link's client that the server sends first.
                for (const std::string& stray : strays_) {
                    // Strays use the same 9-byte head as answers.
                    uint32_t n = htonl(uint32_t(stray.size()));
                    std::string frame(reinterpret_cast<char*>(&n), 4);
                    frame += '0';
                    frame.append(reinterpret_cast<char*>(&n), 4);
                    frame += stray;
                    if (SSL_write(tls_.server, frame.data(), int(frame.size())) !=
                        int(frame.size()))
                        return;
                }
                // Each stray is sent only once, ahead of the first answer written after it was
                // queued, even when that answer is the "23" to a "22".
                strays_.clear();
                uint32_t n = htonl(uint32_t(out.size()));
                std::string frame(reinterpret_cast<char*>(&n), 4);
                frame += '0';
                frame.append(reinterpret_cast<char*>(&n), 4);
                frame += out;
                if (SSL_write(tls_.server, frame.data(), int(frame.size())) != int(frame.size()))
                    return;
            }
        });
    }
    bool ReadAll(void* p, size_t n) {
        size_t got = 0;
        while (got < n) {
            int r = SSL_read(tls_.server, static_cast<char*>(p) + got, int(n - got));
            if (r <= 0) return false;
            got += size_t(r);
        }
        return true;
    }
    // Hangs up the gateway's end and waits for the server to finish, so that
    // the requests it received can be read.
    void Finish() {
        shutdown(tls_.fds[0], SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
    }

    static EVP_PKEY* key_;
    static X509* cert_;
    test::TempDir dir_;
    test::TlsSocketPair tls_;  // the link's client end and the server's end
    ServerLink link_{};
    std::thread thread_;
    // Written by the server thread; tests read it only after Finish has joined that thread.
    std::vector<std::string> requests_;
    std::string transid_retcode_ = "0000";
    std::vector<std::string> strays_;  // sent once, before the next answer
    // The gateway writes its result or error text here.
    char text_[kSyncTextLen] = "";
};
EVP_PKEY* SyncServer::key_;
X509* SyncServer::cert_;

// ---- Records the gateway builds ----

TEST(SyncRecords, EveryKindFillsOnlyItsOwnFields) {
    GroupRecord g{};
    snprintf(g.Name, sizeof g.Name, "营业部一组");
    snprintf(g.Remark, sizeof g.Remark, "remark");
    snprintf(g.GroupCode, sizeof g.GroupCode, "G001");
    snprintf(g.Reference, sizeof g.Reference, "REF");
    // "%032d" with 7 gives 31 zeros and a 7, a full 32-character digest.
    snprintf(g.PasswordDigest, sizeof g.PasswordDigest, "%032d", 7);
    snprintf(g.Extra1, sizeof g.Extra1, "E1");
    g.Mark = '1';
    UserRightRecord ur{};
    snprintf(ur.GroupCode, sizeof ur.GroupCode, "G001");
    snprintf(ur.UserCode, sizeof ur.UserCode, "OP01");
    snprintf(ur.ServiceDomain, sizeof ur.ServiceDomain, "DOM");
    snprintf(ur.ServiceName, sizeof ur.ServiceName, "SVC");
    snprintf(ur.ServiceType, sizeof ur.ServiceType, "01");
    snprintf(ur.Option, sizeof ur.Option, "001");
    ur.Level = 'S';
    FileRightRecord fr{};
    snprintf(fr.OwnerCode, sizeof fr.OwnerCode, "OWN1");
    snprintf(fr.Folder, sizeof fr.Folder, "MBOX");
    snprintf(fr.FileMask, sizeof fr.FileMask, "*.dbf");
    snprintf(fr.OpFlags, sizeof fr.OpFlags, "1010");

    // Converts a record to its wire form, expects exactly USERINFO_LEN bytes, and splits the
    // result into fields.
    auto wire = [](const UserInfoRecord& r) {
        char w[USERINFO_LEN];
        EXPECT_EQ(ConvertFields(kUserInfoRecordToWire, &r, sizeof r, w, sizeof w), USERINFO_LEN);
        return ParseChange(std::string(w, sizeof w));
    };
    UserInfoRecord r;
    UserInfoForGroup(&r, "TG000001", kOpAdd, g);
    ChangeFields c = wire(r);
    EXPECT_EQ(c.lead, "000001");
    EXPECT_EQ(c.gate, "TG000001");
    // A group gives kind "01"; adding gives operation "01".
    EXPECT_EQ(c.kind + c.op, "0101");
    EXPECT_EQ(c.name, F("营业部一组", 40));
    EXPECT_EQ(c.remark, F("remark", 15));
    EXPECT_EQ(c.group, F("G001", 8));
    EXPECT_EQ(c.user, F("", 8));
    EXPECT_EQ(c.digest, F(g.PasswordDigest, 32));
    EXPECT_EQ(c.x1, F("E1", 8));
    EXPECT_EQ(c.mark, '1');
    // A group leaves the 16+16+2+3 = 37 bytes of service fields blank.
    EXPECT_EQ(c.domain + c.svc + c.type + c.option, F("", 37));
    EXPECT_EQ(c.level, '\0');

    UserInfoForUserRight(&r, "TG000001", kOpDelete, ur);
    c = wire(r);
    // A user right gives kind "05"; deleting gives operation "03".
    EXPECT_EQ(c.kind + c.op, "0503");
    EXPECT_EQ(c.user + c.group, F("OP01", 8) + F("G001", 8));
    EXPECT_EQ(c.domain + c.svc + c.type + c.option, F("DOM", 16) + F("SVC", 16) + "01001");
    EXPECT_EQ(c.level, 'S');
    // A right carries no name, remark, reference or digest: 40+15+10+32 = 97 blank bytes.
    EXPECT_EQ(c.name + c.remark + c.ref + c.digest, F("", 97));
    EXPECT_EQ(c.mark, '\0');

    // The owner of a file right goes to UserCode for a user, GroupCode for a group.
    UserInfoForUserFileRight(&r, "TG000001", kOpChange, fr);
    c = wire(r);
    // A user's file right gives kind "06"; changing gives operation "02".
    EXPECT_EQ(c.kind + c.op, "0602");
    EXPECT_EQ(c.user, F("OWN1", 8));
    EXPECT_EQ(c.group, F("", 8));
    EXPECT_EQ(c.folder + c.mask + c.flags, F("MBOX", 8) + F("*.dbf", 50) + "1010");
    UserInfoForGroupFileRight(&r, "TG000001", kOpAdd, fr);
    c = wire(r);
    // A group's file right gives kind "03".
    EXPECT_EQ(c.kind, "03");
    EXPECT_EQ(c.user, F("", 8));
    EXPECT_EQ(c.group, F("OWN1", 8));
}

TEST(SyncRecords, HallRequestAndDeviceReportLayouts) {
    UserRecord u{};
    snprintf(u.UserCode, sizeof u.UserCode, "OP01");
    snprintf(u.Name, sizeof u.Name, "张三");
    snprintf(u.Reference, sizeof u.Reference, "ACC123");
    snprintf(u.PasswordDigest, sizeof u.PasswordDigest, "%032d", 5);
    UserRightRecord right{};
    snprintf(right.ServiceDomain, sizeof right.ServiceDomain, "WSYYT");
    snprintf(right.ServiceName, sizeof right.ServiceName, "QUERY");
    snprintf(right.ServiceType, sizeof right.ServiceType, "02");
    right.Level = 'B';
    HallRequest h;
    // The hall request is 343 bytes: gate and user codes, reference, name and digest, then three
    // bytes at 176 (a '1', the digit passed in, the right's level), then the service fields, the
    // group code and 120 blank bytes.
    BuildHallRequest(&h, "TG000001", u, '1', u.PasswordDigest, &right, "G001");
    char w[HALL_REQUEST_LEN];
    ASSERT_EQ(ConvertFields(kHallRequestToWire, &h, sizeof h, w, sizeof w), HALL_REQUEST_LEN);
    std::string s(w, sizeof w);
    EXPECT_EQ(s.substr(0, 16), "TG000001OP01    ");
    EXPECT_EQ(s.substr(16, 64), F("ACC123", 64));
    EXPECT_EQ(s.substr(80, 64), F("张三", 64));
    EXPECT_EQ(s.substr(144, 32), F(u.PasswordDigest, 32));
    EXPECT_EQ(s.substr(176, 3), "11B");
    EXPECT_EQ(s.substr(179, 34), F("WSYYT", 16) + F("QUERY", 16) + "02");
    EXPECT_EQ(s.substr(213, 10), F("G001", 10));
    EXPECT_EQ(s.substr(223), F("", 120));

    // Deleting the user: no digest, no level byte.
    BuildHallRequest(&h, "TG000001", u, '5', nullptr, nullptr, "G001");
    ASSERT_EQ(ConvertFields(kHallRequestToWire, &h, sizeof h, w, sizeof w), HALL_REQUEST_LEN);
    s.assign(w, sizeof w);
    EXPECT_EQ(s.substr(144, 32), F("", 32));
    EXPECT_EQ(s.substr(176, 3), std::string("15\0", 3));

    DeviceInfoEx info{};
    memset(info.Text1, 'A', sizeof info.Text1);  // a full text without terminator
    memcpy(info.Text2, "SN-0042", 7);
    memcpy(info.Text3, "MODEL", 5);
    info.Number = 42;
    DeviceInfoRecord d;
    // Device record: gate code 8, name 20, Text1 40, Text2 20, Text3 16, Number as decimal text in
    // 16, then 66 blank bytes, 186 in all. Text1 is copied in full even though it has no
    // terminator.
    BuildDeviceInfoRecord(&d, "TG000001", "soft", info);
    char dw[DEVICEINFO_LEN];
    ASSERT_EQ(ConvertFields(kDeviceInfoRecordToWire, &d, sizeof d, dw, sizeof dw), DEVICEINFO_LEN);
    EXPECT_EQ(std::string(dw, sizeof dw), "TG000001" + F("soft", 20) + std::string(40, 'A') + F("SN-0042", 20) +
                                              F("MODEL", 16) + F("42", 16) + F("", 66));
}

// ---- The version file ----

struct VersionCase {
    const char* name;
    const char* server;
    // With no file, the case tests a path that does not exist.
    const char* file;  // nullptr: no file
    bool download;
};

class VersionCompare : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionCompare, DecidesTheDownload) {
    test::TempDir d;
    const VersionCase& c = GetParam();
    std::string path = d / "UserInfo_Version.dat";
    if (c.file) d.Write("UserInfo_Version.dat", c.file);
    // true means the copy must be downloaded. As the cases show, twenty zeros from the server
    // never download; a missing file or one shorter than 20 bytes always does; otherwise only the
    // first 20 bytes are compared.
    EXPECT_EQ(DirectoryOutOfDate(c.server, path.c_str()), c.download);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VersionCompare,
    ::testing::Values(VersionCase{"TwentyZerosNeverDownload", "00000000000000000000", nullptr, false},
                      VersionCase{"TwentyZerosWithOtherFile", "00000000000000000000", "00000000000000000001", false},
                      VersionCase{"NoFile", "00000000000000000007", nullptr, true},
                      VersionCase{"NineteenBytes", "12345678901234567890", "1234567890123456789", true},
                      VersionCase{"Equal", "00000000000000000007", "00000000000000000007", false},
                      VersionCase{"EqualWithTrailingBytes", "00000000000000000007", "00000000000000000007\n", false},
                      VersionCase{"Differs", "00000000000000000008", "00000000000000000007", true}),
    [](const ::testing::TestParamInfo<VersionCase>& i) { return std::string(i.param.name); });

// ---- Requests ----

struct ChangeCase {
    const char* name;
    int result;
    bool ok;
};

class ChangeResult : public SyncServer, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(ChangeResult, AcceptedCodesSucceedOthersFailWithTheServersText) {
    const ChangeCase& c = GetParam();
    Serve([&](const std::string& body) {
        char code[8];
        snprintf(code, sizeof code, "%04d", c.result);
        // The answer echoes the 296-byte record that follows the 128-byte request head, then adds
        // a 4-digit result and 40 bytes of text.
        return Reply("0000", "", body.substr(128) + code + F("记录已存在", 40));
    });
    UserRecord u{};
    snprintf(u.UserCode, sizeof u.UserCode, "OP01");
    snprintf(u.GroupCode, sizeof u.GroupCode, "G001");
    UserInfoRecord rec;
    UserInfoForUser(&rec, "TG000001", kOpAdd, u);
    int rc = TransUserInfoToSvr(&link_, rec, text_);
    // Codes 0, 1909, 1915 and 1929 count as applied; 1911 and 1930 fail, as the cases below show.
    if (c.ok) {
        EXPECT_EQ(rc, 0) << text_;
    } else {
        EXPECT_EQ(rc, -1);
        // The result text as it came, with the blanks of its field.
        char want[128];
        snprintf(want, sizeof want, "操作失败[%04d-%s]!", c.result, F("记录已存在", 40).c_str());
        EXPECT_STREQ(text_, want);
    }
    // The request: "40", a head in the name TARN_MANAGER, type "14", 296 bytes.
    Finish();
    ASSERT_EQ(requests_.size(), 1u);
    const std::string& req = requests_[0];
    // 9 bytes of frame head, 128 of request head and 296 of record.
    EXPECT_EQ(req.size() + 9, 433u);
    EXPECT_EQ(req.substr(0, 2), "40");
    EXPECT_EQ(req.substr(2, 16), "TID0000000000001");
    EXPECT_EQ(req.substr(18, 10), "1000000001");
    EXPECT_EQ(req.substr(28, 34), F("HALVOR", 16) + F("TARN_MANAGER", 16) + "14");
    // The link's gate code and user name, 8 bytes each.
    EXPECT_EQ(req.substr(62, 16), "TG000001TG000001");
    // DataSize gives the record's 296 bytes in nine digits.
    EXPECT_EQ(req.substr(78, 9), "000000296");
    EXPECT_EQ(ParseChange(req.substr(128)).user, F("OP01", 8));
}

INSTANTIATE_TEST_SUITE_P(Codes, ChangeResult,
                         ::testing::Values(ChangeCase{"Applied", 0, true}, ChangeCase{"AlreadyThere", 1909, true},
                                           ChangeCase{"Code1915", 1915, true}, ChangeCase{"Code1929", 1929, true},
                                           ChangeCase{"Refused1911", 1911, false},
                                           ChangeCase{"Unknown1930", 1930, false}),
                         [](const ::testing::TestParamInfo<ChangeCase>& i) { return std::string(i.param.name); });

TEST_F(SyncServer, ChangeRefusedByRetcodeAndTransIdFailures) {
    // A refusal in the reply head fails the change before any data is read; the text keeps all 52
    // bytes of the note.
    Serve([](const std::string&) { return Reply("1234", "网关代码与链路不符", ""); });
    UserInfoRecord rec;
    UserInfoForGroup(&rec, "TG000001", kOpDelete, GroupRecord{});
    EXPECT_EQ(TransUserInfoToSvr(&link_, rec, text_), -1);
    EXPECT_EQ(std::string(text_), "TransUserInfoToSvr失败[1234-" + F("网关代码与链路不符", 52) + "]!");

    // The next "22" is refused, so the hall request fails before it is sent. Unlike the note
    // above, the refusal text arrives without its padding.
    transid_retcode_ = "0099";
    HallRequest h;
    BuildHallRequest(&h, "TG000001", UserRecord{}, '2', nullptr, nullptr, "G001");
    EXPECT_EQ(DelYYTRight(&link_, h, text_), -1);
    EXPECT_STREQ(text_, "DelYYTRight:申请TransId失败[0099-no numbers today]!");
}

// Replies to the client's earlier requests that come before the gateway's own
// answers go to the link's client: the answer to the client's own "22" is not
// taken as the gateway's transaction number, and a "41" of another TransId is
// never read as the server's verdict on a change.
TEST_F(SyncServer, StraysBeforeTheAnswerGoToTheClient) {
    struct Client {
        std::vector<std::string> handed;
        int trans_ids = 1;  // the client's own "22" is still unanswered
    } client;
    // Gets each frame the gateway reads that is not its own reply. It copies the body that follows
    // the frame head, counts down the outstanding TransId on a "23", and records the frame type.
    link_.Stray = [](void* arg, FzxyBuf& f) {
        auto* c = static_cast<Client*>(arg);
        std::string b(size_t(f.GetSize() - HALV_HEAD_LEN), '\0');
        f.FzxyToMemcpy(b.data(), HALV_HEAD_LEN, int64_t(b.size()));
        if (b.compare(0, 2, "23") == 0) --c->trans_ids;  // as the session's dispatch counts
        c->handed.push_back(b.substr(0, 2));
        return 1;
    };
    link_.StrayArg = &client;
    // The gateway reads the client's count of outstanding TransIds through this pointer, so it can
    // tell a "23" meant for the client from its own.
    link_.ClientTransIds = &client.trans_ids;
    // Serve sends both strays before it answers the gateway's "22", so both arrive ahead of the
    // gateway's own "23"; the "41" carries "T1", not the request's TransId.
    strays_ = {"23" + F("", 8) + "0000" + F("CLIENTTID0000001", 16) + "0" + F("", 97),
               Reply("0000", "", "")};  // the client's business reply, TransId "T1"
    Serve([](const std::string&) { return Reply("1911", "refused for real", ""); });
    UserInfoRecord rec;
    UserInfoForGroup(&rec, "TG000001", kOpDelete, GroupRecord{});
    EXPECT_EQ(TransUserInfoToSvr(&link_, rec, text_), -1);
    EXPECT_EQ(std::string(text_), "TransUserInfoToSvr失败[1911-" + F("refused for real", 52) + "]!");
    // The strays reach the client in the order they were sent, and the gateway still reads the
    // real refusal.
    EXPECT_EQ(client.handed, (std::vector<std::string>{"23", "41"}));
    EXPECT_EQ(client.trans_ids, 0);
}

TEST_F(SyncServer, HallRequestsReadOneAnswerRecord) {
    int n = 0;
    Serve([&](const std::string&) {
        ++n;
        if (n == 1) return Reply("0000", "", WsyytRepWire(0, ""));
        if (n == 2) return Reply("0000", "", WsyytRepWire(12, "账户不存在"));
        if (n == 3) return Reply("0000", "", WsyytRepWire(7, "权限已存在"));
        // DataSize announces 96 bytes but only 50 arrive, so the read of the record fails.
        if (n == 4) return Reply("0000", "", WsyytRepWire(0, "").substr(0, 50), 96);  // cut short
        // The fifth request is cut off, so the receive itself fails.
        return std::string();                                                       // hang up
    });
    HallRequest h;
    BuildHallRequest(&h, "TG000001", UserRecord{}, '5', nullptr, nullptr, "G001");
    // Result code 0 succeeds; any other code fails with the code and the 40-byte text, padding
    // included.
    EXPECT_EQ(DelYYTUsr(&link_, h, text_), 0) << text_;
    EXPECT_EQ(DelYYTUsr(&link_, h, text_), -1);
    EXPECT_EQ(std::string(text_), "DelYYTUsr[0012-" + F("账户不存在", 40) + "]!");
    EXPECT_EQ(AddYYTRight(&link_, h, text_), -1);
    EXPECT_EQ(std::string(text_), "AddYYTRight失败[0007-" + F("权限已存在", 40) + "]!");
    EXPECT_EQ(ModifyYYTUsrPwd(&link_, h, text_), -1);
    EXPECT_STREQ(text_, "ModifyYYTUsrPwd-从缓存中读取数据失败!");
    EXPECT_EQ(ModifyYYTUsrPwd(&link_, h, text_), -1);
    EXPECT_STREQ(text_, "从服务器接收修改网上营业厅用户密码应答失败！");
    // The request of the first call: type "08", 343 bytes, digit '5'.
    Finish();
    ASSERT_GE(requests_.size(), 1u);
    // DelYYTUsr sends type "08" in the request head.
    EXPECT_EQ(requests_[0].substr(60, 2), "08");
    // 343 bytes of request plus the 128-byte head and 9 bytes of frame head give 480.
    EXPECT_EQ(requests_[0].size() + 9, 480u);
    // 128 bytes of head plus offset 177 lands on the digit byte of the hall request.
    EXPECT_EQ(requests_[0][128 + 177], '5');
}

TEST_F(SyncServer, QueryHallRightsAddsAllOrNothing) {
    int n = 0;
    Serve([&](const std::string&) {
        ++n;
        // Two 96-byte records: the call returns the count and adds both.
        if (n == 1) return Reply("0000", "", WsyytRepWire(0, "", 'A', "D1") + WsyytRepWire(0, "", 'B', "D2"));
        // 200 is not a multiple of 96, so the size check fails and names both numbers.
        if (n == 2) return Reply("0000", "", std::string(200, ' '));
        // A nonzero result in any record fails the whole reply, and the valid second record is not
        // added. The code appears as its number, right-aligned in four places.
        if (n == 3) return Reply("0000", "", WsyytRepWire(3, "无此用户") + WsyytRepWire(0, ""));
        // DataSize announces two records but only one is carried, so the read fails.
        if (n == 4) return Reply("0000", "", WsyytRepWire(0, ""), 192);  // announces two, carries one
        return Reply("0000", "", "");
    });
    HallRequest h;
    BuildHallRequest(&h, "TG000001", UserRecord{}, '0', nullptr, nullptr, "G001");
    PTRLIST* list = NewPtrList();
    EXPECT_EQ(QryYYTRight(&link_, h, list, text_), 2) << text_;
    ASSERT_EQ(list->ops->GetCount(list), 2);
    int levels = 0;
    PtrListForEach(list, [&](void* item) {
        auto* w = static_cast<WsyytRep*>(item);
        // Summing the levels checks both records without relying on their order in the list.
        levels += w->Level;
        EXPECT_EQ(w->ResultCode, std::string("0000"));
        return true;
    });
    EXPECT_EQ(levels, 'A' + 'B');

    EXPECT_EQ(QryYYTRight(&link_, h, list, text_), -1);
    EXPECT_STREQ(text_, "QryYYTRight失败-数据大小有误[200-96]!");
    EXPECT_EQ(QryYYTRight(&link_, h, list, text_), -1);
    EXPECT_EQ(std::string(text_), "QryYYTRight失败-[   3-" + F("无此用户", 40) + "]!");
    EXPECT_EQ(QryYYTRight(&link_, h, list, text_), -1);
    EXPECT_STREQ(text_, "QryYYTRight-从缓存中读取数据失败[Total:2-Cur:2]!");
    EXPECT_EQ(list->ops->GetCount(list), 2);  // failures leave the list as it was
    // An empty reply returns 0 and adds nothing.
    EXPECT_EQ(QryYYTRight(&link_, h, list, text_), 0);
    DeletePtrList(list, kPtrListFreeItems);
}

TEST_F(SyncServer, VersionDownloadAndDeviceReport) {
    int n = 0;
    Serve([&](const std::string& body) {
        ++n;
        // Empty data means the server has no version: the call returns 0 with a text.
        if (n == 1) return Reply("0000", "", "");
        // An 8-byte gate code followed by the 20-byte version returns 1 and fills InfoVersion.
        if (n == 2) return Reply("0000", "", "TG000001" + F("20240101000000000001", 20));
        if (n == 3) return Reply("0000", "", ServerRecord("04", "张三", "OP01", "G001", "d") +
                                                 ServerRecord("01", "一组", "", "G001", "e"));
        // DataSize announces three 288-byte records but only one is carried, so the read fails and
        // the list keeps its two entries.
        if (n == 4) return Reply("0000", "", ServerRecord("04", "x", "OP01", "G001", "d"), 288 * 3);
        // The device answer echoes the record, then adds a result code and a 40-byte text.
        if (n == 5) return Reply("0000", "", body.substr(128) + "0000" + F("ok", 40));
        return Reply("0000", "", "");
    });
    VersionRecord v;
    EXPECT_EQ(DoQueryUserInfoVersionFromSvr(&link_, "TG000001", &v, text_), 0);
    EXPECT_STREQ(text_, "查询权限版本号失败-[无可查记录]!");
    EXPECT_EQ(DoQueryUserInfoVersionFromSvr(&link_, "TG000001", &v, text_), 1) << text_;
    EXPECT_STREQ(v.InfoVersion, "20240101000000000001");

    PTRLIST* list = NewPtrList();
    EXPECT_EQ(DoQueryUserInfoFromSvr(&link_, "TG000001", list, text_), 0) << text_;
    ASSERT_EQ(list->ops->GetCount(list), 2);
    auto* first = static_cast<ServerUserRecord*>(list->ops->GetHead(list));
    EXPECT_STREQ(first->RecordKind, "01");  // added at the head: the last record first
    EXPECT_EQ(std::string(first->Name), F("一组", 40));
    EXPECT_EQ(DoQueryUserInfoFromSvr(&link_, "TG000001", list, text_), -1);
    EXPECT_STREQ(text_, "DoQueryUserInfoFromSvr-从缓存中读取数据失败!");
    EXPECT_EQ(list->ops->GetCount(list), 2);
    DeletePtrList(list, kPtrListFreeItems);

    DeviceInfoRecord d;
    BuildDeviceInfoRecord(&d, "TG000001", "soft", DeviceInfoEx{});
    DeviceInfoReply r;
    EXPECT_EQ(DoTransDeviceInfo(&link_, d, &r, text_), 1) << text_;
    EXPECT_STREQ(r.ResultCode, "0000");
    EXPECT_EQ(std::string(r.Record.DeviceName), F("soft", 20));
    EXPECT_EQ(DoTransDeviceInfo(&link_, d, &r, text_), 0);
    EXPECT_STREQ(text_, "发送加密设备信息-[失败]!");
    Finish();
    // requests_ holds two version queries ("15", whose data is only the gate code), then two
    // downloads ("13"), then the device report ("10").
    EXPECT_EQ(requests_[0].substr(60, 2), "15");
    EXPECT_EQ(requests_[0].substr(128), "TG000001");
    EXPECT_EQ(requests_[2].substr(60, 2), "13");
    EXPECT_EQ(requests_[4].substr(60, 2), "10");
    // 186 bytes of device record, 128 of head and 9 of frame head.
    EXPECT_EQ(requests_[4].size() + 9, 323u);
}

// ---- The refresh of the table files ----

TEST(SyncSort, KindsGoToTheirTablesAndUnknownKindsAreSkipped) {
    PTRLIST* records = NewPtrList();
    // "07" matches no table, so the six tables each receive exactly one record.
    const char* kinds[] = {"01", "02", "03", "04", "05", "06", "07"};
    for (const char* k : kinds) {
        std::string w = ServerRecord(k, "N", "U1", "G1", "0123456789abcdef0123456789ABCDEF", "DOM",
                                     "SVC", "01", 'L');
        auto* s = static_cast<ServerUserRecord*>(malloc(sizeof(ServerUserRecord)));
        // The conversion fills the whole struct and returns its size.
        ASSERT_EQ(ConvertFields(kServerUserRecordFromWire, w.data(), w.size(), s, sizeof *s),
                  int(sizeof(ServerUserRecord)));
        records->ops->AddHead(records, s);
    }
    PTRLIST* lists[kTableCount];
    for (int t = 0; t < kTableCount; ++t) lists[t] = NewTableList(TableId(t));
    EXPECT_EQ(SortServerRecords(records, lists), 1);
    for (int t = 0; t < kTableCount; ++t) EXPECT_EQ(lists[t]->ops->GetCount(lists[t]), 1) << t;
    auto* gf = static_cast<FileRightRecord*>(lists[kGroupFileRightTable]->ops->GetHead(lists[kGroupFileRightTable]));
    auto* uf = static_cast<FileRightRecord*>(lists[kUserFileRightTable]->ops->GetHead(lists[kUserFileRightTable]));
    EXPECT_EQ(std::string(gf->OwnerCode), F("G1", 8));
    // A group file right ("03") takes its owner from the group code, a user file right ("06") from
    // the user code.
    EXPECT_EQ(std::string(uf->OwnerCode), F("U1", 8));
    EXPECT_EQ(std::string(uf->FileMask), F("*.txt", 50));
    auto* ur = static_cast<UserRightRecord*>(lists[kUserRightTable]->ops->GetHead(lists[kUserRightTable]));
    // Option comes from the fixed "001" that ServerRecord writes.
    EXPECT_EQ(std::string(ur->ServiceDomain) + ur->Option, F("DOM", 16) + "001");
    EXPECT_EQ(ur->Level, 'L');
    auto* u = static_cast<UserRecord*>(lists[kUserTable]->ops->GetHead(lists[kUserTable]));
    EXPECT_EQ(std::string(u->UserCode) + u->GroupCode, F("U1", 8) + F("G1", 8));
    EXPECT_EQ(u->Mark, 'M');
    for (PTRLIST* l : lists) DeletePtrList(l, kPtrListFreeItems);
    DeletePtrList(records, kPtrListFreeItems);
}

// A downloaded user or group whose digest is not 32 hexadecimal characters
// would let anyone in under its code: it keeps the valid digest that the live
// tables hold for its code, or else is left out. Other kinds are not checked.
TEST(SyncSort, UsersAndGroupsWithoutAValidDigestKeepTheHeldOneOrAreLeftOut) {
    // Held digests are 32 of one letter; fresh mixes upper and lower case hex, which counts as
    // valid.
    const std::string held_user(32, 'a'), held_group(32, 'b'), fresh = "0123456789abcdef0123456789ABCDEF";
    test::TempDir tmp;
    UserDirectory* live = NewUserDirectory(tmp.path().c_str());
    auto add_user = [&](const char* code, const std::string& digest) {
        auto* u = static_cast<UserRecord*>(calloc(1, sizeof(UserRecord)));
        // Codes are held left-aligned in 8 bytes and digests in 32, as in the table files.
        snprintf(u->UserCode, sizeof u->UserCode, "%-8s", code);
        snprintf(u->PasswordDigest, sizeof u->PasswordDigest, "%-32s", digest.c_str());
        ASSERT_GT(AddRecord(live, kUserTable, u), 0);
    };
    add_user("KEEP1", held_user);
    // The held digest is 32 blanks, so nothing valid can be kept for this code.
    add_user("BADHELD", "");  // what the tables hold is no digest either
    add_user("GOOD1", held_user);
    auto* g = static_cast<GroupRecord*>(calloc(1, sizeof(GroupRecord)));
    snprintf(g->GroupCode, sizeof g->GroupCode, "GKEEP   ");
    snprintf(g->PasswordDigest, sizeof g->PasswordDigest, "%s", held_group.c_str());
    ASSERT_GT(AddRecord(live, kGroupTable, g), 0);

    struct Case {
        const char* kind;
        const char* code;
        std::string digest;    // as downloaded
        std::string expected;  // what the new table holds; "" when the record is left out
    } cases[] = {
        {"04", "keep1", "", held_user},  // codes match as everywhere: case-blind
        {"04", "NEWBLANK", "", ""},
        {"04", "BADHELD", "", ""},
        {"04", "SHORT", fresh.substr(0, 31), ""},
        {"04", "NONHEX", std::string(31, 'a') + "g", ""},
        {"04", "INNER", "0123456789abcdef 123456789abcdef", ""},
        {"04", "GOOD1", fresh, fresh},  // a valid downloaded digest wins over the held one
        {"01", "GKEEP", "  ", held_group},
        {"01", "GNEW", "", ""},
        {"01", "GGOOD", fresh, fresh},
    };
    PTRLIST* records = NewPtrList();
    auto add_record = [&](const std::string& w) {
        auto* r = static_cast<ServerUserRecord*>(malloc(sizeof(ServerUserRecord)));
        ASSERT_EQ(ConvertFields(kServerUserRecordFromWire, w.data(), w.size(), r, sizeof *r),
                  int(sizeof(ServerUserRecord)));
        records->ops->AddHead(records, r);
    };
    for (const Case& c : cases)
        add_record(ServerRecord(c.kind, "N", strcmp(c.kind, "04") ? "" : c.code,
                                strcmp(c.kind, "01") ? "G1" : c.code, c.digest));
    // A right of a user that is left out is no digest holder: it stays.
    add_record(ServerRecord("05", "", "NEWBLANK", "G1", "", "DOM", "SVC", "01", '1'));

    // The same download is sorted twice: once against the live tables, once with none.
    for (UserDirectory* held : {live, static_cast<UserDirectory*>(nullptr)}) {
        PTRLIST* lists[kTableCount];
        for (int t = 0; t < kTableCount; ++t) lists[t] = NewTableList(TableId(t));
        EXPECT_EQ(SortServerRecords(records, lists, held), 1);
        // The right of the left-out user is still the one entry in the user-right table.
        EXPECT_EQ(lists[kUserRightTable]->ops->GetCount(lists[kUserRightTable]), 1);
        for (const Case& c : cases) {
            const bool user = !strcmp(c.kind, "04");
            std::string got;
            PtrListForEach(lists[user ? kUserTable : kGroupTable], [&](void* item) {
                const char* code = user ? static_cast<UserRecord*>(item)->UserCode
                                        : static_cast<GroupRecord*>(item)->GroupCode;
                // got stays empty when no record with this code reached the table.
                if (CodeEquals(code, c.code))
                    got = user ? static_cast<UserRecord*>(item)->PasswordDigest
                               : static_cast<GroupRecord*>(item)->PasswordDigest;
                return true;
            });
            // Without live tables nothing can be kept.
            const std::string want = held || c.expected == fresh ? c.expected : "";
            EXPECT_EQ(got, want) << c.code << (held ? " with live tables" : " without");
        }
        for (PTRLIST* l : lists) DeletePtrList(l, kPtrListFreeItems);
    }
    DeletePtrList(records, kPtrListFreeItems);
    FreeUserDirectory(live);
}

class RefreshTest : public SyncServer {
protected:
    void SetUp() override {
        SyncServer::SetUp();
        dir = NewUserDirectory(dir_.path().c_str());
        // Uses the same text that is passed to RefreshDirectory, so FileCounts can read what the
        // refresh writes.
        MakeTableKey("12345678", &key);
    }
    void TearDown() override {
        FreeUserDirectory(dir);
        SyncServer::TearDown();
    }
    // Loads the table files into a fresh directory and returns the counts.
    std::vector<int> FileCounts() {
        UserDirectory* d = NewUserDirectory(dir_.path().c_str());
        std::vector<int> n;
        // A table that fails to load is counted as -1, so a missing file shows apart from an empty
        // one.
        for (int t = 0; t < kTableCount; ++t) n.push_back(LoadTable(d, TableId(t), key) < 0 ? -1 : TableCount(d, TableId(t)));
        FreeUserDirectory(d);
        return n;
    }
    UserDirectory* dir = nullptr;
    TableKey key;
    std::mutex pin_lock;
};

TEST_F(RefreshTest, NewVersionRewritesTheFilesOnceAndLeavesTheLiveListsAlone) {
    // A user, its right, an unknown kind "07" and a group; "07" is dropped while the others are
    // sorted.
    const std::string copy = ServerRecord("04", "张三", "NEWOP", "G001", std::string(32, 'd')) +
                             ServerRecord("05", "", "NEWOP", "G001", "", "DOM", "SVC", "01", '1') +
                             ServerRecord("07", "ignored", "X", "Y", "") +
                             ServerRecord("01", "一组", "", "G001", std::string(32, 'e'));
    Serve([&](const std::string& body) {
        // Type "15" is the version query; every other request receives the whole copy.
        if (body.substr(60, 2) == "15") return Reply("0000", "", "TG000001" + F("00000000000000000042", 20));
        return Reply("0000", "", copy);
    });
    dir_.Write("Data/UserInfo_Version.dat", "0000000000000000004");  // 19 bytes
    EXPECT_EQ(RefreshDirectory(&link_, "TG000001", dir, "12345678", &pin_lock, text_), kRefreshWritten) << text_;
    EXPECT_EQ(dir_.Read("Data/UserInfo_Version.dat"), "00000000000000000042");
    // Only the user, user-right and group files gain a record.
    EXPECT_EQ(FileCounts(), (std::vector<int>{1, 1, 1, 0, 0, 0}));
    for (int t = 0; t < kTableCount; ++t) EXPECT_EQ(TableCount(dir, TableId(t)), 0);  // live lists untouched

    UserDirectory* d = NewUserDirectory(dir_.path().c_str());
    LoadTable(d, kUserTable, key);
    UserRecord got;
    ASSERT_NE(FindUser(d, "NEWOP", &got), nullptr);
    EXPECT_EQ(std::string(got.Name), F("张三", 40));
    FreeUserDirectory(d);

    // The same version again: up to date, no download.
    EXPECT_EQ(RefreshDirectory(&link_, "TG000001", dir, "12345678", &pin_lock, text_), kRefreshUpToDate);
    Finish();
    ASSERT_EQ(requests_.size(), 3u);
    EXPECT_EQ(requests_[2].substr(60, 2), "15");
}

TEST_F(RefreshTest, FailedDownloadChangesNothingAndFailedVersionQueryReportsIt) {
    int n = 0;
    Serve([&](const std::string& body) {
        ++n;
        // Only the first version query returns a version; the later one gets empty data.
        if (body.substr(60, 2) == "15")
            return n == 1 ? Reply("0000", "", "TG000001" + F("00000000000000000043", 20)) : Reply("0000", "", "");
        return Reply("0123", "数据库忙", "");
    });
    dir_.Write("Data/UserInfo_Version.dat", "00000000000000000042");
    dir_.Write("Data/UserTable.dat", "previous");
    // Version 43 differs from the file's 42, so a download is tried, and the head refusal "0123"
    // fails it.
    EXPECT_EQ(RefreshDirectory(&link_, "TG000001", dir, "12345678", &pin_lock, text_), kRefreshFailed);
    EXPECT_EQ(std::string(text_), "DoQueryUserInfoFromSvr失败[0123-" + F("数据库忙", 52) + "]!");
    EXPECT_EQ(dir_.Read("Data/UserInfo_Version.dat"), "00000000000000000042");
    EXPECT_EQ(dir_.Read("Data/UserTable.dat"), "previous");

    // The third request, a version query, has no version, so there is nothing to compare.
    EXPECT_EQ(RefreshDirectory(&link_, "TG000001", dir, "12345678", &pin_lock, text_), kRefreshNoVersion);
    EXPECT_STREQ(text_, "更新服务器权限配置文件失败!");
}

TEST_F(RefreshTest, EmptyCopyWritesSixEmptyTablesAndTheVersion) {
    Serve([&](const std::string& body) {
        if (body.substr(60, 2) == "15") return Reply("0000", "", "TG000001" + F("00000000000000000050", 20));
        return Reply("0000", "", "");
    });
    // With no version file the copy is downloaded; the empty copy must still overwrite this file.
    dir_.Write("Data/UserTable.dat", std::string(123, 'x'));
    EXPECT_EQ(RefreshDirectory(&link_, "TG000001", dir, "12345678", &pin_lock, text_), kRefreshWritten) << text_;
    // All six files exist and load as empty, none as -1.
    EXPECT_EQ(FileCounts(), (std::vector<int>{0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(dir_.Read("Data/UserInfo_Version.dat"), "00000000000000000050");
}

}  // namespace
}  // namespace tarn
