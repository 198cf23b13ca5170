// Crash report: child processes install the handler and then fault; each dies by its
// signal and leaves a report with the fault, module, section, registers and stack.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "gateway/core/crash_report.h"
#include "tests/support/tempdir.h"

// AddressSanitizer leaves the fatal signals alone in this program (read before main;
// harmless without the sanitizer), so that after the report the default action ends a
// child with its own signal instead of the sanitizer's exit status.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
    return "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_abort=0:allow_user_segv_handler=1";
}

// The faulting functions. Most have C names so that the report's frame lines can be
// matched exactly; none is instrumented, so that the fault itself (not a
// sanitizer's check) ends the child.
extern "C" {
volatile int* volatile g_crash_null = nullptr;
volatile int g_crash_zero = 0;
volatile int g_crash_sink = 0;
void (*volatile g_crash_null_fn)() = nullptr;

__attribute__((noinline, no_sanitize("address", "undefined"))) void CrashReportNullWrite() {
    *g_crash_null = 1;
}

__attribute__((noinline)) void CrashReportAbort() {
    abort();
}

__attribute__((noinline, no_sanitize("address", "undefined"))) int CrashReportRecurse(int depth) {
    volatile char pad[256];
    pad[0] = char(depth);
    if (g_crash_zero) return 0;
    return CrashReportRecurse(depth + 1) + pad[0];
}

void CrashReportStackOverflow() {
    g_crash_sink = CrashReportRecurse(0);
}

void CrashReportThreadStackOverflow() {
    std::thread t([] {
        if (tarn::AttachCrashStack()) g_crash_sink = CrashReportRecurse(0);
    });
    t.join();
}

__attribute__((noinline)) void CrashReportJumpNull() {
    g_crash_null_fn();
}
}

// One faulting function with a C++ name, which the stack block shows in readable form.
namespace crash_test {
__attribute__((noinline, no_sanitize("undefined"))) void CrashReportDivide() {
    g_crash_sink = 7 / g_crash_zero;
}
}  // namespace crash_test

namespace tarn {
namespace {

const std::string kDashes(67, '-');
// The kernel reports the C library's trampoline flag on actions that were set back.
constexpr int kSaRestorer = 0x04000000;

std::string Hex(uintptr_t v) {
    char b[32];
    snprintf(b, sizeof b, "%lx", (unsigned long)v);
    return b;
}

// The hexadecimal number right after `marker`; 0 when the marker is absent.
uintptr_t HexAfter(const std::string& text, const std::string& marker) {
    size_t at = text.find(marker);
    if (at == std::string::npos) return 0;
    return uintptr_t(strtoull(text.c_str() + at + marker.size(), nullptr, 16));
}

std::string SelfPath() {
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    return std::string(exe, n > 0 ? size_t(n) : 0);
}

// The module file and load bias of an address, from the dynamic loader.
bool ModuleOf(uintptr_t addr, std::string* path, uintptr_t* bias) {
    Dl_info info{};
    link_map* lm = nullptr;
    if (!dladdr1(reinterpret_cast<void*>(addr), &info, reinterpret_cast<void**>(&lm),
                 RTLD_DL_LINKMAP) ||
        !lm)
        return false;
    *path = lm->l_name && *lm->l_name ? lm->l_name : SelfPath();
    char real[PATH_MAX];
    if (realpath(path->c_str(), real)) *path = real;
    *bias = lm->l_addr;
    return true;
}

// The link-time address of the named section in an ELF file, parsed here on its own.
bool SectionAddr(const std::string& path, const std::string& name, uint64_t* addr) {
    std::ifstream f(path, std::ios::binary);
    std::string elf((std::istreambuf_iterator<char>(f)), {});
    if (elf.size() < sizeof(Elf64_Ehdr)) return false;
    Elf64_Ehdr eh;
    memcpy(&eh, elf.data(), sizeof eh);
    auto shdr = [&](unsigned i) {
        Elf64_Shdr sh;
        memcpy(&sh, elf.data() + eh.e_shoff + i * sizeof sh, sizeof sh);
        return sh;
    };
    const Elf64_Shdr names = shdr(eh.e_shstrndx);
    for (unsigned i = 1; i < eh.e_shnum; ++i) {
        Elf64_Shdr sh = shdr(i);
        if (name == elf.c_str() + names.sh_offset + sh.sh_name) {
            *addr = sh.sh_addr;
            return true;
        }
    }
    return false;
}

// Local time lines as the report writes them, for every second in [from, to].
bool TimeLineWithin(const std::string& line, time_t from, time_t to) {
    for (time_t t = from; t <= to; ++t) {
        struct tm tm {};
        localtime_r(&t, &tm);
        char b[64];
        snprintf(b, sizeof b, "%04d年%02d月%02d日  %02d时%02d分%02d秒", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        if (line == b) return true;
    }
    return false;
}

class CrashReportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("TARN_ROOT", root_.path().c_str(), 1);
        mkdir((root_ / "Tarn2000").c_str(), 0755);
        ASSERT_EQ(1, SetCrashReportFile(DefaultCrashReportFile().c_str()));
    }
    void TearDown() override { unsetenv("TARN_ROOT"); }

    // Runs `body` in a child without core dumps, after installing the handler when
    // asked; returns the child's wait status. The child starts from the default
    // dispositions, as a service does, whatever a sanitizer set up before main.
    static int RunChild(void (*body)(), bool install = true) {
        pid_t pid = fork();
        if (pid == 0) {
            struct rlimit none = {0, 0};
            setrlimit(RLIMIT_CORE, &none);
            for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) signal(sig, SIG_DFL);
            if (install && !InstallCrashFilter()) _exit(90);
            body();
            _exit(91);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return status;
    }

    std::string Report() const { return root_.Read("Tarn2000/tarndebug.txt"); }
    bool ReportExists() const {
        struct stat st;
        return stat((root_ / "Tarn2000/tarndebug.txt").c_str(), &st) == 0;
    }

    test::TempDir root_;
};

struct FaultCase {
    const char* name;
    void (*body)();
    int sig;
    const char* message;  // the fault text with its code
    const char* signal;   // the added signal line
    void* function;       // the faulting function, or null when the fault is in the C library
    const char* frame;    // a function the stack block must name
};

const FaultCase kFaultCases[] = {
    {"NullWrite", CrashReportNullWrite, SIGSEGV, "错误信息：非法内存操作   异常代码 = c0000005   ",
     "Signal: SIGSEGV (11)", reinterpret_cast<void*>(CrashReportNullWrite), "CrashReportNullWrite"},
    {"Abort", CrashReportAbort, SIGABRT, "错误信息：其它异常   异常代码 = 40000015   ",
     "Signal: SIGABRT (6)", nullptr, "CrashReportAbort"},
    {"DivideByZero", crash_test::CrashReportDivide, SIGFPE,
     "错误信息：除数为0   异常代码 = c0000094   ", "Signal: SIGFPE (8)",
     reinterpret_cast<void*>(crash_test::CrashReportDivide), "crash_test::CrashReportDivide"},
    {"StackOverflow", CrashReportStackOverflow, SIGSEGV,
     "错误信息：堆栈溢出   异常代码 = c00000fd   ", "Signal: SIGSEGV (11)",
     reinterpret_cast<void*>(CrashReportRecurse), "CrashReportRecurse"},
    {"ThreadStackOverflow", CrashReportThreadStackOverflow, SIGSEGV,
     "错误信息：堆栈溢出   异常代码 = c00000fd   ", "Signal: SIGSEGV (11)",
     reinterpret_cast<void*>(CrashReportRecurse), "CrashReportRecurse"},
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

class CrashReportFaultTest : public CrashReportTest,
                             public ::testing::WithParamInterface<FaultCase> {};

// The child dies by its signal; the report holds the fault block (time, kind and
// code, address, module, section with the right offset, signal, registers) and the
// stack block naming the faulting function, in the report's framing.
TEST_P(CrashReportFaultTest, ChildDiesBySignalAndLeavesReport) {
    const FaultCase& c = GetParam();
    const time_t before = time(nullptr);
    const int status = RunChild(c.body);
    const time_t after = time(nullptr);
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(c.sig, WTERMSIG(status));

    const std::string r = Report();
    ASSERT_EQ(0u, r.find(kDashes + "\r\n")) << r;
    const size_t time_end = r.find("\r\n", kDashes.size() + 2);
    EXPECT_TRUE(
        TimeLineWithin(r.substr(kDashes.size() + 2, time_end - kDashes.size() - 2), before, after))
        << r;
    ASSERT_EQ(time_end + 2, r.find(c.message)) << r;

    // The address is the faulting instruction: inside the function, or in libc.
    const std::string addr_marker = std::string(c.message) + "异常地址：0x";
    const uintptr_t addr = HexAfter(r, addr_marker);
    std::string module;
    uintptr_t bias = 0;
    ASSERT_TRUE(ModuleOf(addr, &module, &bias)) << r;
    if (c.function) {
        EXPECT_GE(addr, uintptr_t(c.function));
        EXPECT_LT(addr, uintptr_t(c.function) + 4096);
        EXPECT_EQ(SelfPath(), module);
    } else {
        EXPECT_NE(std::string::npos, module.find("libc.so")) << module;
    }
    const std::string section =
        "\r\n\r\n模块名：" + module + "\r\n\r\nSection name: .text - offset(rva) : ";
    ASSERT_NE(std::string::npos, r.find(addr_marker + Hex(addr) + section)) << r;
    uint64_t text = 0;
    ASSERT_TRUE(SectionAddr(module, ".text", &text));
    EXPECT_EQ(addr - bias - text, HexAfter(r, section)) << r;

    char rip[64];
    snprintf(rip, sizeof rip, "RIP=%016lx", (unsigned long)addr);
    EXPECT_NE(std::string::npos, r.find(std::string("\r\n\r\n") + c.signal + "   si_code = ")) << r;
    EXPECT_NE(std::string::npos, r.find(rip)) << r;

    const std::string stack =
        ":::::::::::::::::::::: 堆栈信息 :::::::::::::::::::::\r\n堆栈信息:\r\n\r\n异常模块名：" +
        module + "\r\n";
    const size_t stack_at = r.find(stack);
    ASSERT_NE(std::string::npos, stack_at) << r;
    EXPECT_EQ("\r\n\r\n", r.substr(stack_at - 4, 4)) << "fault block ends with an empty line";
    EXPECT_NE(std::string::npos,
              r.find(std::string("\r\n函数名 : ") + c.frame + "    内存地址: ", stack_at))
        << r;
    EXPECT_EQ(r.size() - kDashes.size() - 4, r.rfind(kDashes + "\r\n\r\n")) << r;
}

INSTANTIATE_TEST_SUITE_P(CrashReport, CrashReportFaultTest, ::testing::ValuesIn(kFaultCases),
                         [](const ::testing::TestParamInfo<FaultCase>& i) {
                             return std::string(i.param.name);
                         });

// A jump to an address that belongs to no module: an empty module path, no section
// line and no frame lines, only the framing.
TEST_F(CrashReportTest, FaultOutsideEveryModuleHasEmptyModuleAndNoSection) {
    const int status = RunChild(CrashReportJumpNull);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(SIGSEGV, WTERMSIG(status));
    const std::string r = Report();
    EXPECT_NE(std::string::npos, r.find("错误信息：非法内存操作   异常代码 = c0000005   "
                                        "异常地址：0x0\r\n\r\n模块名：\r\n\r\nSignal: SIGSEGV"))
        << r;
    EXPECT_EQ(std::string::npos, r.find("Section name:")) << r;
    EXPECT_NE(std::string::npos,
              r.find(":::::::::::::::::::::: 堆栈信息 "
                     ":::::::::::::::::::::\r\n堆栈信息:\r\n\r\n异常模块名：\r\n" +
                     kDashes + "\r\n\r\n"))
        << r;
}

// Reports are appended: a second crash adds a second report after the first.
TEST_F(CrashReportTest, ReportsAreAppended) {
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(WIFSIGNALED(RunChild(CrashReportNullWrite)));
    const std::string r = Report();
    const std::string head = kDashes + "\r\n";
    const size_t second = r.find(kDashes + "\r\n\r\n" + head);
    ASSERT_NE(std::string::npos, second) << r;
    EXPECT_NE(std::string::npos, r.find("非法内存操作", second)) << r;
    struct stat st;
    ASSERT_EQ(0, stat(DefaultCrashReportFile().c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
}

// An empty report file name disables writing; the child still dies by its signal.
TEST_F(CrashReportTest, EmptyFileNameWritesNothing) {
    ASSERT_EQ(1, SetCrashReportFile(""));
    const int status = RunChild(CrashReportNullWrite);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(SIGSEGV, WTERMSIG(status));
    EXPECT_FALSE(ReportExists());
}

// After the report the handler that was in force before sees the same fault.
TEST_F(CrashReportTest, PreviousHandlerGetsTheFaultAfterTheReport) {
    const int status = RunChild(
        [] {
            struct sigaction sa {};
            sa.sa_flags = SA_SIGINFO;
            sa.sa_sigaction = [](int sig, siginfo_t* si, void*) {
                _exit(sig == SIGSEGV && si->si_addr == nullptr ? 42 : 43);
            };
            sigaction(SIGSEGV, &sa, nullptr);
            if (!InstallCrashFilter()) _exit(90);
            CrashReportNullWrite();
        },
        false);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(42, WEXITSTATUS(status));
    EXPECT_NE(std::string::npos, Report().find("\r\n函数名 : CrashReportNullWrite    内存地址: "));
}

// Install saves the dispositions and the alternate stack once; restore puts them back,
// after which a fault writes no report.
TEST_F(CrashReportTest, RestorePutsBackPreviousHandlers) {
    const int signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
    struct sigaction before[5];
    for (int i = 0; i < 5; ++i) sigaction(signals[i], nullptr, &before[i]);
    stack_t stack_before{};
    sigaltstack(nullptr, &stack_before);

    ASSERT_EQ(1, InstallCrashFilter());
    ASSERT_EQ(1, InstallCrashFilter());  // a second install changes nothing
    for (int i = 0; i < 5; ++i) {
        struct sigaction now {};
        sigaction(signals[i], nullptr, &now);
        EXPECT_EQ(SA_SIGINFO | SA_ONSTACK, now.sa_flags & (SA_SIGINFO | SA_ONSTACK)) << signals[i];
        EXPECT_NE(reinterpret_cast<void*>(before[i].sa_sigaction),
                  reinterpret_cast<void*>(now.sa_sigaction));
    }
    stack_t alt{};
    sigaltstack(nullptr, &alt);
    EXPECT_FALSE(alt.ss_flags & SS_DISABLE);
    EXPECT_GE(alt.ss_size, 256u * 1024);

    RestoreCrashFilter();
    for (int i = 0; i < 5; ++i) {
        struct sigaction now {};
        sigaction(signals[i], nullptr, &now);
        EXPECT_EQ(reinterpret_cast<void*>(before[i].sa_sigaction),
                  reinterpret_cast<void*>(now.sa_sigaction));
        EXPECT_EQ(before[i].sa_flags & ~kSaRestorer, now.sa_flags & ~kSaRestorer);
    }
    sigaltstack(nullptr, &alt);
    EXPECT_EQ(stack_before.ss_flags, alt.ss_flags);
    EXPECT_EQ(stack_before.ss_sp, alt.ss_sp);
    RestoreCrashFilter();  // nothing installed: no effect

    const int status = RunChild(
        [] {
            if (!InstallCrashFilter()) _exit(90);
            RestoreCrashFilter();
            CrashReportNullWrite();
        },
        false);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(SIGSEGV, WTERMSIG(status));
    EXPECT_FALSE(ReportExists());
}

// A thread gets an alternate stack of its own once, and gives it back when it ends.
TEST_F(CrashReportTest, AttachCrashStackGivesThreadItsOwnStack) {
    for (int round = 0; round < 2; ++round) {
        std::thread t([] {
            // A sanitizer may have given the thread a small one already.
            ASSERT_EQ(1, AttachCrashStack());
            stack_t first{};
            sigaltstack(nullptr, &first);
            EXPECT_FALSE(first.ss_flags & SS_DISABLE);
            EXPECT_GE(first.ss_size, 256u * 1024);
            ASSERT_EQ(1, AttachCrashStack());
            stack_t second{};
            sigaltstack(nullptr, &second);
            EXPECT_EQ(first.ss_sp, second.ss_sp);
        });
        t.join();
    }
}

// The report file name: the default under $TARN_ROOT and the 260-character limit.
TEST_F(CrashReportTest, FileNameDefaultAndLimit) {
    EXPECT_EQ(root_.path() + "/Tarn2000/tarndebug.txt", DefaultCrashReportFile());
    const std::string longest(260, 'a');
    EXPECT_EQ(1, SetCrashReportFile(longest.c_str()));
    EXPECT_EQ(longest, CrashReportFile());
    EXPECT_EQ(0, SetCrashReportFile((longest + "a").c_str()));
    EXPECT_EQ(longest, CrashReportFile());
}

}  // namespace
}  // namespace tarn
