// Metrics: the text exposition, the folding of label values from traffic,
// histogram buckets, counting from many threads and the per-minute history.
#include "gateway/core/metrics.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tarn {
namespace {

TEST(Metrics, RendersTheTextExposition) {
    MetricsRegistry r;
    Counter c(&r, "t_frames_total", "Frames.\nSecond line with a \\.");
    Gauge g(&r, "t_open", "Open things.");
    // The true argument makes this gauge start unknown: it renders its HELP and TYPE lines but no
    // sample line until its first Set.
    Gauge unknown(&r, "t_version", "Not yet known.", true);
    // A fixed family renders every listed label value, even one never added to, so "client" shows
    // 0 while index 1, "server", shows 7.
    FixedFamily f(&r, "t_bytes_total", "Bytes.", false, "side", {"client", "server"});
    LabelledCounter l(&r, "t_requests_total", "Requests.", "type", "kind");
    Histogram h(&r, "t_size_bytes", "Sizes.", {0.5, 100});
    c.Inc(3);
    g.Set(-2);
    f.Add(1, 7);
    l.Inc("40", "operator", 2);
    // The expected text shows that one folded value sends the increment to a series where every
    // label reads "other", even the valid "operator".
    l.Inc("4 0", "operator", 1);  // folded: a space is not a label character
    h.Observe(0.25);
    h.Observe(100);
    // Bucket bounds are inclusive, so 100 counts in le="100", while 1e9 reaches only +Inf; the sum
    // is 0.25 + 100 + 1e9 = 1000000100.25.
    h.Observe(1e9);
    // Families render in registration order, each with HELP then TYPE; HELP text escapes a newline
    // as \n and a backslash as \\.
    EXPECT_EQ(r.RenderPrometheus(),
              "# HELP t_frames_total Frames.\\nSecond line with a \\\\.\n"
              "# TYPE t_frames_total counter\n"
              "t_frames_total 3\n"
              "# HELP t_open Open things.\n"
              "# TYPE t_open gauge\n"
              "t_open -2\n"
              "# HELP t_version Not yet known.\n"
              "# TYPE t_version gauge\n"
              "# HELP t_bytes_total Bytes.\n"
              "# TYPE t_bytes_total counter\n"
              "t_bytes_total{side=\"client\"} 0\n"
              "t_bytes_total{side=\"server\"} 7\n"
              "# HELP t_requests_total Requests.\n"
              "# TYPE t_requests_total counter\n"
              "t_requests_total{type=\"40\",kind=\"operator\"} 2\n"
              "t_requests_total{type=\"other\",kind=\"other\"} 1\n"
              "# HELP t_size_bytes Sizes.\n"
              "# TYPE t_size_bytes histogram\n"
              "t_size_bytes_bucket{le=\"0.5\"} 1\n"
              "t_size_bytes_bucket{le=\"100\"} 2\n"
              "t_size_bytes_bucket{le=\"+Inf\"} 3\n"
              "t_size_bytes_sum 1000000100.25\n"
              "t_size_bytes_count 3\n");
    // Setting 0 is enough to make the gauge known, so its sample line appears although the value
    // is zero.
    unknown.Set(0);
    EXPECT_NE(r.RenderPrometheus().find("\nt_version 0\n"), std::string::npos);
}

// Each case gets a fresh registry and counter, so series from one case cannot use up the series
// limit of the next.
TEST(Metrics, LabelValuesFromTrafficAreBoundedAndFolded) {
    struct Case {
        std::string value;
        bool own_series;
    } cases[] = {
        {"E7", true},
        {"E001", true},
        {"login.locked:user-x_1", true},
        {std::string(LabelledCounter::kMaxLabelLen, 'a'), true},
        {std::string(LabelledCounter::kMaxLabelLen + 1, 'a'), false},
        {"", false},
        {"other", false},
        {"a\"b", false},
        {"a\nb", false},
        {"\xB5\xC7", false},  // GBK bytes
        {std::string("4\0", 2), false},
    };
    for (const Case& c : cases) {
        MetricsRegistry r;
        LabelledCounter l(&r, "t_total", "T.", "reason");
        l.Inc(c.value, 5);
        // A value gets its own series or its 5 land in "other", never both, while Total counts the
        // 5 either way.
        EXPECT_EQ(l.Value("other"), c.own_series ? 0u : 5u) << c.value;
        EXPECT_EQ(l.Total(), 5u);
        if (c.own_series) {
            // Only accepted values are searched for in the output, since the refused ones never
            // appear there as written.
            EXPECT_NE(r.RenderPrometheus().find("t_total{reason=\"" + c.value + "\"} 5\n"),
                      std::string::npos);
        }
    }

    // A peer that sends ever new values gets kMaxSeries series, then "other".
    MetricsRegistry r;
    LabelledCounter l(&r, "t_total", "T.", "type");
    // The checks below show that only T0 through T31 get their own series; all later new values
    // fold into "other".
    for (int i = 0; i < 1000; ++i) l.Inc("T" + std::to_string(i));
    // A value that already has a series keeps counting after the limit is reached.
    l.Inc("T0");
    EXPECT_EQ(l.Value("T0"), 2u);
    EXPECT_EQ(l.Value("T31"), 1u);
    EXPECT_EQ(l.Value("T32"), 0u);
    EXPECT_EQ(l.Value("other"), 1000u - LabelledCounter::kMaxSeries);
    const std::string text = r.RenderPrometheus();
    size_t lines = 0;
    for (char ch : text) lines += ch == '\n';
    // Two lines for HELP and TYPE, one per own series, and one for the "other" series.
    EXPECT_EQ(lines, 2u + LabelledCounter::kMaxSeries + 1);
}

TEST(Metrics, HistogramBucketsIncludeTheirUpperBound) {
    MetricsRegistry r;
    Histogram h(&r, "t_seconds", "T.", {0.005, 0.1, 1});
    const double values[] = {0, 0.005, 0.0050001, 0.1, 0.5, 1, 1.0000001, 60};
    for (double v : values) h.Observe(v);
    // Cumulative(i) counts the observations at or below bound i; the index after the last bound is
    // +Inf.
    EXPECT_EQ(h.Cumulative(0), 2u);  // 0, 0.005
    EXPECT_EQ(h.Cumulative(1), 4u);  // + 0.0050001, 0.1
    EXPECT_EQ(h.Cumulative(2), 6u);  // + 0.5, 1
    EXPECT_EQ(h.Cumulative(3), 8u);  // + 1.0000001, 60
    EXPECT_EQ(h.Count(), 8u);
    // Zero adds nothing to the sum but still adds one to the count.
    EXPECT_DOUBLE_EQ(h.Sum(), 0.005 + 0.0050001 + 0.1 + 0.5 + 1 + 1.0000001 + 60);
}

TEST(Metrics, CountsExactlyFromManyThreadsWhileRendering) {
    MetricsRegistry r;
    Counter c(&r, "t_total", "T.");
    LabelledCounter l(&r, "t_types_total", "T.", "type");
    Histogram h(&r, "t_bytes", "T.", {10, 100});
    constexpr int kThreads = 8, kEach = 20000;
    std::atomic<bool> done{false};
    // The reader renders while the workers count, so each snapshot must be consistent on its own,
    // not just the final totals.
    std::thread reader([&] {
        while (!done.load()) {
            // Buckets never fall and +Inf always equals _count.
            const std::string t = r.RenderPrometheus();
            const auto at = [&](const std::string& key) {
                size_t p = t.find(key);
                // A missing key yields -1; stoll reads the digits after the key and stops at the
                // newline.
                return p == std::string::npos ? -1LL : std::stoll(t.substr(p + key.size()));
            };
            const long long b10 = at("t_bytes_bucket{le=\"10\"} "),
                            b100 = at("t_bytes_bucket{le=\"100\"} "),
                            inf = at("t_bytes_bucket{le=\"+Inf\"} "), count = at("t_bytes_count ");
            ASSERT_LE(b10, b100);
            ASSERT_LE(b100, inf);
            ASSERT_EQ(inf, count);
        }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                c.Inc();
                // Every thread races to add the same new values.
                l.Inc("V" + std::to_string(i % 40));
                // Values run 0 to 199, so the le="10" and le="100" buckets and +Inf all move.
                h.Observe(double((i + t) % 200));
            }
        });
    for (auto& w : workers) w.join();
    done = true;
    reader.join();
    // 8 threads times 20000 increments gives 160000.
    EXPECT_EQ(c.Value(), uint64_t(kThreads) * kEach);
    EXPECT_EQ(l.Total(), uint64_t(kThreads) * kEach);
    for (int v = 0; v < LabelledCounter::kMaxSeries; ++v)
        EXPECT_EQ(l.Value("V" + std::to_string(v)), uint64_t(kThreads) * kEach / 40) << v;
    EXPECT_EQ(l.Value("other"),
              uint64_t(kThreads) * kEach / 40 * (40 - LabelledCounter::kMaxSeries));
    EXPECT_EQ(h.Count(), uint64_t(kThreads) * kEach);
}

TEST(Metrics, GatewaySetNamesAndCertificateDays) {
    GatewayMetrics m;
    // A fresh GatewayMetrics already holds every family below, so the scrape carries a TYPE line
    // for each before any event.
    std::string t = m.RenderPrometheus();
    for (const char* name : {"tarngate_sessions",
                             "tarngate_logins_total",
                             "tarngate_login_refusals_total",
                             "tarngate_requests_total",
                             "tarngate_replies_total",
                             "tarngate_refusals_total",
                             "tarngate_received_bytes_total",
                             "tarngate_sent_bytes_total",
                             "tarngate_server_connects_total",
                             "tarngate_server_connect_failures_total",
                             "tarngate_server_link_up",
                             "tarngate_frame_size_bytes",
                             "tarngate_request_duration_seconds",
                             "tarngate_directory_version",
                             "tarngate_directory_refresh_timestamp_seconds",
                             "tarngate_certificate_expiry_timestamp_seconds",
                             "tarngate_certificate_expiry_days",
                             "tarngate_relay_connections_total",
                             "tarngate_relay_bytes_total",
                             "tarngate_fast_transfer_sessions_total",
                             "tarngate_fast_transfer_bytes_total",
                             "tarngate_start_time_seconds"})
        EXPECT_NE(t.find(std::string("# TYPE ") + name + " "), std::string::npos) << name;
    // Unknown until set.
    EXPECT_EQ(t.find("\ntarngate_certificate_expiry_days "), std::string::npos);
    // The values the counters are known to take are there at 0 before any
    // event, so that increase() sees the first one; latency buckets start at
    // 100 microseconds.
    for (const char* series : {"tarngate_login_refusals_total{reason=\"locked\"} 0",
                               "tarngate_login_refusals_total{reason=\"session_limit\"} 0",
                               "tarngate_requests_total{type=\"E0\"} 0", "tarngate_requests_total{type=\"40\"} 0",
                               "tarngate_replies_total{type=\"E1\"} 0",
                               "tarngate_request_duration_seconds_bucket{le=\"0.0001\"} 0"})
        EXPECT_NE(t.find(std::string("\n") + series + "\n"), std::string::npos) << series << "\n" << t;

    struct Case {
        int64_t left;
        int64_t days;
    } cases[] = {{400 * 86400 + 5, 400}, {10 * 3600, 0}, {-10, -1}, {-86400 - 1, -2}};
    for (const Case& c : cases) {
        // The expiry is set relative to the current clock, because the days are counted from the
        // time of rendering.
        m.cert_not_after.Set(int64_t(time(nullptr)) + c.left);
        t = m.RenderPrometheus();
        EXPECT_NE(t.find("\ntarngate_certificate_expiry_days " + std::to_string(c.days) + "\n"),
                  std::string::npos)
            << c.left << "\n"
            << t;
    }
}

TEST(Metrics, HistoryKeepsTheLastHourOneSampleAMinute) {
    GatewayMetrics m;
    // t0 is rounded down to a whole minute, so each minute's two Ticks fall in the same minute.
    const time_t t0 = 1'700'000'000 - 1'700'000'000 % 60;
    for (int minute = 0; minute < 70; ++minute) {
        m.requests.Inc("40", 2);
        m.sessions.Set(0, minute);
        // The first Tick of a minute takes a sample; the sample keeps the counter's running total,
        // not the minute's increase.
        m.Tick(t0 + minute * 60);
        m.Tick(t0 + minute * 60 + 59);  // the same minute: no second sample
    }
    const std::vector<HistorySample> h = m.History();
    ASSERT_EQ(h.size(), 60u);
    // Of 70 minutes, only the last 60 are kept: minutes 10 to 69.
    EXPECT_EQ(h.front().minute, t0 + 10 * 60);
    EXPECT_EQ(h.back().minute, t0 + 69 * 60);
    // Requests grow by 2 a minute, so minute k holds 2*(k+1): 22 at minute 10 and 140 at minute
    // 69.
    EXPECT_EQ(h.front().v[kHistRequests], 22u);
    EXPECT_EQ(h.back().v[kHistRequests], 140u);
    // The sessions gauge was set to the minute number, 69 in the last sample.
    EXPECT_EQ(h.back().v[kHistSessions], 69u);
    for (size_t i = 1; i < h.size(); ++i) EXPECT_EQ(h[i].minute - h[i - 1].minute, 60);
}

// Directory versions are 20-character texts: the gauge holds their number, of
// one too long for 64 bits its last 18 digits; a text that is no number is none.
TEST(Metrics, VersionNumberOfAVersionText) {
    // ok tells whether VersionNumber accepts the text, and v is the number it is expected to
    // produce.
    struct Case {
        std::string text;
        bool ok;
        int64_t v;
    } cases[] = {
        {"00000000000000000001", true, 1},
        {"20240101000000000001", true, 240101000000000001},
        {"999999999999999999", true, 999999999999999999},
        {"  42                ", true, 42},
        {std::string("7\0\0\0", 4), true, 7},
        {"00000000000000000000", true, 0},
        {"v2                  ", false, 0},
        {"12 34", false, 0},
        {"-1", false, 0},
        {"                    ", false, 0},
        {"", false, 0},
    };
    for (const Case& c : cases) {
        // The -5 shows that a rejected text leaves the output untouched.
        int64_t v = -5;
        // Leading and trailing blanks and trailing NUL bytes are accepted; inner blanks, a sign,
        // letters, an empty text or an all-blank text are not. "20240101000000000001" exceeds
        // int64, so its last 18 digits, 240101000000000001, are kept.
        EXPECT_EQ(VersionNumber(c.text.data(), c.text.size(), &v), c.ok) << c.text;
        EXPECT_EQ(v, c.ok ? c.v : -5) << c.text;
    }
}

}  // namespace
}  // namespace tarn
