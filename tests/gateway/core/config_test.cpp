// Configuration: registry values with their defaults and fallback lines, the
// proxy record, generic string access and the address-table loader.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "gateway/core/util.h"
#include "gateway/core/config.h"
#include "gateway/core/gatelog.h"
#include "tests/support/tempdir.h"

namespace tarn {
namespace {

// The fixture gives each test a temporary root with its own registry file and gate log, set
// through TARN_ROOT and TARN_REGISTRY, so ReadConfig reads and logs only inside that directory.
class ConfigTest : public ::testing::Test {
protected:
    // Console logging is turned off and the Log directory is created before the log opens, so
    // fallback lines reach only the files the tests read back.
    void SetUp() override {
        setenv("TARN_ROOT", dir_.path().c_str(), 1);
        setenv("TARN_REGISTRY", (dir_ / "registry.reg").c_str(), 1);
        SetGateLogConsole(false);
        SetGateLogPath((dir_.path() + "/").c_str());
        mkdir((dir_ / "Log").c_str(), 0755);
        OpenGateLog((dir_ / "Log/TarnGate.log").c_str());
    }
    // Undoes SetUp in reverse order: the log is closed before the console is re-enabled and the
    // environment is cleared.
    void TearDown() override {
        CloseGateLog();
        SetGateLogConsole(true);
        unsetenv("TARN_REGISTRY");
        unsetenv("TARN_ROOT");
    }
    // Writes a .reg text with the header and the single key section, then appends the raw value
    // lines, each of which should end in CRLF. An empty argument leaves the key present but with
    // no values.
    void Registry(const std::string& values) {
        dir_.Write("registry.reg",
                   "Windows Registry Editor Version 5.00\r\n\r\n"
                   "[HKEY_LOCAL_MACHINE\\SOFTWARE\\TARN2000]\r\n" + values);
    }
    // The log file name comes from DateText, so it is taken again at read time rather than cached.
    std::string Log() {
        char date[9];
        DateText(date);
        // Literals of this file are GBK too, so the bytes compare directly.
        return dir_.Read(std::string("Log/Gate") + date + ".log");
    }
    test::TempDir dir_;
};

// With the key present but empty, ReadConfig still returns 1, fills every field with its default,
// and logs one fallback line for each default in the list below.
TEST_F(ConfigTest, EmptyKeyGivesDefaultsAndFallbackLines) {
    Registry("");
    TarnConfig c;
    ASSERT_EQ(ReadConfig(&c), 1);
    EXPECT_STREQ(c.HalvorIp, kDefaultHalvorIpEmpty);
    EXPECT_EQ(c.HalvorPort, 20040);
    // The default GatePath is TARN_ROOT plus Tarn2000 with a trailing separator.
    EXPECT_EQ(std::string(c.GatePath), dir_.path() + "/Tarn2000/");
    EXPECT_EQ(c.GatePort, 8888);
    EXPECT_STREQ(c.DialUpName, "GateDialup");
    EXPECT_STREQ(c.UserName, "remote");
    EXPECT_STREQ(c.Tel, kDefaultTel);
    EXPECT_EQ(c.ResetTime, 360000);
    EXPECT_STREQ(c.AddressFile, "address.conf");
    EXPECT_EQ(c.DisConnectTime, 30);
    EXPECT_EQ(c.NoUserTime, 300);
    EXPECT_EQ(c.NetType, 1);
    EXPECT_EQ(c.ExtFtpRight, '0');
    EXPECT_EQ(c.FastFTPPort, 8021);
    EXPECT_EQ(c.ReGetUserInfoTime, 600);
    EXPECT_EQ(c.ProxyType, 0);
    std::string log = Log();
    for (const char* line : {"读取注册表失败!使用默认配置:HalvorIp!\r\n", "读取注册表失败!使用默认配置HalvorPort!\r\n",
                             "读取注册表失败!使用默认配置:gatepath!\r\n", "读取注册表失败!使用默认配置GatePort!\r\n",
                             "读取注册表失败!使用默认配置:SslType!\r\n", "读取注册表失败!使用默认配置:DialUpName!\r\n",
                             "读取注册表失败!使用默认配置ResetTime!\r\n", "读取注册表失败!使用默认配置:DisConnectTime!\r\n",
                             "读取注册表失败!使用默认配置FastFTPPort!\r\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    // NetType takes its default without a log line, so the log must not name it at all.
    EXPECT_EQ(log.find("NetType"), std::string::npos);  // no fallback line for it
}

TEST_F(ConfigTest, RegistryEdgeCases) {
    // Each value tests one edge: a backslashed path, an empty string, a zero-length binary value,
    // a multi-character flag, and two dwords.
    Registry("\"HalvorIp\"=\"10.1.2.3\"\r\n"
             "\"GatePath\"=\"D:\\\\gw\"\r\n"
             "\"DialUpName\"=\"\"\r\n"
             "\"NetType\"=hex(0):\r\n"
             "\"ExtFtpRight\"=\"1yes\"\r\n"
             "\"GatePort\"=dword:00002328\r\n"
             "\"ReGetUserInfoTime\"=dword:0000003c\r\n");
    TarnConfig c;
    ASSERT_EQ(ReadConfig(&c), 1);
    EXPECT_STREQ(c.HalvorIp, "10.1.2.3");
    EXPECT_EQ(std::string(c.GatePath), dir_.path() + "/gw/");  // separator added
    EXPECT_STREQ(c.DialUpName, "");                            // empty stays empty
    EXPECT_EQ(c.NetType, 1);                                   // zero-length reads as 1
    EXPECT_EQ(c.ExtFtpRight, '1');                             // only the first character counts
    // The dword 00002328 is hex for 9000, and 0000003c is 60, so dwords are read as hexadecimal.
    EXPECT_EQ(c.GatePort, 9000);
    EXPECT_EQ(c.ReGetUserInfoTime, 60);

    // A too long HalvorIp fails its read and falls back with its line.
    Registry("\"HalvorIp\"=\"1234567890123456789012345678901\"\r\n\"NetType\"=dword:00000000\r\n");
    ASSERT_EQ(ReadConfig(&c), 1);
    EXPECT_STREQ(c.HalvorIp, kDefaultHalvorIpEmpty);
    EXPECT_EQ(c.NetType, 0);
}

// A file the parser rejects makes ReadConfig return 0 and set only the basic fields. The rest stay
// zero, as NetType and FastFTPPort show.
TEST_F(ConfigTest, UnreadableKeySetsOnlyTheBasicFields) {
    dir_.Write("registry.reg", "not a registry file\r\n");
    TarnConfig c;
    EXPECT_EQ(ReadConfig(&c), 0);
    EXPECT_STREQ(c.HalvorIp, kDefaultHalvorIpNoKey);
    EXPECT_EQ(std::string(c.GatePath), dir_.path() + "/Tarn2000/");
    EXPECT_EQ(c.GatePort, 8888);
    EXPECT_EQ(c.HalvorPort, 20040);
    EXPECT_EQ(c.ReGetUserInfoTime, 600);
    EXPECT_EQ(c.NetType, 0);
    EXPECT_EQ(c.FastFTPPort, 0);
    EXPECT_NE(Log().find("读取注册表失败!使用默认配置!\r\n"), std::string::npos);
    EXPECT_NE(Log().find("line 1"), std::string::npos);  // the reason names the line
    // The bad file was not replaced.
    EXPECT_EQ(dir_.Read("registry.reg"), "not a registry file\r\n");
}

// The gateway's own values: log retention, certificate warning, metrics port.
// A missing or zero value keeps the default; a MetricsPort that is no port
// leaves the endpoint off with a line that says so.
TEST_F(ConfigTest, LogCertificateAndMetricsValues) {
    // Each case holds registry lines and the expected log retention days, certificate warning days
    // and metrics port.
    struct Case {
        const char* values;
        int keep, warn, metrics;
    } const cases[] = {
        {"", 90, 30, 0},
        {"\"LogKeepDays\"=dword:00000007\r\n\"CertWarnDays\"=dword:0000000e\r\n\"MetricsPort\"=dword:00002382\r\n",
         7, 14, 9090},
        {"\"LogKeepDays\"=dword:00000000\r\n\"CertWarnDays\"=hex(0):\r\n\"MetricsPort\"=dword:00000000\r\n", 90, 30, 0},
        {"\"LogKeepDays\"=dword:ffffffff\r\n\"MetricsPort\"=dword:00010000\r\n", 90, 30, 0},
    };
    // A fresh TarnConfig each round keeps one case's values from leaking into the next.
    for (const Case& k : cases) {
        Registry(k.values);
        TarnConfig c;
        ASSERT_EQ(ReadConfig(&c), 1) << k.values;
        EXPECT_EQ(c.LogKeepDays, k.keep) << k.values;
        EXPECT_EQ(c.CertWarnDays, k.warn) << k.values;
        EXPECT_EQ(c.MetricsPort, k.metrics) << k.values;
    }
    // In the last case, 00010000 is 65536, one past the largest port. MetricsPort therefore stays
    // 0 and writes this line, and the ffffffff retention falls back to 90.
    EXPECT_NE(Log().find("MetricsPort=65536 is not a port"), std::string::npos) << Log();
    // Without a readable key the defaults hold too.
    dir_.Write("registry.reg", "not a registry file\r\n");
    TarnConfig c;
    EXPECT_EQ(ReadConfig(&c), 0);
    EXPECT_EQ(c.LogKeepDays, 90);
    EXPECT_EQ(c.CertWarnDays, 30);
    EXPECT_EQ(c.MetricsPort, 0);
}

// A stand-in cipher for the engine's password decryption: XOR with the key text.
int XorDecrypt(const char* pw, const unsigned char* in, int n, unsigned char* out, int* outlen) {
    // Only two key texts succeed. With any other key the decrypt fails, and ReadProxyConfig must
    // handle that failure.
    if (strcmp(pw, "[kqw]#&^@9!*%") != 0 && strcmp(pw, "other-key") != 0) return 0;
    if (*outlen < n) return 0;  // the output capacity counts, as with the engine
    // The key repeats cyclically, so XOR applied twice gives back the input; Hex below builds the
    // stored text with the same step.
    for (int i = 0; i < n; ++i) out[i] = in[i] ^ (unsigned char)pw[i % strlen(pw)];
    *outlen = n;
    return 1;
}

// Applies the same XOR, then writes two hex digits per byte, lower case unless upper is set; for
// example, "pw" becomes four digits.
std::string Hex(const std::string& plain, const char* key, bool upper = false) {
    std::string out;
    char b[3];
    for (size_t i = 0; i < plain.size(); ++i) {
        snprintf(b, sizeof b, upper ? "%02X" : "%02x", (unsigned char)(plain[i] ^ key[i % strlen(key)]));
        out += b;
    }
    return out;
}

TEST_F(ConfigTest, ProxySettings) {
    // The dword 00000438 is 1080. The password is stored as hex of the XOR with the default key,
    // so ReadProxyConfig must decode the hex and pass that key to the callback.
    Registry("\"ProxyType\"=dword:00000003\r\n\"ProxyHost\"=\"proxy.example.com\"\r\n"
             "\"ProxyPort\"=dword:00000438\r\n\"ProxyUser\"=\"alice\"\r\n"
             "\"ProxyPass\"=\"" + Hex("s3cret", "[kqw]#&^@9!*%") + "\"\r\n");
    ProxyConfig p;
    ASSERT_EQ(ReadProxyConfig(&p, XorDecrypt), 1);
    EXPECT_EQ(p.Type, 3);
    EXPECT_STREQ(p.Host, "proxy.example.com");
    EXPECT_EQ(p.Port, 1080);
    EXPECT_STREQ(p.User, "alice");
    EXPECT_STREQ(p.Pass, "s3cret");

    // The key text is a setting; upper-case hex digits read too.
    Registry("\"ProxyType\"=dword:00000001\r\n\"ProxyKey\"=\"other-key\"\r\n"
             "\"ProxyPass\"=\"" + Hex("pw", "other-key", true) + "\"\r\n");
    ASSERT_EQ(ReadProxyConfig(&p, XorDecrypt), 1);
    EXPECT_STREQ(p.Pass, "pw");

    // Undecryptable text: logged, password empty, the password never logged.
    Registry("\"ProxyType\"=dword:00000001\r\n\"ProxyPass\"=\"zz12\"\r\n");
    ASSERT_EQ(ReadProxyConfig(&p, XorDecrypt), 1);
    EXPECT_STREQ(p.Pass, "");
    EXPECT_NE(Log().find("Decrypt proxy password error!\r\n"), std::string::npos);
    // The password from the first read must not appear anywhere in the log.
    EXPECT_EQ(Log().find("s3cret"), std::string::npos);

    // Type 0 reads nothing else.
    Registry("\"ProxyHost\"=\"h\"\r\n");
    ASSERT_EQ(ReadProxyConfig(&p, XorDecrypt), 1);
    EXPECT_EQ(p.Type, 0);
    EXPECT_STREQ(p.Host, "");
}

TEST_F(ConfigTest, GenericStringReadWrite) {
    Registry("\"Ver\"=\"0000000001\"\r\n\"Empty\"=\"\"\r\n");
    char buf[20] = "untouched";
    unsigned cap = sizeof buf;
    // The result is the stored size including the terminator, 11 for ten digits, and the same size
    // is written back into cap.
    EXPECT_EQ(ReadRegString("Ver", buf, &cap), 11);
    EXPECT_STREQ(buf, "0000000001");
    EXPECT_EQ(cap, 11u);
    strcpy(buf, "untouched");
    cap = 10;  // stored size 11 does not fit
    // When the stored size is larger than cap, the call returns 0 and buf keeps its old text.
    EXPECT_EQ(ReadRegString("Ver", buf, &cap), 0);
    EXPECT_STREQ(buf, "untouched");
    cap = sizeof buf;
    // An empty value and a missing value both return 0 and leave buf untouched.
    EXPECT_EQ(ReadRegString("Empty", buf, &cap), 0);
    EXPECT_EQ(ReadRegString("Missing", buf, &cap), 0);
    EXPECT_STREQ(buf, "untouched");

    // Writing a new value returns 1 and keeps the other values in the file, which the check on Ver
    // confirms.
    EXPECT_EQ(WriteRegString("GateConfigVersion", "2026121301"), 1);
    cap = sizeof buf;
    EXPECT_EQ(ReadRegString("GateConfigVersion", buf, &cap), 11);
    EXPECT_STREQ(buf, "2026121301");
    EXPECT_NE(dir_.Read("registry.reg").find("\"Ver\"=\"0000000001\""), std::string::npos);
}

// Each section has a NUMBER and entries s1 to sN of the form host/port; the chosen section depends
// on net type, purpose and root.
TEST_F(ConfigTest, AddressSections) {
    std::string f = dir_.Write("address.conf",
                               "[InternetClient]\r\nNUMBER=5\r\ns1=10.0.0.1/20040\r\ns2=nohost\r\n"
                               "s3=10.0.0.3/   \r\ns4=\r\ns5=a-very-long-host-name-of-more-than-30.example/7\r\n"
                               "[InternetClient_new]\r\nNUMBER=1\r\ns1=10.9.9.9/1\r\n"
                               "[InternetServer]\r\nNUMBER=2\r\ns2=10.0.0.2/2\r\n"
                               "[InternetFastFTP]\r\nNUMBER=1\r\ns1=10.0.0.5/8021\r\n"
                               "[WSYYT_InternetClient]\r\nNUMBER=1\r\ns1=hall/443\r\n"
                               "[DDNClient]\r\nNUMBER=0\r\ns1=10.0.0.1/1\r\n");
    PTRLIST* l = NewPtrList();
    // Five entries are listed, but s2 has no slash and s4 is empty; both are skipped, which leaves
    // three entries in file order.
    ASSERT_EQ(LoadAddressSection(f.c_str(), 3, kAddrClient, 0, l), 3);
    // Fetches entry i from the list's operation table, first with FindIndex and then with GetAt.
    auto at = [&](int i) { return static_cast<AddressEntry*>(l->ops->GetAt(l, l->ops->FindIndex(l, i))); };
    EXPECT_STREQ(at(0)->Host, "10.0.0.1");
    EXPECT_EQ(at(0)->Port, 20040);
    EXPECT_STREQ(at(1)->Host, "10.0.0.3");  // trailing slash: port 0
    EXPECT_EQ(at(1)->Port, 0);
    // The s5 host is longer than thirty characters, so it is cut to thirty while its port 7 is
    // kept.
    EXPECT_EQ(strlen(at(2)->Host), 30u);
    EXPECT_EQ(at(2)->Port, 7);

    struct {
        int net, purpose, root, count;
        const char* host;
    } cases[] = {{3, kAddrClient, 1, 1, "10.9.9.9"}, {3, kAddrServer, 0, 1, "10.0.0.2"},
                 {3, kAddrFastFTP, 0, 1, "10.0.0.5"}, {3, kAddrHttpRelay, 0, 1, "hall"},
                 {0, kAddrClient, 0, 0, nullptr},     {1, kAddrClient, 0, 0, nullptr},
                 {4, kAddrClient, 0, 0, nullptr}};
    // l is reused, yet at(0) must name the new section's host, so entries from earlier loads do
    // not stay at the front.
    for (auto& c : cases) {
        EXPECT_EQ(LoadAddressSection(f.c_str(), c.net, c.purpose, c.root, l), c.count) << c.net << c.purpose;
        if (c.host) {
            EXPECT_STREQ(at(0)->Host, c.host);
        }
    }
    // A missing file yields 0 entries.
    EXPECT_EQ(LoadAddressSection((dir_ / "none.conf").c_str(), 3, kAddrClient, 0, l), 0);
    // Frees the list together with the entries it owns.
    DeletePtrList(l, kPtrListFreeItems);
}

}  // namespace
}  // namespace tarn
