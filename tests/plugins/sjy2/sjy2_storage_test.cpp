// SJY2 plug-in storage on the virtual card: data items and the certificate at their places
// in the user flash, the key pairs of areas 1, 2, 4 and 5, clearing an area, and every
// refusal and card failure of the storage calls.
#include <dirent.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/plugins/sjy2/sjy2_fixture.h"

namespace sjy2_test {
namespace {

// Where each item lives in the card's user flash (32-bit word addresses), kept here apart
// from the plug-in's own table.
struct Place {
    int area, kind, len_word, data_word, room;
};
constexpr Place kPlaces[] = {
    {1, 0, 0, 256, 100},    {1, 3, 1, 281, 2048},   {1, 4, 2, 793, 2048},   {2, 0, 16, 1536, 100},
    {2, 3, 17, 1561, 2048}, {2, 4, 18, 2073, 2048}, {3, 3, 32, 2816, 4096},
};

uint32_t FlashWord(VMCSP_HANDLE s, int addr) {
    unsigned char b[4] = {0};
    EXPECT_EQ(VMCSP_UserReadFlash(s, addr, b, 1), 0);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

int OpenFds() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

class Sjy2Storage : public Sjy2Test {
  protected:
    int Dev() const { return cards_; }
    int Write(int area, int kind, const Bytes& data) {
        return P().MWrite(0, area, 0, Dev(), "", "pin", kind, data.data(), int(data.size()));
    }
    // Reads into a buffer of 8192 bytes, its size given as the length on entry
    // unless `capacity` says otherwise.
    int Read(int area, int kind, Bytes* out, int capacity = 8192) {
        out->assign(8192, 0xEE);
        int len = capacity;
        int rc = P().MRead(0, area, 0, Dev(), "", "pin", kind, out->data(), &len);
        if (rc == CDIP_OK) out->resize(size_t(len));
        return rc;
    }
};

// Each item at its place: the length word, then the data from its first word; full items
// in area 1, items that end inside a word elsewhere, read back whole.
TEST_P(Sjy2Storage, DataItemsRoundTripAtTheirPlaces) {
    for (const Place& p : kPlaces) {
        {
            const int len = p.area == 1 ? p.room : p.room - 1 - p.kind % 3;
            SCOPED_TRACE(std::to_string(p.area) + "/" + std::to_string(p.kind) + "/" +
                         std::to_string(len));
            const Bytes data = Pattern(size_t(len), unsigned(p.len_word + len));
            ASSERT_EQ(Write(p.area, p.kind, data), CDIP_OK);
            Bytes got;
            ASSERT_EQ(Read(p.area, p.kind, &got), CDIP_OK);
            EXPECT_EQ(got, data);
            EXPECT_EQ(FlashWord(Card(), p.len_word), uint32_t(len));
            Bytes raw(size_t((len + 3) / 4 * 4));
            ASSERT_EQ(VMCSP_UserReadFlash(Card(), p.data_word, raw.data(), (len + 3) / 4), 0);
            EXPECT_EQ(Bytes(raw.begin(), raw.begin() + len), data);
        }
    }
    // Area 3 is one item whatever kind is named.
    const Bytes cert = Pattern(1500, 5);
    ASSERT_EQ(Write(3, 0, cert), CDIP_OK);
    Bytes got;
    ASSERT_EQ(Read(3, 4, &got), CDIP_OK);
    EXPECT_EQ(got, cert);
    ASSERT_EQ(Read(3, 1, &got), CDIP_OK);
    EXPECT_EQ(got, cert);
    // An empty item.
    ASSERT_EQ(Write(1, 4, {}), CDIP_OK);
    ASSERT_EQ(Read(1, 4, &got), CDIP_OK);
    EXPECT_TRUE(got.empty());
}

// The certificate goes to the flash in calls of 256 words, each one card command: the
// length word cleared, four data pieces of 512 16-bit words, the length word set.
TEST_P(Sjy2Storage, CertificateMovesIn256WordCalls) {
    const Bytes cert = Pattern(4096, 11);
    ClearTrace();
    ASSERT_EQ(Write(3, 3, cert), CDIP_OK);
    std::vector<unsigned> totals;
    for (const Sent& s : Trace(VMCSP_CMD_FLASH_WRITE)) totals.push_back(s.total);
    EXPECT_EQ(totals, (std::vector<unsigned>{5 + 2, 5 + 512, 5 + 512, 5 + 512, 5 + 512, 5 + 2}));
    ClearTrace();
    Bytes got;
    ASSERT_EQ(Read(3, 3, &got, 4096), CDIP_OK);
    EXPECT_EQ(got, cert);
    EXPECT_EQ(Trace(VMCSP_CMD_FLASH_READ).size(), 1u + 4u);
}

// The length is an output: a positive one on entry is the buffer's room and a longer item
// is refused with the buffer untouched; 0 or less says the buffer holds the area's
// largest item, so any item of the area is read whole.
TEST_P(Sjy2Storage, LengthOnEntryIsTheBufferRoom) {
    const struct {
        int area, kind, size, entry, rc;
    } cases[] = {
        {3, 3, 4000, 0, CDIP_OK},
        {3, 3, 4000, -1, CDIP_OK},
        {3, 3, 4096, 0, CDIP_OK},
        {3, 3, 4000, 4000, CDIP_OK},
        {3, 3, 4000, 8192, CDIP_OK},
        {3, 3, 4000, 3999, CDIP_M_E_PARAMETER},
        {3, 3, 4000, 2048, CDIP_M_E_PARAMETER},
        {1, 3, 2048, 0, CDIP_OK},
        {2, 4, 2048, 2047, CDIP_M_E_PARAMETER},
        {1, 0, 100, 0, CDIP_OK},
        {2, 0, 100, 99, CDIP_M_E_PARAMETER},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::to_string(k.area) + "/" + std::to_string(k.kind) + "/" +
                     std::to_string(k.size) + " entry " + std::to_string(k.entry));
        const Bytes item = Pattern(size_t(k.size), unsigned(k.size + k.area));
        ASSERT_EQ(Write(k.area, k.kind, item), CDIP_OK);
        Bytes out(8192, 0xEE);
        int len = k.entry;
        ASSERT_EQ(P().MRead(0, k.area, 0, Dev(), "", "pin", k.kind, out.data(), &len), k.rc);
        if (k.rc == CDIP_OK) {
            ASSERT_EQ(len, k.size);
            EXPECT_EQ(Bytes(out.begin(), out.begin() + len), item);
            EXPECT_EQ(out[size_t(len)], 0xEE) << "nothing past the item";
        } else {
            EXPECT_EQ(len, k.entry);
            EXPECT_EQ(out, Bytes(8192, 0xEE)) << "a refused read copies nothing";
        }
    }
}

TEST_P(Sjy2Storage, RefusedAreasKindsAndLengths) {
    const Bytes small = Pattern(8, 1);
    Bytes got;
    const struct {
        int area, kind, len;
    } writes[] = {
        {1, 0, 101}, {2, 3, 2049}, {3, 3, 4097}, {1, 0, -1},  // longer than the room
        {0, 0, 8},   {6, 0, 8},                               // no such area
        {4, 0, 8},   {5, 3, 8},    {4, 4, 8},                 // key areas hold no data items
        {1, 1, 8},   {2, 1, 8},    {4, 1, 8},                 // public keys are not written
        {3, 2, 8},                                            // no private key in the flash
        {1, 5, 8},   {1, -1, 8},                              // no such kind
    };
    ClearTrace();
    for (const auto& w : writes) {
        SCOPED_TRACE(std::to_string(w.area) + "/" + std::to_string(w.kind));
        Bytes data = Pattern(w.len > 0 ? size_t(w.len) : 1, 2);
        EXPECT_EQ(P().MWrite(0, w.area, 0, Dev(), "", "", w.kind, data.data(), w.len),
                  CDIP_M_E_PARAMETER);
    }
    for (int area = 1; area <= 5; ++area) EXPECT_EQ(Read(area, 2, &got), CDIP_M_E_PARAMETER);
    const std::pair<int, int> reads[] = {{0, 0}, {6, 3}, {4, 0}, {5, 4}, {1, 5}};
    for (const auto& r : reads) EXPECT_EQ(Read(r.first, r.second, &got), CDIP_M_E_PARAMETER);
    int len = 0;
    EXPECT_EQ(P().MRead(0, 1, 0, Dev(), "", "", 0, nullptr, &len), CDIP_M_E_PARAMETER);
    EXPECT_EQ(P().MWrite(0, 1, 0, Dev(), "", "", 0, nullptr, 4), CDIP_M_E_PARAMETER);
    EXPECT_TRUE(Trace().empty()) << "refused before the card";

    // A length on entry bounds the copy into the caller's buffer.
    ASSERT_EQ(Write(1, 3, Pattern(2048, 3)), CDIP_OK);
    EXPECT_EQ(Read(1, 3, &got, 100), CDIP_M_E_PARAMETER);
    ASSERT_EQ(Read(1, 3, &got, 2048), CDIP_OK);
    EXPECT_EQ(got.size(), 2048u);
}

TEST_P(Sjy2Storage, InitClearsTheArea) {
    for (const Place& p : kPlaces) ASSERT_EQ(Write(p.area, p.kind, Pattern(9, 1)), CDIP_OK);
    ASSERT_EQ(P().MInit(0, 1, 0, Dev(), "", "new"), CDIP_OK);
    // Area 1's length words are zero, the others untouched.
    for (const Place& p : kPlaces)
        EXPECT_EQ(FlashWord(Card(), p.len_word), p.area == 1 ? 0u : 9u) << p.area << "/" << p.kind;
    Bytes got;
    ASSERT_EQ(Read(1, 0, &got), CDIP_OK);
    EXPECT_TRUE(got.empty());
    ASSERT_EQ(P().MInit(0, 3, 0, Dev(), "", "new"), CDIP_OK);
    ASSERT_EQ(Read(3, 3, &got), CDIP_OK);
    EXPECT_TRUE(got.empty());
    for (int area : {0, 4, 5, 6})
        EXPECT_EQ(P().MInit(0, area, 0, Dev(), "", ""), CDIP_M_E_PARAMETER);
    Fault(VMCSP_CMD_FLASH_WRITE);
    EXPECT_EQ(P().MInit(0, 2, 0, Dev(), "", ""), CDIP_M_E_INIT);
}

// Private keys of areas 1, 2, 4 and 5 go into the area's card key under the manager state;
// item kind 1 reads the public half back.
TEST_P(Sjy2Storage, KeyPairsOfTheKeyAreas) {
    Managers(2, 1);
    for (int area : {1, 2, 4, 5}) {
        SCOPED_TRACE(area);
        EVP_PKEY* key = MakeRsaKey(area == 2 ? 2048 : 1024);
        ASSERT_EQ(Write(area, 2, PrivateDer(key)), CDIP_OK);
        Bytes pub;
        ASSERT_EQ(Read(area, 1, &pub), CDIP_OK);
        EXPECT_EQ(pub, PublicDer(key));
        EVP_PKEY* on_card = CardPublicKey(V().KeyOfMode[area]);
        EXPECT_EQ(EVP_PKEY_eq(on_card, key), 1);
        EVP_PKEY_free(on_card);
        EVP_PKEY_free(key);
    }
    // A key that does not decode, and no manager state: "file operation error!".
    const Bytes junk = {0x30, 0x03, 0x02, 0x01, 0x00};
    EXPECT_EQ(Write(1, 2, junk), CDIP_M_E_FILE);
    EVP_PKEY* key = MakeRsaKey(1024);
    ASSERT_EQ(VMCSP_ManagerLogout(Card()), 0);
    EXPECT_EQ(Write(1, 2, PrivateDer(key)), CDIP_M_E_FILE);
    ASSERT_EQ(
        VMCSP_ManagerLogin(Card(), 2, reinterpret_cast<const unsigned char*>("mgr2"), 4, nullptr),
        0);
    Fault(VMCSP_CMD_PUT_RSA);
    EXPECT_EQ(Write(1, 2, PrivateDer(key)), CDIP_M_E_WRITE);
    EVP_PKEY_free(key);
    // No key in the slot: nothing to read.
    ASSERT_EQ(VMCSP_DelRSAKeyPair(Card(), V().KeyOfMode[5]), 0);
    Bytes got;
    EXPECT_EQ(Read(5, 1, &got), CDIP_M_E_READ);
}

TEST_P(Sjy2Storage, CardFailures) {
    ASSERT_EQ(Write(3, 3, Pattern(300, 4)), CDIP_OK);
    Bytes got;
    Fault(VMCSP_CMD_FLASH_WRITE);
    EXPECT_EQ(Write(3, 3, Pattern(10, 5)), CDIP_M_E_WRITE);
    ASSERT_EQ(Read(3, 3, &got), CDIP_OK);
    EXPECT_EQ(got, Pattern(300, 4)) << "a write refused at its first step keeps the item";
    Fault(VMCSP_CMD_FLASH_READ);
    EXPECT_EQ(Read(3, 3, &got), CDIP_M_E_READ);

    // A damaged length word beyond the item's room is a read failure; the buffer is left.
    const unsigned char big[4] = {0x88, 0x13, 0, 0};  // 5000
    ASSERT_EQ(VMCSP_UserWriteFlash(Card(), 32, big, 1), 0);
    unsigned char out[16];
    memset(out, 0x5A, sizeof out);
    int len = 0;
    EXPECT_EQ(P().MRead(0, 3, 0, Dev(), "", "", 3, out, &len), CDIP_M_E_READ);
    EXPECT_EQ(out[0], 0x5A);

    // The operator cannot log in: "file operation error!".
    OperatorPassword("secret");
    EXPECT_EQ(Write(1, 0, Pattern(4, 1)), CDIP_M_E_FILE);
    EXPECT_EQ(Read(1, 0, &got), CDIP_M_E_FILE);
}

// A pool the runtime cannot open: "connect device error!" from every storage call.
TEST_P(Sjy2Storage, NoCardToConnect) {
    int dev = 2;  // the first build writes DeviceCount = 2; one card is present
    SystemConfig(2);
    Bytes got(16);
    EXPECT_EQ(P().MWrite(0, 1, 0, dev, "", "", 0, Pattern(4, 1).data(), 4), CDIP_M_E_CONNECT);
    int len = 0;
    EXPECT_EQ(P().MRead(0, 1, 0, dev, "", "", 0, got.data(), &len), CDIP_M_E_CONNECT);
    EXPECT_EQ(P().MInit(0, 1, 0, dev, "", ""), CDIP_M_E_CONNECT);
    EXPECT_EQ(P().MIsExist(0, 0, dev, ""), CDIP_M_E_CONNECT);
    CDIP_HANDLE h = nullptr;
    EXPECT_EQ(OpenResult(&h, 1, dev), CDIP_C_E_DEVICE);
    EXPECT_EQ(LastErr(h), "devi");
}

TEST_P(Sjy2Storage, FormatChangePassAndIsExist) {
    ClearTrace();
    EXPECT_EQ(P().MFormat(0, 0, Dev(), ""), CDIP_OK);
    EXPECT_EQ(P().MChangePass(0, 1, 0, Dev(), "", "old", "new"), CDIP_OK);
    EXPECT_TRUE(Trace().empty()) << "the card is not touched";
    struct stat st;
    EXPECT_EQ(stat("vmcrypt.ini", &st) == 0, V().First);
    EXPECT_EQ(P().MIsExist(0, 0, Dev(), ""), CDIP_OK);
}

// Storage calls end their card library session on every path, failing ones included.
TEST_P(Sjy2Storage, CallsLeaveNothingOpen) {
    Bytes got;
    ASSERT_EQ(Write(1, 0, Pattern(50, 1)), CDIP_OK);
    const int before = OpenFds();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(Write(1, 0, Pattern(50, 1)), CDIP_OK);
        EXPECT_EQ(Read(1, 0, &got), CDIP_OK);
        Fault(VMCSP_CMD_FLASH_READ);
        EXPECT_EQ(Read(1, 0, &got), CDIP_M_E_READ);
        EXPECT_EQ(P().MInit(0, 2, 0, Dev(), "", ""), CDIP_OK);
        EXPECT_EQ(P().MIsExist(0, 0, Dev(), ""), CDIP_OK);
    }
    EXPECT_EQ(OpenFds(), before);
}

INSTANTIATE_TEST_SUITE_P(Sjy2, Sjy2Storage, ::testing::ValuesIn(kVariants), VariantName);

}  // namespace
}  // namespace sjy2_test
