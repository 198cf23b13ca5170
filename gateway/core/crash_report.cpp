// Crash report: on a fatal signal, appends a fault block (kind, address, module,
// section, signal and registers) and a symbolic stack block to the report file, then
// hands the signal to the disposition that was in force before, which ends the process.
//
// The handler runs on an alternate stack and sticks to async-signal-safe calls:
// open/read/pread/write/close, sigaction, clock_gettime, nanosleep and a raw tgkill.
// It formats text with its own small formatter into static buffers (one report at a
// time), finds modules through /proc/self/maps rather than the dynamic loader (no
// loader lock), and reads section and symbol tables from the module files with pread.
// The exceptions: backtrace() runs the unwinder of libgcc, which is loaded and
// initialised at install time (its first use allocates) and then needs no allocation
// or lock on this glibc (_dl_find_object); and the local time uses the UTC offset
// recorded at install time, because localtime_r takes a lock and may read files.
#include "gateway/core/crash_report.h"

#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "platform/paths.h"

namespace tarn {
namespace {

// ---- Signals and fault kinds -------------------------------------------------

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr const char* kSignalNames[] = {"SIGSEGV", "SIGBUS", "SIGFPE", "SIGILL", "SIGABRT"};
constexpr int kSignalCount = sizeof kSignals / sizeof kSignals[0];

// The report states the kind of fault by the exception code the system has always
// written; each signal (and its si_code) maps onto the code of the same fault.
constexpr uint32_t kAccessViolation = 0xC0000005;
constexpr uint32_t kIntDivideByZero = 0xC0000094;
constexpr uint32_t kStackOverflow = 0xC00000FD;

struct FaultCode {
    int sig;
    int si_code;  // 0 = any code of the signal
    uint32_t code;
};
const FaultCode kFaultCodes[] = {
    {SIGSEGV, 0, kAccessViolation},
    {SIGBUS, BUS_ADRALN, 0x80000002},  // datatype misalignment
    {SIGBUS, 0, 0xC0000006},           // in-page error
    {SIGFPE, FPE_INTDIV, kIntDivideByZero},
    {SIGFPE, FPE_INTOVF, 0xC0000095},
    {SIGFPE, FPE_FLTDIV, 0xC000008E},
    {SIGFPE, FPE_FLTOVF, 0xC0000091},
    {SIGFPE, FPE_FLTUND, 0xC0000093},
    {SIGFPE, FPE_FLTRES, 0xC000008F},
    {SIGFPE, 0, 0xC0000090},  // invalid operation and the rest
    {SIGILL, ILL_PRVOPC, 0xC0000096},
    {SIGILL, 0, 0xC000001D},
    {SIGABRT, 0, 0x40000015},  // fatal application exit
};

struct FaultText {
    uint32_t code;  // 0 = any other code
    const char* text;
};
const FaultText kFaultTexts[] = {
    {kAccessViolation, "错误信息：非法内存操作   异常代码 = %8x   "},
    {kIntDivideByZero, "错误信息：除数为0   异常代码 = %8x   "},
    {kStackOverflow, "错误信息：堆栈溢出   异常代码 = %8x   "},
    {0, "错误信息：其它异常   异常代码 = %8x   "},
};

const char kDashes[] = "-------------------------------------------------------------------";
static_assert(sizeof kDashes == 68, "a line of 67 dashes");

// A SIGSEGV this close to the stack pointer is the stack running into its guard.
constexpr uintptr_t kStackOverflowReach = 64 * 1024;

// ---- Process-wide state --------------------------------------------------------

std::mutex g_lock;  // install, restore and the file name (never taken by the handler)
char g_file[kCrashFileNameMax + 1];
bool g_file_set = false;
bool g_installed = false;
struct sigaction g_prev[kSignalCount];
stack_t g_prev_stack;
void* g_stack_map = nullptr;
size_t g_stack_map_size = 0;
pid_t g_install_tid = 0;
std::atomic<long> g_utc_offset{0};
std::atomic<pid_t> g_owner{0};  // thread writing a report

constexpr size_t kAltStackSize = 256 * 1024;
constexpr int kMaxFrames = 128;
constexpr int kMaxReportFrames = 64;
constexpr int kSymbolNameMax = 512;

pid_t CurrentTid() {
    return pid_t(syscall(SYS_gettid));
}

// ---- Text without allocation ---------------------------------------------------

struct Text {
    char* buf;
    size_t cap;
    size_t len;
};

void PutBytes(Text* t, const char* s, size_t n) {
    if (t->len + n > t->cap) n = t->cap - t->len;
    memcpy(t->buf + t->len, s, n);
    t->len += n;
}
void PutStr(Text* t, const char* s) {
    PutBytes(t, s, strlen(s));
}

void PutNum(Text* t, uint64_t v, unsigned base, int width, char pad, bool negative) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = "0123456789abcdef"[v % base];
        v /= base;
    } while (v);
    if (negative) digits[n++] = '-';
    for (int i = n; i < width; ++i) PutBytes(t, &pad, 1);
    while (n) PutBytes(t, &digits[--n], 1);
}

// printf-like formatting into `t`: %s, %d, %x with an optional '0' flag, a width and
// an 'l' for long arguments; %% for '%'.
void Format(Text* t, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void Format(Text* t, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    for (const char* p = fmt; *p; ++p) {
        if (*p != '%') {
            PutBytes(t, p, 1);
            continue;
        }
        ++p;
        char pad = ' ';
        if (*p == '0') {
            pad = '0';
            ++p;
        }
        int width = 0;
        while (*p >= '0' && *p <= '9') width = width * 10 + (*p++ - '0');
        bool is_long = false;
        if (*p == 'l') {
            is_long = true;
            ++p;
        }
        if (*p == 's') {
            const char* s = va_arg(ap, const char*);
            PutStr(t, s ? s : "");
        } else if (*p == 'x') {
            uint64_t v = is_long ? va_arg(ap, unsigned long) : va_arg(ap, unsigned);
            PutNum(t, v, 16, width, pad, false);
        } else if (*p == 'd') {
            long v = is_long ? va_arg(ap, long) : va_arg(ap, int);
            PutNum(t, v < 0 ? 0 - uint64_t(v) : uint64_t(v), 10, width, pad, v < 0);
        } else if (*p == '%') {
            PutBytes(t, "%", 1);
        } else if (*p == '\0') {
            break;
        }
    }
    va_end(ap);
}

// Appends `n` bytes to `file`, opened for appending (created 0600: the registers
// may hold fragments of working data) and closed again.
void AppendToFile(const char* file, const char* data, size_t n) {
    int fd = open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    while (n > 0) {
        ssize_t w = write(fd, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        data += w;
        n -= size_t(w);
    }
    close(fd);
}

// ---- Local time from the recorded offset -----------------------------------------

void CivilFromDays(long z, long* y, int* m, int* d) {
    z += 719468;
    const long era = (z >= 0 ? z : z - 146096) / 146097;
    const long doe = z - era * 146097;
    const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long mp = (5 * doy + 2) / 153;
    *d = int(doy - (153 * mp + 2) / 5 + 1);
    *m = int(mp < 10 ? mp + 3 : mp - 9);
    *y = yoe + era * 400 + (*m <= 2);
}

void PutLocalTime(Text* t) {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    long s = long(ts.tv_sec) + g_utc_offset.load();
    long days = s >= 0 ? s / 86400 : (s - 86399) / 86400;
    long rem = s - days * 86400;
    long y;
    int m, d;
    CivilFromDays(days, &y, &m, &d);
    Format(t, "%04d年%02d月%02d日  %02d时%02d分%02d秒", int(y), m, d, int(rem / 3600),
           int(rem / 60 % 60), int(rem % 60));
}

// ---- Modules from /proc/self/maps ----------------------------------------------

struct MapEntry {
    uintptr_t start, end, offset;
    uint32_t path;  // offset in g_map_paths
};
constexpr int kMaxMaps = 4096;
MapEntry g_maps[kMaxMaps];
int g_map_count = 0;
char g_map_paths[256 * 1024];
size_t g_map_paths_len = 0;

uint64_t ParseHex(const char** p) {
    uint64_t v = 0;
    for (;; ++*p) {
        char c = **p;
        if (c >= '0' && c <= '9')
            v = v * 16 + unsigned(c - '0');
        else if (c >= 'a' && c <= 'f')
            v = v * 16 + unsigned(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            v = v * 16 + unsigned(c - 'A' + 10);
        else
            return v;
    }
}

void SkipField(const char** p) {
    while (**p == ' ') ++*p;
    while (**p && **p != ' ') ++*p;
}

// One line of the maps file: "start-end perms offset dev inode   path". Keeps the
// file-backed mappings; the others belong to no module.
void AddMapLine(const char* line) {
    const char* p = line;
    uintptr_t start = ParseHex(&p);
    if (*p++ != '-') return;
    uintptr_t end = ParseHex(&p);
    SkipField(&p);  // perms
    while (*p == ' ') ++p;
    uintptr_t offset = ParseHex(&p);
    SkipField(&p);  // device
    SkipField(&p);  // inode
    while (*p == ' ') ++p;
    if (*p != '/' || g_map_count == kMaxMaps) return;
    size_t n = strlen(p);
    uint32_t at;
    const char* last = g_map_count ? g_map_paths + g_maps[g_map_count - 1].path : "";
    if (g_map_count && strcmp(last, p) == 0) {
        at = g_maps[g_map_count - 1].path;
    } else {
        if (g_map_paths_len + n + 1 > sizeof g_map_paths) return;
        at = uint32_t(g_map_paths_len);
        memcpy(g_map_paths + at, p, n + 1);
        g_map_paths_len += n + 1;
    }
    g_maps[g_map_count++] = MapEntry{start, end, offset, at};
}

void LoadMaps() {
    g_map_count = 0;
    g_map_paths_len = 0;
    int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    static char chunk[4096];
    static char line[4096 + 256];
    size_t line_len = 0;
    for (;;) {
        ssize_t r = read(fd, chunk, sizeof chunk);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        for (ssize_t i = 0; i < r; ++i) {
            if (chunk[i] == '\n') {
                line[line_len] = '\0';
                AddMapLine(line);
                line_len = 0;
            } else if (line_len + 1 < sizeof line) {
                line[line_len++] = chunk[i];
            }
        }
    }
    if (line_len) {
        line[line_len] = '\0';
        AddMapLine(line);
    }
    close(fd);
}

const MapEntry* FindMap(uintptr_t addr) {
    for (int i = 0; i < g_map_count; ++i)
        if (addr >= g_maps[i].start && addr < g_maps[i].end) return &g_maps[i];
    return nullptr;
}

const char* ModulePath(const MapEntry* m) {
    return m ? g_map_paths + m->path : "";
}

// ---- ELF files read with pread ---------------------------------------------------

bool ReadAt(int fd, void* to, size_t n, uint64_t off) {
    char* p = static_cast<char*>(to);
    while (n > 0) {
        ssize_t r = pread(fd, p, n, off_t(off));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
        off += uint64_t(r);
    }
    return true;
}

// Reads a NUL-terminated string of at most cap - 1 bytes at `off`.
void ReadString(int fd, uint64_t off, char* to, size_t cap) {
    ssize_t r;
    do r = pread(fd, to, cap - 1, off_t(off));
    while (r < 0 && errno == EINTR);
    to[r > 0 ? r : 0] = '\0';
}

constexpr unsigned char kNativeData =
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;

struct ElfFile {
    int fd = -1;
    Elf64_Ehdr eh{};
    uint32_t shnum = 0;
    uint32_t shstrndx = 0;
};

void CloseElf(ElfFile* f) {
    if (f->fd >= 0) close(f->fd);
    f->fd = -1;
}

bool ReadShdr(const ElfFile& f, uint32_t i, Elf64_Shdr* sh) {
    return i < f.shnum && ReadAt(f.fd, sh, sizeof *sh, f.eh.e_shoff + uint64_t(i) * sizeof *sh);
}

// Opens a 64-bit ELF file of this machine's byte order and reads its header.
bool OpenElf(const char* path, ElfFile* f) {
    f->fd = open(path, O_RDONLY | O_CLOEXEC);
    if (f->fd < 0) return false;
    Elf64_Ehdr& eh = f->eh;
    if (!ReadAt(f->fd, &eh, sizeof eh, 0) || memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
        eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != kNativeData ||
        eh.e_phentsize != sizeof(Elf64_Phdr) ||
        (eh.e_shnum && eh.e_shentsize != sizeof(Elf64_Shdr))) {
        CloseElf(f);
        return false;
    }
    f->shnum = eh.e_shoff ? eh.e_shnum : 0;
    f->shstrndx = eh.e_shstrndx;
    if (eh.e_shoff && (eh.e_shnum == 0 || eh.e_shstrndx == SHN_XINDEX)) {
        // Large section counts and indexes live in the first section header.
        Elf64_Shdr first{};
        f->shnum = 1;
        if (!ReadShdr(*f, 0, &first)) {
            f->shnum = 0;
            return true;
        }
        f->shnum = eh.e_shnum ? eh.e_shnum : uint32_t(first.sh_size);
        if (eh.e_shstrndx == SHN_XINDEX) f->shstrndx = first.sh_link;
    }
    return true;
}

// Converts a file offset inside a loaded segment to the segment's link-time address.
bool FileOffsetToVaddr(const ElfFile& f, uint64_t off, uint64_t* va) {
    for (uint32_t i = 0; i < f.eh.e_phnum; ++i) {
        Elf64_Phdr ph;
        if (!ReadAt(f.fd, &ph, sizeof ph, f.eh.e_phoff + uint64_t(i) * sizeof ph)) return false;
        if (ph.p_type == PT_LOAD && off >= ph.p_offset && off < ph.p_offset + ph.p_memsz) {
            *va = off - ph.p_offset + ph.p_vaddr;
            return true;
        }
    }
    return false;
}

// The first allocated section (in header order) that holds `va`: its name and the
// offset of `va` from the section start.
bool SectionOf(const ElfFile& f, uint64_t va, char* name, size_t cap, uint64_t* offset) {
    Elf64_Shdr names{};
    if (!ReadShdr(f, f.shstrndx, &names)) return false;
    for (uint32_t i = 1; i < f.shnum; ++i) {
        Elf64_Shdr sh;
        if (!ReadShdr(f, i, &sh)) return false;
        if (!(sh.sh_flags & SHF_ALLOC) || (sh.sh_flags & SHF_TLS)) continue;
        if (va < sh.sh_addr || va - sh.sh_addr >= sh.sh_size) continue;
        ReadString(f.fd, names.sh_offset + sh.sh_name, name, cap);
        *offset = va - sh.sh_addr;
        return true;
    }
    return false;
}

// The function symbol whose range holds `va`, from the full symbol table when the
// file has one, else from the dynamic one.
bool SymbolOf(const ElfFile& f, uint64_t va, char* name, size_t cap, uint64_t* value) {
    static Elf64_Sym syms[512];
    for (uint32_t want : {uint32_t(SHT_SYMTAB), uint32_t(SHT_DYNSYM)}) {
        for (uint32_t i = 1; i < f.shnum; ++i) {
            Elf64_Shdr sh;
            if (!ReadShdr(f, i, &sh)) return false;
            if (sh.sh_type != want || sh.sh_entsize != sizeof(Elf64_Sym)) continue;
            Elf64_Shdr strtab;
            if (!ReadShdr(f, sh.sh_link, &strtab)) continue;
            const uint64_t count = sh.sh_size / sizeof(Elf64_Sym);
            for (uint64_t at = 0; at < count; at += sizeof syms / sizeof syms[0]) {
                uint64_t n = count - at;
                if (n > sizeof syms / sizeof syms[0]) n = sizeof syms / sizeof syms[0];
                if (!ReadAt(f.fd, syms, n * sizeof(Elf64_Sym),
                            sh.sh_offset + at * sizeof(Elf64_Sym)))
                    break;
                for (uint64_t k = 0; k < n; ++k) {
                    const Elf64_Sym& s = syms[k];
                    int type = ELF64_ST_TYPE(s.st_info);
                    if ((type != STT_FUNC && type != STT_GNU_IFUNC) || s.st_shndx == SHN_UNDEF)
                        continue;
                    if (va < s.st_value || va - s.st_value >= s.st_size) continue;
                    ReadString(f.fd, strtab.sh_offset + s.st_name, name, cap);
                    *value = s.st_value;
                    return true;
                }
            }
            return false;  // the table of this kind was searched
        }
    }
    return false;
}

// Writes the readable form of the common mangled names: "_Z[L]<len><id><args>" and
// "_ZN[K]<len><id>...E<args>" become "a::b::c" (without the arguments). Any other
// name (templates, constructors, operators, compiler clones) is copied as it is.
void Demangle(const char* in, char* out, size_t cap) {
    Text t{out, cap - 1, 0};
    const char* p = in;
    bool ok = strncmp(p, "_Z", 2) == 0;
    p += ok ? 2 : 0;
    if (ok && *p == 'L') ++p;
    const bool nested = ok && *p == 'N';
    if (nested)
        for (++p; *p == 'K' || *p == 'V' || *p == 'r';) ++p;
    int parts = 0;
    while (ok && !(nested ? *p == 'E' : parts == 1)) {
        size_t len = 0;
        if (*p < '1' || *p > '9') ok = false;
        while (ok && *p >= '0' && *p <= '9' && len < 4096) len = len * 10 + size_t(*p++ - '0');
        if (!ok || strnlen(p, len) < len) {
            ok = false;
            break;
        }
        if (parts++) PutStr(&t, "::");
        if (len == 12 && strncmp(p, "_GLOBAL__N_1", 12) == 0)
            PutStr(&t, "(anonymous namespace)");
        else
            PutBytes(&t, p, len);
        p += len;
    }
    if (!ok || parts == 0 || strchr(p, '.') || t.len == t.cap) {
        t.len = 0;
        PutStr(&t, in);
    }
    out[t.len] = '\0';
}

// Where an address lies: its module (mapping) and, when the module file can be read,
// its link-time address. The file stays open in `elf` for further lookups.
struct Place {
    const MapEntry* map = nullptr;
    ElfFile elf;
    bool have_va = false;
    uint64_t va = 0;
};

void Locate(uintptr_t addr, Place* p) {
    p->map = FindMap(addr);
    p->have_va = false;
    if (!p->map || !OpenElf(ModulePath(p->map), &p->elf)) return;
    p->have_va = FileOffsetToVaddr(p->elf, addr - p->map->start + p->map->offset, &p->va);
}

// ---- The report -------------------------------------------------------------------

uintptr_t ContextPc(const ucontext_t* uc) {
#if defined(__x86_64__)
    return uintptr_t(uc->uc_mcontext.gregs[REG_RIP]);
#else
    (void)uc;
    return 0;
#endif
}

uint32_t FaultCodeOf(int sig, const siginfo_t* si, const ucontext_t* uc) {
#if defined(__x86_64__)
    if (sig == SIGSEGV && si->si_code > 0) {
        uintptr_t sp = uintptr_t(uc->uc_mcontext.gregs[REG_RSP]);
        uintptr_t a = uintptr_t(si->si_addr);
        if (a + kStackOverflowReach >= sp && a < sp + kStackOverflowReach) return kStackOverflow;
    }
#else
    (void)uc;
#endif
    for (const FaultCode& c : kFaultCodes)
        if (c.sig == sig && (c.si_code == 0 || c.si_code == si->si_code)) return c.code;
    return 0;
}

const char* FaultTextOf(uint32_t code) {
    for (const FaultText& t : kFaultTexts)
        if (t.code == code || t.code == 0) return t.text;
    return kFaultTexts[0].text;
}

void PutSignal(Text* t, int sig, const siginfo_t* si) {
    const char* name = "?";
    for (int i = 0; i < kSignalCount; ++i)
        if (kSignals[i] == sig) name = kSignalNames[i];
    Format(t, "\r\n\r\nSignal: %s (%d)   si_code = %d", name, sig, si->si_code);
    if (si->si_code > 0)
        Format(t, "   fault address: 0x%lx", (unsigned long)uintptr_t(si->si_addr));
    else
        Format(t, "   sent by pid %d", int(si->si_pid));
}

void PutRegisters(Text* t, const ucontext_t* uc) {
#if defined(__x86_64__)
    struct Reg {
        const char* name;
        int index;
    };
    static const Reg kRegs[] = {
        {"RAX", REG_RAX}, {"RBX", REG_RBX}, {"RCX", REG_RCX}, {"RDX", REG_RDX}, {"RSI", REG_RSI},
        {"RDI", REG_RDI}, {"RBP", REG_RBP}, {"RSP", REG_RSP}, {"R8 ", REG_R8},  {"R9 ", REG_R9},
        {"R10", REG_R10}, {"R11", REG_R11}, {"R12", REG_R12}, {"R13", REG_R13}, {"R14", REG_R14},
        {"R15", REG_R15}, {"RIP", REG_RIP}, {"EFL", REG_EFL}, {"ERR", REG_ERR}, {"TRP", REG_TRAPNO},
    };
    PutStr(t, "\r\n\r\nRegisters:");
    int i = 0;
    for (const Reg& r : kRegs) {
        PutStr(t, i++ % 4 ? "  " : "\r\n");
        Format(t, "%s=%016lx", r.name, (unsigned long)uc->uc_mcontext.gregs[r.index]);
    }
#else
    (void)t;
    (void)uc;
#endif
}

char g_text[64 * 1024];

// The fault block: time, kind, address, module, section, signal, registers.
void WriteFaultBlock(const char* file, int sig, const siginfo_t* si, const ucontext_t* uc,
                     uintptr_t pc, Place* where) {
    Text t{g_text, sizeof g_text, 0};
    PutStr(&t, kDashes);
    PutStr(&t, "\r\n");
    PutLocalTime(&t);
    PutStr(&t, "\r\n");
    const uint32_t code = FaultCodeOf(sig, si, uc);
    Format(&t, FaultTextOf(code), code);
    Format(&t, "异常地址：0x%lx\r\n\r\n模块名：", (unsigned long)pc);
    PutStr(&t, ModulePath(where->map));
    char section[64];
    uint64_t offset = 0;
    if (where->have_va && SectionOf(where->elf, where->va, section, sizeof section, &offset))
        Format(&t, "\r\n\r\nSection name: %s - offset(rva) : %lx", section, (unsigned long)offset);
    PutSignal(&t, sig, si);
    PutRegisters(&t, uc);
    PutStr(&t, "\r\n\r\n");
    AppendToFile(file, t.buf, t.len);
}

// The frames of the faulting context: the walk from here, from the faulting
// instruction on (the handler's own frames and the signal trampoline dropped).
int FaultFrames(uintptr_t pc, void** out) {
    static void* frames[kMaxFrames];
    int n = backtrace(frames, kMaxFrames);
    int from = -1;
    for (int i = 0; i < n && from < 0; ++i)
        if (uintptr_t(frames[i]) == pc) from = i;
    if (from < 0) {
        out[0] = reinterpret_cast<void*>(pc);
        return 1;
    }
    int count = 0;
    for (int i = from; i < n && count < kMaxReportFrames; ++i) out[count++] = frames[i];
    return count;
}

// The stack block: the faulting module and one line per frame with a symbol.
void WriteStackBlock(const char* file, uintptr_t pc, const Place& where) {
    Text t{g_text, sizeof g_text - sizeof kDashes - 4, 0};
    PutStr(&t, ":::::::::::::::::::::: 堆栈信息 :::::::::::::::::::::\r\n");
    Format(&t, "堆栈信息:\r\n\r\n异常模块名：%s\r\n", ModulePath(where.map));
    static void* frames[kMaxReportFrames];
    const int n = FaultFrames(pc, frames);
    static char name[kSymbolNameMax + 1];
    static char readable[kSymbolNameMax + 1];
    for (int i = 0; i < n; ++i) {
        // Past the first frame the addresses are return addresses: look up the byte
        // before, which still belongs to the calling function.
        const uintptr_t at = uintptr_t(frames[i]);
        const uintptr_t probe = i == 0 ? at : at - 1;
        Place p;
        Locate(probe, &p);
        uint64_t value = 0;
        if (p.have_va && SymbolOf(p.elf, p.va, name, sizeof name, &value)) {
            Demangle(name, readable, sizeof readable);
            Format(&t, "\r\n函数名 : %s    内存地址: %lx\r\n", readable,
                   (unsigned long)(p.va + (at - probe) - value));
        }
        CloseElf(&p.elf);
    }
    t.cap = sizeof g_text;
    PutStr(&t, kDashes);
    PutStr(&t, "\r\n\r\n");
    AppendToFile(file, t.buf, t.len);
}

void WriteReport(int sig, const siginfo_t* si, const ucontext_t* uc) {
    char file[kCrashFileNameMax + 1];
    memcpy(file, g_file, sizeof file);
    file[kCrashFileNameMax] = '\0';
    if (!file[0]) return;
    LoadMaps();
    const uintptr_t pc = ContextPc(uc);
    Place where;
    Locate(pc, &where);
    WriteFaultBlock(file, sig, si, uc, pc, &where);
    WriteStackBlock(file, pc, where);
    CloseElf(&where.elf);
}

int SignalIndex(int sig) {
    for (int i = 0; i < kSignalCount; ++i)
        if (kSignals[i] == sig) return i;
    return -1;
}

// Hands the signal to the disposition in force before ours. A fault caught from the
// hardware comes back when the faulting instruction runs again on return; a signal
// that was sent (abort, kill) is sent again to this thread and arrives on return.
// So the previous handler sees the same fault, or the default action ends the
// process with the signal's status (and a core where enabled).
void PassOn(int sig, const siginfo_t* si) {
    int i = SignalIndex(sig);
    if (i >= 0) sigaction(sig, &g_prev[i], nullptr);
    if (si->si_code <= 0 || sig == SIGABRT) syscall(SYS_tgkill, getpid(), CurrentTid(), sig);
}

void OnFatalSignal(int sig, siginfo_t* si, void* ctx) {
    const int saved_errno = errno;
    const pid_t self = CurrentTid();
    // One report at a time: a second thread that faults meanwhile waits (up to 5 s)
    // for the first, whose report usually ends the process.
    bool mine = false;
    for (int tries = 0; tries < 500; ++tries) {
        pid_t expected = 0;
        if (g_owner.compare_exchange_strong(expected, self)) {
            mine = true;
            break;
        }
        if (expected == self) break;
        struct timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    if (mine) {
        WriteReport(sig, si, static_cast<const ucontext_t*>(ctx));
        g_owner.store(0);
    }
    PassOn(sig, si);
    errno = saved_errno;
}

// An alternate stack with a guard page below it.
bool MapAltStack(stack_t* ss, void** map, size_t* map_size) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    size_t size = kAltStackSize;
    long min = sysconf(_SC_MINSIGSTKSZ);
    if (min > 0 && size < size_t(min) * 4) size = (size_t(min) * 4 + page - 1) / page * page;
    void* p = mmap(nullptr, size + page, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (p == MAP_FAILED) return false;
    mprotect(p, page, PROT_NONE);
    *map = p;
    *map_size = size + page;
    ss->ss_sp = static_cast<char*>(p) + page;
    ss->ss_size = size;
    ss->ss_flags = 0;
    return true;
}

struct ThreadStack {
    void* map = nullptr;
    size_t size = 0;
    ~ThreadStack() {
        if (!map) return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
        munmap(map, size);
    }
};
thread_local ThreadStack t_stack;

}  // namespace

std::string DefaultCrashReportFile() {
    return tarn::MapPath("c:\\tarn2000\\tarndebug.txt");
}

namespace {
int SetFileLocked(const char* name) {
    if (!name) name = "";
    const size_t n = strlen(name);
    if (n > size_t(kCrashFileNameMax)) return 0;
    memcpy(g_file, name, n + 1);
    g_file_set = true;
    return 1;
}
}  // namespace

int SetCrashReportFile(const char* name) {
    std::lock_guard<std::mutex> g(g_lock);
    return SetFileLocked(name);
}

const char* CrashReportFile() {
    return g_file;
}

int InstallCrashFilter() {
    const std::string fallback = DefaultCrashReportFile();
    std::lock_guard<std::mutex> g(g_lock);
    if (g_installed) return 1;
    if (!g_file_set) SetFileLocked(fallback.c_str());

    // The first walk loads the unwinder and allocates; do it here, not in the handler.
    void* warm[4];
    backtrace(warm, 4);
    tzset();
    time_t now = time(nullptr);
    struct tm tm {};
    if (localtime_r(&now, &tm)) g_utc_offset = tm.tm_gmtoff;

    stack_t ss{};
    void* map = nullptr;
    size_t map_size = 0;
    if (!MapAltStack(&ss, &map, &map_size)) return 0;
    if (sigaltstack(&ss, &g_prev_stack) != 0) {
        munmap(map, map_size);
        return 0;
    }

    struct sigaction sa {};
    sa.sa_sigaction = OnFatalSignal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int sig : kSignals) sigaddset(&sa.sa_mask, sig);
    for (int i = 0; i < kSignalCount; ++i) {
        if (sigaction(kSignals[i], &sa, &g_prev[i]) != 0) {
            while (i-- > 0) sigaction(kSignals[i], &g_prev[i], nullptr);
            sigaltstack(&g_prev_stack, nullptr);
            munmap(map, map_size);
            return 0;
        }
    }
    g_stack_map = map;
    g_stack_map_size = map_size;
    g_install_tid = CurrentTid();
    g_installed = true;
    return 1;
}

void RestoreCrashFilter() {
    std::lock_guard<std::mutex> g(g_lock);
    if (!g_installed) return;
    for (int i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &g_prev[i], nullptr);
    // The alternate stack belongs to the installing thread; another thread can
    // neither take it back nor free it safely, so it then stays mapped.
    if (CurrentTid() == g_install_tid) {
        sigaltstack(&g_prev_stack, nullptr);
        munmap(g_stack_map, g_stack_map_size);
    }
    g_stack_map = nullptr;
    g_stack_map_size = 0;
    g_installed = false;
}

int AttachCrashStack() {
    if (t_stack.map) return 1;
    stack_t cur{};
    if (sigaltstack(nullptr, &cur) != 0) return 0;
    if (!(cur.ss_flags & SS_DISABLE) && cur.ss_size >= kAltStackSize) return 1;
    stack_t ss{};
    void* map = nullptr;
    size_t size = 0;
    if (!MapAltStack(&ss, &map, &size)) return 0;
    if (sigaltstack(&ss, nullptr) != 0) {
        munmap(map, size);
        return 0;
    }
    t_stack.map = map;
    t_stack.size = size;
    return 1;
}

}  // namespace tarn
