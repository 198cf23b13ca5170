// Reloads of the tables while sessions run: one thread reloads the directory
// again and again from files that alternate between two versions, while others
// run the business and file checks of logged-in sessions, walk a user's rights,
// and make administration-like changes (find, then change or remove by content
// under the administration lock). The checks never miss a right that both
// versions hold, a walk sees one version whole, and the sanitizers see nothing.
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gateway/proto/wire_types.h"
#include "gateway/services/admin.h"
#include "gateway/client/rights.h"
#include "gateway/directory/file_rights.h"
#include "platform/fileio.h"
#include "tests/gateway/directory/table_files.h"

namespace tarn::test {
namespace {

// One version of the six table files, as plain records in file order.
struct Version {
    std::vector<std::string> users, groups, user_rights, group_rights, user_files, group_files;
};

Version VersionA() {
    Version v;
    v.users = {UserLine("OP1", "G1"), UserLine("OP2", "G1")};
    v.groups = {GroupLine("G1")};
    v.user_rights = {UserRightLine("G1", "OP1", "DOM", "S1", "01"),
                     UserRightLine("G1", "OP1", "DOM", "S2", "01"),
                     UserRightLine("G1", "OP1", "DOM", "GRANT", "01", "001"),
                     UserRightLine("G1", "OP2", "DOM", "S1", "01")};
    v.group_rights = {GroupRightLine("G1", "DOM", "X", "01"),
                      GroupRightLine("G1", "DOM", "FTP_A_QS", "**")};
    v.user_files = {FileRightLine("OP1", "MB", "*", "1111")};
    v.group_files = {FileRightLine("G1", "OTHER", "*", "1111"),
                     FileRightLine("G1", "********", "*", "1111")};
    return v;
}

// The same rights in another order, with more around them.
Version VersionB() {
    Version v;
    v.users = {UserLine("OP2", "G1"), UserLine("OP1", "G1"), UserLine("OP3", "G1")};
    v.groups = {GroupLine("G2"), GroupLine("G1")};
    v.user_rights = {UserRightLine("G1", "OP1", "DOM", "GRANT", "01", "001"),
                     UserRightLine("G1", "OP1", "DOM", "T1", "01"),
                     UserRightLine("G1", "OP2", "DOM", "S1", "01"),
                     UserRightLine("G1", "OP1", "DOM", "T2", "01"),
                     UserRightLine("G1", "OP1", "DOM", "T3", "01"),
                     UserRightLine("G1", "OP1", "DOM", "T4", "01")};
    v.group_rights = {GroupRightLine("G1", "DOM", "FTP_A_QS", "01"),
                      GroupRightLine("G1", "DOM", "Y", "01"),
                      GroupRightLine("G1", "DOM", "Z", "01")};
    v.user_files = {FileRightLine("OP1", "A", "*", "1111"), FileRightLine("OP1", "MB", "*", "1000")};
    v.group_files = {FileRightLine("G1", "********", "*", "1111"),
                     FileRightLine("G1", "B", "*", "1111"), FileRightLine("G1", "C", "*", "1111")};
    return v;
}

// OP1's right names as a walk meets them: newest (last in the file) first.
std::string WalkOf(const Version& v) {
    std::string names;
    for (auto it = v.user_rights.rbegin(); it != v.user_rights.rend(); ++it)
        if (it->substr(8, 8) == Pad("OP1", 8)) names += it->substr(16 + 16, 16) + "|";
    return names;
}

std::string Trim(const char* s) {
    std::string t(s);
    t.erase(t.find_last_not_of(' ') + 1);
    return t;
}

// A session of `kind` for `code` whose frame holds an upload of "MB\a.txt".
Session* CheckSession(UserDirectory* dir, const TarnConfig* cfg, int kind, const char* code) {
    Session* s = NewSession();
    s->Tables = dir;
    s->Config = cfg;
    s->Kind = kind;
    snprintf(s->UserName, sizeof s->UserName, "%-8s", code);
    snprintf(s->GroupCode, sizeof s->GroupCode, "%-8s", kind == kGroupLeader ? code : "G1");
    std::string body(TXB_LEN + MSGHEAD_LEN, ' ');
    std::string data(kFileOpHeadLen, '\0');
    for (char ch : std::string("MB\\a.txt")) data += std::string{ch, '\0'};
    data[0] = char(data.size() - kFileOpHeadLen);
    body += data;
    s->ClientIn->SetSize(int64_t(body.size()));
    s->ClientIn->MemcpyToFzxy(0, body.data(), int64_t(body.size()));
    return s;
}

ReqHead Head(const char* domain, const char* name, const char* type) {
    ReqHead h;
    memset(&h, 0, sizeof h);
    snprintf(h.ServiceDomain, sizeof h.ServiceDomain, "%-16s", domain);
    snprintf(h.ServiceName, sizeof h.ServiceName, "%-16s", name);
    snprintf(h.ServiceType, sizeof h.ServiceType, "%-2s", type);
    return h;
}

class ReloadRaceTest : public DirectoryFixture {
  protected:
    void WriteVersion(const Version& v) {
        const std::pair<const char*, const std::vector<std::string>*> files[] = {
            {"UserTable.dat", &v.users},          {"GroupTable.dat", &v.groups},
            {"UserRightTable.dat", &v.user_rights}, {"GroupRight.dat", &v.group_rights},
            {"UserFtpRightTable.dat", &v.user_files}, {"GroupFtpRight.dat", &v.group_files}};
        for (const auto& [name, records] : files)
            ASSERT_EQ(WriteFileAtomic(gate_ + "Data/" + name, FileOf(*records), 0600), 0);
    }
};

TEST_F(ReloadRaceTest, ChecksWalksAndChangesRaceReloadsSafely) {
    const Version a = VersionA(), b = VersionB();
    // The files of each version, enciphered once; the reloader swaps them in.
    WriteVersion(a);
    tmp_.Write("Data/ExtRightTable.dat", "DOM\tGRANT\t01\t0\n");
    ASSERT_EQ(LoadExtRightTable(dir_), 1);
    std::mutex pin_lock;
    ASSERT_GT(ReloadDirectory(dir_, kPin, &pin_lock), 0);
    const std::string walk_a = WalkOf(a), walk_b = WalkOf(b);

    TarnConfig cfg{};
    cfg.ExtFtpRight = '1';
    Session* op = CheckSession(dir_, &cfg, kOperator, "OP1");
    Session* leader = CheckSession(dir_, &cfg, kGroupLeader, "G1");

    constexpr int kReloads = 60;
    std::atomic<bool> done{false};
    std::atomic<int> missed{0}, mixed{0}, checks{0}, walks{0}, changes{0}, reloads{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; i < kReloads; ++i) {
            WriteVersion(i % 2 ? a : b);
            if (ReloadDirectory(dir_, kPin, &pin_lock,
                                [](UserDirectory* d) { EndSessionsNotInDirectory(d); }) > 0)
                ++reloads;
        }
        done = true;
    });
    // Business checks with the file check behind them: both versions grant.
    threads.emplace_back([&] {
        char why[kRightTextLen];
        while (!done) {
            if (OperatorBusinessCheck(op, Head("DOM", "GRANT", "01"), why) != 1) ++missed;
            if (GroupBusinessCheck(leader, Head("DOM", "FTP_A_QS", "01"), why) != 1) ++missed;
            ++checks;
        }
    });
    // A walk of OP1's rights under the reload lock sees one version whole.
    threads.emplace_back([&] {
        while (!done) {
            std::string names;
            {
                DirectoryWalk walk(dir_);
                DirCursor c;
                UserRightRecord r;
                while (NextUserRight(dir_, "op1", &c, &r)) names += std::string(r.ServiceName) + "|";
            }
            if (names != walk_a && names != walk_b) ++mixed;
            ++walks;
        }
    });
    // Administration-like changes: checks, then (as after a server round trip)
    // a change found again by content; inserts and removals of OP2's rights.
    threads.emplace_back([&] {
        while (!done) {
            std::lock_guard<std::mutex> admin(dir_->AdminLock);
            UserRecord u;
            if (FindUser(dir_, "OP2", &u)) {
                std::this_thread::yield();  // the server round trip
                UpdateUser(dir_, "OP2", [](UserRecord& live) { live.Mark = 'Q'; });
            }
            auto* r = static_cast<UserRightRecord*>(calloc(1, sizeof(UserRightRecord)));
            snprintf(r->UserCode, sizeof r->UserCode, "OP2     ");
            snprintf(r->ServiceName, sizeof r->ServiceName, "%-16s", "ADM");
            if (AddRecord(dir_, kUserRightTable, r) < 0) free(r);
            std::this_thread::yield();
            UpdateWhere<UserRightRecord>(
                dir_, kUserRightTable,
                [](const UserRightRecord& x) { return Trim(x.ServiceName) == "ADM"; },
                [](UserRightRecord& x) { x.Option[0] = '1'; });
            DirCursor c;
            UserRightRecord copy;
            while (NextUserRight(dir_, "OP2", &c, &copy))
                if (Trim(copy.ServiceName) == "ADM") RemoveAtCursor(dir_, kUserRightTable, &c);
            UpdateWhere<FileRightRecord>(
                dir_, kGroupFileRightTable,
                [](const FileRightRecord& x) { return Trim(x.Folder) == "OTHER"; },
                [](FileRightRecord& x) { x.OpFlags[3] = '1'; });
            ++changes;
        }
    });
    // A walk without the reload lock (as a single login check makes) starts
    // again at the head when a load replaced its list under it.
    threads.emplace_back([&] {
        while (!done) {
            DirCursor c;
            UserRightRecord r;
            int n = 0;
            while (NextUserRight(dir_, "OP1", &c, &r) && n < 1000) ++n;
            if (n == 1000) ++mixed;  // a walk that never ends
        }
    });
    for (auto& t : threads) t.join();
    EXPECT_EQ(reloads.load(), kReloads);
    EXPECT_EQ(missed.load(), 0);
    EXPECT_EQ(mixed.load(), 0);
    EXPECT_GT(checks.load(), 0);
    EXPECT_GT(walks.load(), 0);
    EXPECT_GT(changes.load(), 0);
    FreeSession(op);
    FreeSession(leader);
}

}  // namespace
}  // namespace tarn::test
