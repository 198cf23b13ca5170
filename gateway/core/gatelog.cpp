// Gate log with the dated file switch at midnight.
#include "gateway/core/gatelog.h"

#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <strings.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "gateway/core/util.h"
#include "platform/gbk.h"

namespace tarn {
namespace {

constexpr size_t kConsoleBuf = 1024;
constexpr size_t kLineBuf = 4096;  // 15-byte prefix + messages well beyond 768 characters

std::mutex g_lock;
std::atomic<int> g_handle{0};
std::atomic<bool> g_console{true};
std::string g_current;    // name the handle refers to (guarded by g_lock)
std::string g_gate_path;  // guarded by g_lock

// Opens a log file for appending; the handle never takes 0-2, so 0 keeps its
// meaning of "no file". A second writer on the same file is refused, as the
// file is shared for reading only.
int OpenFile(const char* name) {
    int fd = open(name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) return -1;
    if (fd <= 2) {
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        close(fd);
        fd = moved;
        if (fd < 0) return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Conversion of the gateway's texts for the console, the journal and syslog.
// The iconv descriptors are shared, so they are used under their own lock.
std::mutex g_conv_lock;
std::string g_charset;  // target character set, chosen at first use (guarded)
bool g_charset_set = false;
iconv_t g_from_gbk = iconv_t(-1);   // GB18030 -> UTF-8
iconv_t g_to_locale = iconv_t(-1);  // UTF-8 -> the target, unless that is UTF-8
bool g_target_utf8 = true;

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// The character set of LC_CTYPE as the environment sets it, read without
// changing the process's locale: upper-casing and comparisons of GBK bytes
// stay those of the C locale.
std::string EnvironmentCharset() {
    locale_t loc = newlocale(LC_CTYPE_MASK, "", locale_t(0));
    if (loc == locale_t(0)) return "UTF-8";
    std::string cs = nl_langinfo_l(CODESET, loc);
    freelocale(loc);
    if (cs.empty() || cs == "ANSI_X3.4-1968" || cs == "ASCII" || cs == "US-ASCII") return "UTF-8";
    return cs;
}

bool IsUtf8Name(const std::string& cs) {
    return strcasecmp(cs.c_str(), "UTF-8") == 0 || strcasecmp(cs.c_str(), "UTF8") == 0;
}

void CloseConverters() {
    if (g_from_gbk != iconv_t(-1)) iconv_close(g_from_gbk);
    if (g_to_locale != iconv_t(-1)) iconv_close(g_to_locale);
    g_from_gbk = g_to_locale = iconv_t(-1);
}

// Opens the converters for the chosen character set (under g_conv_lock).
void OpenConverters() {
    if (!g_charset_set) {
        g_charset = EnvironmentCharset();
        g_charset_set = true;
    }
    if (g_from_gbk == iconv_t(-1)) g_from_gbk = iconv_open("UTF-8", "GB18030");
    g_target_utf8 = IsUtf8Name(g_charset);
    if (!g_target_utf8 && g_to_locale == iconv_t(-1)) g_to_locale = iconv_open(g_charset.c_str(), "UTF-8");
}

// Length of the UTF-8 sequence a lead byte starts (1 for a stray byte).
size_t Utf8Length(unsigned char c) {
    if (c >= 0xF0 && c <= 0xF4) return 4;
    if (c >= 0xE0) return c <= 0xEF ? 3 : 1;
    if (c >= 0xC2) return 2;
    return 1;
}

}  // namespace

const char* LocaleCharset() {
    static thread_local std::string copy;
    std::lock_guard<std::mutex> g(g_conv_lock);
    OpenConverters();
    copy = g_charset;
    return copy.c_str();
}

void SetLocaleCharset(const char* charset) {
    std::lock_guard<std::mutex> g(g_conv_lock);
    CloseConverters();
    g_charset_set = charset != nullptr;
    g_charset = charset ? charset : "";
}

std::string GbkToLocale(const char* gbk, size_t n) {
    size_t i = 0;
    while (i < n && static_cast<unsigned char>(gbk[i]) < 0x80) ++i;
    if (i == n) return std::string(gbk, n);
    std::lock_guard<std::mutex> g(g_conv_lock);
    OpenConverters();
    if (g_from_gbk == iconv_t(-1)) return std::string(gbk, n);  // no converter: the bytes as they are
    std::string utf8;
    IconvRun(g_from_gbk, gbk, n, &utf8, [](const unsigned char*, size_t, std::string* out) {
        out->append(kReplacement);
        return size_t(1);
    });
    if (g_target_utf8 || g_to_locale == iconv_t(-1)) return utf8;
    std::string text;
    IconvRun(g_to_locale, utf8.data(), utf8.size(), &text, [](const unsigned char* p, size_t left, std::string* out) {
        out->push_back('?');
        const size_t len = Utf8Length(p[0]);
        return len <= left ? len : left;
    });
    return text;
}

void JournalLine(int priority, const char* gbk) {
    std::string text = GbkToLocale(gbk, strlen(gbk));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    for (char& c : text)
        if (c == '\r' || c == '\n') c = ' ';  // one text, one journal entry
    const char* stream = getenv("JOURNAL_STREAM");
    if (stream && *stream) text = "<" + std::to_string(priority & 7) + ">" + text;
    text += '\n';
    ssize_t w = write(STDERR_FILENO, text.data(), text.size());
    (void)w;
}

void SetGateLogPath(const char* gate_path) {
    std::lock_guard<std::mutex> g(g_lock);
    g_gate_path = gate_path ? gate_path : "";
}

void SetGateLogConsole(bool on) { g_console = on; }

int OpenGateLog(const char* name) {
    std::lock_guard<std::mutex> g(g_lock);
    int old = g_handle.load();
    if (old > 0) close(old);
    g_current = name;
    int fd = OpenFile(name);
    g_handle = fd;
    return fd;
}

void CloseGateLog() {
    std::lock_guard<std::mutex> g(g_lock);
    int old = g_handle.exchange(0);
    if (old > 0) close(old);
}

int GateLogHandle() { return g_handle.load(); }

const char* GateLogFileName() {
    static thread_local std::string copy;
    std::lock_guard<std::mutex> g(g_lock);
    copy = g_current;
    return copy.c_str();
}

// Every entry ends its line with "\r\n", so that the next entry starts a line of
// its own: a text without a line end (or with a bare "\n", or cut at the
// buffer's end) gets one. Returns the entry's new length.
static size_t EndLine(char* line, size_t len, size_t cap) {
    if (len >= 2 && line[len - 2] == '\r' && line[len - 1] == '\n') return len;
    if (len >= 1 && line[len - 1] == '\n') --len;
    if (len + 2 > cap) len = cap - 2;
    line[len++] = '\r';
    line[len++] = '\n';
    return len;
}

int GateLogV(const char* fmt, va_list ap) {
    va_list ap2;
    va_copy(ap2, ap);
    char console[kConsoleBuf];
    int rc = vsnprintf(console, sizeof console, fmt, ap);
    if (g_console) {
        const std::string shown = GbkToLocale(console, strnlen(console, sizeof console));
        fwrite(shown.data(), 1, shown.size(), stdout);
        fflush(stdout);
    }
    if (g_handle.load() == 0) {
        va_end(ap2);
        return rc;
    }

    std::lock_guard<std::mutex> g(g_lock);
    time_t now = Now();
    char date[9];
    DateTextAt(now, date);
    std::string dated = g_gate_path + "Log/Gate" + date + ".log";
    if (dated != g_current) {
        // Remember the name first: a failed open is not retried before the date changes.
        g_current = dated;
        int old = g_handle.load();
        if (old > 0) close(old);
        g_handle = OpenFile(dated.c_str());
    }
    int fd = g_handle.load();
    if (fd > 0) {
        char line[kLineBuf];
        TimeStampAt(now, line);
        line[14] = '-';
        int n = vsnprintf(line + 15, sizeof line - 15, fmt, ap2);
        size_t len = 15 + (n < 0 ? 0 : size_t(n) < sizeof line - 15 ? size_t(n) : sizeof line - 16);
        len = EndLine(line, len, sizeof line);
        ssize_t w = write(fd, line, len);  // one write per line; errors are ignored
        (void)w;
    }
    va_end(ap2);
    return rc;
}

int GateLog(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int rc = GateLogV(fmt, ap);
    va_end(ap);
    return rc;
}

int GateAlert(int priority, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    va_copy(ap2, ap);
    int rc = GateLogV(fmt, ap);
    va_end(ap);
    if (!g_console) {
        char text[kConsoleBuf];
        vsnprintf(text, sizeof text, fmt, ap2);
        JournalLine(priority, text);
    }
    va_end(ap2);
    return rc;
}

bool GateLogRate::Allow() {
    int summed = 0;
    {
        std::lock_guard<std::mutex> g(lock_);
        const time_t now = time(nullptr);
        if (now != window_) {
            summed = unlogged_;
            window_ = now;
            logged_ = unlogged_ = 0;
        }
        if (logged_ >= per_second_) {
            ++unlogged_;
            return false;
        }
        ++logged_;
    }
    if (summed > 0) GateLog("%s: %d more in the last second, not logged one by one\r\n", what_, summed);
    return true;
}

}  // namespace tarn
