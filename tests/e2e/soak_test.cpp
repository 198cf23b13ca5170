// A bounded soak of the whole gateway: many client sessions for minutes with
// mixed requests, logins, logouts, dropped connections and kills by the gateway
// manager. Afterwards the gateway's threads and descriptors are back at their
// baseline, every session that was opened left its log line, and the request
// and signature logs hold exactly one record per message relayed.
//
// TARN_SOAK_SECONDS (default 600) and TARN_SOAK_SESSIONS (default 200) size it.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "gateway/directory/tables.h"
#include "gateway/logs/logs_types.h"
#include "platform/registry.h"
#include "sdk/tarn_client.h"
#include "tests/e2e/operators.h"
#include "tests/support/procs.h"
#include "tests/support/text.h"

namespace tarn::e2e {
namespace {

using sdk::Client;
using sdk::ClientOptions;
using sdk::LoginRequest;
using sdk::LoginResult;
using sdk::Message;
using test::Count;

int EnvInt(const char* name, int dflt) {
    const char* v = getenv(name);
    return v && atoi(v) > 0 ? atoi(v) : dflt;
}

// Threads, open descriptors and resident memory of a process.
struct Usage {
    int threads = 0, fds = 0;
    long rss_kb = 0;
};
Usage ReadUsage(pid_t pid) {
    Usage u;
    std::ifstream st("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(st, line)) {
        if (line.rfind("Threads:", 0) == 0) u.threads = atoi(line.c_str() + 8);
        if (line.rfind("VmRSS:", 0) == 0) u.rss_kb = atol(line.c_str() + 6);
    }
    if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++u.fds;
        closedir(d);
    }
    return u;
}

// The passwords of the demo accounts as the server's master directory holds them
// (DEMO_USERS: code:password:group:kind entries).
std::map<std::string, std::string> ServerPasswords(const std::string& demo_users) {
    std::map<std::string, std::string> out;
    std::istringstream in(demo_users);
    for (std::string entry; in >> entry;) {
        const size_t a = entry.find(':'), b = entry.find(':', a + 1);
        if (a != std::string::npos && b != std::string::npos)
            out[entry.substr(0, a)] = entry.substr(a + 1, b - a - 1);
    }
    return out;
}

class SoakTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Both may use every service, with the passwords the server's copy of the
        // directory holds: the refresh during the load brings that copy in, and a
        // login must not start failing when it does.
        passwords_ = ServerPasswords(inst_.Env("DEMO_USERS"));
        ASSERT_FALSE(passwords_["OP000001"].empty() || passwords_["OP000002"].empty())
            << inst_.Env("DEMO_USERS");
        ASSERT_NO_FATAL_FAILURE(WriteEveryRightOperators(inst_, passwords_));

        RegKey reg;
        std::string err;
        ASSERT_EQ(reg.Open(inst_.Env("TARN_REGISTRY"), "SOFTWARE\\TARN2000", true, &err), kRegOk);
        reg.SetDword("ReGetUserInfoTime", 20);  // the directory refresh comes round during the load
        // All the client threads come from one address: the limits on connections
        // not yet logged in must leave room for every one of them, so that each
        // connection becomes a session record that the checks below can count.
        reg.SetDword("MaxPendingPerPeer", 1000);
        reg.SetDword("MaxPendingConnections", 1000);
        // Half the threads log in as each operator, and a dropped connection holds
        // its session until the gateway notices: the sessions of one user must have
        // room for all of those, or logins are refused for the soak's own load.
        reg.SetDword("MaxSessionsPerUser", 1000);

        // Freed memory returns to the gateway's pool soon, so that its size after
        // the load says something about leaks.
        std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
        setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "quarantine_size_mb=8").c_str(),
               1);
        inst_.StartSim();
        gate_ = inst_.StartGate();
        ASSERT_TRUE(inst_.WaitGateStarted()) << inst_.GateLog();
        ASSERT_NE(inst_.SimCtl("mode SIGNED sign").find("ok"), std::string::npos);
    }
    void TearDown() override {
        if (gate_) {
            EXPECT_EQ(gate_->Stop(120), 0);
        }
        inst_.StopSim();
        test::ExpectNoSanitizerReport(inst_);
    }

    int Open(Client* c, bool manager, const std::string& user, const std::string& password) {
        ClientOptions o;
        o.port = atoi(inst_.Env("GATE_PORT").c_str()) + (manager ? 1 : 0);
        o.io_timeout_ms = 60000;
        if (c->Connect(o) != sdk::kOk) return sdk::kFailed;
        LoginRequest r;
        r.user = user;
        r.password = password;
        LoginResult lr;
        const int rc = c->Login(r, &lr);
        // Only a login that passed its check gets a session record; one refused
        // before that ends in the gateway's pending-connection loop.
        if (rc == sdk::kOk) ++sessions_made_;
        return rc;
    }

    Installation inst_;
    std::unique_ptr<Process> gate_;
    std::atomic<long> sessions_made_{0};
    std::map<std::string, std::string> passwords_;
};

TEST_F(SoakTest, SessionsComeAndGoForMinutesAndEverythingAddsUp) {
    const int seconds = EnvInt("TARN_SOAK_SECONDS", TARN_SOAK_DEFAULT_SECONDS);
    const int sessions = EnvInt("TARN_SOAK_SESSIONS", TARN_SOAK_DEFAULT_SESSIONS);
    const std::string gate_user = inst_.Env("GATE_USER"),
                      gate_password = inst_.Env("GATE_PASSWORD");

    Client manager;
    ASSERT_EQ(Open(&manager, true, gate_user, gate_password), sdk::kOk) << manager.Error();
    {  // the logs open their files with the first records
        Client warm;
        ASSERT_EQ(Open(&warm, false, "OP000001", passwords_["OP000001"]), sdk::kOk) << warm.Error();
        Message reply;
        for (const char* service : {"ECHO", "SIGNED"})
            ASSERT_EQ(warm.Request("40", warm.MakeReqHead("DEMO_DOMAIN", service, "01"),
                                   sdk::MemoryData("warm"), &reply),
                      sdk::kOk)
                << warm.Error();
        warm.Logout();
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const Usage baseline = ReadUsage(gate_->pid());

    // Every request carries a ClientTransId of its own, so the logs can be
    // checked request by request.
    std::atomic<long> next_id{1};
    std::mutex mu;
    std::set<std::string> answered, unanswered, signed_answered;
    std::atomic<long> requests{0}, logins{0}, logouts{0}, drops{0}, kills{0}, refusals{0},
        bad_replies{0};
    // The soak kills only sessions whose login has been answered, so no login of its
    // own fails by its doing: every refusal is a fault, and the first ones say why.
    std::vector<std::string> refused_why;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);

    auto worker = [&](int n) {
        std::mt19937 rng(unsigned(n) * 7919u + 1);
        const std::string user = n % 2 ? "OP000001" : "OP000002";
        const std::string password = passwords_.at(user);
        while (std::chrono::steady_clock::now() < deadline) {
            Client c;
            if (Open(&c, false, user, password) != sdk::kOk) {
                ++refusals;
                {
                    std::lock_guard<std::mutex> g(mu);
                    if (refused_why.size() < 5) refused_why.push_back(user + ": " + c.Error());
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                continue;
            }
            ++logins;
            int count = 1 + int(rng() % 5);
            bool alive = true;
            for (int i = 0; i < count && alive && std::chrono::steady_clock::now() < deadline;
                 ++i) {
                int pick = int(rng() % 10);
                const char* service = pick < 2 ? "SIGNED" : "ECHO";
                size_t size = pick == 9 ? 20000 : 200;  // the large ones travel gzip-compressed
                std::string data(size, char('a' + rng() % 26));
                char id[11];
                snprintf(id, sizeof id, "9%09ld", next_id++);
                ReqHead head = c.MakeReqHead("DEMO_DOMAIN", service, "01");
                memcpy(head.ClientTransId, id, sizeof head.ClientTransId);
                Message reply;
                ++requests;
                int rc = c.Request("40", head, sdk::MemoryData(data), &reply);
                std::lock_guard<std::mutex> g(mu);
                if (rc == sdk::kFailed) {
                    unanswered.insert(
                        id);  // ended under us (a kill): it may or may not have been relayed
                    alive = false;
                    continue;
                }
                answered.insert(id);
                if (!strcmp(service, "SIGNED")) signed_answered.insert(id);
                std::string back;
                if (rc != sdk::kOk ||
                    (!strcmp(service, "ECHO") && (reply.ReadData(&back) != 1 || back != data)))
                    ++bad_replies;
            }
            if (!alive) continue;
            if (rng() % 10 < 7) {
                c.Logout();
                ++logouts;
            } else {
                c.Close();  // the gateway notices the dropped connection by itself
                ++drops;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 200));
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < sessions; ++i) threads.emplace_back(worker, i);

    // The manager kills a session now and then and bumps the directory's version
    // once, so that a download waits for the sessions to go.
    Usage peak;
    int tick = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        if (++tick == 5) inst_.SimCtl("userinfo-version 00000000000000000042");
        std::vector<sdk::OnlineSession> list;
        ASSERT_EQ(manager.ListSessions(&list), sdk::kOk) << manager.Error();
        Usage u = ReadUsage(gate_->pid());
        if (u.threads > peak.threads) peak = u;
        int tries = 0;
        for (const auto& s : list) {  // sessions are short: some end before the kill arrives
            // Not a session whose login has been answered yet: killing it could
            // refuse a login, which the checks below count as a fault.
            if (s.user == gate_user || s.session_id.empty() || s.login_time.empty()) continue;
            if (manager.KillSession(s.session_id) == sdk::kOk)
                ++kills;
            else if (getenv("TARN_SOAK_DEBUG"))
                fprintf(stderr, "kill %s (%s): %s\n", s.session_id.c_str(), s.user.c_str(),
                        manager.Error().c_str());
            if (++tries == 3) break;
        }
    }
    for (auto& t : threads) t.join();

    // Every client session ends; the gateway is back where it started.
    ASSERT_TRUE(WaitFor(
        [&] {
            std::vector<sdk::OnlineSession> list;
            return manager.ListSessions(&list) == sdk::kOk && list.size() == 1;
        },
        60));
    Usage after;
    EXPECT_TRUE(WaitFor(
        [&] {
            after = ReadUsage(gate_->pid());
            return after.threads == baseline.threads && after.fds == baseline.fds;
        },
        30))
        << "threads " << baseline.threads << " -> " << after.threads << ", descriptors "
        << baseline.fds << " -> " << after.fds;
    // Leaks are LeakSanitizer's to find when the gateway exits (its exit status is
    // checked below); the resident size only has to stay within reason, as the
    // sanitizer's allocator keeps freed memory.
    EXPECT_LT(after.rss_kb, baseline.rss_kb + 512 * 1024)
        << "resident memory grew from " << baseline.rss_kb << " kB to " << after.rss_kb << " kB";
    // The refresh that waited for the sessions has written the new version.
    EXPECT_TRUE(WaitFor(
        [&] {
            return inst_.dir.Read("Tarn2000/Data/UserInfo_Version.dat") == "00000000000000000042";
        },
        30));
    manager.Logout();
    ASSERT_EQ(gate_->Stop(120), 0);
    gate_.reset();

    // Every login that passed made a session record, and each one left when it ended.
    std::string log = inst_.GateLog();
    EXPECT_EQ(long(Count(log, "removefromthread table is ok!")), sessions_made_.load());

    // The request log: one record for each request and each reply relayed.
    char date[9];
    time_t now = time(nullptr);
    strftime(date, sizeof date, "%Y%m%d", localtime(&now));
    std::string zdb = inst_.dir.Read(std::string("Tarn2000/Log/") + date + "AppLog.zdb");
    ASSERT_GE(zdb.size(), 16u);
    auto le32 = [&](size_t at) {
        return size_t((unsigned char)zdb[at]) | size_t((unsigned char)zdb[at + 1]) << 8 |
               size_t((unsigned char)zdb[at + 2]) << 16 | size_t((unsigned char)zdb[at + 3]) << 24;
    };
    const size_t stored = le32(8) + 4;
    std::unordered_map<std::string, int> seen;
    size_t records = 0;
    // The records follow the header; each holds its ClientTransId right after the
    // 16-character TransId.
    const size_t body = size_t(kLogHeadLen) + size_t(kLogFieldDescLen) * le32(4);
    for (size_t at = body; at + stored <= zdb.size(); at += stored, ++records)
        ++seen[zdb.substr(at + 16, 10)];
    EXPECT_EQ((zdb.size() - body) % stored, 0u);
    long missing = 0, doubled = 0;
    for (const auto& id : answered)
        if (seen[id] != 2) ++(seen[id] < 2 ? missing : doubled);
    for (const auto& id : unanswered)
        if (seen[id] > 2) ++doubled;
    EXPECT_EQ(missing, 0) << "answered requests without their two records";
    EXPECT_EQ(doubled, 0) << "requests logged more than once";

    // The signature log: one index record (57 bytes) per signed reply verified.
    std::string index = inst_.dir.Read(std::string("Tarn2000/Log/") + date + "SigIndex.dat");
    EXPECT_EQ(index.size() % 57, 0u);
    EXPECT_GE(index.size() / 57, signed_answered.size());
    EXPECT_LE(index.size() / 57, signed_answered.size() + unanswered.size());

    EXPECT_EQ(bad_replies.load(), 0);
    std::string why;
    for (const std::string& w : refused_why) why += "\n  " + w;
    EXPECT_EQ(refusals.load(), 0) << "logins refused (of " << logins.load() << " made):" << why;
    char figures[1024];
    snprintf(figures, sizeof figures,
             "[ figures ] %d s, %d client threads: %ld requests (%zu answered, %zu cut by kills), "
             "%ld logins, %ld "
             "logouts, %ld dropped connections, %ld kills, %ld refused logins, %zu request-log "
             "records and %zu "
             "signature records checked; gateway threads %d -> peak %d -> %d, descriptors %d -> "
             "peak %d -> %d, "
             "resident %ld -> peak %ld -> %ld kB\n",
             seconds, sessions, requests.load(), answered.size(), unanswered.size(), logins.load(),
             logouts.load(), drops.load(), kills.load(), refusals.load(), records,
             index.size() / 57, baseline.threads, peak.threads, after.threads, baseline.fds,
             peak.fds, after.fds, baseline.rss_kb, peak.rss_kb, after.rss_kb);
    fputs(figures, stdout);
    // Kept beside the build's other artefacts, as the test's output shows only on failure.
    const std::string artefacts = std::string(getenv("TARN_BUILD_DIR")) + "/artifacts";
    std::filesystem::create_directories(artefacts);
    std::ofstream(artefacts + "/soak_figures.txt") << figures;
}

}  // namespace
}  // namespace tarn::e2e
