/*
 * Checks the gateway's reply table from three sides. Each row must be well formed, and no name and
 * no code-and-text pair may repeat. A few rows must hold exactly the expected bytes, compared as
 * lowercase hex so that encoded text matches byte for byte. No .cpp file under the gateway source
 * tree may pass a literal reply code to a reply call. ReplyRow maps a GateReply value to its row.
 */
#include "gateway/proto/gate_replies.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>

namespace tarn {
namespace {

// Writes each byte of a NUL-terminated string as two lowercase hex digits, high nibble first, so
// "A" gives "41" and an empty string gives an empty result.
std::string Hex(const char* s) {
    static const char d[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p) {
        out += d[*p >> 4];
        out += d[*p & 15];
    }
    return out;
}

TEST(GateReplies, RowsAreWellFormedAndDistinct) {
    std::set<std::string> names;
    std::set<std::pair<std::string, std::string>> replies;
    for (const GateReplyRow& r : kGateReplies) {
        SCOPED_TRACE(r.Name);
        ASSERT_EQ(strlen(r.Code), 4u);
        for (int i = 0; i < 4; ++i) EXPECT_TRUE(isdigit(r.Code[i]) || isupper(r.Code[i]));
        EXPECT_TRUE(names.insert(r.Name).second) << "name twice";
        // Rows without text skip the pair check and may share a code.
        if (r.Text) {
            EXPECT_TRUE(replies.insert({r.Code, r.Text}).second) << "the same reply twice";
        }
    }
    EXPECT_STREQ(ReplyRow(GateReply::Done).Code, "0000");
    EXPECT_STREQ(ReplyRow(GateReply::Done).Text, "");
}

// The texts go to clients as GBK bytes, exactly as clients have always seen them.
TEST(GateReplies, TextsAreTheGbkBytesClientsKnow) {
    const struct {
        GateReply reply;
        const char* code;
        const char* gbk_hex;
    } cases[] = {
        {GateReply::NoServiceRight, "E001", "c4facedeb4cbd2b5cef1c8a8cfde21"},
        {GateReply::BadMessageType, "EEO1", "ceded0a7b5c4cffbcfa2c0e0d0cd21"},
        {GateReply::SignFailed, "E020", "446f436c695369676e446174613ab6d4cafdbeddc7a9c3fbcaa7b0dc"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(ReplyRow(c.reply).Code, c.code);
        EXPECT_EQ(Hex(ReplyRow(c.reply).Text), c.gbk_hex);
    }
}

// Every RETCODE the gateway answers with comes from the table: no source file
// of the gateway spells a reply code of its own.
TEST(GateReplies, EveryCodeTheGatewayAnswersHasARow) {
    const char* src = getenv("TARN_SOURCE_DIR") ? getenv("TARN_SOURCE_DIR") : TARN_SOURCE_ROOT;
    // Matches a Reply, SendGateReply or fail call whose text, up to the first semicolon on the
    // same line, holds a quoted "0000" or an E followed by three digits or capitals.
    const std::regex code_arg(R"re((Reply|SendGateReply|fail)\([^;]*"(E[0-9A-Z]{3}|0000)")re");
    int files = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(std::string(src) + "/gateway")) {
        if (e.path().extension() != ".cpp") continue;
        std::ifstream in(e.path());
        std::stringstream text;
        text << in.rdbuf();
        ++files;
        std::string line;
        int n = 0;
        while (std::getline(text, line)) {
            ++n;
            EXPECT_FALSE(std::regex_search(line, code_arg)) << e.path() << ":" << n << ": " << line;
        }
    }
    // A wrong or missing source path yields no files and so no regex failures; this count stops
    // such a run from passing.
    EXPECT_GT(files, 20);
}

}  // namespace
}  // namespace tarn
