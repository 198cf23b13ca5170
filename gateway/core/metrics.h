// The gateway's metrics: counters, gauges and fixed-bucket histograms that the
// serving threads update on their hot paths with relaxed atomics, rendered in the
// Prometheus text exposition format 0.0.4, and a per-minute history of a few key
// values for the status page.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tarn {

class MetricsRegistry;

// One metric family as the registry sees it: a name, a help text and its lines.
class Metric {
  public:
    Metric(MetricsRegistry* registry, const char* name, const char* help, const char* type);
    virtual ~Metric() = default;
    Metric(const Metric&) = delete;
    Metric& operator=(const Metric&) = delete;
    const char* Name() const { return name_; }
    // Appends the HELP and TYPE lines and the samples.
    void Render(std::string* out) const;

  protected:
    virtual void RenderSamples(std::string* out) const = 0;
    const char* name_;
    const char* help_;
    const char* type_;
};

// The metrics of one exposition, rendered in the order they were made.
class MetricsRegistry {
  public:
    void Add(const Metric* m) { metrics_.push_back(m); }
    // Runs before every rendering (under the render lock): the place to set
    // gauges that are read from elsewhere, such as the sessions by kind.
    void SetBeforeRender(std::function<void()> fn);
    // The text exposition format 0.0.4.
    std::string RenderPrometheus() const;

  private:
    std::vector<const Metric*> metrics_;
    mutable std::mutex render_lock_;
    std::function<void()> before_render_;
};

// A counter without labels: one relaxed atomic add per increment.
class Counter : public Metric {
  public:
    Counter(MetricsRegistry* r, const char* name, const char* help)
        : Metric(r, name, help, "counter") {}
    void Inc(uint64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
    uint64_t Value() const { return v_.load(std::memory_order_relaxed); }

  private:
    void RenderSamples(std::string* out) const override;
    alignas(64) std::atomic<uint64_t> v_{0};
};

// A gauge without labels (whole numbers: counts, versions, unix seconds). One
// made `until_set` shows no sample before its first Set, so that an unknown
// value (a certificate not yet read) is not taken for 0.
class Gauge : public Metric {
  public:
    Gauge(MetricsRegistry* r, const char* name, const char* help, bool until_set = false)
        : Metric(r, name, help, "gauge"), known_(!until_set) {}
    void Set(int64_t v) {
        v_.store(v, std::memory_order_relaxed);
        known_.store(true, std::memory_order_relaxed);
    }
    void Add(int64_t d) { v_.fetch_add(d, std::memory_order_relaxed); }
    int64_t Value() const { return v_.load(std::memory_order_relaxed); }
    bool Known() const { return known_.load(std::memory_order_relaxed); }

  private:
    void RenderSamples(std::string* out) const override;
    std::atomic<int64_t> v_{0};
    std::atomic<bool> known_;
};

// A counter or gauge with one label whose values are fixed when it is made
// (session kinds, sides of a link): an index picks the atomic, no lookup.
class FixedFamily : public Metric {
  public:
    FixedFamily(MetricsRegistry* r, const char* name, const char* help, bool gauge,
                const char* label, std::initializer_list<const char*> values);
    // An index outside the values is ignored.
    void Add(size_t i, int64_t d = 1) {
        if (i < n_) v_[i].fetch_add(d, std::memory_order_relaxed);
    }
    void Set(size_t i, int64_t v) {
        if (i < n_) v_[i].store(v, std::memory_order_relaxed);
    }
    int64_t Value(size_t i) const { return i < n_ ? v_[i].load(std::memory_order_relaxed) : 0; }
    int64_t Total() const;
    size_t Size() const { return n_; }
    const char* ValueName(size_t i) const { return i < n_ ? values_[i] : ""; }

  private:
    void RenderSamples(std::string* out) const override;
    const char* label_;
    std::vector<const char*> values_;
    size_t n_;
    std::unique_ptr<std::atomic<int64_t>[]> v_;
};

// A counter with one or two labels whose values come from traffic (message
// types, RETCODEs, reasons). The first kMaxSeries distinct combinations get a
// series each; later ones, and any value that is empty, longer than
// kMaxLabelLen or holds a character other than letters, digits and "_.:-",
// are counted in one series whose labels are all "other". A known combination
// is found without a lock; only a new one takes the lock.
class LabelledCounter : public Metric {
  public:
    static constexpr int kMaxSeries = 32;
    static constexpr size_t kMaxLabelLen = 24;
    LabelledCounter(MetricsRegistry* r, const char* name, const char* help, const char* label1,
                    const char* label2 = nullptr);
    void Inc(std::string_view a, uint64_t n = 1) {
        Slot(a, {})->fetch_add(n, std::memory_order_relaxed);
    }
    void Inc(std::string_view a, std::string_view b, uint64_t n) {
        Slot(a, b)->fetch_add(n, std::memory_order_relaxed);
    }
    // Gives a combination its series now, at 0: a value the counter is known to
    // take is exposed from the start, so that increase() sees its first event.
    void Preset(std::string_view a, std::string_view b = {}) { (void)Slot(a, b); }
    // The value of one combination ("other" reads the folded series).
    uint64_t Value(std::string_view a, std::string_view b = {}) const;
    uint64_t Total() const;
    // Calls fn(value1, value2, count) for every series, the folded one last
    // (value2 is "" for a counter with one label).
    void ForEach(const std::function<void(const char*, const char*, uint64_t)>& fn) const;

  private:
    struct Series {
        char a[kMaxLabelLen + 1];
        char b[kMaxLabelLen + 1];
        std::atomic<uint64_t> v{0};
    };
    std::atomic<uint64_t>* Slot(std::string_view a, std::string_view b);
    void RenderSamples(std::string* out) const override;
    const char* label1_;
    const char* label2_;
    std::array<Series, kMaxSeries> series_;
    std::atomic<int> used_{0};
    std::mutex add_lock_;
    std::atomic<uint64_t> other_{0};
};

// A histogram with fixed upper bounds (ascending); rendered with cumulative
// _bucket{le=...} lines, +Inf, _sum and _count.
class Histogram : public Metric {
  public:
    Histogram(MetricsRegistry* r, const char* name, const char* help,
              std::initializer_list<double> bounds);
    void Observe(double v);
    uint64_t Count() const;
    double Sum() const { return sum_.load(std::memory_order_relaxed); }
    // Observations that fell at or below bound number i (cumulative); i = number
    // of bounds gives the +Inf bucket.
    uint64_t Cumulative(size_t i) const;

  private:
    void RenderSamples(std::string* out) const override;
    std::vector<double> bounds_;
    std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // per bucket, +Inf last
    std::atomic<double> sum_{0};
};

// Session kinds in the order of the gateway's kind numbers (0 to 4).
extern const char* const kSessionKindNames[5];

// The series the status page charts, one sample a minute for the last hour.
enum HistorySeries {
    kHistRequests,        // requests received, all message types (counter)
    kHistLoginsOk,        // logins that succeeded (counter)
    kHistLoginsRefused,   // logins refused (counter)
    kHistClientBytesIn,   // bytes received from clients (counter)
    kHistClientBytesOut,  // bytes sent to clients (counter)
    kHistLinkFailures,    // failed server connects (counter)
    kHistSessions,        // sessions open (gauge)
    kHistSeriesCount
};
extern const char* const kHistorySeriesNames[kHistSeriesCount];
// True for the series that are counters (charts show their per-minute change).
bool HistorySeriesIsCounter(int series);

struct HistorySample {
    time_t minute = 0;  // unix seconds of the minute's start
    uint64_t v[kHistSeriesCount] = {};
};

// Everything the gateway exports, made once per process (Metrics()) and by
// tests on their own.
class GatewayMetrics {
  public:
    GatewayMetrics();

    // Renders the exposition; the certificate's days left are computed from its
    // end of validity at that moment.
    std::string RenderPrometheus();

    // Takes a sample when the minute of `now` differs from the last sample's.
    // Called about once a second by whoever keeps time (the status server's
    // loop, the maintenance thread); cheap when the minute has not changed.
    void Tick(time_t now);
    // The samples of the last 60 minutes, oldest first.
    std::vector<HistorySample> History() const;

    MetricsRegistry registry;

    FixedFamily sessions{
        &registry,
        "tarngate_sessions",
        "Sessions open, by kind.",
        true,
        "kind",
        {"operator", "group_leader", "gate_manager", "service_program", "fast_transfer"}};
    FixedFamily logins{
        &registry,
        "tarngate_logins_total",
        "Logins that succeeded, by session kind.",
        false,
        "kind",
        {"operator", "group_leader", "gate_manager", "service_program", "fast_transfer"}};
    LabelledCounter login_refusals{
        &registry, "tarngate_login_refusals_total",
        "Logins refused, by reason: incomplete (no whole login frame in time), bad_frame, locked, "
        "unknown_user, bad_credentials, no_valid_digest, bad_message_type, no_right, session_limit, "
        "server_unreachable, server_refused, server_link_failed, stopping, bad_token (online-hall "
        "relay), no_random.",
        "reason"};
    LabelledCounter requests{
        &registry, "tarngate_requests_total",
        "Client frames received whole, by message type (logins included, fast-transfer frames "
        "not).",
        "type"};
    LabelledCounter replies{&registry, "tarngate_replies_total",
                            "Frames sent to clients, by message type (fast-transfer frames not "
                            "included).",
                            "type"};
    LabelledCounter refusals{&registry, "tarngate_refusals_total",
                             "Requests the gateway refused itself, by RETCODE.", "retcode"};
    FixedFamily received_bytes{
        &registry,
        "tarngate_received_bytes_total",
        "Bytes received, by side: from clients (fast-transfer connections not included, see "
        "tarngate_fast_transfer_bytes_total) and from the central server (the payload of every "
        "TLS link and of the fast-transfer link).",
        false,
        "side",
        {"client", "server"}};
    FixedFamily sent_bytes{
        &registry,
        "tarngate_sent_bytes_total",
        "Bytes sent, by side: to clients (fast-transfer connections not included, see "
        "tarngate_fast_transfer_bytes_total) and to the central server (the payload of every "
        "TLS link and of the fast-transfer link).",
        false,
        "side",
        {"client", "server"}};
    Counter server_connects{&registry, "tarngate_server_connects_total",
                            "Connections to the central server that were made."};
    Counter server_connect_failures{&registry, "tarngate_server_connect_failures_total",
                                    "Connections to the central server that failed."};
    Gauge server_link_up{
        &registry, "tarngate_server_link_up",
        "1 when the last connection or exchange with the central server (of a session, the "
        "maintenance link, fast transfer or a relay) succeeded."};
    Gauge server_last_success{&registry, "tarngate_server_last_success_timestamp_seconds",
                              "When a connection or exchange with the central server last succeeded, unix "
                              "seconds.",
                              true};
    Histogram frame_size{&registry,
                         "tarngate_frame_size_bytes",
                         "Sizes of client frames received whole, header included, in bytes "
                         "(fast-transfer frames not included).",
                         {128, 1024, 4096, 16384, 65536, 262144, 1048576, 2097152, 8388608,
                          67108864, 268435456, 1073741824}};
    Histogram request_duration{&registry,
                               "tarngate_request_duration_seconds",
                               "Time from a client's business request being sent on to the central "
                               "server to its reply being sent to the client, in seconds.",
                               {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                0.25, 0.5, 1, 2.5, 5, 10, 30, 60}};
    Gauge directory_version{&registry, "tarngate_directory_version",
                            "Version of the user directory in force: its InfoVersion as a number "
                            "(the last 18 digits of a longer one).",
                            true};
    Gauge directory_refresh_time{
        &registry, "tarngate_directory_refresh_timestamp_seconds",
        "When the user directory was last taken from the server, unix seconds.", true};
    Gauge cert_not_after{&registry, "tarngate_certificate_expiry_timestamp_seconds",
                         "End of validity of the gateway's certificate, unix seconds.", true};
    Gauge cert_days{&registry, "tarngate_certificate_expiry_days",
                    "Whole days until the gateway's certificate expires (negative once it has).",
                    true};
    Counter relay_connections{&registry, "tarngate_relay_connections_total",
                              "Online-hall relay connections whose token passed."};
    Gauge relay_open{&registry, "tarngate_relay_connections",
                     "Online-hall relay connections open."};
    FixedFamily relay_bytes{
        &registry,
        "tarngate_relay_bytes_total",
        "Bytes relayed for the online hall: upstream from the client, downstream to it.",
        false,
        "direction",
        {"upstream", "downstream"}};
    Counter fast_sessions{&registry, "tarngate_fast_transfer_sessions_total",
                          "Fast-transfer connections accepted."};
    FixedFamily fast_bytes{
        &registry,
        "tarngate_fast_transfer_bytes_total",
        "Bytes moved by fast transfer between the gateway and its clients: upstream from the "
        "client, downstream to it (counted here instead of as client bytes).",
        false,
        "direction",
        {"upstream", "downstream"}};
    Gauge start_time{&registry, "tarngate_start_time_seconds",
                     "When the gateway started, unix seconds."};

  private:
    void TakeSample(HistorySample* s) const;
    mutable std::mutex history_lock_;
    std::array<HistorySample, 60> ring_{};
    size_t next_ = 0, filled_ = 0;
    std::atomic<time_t> last_minute_{0};
};

// The process's metrics (made on first use, never destroyed, so that threads
// that outlive shut-down may still count).
GatewayMetrics& Metrics();

// Index of a session kind number for the kind families; out-of-range kinds map
// past the end and are then ignored.
inline size_t KindIndex(int kind) {
    return kind >= 0 && kind < 5 ? size_t(kind) : 5;
}

// Nanoseconds of the monotonic clock, for durations; never 0, so that 0 can
// stand for "no time taken".
inline int64_t MonotonicNs() {
    const int64_t t = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
    return t ? t : 1;
}

// The number a version text stands for (directory_version): `len` characters
// of digits, blanks around them allowed; of more than 18 significant digits
// the last 18. False for an empty text or one with anything but digits.
bool VersionNumber(const char* text, size_t len, int64_t* out);

}  // namespace tarn
