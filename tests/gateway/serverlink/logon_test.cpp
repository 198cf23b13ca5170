// Session logon records and the client login replies built from the server's answer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "gateway/proto/fields.h"
#include "gateway/serverlink/logon.h"

namespace tarn {
namespace {

// Converts a record through a field table into the HEAD_LEN-byte wire image. The EXPECT makes any
// table that reports another length fail the calling test before its substrings are compared.
std::string Wire(const FieldDesc* table, const void* rec, size_t size) {
    char out[HEAD_LEN];
    EXPECT_EQ(ConvertFields(table, rec, size, out, sizeof out), HEAD_LEN);
    return std::string(out, HEAD_LEN);
}

// The layout traced here runs 8+8+8+16+16 bytes to offset 56. Client id and version then share 15
// bytes, and the last 55 bytes, up to 126, stay blank.
TEST(LogonRecordTest, SessionLogonRecordFieldByField) {
    ServerLogonRecord rec;
    BuildSessionLogonRecord(&rec, "TG000001", "OP01", "gate1234", "SVCDOM", "DEMO_SERVICE", "CLIENT01", "2.00.01");
    std::string w = Wire(kServerLogonRecordToWire, &rec, sizeof rec);
    EXPECT_EQ(w.substr(0, 8), "TG000001");
    EXPECT_EQ(w.substr(8, 8), "OP01    ");
    EXPECT_EQ(w.substr(16, 8), "gate1234");
    EXPECT_EQ(w.substr(24, 16), "SVCDOM          ");
    EXPECT_EQ(w.substr(40, 16), "DEMO_SERVICE    ");
    // The 8-byte client id and the 7-byte version are laid end to end with no padding between
    // them, so 56 + 15 ends at 71.
    EXPECT_EQ(w.substr(56, 15), "CLIENT012.00.01");
    EXPECT_EQ(w.substr(71), std::string(55, ' '));
}

TEST(LogonRecordTest, LoginRepliesFromTheServersAnswer) {
    ServerLogonReply ok{};
    ok.LogonResult = 'S';
    snprintf(ok.SessionId, sizeof ok.SessionId, "12345678");
    snprintf(ok.Field5, sizeof ok.Field5, "20261213");
    snprintf(ok.Field6, sizeof ok.Field6, "HALVOR");
    snprintf(ok.Field7, sizeof ok.Field7, "101500");
    snprintf(ok.ReplyText, sizeof ok.ReplyText, "welcome");
    LoginReply r;
    // Kind 3 comes back at byte 47 as the raw byte value 3. Bytes 9 to 16 hold text that none of
    // the answer's fields supplied.
    BuildLoginReply(&r, ok, "TG000001", 3);
    std::string w = Wire(kLoginReplyToWire, &r, sizeof r);
    EXPECT_EQ(w[0], 'S');
    EXPECT_EQ(w.substr(1, 8), "20261213");
    EXPECT_EQ(w.substr(9, 8), "0.1     ");
    EXPECT_EQ(w.substr(17, 8), "HALVOR  ");
    EXPECT_EQ(w.substr(25, 6), "101500");
    EXPECT_EQ(w.substr(31, 8), "12345678");
    EXPECT_EQ(w.substr(39, 8), "TG000001");
    EXPECT_EQ(w[47], '\3');  // the session's kind as a byte
    EXPECT_EQ(w.substr(48, 7), "welcome");

    ServerLogonReply no{};
    no.LogonResult = 'F';
    snprintf(no.SessionId, sizeof no.SessionId, "99999999");
    snprintf(no.ReplyText, sizeof no.ReplyText, "用户不存在");
    // A failed answer keeps only the result, the gate code and the text. Its session id 99999999
    // does not reach bytes 31 to 38, which stay blank with the rest of 1 to 38, and kind 0 appears
    // at byte 47 as the character '0'.
    BuildLoginReply(&r, no, "TG000001", 0);
    w = Wire(kLoginReplyToWire, &r, sizeof r);
    EXPECT_EQ(w[0], 'F');
    EXPECT_EQ(w.substr(1, 38), std::string(38, ' '));  // fields 2 to 6 empty
    EXPECT_EQ(w.substr(39, 8), "TG000001");
    EXPECT_EQ(w[47], '0');
    // The ten-byte comparison holds only where these five characters take two bytes each.
    EXPECT_EQ(w.substr(48, 10), "用户不存在");
}

// A text of up to 77 bytes is kept whole. A longer one is cut to 74 bytes followed by "...", so 78
// and 120 both end at strlen 77.
TEST(LogonRecordTest, FailureReplyCutsLongTexts) {
    struct {
        size_t len;
        size_t kept;
    } cases[] = {{77, 77}, {78, 77}, {120, 77}};
    for (auto c : cases) {
        std::string text(c.len, 'x');
        LoginReply r;
        BuildLoginFailureReply(&r, text.c_str());
        EXPECT_EQ(r.Result, 'F');
        EXPECT_EQ(r.Raw2, ' ');
        EXPECT_EQ(strlen(r.Text), c.kept) << c.len;
        if (c.len >= 78) {
            EXPECT_STREQ(r.Text + 74, "...");
        }
    }
    // A cut never splits a double-byte character.
    std::string chinese;
    for (int i = 0; i < 40; ++i) chinese += "连";
    LoginReply r;
    BuildLoginFailureReply(&r, ("x" + chinese).c_str());
    // "x" plus 40 two-byte characters is 81 bytes, and a cut at 74 would fall inside the 37th
    // character (bytes 73 and 74). So the cut keeps 73 bytes and adds "...", giving 76.
    EXPECT_EQ(strlen(r.Text), 73u + 3u);
}

}  // namespace
}  // namespace tarn
