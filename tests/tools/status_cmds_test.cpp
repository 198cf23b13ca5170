// tarnctl's reading of the status server's metrics (the Prometheus text
// format) and of the gate log's answer to a reload.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tools/tarnctl/reload_cmd.h"
#include "tools/tarnctl/status_cmds.h"

namespace tarn::ctl {
namespace {

TEST(ParsePromText, SamplesWithLabelsEscapesAndSpecialValues) {
    // There are nine lines but six samples. HELP and TYPE comments and the blank line are skipped,
    // while a CRLF end, a trailing comma in the labels, a timestamp after the value and leading
    // spaces before the name are all accepted.
    const std::string text =
        "# HELP tarngate_sessions Sessions by kind.\n"
        "# TYPE tarngate_sessions gauge\n"
        "tarngate_sessions{kind=\"operator\"} 3\r\n"
        "\n"
        "tarngate_link{server=\"a\\\"b\\\\c\\nd\",side=\"client\",} 1 1700000000000\n"
        "tarngate_frame_size_bytes_bucket{le=\"+Inf\"} +Inf\n"
        "   up -Inf\n"
        "tarngate_ratio NaN\n"
        "tarngate_bytes_total 1.5e3\n";
    std::vector<PromSample> got;
    std::string err;
    ASSERT_TRUE(ParsePromText(text, &got, &err)) << err;
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[0].name, "tarngate_sessions");
    EXPECT_EQ(got[0].Label("kind"), "operator");
    EXPECT_EQ(got[0].value, 3);
    EXPECT_EQ(got[1].Label("server"), "a\"b\\c\nd");
    EXPECT_EQ(got[1].Label("side"), "client");
    EXPECT_EQ(got[1].Label("absent"), "");
    EXPECT_TRUE(std::isinf(got[2].value) && got[2].value > 0);
    EXPECT_EQ(got[2].Label("le"), "+Inf");
    EXPECT_TRUE(std::isinf(got[3].value) && got[3].value < 0);
    EXPECT_TRUE(std::isnan(got[4].value));
    // The exponent form 1.5e3 parses to 1500.
    EXPECT_EQ(got[5].value, 1500);
}

TEST(ParsePromText, MalformedLinesAreRefusedWithTheirNumber) {
    // The cases cover the name, the label syntax (unquoted, unterminated, an escape such as \t,
    // labels without a comma) and the value (missing, trailing letters, beyond the range of a
    // double).
    const struct {
        const char* line;
        const char* why;
    } kCases[] = {
        {"{kind=\"x\"} 1", "no metric name"},
        {"m{kind=x} 1", "malformed label"},
        {"m{kind=\"x} 1", "closing quote"},
        {"m{kind=\"a\\tb\"} 1", "unknown escape"},
        {"m{a=\"1\" b=\"2\"} 1", "malformed label list"},
        {"m", "no value"},
        {"m 12abc", "malformed value"},
        {"m 1e999", "malformed value"},
    };
    for (const auto& c : kCases) {
        std::vector<PromSample> got;
        std::string err;
        EXPECT_FALSE(ParsePromText(std::string("ok 1\n# comment\n") + c.line + "\n", &got, &err))
            << c.line;
        EXPECT_NE(err.find("line 3"), std::string::npos) << c.line << ": " << err;
        EXPECT_NE(err.find(c.why), std::string::npos) << c.line << ": " << err;
        EXPECT_EQ(got.size(), 1u) << c.line;  // the samples before the fault
    }
}

TEST(FindReloadResult, TheFirstCompleteResultLineAfterTheSignal) {
    std::string text;
    // The result is 1 for an accepted reload, 0 for a refused one and -1 when there is no complete
    // result line. The text is the line without its stamp, its hyphen and its CRLF.
    EXPECT_EQ(FindReloadResult("", &text), -1);
    // A stamped line that is not about a reload is no answer.
    EXPECT_EQ(FindReloadResult("20240101120000-ping:localhost ok\r\n", &text), -1);
    // A line still being written is not an answer yet.
    EXPECT_EQ(FindReloadResult("20240101120000-reload: address table unchan", &text), -1);
    // The unstamped x is skipped, and the first of the two results wins, so the refusal after it
    // does not turn 1 into 0.
    EXPECT_EQ(
        FindReloadResult(
            "x\r\n20240101120000-reload: limits unchanged\r\n20240101120001-reload refused: y\r\n",
            &text),
        1);
    EXPECT_EQ(text, "reload: limits unchanged");
    // A refusal keeps its whole reason (file, line and setting) as the text, and yields 0.
    EXPECT_EQ(FindReloadResult(
                  "20240101120000-reload refused: /a/address.conf line 3: s1=x is not host/port; "
                  "the settings in force stay\r\n",
                  &text),
              0);
    EXPECT_EQ(text,
              "reload refused: /a/address.conf line 3: s1=x is not host/port; the settings in "
              "force stay");
    // A message that merely mentions a reload, or a line without its stamp, is none.
    EXPECT_EQ(FindReloadResult("20240101120000-user said reload: x\r\nreload: y\r\n", &text), -1);
}

}  // namespace
}  // namespace tarn::ctl
