// The USB-key plug-ins through their exports on the virtual key, for each build (driverless
// key, "QKEY", "storkey"): storage set-up, data items, keys on the key checked against
// OpenSSL, PIN tries, software sessions, slot search and retries, bounded waits, the
// settings file, "storkey" PIN blocking, several callers at once and the call log.
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <set>
#include <thread>

#include "tests/support/tempdir.h"
#include "tests/plugins/usbkey/usbkey_test_util.h"
#include "tools/provision/pki.h"

namespace {

using usbkey_test::Build;
using usbkey_test::Exchange;
using usbkey_test::Hex;
using Bytes = std::vector<uint8_t>;

// Each build gives the test-name suffix, the plug-in path, the driver library it links and the
// kind of virtual key it talks to.
const Build kBuilds[] = {
    {"ndkey", PLUG_NDKEY_PATH, "libnodrvkey.so", vkey::kDriverless},
    {"qkey", PLUG_QKEY_PATH, "libusbk.so", vkey::kQkey},
    {"storkey", PLUG_STORKEY_PATH, "libstorkey.so", vkey::kStorkey},
};
// The full list of names every build must export, no more and no fewer.
const char* const kNames[] = {CDIP_EXPORT_NAMES};
const char kPin[] = "123456";

// Produces deterministic bytes, (i * 7 + seed) mod 256, so a read-back can be compared with what
// was written. For example, seed 3 gives 03 0A 11 and so on.
Bytes Pattern(size_t n, int seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + seed);
    return b;
}

// A 128-byte block below every 1024-bit modulus.
Bytes RandomBlock() {
    // With the first byte 0 the value is below 2^1016, and any 1024-bit modulus is at least
    // 2^1023, so a raw RSA operation accepts the block.
    Bytes b(128);
    RAND_bytes(b.data(), 128);
    b[0] = 0x00;
    return b;
}

EVP_PKEY* PublicFromDer(const unsigned char* der, int len) {
    const unsigned char* p = der;
    return d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, len);
}

// OpenSSL's raw RSA (no padding) on a 128-byte block: public or private.
Bytes OpenSslRaw(EVP_PKEY* key, const Bytes& in, bool priv) {
    // priv selects decrypt, which is OpenSSL's raw private operation; otherwise encrypt, the
    // public one. With no padding, a 128-byte block maps to a 128-byte block.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    Bytes out(256);
    size_t n = out.size();
    bool ok = ctx && (priv ? EVP_PKEY_decrypt_init(ctx) : EVP_PKEY_encrypt_init(ctx)) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1 &&
              (priv ? EVP_PKEY_decrypt(ctx, out.data(), &n, in.data(), in.size())
                    : EVP_PKEY_encrypt(ctx, out.data(), &n, in.data(), in.size())) == 1;
    EVP_PKEY_CTX_free(ctx);
    // Any failure, including a null context, yields an empty result, which never equals a 128-byte
    // block.
    out.resize(ok ? n : 0);
    return out;
}

// Reads a named RSA parameter as exactly len big-endian bytes, padded with leading zeros; e =
// 65537 with len 3 gives 01 00 01. A missing parameter, or one longer than len, gives an empty
// vector.
Bytes Bn(EVP_PKEY* key, const char* name, int len) {
    BIGNUM* v = nullptr;
    Bytes out(static_cast<size_t>(len));
    if (EVP_PKEY_get_bn_param(key, name, &v) != 1 || BN_bn2binpad(v, out.data(), len) != len)
        out.clear();
    BN_free(v);
    return out;
}

Bytes DerOf(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

}  // namespace

namespace usbkey_test {
// Declared in Build's namespace so gtest finds it through argument-dependent lookup and prints
// only the build name.
void PrintTo(const Build& b, std::ostream* os) {
    *os << b.Name;
}
}  // namespace usbkey_test

namespace {

class Plugin : public testing::TestWithParam<Build> {
  protected:
    // A session handle, ended when it goes.
    struct Session {
        usbkey_test::Plugin* p;
        CDIP_HANDLE h = nullptr;
        int rc = 0;
        // Init runs here and rc keeps its result. The destructor ends the handle whenever Init set
        // one, including after a failed Init.
        Session(usbkey_test::Plugin* plugin, int mode, const char* pin, int port = 0) : p(plugin) {
            rc = p->Init(&h, port, mode, 0, 1, nullptr, pin);
        }
        ~Session() {
            if (h) p->End(&h);
        }
    };

    // gtest makes a new fixture for each test, so every test has a fresh temp folder with its own
    // key file, trace and settings file. The settings variable is unset so the plug-in's defaults
    // apply until Conf is called.
    void SetUp() override {
        std::string err;
        ASSERT_TRUE(p_.Load(GetParam().Path, &err)) << err;
        key_ = dir_ / "key.dat";
        trace_ = dir_ / "trace.txt";
        conf_ = dir_ / "usbkey.conf";
        setenv("TARN_VKEY_FILE", key_.c_str(), 1);
        setenv("TARN_VKEY_TRACE", trace_.c_str(), 1);
        unsetenv("TARN_USBKEY_CONF");
    }
    void TearDown() override {
        // Every export closes the driver on every path: nobody holds the key now.
        int fd = vkey::LockCard(key_, 100);
        // Taking the key's lock with a bounded wait fails if an export left a session on the key
        // open.
        EXPECT_GE(fd, 0) << "a driver session was left open";
        vkey::UnlockCard(fd);
        unsetenv("TARN_VKEY_FILE");
        unsetenv("TARN_VKEY_TRACE");
        unsetenv("TARN_USBKEY_CONF");
        p_.Unload();
    }

    // An ASSERT inside a helper only returns from the helper; the calling test carries on.
    void Personalise(const char* pin = kPin) {
        ASSERT_EQ(p_.MFormat(0, 0, 1, ""), CDIP_OK);
        for (int area = 1; area <= 3; ++area)
            ASSERT_EQ(p_.MInit(0, area, 0, 1, "", pin), CDIP_OK) << "area " << area;
    }
    vkey::Card Card() {
        vkey::Card c;
        EXPECT_TRUE(vkey::LoadCard(key_, GetParam().Kind, &c));
        return c;
    }
    Bytes FileOf(uint16_t fid) {
        vkey::Card c = Card();
        const vkey::File* f = vkey::FindFile(c, fid);
        return f ? f->Data : Bytes();
    }
    // The tries byte of an area's file a6 (a 1-byte item), -1 when it is not one.
    int TriesByte(int area) {
        // Item 6 of an area lives in file area << 4 | 6, for example 0x16 for area 1. A 1-byte
        // item is stored as the length 00 01 followed by the byte, so the tries count sits at
        // d[2].
        Bytes d = FileOf(uint16_t(area << 4 | 6));
        return d.size() >= 3 && d[0] == 0 && d[1] == 1 ? d[2] : -1;
    }
    // Changes the hooks stored in the key file, which the virtual key reads on its next use. The
    // lambda returns true so the edit is saved.
    void Hook(const std::function<void(vkey::Hooks&)>& f) {
        ASSERT_TRUE(vkey::EditCard(key_, GetParam().Kind, [&](vkey::Card& c) {
            f(c.hooks);
            return true;
        }));
    }
    // Writes the settings under a [UsbKey] header with CRLF line ends and points TARN_USBKEY_CONF
    // at the file.
    void Conf(const std::string& body) {
        dir_.Write("usbkey.conf", "[UsbKey]\r\n" + body);
        setenv("TARN_USBKEY_CONF", conf_.c_str(), 1);
    }
    std::vector<Exchange> Trace() { return usbkey_test::ReadTrace(trace_); }
    void ClearTrace() { unlink(trace_.c_str()); }
    // Commands of the trace that start with a prefix (hex).
    std::vector<Exchange> Commands(const std::string& prefix) {
        std::vector<Exchange> out;
        for (const Exchange& e : Trace())
            if (e.Cmd.rfind(prefix, 0) == 0) out.push_back(e);
        return out;
    }
    // Uses port 0 and the same fixed arguments as Personalise; only the area, kind, data and PIN
    // vary.
    int Write(int area, int kind, const Bytes& data, const char* pin = kPin) {
        return p_.MWrite(0, area, 0, 1, "", pin, kind, data.data(), int(data.size()));
    }
    // The buffer is always 4096 bytes while cap is the length passed on entry, so the room claimed
    // and the real buffer size can differ. On failure out is emptied.
    int Read(int area, int kind, Bytes* out, int cap = 4096) {
        out->assign(4096, 0);
        int len = cap;
        int rc = p_.MRead(0, area, 0, 1, "", kPin, kind, out->data(), &len);
        out->resize(rc == CDIP_OK ? size_t(len) : 0);
        return rc;
    }
    // Generates a key pair on the key in the session's area; its DER public key.
    Bytes GenerateOnKey(Session& s) {
        unsigned char pub[CDIP_PUBKEY_DER_MAX], pri[CDIP_PRIKEY_DER_MAX];
        // The outputs start at -1 so an untouched length shows. A key generated on the key reports
        // no private key, so sl must come back 0.
        int pl = -1, sl = -1;
        EXPECT_EQ(p_.GenRSAKeyPair(s.h, 1, 1024, 65537, pub, &pl, pri, &sl), CDIP_OK);
        EXPECT_EQ(sl, 0);
        return Bytes(pub, pub + (pl > 0 ? pl : 0));
    }
    bool IsStorkey() { return GetParam().Kind == vkey::kStorkey; }
    bool IsDriverless() { return GetParam().Kind == vkey::kDriverless; }

    usbkey_test::Plugin p_;
    tarn::test::TempDir dir_;
    std::string key_, trace_, conf_;
};

TEST_P(Plugin, ExportsExactlyTheTwentyThreeNamesAndLinksItsDriver) {
    std::set<std::string> want(std::begin(kNames), std::end(kNames)), got;
    // nm lists the defined dynamic symbols as address, type and name; lines with fewer fields are
    // skipped.
    FILE* nm = popen((std::string("nm -D --defined-only '") + GetParam().Path + "'").c_str(), "r");
    ASSERT_NE(nm, nullptr);
    char line[512];
    while (fgets(line, sizeof line, nm)) {
        char addr[64], type[8], name[256];
        if (sscanf(line, "%63s %7s %255s", addr, type, name) == 3) got.insert(name);
    }
    ASSERT_EQ(pclose(nm), 0);
    // Comparing sets fails on a missing name and also on any extra export.
    EXPECT_EQ(got, want);
    for (const char* name : kNames) EXPECT_NE(p_.lib.Symbol(name), nullptr) << name;
    EXPECT_EQ(p_.lib.Symbol("CDIP_C_GetDeviceInfoEx"), nullptr);

    // The driver library is a link-time dependency, loaded with the plug-in.
    FILE* re = popen((std::string("readelf -d '") + GetParam().Path + "'").c_str(), "r");
    ASSERT_NE(re, nullptr);
    std::string dyn;
    while (fgets(line, sizeof line, re)) dyn += line;
    pclose(re);
    EXPECT_NE(dyn.find(std::string("[") + GetParam().Driver + "]"), std::string::npos) << dyn;
    // RTLD_NOLOAD only finds a library that is already in memory, so success shows the driver was
    // loaded with the plug-in. dlclose drops the reference this call took.
    void* drv = dlopen(GetParam().Driver, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(drv, nullptr);
    if (drv) dlclose(drv);
}

TEST_P(Plugin, FormatAndInitSetUpEveryArea) {
    Personalise();
    vkey::Card c = Card();
    for (int area = 1; area <= 3; ++area) {
        SCOPED_TRACE(area);
        // Areas 1 and 2 have items 1 to 6, area 3 has items 1 and 6, and the driverless key adds
        // item 7. File ids are area << 4 | item, for example 0x25 for area 2 item 5.
        std::vector<int> items =
            area == 3 ? std::vector<int>{1, 6} : std::vector<int>{1, 2, 3, 4, 5, 6};
        if (IsDriverless()) items.push_back(7);
        for (int item : items)
            EXPECT_NE(vkey::FindFile(c, uint16_t(area << 4 | item)), nullptr) << item;
        // Set-up leaves 15 PIN tries.
        EXPECT_EQ(TriesByte(area), 15);
        // The area's PIN digest is a key: a2 on the driverless key, a3 on the others.
        EXPECT_NE(vkey::FindKey(c, uint8_t(area << 4 | (IsDriverless() ? 2 : 3))), nullptr);
        if (!IsDriverless()) {
            EXPECT_EQ(FileOf(uint16_t(area << 4 | 6))[4], 1) << "set-up flag";
        }
    }
    // 0x0032 would be item 2 of area 3.
    EXPECT_EQ(vkey::FindFile(c, 0x0032), nullptr) << "area 3 has one item only";

    // Ports 0 to 2 are accepted, while port 3 and port -1 are refused. Areas 0 and 4, and a null
    // PIN, are refused too.
    for (int port : {0, 1, 2}) EXPECT_EQ(p_.MIsExist(port, 0, 1, ""), CDIP_OK) << port;
    EXPECT_EQ(p_.MIsExist(3, 0, 1, ""), int(CDIP_M_E_PORT));
    EXPECT_EQ(p_.MFormat(-1, 0, 1, ""), int(CDIP_M_E_PORT));
    for (int area : {0, 4}) EXPECT_EQ(p_.MInit(0, area, 0, 1, "", kPin), int(CDIP_M_E_PARAMETER));
    EXPECT_EQ(p_.MInit(0, 1, 0, 1, "", nullptr), int(CDIP_M_E_PARAMETER));

    // Setting up an area again clears its items and keeps the key usable.
    ASSERT_EQ(Write(1, 3, Pattern(40, 1)), CDIP_OK);
    // The item was written under the old PIN. After area 1 is set up again with a new PIN, the
    // item reads back empty and a session opens with the new PIN.
    ASSERT_EQ(p_.MInit(0, 1, 0, 1, "", "777777"), CDIP_OK);
    Bytes item;
    ASSERT_EQ(Read(1, 3, &item), CDIP_OK);
    EXPECT_TRUE(item.empty());
    Session s(&p_, 1, "777777");
    EXPECT_EQ(s.rc, CDIP_OK);
}

// Slots are searched in the port's order; every slot reaches the key, so failing resets
// show how many slots a port tries.
TEST_P(Plugin, PortSearchesItsSlots) {
    Personalise();
    // The number of slots each port tries: 3, 4 and 4 for ports 0 to 2 on the driverless key, and
    // 1, 3 and 3 on the driver builds. FailResets = tried - 1 lets the last slot through, while
    // FailResets = tried makes them all fail.
    const int tried[3] = {IsDriverless() ? 3 : 1, IsDriverless() ? 4 : 3, IsDriverless() ? 4 : 3};
    for (int port = 0; port < 3; ++port) {
        SCOPED_TRACE(port);
        Hook([&](vkey::Hooks& h) { h.FailResets = uint16_t(tried[port] - 1); });
        EXPECT_EQ(p_.MIsExist(port, 0, 1, ""), CDIP_OK);
        Hook([&](vkey::Hooks& h) { h.FailResets = uint16_t(tried[port]); });
        EXPECT_EQ(p_.MIsExist(port, 0, 1, ""), int(CDIP_M_E_CONNECT));
        // Each failed reset uses one up, so the counter ends at 0 after the all-failing search.
        EXPECT_EQ(Card().hooks.FailResets, 0);
    }
}

TEST_P(Plugin, DataItemsRoundTrip) {
    Personalise();
    // The largest items are 98 bytes for area 1 kind 0, 2046 for area 2 kind 4 and 4094 for area
    // 3; one byte more is refused. An empty item round-trips.
    struct Case {
        int area, kind;
        size_t len;
        int write_rc;
        int read_kind;
    } cases[] = {
        {1, 0, 98, CDIP_OK, 0},          {1, 0, 99, CDIP_M_E_WRITE, 0},   {1, 3, 300, CDIP_OK, 3},
        {2, 4, 2046, CDIP_OK, 4},        {2, 4, 2047, CDIP_M_E_WRITE, 4}, {1, 3, 0, CDIP_OK, 3},
        {3, 3, 4094, CDIP_OK, 0},        {3, 2, 50, CDIP_OK, 4},  // area 3: one item, any kind
        {3, 0, 4095, CDIP_M_E_WRITE, 3},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.area << "/" << k.kind << "/" << k.len);
        Bytes data = Pattern(k.len, k.area * 10 + k.kind);
        EXPECT_EQ(Write(k.area, k.kind, data), k.write_rc);
        // Refused writes are not read back.
        if (k.write_rc != CDIP_OK) continue;
        Bytes got;
        ASSERT_EQ(Read(k.area, k.read_kind, &got), CDIP_OK);
        EXPECT_EQ(got, data);
    }

    // The length is an output: a positive one on entry is the buffer's room and a longer
    // item is refused; 0 or less says the buffer holds the area's largest item.
    const struct {
        // An entry of 0 or -1 reads the whole item, and an entry equal to the size works. Anything
        // smaller fails, for example 3999 for a 4000-byte item.
        int area, kind, size, entry, rc;
    } lengths[] = {
        {3, 3, 4094, 0, CDIP_OK},
        {3, 3, 4000, -1, CDIP_OK},
        {3, 3, 4000, 4000, CDIP_OK},
        {1, 3, 2046, 0, CDIP_OK},
        {1, 0, 98, 0, CDIP_OK},
        {1, 1, 0, 0, CDIP_OK},
        {3, 3, 4000, 3999, int(CDIP_M_E_READ)},
        {3, 3, 4000, 2048, int(CDIP_M_E_READ)},
        {1, 3, 300, 10, int(CDIP_M_E_READ)},
        {1, 1, 0, 100, int(CDIP_M_E_READ)},
    };
    for (const auto& k : lengths) {
        SCOPED_TRACE(testing::Message()
                     << k.area << "/" << k.kind << "/" << k.size << " entry " << k.entry);
        Bytes data = Pattern(size_t(k.size), unsigned(k.size + k.area));
        // Kind 1 takes a DER public key, so a fresh 1024-bit key's DER replaces the pattern and
        // the size column goes unused.
        if (k.kind == 1) {
            EVP_PKEY* key = tarn::pki::NewRsaKey(1024);
            ASSERT_NE(key, nullptr);
            data = DerOf(tarn::pki::RsaPublicDer(key));
            EVP_PKEY_free(key);
        }
        ASSERT_EQ(Write(k.area, k.kind, data), CDIP_OK);
        Bytes got;
        ASSERT_EQ(Read(k.area, k.kind, &got, k.entry), k.rc);
        if (k.rc == CDIP_OK) {
            EXPECT_EQ(got, data);
        }
    }

    Bytes got;
    // Each of these is refused: reading kind 2, reading area 4, writing kind 5, writing area 0,
    // null data with a length of 5, and a null output buffer.
    EXPECT_EQ(Read(1, 2, &got), int(CDIP_M_E_PARAMETER));
    EXPECT_EQ(Read(4, 0, &got), int(CDIP_M_E_PARAMETER));
    EXPECT_EQ(Write(1, 5, Pattern(4, 0)), int(CDIP_M_E_PARAMETER));
    EXPECT_EQ(Write(0, 0, Pattern(4, 0)), int(CDIP_M_E_PARAMETER));
    EXPECT_EQ(p_.MWrite(0, 1, 0, 1, "", kPin, 0, nullptr, 5), int(CDIP_M_E_PARAMETER));
    int len = 0;
    EXPECT_EQ(p_.MRead(0, 1, 0, 1, "", kPin, 0, nullptr, &len), int(CDIP_M_E_PARAMETER));
}

TEST_P(Plugin, ThreeHundredByteItemGoesInSixtyFourByteChunks) {
    Personalise();
    Bytes data = Pattern(300, 3);
    ClearTrace();
    ASSERT_EQ(Write(1, 3, data), CDIP_OK);
    // There is exactly one select, of file 0014; P1 is 02 on the driverless key and 00 on the
    // others.
    std::vector<Exchange> sel = Commands("00A4");
    ASSERT_EQ(sel.size(), 1u);
    EXPECT_EQ(sel[0].Cmd, std::string("00A4") + (IsDriverless() ? "02" : "00") + "00020014");
    std::vector<Exchange> upd = Commands("00D6");
    // The first update writes the 2-byte length 012C (300). The item then follows in 64-byte
    // chunks at offsets 2, 66, 130 and 194, and a 44-byte tail at 258 ends at 302.
    const struct {
        int off, len;
    } want[] = {{0, 2}, {2, 64}, {66, 64}, {130, 64}, {194, 64}, {258, 44}};
    ASSERT_EQ(upd.size(), 6u);
    for (size_t i = 0; i < upd.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string& c = upd[i].Cmd;
        // In the hex command, characters 4 to 7 are the offset, characters 8 and 9 the length, and
        // the data starts at character 10.
        EXPECT_EQ(std::stoi(c.substr(4, 4), nullptr, 16), want[i].off);
        EXPECT_EQ(std::stoi(c.substr(8, 2), nullptr, 16), want[i].len);
        std::string body = c.substr(10);
        // Offsets include the 2-byte length header, so each chunk's data starts at off - 2 in the
        // item.
        if (i == 0)
            EXPECT_EQ(body, "012C");
        else
            EXPECT_EQ(body, Hex(data.data() + want[i].off - 2, size_t(want[i].len)));
    }
    ClearTrace();
    Bytes got;
    ASSERT_EQ(Read(1, 3, &got), CDIP_OK);
    EXPECT_EQ(got, data);
    std::vector<Exchange> rd = Commands("00B0");
    ASSERT_EQ(rd.size(), 6u);
    // Reads use the same offsets and lengths: the offset in two bytes, then the length.
    for (size_t i = 0; i < rd.size(); ++i)
        EXPECT_EQ(rd[i].Cmd.substr(4),
                  Hex(std::vector<uint8_t>{uint8_t(want[i].off >> 8), uint8_t(want[i].off),
                                           uint8_t(want[i].len)}));
}

TEST_P(Plugin, KeyGeneratedOnTheKeyAgreesWithOpenSSL) {
    Personalise();
    Session s(&p_, 1, kPin);
    ASSERT_EQ(s.rc, CDIP_OK);
    Bytes pub = GenerateOnKey(s);
    EVP_PKEY* key = PublicFromDer(pub.data(), int(pub.size()));
    ASSERT_NE(key, nullptr);
    // The generated key must be 1024 bits with exponent 65537.
    EXPECT_EQ(EVP_PKEY_get_bits(key), 1024);
    EXPECT_EQ(Bn(key, OSSL_PKEY_PARAM_RSA_E, 3), (Bytes{0x01, 0x00, 0x01}));

    unsigned char buf[CDIP_PUBKEY_DER_MAX];
    int len = 0;
    ASSERT_EQ(p_.GetPubKey(s.h, buf, &len), CDIP_OK);
    // GetPubKey and a read of kind 1 in area 1 both return the DER from generation, so generation
    // also stored the public key as an item.
    EXPECT_EQ(Bytes(buf, buf + len), pub);
    Bytes stored;
    ASSERT_EQ(Read(1, 1, &stored), CDIP_OK);
    EXPECT_EQ(stored, pub);

    for (int round = 0; round < 3; ++round) {
        Bytes block = RandomBlock(), out(128);
        int n = 0;
        ASSERT_EQ(p_.RSAPriKeyRaw(s.h, nullptr, 0, block.data(), 128, out.data(), &n), CDIP_OK);
        ASSERT_EQ(n, 128);
        // The key's raw private result, run through OpenSSL's public operation, must give the
        // block back.
        EXPECT_EQ(OpenSslRaw(key, out, false), block) << "the key's private operation";
        ASSERT_EQ(p_.RSAPubkeyRaw(s.h, nullptr, 0, block.data(), 128, out.data(), &n), CDIP_OK);
        EXPECT_EQ(out, OpenSslRaw(key, block, false)) << "the key's public operation";
    }
    // A block of all FF bytes is above any 1024-bit modulus, so the private operation is refused.
    Bytes too_big(128, 0xFF), out(128);
    int n = 0;
    EXPECT_EQ(p_.RSAPriKeyRaw(s.h, nullptr, 0, too_big.data(), 128, out.data(), &n),
              int(CDIP_C_E_PRIKEY_OP));

    CdipStatus st;
    // The struct is filled with 0xAB so that any field GetStatus leaves unset fails the checks.
    memset(&st, 0xAB, sizeof st);
    ASSERT_EQ(p_.GetStatus(s.h, &st), CDIP_OK);
    const uint16_t run[6] = {34, 1, 1, 1, 1, 1};
    EXPECT_EQ(memcmp(st.RunStatus, run, sizeof run), 0);
    EXPECT_EQ(st.AreaFlags[0], 1);
    EXPECT_EQ(st.AreaFlags[1], 0);
    EXPECT_EQ(st.PubKeyTest, 0) << "area 2 holds no key yet";
    EXPECT_EQ(st.Reserved, 0);
    EXPECT_EQ(st.RandomTest, 1);
    // After an item is written in area 1 and a key is made in area 2, AreaFlags[0] goes from 1 to
    // 3, AreaFlags[1] from 0 to 1, and PubKeyTest turns 1.
    ASSERT_EQ(Write(1, 3, Pattern(5, 1)), CDIP_OK);
    Session s2(&p_, 2, kPin);
    ASSERT_EQ(s2.rc, CDIP_OK);
    GenerateOnKey(s2);
    ASSERT_EQ(p_.GetStatus(s.h, &st), CDIP_OK);
    EXPECT_EQ(st.AreaFlags[0], 3);
    EXPECT_EQ(st.AreaFlags[1], 1);
    EXPECT_EQ(st.PubKeyTest, 1);

    unsigned char rnd[21] = {0};
    ASSERT_EQ(p_.GenRandom(s.h, 21, rnd), CDIP_OK);
    // Only checks that the 21 bytes are not all zero.
    EXPECT_NE(Bytes(rnd, rnd + 21), Bytes(21, 0));

    // Argument checks before the key is opened.
    unsigned char pri[CDIP_PRIKEY_DER_MAX];
    int pl = 0, sl = 0;
    // These arguments are refused: a 2048-bit modulus, a 512-bit modulus and exponent 17.
    EXPECT_EQ(p_.GenRSAKeyPair(s.h, 1, 2048, 65537, buf, &pl, pri, &sl), int(CDIP_C_E_NOSUPPORT));
    EXPECT_EQ(p_.GenRSAKeyPair(s.h, 1, 512, 65537, buf, &pl, pri, &sl), int(CDIP_C_E_MODULUS));
    EXPECT_EQ(p_.GenRSAKeyPair(s.h, 1, 1024, 17, buf, &pl, pri, &sl), int(CDIP_C_E_EXPONENT));
    ClearTrace();
    Bytes wide(256, 1), wide_out(256);
    EXPECT_EQ(p_.RSAPubkeyRaw(s.h, nullptr, 0, wide.data(), 256, wide_out.data(), &n),
              int(CDIP_C_E_PARAMETER));
    // A 256-byte input is refused before any command reaches the key, so the trace stays empty.
    EXPECT_TRUE(Trace().empty()) << "the key was opened";
    EVP_PKEY_free(key);
}

TEST_P(Plugin, SoftwareSessionNeedsNoKeyAndRefusesDeviceOperations) {
    // With no key file, a mode 0 session must not need the key.
    unsetenv("TARN_VKEY_FILE");
    Session s(&p_, 0, "");
    ASSERT_EQ(s.rc, CDIP_OK);
    unsigned char pub[CDIP_PUBKEY_DER_MAX], pri[CDIP_PRIKEY_DER_MAX], buf[256];
    int pl = 0, sl = 0, n = 0;
    EXPECT_EQ(p_.GetPubKey(s.h, pub, &pl), int(CDIP_C_E_NOSUPPORT));
    EXPECT_EQ(p_.GetStatus(s.h, nullptr), int(CDIP_C_E_NOSUPPORT));
    EXPECT_EQ(p_.GenRandom(s.h, 8, buf), int(CDIP_C_E_NOSUPPORT));
    EXPECT_EQ(p_.EncData(s.h, 0x1000, buf, 16, nullptr, 0, buf, 16, buf, &n),
              int(CDIP_C_E_NOSUPPORT));
    EXPECT_EQ(p_.GenRSAKeyPair(s.h, 1, 1024, 65537, pub, &pl, pri, &sl), int(CDIP_C_E_NOSUPPORT));
    unsigned int err = 0;
    ASSERT_EQ(p_.GetLastErr(s.h, &err), CDIP_OK);
    // GetLastErr's four bytes, read in memory order, spell the last error's tag.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&err), 4), "Nosu");

    // Keys made in software and raw operations with the caller's keys.
    ASSERT_EQ(p_.GenRSAKeyPair(s.h, 0, 1024, 3, pub, &pl, pri, &sl), CDIP_OK);
    // Mode 0 generation with exponent 3 returns a private DER as well. A raw private operation
    // followed by a public one, with those keys, gives the block back.
    ASSERT_GT(sl, 0);
    Bytes block = RandomBlock(), sig(128), back(128);
    ASSERT_EQ(p_.RSAPriKeyRaw(s.h, pri, sl, block.data(), 128, sig.data(), &n), CDIP_OK);
    ASSERT_EQ(p_.RSAPubkeyRaw(s.h, pub, pl, sig.data(), 128, back.data(), &n), CDIP_OK);
    EXPECT_EQ(back, block);

    CdipDeviceInfo info;
    memset(&info, 0, sizeof info);
    ASSERT_EQ(p_.GetDeviceInfo(s.h, &info), CDIP_OK);
    EXPECT_STREQ(info.Manufacturer, "Volmar");
    EXPECT_STREQ(info.DeviceKind, "USBKEY");
    // The model text differs between the driverless key and the driver builds.
    EXPECT_EQ(std::string(info.Model), IsDriverless() ? "Orin Key" : "KT-41");
    EXPECT_EQ(Bytes(info.Version, info.Version + 4), (Bytes{0, 0, 0, 1}));
    CdipAbility ab;
    ASSERT_EQ(p_.GetAbility(s.h, &ab), CDIP_OK);
    EXPECT_EQ(ab.SymAlgMask, 0u);
    EXPECT_EQ(ab.RsaAbility, 3u);
    EXPECT_EQ(ab.Always1, 1u);
    // ManagerLogin and CheckSUState succeed, with state 1, even without a key, while backup and
    // restore are refused.
    EXPECT_EQ(p_.ManagerLogin(s.h, nullptr), CDIP_OK);
    int state = 0;
    EXPECT_EQ(p_.CheckSUState(s.h, &state), CDIP_OK);
    EXPECT_EQ(state, 1);
    EXPECT_EQ(p_.BackupRSAKeyPair(s.h), int(CDIP_C_E_NOSUPPORT));
    EXPECT_EQ(p_.ReStoreRSAKeyPair(s.h), int(CDIP_C_E_NOSUPPORT));
}

TEST_P(Plugin, SessionAndStorageCallsReportWhatIsWrong) {
    {
        // Without a key file, Init fails with a device error yet still sets the handle, and the
        // storage calls report no connection.
        unsetenv("TARN_VKEY_FILE");  // no key anywhere
        Session s(&p_, 1, kPin);
        EXPECT_EQ(s.rc, int(CDIP_C_E_DEVICE));
        EXPECT_NE(s.h, nullptr) << "the handle is made before anything can fail";
        EXPECT_EQ(p_.MIsExist(0, 0, 1, ""), int(CDIP_M_E_CONNECT));
        Bytes got;
        EXPECT_EQ(Read(3, 3, &got), int(CDIP_M_E_CONNECT));
        // Restored inside the block so Personalise below finds the key.
        setenv("TARN_VKEY_FILE", key_.c_str(), 1);
    }
    Personalise();
    // Mode 3 has no area, port 3 is invalid and a null PIN is refused.
    EXPECT_EQ(Session(&p_, 3, kPin).rc, int(CDIP_C_E_STORE_AREA));
    EXPECT_EQ(Session(&p_, 1, kPin, 3).rc, int(CDIP_C_E_PORT));
    EXPECT_EQ(Session(&p_, 1, nullptr).rc, int(CDIP_C_E_PARAMETER));

    Session s(&p_, 1, kPin);
    ASSERT_EQ(s.rc, CDIP_OK);
    EXPECT_EQ(p_.GetStatus(s.h, nullptr), CDIP_OK);
    // Absent makes the key vanish under an open session. It is cleared again so later calls and
    // TearDown reach the key.
    Hook([](vkey::Hooks& h) { h.Absent = 1; });
    EXPECT_EQ(p_.GetStatus(s.h, nullptr), int(CDIP_C_E_DEVICE));
    EXPECT_EQ(p_.MIsExist(0, 0, 1, ""), int(CDIP_M_E_CONNECT));
    Hook([](vkey::Hooks& h) { h.Absent = 0; });

    // Symmetric ciphers: length first, then (driverless key) the PIN, then the identifier.
    Bytes big(CDIP_MAX_SYM_DATA + 1), key16(16, 1), iv16(16, 2), out(CDIP_MAX_SYM_DATA + 16);
    int n = 0;
    ClearTrace();
    // One byte over CDIP_MAX_SYM_DATA is refused before the key is touched.
    EXPECT_EQ(p_.EncData(s.h, 0x1000, key16.data(), 16, nullptr, 0, big.data(), int(big.size()),
                         out.data(), &n),
              int(CDIP_C_E_PARAMETER));
    EXPECT_TRUE(Trace().empty());
    // nd_enc and nd_dec are the driverless key's answers, and the driver builds refuse every case
    // with NOSUPPORT_ALG. Wrong IV, key or input lengths are parameter errors, and 0x1 and 0x20
    // are unsupported algorithms.
    struct Case {
        int alg, key_len, iv_len, in_len;
        int nd_enc, nd_dec;
    } cases[] = {
        {0x1000, 16, 0, 32, CDIP_C_E_ENCRYPT, CDIP_C_E_DECRYPT},
        {0x2000, 16, 16, 16, CDIP_C_E_ENCRYPT, CDIP_C_E_DECRYPT},
        {0x2000, 16, 0, 16, CDIP_C_E_PARAMETER, CDIP_C_E_PARAMETER},
        {0x1000, 8, 0, 16, CDIP_C_E_PARAMETER, CDIP_C_E_PARAMETER},
        {0x1000, 16, 0, 15, CDIP_C_E_PARAMETER, CDIP_C_E_PARAMETER},
        {0x1, 8, 0, 8, CDIP_C_E_NOSUPPORT_ALG, CDIP_C_E_NOSUPPORT_ALG},
        {0x20, 24, 8, 8, CDIP_C_E_NOSUPPORT_ALG, CDIP_C_E_NOSUPPORT_ALG},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.alg);
        int enc = p_.EncData(s.h, k.alg, key16.data(), k.key_len, iv16.data(), k.iv_len, big.data(),
                             k.in_len, out.data(), &n);
        int dec = p_.DecData(s.h, k.alg, key16.data(), k.key_len, iv16.data(), k.iv_len, big.data(),
                             k.in_len, out.data(), &n);
        EXPECT_EQ(enc, IsDriverless() ? k.nd_enc : int(CDIP_C_E_NOSUPPORT_ALG));
        EXPECT_EQ(dec, IsDriverless() ? k.nd_dec : int(CDIP_C_E_NOSUPPORT_ALG));
    }
    // Init fails on the wrong PIN, but its handle is still used: the driverless key reports the
    // PIN at the cipher call, while the driver builds refuse the algorithm first.
    Session bad(&p_, 1, "000000");
    EXPECT_EQ(
        p_.EncData(bad.h, 0x1000, key16.data(), 16, nullptr, 0, big.data(), 16, out.data(), &n),
        IsDriverless() ? int(CDIP_C_E_PIN) : int(CDIP_C_E_NOSUPPORT_ALG));
}

TEST_P(Plugin, WrongPinRecordsTheTriesAndInitRecovers) {
    Personalise();
    // One wrong PIN spends one of the 15 tries.
    EXPECT_EQ(Session(&p_, 1, "999999").rc, int(CDIP_C_E_PIN));
    EXPECT_EQ(TriesByte(1), 14);
    // Each temporary Session ends at once; eleven more failures leave 3 tries.
    for (int i = 0; i < 11; ++i) Session(&p_, 1, "999999");
    EXPECT_EQ(TriesByte(1), 3) << "the key reported 0x63C3";
    EVP_PKEY* k = tarn::pki::NewRsaKey(1024);
    ASSERT_NE(k, nullptr);
    // A write with the wrong PIN spends a try as well, taking 3 down to 2.
    EXPECT_EQ(Write(1, 2, DerOf(tarn::pki::RsaPrivateDer(k)), "999999"), int(CDIP_M_E_PIN));
    EVP_PKEY_free(k);
    EXPECT_EQ(TriesByte(1), 2);
    // Two more failures leave 0 tries and block area 1.
    Session(&p_, 1, "999999");
    Session(&p_, 1, "999999");
    EXPECT_EQ(TriesByte(1), 0);
    // Blocked: the right PIN is refused too, and the tries byte stays.
    EXPECT_EQ(Session(&p_, 1, kPin).rc, int(CDIP_C_E_PIN));
    EXPECT_EQ(TriesByte(1), 0);
    EXPECT_EQ(Session(&p_, 2, kPin).rc, CDIP_OK) << "other areas keep their PIN";

    // Setting the area up again restores 15 tries and the new PIN, and the old PIN stops working.
    ASSERT_EQ(p_.MInit(0, 1, 0, 1, "", "654321"), CDIP_OK);
    EXPECT_EQ(TriesByte(1), 15);
    EXPECT_EQ(Session(&p_, 1, "654321").rc, CDIP_OK);
    EXPECT_EQ(Session(&p_, 1, kPin).rc, int(CDIP_C_E_PIN));
}

TEST_P(Plugin, ChangePassChecksTheOldPin) {
    Personalise();
    // A wrong old PIN spends a try (15 down to 14), and a successful change restores 15.
    EXPECT_EQ(p_.MChangePass(0, 2, 0, 1, "", "000000", "222222"), int(CDIP_M_E_CHANGE_PIN));
    EXPECT_EQ(TriesByte(2), 14);
    ASSERT_EQ(p_.MChangePass(0, 2, 0, 1, "", kPin, "222222"), CDIP_OK);
    EXPECT_EQ(TriesByte(2), 15);
    EXPECT_EQ(Session(&p_, 2, "222222").rc, CDIP_OK);
    EXPECT_EQ(Session(&p_, 2, kPin).rc, int(CDIP_C_E_PIN));
    // Setting the area up again starts from the changed PIN.
    ASSERT_EQ(p_.MInit(0, 2, 0, 1, "", "333333"), CDIP_OK);
    EXPECT_EQ(Session(&p_, 2, "333333").rc, CDIP_OK);
    // Area 5 and a null old PIN are refused.
    EXPECT_EQ(p_.MChangePass(0, 5, 0, 1, "", kPin, "1"), int(CDIP_M_E_PARAMETER));
    EXPECT_EQ(p_.MChangePass(0, 1, 0, 1, "", nullptr, "1"), int(CDIP_M_E_PARAMETER));
}

TEST_P(Plugin, KeysWrittenFromDerAreTheKeysTheKeyUses) {
    Personalise();
    EVP_PKEY* k = tarn::pki::NewRsaKey(1024);
    ASSERT_NE(k, nullptr);
    Bytes pub = DerOf(tarn::pki::RsaPublicDer(k)), pri = DerOf(tarn::pki::RsaPrivateDer(k));
    // Area 2 gets a public key (kind 1) and a private key (kind 2), both from DER.
    ASSERT_EQ(Write(2, 1, pub), CDIP_OK);
    ASSERT_EQ(Write(2, 2, pri), CDIP_OK);
    Bytes got;
    ASSERT_EQ(Read(2, 1, &got), CDIP_OK);
    EXPECT_EQ(got, pub);
    EXPECT_EQ(Read(2, 2, &got), int(CDIP_M_E_PARAMETER)) << "the private key is never read";

    Session s(&p_, 2, kPin);
    ASSERT_EQ(s.rc, CDIP_OK);
    Bytes block = RandomBlock(), out(128);
    int n = 0;
    ASSERT_EQ(p_.RSAPriKeyRaw(s.h, nullptr, 0, block.data(), 128, out.data(), &n), CDIP_OK);
    // The key's raw private result must equal OpenSSL's raw private operation with the same key.
    EXPECT_EQ(out, OpenSslRaw(k, block, true));

    // The private-key file keeps the primes (and on "storkey" the CRT parts), not d.
    Bytes file = FileOf(0x0023);
    // File 0x0023 holds p and then q, 64 bytes each. On "storkey" they are followed by dP, dQ and
    // qInv, and then by the bytes 03 01 00 01. Only the first want.size() bytes are compared.
    Bytes want = Bn(k, OSSL_PKEY_PARAM_RSA_FACTOR1, 64);
    Bytes q = Bn(k, OSSL_PKEY_PARAM_RSA_FACTOR2, 64);
    want.insert(want.end(), q.begin(), q.end());
    if (IsStorkey())
        for (const char* name : {OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2,
                                 OSSL_PKEY_PARAM_RSA_COEFFICIENT1}) {
            Bytes part = Bn(k, name, 64);
            want.insert(want.end(), part.begin(), part.end());
        }
    want.insert(want.end(), {0x03, 0x01, 0x00, 0x01});
    EXPECT_EQ(Bytes(file.begin(), file.begin() + long(want.size())), want);

    EVP_PKEY* big = tarn::pki::NewRsaKey(2048);
    // These are refused: a 2048-bit public or private key, a DER too short to be an RSA key, and a
    // null PIN.
    EXPECT_EQ(Write(2, 1, DerOf(tarn::pki::RsaPublicDer(big))), int(CDIP_M_E_PARAMETER));
    EXPECT_EQ(Write(2, 2, DerOf(tarn::pki::RsaPrivateDer(big))), int(CDIP_M_E_PARAMETER));
    EXPECT_EQ(Write(2, 2, Bytes{0x30, 0x03, 0x02, 0x01, 0x00}), int(CDIP_M_E_PARAMETER));
    EXPECT_EQ(Write(2, 2, pri, nullptr), int(CDIP_M_E_PARAMETER));
    EVP_PKEY_free(big);
    EVP_PKEY_free(k);
}

TEST_P(Plugin, ExchangeIsRepeatedOnUnknownInstructionAnswers) {
    Personalise();
    Bytes data = Pattern(20, 9), got;
    ASSERT_EQ(Write(1, 0, data), CDIP_OK);

    // After ten 6E00 answers the plug-in has repeated the same command each time, and the 11th
    // exchange is answered 9000.
    Hook([](vkey::Hooks& h) {
        h.FailNext = 10;
        h.FailSw = 0x6E00;
    });
    ClearTrace();
    ASSERT_EQ(Read(1, 0, &got), CDIP_OK);
    EXPECT_EQ(got, data);
    std::vector<Exchange> t = Trace();
    ASSERT_GE(t.size(), 11u);
    for (int i = 0; i < 11; ++i) EXPECT_EQ(t[size_t(i)].Cmd, t[0].Cmd);
    EXPECT_EQ(t[10].Sw, 0x9000u);

    // Eleven 6D00 answers use up the command and its ten repeats, so the read fails.
    Hook([](vkey::Hooks& h) {
        h.FailNext = 11;
        h.FailSw = 0x6D00;
    });
    ClearTrace();
    EXPECT_EQ(Read(1, 0, &got), int(CDIP_M_E_READ));
    EXPECT_EQ(Trace().size(), 11u) << "one command and ten repeats";

    // Other status words are not repeated.
    Hook([](vkey::Hooks& h) {
        // A 6A82 answer ends the read after one exchange.
        h.FailNext = 1;
        h.FailSw = 0x6A82;
    });
    ClearTrace();
    EXPECT_EQ(Read(1, 0, &got), int(CDIP_M_E_READ));
    EXPECT_EQ(Trace().size(), 1u);
}

TEST_P(Plugin, KeyGenerationPollIsBounded) {
    Personalise();
    Session s(&p_, 1, kPin);
    ASSERT_EQ(s.rc, CDIP_OK);
    // Five busy polls followed by success give 6 poll commands.
    Hook([](vkey::Hooks& h) { h.GenPolls = 5; });
    ClearTrace();
    GenerateOnKey(s);
    std::vector<Exchange> polls = Commands("0000000000");
    ASSERT_EQ(polls.size(), 6u);
    EXPECT_EQ(polls.back().Sw, 0x9000u);
    // Another "busy" answer than 0x6FF0 keeps the poll going as well.
    Hook([](vkey::Hooks& h) {
        // With 6F00 as the busy answer, 3 busy polls give 4 commands.
        h.GenPolls = 3;
        h.GenBusySw = 0x6F00;
    });
    ClearTrace();
    GenerateOnKey(s);
    polls = Commands("0000000000");
    ASSERT_EQ(polls.size(), 4u);
    EXPECT_EQ(polls.front().Sw, 0x6F00u);
    EXPECT_EQ(polls.back().Sw, 0x9000u);

    // With KeyGenTimeout=1 and a key that never finishes, generation gives up after about a
    // second; the 900 ms and 10 s bounds allow for scheduling.
    Conf("KeyGenTimeout=1\r\n");
    Hook([](vkey::Hooks& h) { h.GenNever = 1; });
    unsigned char pub[CDIP_PUBKEY_DER_MAX], pri[CDIP_PRIKEY_DER_MAX];
    int pl = 0, sl = 0;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(p_.GenRSAKeyPair(s.h, 1, 1024, 65537, pub, &pl, pri, &sl), int(CDIP_C_E_GEN_KEYPAIR));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::seconds(10));

    // A timeout that is not a number fails with a file error instead of falling back to a default.
    Conf("KeyGenTimeout=soon\r\n");
    EXPECT_EQ(p_.GenRSAKeyPair(s.h, 1, 1024, 65537, pub, &pl, pri, &sl), int(CDIP_C_E_FILE));
}

// The driver builds hold one process-wide lock for the whole of every export, so even an
// export that needs no key waits for a running one; the driverless build has no lock.
TEST_P(Plugin, DriverBuildsSerialiseTheirExports) {
    Personalise();
    Session s(&p_, 1, kPin);
    ASSERT_EQ(s.rc, CDIP_OK);
    Conf("KeyGenTimeout=1\r\n");
    Hook([](vkey::Hooks& h) { h.GenNever = 1; });
    // Runs a generation that waits about a second for a key that never finishes.
    std::thread slow([&] {
        unsigned char pub[CDIP_PUBKEY_DER_MAX], pri[CDIP_PRIKEY_DER_MAX];
        int pl = 0, sl = 0;
        EXPECT_EQ(p_.GenRSAKeyPair(s.h, 1, 1024, 65537, pub, &pl, pri, &sl),
                  int(CDIP_C_E_GEN_KEYPAIR));
    });
    // The 300 ms head start lets the slow call begin first. A driver build's GetAbility then waits
    // for its lock, while the driverless build returns at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto start = std::chrono::steady_clock::now();
    CdipAbility ab;
    EXPECT_EQ(p_.GetAbility(s.h, &ab), CDIP_OK);
    auto waited = std::chrono::steady_clock::now() - start;
    slow.join();
    if (IsDriverless())
        EXPECT_LT(waited, std::chrono::milliseconds(300));
    else
        EXPECT_GE(waited, std::chrono::milliseconds(300));
}

TEST_P(Plugin, SettingsFileChangesThePersonalisation) {
    Personalise();
    // The key was formatted with the default initial PIN, so naming another one in the settings
    // makes setting area 1 up fail.
    Conf("InitialPin=0102030405060708\r\n");
    EXPECT_EQ(p_.MInit(0, 1, 0, 1, "", kPin), int(CDIP_M_E_INIT)) << "another initial PIN";
    if (IsDriverless()) {
        // On the driverless key, a different LineKey breaks set-up too.
        Conf("LineKey=1111111111111111\r\n");
        EXPECT_EQ(p_.MInit(0, 1, 0, 1, "", kPin), int(CDIP_M_E_INIT)) << "MAC under another key";
    }
    // A key formatted with other constants works under them.
    Conf("TransportKey=00112233 44556677\r\nInitialPin=0102030405060708\r\n");
    // Hex values may contain spaces: "00112233 44556677" is read as 0011223344556677, as the
    // line-key check below shows.
    Personalise("424242");
    EXPECT_EQ(Session(&p_, 1, "424242").rc, CDIP_OK);
    vkey::Card c = Card();
    // Key 0x21 holds InitialPin's bytes.
    const vkey::Key* init = vkey::FindKey(c, 0x21);
    ASSERT_NE(init, nullptr);
    EXPECT_EQ(Bytes(init->Value, init->Value + 8), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    if (IsDriverless()) {
        // With no LineKey setting, key 0x02 takes the transport key's value.
        const vkey::Key* line = vkey::FindKey(c, 0x02);
        ASSERT_NE(line, nullptr);
        EXPECT_EQ(Hex(line->Value, 8), "0011223344556677")
            << "the line key defaults to the transport key";
    }

    // Each of these lines makes formatting fail with a file error.
    for (const char* bad : {"DummyPin1=11\r\n", "InitialPin=zz02030405060708\r\n",
                            "DummyPin2=1122334455667788\r\n", "SetupBlock=00\r\n"}) {
        SCOPED_TRACE(bad);
        Conf(bad);
        EXPECT_EQ(p_.MFormat(0, 0, 1, ""), int(CDIP_M_E_FILE));
    }
}

TEST_P(Plugin, SeveralCallersShareTheKey) {
    Personalise();
    Bytes pub;
    {
        // The key pair is made once, in a session that ends before the concurrent part begins.
        Session s(&p_, 1, kPin);
        ASSERT_EQ(s.rc, CDIP_OK);
        pub = GenerateOnKey(s);
    }
    EVP_PKEY* key = PublicFromDer(pub.data(), int(pub.size()));
    ASSERT_NE(key, nullptr);

    // Another process writes an item while this one signs from four threads.
    pid_t child = fork();
    // The forked child inherits the loaded plug-in and the environment, so it writes to the same
    // key file the parent's threads use.
    ASSERT_GE(child, 0);
    if (child == 0) {
        bool ok = true;
        for (int i = 0; i < 10; ++i) {
            std::string item = "child-" + std::to_string(i);
            // Ten writes go to area 2 kind 0, each replacing the last, so "child-9" remains at the
            // end.
            ok = ok && p_.MWrite(0, 2, 0, 1, "", kPin, 0,
                                 reinterpret_cast<const unsigned char*>(item.data()),
                                 int(item.size())) == CDIP_OK;
        }
        _exit(ok ? 0 : 1);
    }
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    // Four threads, each with its own session, do four private operations apiece, and all 16
    // results must verify with OpenSSL.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            Session s(&p_, 1, kPin);
            if (s.rc != CDIP_OK) return;
            for (int i = 0; i < 4; ++i) {
                Bytes block = RandomBlock(), out(128);
                int n = 0;
                if (p_.RSAPriKeyRaw(s.h, nullptr, 0, block.data(), 128, out.data(), &n) ==
                        CDIP_OK &&
                    OpenSslRaw(key, out, false) == block)
                    ++good;
            }
        });
    for (std::thread& t : threads) t.join();
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(good.load(), 16);
    Bytes got;
    ASSERT_EQ(Read(2, 0, &got), CDIP_OK);
    EXPECT_EQ(std::string(got.begin(), got.end()), "child-9");
    EVP_PKEY_free(key);
}

// The call log of one process: begin, end and error lines, silent exports.
TEST_P(Plugin, CallLogShowsTheShapeOfEveryExport) {
    // Runs in a child so the log holds only these calls. The child changes into the temp folder,
    // where the log files (names starting KR) are written.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (chdir(dir_.path().c_str()) != 0) _exit(2);
        unsetenv("TARN_VKEY_FILE");
        CDIP_HANDLE h = nullptr;
        int state = 0;
        unsigned char buf[CDIP_PUBKEY_DER_MAX];
        int n = 0;
        // Uses a software session, so no key file is needed. GetPubKey and MIsExist on port 3 fail
        // on purpose to produce error lines.
        bool ok = p_.Init(&h, 0, 0, 1, 1, nullptr, "") == CDIP_OK &&
                  p_.ManagerLogin(h, nullptr) == CDIP_OK && p_.CheckSUState(h, &state) == CDIP_OK &&
                  p_.GetPubKey(h, buf, &n) == int(CDIP_C_E_NOSUPPORT) &&
                  p_.MIsExist(3, 1, 1, "") == int(CDIP_M_E_PORT) && p_.End(&h) == CDIP_OK;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::string log;
    DIR* d = opendir(dir_.path().c_str());
    for (dirent* e; d && (e = readdir(d));)
        if (strncmp(e->d_name, "KR", 2) == 0) log += dir_.Read(e->d_name);
    if (d) closedir(d);
    // The expected lines are an opening line, the begin and end of Init, error lines with the
    // return codes, and End's end line.
    const char* want[] = {"cdip_c1 (",
                          "CDIP_C_Init begin.",
                          "CDIP_C_Init end.",
                          "CDIP_C_GetPubKey Error;return code: 0x60060103.",
                          "CDIP_M_IsExist Error;return code: 0x60030001.",
                          "CDIP_C_End end."};
    for (const char* w : want) EXPECT_NE(log.find(w), std::string::npos) << w << "\n" << log;
    // ManagerLogin and CheckSUState write nothing to the log.
    EXPECT_EQ(log.find("ManagerLogin"), std::string::npos) << log;
    EXPECT_EQ(log.find("CheckSUState"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Usbkey, Plugin, testing::ValuesIn(kBuilds),
                         [](const testing::TestParamInfo<Build>& i) { return i.param.Name; });

// ---- "storkey": the area PIN is blocked before it is re-set -------------------------------

class StorkeyInit : public Plugin {};

TEST_P(StorkeyInit, BlocksThePinWithDummyValuesBeforeUnblocking) {
    Personalise();
    auto verifies = [&] {
        // Only the commands that start with this prefix are collected, in trace order.
        std::vector<Exchange> v;
        for (const Exchange& e : Trace())
            if (e.Cmd.rfind("0020001308", 0) == 0) v.push_back(e);
        return v;
    };
    ClearTrace();
    ASSERT_EQ(p_.MInit(0, 1, 0, 1, "", "555555"), CDIP_OK);
    std::vector<Exchange> v = verifies();
    ASSERT_EQ(v.size(), 17u) << "15 tries spent, the blocked answer, then the new PIN";
    // The first 16 of them carry the default first dummy value.
    for (size_t i = 0; i < 16; ++i) EXPECT_EQ(v[i].Cmd.substr(10), "1122334455667788");
    // v[14] is the last try, answered 63C0, and v[15] gets the blocked answer 6983.
    EXPECT_EQ(v[14].Sw, 0x63C0u);
    EXPECT_EQ(v[15].Sw, 0x6983u);
    EXPECT_EQ(v[16].Sw, 0x9000u);
    std::vector<Exchange> all = Trace();
    // Finds the first command starting 802C0012; the exchange just before it must be the 6983
    // answer.
    size_t unblock = 0;
    while (unblock < all.size() && all[unblock].Cmd.rfind("802C0012", 0) != 0) ++unblock;
    ASSERT_LT(unblock, all.size());
    EXPECT_EQ(all[unblock - 1].Sw, 0x6983u) << "unblocked right after blocking";

    // A key that accepts the first dummy value gets the second one.
    unsigned char digest[20];
    // DummyPin1 is set to the first 8 bytes of the SHA-1 of the current PIN, so the first dummy
    // verify is accepted and the plug-in switches to the second dummy value.
    SHA1(reinterpret_cast<const unsigned char*>("555555"), 6, digest);
    Conf("DummyPin1=" + Hex(digest, 8) + "\r\n");
    ClearTrace();
    ASSERT_EQ(p_.MInit(0, 1, 0, 1, "", "666666"), CDIP_OK);
    v = verifies();
    ASSERT_GE(v.size(), 2u);
    EXPECT_EQ(v[0].Sw, 0x9000u);
    EXPECT_EQ(v[1].Cmd.substr(10), "EE22334455667788");
    EXPECT_EQ(Session(&p_, 1, "666666").rc, CDIP_OK);

    // A key that never blocks does not hold the caller forever.
    unsetenv("TARN_USBKEY_CONF");
    // With a key that never blocks, MInit stops after 64 verifies and fails.
    Hook([](vkey::Hooks& h) { h.PinNeverBlocks = 1; });
    ClearTrace();
    EXPECT_EQ(p_.MInit(0, 1, 0, 1, "", "777777"), int(CDIP_M_E_INIT));
    EXPECT_EQ(verifies().size(), 64u);
}

// Runs only for the "storkey" build.
INSTANTIATE_TEST_SUITE_P(Usbkey, StorkeyInit, testing::Values(kBuilds[2]),
                         [](const testing::TestParamInfo<Build>& i) { return i.param.Name; });

}  // namespace
