// SJY1 card library: the configuration file, opening the cards through the driver kit,
// the error table and the ordinal table.
#include <dlfcn.h>

#include <set>

#include "tests/cardlibs/krcsp/krcsp_fixture.h"

namespace krcsp_test {
namespace {

// An empty subclass, so these tests group under their own suite name.
class KrcspConfig : public KrcspTest {};

TEST_F(KrcspConfig, PluginFileOpensTheCards) {
    // Two cards with DeviceType=2; TearDown ends the context.
    void* ctx = Open(2);
    ASSERT_NE(ctx, nullptr);
    char text[256];
    int count = 0;
    unsigned char hi = 0, lo = 0;
    ASSERT_EQ(KRCSP_GetCspInfo(ctx, text, &count, &hi, &lo), 0);
    // count equals the DeviceType that was opened.
    EXPECT_EQ(count, 2);
    EXPECT_EQ(std::string(text).rfind("2 SJY02/03 Network Security Cards provided by ", 0), 0u)
        << text;
    EXPECT_EQ(hi, 0x03);
    EXPECT_EQ(lo, 0x02);
    // The section holds the magic, and a marker for each card.
    TableView t;
    // Reads the start of the shared object named after SharedMemoryKey 1111, with the fixture's
    // name prefix.
    ASSERT_TRUE(ReadTable(&t));
    EXPECT_EQ(t.magic, 4468u);
    // Cards 0 and 1, the two opened, carry the marker; card 2 was never opened and stays 0.
    EXPECT_EQ(t.cards[0].marker, 32271);
    EXPECT_EQ(t.cards[1].marker, 32271);
    EXPECT_EQ(t.cards[2].marker, 0);
}

// Runs the refusal once for each DeviceType text.
class KrcspDeviceType : public KrcspConfig, public ::testing::WithParamInterface<const char*> {};

TEST_P(KrcspDeviceType, RefusedWithDeviceTypeError) {
    // Four cards are on the bus, the most the sim allows, so the refusal of "5" or "12" comes from
    // the value itself and not from too few cards; the out-of-range case in
    // CardOpenFailuresGoToTheDiagnosticText fails with a different code.
    SetCards(4);
    std::string cfg = WriteConfig(GetParam());
    // ctx starts non-null so the test can see a failed Init write nullptr.
    void* ctx = reinterpret_cast<void*>(1);
    EXPECT_EQ(KRCSP_Init(&ctx, cfg.c_str(), nullptr), 1);
    EXPECT_EQ(ctx, nullptr);
    std::string text;
    EXPECT_EQ(LastCode(&text), 0x30000010u);
    EXPECT_EQ(text, "Device type error");
}

// Zero, above the four-card limit, empty, two digits, and not a number.
INSTANTIATE_TEST_SUITE_P(Values, KrcspDeviceType, ::testing::Values("0", "5", "", "12", "a"));

TEST_F(KrcspConfig, MissingFileAndBadEntries) {
    void* ctx = nullptr;
    // There is no file at that path in the fresh temporary folder.
    EXPECT_EQ(KRCSP_Init(&ctx, (dir_ + "/none.ini").c_str(), nullptr), 1);
    EXPECT_EQ(LastCode(), 0x20000020u);

    struct Case {
        std::string text;
        uint32_t code;
    } cases[] = {
        {"DeviceType=1\n", 0x20000021},                                 // no ';'
        {"DeviceType 1;\n", 0x20000021},                                // no '='
        {"=1;\n", 0x20000021},                                          // no key
        {"DeviceType=1;\nSemaphoreTimeOut=5s;\n", 0x20000021},          // not a number
        {"DeviceType=1;#" + std::string(300, 'x') + "\n", 0x20000021},  // too long
    };
    // Every malformed entry gives the same code; the entry text is printed on failure so the cases
    // can be told apart.
    for (const Case& c : cases) {
        std::string path = WriteText(c.text);
        EXPECT_EQ(KRCSP_Init(&ctx, path.c_str(), nullptr), 1) << c.text;
        EXPECT_EQ(LastCode(), c.code) << c.text;
    }
}

TEST_F(KrcspConfig, CommentsUnknownKeysAndSectionEnd) {
    SetCards(1);
    // Each passing line exercises a rule: '#' starts a comment, spaces around '=' and before ';'
    // are skipped, and an unknown key is ignored. The keys that WriteConfig adds but this text
    // lacks, such as MultiThreadSynchronizeKey, are not required.
    std::string path = WriteText(
        "# card library settings\n"
        "  DeviceType = 1 ; the number of cards\n"
        "Colour=blue;\n"
        "SharedMemoryKey=1111; SharedMemorySize=7;\n"  // one entry a line
        "SharedMemorySize=100;\n"
        "CardLockKey=2222;   # stem of the card semaphores\n"
        "SharedMemoryLockKey=5555;\n"
        "SocketTimeOut=2;\n"
        "[Other]\n"
        "DeviceType=9;\n"
        "this line is never read\n");
    void* ctx = nullptr;
    // The lines after [Other] would fail on their own, DeviceType 9 being above the limit and the
    // last line having neither '=' nor ';', so success shows that reading stops at the section
    // header.
    ASSERT_EQ(KRCSP_Init(&ctx, path.c_str(), nullptr), 0) << std::hex << LastCode();
    // Pushed into contexts_ so that TearDown ends it.
    contexts_.push_back(ctx);
    unsigned short st[2];
    // A status read exchanges with the card, so success shows that the card was opened with these
    // settings.
    EXPECT_EQ(KRCSP_GetCSPStatus(ctx, st), 0);
}

TEST_F(KrcspConfig, CardOpenFailuresGoToTheDiagnosticText) {
    struct Case {
        int cards_on_bus;
        const char* device_type;
        const char* version;
        const char* diag;
    } cases[] = {
        {2, "3", nullptr, "Card out of range of available cards\n"},
        {0, "1", nullptr, "no cards found\n"},
        {1, "1", "431", "Incorrect WinDriver version\n"},
    };
    // Only the bus size and the reported version change; all three cases fail with the same last
    // code and differ only in the diagnostic text.
    for (const Case& c : cases) {
        SetCards(c.cards_on_bus);
        // The first two cases leave the variable unset, so the sim reports its default 1100.
        if (c.version)
            setenv("TARN_WD_VERSION", c.version, 1);
        else
            unsetenv("TARN_WD_VERSION");
        std::string cfg = WriteConfig(c.device_type);
        void* ctx = nullptr;
        EXPECT_EQ(KRCSP_Init(&ctx, cfg.c_str(), nullptr), 1);
        EXPECT_EQ(LastCode(), 0x20000004u);
        char diag[256];
        KRCSP_GetDiagnosticText(diag, sizeof(diag));
        EXPECT_STREQ(diag, c.diag);
        // A failed open takes the process out of the shared table again.
        int fd = shm_open(Name("1111").c_str(), O_RDONLY, 0);
        EXPECT_LT(fd, 0);
        if (fd >= 0) close(fd);
    }
}

// The driver kit's library is loaded when the cards are opened. One that is missing, or
// lacks a call of the kit, fails the open as an absent kernel driver does; the next open
// with the kit in place works.
TEST_F(KrcspConfig, DriverKitLibraryMissingFailsTheOpen) {
    SetCards(1);
    std::string cfg = WriteConfig("1");
    std::string build = getenv("TARN_BUILD_DIR") ? getenv("TARN_BUILD_DIR") : ".";
    // The first path does not exist; the second is the card library's own file, which loads but
    // does not provide the kit's calls.
    for (const std::string& lib : {dir_ + "/libnone.so", build + "/lib/libkrcsp.so"}) {
        setenv("TARN_WINDRIVER_LIB", lib.c_str(), 1);
        // A non-null start value, so the test can see the failed Init clear it.
        void* ctx = reinterpret_cast<void*>(1);
        EXPECT_EQ(KRCSP_Init(&ctx, cfg.c_str(), nullptr), 1) << lib;
        EXPECT_EQ(ctx, nullptr) << lib;
        std::string text;
        EXPECT_EQ(LastCode(&text), 0x20000004u) << lib;
        EXPECT_EQ(text, "Device open error") << lib;
        char diag[256];
        KRCSP_GetDiagnosticText(diag, sizeof(diag));
        EXPECT_STREQ(diag, "Failed opening WinDriver device\n") << lib;
    }
    // Once the variable is removed, the same configuration opens.
    unsetenv("TARN_WINDRIVER_LIB");
    EXPECT_NE(Open(1), nullptr);
}

TEST_F(KrcspConfig, MemoryRegisterSpaceUsesMemoryTransfers) {
    // This is set before Open; because WD_Transfer refuses port commands while the variable says
    // "mem", the random number can only come back through memory transfers.
    setenv("TARN_SJY1_REGSPACE", "mem", 1);
    void* ctx = Open(1);
    unsigned char buf[32];
    EXPECT_EQ(KRCSP_GenerateRandomNumber(ctx, sizeof(buf), buf), 0);
}

TEST_F(KrcspConfig, GetLastErrorReturnsCodeRowAndTextThenClears) {
    void* ctx = Open(1);
    unsigned char key[16];
    // A 64-bit session key is refused, which leaves a last error to read.
    ASSERT_EQ(KRCSP_GenerateSessionKey(ctx, 1, 64, key), 1);
    char text[256];
    unsigned long long r = KRCSP_GetLastError(text);
    // The low 32 bits hold the code and the high 32 bits the row.
    EXPECT_EQ(r & 0xFFFFFFFFu, 0x30000071u);
    EXPECT_STREQ(text, "Key length not supported");
    unsigned long long row = r >> 32;
    // Cleared: the next call reports code 0 with the text of undefined codes, in a later row.
    r = KRCSP_GetLastError(text);
    EXPECT_EQ(r & 0xFFFFFFFFu, 0u);
    EXPECT_STREQ(text, "Error Message Undefind");
    EXPECT_GT(r >> 32, row);

    // none holds a null context, which End refuses; a null pointer to the context gets the same
    // code.
    void* none = nullptr;
    EXPECT_EQ(KRCSP_End(&none), 1);
    EXPECT_EQ(LastCode(nullptr), 0x30000012u);
    EXPECT_EQ(KRCSP_End(nullptr), 1);
    std::string t;
    EXPECT_EQ(LastCode(&t), 0x30000012u);
    EXPECT_EQ(t, "Context pointer error");
}

// The device plug-in imports these by ordinal.
TEST(KrcspOrdinals, PluginOrdinalsResolveByName) {
    // TARN_BUILD_DIR names the build tree; without it the path is relative to the working
    // directory.
    std::string lib =
        std::string(getenv("TARN_BUILD_DIR") ? getenv("TARN_BUILD_DIR") : ".") + "/lib/libkrcsp.so";
    // RTLD_NOW makes the load fail at once if any symbol of the library cannot be resolved.
    void* h = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    struct Row {
        int ordinal;
        const char* name;
    } rows[] = {
        {1, "KRCSP_Init"},
        {2, "KRCSP_End"},
        {3, "KRCSP_OperatorLogin"},
        {4, "KRCSP_GetCspInfo"},
        {5, "KRCSP_GenerateRandomNumber"},
        {6, "KRCSP_GetCSPStatus"},
        {14, "KRCSP_GenerateRsaKeyPair"},
        {18, "KRCSP_PutRsaKeyPair"},
        {21, "KRCSP_GetPubKey"},
        {22, "KRCSP_RSAPublicKeyEncryRaw"},
        {24, "KRCSP_RSAPrivateKeyDecryRaw"},
        {1011, "KRCSP_CheckOneManagerPassword"},
        {1012, "KRCSP_Manager_Logout"},
        {1019, "KRCSP_OperatorLogout"},
        {1031, "KRCSP_CopyRSAKeyPair"},
        {1035, "KRCSP_ReadEeprom"},
        {1036, "KRCSP_WriteEeprom"},
        {31, "KRCSP_GetLastError"},
    };
    for (const Row& r : rows) {
        // Each listed ordinal must resolve, through the library's krcsp_ordinals table, to the
        // same address that dlsym finds for its name.
        void (*fn)(void) = tarn::ResolveOrdinal(h, "krcsp_ordinals", r.ordinal, r.name);
        EXPECT_NE(fn, nullptr) << r.ordinal;
        EXPECT_EQ(reinterpret_cast<void*>(fn), dlsym(h, r.name)) << r.name;
    }
    // Every ordinal appears once.
    auto* table = static_cast<const TarnOrdinal*>(dlsym(h, "krcsp_ordinals"));
    ASSERT_NE(table, nullptr);
    std::set<int> seen;
    int rows_seen = 0;
    // The table ends at the first row with ordinal 0; each row's function must be the symbol of
    // its name, and no ordinal may repeat.
    for (const TarnOrdinal* t = table; t->ordinal; ++t, ++rows_seen) {
        EXPECT_TRUE(seen.insert(t->ordinal).second) << t->ordinal;
        EXPECT_EQ(reinterpret_cast<void*>(t->function), dlsym(h, t->name)) << t->name;
    }
    // The table must have 68 rows, so a call added to it or dropped from it shows up here.
    EXPECT_EQ(rows_seen, 31 + 37);
    dlclose(h);
}

}  // namespace
}  // namespace krcsp_test
