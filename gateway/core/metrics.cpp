// The gateway's metrics and their Prometheus text exposition (format 0.0.4).
#include "gateway/core/metrics.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace tarn {
namespace {

// Backslash and line feed escaped, and the double quote too in a label value
// (HELP texts keep theirs).
void AppendEscaped(std::string* out, const char* s, bool quote) {
    // Walks to the terminating NUL, so `s` must be a non-null, NUL-terminated string; with quote
    // set, a value a"b is written as a\"b, while a HELP text keeps its quotes but still escapes
    // backslashes and line feeds.
    for (; *s; ++s) {
        if (*s == '\\')
            out->append("\\\\");
        else if (*s == '\n')
            out->append("\\n");
        else if (quote && *s == '"')
            out->append("\\\"");
        else
            out->push_back(*s);
    }
}

// 24 bytes hold the 20 characters of the most negative int64_t; to_chars writes no terminator, so
// the text is appended as the range up to r.ptr.
void AppendInt(std::string* out, int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out->append(buf, r.ptr);
}

// The largest uint64_t has 20 digits, which fits the 24-byte buffer.
void AppendUint(std::string* out, uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out->append(buf, r.ptr);
}

// The shortest text that reads back as the same double; NaN and infinities in
// the exposition's spelling.
void AppendDouble(std::string* out, double v) {
    // NaN is tested first because it is neither finite nor infinite; the spellings NaN, +Inf and
    // -Inf are those the text format reads.
    if (std::isnan(v)) return out->append("NaN"), void();
    if (std::isinf(v)) return out->append(v > 0 ? "+Inf" : "-Inf"), void();
    char buf[32];
    // Fractions down to 1e-5 are written without an exponent, so that a bucket
    // bound of 0.0001 reads as written; the rest in the shortest form.
    const double a = std::fabs(v);
    // Zero fails the lower test and takes the shortest form, "0"; 0.00025 is written as 0.00025
    // rather than 2.5e-04, and bounds such as 60 or 1073741824 come out as plain integers because
    // that form is shortest.
    auto r = a >= 1e-5 && a < 1 ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed)
                                : std::to_chars(buf, buf + sizeof buf, v);
    out->append(buf, r.ptr);
}

// One sample line: name{label="value",...} value.
void AppendSample(std::string* out, const char* name, const char* suffix,
                  std::initializer_list<std::pair<const char*, const char*>> labels) {
    // Writes the name and suffix, then the labels in braces and a trailing space, leaving the
    // value to the caller: name x, suffix _bucket and {"le","0.5"} give x_bucket{le="0.5"}
    // followed by a space.
    out->append(name);
    out->append(suffix);
    bool first = true;
    for (const auto& [k, v] : labels) {
        // A null key drops that label, which is how a one-label LabelledCounter passes its absent
        // second label.
        if (!k) continue;
        out->push_back(first ? '{' : ',');
        first = false;
        out->append(k);
        out->append("=\"");
        AppendEscaped(out, v, true);
        out->push_back('"');
    }
    // With no label written there are no braces at all, giving "name value".
    if (!first) out->push_back('}');
    out->push_back(' ');
}

// Label values taken from traffic: 1 to kMaxLabelLen characters of letters,
// digits and "_.:-", and not the folded series' own name.
bool UsableLabel(std::string_view v, bool may_be_empty) {
    // An empty value is allowed only for the second label of a one-label counter.
    if (v.empty()) return may_be_empty;
    // Rejecting "other" keeps traffic from making a series that would print with the same labels
    // as the folded series. The 24-character limit matches the Series arrays, which hold
    // kMaxLabelLen characters plus the NUL.
    if (v.size() > LabelledCounter::kMaxLabelLen || v == "other") return false;
    for (char c : v) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '.' || c == ':' || c == '-';
        if (!ok) return false;
    }
    return true;
}

bool SameLabel(const char* stored, std::string_view v) {
    // The stored side is a NUL-terminated array, so the comparison runs against its length up to
    // the NUL.
    return v == stored;
}

}  // namespace

// ---- families ------------------------------------------------------------------

Metric::Metric(MetricsRegistry* registry, const char* name, const char* help, const char* type)
    : name_(name), help_(help), type_(type) {
    // Registration happens in the constructor, so the exposition lists metrics in construction
    // order, which in GatewayMetrics is member declaration order. The registry keeps only the
    // pointer.
    registry->Add(this);
}

// HELP is escaped without quoting; the TYPE word is written as given, and each subclass supplies
// its sample lines.
void Metric::Render(std::string* out) const {
    out->append("# HELP ");
    out->append(name_);
    out->push_back(' ');
    AppendEscaped(out, help_, false);
    out->append("\n# TYPE ");
    out->append(name_);
    out->push_back(' ');
    out->append(type_);
    out->push_back('\n');
    RenderSamples(out);
}

void MetricsRegistry::SetBeforeRender(std::function<void()> fn) {
    // Taking the render lock keeps the hook from being replaced while a rendering is running it.
    std::lock_guard<std::mutex> g(render_lock_);
    before_render_ = std::move(fn);
}

std::string MetricsRegistry::RenderPrometheus() const {
    std::lock_guard<std::mutex> g(render_lock_);
    // The hook runs before any metric is read, so gauges it sets appear in this same exposition.
    if (before_render_) before_render_();
    std::string out;
    // Reserving space up front only avoids repeated growth; the text may still exceed it.
    out.reserve(8192);
    for (const Metric* m : metrics_) m->Render(&out);
    return out;
}

void Counter::RenderSamples(std::string* out) const {
    // A counter is always written, even at 0, as one unlabelled line.
    AppendSample(out, name_, "", {});
    AppendUint(out, Value());
    out->push_back('\n');
}

void Gauge::RenderSamples(std::string* out) const {
    // A gauge made until_set still gets its HELP and TYPE lines from Render, but no sample until
    // its first Set.
    if (!Known()) return;
    AppendSample(out, name_, "", {});
    AppendInt(out, Value());
    out->push_back('\n');
}

// values_ copies only the pointers, so the value strings must outlive the family.
FixedFamily::FixedFamily(MetricsRegistry* r, const char* name, const char* help, bool gauge,
                         const char* label, std::initializer_list<const char*> values)
    : Metric(r, name, help, gauge ? "gauge" : "counter"),
      label_(label),
      values_(values),
      n_(values.size()),
      v_(new std::atomic<int64_t>[values.size()]) {
    // Array new leaves the atomics without a defined value, so each is set to 0 here.
    for (size_t i = 0; i < n_; ++i) v_[i].store(0, std::memory_order_relaxed);
}

int64_t FixedFamily::Total() const {
    int64_t t = 0;
    // Each value is loaded separately, so under concurrent updates the sum is not a snapshot of
    // one instant.
    for (size_t i = 0; i < n_; ++i) t += Value(i);
    return t;
}

void FixedFamily::RenderSamples(std::string* out) const {
    // Every fixed value gets a line, including those still at 0.
    for (size_t i = 0; i < n_; ++i) {
        AppendSample(out, name_, "", {{label_, values_[i]}});
        AppendInt(out, Value(i));
        out->push_back('\n');
    }
}

// A null label2 makes a one-label counter: Slot then ignores `b`, and rendering skips the second
// label.
LabelledCounter::LabelledCounter(MetricsRegistry* r, const char* name, const char* help,
                                 const char* label1, const char* label2)
    : Metric(r, name, help, "counter"), label1_(label1), label2_(label2) {}

std::atomic<uint64_t>* LabelledCounter::Slot(std::string_view a, std::string_view b) {
    // The first value must be usable, and the second must be too unless there is no second label;
    // failing either counts the event in other_.
    if (!UsableLabel(a, false) || !UsableLabel(b, !label2_)) return &other_;
    // A one-label counter stores an empty second value in every series, so lookups always compare
    // against "".
    if (!label2_) b = {};
    // A series is written whole before used_ publishes it (release), so a
    // reader that sees the count sees the labels.
    int n = used_.load(std::memory_order_acquire);
    // This fast path takes no lock: entries below used_ never change once published, except for
    // their counts.
    for (int i = 0; i < n; ++i)
        if (SameLabel(series_[size_t(i)].a, a) && SameLabel(series_[size_t(i)].b, b))
            return &series_[size_t(i)].v;
    // Another thread may have added the same combination between the scan and the lock, so the
    // scan is repeated under it.
    std::lock_guard<std::mutex> g(add_lock_);
    n = used_.load(std::memory_order_relaxed);
    for (int i = 0; i < n; ++i)
        if (SameLabel(series_[size_t(i)].a, a) && SameLabel(series_[size_t(i)].b, b))
            return &series_[size_t(i)].v;
    // Once all 32 slots are taken, the 33rd new combination and every one after it go to other_.
    if (n >= kMaxSeries) return &other_;
    Series& s = series_[size_t(n)];
    // UsableLabel has capped both values at kMaxLabelLen, so each copy plus its NUL fits the
    // array.
    a.copy(s.a, a.size());
    s.a[a.size()] = 0;
    b.copy(s.b, b.size());
    s.b[b.size()] = 0;
    used_.store(n + 1, std::memory_order_release);
    return &s.v;
}

uint64_t LabelledCounter::Value(std::string_view a, std::string_view b) const {
    // Only the first value is checked for "other"; it can never be a stored series, because
    // UsableLabel refuses it.
    if (a == "other") return other_.load(std::memory_order_relaxed);
    const int n = used_.load(std::memory_order_acquire);
    // For a one-label counter, `b` is replaced by the empty text every series stores; an unknown
    // combination reads as 0.
    for (int i = 0; i < n; ++i)
        if (SameLabel(series_[size_t(i)].a, a) &&
            SameLabel(series_[size_t(i)].b, label2_ ? b : std::string_view()))
            return series_[size_t(i)].v.load(std::memory_order_relaxed);
    return 0;
}

uint64_t LabelledCounter::Total() const {
    // The total includes the folded series.
    uint64_t t = other_.load(std::memory_order_relaxed);
    const int n = used_.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i) t += series_[size_t(i)].v.load(std::memory_order_relaxed);
    return t;
}

void LabelledCounter::ForEach(
    const std::function<void(const char*, const char*, uint64_t)>& fn) const {
    // The series count is read once, so a series added during the walk is not reported.
    const int n = used_.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i)
        fn(series_[size_t(i)].a, series_[size_t(i)].b,
           series_[size_t(i)].v.load(std::memory_order_relaxed));
    const uint64_t other = other_.load(std::memory_order_relaxed);
    // The folded series is reported only once it has counted something.
    if (other) fn("other", label2_ ? "other" : "", other);
}

void LabelledCounter::RenderSamples(std::string* out) const {
    const int n = used_.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i) {
        const Series& s = series_[size_t(i)];
        // For a one-label counter, label2_ is null, so AppendSample leaves out the second label.
        AppendSample(out, name_, "", {{label1_, s.a}, {label2_, s.b}});
        AppendUint(out, s.v.load(std::memory_order_relaxed));
        out->push_back('\n');
    }
    const uint64_t other = other_.load(std::memory_order_relaxed);
    if (other) {
        // Like ForEach, the folded line appears only when it is non-zero.
        AppendSample(out, name_, "", {{label1_, "other"}, {label2_, "other"}});
        AppendUint(out, other);
        out->push_back('\n');
    }
}

// counts_ has one bucket per bound plus a last one for values above every bound; bounds are used
// in the order given.
Histogram::Histogram(MetricsRegistry* r, const char* name, const char* help,
                     std::initializer_list<double> bounds)
    : Metric(r, name, help, "histogram"),
      bounds_(bounds),
      counts_(new std::atomic<uint64_t>[bounds.size() + 1]) {
    for (size_t i = 0; i <= bounds_.size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

void Histogram::Observe(double v) {
    // NaN compares false with every bound, so it would land in the first bucket and make _sum NaN;
    // it is dropped instead.
    if (std::isnan(v)) return;
    size_t i = 0;
    while (i < bounds_.size() && v > bounds_[i]) ++i;
    // The bucket is the first bound not below v, so a value equal to a bound counts in that bucket
    // (le is inclusive): with request_duration's bounds, 0.0003 passes 0.0001 and 0.00025 and
    // stops at 0.0005, giving index 2.
    counts_[i].fetch_add(1, std::memory_order_relaxed);
    // The count and the sum are updated separately, so a concurrent reader can see one without the
    // other.
    sum_.fetch_add(v, std::memory_order_relaxed);
}

uint64_t Histogram::Count() const {
    // Passing the number of bounds includes the +Inf bucket, which gives every observation.
    return Cumulative(bounds_.size());
}

uint64_t Histogram::Cumulative(size_t i) const {
    uint64_t c = 0;
    // The bound check clamps i, so any index past the last bound also gives the total.
    for (size_t k = 0; k <= i && k <= bounds_.size(); ++k)
        c += counts_[k].load(std::memory_order_relaxed);
    return c;
}

void Histogram::RenderSamples(std::string* out) const {
    // Each bucket is read once, so the buckets rise and the +Inf bucket equals
    // _count even while other threads observe.
    uint64_t c = 0;
    std::string le;
    for (size_t i = 0; i <= bounds_.size(); ++i) {
        c += counts_[i].load(std::memory_order_relaxed);
        le.clear();
        // HUGE_VAL is positive infinity, which AppendDouble writes as +Inf for the last bucket.
        AppendDouble(&le, i < bounds_.size() ? bounds_[i] : HUGE_VAL);
        AppendSample(out, name_, "_bucket", {{"le", le.c_str()}});
        AppendUint(out, c);
        out->push_back('\n');
    }
    AppendSample(out, name_, "_sum", {});
    // The sum is read apart from the buckets, so it may include an observation the counts missed,
    // or the reverse.
    AppendDouble(out, Sum());
    out->push_back('\n');
    AppendSample(out, name_, "_count", {});
    // _count reuses the running total, so it equals the +Inf bucket by construction.
    AppendUint(out, c);
    out->push_back('\n');
}

// ---- the gateway's set ------------------------------------------------------------

const char* const kSessionKindNames[5] = {"operator", "group_leader", "gate_manager",
                                          "service_program", "fast_transfer"};

// These names are indexed by HistorySeries, so their order must follow the enum.
const char* const kHistorySeriesNames[kHistSeriesCount] = {
    "requests",        "logins ok",        "logins refused",
    "client bytes in", "client bytes out", "server link failures",
    "sessions"};

bool HistorySeriesIsCounter(int series) {
    // Only the open-sessions series is a gauge; every other series is a counter.
    return series != kHistSessions;
}

GatewayMetrics::GatewayMetrics() {
    // Start time is wall-clock seconds, unlike the monotonic clocks used for durations.
    start_time.Set(int64_t(time(nullptr)));
    // The values these counters are known to take are exposed at 0 from the
    // start (the RETCODEs of the gateway's refusals are preset by the host,
    // which knows the reply table).
    for (const char* reason :
         {"incomplete", "bad_frame", "locked", "unknown_user", "bad_credentials", "no_valid_digest",
          "bad_message_type", "no_right", "session_limit", "server_unreachable", "server_refused",
          "server_link_failed", "stopping", "bad_token", "no_random"})
        login_refusals.Preset(reason);
    // The presets take slots from kMaxSeries: 15 for login_refusals, 13 here and 14 for replies,
    // leaving 17, 19 and 18 for values first seen in traffic.
    for (const char* type : {"E0", "E2", "E6", "E8", "22", "40", "50", "54", "60", "41", "52", "56", "61"})
        requests.Preset(type);
    for (const char* type : {"E1", "E3", "E7", "E9", "EB", "23", "41", "52", "56", "61", "40", "50", "54", "60"})
        replies.Preset(type);
}

std::string GatewayMetrics::RenderPrometheus() {
    const int64_t until = cert_not_after.Value();
    if (cert_not_after.Known()) {
        const int64_t left = until - int64_t(time(nullptr));
        // Whole days, rounded down: a certificate that ends in 10 hours has 0 days.
        cert_days.Set(left >= 0 ? left / 86400 : -((-left + 86399) / 86400));
    }
    // Rendering runs the registry's before-render hook, then every metric, including cert_days as
    // just set.
    return registry.RenderPrometheus();
}

void GatewayMetrics::TakeSample(HistorySample* s) const {
    s->v[kHistRequests] = requests.Total();
    // The counts are read one by one with relaxed loads, so one sample need not reflect a single
    // instant.
    s->v[kHistLoginsOk] = uint64_t(logins.Total());
    s->v[kHistLoginsRefused] = login_refusals.Total();
    s->v[kHistClientBytesIn] = uint64_t(received_bytes.Value(0));
    s->v[kHistClientBytesOut] = uint64_t(sent_bytes.Value(0));
    s->v[kHistLinkFailures] = server_connect_failures.Value();
    const int64_t open = sessions.Total();
    // The sessions gauge is changed by separate adds and can read below zero for a moment; such a
    // reading is stored as 0.
    s->v[kHistSessions] = open > 0 ? uint64_t(open) : 0;
}

void GatewayMetrics::Tick(time_t now) {
    // The time is rounded down to its minute: now = 125 gives 120.
    const time_t minute = now - now % 60;
    // The unlocked check keeps the common same-minute call cheap; the repeat under the lock means
    // two threads ticking in the same new minute take only one sample.
    if (last_minute_.load(std::memory_order_relaxed) == minute) return;
    std::lock_guard<std::mutex> g(history_lock_);
    if (last_minute_.load(std::memory_order_relaxed) == minute) return;
    HistorySample& s = ring_[next_];
    s.minute = minute;
    TakeSample(&s);
    // next_ wraps around the 60 slots, and filled_ stops at 60, so the oldest sample is
    // overwritten.
    next_ = (next_ + 1) % ring_.size();
    if (filled_ < ring_.size()) ++filled_;
    last_minute_.store(minute, std::memory_order_relaxed);
}

std::vector<HistorySample> GatewayMetrics::History() const {
    std::lock_guard<std::mutex> g(history_lock_);
    std::vector<HistorySample> out;
    out.reserve(filled_);
    for (size_t k = 0; k < filled_; ++k)
        out.push_back(ring_[(next_ + ring_.size() - filled_ + k) % ring_.size()]);
    return out;
}

bool VersionNumber(const char* text, size_t len, int64_t* out) {
    size_t b = 0, e = len;
    while (b < e && (text[b] == ' ' || text[b] == '\0')) ++b;
    while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\0')) --e;
    if (b == e) return false;
    for (size_t i = b; i < e; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    // 18 digits always fit a signed 64-bit value.
    if (e - b > 18) b = e - 18;
    int64_t v = 0;
    for (size_t i = b; i < e; ++i) v = v * 10 + (text[i] - '0');
    *out = v;
    return true;
}

GatewayMetrics& Metrics() {
    // Initialization of a function-local static happens once even with concurrent first callers;
    // the object is never deleted.
    static GatewayMetrics* m = new GatewayMetrics();
    return *m;
}

}  // namespace tarn
