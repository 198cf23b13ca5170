// SJY1 card library: sharing the cards between processes: the named semaphores, the
// shared usage table, Open/Close of the card set, and choosing a card by load.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "cardlibs/krcsp/krcsp_internal.h"

namespace krcsp {

namespace {

constexpr uint64_t kMaxSectionSize = 16u << 20;
// Giving back a usage count waits at least this long for the table semaphore, so that
// a short configured time-out does not leave a count behind that skews the load forever.
constexpr uint32_t kGiveBackFloorS = 5;

std::string Name(const CardSet* cs, const std::string& key) {
    return "/" + cs->settings.name_prefix + key;
}

// A decimal value of the configuration file.
bool ParseDecimal(const std::string& s, uint64_t* out) {
    if (s.empty() || s.size() > 9) return false;
    uint64_t v = 0;
    for (char ch : s) {
        if (ch < '0' || ch > '9') return false;
        v = v * 10 + static_cast<uint64_t>(ch - '0');
    }
    *out = v;
    return true;
}

// Waits for `sem` up to `seconds` (0: only if it is free now). Returns 0 when taken.
int SemWait(sem_t* sem, uint32_t seconds) {
    if (seconds == 0) {
        while (sem_trywait(sem) != 0)
            if (errno != EINTR) return 1;
        return 0;
    }
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    ts.tv_sec += seconds;
    while (sem_timedwait(sem, &ts) != 0)
        if (errno != EINTR) return 1;
    return 0;
}

bool Alive(int32_t pid) {
    return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM);
}

uint32_t AttachedCount(const UsageTable* t) {
    return std::min<uint32_t>(t->attached_count, kMaxAttached);
}

// Under the table semaphore: creates or opens the section, enters this process in it
// and, when the table is fresh, clears it and marks every card for reset. A fresh table
// is left unmarked (*fresh set): the caller marks it initialised once the cards are reset.
int AttachTable(CardSet* cs, uint64_t size, bool* fresh) {
    *fresh = false;
    if (size == 0 || size > kMaxSectionSize) {
        SetLastError(KR_SHM_CREATE);
        return 1;
    }
    cs->shm_fd = shm_open(cs->shm_name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (cs->shm_fd < 0) {
        SetLastError(KR_SHM_CREATE);
        return 1;
    }
    struct stat st;
    uint64_t want = std::max<uint64_t>(size, sizeof(UsageTable));
    if (fstat(cs->shm_fd, &st) != 0 || (static_cast<uint64_t>(st.st_size) < want &&
                                        ftruncate(cs->shm_fd, static_cast<off_t>(want)) != 0)) {
        SetLastError(KR_SHM_CREATE);
        return 1;
    }
    void* p = mmap(nullptr, sizeof(UsageTable), PROT_READ | PROT_WRITE, MAP_SHARED, cs->shm_fd, 0);
    if (p == MAP_FAILED) {
        SetLastError(KR_SHM_MAP);
        return 1;
    }
    cs->table = static_cast<UsageTable*>(p);
    cs->table_len = sizeof(UsageTable);
    UsageTable* t = cs->table;
    // Drop processes that ended without closing; with nobody left the table is stale.
    uint32_t live = 0;
    for (uint32_t i = 0; i < AttachedCount(t); ++i)
        if (Alive(t->attached[i])) t->attached[live++] = t->attached[i];
    t->attached_count = live;
    if (live == 0) t->magic = 0;
    if (t->magic != kTableMagic) {
        for (int i = 0; i < kMaxCards; ++i) {
            t->cards[i].marker = i < cs->n ? kCardPresent : 0;
            t->cards[i].count = 0;
        }
        for (int i = 0; i < cs->n; ++i) cs->cards[i].reset_pending = true;
        *fresh = true;
    }
    t->word = 0;
    if (t->attached_count >= kMaxAttached) {
        SetLastError(KR_SHM_CREATE);
        return 1;
    }
    t->attached[t->attached_count++] = getpid();
    cs->attached = true;
    return 0;
}

// Takes this process out of the table; the last one out removes the section.
void DetachTable(CardSet* cs) {
    if (!cs->table || !cs->attached) return;
    if (SemWait(cs->table_sem, std::max(cs->sem_timeout_s, kGiveBackFloorS)) != 0) {
        SetLastError(KR_SEM_P);
        return;
    }
    UsageTable* t = cs->table;
    int32_t me = getpid();
    uint32_t n = AttachedCount(t);
    for (uint32_t i = 0; i < n; ++i) {
        if (t->attached[i] == me) {
            t->attached[i] = t->attached[n - 1];
            t->attached_count = n - 1;
            break;
        }
    }
    cs->attached = false;
    if (t->attached_count == 0) shm_unlink(cs->shm_name.c_str());
    sem_post(cs->table_sem);
}

uint16_t Weight(int kind) {
    return kind == kHeavy ? 256 : 1;
}

// Gives a usage count back under the table semaphore.
void GiveBack(CardSet* cs, int card, int kind) {
    if (SemWait(cs->table_sem, std::max(cs->sem_timeout_s, kGiveBackFloorS)) != 0) {
        SetLastError(KR_SEM_P);
        return;
    }
    uint16_t& count = cs->table->cards[card - 1].count;
    count = count > Weight(kind) ? static_cast<uint16_t>(count - Weight(kind)) : 0;
    if (sem_post(cs->table_sem) != 0) SetLastError(KR_SEM_V);
}

void SleepMs(uint32_t ms) {
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

// Opens every card of the set through the driver kit, loading the kit first; a card
// marked for reset is reset on the way. A kit that cannot be loaded fails the open as an
// absent kernel driver does.
int OpenCards(CardSet* cs) {
    if (!cs->driver.lib && LoadWinDriver(&cs->driver) != 0) {
        SetDiagnostic("Failed opening WinDriver device\n");
        SetLastError(KR_DEVICE_OPEN);
        return 1;
    }
    for (int i = 0; i < cs->n; ++i) {
        cs->cards[i].kit = &cs->driver;
        if (OpenDevice(&cs->cards[i], i) != 0) {
            SetLastError(KR_DEVICE_OPEN);
            return 1;
        }
    }
    return 0;
}

}  // namespace

int Open(CardSet** out, const char* path) {
    *out = nullptr;
    CardConfig cfg;
    if (ReadConfig(path, &cfg) != 0) return 1;
    const std::string& type = cfg.DeviceType;
    if (type.size() != 1 || type[0] < '1' || type[0] > '4') {
        SetLastError(KR_DEVICE_TYPE);
        return 1;
    }
    uint64_t size = 0, sem_to = 0, sock_to = 0;
    if (!ParseDecimal(cfg.SharedMemorySize, &size) ||
        !ParseDecimal(cfg.SemaphoreTimeOut, &sem_to) ||
        !ParseDecimal(cfg.SocketTimeOut, &sock_to)) {
        SetLastError(KR_CONFIG_BAD_KEY);
        return 1;
    }
    CardSet* cs = new CardSet;
    cs->n = type[0] - '0';
    cs->settings = ReadSettings();
    cs->sem_timeout_s = static_cast<uint32_t>(sem_to);
    cs->socket_timeout_s = static_cast<uint32_t>(sock_to);
    cs->shm_name = Name(cs, cfg.SharedMemoryKey);
    for (int i = 0; i < cs->n; ++i) {
        cs->cards[i].timeout_ms = cs->settings.register_timeout_ms;
        cs->cards[i].reset_wait_ms = cs->settings.reset_wait_ms;
    }

    cs->table_sem = sem_open(Name(cs, cfg.SharedMemoryLockKey).c_str(), O_CREAT, 0600, 1);
    if (cs->table_sem == SEM_FAILED) {
        cs->table_sem = nullptr;
        SetLastError(KR_SEM_CREATE);
        Close(cs);
        return 1;
    }
    for (int i = 0; i < cs->n; ++i) {
        std::string key = cfg.CardLockKey + static_cast<char>('0' + i);
        cs->card_sems[i] = sem_open(Name(cs, key).c_str(), O_CREAT, 0600, 1);
        if (cs->card_sems[i] == SEM_FAILED) {
            cs->card_sems[i] = nullptr;
            SetLastError(KR_SEM_CREATE);
            Close(cs);
            return 1;
        }
    }
    if (SemWait(cs->table_sem, cs->sem_timeout_s) != 0) {
        SetLastError(KR_SEM_P);
        Close(cs);
        return 1;
    }
    bool fresh = false;
    int rc = AttachTable(cs, size, &fresh);
    // The cards of a fresh table are opened and reset while the table semaphore is held,
    // and only then is the table marked initialised. A second Open waits on the semaphore
    // until the reset is over, so it never logs in on (or works with) a card that is about
    // to be reset. A failed reset leaves the table unmarked for the next Open to redo.
    if (rc == 0 && fresh) {
        rc = OpenCards(cs);
        if (rc == 0) cs->table->magic = kTableMagic;
    }
    if (sem_post(cs->table_sem) != 0 && rc == 0) {
        SetLastError(KR_SEM_V);
        rc = 1;
    }
    if (rc == 0 && !fresh) rc = OpenCards(cs);
    if (rc != 0) {
        Close(cs);
        return 1;
    }
    *out = cs;
    return 0;
}

void Close(CardSet* cs) {
    if (!cs) return;
    for (int i = 0; i < cs->n; ++i) CloseDevice(&cs->cards[i]);
    UnloadWinDriver(&cs->driver);
    DetachTable(cs);
    if (cs->table) munmap(cs->table, cs->table_len);
    cs->table = nullptr;
    if (cs->shm_fd >= 0) close(cs->shm_fd);
    cs->shm_fd = -1;
    for (int i = 0; i < cs->n; ++i)
        if (cs->card_sems[i]) sem_close(cs->card_sems[i]);
    if (cs->table_sem) sem_close(cs->table_sem);
    cs->magic = 0;
    delete cs;
}

int Acquire(CardSet* cs, int kind, int* card) {
    if (cs->n == 1) {
        if (SemWait(cs->card_sems[0], cs->socket_timeout_s) != 0) {
            SetLastError(KR_SEM_P);
            return 1;
        }
        *card = 1;
        return 0;
    }
    if (SemWait(cs->table_sem, cs->sem_timeout_s) != 0) {
        SetLastError(KR_SEM_P);
        return 1;
    }
    // The least busy present card, the first one on a tie; a key generation never goes
    // to the last card.
    UsageTable* t = cs->table;
    int m = kind == kHeavy ? cs->n - 1 : cs->n;
    int best = -1;
    for (int i = 0; i < m; ++i) {
        if (t->cards[i].marker != kCardPresent) continue;
        if (best < 0 || t->cards[i].count < t->cards[best].count) best = i;
    }
    if (best >= 0) {
        uint32_t c = t->cards[best].count + Weight(kind);
        t->cards[best].count = static_cast<uint16_t>(std::min<uint32_t>(c, 0xFFFF));
    }
    if (sem_post(cs->table_sem) != 0) {
        SetLastError(KR_SEM_V);
        if (best >= 0) GiveBack(cs, best + 1, kind);
        return 1;
    }
    if (best < 0) {
        SetLastError(KR_DEVICE_ACCESS);
        return 1;
    }
    if (SemWait(cs->card_sems[best], cs->sem_timeout_s) != 0) {
        SetLastError(KR_SEM_P);
        GiveBack(cs, best + 1, kind);
        return 1;
    }
    *card = best + 1;
    return 0;
}

void Release(CardSet* cs, int card, int kind) {
    if (cs->n > 1) GiveBack(cs, card, kind);
    if (sem_post(cs->card_sems[card - 1]) != 0) SetLastError(KR_SEM_V);
}

int LockCard(CardSet* cs, int card) {
    uint32_t timeout = cs->n == 1 ? cs->socket_timeout_s : cs->sem_timeout_s;
    if (SemWait(cs->card_sems[card - 1], timeout) != 0) {
        SetLastError(KR_SEM_P);
        return 1;
    }
    return 0;
}

void UnlockCard(CardSet* cs, int card) {
    if (sem_post(cs->card_sems[card - 1]) != 0) SetLastError(KR_SEM_V);
}

void PauseBeforeCard(CardSet* cs) {
    SleepMs(cs->settings.card_pause_ms);
}

CardSet* Context(void* ctx) {
    auto* cs = static_cast<CardSet*>(ctx);
    if (!cs || cs->magic != kContextMagic) {
        SetLastError(KR_CONTEXT);
        return nullptr;
    }
    return cs;
}

// ---- command helpers ----

std::vector<uint16_t> Command(uint16_t instr, std::initializer_list<uint16_t> params) {
    std::vector<uint16_t> cmd;
    cmd.reserve(2 + params.size());
    cmd.push_back(static_cast<uint16_t>(1 + params.size()));
    cmd.push_back(instr);
    cmd.insert(cmd.end(), params.begin(), params.end());
    return cmd;
}

void AppendBytes(std::vector<uint16_t>* cmd, const unsigned char* bytes, size_t len) {
    for (size_t i = 0; i < len; i += 2) {
        uint16_t lo = bytes[i], hi = i + 1 < len ? bytes[i + 1] : 0;
        cmd->push_back(static_cast<uint16_t>(lo | hi << 8));
    }
}

void Seal(std::vector<uint16_t>* cmd) {
    (*cmd)[0] = static_cast<uint16_t>(cmd->size() - 1);
}

void WordsToBytes(const std::vector<uint16_t>& w, unsigned char* out, size_t len) {
    for (size_t i = 0; i < len; ++i) {
        uint16_t v = i / 2 < w.size() ? w[i / 2] : 0;
        out[i] = static_cast<unsigned char>(i % 2 ? v >> 8 : v & 0xFF);
    }
}

int OneCard(CardSet* cs, const std::vector<uint16_t>& cmd, std::vector<uint16_t>* rsp,
            size_t max_words, int kind) {
    int card = 0;
    if (Acquire(cs, kind, &card) != 0) return 1;
    int rc = Exchange(&cs->cards[card - 1], cmd, rsp, max_words);
    Release(cs, card, kind);
    return rc;
}

int EveryCard(CardSet* cs, const std::vector<uint16_t>& cmd, bool pause) {
    return EveryCardSeq(cs, {cmd}, pause);
}

int OnCard(CardSet* cs, int card, const std::vector<std::vector<uint16_t>>& cmds,
           std::vector<uint16_t>* rsp, size_t max_words) {
    if (LockCard(cs, card) != 0) return 1;
    int rc = 0;
    for (size_t i = 0; i < cmds.size() && rc == 0; ++i) {
        bool last = i + 1 == cmds.size();
        rc = Exchange(&cs->cards[card - 1], cmds[i], last ? rsp : nullptr, last ? max_words : 0);
    }
    UnlockCard(cs, card);
    return rc;
}

int EveryCardSeq(CardSet* cs, const std::vector<std::vector<uint16_t>>& cmds, bool pause) {
    for (int card = 1; card <= cs->n; ++card) {
        if (pause) PauseBeforeCard(cs);
        if (OnCard(cs, card, cmds) != 0) return 1;
    }
    return 0;
}

int FetchStatus(CardSet* cs, uint16_t status[2]) {
    std::vector<uint16_t> rsp;
    if (OneCard(cs, Command(I_STATUS), &rsp, 2) != 0) return 1;
    status[0] = rsp.size() > 0 ? rsp[0] : 0;
    status[1] = rsp.size() > 1 ? rsp[1] : 0;
    return 0;
}

}  // namespace krcsp
