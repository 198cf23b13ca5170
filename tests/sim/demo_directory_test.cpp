// The demo directory seed shared by tarn-provision and halvor-sim: the records
// the demo seed expands to, refused seed entries, the accounts text, version
// texts and password digests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/demo/demo_directory.h"

namespace demo {
namespace {

// A record as one line: kind, then its owner and service or name, for compact
// comparisons of whole expansions.
std::string Line(const SeedRecord& r) {
    // Kinds 01 and 02 are keyed by group code and every other kind by user code, so a 05 record
    // shows its user even though it also carries a GroupCode.
    std::string owner = r.kind == "01" || r.kind == "02" ? r.Get("GroupCode") : r.Get("UserCode");
    std::string line = r.kind + " " + owner;
    if (r.kind == "02" || r.kind == "05")
        line += " " + r.Get("ServiceDomain") + "/" + r.Get("ServiceName") + "/" +
                r.Get("ServiceType") + "/" + r.Get("Level");
    return line;
}

// Keeps the records in order, so comparing against a want list also checks the order the expansion
// emits them in.
std::vector<std::string> Lines(const std::vector<SeedRecord>& records) {
    std::vector<std::string> out;
    for (const SeedRecord& r : records) out.push_back(Line(r));
    return out;
}

TEST(DemoDirectory, DemoSeedExpandsToTheDemoGroupUsersAndRightsWithoutFileRights) {
    std::vector<SeedRecord> records;
    std::string err;
    // ExpandSeed returns 1 on success and 0 on refusal, with the reason in err.
    ASSERT_EQ(ExpandSeed(DemoSeedText(), "demo", &records, &err), 1) << err;
    const std::vector<std::string> want = {
        "01 GRP00001",
        "04 OP000001",
        "04 OP000002",
        "04 SV000001",
        "05 SV000001 *ALL/DEMO_SERVICE/**/S",
        "02 GRP00001 DEMO_DOMAIN/****************/**/1",
        "05 OP000001 DEMO_DOMAIN/****************/**/1",
        "05 OP000002 DEMO_DOMAIN/****************/**/1",
        "05 OP000001 *ALL/****************/**/0",
        "05 OP000002 *ALL/****************/**/0",
    };
    // The comparison covers the whole vector, so any extra record, such as a file right, fails the
    // test.
    EXPECT_EQ(Lines(records), want);
    for (const SeedRecord& r : records) {
        if (r.kind == "05") {
            EXPECT_EQ(r.Get("GroupCode"), "GRP00001") << Line(r);
            EXPECT_EQ(r.Get("Option"), "001") << Line(r);
        }
        // Group and user records carry Mark "0" and use their own code as Reference.
        if (r.kind == "01" || r.kind == "04") {
            EXPECT_EQ(r.Get("Mark"), "0") << Line(r);
            EXPECT_EQ(r.Get("Reference"), r.kind == "01" ? r.Get("GroupCode") : r.Get("UserCode"));
        }
    }
}

TEST(DemoDirectory, EveryDemoAccountLogsInWithTheDigestOfItsPassword) {
    std::vector<SeedRecord> records;
    std::string err;
    ASSERT_EQ(ExpandSeed(DemoSeedText(), "demo", &records, &err), 1) << err;
    ASSERT_EQ(DemoAccounts().size(), 4u);
    for (const DemoAccount& a : DemoAccounts()) {
        // A group leader logs in with the group code and the group's password.
        const char* kind = a.kind == 1 ? "01" : "04";
        const char* code_field = a.kind == 1 ? "GroupCode" : "UserCode";
        int found = 0;
        for (const SeedRecord& r : records)
            if (r.kind == kind && r.Get(code_field) == a.code) {
                ++found;
                EXPECT_EQ(r.Get("PasswordDigest"), PasswordDigest(a.password)) << a.code;
                // A leader's record is the group record itself, so only user accounts are checked
                // for their group.
                if (a.kind != 1) {
                    EXPECT_EQ(r.Get("GroupCode"), a.group) << a.code;
                }
            }
        // Exactly one match is required, so a duplicated code fails as surely as a missing one.
        EXPECT_EQ(found, 1) << a.code;
    }
    // Each entry reads code:password:group:kind, with entries separated by single spaces.
    EXPECT_EQ(
        DemoAccountsText(),
        "OP000001:op123456:GRP00001:0 OP000002:op223456:GRP00001:0 GRP00001:gl123456:GRP00001:1 "
        "SV000001:sv123456:GRP00001:3");
}

TEST(DemoDirectory, AGroupWithoutAPasswordTakesItsLeadersAndServicesDefault) {
    std::vector<SeedRecord> records;
    std::string err;
    ASSERT_EQ(
        ExpandSeed(
            "[Groups]\r\nG1=First\r\n[Users]\r\nL1=lead1234,G1,1,Leader\r\nS1=svc12345,G1,3\r\n",
            "seed", &records, &err),
        1)
        << err;
    // Service user S1, of kind 3, gets the default DEMO_SERVICE right even though the seed has no
    // [Rights] section.
    EXPECT_EQ(Lines(records), (std::vector<std::string>{"01 G1", "04 L1", "04 S1",
                                                        "05 S1 *ALL/DEMO_SERVICE/**/S"}));
    EXPECT_EQ(records[0].Get("Name"), "First");
    // The group has no password of its own, so it takes its leader's digest.
    EXPECT_EQ(records[0].Get("PasswordDigest"), PasswordDigest("lead1234"));
    EXPECT_EQ(records[1].Get("Name"), "Leader");
    // S1 has no name in the seed, so its Name falls back to its code.
    EXPECT_EQ(records[2].Get("Name"), "S1");
}

TEST(DemoDirectory, RefusesBadEntriesAndLeavesTheRecordsAlone) {
    const struct {
        const char* text;
        const char* reason;
    } cases[] = {
        {"[Users]\r\nTOOLONGCODE=pw,G1\r\n", "seed: bad user entry TOOLONGCODE"},
        {"[Users]\r\nU1=pw,G1,0,a\tb\r\n", "seed: bad user entry U1"},
        {"[Groups]\r\nG1=g\r\n[Rights]\r\nG1=DOM/NAME\r\n", "seed: bad right DOM/NAME of G1"}};
    for (const auto& c : cases) {
        // The vector starts with one element, so the size check afterwards shows a refused seed
        // appends nothing and erases nothing.
        std::vector<SeedRecord> records(1);
        std::string err;
        EXPECT_EQ(ExpandSeed(c.text, "seed", &records, &err), 0) << c.text;
        EXPECT_EQ(err, c.reason);
        EXPECT_EQ(records.size(), 1u) << c.text;
    }
}

TEST(DemoDirectory, VersionTextsAndDigests) {
    EXPECT_EQ(InfoVersionText(kFirstInfoVersion), "00000000000000000001");
    // Digits are trimmed and zero-padded on the left to 20 characters, more than 20 digits are cut
    // to the first 20, and a text that is not a number is space-padded on the right.
    EXPECT_EQ(InfoVersionText(" 7\t"), "00000000000000000007");
    EXPECT_EQ(InfoVersionText("1234567890123456789012"), "12345678901234567890");
    EXPECT_EQ(InfoVersionText("v2"), "v2                  ");
    EXPECT_EQ(InfoVersionText(""), std::string(20, ' '));
    EXPECT_EQ(PasswordDigest("op123456"), "e038d1dac04907e9f54347cdd7d3aafc");
    EXPECT_EQ(PasswordDigest("op223456"), "2852792f399a9a8798df792b3a790600");
    // Only the first 8 characters of a password reach the digest.
    EXPECT_EQ(PasswordDigest("op223456xyz"), PasswordDigest("op223456"));  // cut to 8
}

}  // namespace
}  // namespace demo
