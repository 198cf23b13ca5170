// Lookups and cursors: codes compared case-blind and padded, each cursor on its
// own field, cursors across removals and inserts, and a smoke test of loads,
// saves, inserts and lookups on several threads at once.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "tests/gateway/directory/table_files.h"
#include "tests/support/param_names.h"

namespace tarn::test {
namespace {

using TablesLookupTest = DirectoryFixture;

TEST_F(TablesLookupTest, CodesMatchCaseBlindOnTheirFirstEightCharacters) {
    tmp_.Write("Data/UserTable.dat",
               FileOf({UserLine("AB", "G1"), UserLine("CDEFGHIJ", "G1"), UserLine("x1", "G1")}));
    tmp_.Write("Data/GroupTable.dat", FileOf({GroupLine("GRP"), GroupLine("g2")}));
    ASSERT_EQ(LoadTable(dir_, kUserTable, key_), 3);
    ASSERT_EQ(LoadTable(dir_, kGroupTable, key_), 2);

    struct {
        const char* key;
        const char* found;  // nullptr: no user
    } users[] = {{"ab", "AB      "},
                 {"AB", "AB      "},
                 {"AB      XYZ", "AB      "},
                 {"ABC", nullptr},
                 {"cdefghijKLM", "CDEFGHIJ"},
                 {"X1", "x1      "},
                 {"", nullptr},
                 {"A", nullptr}};
    for (const auto& u : users) {
        UserRecord* r = FindUser(dir_, u.key);
        if (!u.found) {
            EXPECT_EQ(r, nullptr) << u.key;
            continue;
        }
        ASSERT_NE(r, nullptr) << u.key;
        EXPECT_STREQ(r->UserCode, u.found) << u.key;
    }
    GroupRecord g;
    ASSERT_NE(FindGroup(dir_, "grp", &g), nullptr);
    EXPECT_STREQ(g.GroupCode, "GRP     ");
    EXPECT_STREQ(g.PasswordDigest, "fedcba9876543210fedcba9876543210");
    EXPECT_NE(FindGroup(dir_, "G2      ", nullptr), nullptr);
    EXPECT_EQ(FindGroup(dir_, "AB"), nullptr);  // a user code is no group code
    EXPECT_EQ(FindUser(dir_, nullptr), nullptr);
    EXPECT_EQ(FindUser(nullptr, "AB"), nullptr);
}

// ---------------------------------------------------------------------------
// Every cursor walks its own field: the key code also stands in another code
// field of a decoy record, which must not match.

struct CursorCase {
    TableId table;
    std::vector<std::string> lines;  // file order
    const char* key;
    std::string (*next)(UserDirectory* d, const char* key,
                        DirCursor* c);  // tag of the match, "" at the end
    std::vector<std::string> tags;      // list order: newest (last in the file) first
};

std::string Tag(const char* field) {
    std::string s(field);
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
}

const CursorCase kCursorCases[] = {
    {kUserTable,
     {UserLine("U1", "G1"), UserLine("G1", "G2"), UserLine("U3", "g1")},
     "g1",
     [](UserDirectory* d, const char* k, DirCursor* c) {
         UserRecord* r = NextUserOfGroup(d, k, c);
         return r ? Tag(r->UserCode) : std::string();
     },
     {"U3", "U1"}},
    {kUserRightTable,
     {UserRightLine("G1", "U1", "D", "S1", "01"), UserRightLine("U1", "U2", "D", "S2", "01"),
      UserRightLine("G2", "u1", "D", "S3", "01")},
     "U1",
     [](UserDirectory* d, const char* k, DirCursor* c) {
         UserRightRecord* r = NextUserRight(d, k, c);
         return r ? Tag(r->ServiceName) : std::string();
     },
     {"S3", "S1"}},
    {kUserRightTable,
     {UserRightLine("G1", "U1", "D", "S1", "01"), UserRightLine("U1", "G1", "D", "S2", "01"),
      UserRightLine("g1", "U3", "D", "S3", "01")},
     "G1",
     [](UserDirectory* d, const char* k, DirCursor* c) {
         UserRightRecord* r = NextUserRightOfGroup(d, k, c);
         return r ? Tag(r->ServiceName) : std::string();
     },
     {"S3", "S1"}},
    {kGroupRightTable,
     {GroupRightLine("G1", "D", "S1", "**"), GroupRightLine("G2", "G1", "S2", "01"),
      GroupRightLine("g1", "D", "S3", "01")},
     "G1",
     [](UserDirectory* d, const char* k, DirCursor* c) {
         GroupRightRecord* r = NextGroupRight(d, k, c);
         return r ? Tag(r->ServiceName) : std::string();
     },
     {"S3", "S1"}},
    {kUserFileRightTable,
     {FileRightLine("U1", "BOX1", "*", "1000"), FileRightLine("U2", "U1", "*", "1000"),
      FileRightLine("u1", "BOX3", "*", "1000")},
     "U1",
     [](UserDirectory* d, const char* k, DirCursor* c) {
         FileRightRecord* r = NextUserFileRight(d, k, c);
         return r ? Tag(r->Folder) : std::string();
     },
     {"BOX3", "BOX1"}},
    {kGroupFileRightTable,
     {FileRightLine("G1", "BOX1", "*", "1000"), FileRightLine("G2", "G1", "*", "1000"),
      FileRightLine("G1      ", "BOX3", "*", "1000")},
     "g1",
     [](UserDirectory* d, const char* k, DirCursor* c) {
         FileRightRecord* r = NextGroupFileRight(d, k, c);
         return r ? Tag(r->Folder) : std::string();
     },
     {"BOX3", "BOX1"}},
};

void PrintTo(const CursorCase& c, std::ostream* os) {
    *os << "table " << int(c.table) << " key " << c.key;
}

class TablesCursorTest : public DirectoryFixture,
                         public ::testing::WithParamInterface<CursorCase> {};

TEST_P(TablesCursorTest, WalksMatchesInListOrderThenStaysAtTheEnd) {
    const CursorCase& cc = GetParam();
    tmp_.Write(TablePath(dir_, cc.table).substr(gate_.size()), FileOf(cc.lines));
    ASSERT_EQ(LoadTable(dir_, cc.table, key_), int(cc.lines.size()));

    DirCursor c;
    std::vector<std::string> got;
    for (std::string t; !(t = cc.next(dir_, cc.key, &c)).empty();) got.push_back(t);
    EXPECT_EQ(got, cc.tags);
    EXPECT_EQ(c.Index, int(cc.lines.size()));  // at the end of the list
    EXPECT_EQ(cc.next(dir_, cc.key, &c), "");
    c.Index = -1;  // start again
    EXPECT_EQ(cc.next(dir_, cc.key, &c), cc.tags.front());
    EXPECT_EQ(cc.next(dir_, cc.key, nullptr), "");
}

INSTANTIATE_TEST_SUITE_P(Tables, TablesCursorTest, ::testing::ValuesIn(kCursorCases), IndexName());

// ---------------------------------------------------------------------------
// Cursors across changes of the list.

class TablesCursorChangeTest : public DirectoryFixture {
  protected:
    void SetUp() override {
        DirectoryFixture::SetUp();
        // File order R1..R6; list order R6..R1. U1 holds R6, R4, R3 and R1.
        tmp_.Write("Data/UserRightTable.dat", FileOf({UserRightLine("G1", "U1", "D", "R1", "01"),
                                                      UserRightLine("G1", "U2", "D", "R2", "01"),
                                                      UserRightLine("G1", "U1", "D", "R3", "01"),
                                                      UserRightLine("G1", "U1", "D", "R4", "01"),
                                                      UserRightLine("G1", "U2", "D", "R5", "01"),
                                                      UserRightLine("G1", "U1", "D", "R6", "01")}));
        ASSERT_EQ(LoadTable(dir_, kUserRightTable, key_), 6);
    }
    std::string Next(DirCursor* c, const char* user = "U1") {
        UserRightRecord* r = NextUserRight(dir_, user, c);
        return r ? Tag(r->ServiceName) : std::string();
    }
    UserRightRecord* Named(const char* name) {
        UserRightRecord* found = nullptr;
        PtrListForEach(dir_->UserRights, [&](void* item) {
            auto* r = static_cast<UserRightRecord*>(item);
            if (Tag(r->ServiceName) == name) found = r;
            return !found;
        });
        return found;
    }
};

TEST_F(TablesCursorChangeTest, RemovingAtTheCursorGoesOnWithTheFollowingRecord) {
    DirCursor c;
    int removed = 0;
    while (NextUserRight(dir_, "U1", &c)) removed += RemoveAtCursor(dir_, kUserRightTable, &c);
    EXPECT_EQ(removed, 4);
    EXPECT_EQ(TableCount(dir_, kUserRightTable), 2);
    c = DirCursor();
    EXPECT_EQ(Next(&c, "U2"), "R5");
    EXPECT_EQ(Next(&c, "U2"), "R2");
    DirCursor fresh;
    EXPECT_EQ(RemoveAtCursor(dir_, kUserRightTable, &fresh), 0);
    EXPECT_EQ(RemoveAtCursor(dir_, kUserRightTable, nullptr), -1);
}

TEST_F(TablesCursorChangeTest, OtherThreadsRemovalsAndInsertsNeitherRepeatNorSkip) {
    DirCursor c;
    EXPECT_EQ(Next(&c), "R6");
    // An insert at the head leaves the walk where it was.
    auto* added = static_cast<UserRightRecord*>(calloc(1, sizeof(UserRightRecord)));
    snprintf(added->UserCode, sizeof added->UserCode, "U1");
    snprintf(added->ServiceName, sizeof added->ServiceName, "R7");
    EXPECT_EQ(AddRecord(dir_, kUserRightTable, added), 7);
    // Removing a record before the cursor: the walk resumes behind its record.
    EXPECT_EQ(RemoveRecord(dir_, kUserRightTable, Named("R5")), 1);
    EXPECT_EQ(Next(&c), "R4");
    // Removing the record the cursor stands on: the walk resumes at its index.
    EXPECT_EQ(RemoveRecord(dir_, kUserRightTable, Named("R4")), 1);
    EXPECT_EQ(Next(&c), "R3");
    EXPECT_EQ(Next(&c), "R1");
    EXPECT_EQ(Next(&c), "");
    EXPECT_EQ(RemoveRecord(dir_, kUserRightTable, Named("R4")), -1);  // no such record any more
    UserRightRecord outsider{};
    EXPECT_EQ(RemoveRecord(dir_, kUserRightTable, &outsider), 0);
}

TEST_F(TablesLookupTest, AddUserAndAddGroupInsertAtTheHead) {
    auto* u = static_cast<UserRecord*>(calloc(1, sizeof(UserRecord)));
    snprintf(u->UserCode, sizeof u->UserCode, "NEW1");
    EXPECT_EQ(AddUser(dir_, u), 1);
    EXPECT_EQ(FindUser(dir_, "new1"), u);
    auto* g = static_cast<GroupRecord*>(calloc(1, sizeof(GroupRecord)));
    snprintf(g->GroupCode, sizeof g->GroupCode, "GNEW");
    EXPECT_EQ(AddGroup(dir_, g), 1);
    EXPECT_EQ(dir_->Groups->ops->GetHead(dir_->Groups), g);
    EXPECT_EQ(AddUser(dir_, nullptr), -1);
    EXPECT_EQ(AddUser(nullptr, u), -1);
    EXPECT_EQ(AddRecord(dir_, TableId(9), u), -1);
}

// ---------------------------------------------------------------------------
// Locks: loads, saves, inserts, removals and lookups on several threads. Readers
// use the copying form, since a reload releases the records it replaces.

TEST_F(TablesLookupTest, LoadsSavesAndLookupsRunTogether) {
    std::vector<std::string> users, rights;
    for (int i = 0; i < 50; ++i) {
        users.push_back(UserLine("U" + std::to_string(i), "G1"));
        for (int j = 0; j < 4; ++j)
            rights.push_back(
                UserRightLine("G1", "U" + std::to_string(i), "D", "S" + std::to_string(j), "01"));
    }
    tmp_.Write("Data/UserTable.dat", FileOf(users));
    tmp_.Write("Data/UserRightTable.dat", FileOf(rights));
    ASSERT_EQ(LoadTable(dir_, kUserTable, key_), 50);
    ASSERT_EQ(LoadTable(dir_, kUserRightTable, key_), 200);

    std::atomic<bool> stop{false};
    std::atomic<int> bad{0}, lookups{0};
    auto reader = [&](int seed) {
        while (!stop) {
            std::string code = "U" + std::to_string(seed++ % 50);
            UserRecord u;
            if (!FindUser(dir_, code.c_str(), &u) || Tag(u.UserCode) != code) ++bad;
            DirCursor c;
            UserRightRecord r;
            int n = 0;
            while (NextUserRight(dir_, code.c_str(), &c, &r)) n += Tag(r.UserCode) == code;
            if (n > 5) ++bad;  // never more than the 4 rights and the 1 inserted by the writer
            ++lookups;
        }
    };
    std::vector<std::thread> threads;
    threads.emplace_back(reader, 0);
    threads.emplace_back(reader, 25);
    threads.emplace_back([&] {  // saves and reloads of the users, saves of the rights
        for (int i = 0; i < 15; ++i) {
            if (SaveTable(dir_, kUserTable, key_) != 50 || LoadTable(dir_, kUserTable, key_) != 50)
                ++bad;
            if (SaveTable(dir_, kUserRightTable, key_) < 200) ++bad;
        }
    });
    threads.emplace_back([&] {  // administration: insert a right, then find and remove it
        for (int i = 0; i < 200; ++i) {
            char code[9];
            snprintf(code, sizeof code, "U%d", i % 50);
            auto* r = static_cast<UserRightRecord*>(calloc(1, sizeof(UserRightRecord)));
            snprintf(r->UserCode, sizeof r->UserCode, "%s", code);
            snprintf(r->ServiceName, sizeof r->ServiceName, "ADM");
            if (AddRecord(dir_, kUserRightTable, r) < 0) ++bad;
            DirCursor c;
            UserRightRecord copy;
            int removed = 0;
            while (NextUserRight(dir_, code, &c, &copy))
                if (Tag(copy.ServiceName) == "ADM")
                    removed += RemoveAtCursor(dir_, kUserRightTable, &c);
            if (removed != 1) ++bad;
        }
    });
    threads[2].join();
    threads[3].join();
    stop = true;
    threads[0].join();
    threads[1].join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(lookups.load(), 0);
    EXPECT_EQ(TableCount(dir_, kUserTable), 50);
    EXPECT_EQ(TableSerial(dir_), 30);
}

// A password digest is exactly 32 hexadecimal characters and the field's NUL.
TEST(PasswordDigestTest, ExactlyThirtyTwoHexCharacters) {
    struct {
        std::string text;
        bool valid;
    } cases[] = {
        {"0123456789abcdef0123456789abcdef", true},
        {"0123456789ABCDEF0123456789AbCdEf", true},
        {std::string(32, ' '), false},  // a blank digest: anyone could log in
        {"", false},
        {"0123456789abcdef0123456789abcde", false},    // 31
        {"0123456789abcdef0123456789abcdef0", false},  // 33
        {"0123456789abcdef0123456789abcde ", false},   // padded short digest
        {" 123456789abcdef0123456789abcdef", false},
        {"0123456789abcdef0123456789abcdeg", false},
        {"0x23456789abcdef0123456789abcdef", false},
        {"0123456789abcdef\t123456789abcdef", false},
        {std::string("0123456789abcdef\0" "123456789abcdef", 32), false},
        {"\xb2\xe9" "23456789abcdef0123456789abcdef", false},
    };
    for (const auto& c : cases) {
        char field[33];
        memset(field, 0, sizeof field);
        memcpy(field, c.text.data(), std::min(c.text.size(), size_t(32)));
        // Texts longer than the field are tested as they are.
        EXPECT_EQ(IsPasswordDigest(c.text.size() > 32 ? c.text.c_str() : field), c.valid) << c.text;
    }
    EXPECT_FALSE(IsPasswordDigest(nullptr));
}

// A change made after a server round trip finds its record again by content:
// after a reload it reaches the new record, never the released one, and a
// record that the reload did not bring back is not found.
TEST_F(TablesLookupTest, ChangesByContentReachTheRecordsOfTheNewList) {
    tmp_.Write("Data/UserTable.dat", FileOf({UserLine("AB", "G1"), UserLine("CD", "G1")}));
    tmp_.Write("Data/UserRightTable.dat",
               FileOf({UserRightLine("G1", "AB", "DOM", "SVC", "01"),
                       UserRightLine("G1", "AB", "DOM", "SVC", "02")}));
    ASSERT_EQ(LoadTable(dir_, kUserTable, key_), 2);
    ASSERT_EQ(LoadTable(dir_, kUserRightTable, key_), 2);
    UserRecord* before = FindUser(dir_, "ab");
    ASSERT_NE(before, nullptr);
    tmp_.Write("Data/UserTable.dat", FileOf({UserLine("AB", "G1", "Reloaded")}));
    ASSERT_EQ(LoadTable(dir_, kUserTable, key_), 1);

    EXPECT_EQ(UpdateUser(dir_, "ab", [](UserRecord& u) { u.Mark = 'Z'; }), 1);
    UserRecord now;
    ASSERT_NE(FindUser(dir_, "AB", &now), nullptr);
    EXPECT_EQ(now.Mark, 'Z');
    EXPECT_EQ(Tag(now.Name), "Reloaded");
    EXPECT_EQ(UpdateUser(dir_, "CD", [](UserRecord& u) { u.Mark = 'Z'; }), 0);
    EXPECT_EQ(RemoveUserByCode(dir_, "CD"), 0);
    EXPECT_EQ(RemoveUserByCode(dir_, "Ab"), 1);
    EXPECT_EQ(TableCount(dir_, kUserTable), 0);

    // By any content, and every match at once; a record type that is not the
    // table's is refused.
    auto svc02 = [](const UserRightRecord& r) { return !strcmp(r.ServiceType, "02"); };
    EXPECT_EQ(UpdateWhere<UserRightRecord>(dir_, kUserRightTable, svc02,
                                           [](UserRightRecord& r) { r.Option[2] = '0'; }),
              1);
    DirCursor c;
    UserRightRecord r;
    std::string options;
    while (NextUserRight(dir_, "AB", &c, &r)) options += r.Option;
    EXPECT_EQ(options, "000001");  // newest first: "02", then "01"
    EXPECT_EQ(RemoveWhere<UserRightRecord>(dir_, kUserRightTable, svc02), 1);
    EXPECT_EQ(RemoveWhere<UserRightRecord>(dir_, kUserRightTable, svc02), 0);
    EXPECT_EQ(RemoveEveryWhere<UserRightRecord>(dir_, kUserTable,
                                                [](const UserRightRecord&) { return true; }),
              -1);
    EXPECT_EQ(RemoveEveryWhere<UserRightRecord>(dir_, kUserRightTable,
                                                [](const UserRightRecord&) { return true; }),
              1);
    EXPECT_EQ(TableCount(dir_, kUserRightTable), 0);
}

// Sessions whose walks always overlap cannot hold a reload back: a waiting
// load goes before new walks.
TEST_F(TablesLookupTest, OverlappingWalksDoNotHoldALoadBack) {
    tmp_.Write("Data/UserTable.dat", FileOf({UserLine("AB", "G1")}));
    std::atomic<bool> stop{false};
    std::atomic<int> walking{0};
    std::vector<std::thread> walkers;
    // The walkers give up after 5 s, so a load that they hold back ends too.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (int i = 0; i < 4; ++i)
        walkers.emplace_back([&] {
            while (!stop && std::chrono::steady_clock::now() < give_up) {
                DirectoryWalk walk(dir_);
                ++walking;
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
                --walking;
            }
        });
    while (walking.load() == 0) std::this_thread::yield();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(LoadTable(dir_, kUserTable, key_), 1);
    const auto waited = std::chrono::steady_clock::now() - start;
    stop = true;
    for (auto& t : walkers) t.join();
    EXPECT_LT(waited, std::chrono::seconds(2));
}

}  // namespace
}  // namespace tarn::test
