// The virtual USB key on its own, through its driver functions and with cards set up here
// by hand: what it refuses (wrong MAC, wrong PIN, private-key files, unknown instructions),
// its PIN counters, key generation answers and the shared, locked state file. Also the
// plug-ins' key I/O settings, and the driver prototypes: the plug-ins' declarations and the
// virtual drivers' definitions meet in this file, so any difference fails to compile.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <type_traits>
#include <vector>

#include "plugins/ndkey/nodrvkey_api.h"
#include "plugins/keyio/key_io.h"
#include "plugins/usbkey/storkey_api.h"
#include "plugins/usbkey/usbk_api.h"
#include "sim/usbkey/key_drivers.h"
#include "sim/usbkey/vkey_card.h"
#include "tests/support/tempdir.h"

// The "storkey" driver takes the command length and returns the answer length as single bytes,
// unlike the other two drivers.
static_assert(
    std::is_same_v<decltype(&STORKEY_tsi_api), int (*)(void*, unsigned char, const unsigned char*,
                                                       unsigned char*, unsigned char*)>);
// Both checks fail to compile if the QKEY driver and the driverless driver stop sharing one
// signature, so the Driver wrapper below can pick either through one ternary.
static_assert(std::is_same_v<decltype(&USBK_tsi_api), decltype(&NODRVKEY_tsi_api)>);
static_assert(std::is_same_v<decltype(&USBK_reset), decltype(&NODRVKEY_reset)>);

namespace {

using Bytes = std::vector<uint8_t>;

// Reads hex in pairs and skips spaces, so "09 01 B1" gives three bytes. The loop stops once fewer
// than two characters remain, so a lone trailing digit is dropped.
Bytes H(const char* hex) {
    Bytes b;
    for (const char* p = hex; p[0] && p[1];) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        b.push_back(uint8_t(std::stoi(std::string(p, 2), nullptr, 16)));
        p += 2;
    }
    return b;
}
// The first vector is taken by value, so both arguments stay unchanged and the result is a new
// vector.
Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Single DES (ECB or CBC from a zero value) through OpenSSL, for the test's own
// secure-messaging commands.
Bytes Des(const Bytes& key, const Bytes& in, bool encrypt, bool cbc) {
    // Triple DES with the 8-byte key used three times works as single DES. Padding is off, so the
    // input must already be a multiple of 8 bytes; Pad80 sees to that.
    Bytes k3 = Cat(Cat(key, key), key), out(in.size());
    unsigned char iv[8] = {0};
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_CipherInit_ex(c, cbc ? EVP_des_ede3_cbc() : EVP_des_ede3_ecb(), nullptr, k3.data(), iv,
                      encrypt);
    EVP_CIPHER_CTX_set_padding(c, 0);
    EVP_CipherUpdate(c, out.data(), &n, in.data(), int(in.size()));
    EVP_CIPHER_CTX_free(c);
    return out;
}
// With always false, a whole number of blocks passes unchanged and anything else gets 0x80 and
// zeros, so 9 bytes become 16. With always true, 0x80 is added even to 8 bytes, giving 16; that
// form is used for MACs.
Bytes Pad80(Bytes b, bool always) {
    if (!always && b.size() % 8 == 0) return b;
    b.push_back(0x80);
    while (b.size() % 8) b.push_back(0);
    return b;
}

const Bytes kLine = H("0102030405060708"), kInitPin = H("A1A2A3A4A5A6A7A8"),
            kPinHash = H("B1B2B3B4B5B6B7B8");

// A secure-messaging command: header, enciphered length+plaintext, MAC of 4 bytes.
Bytes Sm(const Bytes& head4, const Bytes* plain, bool good_mac = true) {
    // Without plain text, enc stays empty and the command carries only its MAC.
    Bytes enc;
    if (plain)
        enc = Des(kLine, Pad80(Cat(Bytes{uint8_t(plain->size())}, *plain), false), true, false);
    // Lc counts the enciphered bytes plus the 4 MAC bytes, so an 8-byte PIN gives Lc 0x14 and a
    // bare read gives Lc 0x04.
    Bytes cmd = Cat(head4, Bytes{uint8_t(enc.size() + 4)});
    cmd = Cat(cmd, enc);
    // The MAC is a CBC pass over header, Lc and cipher text, always padded, under the line key
    // from a zero start value.
    Bytes mac = Des(kLine, Pad80(cmd, true), true, true);
    // The MAC is the first four bytes of the last cipher block.
    cmd.insert(cmd.end(), mac.end() - 8, mac.end() - 4);
    // Flips one bit of the last MAC byte, so the driver must refuse the command.
    if (!good_mac) cmd.back() ^= 1;
    return cmd;
}

struct Answer {
    int Sw;
    Bytes Data;
};

// A driver session of one kind.
class Driver {
  public:
    // h_ stays null when the open call fails, and open() reports that.
    explicit Driver(vkey::Kind kind) : kind_(kind) {
        h_ = kind == vkey::kDriverless ? NODRVKEY_open(0)
             : kind == vkey::kQkey     ? USBK_open(0)
                                       : STORKEY_open(0);
    }
    ~Driver() { Close(); }
    // Safe to call twice: the handle is cleared after the close, so the destructor does nothing
    // after an explicit Close.
    void Close() {
        if (!h_) return;
        if (kind_ == vkey::kDriverless)
            NODRVKEY_close(h_);
        else if (kind_ == vkey::kQkey)
            USBK_close(h_);
        else
            STORKEY_close(h_);
        h_ = nullptr;
    }
    bool open() const { return h_ != nullptr; }
    int Reset() {
        unsigned char atr[64];
        // The "storkey" reset reports the ATR length in one byte, so it needs its own length
        // variable.
        if (kind_ == vkey::kStorkey) {
            unsigned char n = 0;
            int sw = STORKEY_reset(h_, atr, &n);
            atr_len_ = n;
            return sw;
        }
        int n = 0;
        int sw = kind_ == vkey::kDriverless ? NODRVKEY_reset(h_, atr, &n) : USBK_reset(h_, atr, &n);
        atr_len_ = n;
        return sw;
    }
    Answer Send(const Bytes& cmd) {
        // Any answer must fit in 256 bytes. The "storkey" length travels as one byte, and so does
        // the command length passed below.
        unsigned char resp[256];
        Answer a{0, {}};
        if (kind_ == vkey::kStorkey) {
            unsigned char n = 0;
            a.Sw = STORKEY_tsi_api(h_, (unsigned char)cmd.size(), cmd.data(), &n, resp);
            a.Data.assign(resp, resp + n);
        } else {
            int n = 0;
            a.Sw = kind_ == vkey::kDriverless
                       ? NODRVKEY_tsi_api(h_, int(cmd.size()), cmd.data(), &n, resp)
                       : USBK_tsi_api(h_, int(cmd.size()), cmd.data(), &n, resp);
            a.Data.assign(resp, resp + n);
        }
        return a;
    }
    int Sw(const Bytes& cmd) { return Send(cmd).Sw; }
    int atr_len() const { return atr_len_; }

  private:
    vkey::Kind kind_;
    void* h_ = nullptr;
    int atr_len_ = 0;
};

// Exactly 8 bytes are copied from value, so value must hold at least 8. The counter starts full,
// with Tries equal to MaxTries.
vkey::Key MakeKey(uint8_t id, uint8_t type, const Bytes& value, uint8_t tries, uint8_t target = 0) {
    vkey::Key k;
    k.Id = id;
    k.Type = type;
    memcpy(k.Value, value.data(), 8);
    k.MaxTries = k.Tries = tries;
    k.Target = target;
    return k;
}
// A key file gets no data buffer; any other file is filled with size zero bytes.
vkey::File MakeFile(uint16_t fid, uint8_t type, uint8_t racc, uint8_t wacc, uint16_t size,
                    bool key_file = false) {
    vkey::File f;
    f.Fid = fid;
    f.Type = type;
    f.ReadAccess = racc;
    f.WriteAccess = wacc;
    f.Size = size;
    f.KeyFile = key_file;
    if (!key_file) f.Data.assign(size, 0);
    return f;
}

class UsbkeySim : public testing::Test {
  protected:
    void SetUp() override {
        // Each test gets its own state file in a fresh temporary directory. The drivers find it
        // through this variable.
        path_ = dir_ / "key.dat";
        setenv("TARN_VKEY_FILE", path_.c_str(), 1);
        unsetenv("TARN_VKEY_TRACE");
    }
    void TearDown() override { unsetenv("TARN_VKEY_FILE"); }

    // Area 1 of a personalised driverless key: line key 02, initial PIN key 11, PIN key 12,
    // public 12, private 13 (read never, write after a PIN), data 14, set-up record 17.
    void DriverlessCard() {
        // The lambda returns true to have the edited card stored. Files keeps the order given, and
        // the index 4 used below depends on it.
        ASSERT_TRUE(vkey::EditCard(path_, vkey::kDriverless, [](vkey::Card& c) {
            c.kind = vkey::kDriverless;
            c.Mf = c.Active = c.HasKeyFile = true;
            c.Capacity = 0x8000;
            c.Keys = {MakeKey(0x02, 0x0A, kLine, 3), MakeKey(0x11, 0xCB, kInitPin, 15),
                      MakeKey(0x12, 0x00, kPinHash, 15)};
            c.Files = {
                MakeFile(0x0000, 0x05, 0xF0, 0xF0, 0x2000, true),
                MakeFile(0x0012, 0x00, 0xF0, 0xF0, 132), MakeFile(0x0013, 0x00, 0x0F, 0xBA, 132),
                MakeFile(0x0014, 0x00, 0xF0, 0xF0, 2048), MakeFile(0x0017, 0xC0, 0xBB, 0xBB, 9)};
            // Nine bytes, matching the record's size of 9: a leading 01 then the PIN hash.
            c.Files[4].Data = H("01 B1B2B3B4B5B6B7B8");
            return true;
        }));
    }
    // Area 1 of a key with a driver: PIN keys 11 (initial) and 13 (the area PIN), unblock
    // key 12 for PIN 13, public-key file 12, private-key file 13, PIN state 16.
    void DriverCard(vkey::Kind kind) {
        ASSERT_TRUE(vkey::EditCard(path_, kind, [kind](vkey::Card& c) {
            c.kind = kind;
            c.Mf = c.HasKeyFile = true;
            c.Capacity = 0x5DC0;
            c.Keys = {MakeKey(0x11, 0x3A, kInitPin, 15), MakeKey(0x12, 0x3B, kInitPin, 15, 0x13),
                      MakeKey(0x13, 0x3A, kPinHash, 15)};
            // The private-key file is 324 bytes on the "storkey" key and 132 on QKEY. The
            // public-key file's 135 bytes are what the reads below expect.
            c.Files = {MakeFile(0x0000, 0x3F, 0xFF, 0xF0, 0x100, true),
                       MakeFile(0x0012, 0x3E, 0xF0, 0xF0, 135),
                       MakeFile(0x0013, 0x3D, 0xAA, 0xAA, kind == vkey::kStorkey ? 324 : 132),
                       MakeFile(0x0016, 0x28, 0xF0, 0xF0, 5)};
            return true;
        }));
    }
    // Reloads the card from the state file, so this shows counters the driver has written. An
    // unknown id gives a default Key, and a failed load is recorded but the test goes on.
    vkey::Key KeyOf(vkey::Kind kind, uint8_t id) {
        vkey::Card c;
        EXPECT_TRUE(vkey::LoadCard(path_, kind, &c));
        const vkey::Key* k = vkey::FindKey(c, id);
        return k ? *k : vkey::Key{};
    }

    tarn::test::TempDir dir_;
    std::string path_;
};

TEST_F(UsbkeySim, DriverlessKeyChecksTheLineMacAndThePin) {
    DriverlessCard();
    Driver d(vkey::kDriverless);
    ASSERT_TRUE(d.open());
    ASSERT_EQ(d.Reset(), 0x9000);
    EXPECT_EQ(d.Sw(Sm(H("04200011"), &kInitPin, false)), 0x6988) << "wrong MAC";
    EXPECT_EQ(KeyOf(vkey::kDriverless, 0x11).Tries, 15) << "a refused MAC spends no PIN try";
    Bytes wrong = H("0000000000000000");
    // 0x63CE is 0x63C0 with 14 tries left: a wrong PIN under a good MAC spends one try.
    EXPECT_EQ(d.Sw(Sm(H("04200011"), &wrong)), 0x63CE);
    EXPECT_EQ(d.Sw(Sm(H("84200011"), &kInitPin)), 0x6882) << "verify goes under CLA 04";
    EXPECT_EQ(d.Sw(Sm(H("04200011"), &kInitPin)), 0x9000);
    // The counter is back at 15, so a correct PIN restores the tries that were spent.
    EXPECT_EQ(KeyOf(vkey::kDriverless, 0x11).Tries, 15);

    // The set-up record is read and written only through secure messaging.
    ASSERT_EQ(d.Sw(H("00A40200020017")), 0x9000);
    EXPECT_EQ(d.Sw(H("00B0000009")), 0x6982);
    Answer a = d.Send(Sm(H("04B00000"), nullptr));
    ASSERT_EQ(a.Sw, 0x9000);
    // The answer is the enciphered length byte 09 plus the 9-byte record, 10 bytes padded to 16.
    ASSERT_EQ(a.Data.size(), 16u);
    EXPECT_EQ(Des(kLine, a.Data, false, false), Pad80(H("09 01 B1B2B3B4B5B6B7B8"), false));
    Bytes rec = H("01 C1C2C3C4C5C6C7C8");
    EXPECT_EQ(d.Sw(Sm(H("04D60000"), &rec, false)), 0x6988);
    EXPECT_EQ(d.Sw(Sm(H("04D60000"), &rec)), 0x9000);
    // A key change needs CLA 84 and the old value.
    Bytes change = Cat(H("0000000000000000"), H("D1D2D3D4D5D6D7D8"));
    // The data is old value then new value; an all-zero old value is refused with a spent try.
    EXPECT_EQ(d.Sw(Sm(H("845E0812"), &change)), 0x63CE);
    change = Cat(kPinHash, H("D1D2D3D4D5D6D7D8"));
    EXPECT_EQ(d.Sw(Sm(H("045E0812"), &change)), 0x6882);
    EXPECT_EQ(d.Sw(Sm(H("845E0812"), &change)), 0x9000);
    EXPECT_EQ(KeyOf(vkey::kDriverless, 0x12).Value[0], 0xD1);
}

TEST_F(UsbkeySim, DriverlessKeyAuthenticatesByChallengeAndGuardsThePrivateKey) {
    DriverlessCard();
    Driver d(vkey::kDriverless);
    ASSERT_EQ(d.Reset(), 0x9000);
    ASSERT_EQ(d.Sw(H("00A40200020013")), 0x9000);
    EXPECT_EQ(d.Sw(Cat(H("00D6000004"), H("01020304"))), 0x6982) << "no PIN proved";
    // An external authenticate is refused until a challenge has been asked for.
    EXPECT_EQ(d.Sw(Cat(H("0082001208"), Bytes(8, 0))), 0x6985) << "no challenge asked";
    Answer ch = d.Send(H("0084000008"));
    ASSERT_EQ(ch.Data.size(), 8u);
    // The wrong cryptogram uses up the challenge, so the right one on the next line is refused as
    // well.
    EXPECT_EQ(d.Sw(Cat(H("0082001208"), Bytes(8, 0))), 0x63CE);
    EXPECT_EQ(d.Sw(Cat(H("0082001208"), Des(kPinHash, ch.Data, true, false))), 0x6985)
        << "a challenge serves once";
    ch = d.Send(H("0084000008"));
    // The expected cryptogram is the 8-byte challenge enciphered by DES ECB under the PIN hash,
    // key 12's value.
    EXPECT_EQ(d.Sw(Cat(H("0082001208"), Des(kPinHash, ch.Data, true, false))), 0x9000);
    EXPECT_EQ(d.Sw(Cat(H("00D6000004"), H("01020304"))), 0x9000);
    EXPECT_EQ(d.Sw(H("00B0000004")), 0x6982) << "the private-key file is never read";
    EXPECT_EQ(d.Sw(Sm(H("04B00000"), nullptr)), 0x6982);
    // After a reset the proof is gone.
    ASSERT_EQ(d.Reset(), 0x9000);
    ASSERT_EQ(d.Sw(H("00A40200020013")), 0x9000);
    EXPECT_EQ(d.Sw(Cat(H("00D6000004"), H("01020304"))), 0x6982);
}

TEST_F(UsbkeySim, PinCountersBlockAndUnblock) {
    for (vkey::Kind kind : {vkey::kQkey, vkey::kStorkey}) {
        SCOPED_TRACE(int(kind));
        DriverCard(kind);
        Driver d(kind);
        ASSERT_EQ(d.Reset(), 0x9000);
        Bytes wrong = H("0000000000000000");
        Bytes unblock = Cat(kInitPin, H("E1E2E3E4E5E6E7E8"));
        if (kind == vkey::kStorkey) {
            EXPECT_EQ(d.Sw(Cat(H("802C001210"), unblock)), 0x6985) << "PIN not blocked";
        }
        // Fifteen wrong attempts run the counter from 14 down to 0, each answer being 0x63C0 or
        // the tries left.
        for (int left = 14; left >= 0; --left)
            EXPECT_EQ(d.Sw(Cat(H("8024001310"), Cat(wrong, wrong))), 0x63C0 | left);
        EXPECT_EQ(d.Sw(Cat(H("8024001310"), Cat(kPinHash, kPinHash))), 0x6983);
        EXPECT_EQ(d.Sw(Cat(H("802C001210"), Cat(wrong, wrong))), 0x63CE) << "wrong unblock value";
        // Unblock data is the unblock key's value then the new PIN value, here E1..E8.
        EXPECT_EQ(d.Sw(Cat(H("802C001210"), unblock)), 0x9000);
        // Changing from E1..E8 back to the PIN hash proves the PIN again, so the verify below uses
        // kPinHash.
        EXPECT_EQ(d.Sw(Cat(H("8024001310"), Cat(H("E1E2E3E4E5E6E7E8"), kPinHash))), 0x9000);
        // Verify exists on the "storkey" key only.
        EXPECT_EQ(d.Sw(Cat(H("0020001308"), kPinHash)), kind == vkey::kStorkey ? 0x9000 : 0x6D00);
    }
}

TEST_F(UsbkeySim, PrivateKeyFilesOfTheKeysWithADriverAreNeverRead) {
    DriverCard(vkey::kQkey);
    Driver d(vkey::kQkey);
    ASSERT_EQ(d.Reset(), 0x9000);
    ASSERT_EQ(d.Sw(H("00A40000020013")), 0x9000);
    Bytes part(0x84, 0x11);
    EXPECT_EQ(d.Sw(Cat(H("00D6000084"), part)), 0x6982) << "PIN not proved";
    // A change to the same value counts as a PIN proof and opens the private-key file for writing.
    ASSERT_EQ(d.Sw(Cat(H("8024001310"), Cat(kPinHash, kPinHash))), 0x9000);
    EXPECT_EQ(d.Sw(Cat(H("00D6000084"), part)), 0x9000);
    // The read is refused at any length, even after the PIN proof.
    EXPECT_EQ(d.Sw(H("00B0000084")), 0x6982);
    EXPECT_EQ(d.Sw(H("00B0000002")), 0x6982);
    ASSERT_EQ(d.Sw(H("00A40000020012")), 0x9000);
    EXPECT_EQ(d.Sw(H("00B0000087")), 0x9000) << "the public-key file reads";
    EXPECT_EQ(d.Sw(H("00A40200020012")), 0x6A86) << "select in the other key's form";
}

TEST_F(UsbkeySim, KeyGenerationAnswersBusyThenHandsOutThePublicKey) {
    for (vkey::Kind kind : {vkey::kQkey, vkey::kStorkey}) {
        SCOPED_TRACE(int(kind));
        DriverCard(kind);
        Driver d(kind);
        ASSERT_EQ(d.Reset(), 0x9000);
        // The two kinds take different generate forms, and each refuses the other's.
        Bytes gen = kind == vkey::kStorkey ? H("80CE0013020301") : H("80CE001300");
        Bytes other = kind == vkey::kStorkey ? H("80CE001300") : H("80CE0013020301");
        EXPECT_EQ(d.Sw(gen), 0x6982) << "PIN not proved";
        ASSERT_EQ(d.Sw(Cat(H("8024001310"), Cat(kPinHash, kPinHash))), 0x9000);
        EXPECT_EQ(d.Sw(other), 0x6700) << "the other key's form";
        // Generation answers busy to the generate command and to two polls with INS 00, then 9000
        // on the third poll. The same generate command after that returns the public key.
        EXPECT_EQ(d.Sw(gen), 0x6FF0);
        EXPECT_EQ(d.Sw(gen), 0x6FF0) << "still running";
        EXPECT_EQ(d.Sw(H("0000000000")), 0x6FF0);
        EXPECT_EQ(d.Sw(H("0000000000")), 0x6FF0);
        EXPECT_EQ(d.Sw(H("0000000000")), 0x9000);
        Answer pub = d.Send(gen);
        ASSERT_EQ(pub.Sw, 0x9000);
        ASSERT_EQ(pub.Data.size(), 135u);
        EXPECT_EQ(Bytes(pub.Data.begin(), pub.Data.begin() + 2), H("6580"));
        EXPECT_EQ(Bytes(pub.Data.end() - 5, pub.Data.end()), H("6603010001"));
        // The private operation uses the new key: (m^e)^d = m.
        Bytes m(128, 0x42);
        // The leading zero byte keeps m below a modulus of the same length whose first byte is
        // nonzero, so the round trip gives m back.
        m[0] = 0;
        Answer c = d.Send(Cat(H("80C4001280"), m));
        ASSERT_EQ(c.Sw, 0x9000);
        Answer back =
            d.Send(Cat(kind == vkey::kStorkey ? H("80C2011380") : H("80C2001380"), c.Data));
        ASSERT_EQ(back.Sw, 0x9000);
        EXPECT_EQ(back.Data, m);
        // Private-operation forms are swapped between the kinds: P1 01 on "storkey", 00 on QKEY.
        EXPECT_EQ(d.Sw(Cat(kind == vkey::kStorkey ? H("80C2001380") : H("80C2011380"), c.Data)),
                  0x6A86);
    }
}

TEST_F(UsbkeySim, UnknownAndMalformedCommands) {
    DriverCard(vkey::kQkey);
    Driver d(vkey::kQkey);
    ASSERT_EQ(d.Reset(), 0x9000);
    EXPECT_EQ(d.Sw(H("00FF000000")), 0x6D00);
    EXPECT_EQ(d.Sw(H("80FF000000")), 0x6D00);
    EXPECT_EQ(d.Sw(H("B0B0000002")), 0x6E00);
    EXPECT_EQ(d.Sw(H("00B000")), 0x6700);
    // Lc 03 but only one data byte follows.
    EXPECT_EQ(d.Sw(H("00A400000300")), 0x6700) << "Lc says more than follows";
    EXPECT_EQ(d.Sw(H("00A40000020099")), 0x6A82);
    // The failed select of file 0099 left nothing selected after the reset.
    EXPECT_EQ(d.Sw(H("00B0000002")), 0x6986) << "no file selected";
    unsigned char resp[256];
    int n = 0;
    // A stack buffer that came from no open call is refused with -1.
    EXPECT_EQ(USBK_tsi_api(resp, 5, resp, &n, resp), -1) << "not a driver handle";
    d.Close();
    // The driverless key's own forms, and a card of another kind.
    Driver nd(vkey::kDriverless);
    EXPECT_NE(nd.Reset(), 0x9000) << "the file holds a QKEY key";
}

TEST_F(UsbkeySim, StateFileIsSharedUnderALock) {
    DriverCard(vkey::kQkey);
    // Timing starts before a opens, so waited covers the 300 ms that a holds the file.
    auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration waited{};
    {
        Driver a(vkey::kQkey);
        ASSERT_EQ(a.Reset(), 0x9000);
        ASSERT_EQ(a.Sw(H("00A40000020016")), 0x9000);
        std::thread other([&] {
            // b is created inside the thread so that its open can wait without blocking the main
            // thread.
            Driver b(vkey::kQkey);  // waits for a to close
            waited = std::chrono::steady_clock::now() - start;
            ASSERT_EQ(b.Reset(), 0x9000);
            ASSERT_EQ(b.Sw(H("00A40000020016")), 0x9000);
            Answer r = b.Send(H("00B0000005"));
            // b reads the five bytes written by a, so a's write was in the file before b got it.
            EXPECT_EQ(r.Data, H("0102030405"));
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // The write happens while b is waiting, and the Close releases b.
        ASSERT_EQ(a.Sw(Cat(H("00D6000005"), H("0102030405"))), 0x9000);
        a.Close();
        other.join();
    }
    EXPECT_GE(waited, std::chrono::milliseconds(300));

    // A state file that is not a key answers no reset; no file name, no key.
    dir_.Write("key.dat", "not a key");
    Driver broken(vkey::kQkey);
    ASSERT_TRUE(broken.open());
    // The open succeeds with unreadable contents; only the reset reports 0x6F00.
    EXPECT_EQ(broken.Reset(), 0x6F00);
    broken.Close();
    unsetenv("TARN_VKEY_FILE");
    // Without the variable there is no file name, and the open itself fails.
    EXPECT_FALSE(Driver(vkey::kQkey).open());
}

TEST_F(UsbkeySim, StorkeyLengthsTravelAsBytes) {
    DriverCard(vkey::kStorkey);
    Driver d(vkey::kStorkey);
    ASSERT_EQ(d.Reset(), 0x9000);
    // The ATR length reaches here through the one-byte length parameter.
    EXPECT_GT(d.atr_len(), 0);
    ASSERT_EQ(d.Sw(H("00A40000020012")), 0x9000);
    // A 135-byte answer still fits under the one-byte length limit.
    EXPECT_EQ(d.Send(H("00B0000087")).Data.size(), 135u);
}

// ---- The plug-ins' key I/O -----------------------------------------------------------------

class UsbkeyKeyIo : public testing::Test {
  protected:
    void TearDown() override { unsetenv("TARN_USBKEY_CONF"); }
    tarn::test::TempDir dir_;
};

TEST_F(UsbkeyKeyIo, DefaultSetupBlockReadsAsStateZeroUnderTheLineKey) {
    unsetenv("TARN_USBKEY_CONF");
    usbkey::KeyConstants k;
    ASSERT_TRUE(usbkey::LoadKeyConstants(&k));
    // By default the transport key equals the line key. The 20-byte set-up block is 16 enciphered
    // bytes followed by a 4-byte MAC.
    Bytes line(k.Line, k.Line + 8), block(k.SetupBlock, k.SetupBlock + 20);
    EXPECT_EQ(Bytes(k.Transport, k.Transport + 8), line);
    // Deciphers to length 09, state 00 and eight zero bytes, the same form as the record read in
    // the driverless test.
    EXPECT_EQ(Des(line, Bytes(block.begin(), block.begin() + 16), false, false),
              Pad80(H("09 00 0000000000000000"), false));
    // The MAC is computed as Sm would compute it for an update command whose Lc is 0x14 (16+4) and
    // whose data is the block's first 16 bytes.
    Bytes mac =
        Des(line, Pad80(Cat(H("04D6000014"), Bytes(block.begin(), block.begin() + 16)), true), true,
            true);
    EXPECT_EQ(Bytes(block.begin() + 16, block.end()), Bytes(mac.end() - 8, mac.end() - 4));
    EXPECT_NE(k.Dummy[0][0], k.Dummy[1][0]);
    EXPECT_EQ(k.KeyGenTimeoutMs, 120000);
}

TEST_F(UsbkeyKeyIo, SettingsAreCheckedValueByValue) {
    struct Case {
        const char* body;
        bool ok;
    } cases[] = {
        {"LineKey=0011223344556677\r\n", true},
        {"LineKey=00:11:22:33:44:55:66:77\r\n", true},
        {"LineKey=001122334455667\r\n", false},
        {"LineKey=00112233445566778899\r\n", false},
        {"SetupBlock=00112233445566778899AABBCCDDEEFF00112233\r\n", true},
        {"KeyGenTimeout=0\r\n", false},
        {"KeyGenTimeout=30\r\n", true},
        {"DummyPin1=EE00000000000000\r\n", false},  // same first byte as the second default
    };
    // Each case writes a fresh file holding a one-line [UsbKey] section, so only that value can
    // make the load fail.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        dir_.Write("k.conf", std::string("[UsbKey]\r\n") + c.body);
        setenv("TARN_USBKEY_CONF", (dir_ / "k.conf").c_str(), 1);
        usbkey::KeyConstants k;
        EXPECT_EQ(usbkey::LoadKeyConstants(&k), c.ok);
    }
    setenv("TARN_USBKEY_CONF", (dir_ / "absent.conf").c_str(), 1);
    usbkey::KeyConstants k;
    // A file that does not exist is not an error; every setting keeps its default.
    EXPECT_TRUE(usbkey::LoadKeyConstants(&k)) << "no file: every default";
}

// A driver that counts what the transport asks of it.
struct FakeDriver {
    static int opens, resets, exchanges, reset_sw, exchange_sw;
    // Every open returns the address of the same static int, so the handle is never null.
    static void* Open(int) {
        ++opens;
        static int handle;
        return &handle;
    }
    static int Close(void*) { return 0; }
    // Answers with no data and with the status word the test sets, counting each call.
    static int Reset(void*, uint8_t*, int* n) {
        ++resets;
        *n = 0;
        return reset_sw;
    }
    static int Exchange(void*, const uint8_t*, int, uint8_t*, int* n) {
        ++exchanges;
        *n = 0;
        return exchange_sw;
    }
};
// The static counters start at zero, but each test must reset them because they last across tests.
int FakeDriver::opens, FakeDriver::resets, FakeDriver::exchanges, FakeDriver::reset_sw,
    FakeDriver::exchange_sw;
// Going by the test below, port 1 tries the list {3, 2, 1}, port 2 tries {2, 3, 4}, and port 3 has
// no list. Slots 0 and 5 fall outside the accepted range.
const usbkey::Driver kFake = {1,
                              4,
                              {{3}, {3, 2, 1}, {2, 3, 4}},
                              0x00,
                              FakeDriver::Open,
                              FakeDriver::Close,
                              FakeDriver::Reset,
                              FakeDriver::Exchange};

TEST(UsbkeyTransport, SlotsRetriesAndCommandSizes) {
    FakeDriver::opens = FakeDriver::resets = FakeDriver::exchanges = 0;
    FakeDriver::reset_sw = 0x6F00;
    usbkey::Link link;
    // The port is refused before any driver call.
    EXPECT_EQ(usbkey::FindKey(kFake, 3, &link), usbkey::kBadPort);
    EXPECT_EQ(usbkey::FindKey(kFake, 1, &link), usbkey::kNoKey);
    // Each slot of port 1's list is opened and reset once; all three resets answer 0x6F00.
    EXPECT_EQ(FakeDriver::resets, 3) << "port 1 tries slots 3, 2, 1";
    EXPECT_FALSE(usbkey::OpenSlot(kFake, 5, &link));
    EXPECT_FALSE(usbkey::OpenSlot(kFake, 0, &link));
    // The three opens are from the port 1 search, so the two OpenSlot calls added none.
    EXPECT_EQ(FakeDriver::opens, 3) << "a slot outside 1 to 4 reaches no driver call";

    FakeDriver::reset_sw = 0x9000;
    // Port 2's list starts at slot 2, which now resets with 0x9000.
    ASSERT_EQ(usbkey::FindKey(kFake, 2, &link), usbkey::kFound);
    EXPECT_EQ(link.Slot, 2);
    FakeDriver::exchange_sw = 0x6D00;
    EXPECT_EQ(usbkey::Transmit(&link, usbkey::Apdu({0x00, 0x84, 0x00, 0x00, 0x08})), 0x6D00);
    EXPECT_EQ(FakeDriver::exchanges, 11) << "one command and ten repeats";
    FakeDriver::exchanges = 0;
    EXPECT_EQ(usbkey::Transmit(&link, usbkey::Apdu({0x00, 0x00, 0x00, 0x00, 0x00})), 0x6D00);
    EXPECT_EQ(FakeDriver::exchanges, 1) << "INS 00 is not repeated";

    FakeDriver::exchanges = 0;
    Bytes big(256, 1);
    usbkey::Apdu a({0x00, 0xD6, 0x00, 0x00});
    // The two Data calls append, giving 200+56 = 256 bytes, one more than a short command carries.
    a.Data(big.data(), 200).Data(big.data(), 56);
    EXPECT_EQ(usbkey::Transmit(&link, a), -1);
    EXPECT_EQ(FakeDriver::exchanges, 0) << "a command over 255 data bytes is not sent";
    usbkey::CloseLink(&link);
}

}  // namespace
