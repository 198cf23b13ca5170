// tarn-provision: builds a complete, working demo installation in one folder:
// registry file, gate path tree, demo CA with gateway and server certificates,
// PIN file, encrypted soft key, device configuration, address table, the
// simulator's folder, and provision.env for tools and tests.
#include <getopt.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/pelt.h"
#include "gateway/core/ptrlist.h"
#include "gateway/directory/sync.h"
#include "gateway/directory/tables.h"
#include "platform/fileio.h"
#include "platform/registry.h"
#include "sim/demo/demo_directory.h"
#include "tools/provision/pki.h"

namespace {

const char kUsage[] =
    "usage: tarn-provision --dir DIR [--gate-user CODE] [--gate-password PW] [--pin PIN]\n"
    "                      [--device-lib PATH] [--force]\n"
    "Makes a complete demo installation in DIR and writes DIR/provision.env.\n"
    "  --gate-user       gateway user code, also the certificate owner (default TG000001)\n"
    "  --gate-password   gateway password on the central server (default gate1234)\n"
    "  --pin             gateway PIN: unlocks the PIN file, soft key and tables (default 12345678)\n"
    "  --device-lib      soft device plug-in (default: libplug_soft.so in ../lib or ../lib/tarngate\n"
    "                    beside this program)\n"
    "  --force           replace an existing installation in DIR\n";

const char kPinCheck[] = "TARN-GATE-PIN!";

struct Options {
    std::string dir, gate_user = "TG000001", gate_password = "gate1234", pin = "12345678", device_lib;
    bool force = false;
};

[[noreturn]] void Die(const std::string& why) {
    fprintf(stderr, "tarn-provision: %s\n", why.c_str());
    exit(1);
}

void Write(const std::string& path, const std::string& data, int mode = 0644) {
    if (tarn::WriteFileAtomic(path, data, mode) != 0) Die(path + ": " + strerror(errno));
}

void Dirs(const std::string& path) {
    if (tarn::MakeDirs(path) != 0) Die(path + ": cannot create folder");
}

// Space-pads a credential to the 8 characters the gateway uses.
std::string Pad8(const std::string& s) {
    std::string out = s.substr(0, 8);
    out.resize(8, ' ');
    return out;
}

bool PortFree(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// The first port the system hands out for outgoing connections: listening ports
// are chosen below it, so an outgoing connection can never take one of them.
int EphemeralLow() {
    FILE* f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r");
    int low = 32768, high = 60999;
    if (f) {
        if (fscanf(f, "%d %d", &low, &high) != 2) low = 32768;
        fclose(f);
    }
    return low > 12000 ? low : 32768;
}

// A run of `count` consecutive free ports, none of them in `taken`.
int FreePorts(int count, std::vector<int>* taken) {
    const int low = 10000, span = EphemeralLow() - low - count;
    for (int tries = 0; tries < 2000; ++tries) {
        unsigned r;
        RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r);
        int base = low + int(r % unsigned(span));
        bool ok = true;
        for (int i = 0; i < count && ok; ++i) {
            for (int t : *taken) ok = ok && t != base + i;
            ok = ok && PortFree(base + i);
        }
        if (ok) {
            for (int i = 0; i < count; ++i) taken->push_back(base + i);
            return base;
        }
    }
    Die("no free loopback ports");
}

std::string ProgramDir() {
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return ".";
    exe[n] = '\0';
    std::string p(exe);
    return p.substr(0, p.find_last_of('/'));
}

std::string PasswordEncrypt(const std::string& pin8, const std::string& plain) {
    std::vector<unsigned char> out(plain.size() + PELT_PW_OVERHEAD);
    int n = int(out.size());
    if (PELT_PasswordEncrypt(pin8.c_str(), reinterpret_cast<const unsigned char*>(plain.data()), int(plain.size()),
                             out.data(), &n) != 1)
        Die("password encryption failed");
    return std::string(reinterpret_cast<char*>(out.data()), size_t(n));
}

void SetReg(tarn::RegKey& key, const char* name, const std::string& value) {
    std::string err;
    if (key.SetString(name, value.c_str(), &err) != tarn::kRegOk) Die(err);
}
void SetReg(tarn::RegKey& key, const char* name, int value) {
    std::string err;
    if (key.SetDword(name, uint32_t(value), &err) != tarn::kRegOk) Die(err);
}

// Fills a text field with the text cut and space-padded to its width.
template <size_t N>
void Field(char (&f)[N], const std::string& text) {
    snprintf(f, N, "%-*.*s", int(N - 1), int(N - 1), text.c_str());
}

// A raw one-byte field: the value's first byte, a zero byte when it is empty.
char RawField(const std::string& value) {
    return value.empty() ? '\0' : value[0];
}

// One seed record of gateway `gate_user` in the form a record of the server's
// copy has once the gateway has read it from a download (text fields padded to
// their widths, raw fields one byte). Allocated with calloc; nullptr when out
// of memory.
tarn::ServerUserRecord* ServerRecord(const demo::SeedRecord& s, const std::string& gate_user) {
    auto* r = static_cast<tarn::ServerUserRecord*>(calloc(1, sizeof(tarn::ServerUserRecord)));
    if (!r) return nullptr;
    Field(r->Unused, gate_user);
    Field(r->RecordKind, s.kind);
    Field(r->Name, s.Get("Name"));
    Field(r->Remark, s.Get("Remark"));
    Field(r->UserCode, s.Get("UserCode"));
    Field(r->GroupCode, s.Get("GroupCode"));
    Field(r->Reference, s.Get("Reference"));
    Field(r->PasswordDigest, s.Get("PasswordDigest"));
    Field(r->Extra1, s.Get("Extra1"));
    Field(r->Extra2, s.Get("Extra2"));
    Field(r->Extra3, s.Get("Extra3"));
    r->Mark = RawField(s.Get("Mark"));
    Field(r->ServiceDomain, s.Get("ServiceDomain"));
    Field(r->ServiceName, s.Get("ServiceName"));
    Field(r->ServiceType, s.Get("ServiceType"));
    Field(r->Option, s.Get("Option"));
    r->Level = RawField(s.Get("Level"));
    Field(r->Folder, s.Get("Folder"));
    Field(r->FileMask, s.Get("FileMask"));
    Field(r->OpFlags, s.Get("OpFlags"));
    Field(r->Tail, "");
    return r;
}

// The gateway's six table files, enciphered with the PIN, and its version file:
// the server's first copy of the demo directory. The records come from the same
// seed as the simulator's master copy and are sorted into table records by the
// gateway's own download step, so the version file names the copy the tables
// really hold and a later download of that version changes no record.
void WriteLocalDirectory(const std::string& gate, const std::string& pin8,
                         const std::string& gate_user, const std::string& seed_text) {
    std::vector<demo::SeedRecord> seed;
    std::string err;
    if (!demo::ExpandSeed(seed_text, "the demo directory", &seed, &err)) Die(err);
    // A download lists the server's records newest first.
    tarn::PTRLIST* copy = tarn::NewPtrList();
    tarn::PTRLIST* lists[tarn::kTableCount] = {};
    bool made = copy != nullptr;
    for (size_t i = 0; made && i < seed.size(); ++i) {
        tarn::ServerUserRecord* r = ServerRecord(seed[i], gate_user);
        made = r && copy->ops->AddHead(copy, r);
        if (!made) free(r);
    }
    for (int t = 0; t < tarn::kTableCount; ++t)
        made = (lists[t] = tarn::NewTableList(tarn::TableId(t))) && made;
    made = made && tarn::SortServerRecords(copy, lists, nullptr);
    tarn::UserDirectory* dir = made ? tarn::NewUserDirectory(gate.c_str()) : nullptr;
    if (!dir) Die("out of memory");
    tarn::TableKey key;
    tarn::MakeTableKey(pin8.c_str(), &key);
    for (tarn::TableId t : tarn::kTableLoadOrder) {
        const int count = lists[t]->ops->GetCount(lists[t]);
        const int rc = tarn::SaveTableList(dir, t, lists[t], key);
        // An empty rights table reports -1 although its empty file is written.
        const std::string path = tarn::TablePath(dir, t);
        if (count > 0 ? rc != count : access(path.c_str(), F_OK) != 0)
            Die(path + ": cannot write the table");
    }
    OPENSSL_cleanse(&key, sizeof key);
    // Written after the tables, as a download writes it.
    if (tarn::WriteFileAtomic(gate + "Data/UserInfo_Version.dat",
                              demo::InfoVersionText(demo::kFirstInfoVersion), 0600) != 0)
        Die("cannot write the directory version file");
    for (tarn::PTRLIST* l : lists) tarn::DeletePtrList(l, tarn::kPtrListFreeItems);
    tarn::DeletePtrList(copy, tarn::kPtrListFreeItems);
    tarn::FreeUserDirectory(dir);
}

std::string Quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    static const option longopts[] = {{"dir", required_argument, nullptr, 'd'},
                                      {"gate-user", required_argument, nullptr, 'u'},
                                      {"gate-password", required_argument, nullptr, 'p'},
                                      {"pin", required_argument, nullptr, 'n'},
                                      {"device-lib", required_argument, nullptr, 'l'},
                                      {"force", no_argument, nullptr, 'f'},
                                      {"help", no_argument, nullptr, 'h'},
                                      {nullptr, 0, nullptr, 0}};
    int c;
    while ((c = getopt_long(argc, argv, "d:u:p:n:l:fh", longopts, nullptr)) != -1) {
        switch (c) {
        case 'd': o.dir = optarg; break;
        case 'u': o.gate_user = optarg; break;
        case 'p': o.gate_password = optarg; break;
        case 'n': o.pin = optarg; break;
        case 'l': o.device_lib = optarg; break;
        case 'f': o.force = true; break;
        case 'h': fputs(kUsage, stdout); return 0;
        default: fputs(kUsage, stderr); return 2;
        }
    }
    if (o.dir.empty()) {
        fputs(kUsage, stderr);
        return 2;
    }
    if (o.gate_user.empty() || o.gate_user.size() > 8 || o.gate_user.find_first_of(" \t'\"\\") != std::string::npos)
        Die("--gate-user must be 1 to 8 characters without blanks or quotes");
    if (o.pin.empty() || o.pin.size() > 8) Die("--pin must be 1 to 8 characters");
    if (o.gate_password.empty() || o.gate_password.size() > 8) Die("--gate-password must be 1 to 8 characters");
    while (o.dir.size() > 1 && o.dir.back() == '/') o.dir.pop_back();
    Dirs(o.dir);
    char real[PATH_MAX];
    if (!realpath(o.dir.c_str(), real)) Die(o.dir + ": " + strerror(errno));
    const std::string root = real;
    if (access((root + "/provision.env").c_str(), F_OK) == 0 && !o.force)
        Die(root + " already holds an installation (provision.env); use --force to replace it");
    if (o.device_lib.empty()) {
        // A build tree keeps the plug-ins in lib/, an installed package in lib/tarngate/.
        o.device_lib = ProgramDir() + "/../lib/libplug_soft.so";
        const std::string packaged = ProgramDir() + "/../lib/tarngate/libplug_soft.so";
        if (access(o.device_lib.c_str(), F_OK) != 0 && access(packaged.c_str(), F_OK) == 0) o.device_lib = packaged;
    }
    char lib_real[PATH_MAX];
    if (realpath(o.device_lib.c_str(), lib_real)) o.device_lib = lib_real;

    const std::string gate = root + "/Tarn2000/", sim = root + "/sim", ca_dir = root + "/ca";
    for (const char* d : {"Log", "Data", "Public/Config", "GateLog", "localpub", "ssl/soft"}) Dirs(gate + d);
    Dirs(sim);
    Dirs(ca_dir);
    chmod(ca_dir.c_str(), 0700);

    // Demo PKI: a root of the new kind (long serials), the gateway's certificate
    // owned by its user code, and the central server's certificate.
    EVP_PKEY* ca_key = tarn::pki::NewRsaKey(2048);
    EVP_PKEY* gw_key = tarn::pki::NewRsaKey(1024);
    EVP_PKEY* srv_key = tarn::pki::NewRsaKey(1024);
    if (!ca_key || !gw_key || !srv_key) Die("key generation failed");
    X509* ca = tarn::pki::IssueCert({.common_name = "TARN Demo Root CA", .ca = true}, ca_key, nullptr, nullptr);
    X509* gw = tarn::pki::IssueCert({.common_name = o.gate_user}, gw_key, ca, ca_key);
    X509* srv = tarn::pki::IssueCert({.common_name = "HALVOR", .server = true}, srv_key, ca, ca_key);
    if (!ca || !gw || !srv) Die("certificate issue failed");

    const std::string pin8 = Pad8(o.pin);
    Write(gate + "ssl/soft/signcert.der", tarn::pki::CertDer(gw));
    Write(gate + "ssl/soft/root.der", tarn::pki::CertDer(ca));
    Write(gate + "ssl/soft/signkey.der", PasswordEncrypt(pin8, tarn::pki::RsaPrivateDer(gw_key)), 0600);
    Write(gate + "Data/GatePin.dat", PasswordEncrypt(pin8, kPinCheck), 0600);
    // One seed of the demo directory: the simulator's master copy starts from
    // it, and the gateway's tables are that copy before the first start-up.
    const std::string seed = demo::DemoSeedText();
    WriteLocalDirectory(gate, pin8, o.gate_user, seed);
    Write(gate + "localpub/cdip.conf",
          "[Default]\r\ndevice=soft\r\n\r\n[soft]\r\nDevLib=" + o.device_lib +
              "\r\nDevNum=1\r\nInitDevType=1\r\nPriKeyFromFile=1\r\nSaveCertEnabled=0\r\n");
    Write(ca_dir + "/root.pem", tarn::pki::CertPem(ca));
    Write(ca_dir + "/root.key", tarn::pki::PrivatePem(ca_key), 0600);

    // Ports: the client port and the two beside it, fast transfer, and the
    // simulator's server, fast-transfer and hall ports.
    std::vector<int> taken;
    const int gate_port = FreePorts(3, &taken), fast_port = FreePorts(1, &taken), halvor_port = FreePorts(1, &taken),
              sim_fast_port = FreePorts(1, &taken), hall_port = FreePorts(1, &taken);

    const std::string registry = root + "/registry.reg";
    unlink(registry.c_str());
    tarn::RegKey key;
    std::string err;
    if (key.Open(registry, "SOFTWARE\\TARN2000", true, &err) != tarn::kRegOk) Die(err);
    SetReg(key, "HalvorIp", "127.0.0.1");
    SetReg(key, "HalvorPort", halvor_port);
    SetReg(key, "GatePath", gate);
    SetReg(key, "GatePort", gate_port);
    SetReg(key, "FastFTPPort", fast_port);
    SetReg(key, "SslType", 0);
    SetReg(key, "DialUpName", "GateDialup");
    SetReg(key, "NetType", 3);
    SetReg(key, "ProxyType", 0);
    SetReg(key, "AddressFile", "address.conf");
    SetReg(key, "ResetTime", 360000);
    SetReg(key, "DisConnectTime", 30);
    SetReg(key, "NoUserTime", 300);
    SetReg(key, "ReGetUserInfoTime", 600);
    SetReg(key, "ExtFtpRight", "0");
    SetReg(key, "GateConfigVersion", "0000000000");
    SetReg(key, "WGXT0001", "1.60.00");
    chmod(registry.c_str(), 0600);

    auto section = [](const char* name, const std::string& entry) {
        return std::string("[") + name + "]\r\nNUMBER=1\r\ns1=" + entry + "\r\n";
    };
    const std::string halvor = "127.0.0.1/" + std::to_string(halvor_port);
    Write(gate + "Public/Config/address.conf",
          section("InternetClient", halvor) + section("InternetClient_new", halvor) + section("InternetServer", halvor) +
              section("InternetFastFTP", "127.0.0.1/" + std::to_string(sim_fast_port)) +
              section("WSYYT_InternetClient", "127.0.0.1/" + std::to_string(hall_port)));
    // The online-business-hall rights: rights of these services are kept by the
    // central server's hall, not in the local tables.
    Write(gate + "Public/Config/yytqx.conf",
          "[yytqx]\r\nNUMBER=2\r\n\r\n"
          "[yytqx_1]\r\ndomain=WSYYT\r\nname=HALL_QUERY\r\ntype=01\r\ncs=1\r\ndesc=网上营业厅查询\r\n\r\n"
          "[yytqx_2]\r\ndomain=WSYYT\r\nname=HALL_TRADE\r\ntype=02\r\ncs=1\r\ndesc=网上营业厅业务办理\r\n");

    // The simulator's folder: its TLS identity, the CA, its ports, the gateway
    // account and the master directory of demo users, groups and rights.
    Write(sim + "/server.pem", tarn::pki::CertPem(srv));
    Write(sim + "/server.key", tarn::pki::PrivatePem(srv_key), 0600);
    Write(sim + "/root.pem", tarn::pki::CertPem(ca));
    Write(sim + "/halvor.conf",
          "[Server]\r\nListen=127.0.0.1\r\nPort=" + std::to_string(halvor_port) + "\r\nFastPort=" +
              std::to_string(sim_fast_port) + "\r\nHallPort=" + std::to_string(hall_port) +
              "\r\nAddressVersion=0000000001\r\nUserInfoVersion=" + demo::kFirstInfoVersion +
              "\r\nLogoffPassword=M73916##\r\n"
              "AddressFile=address.conf\r\nMaxFrame=1073741824\r\n\r\n[Gateways]\r\n" +
              o.gate_user + "=" + o.gate_password + "\r\n",
          0600);
    Write(sim + "/directory.conf", seed, 0600);

    // Start-up credentials for `tarngate -debug @FILE`: user, password, PIN, device PIN.
    const std::string cred = root + "/credentials";
    Write(cred, o.gate_user + "\n" + o.gate_password + "\n" + o.pin + "\n\n", 0600);

    std::string env;
    auto var = [&](const char* name, const std::string& value) { env += std::string(name) + "=" + Quote(value) + "\n"; };
    var("TARN_ROOT", root);
    var("TARN_REGISTRY", registry);
    var("GATE_PATH", gate);
    var("GATE_USER", o.gate_user);
    var("GATE_PASSWORD", o.gate_password);
    var("GATE_PIN", o.pin);
    var("GATE_PORT", std::to_string(gate_port));
    var("FAST_PORT", std::to_string(fast_port));
    var("HALVOR_PORT", std::to_string(halvor_port));
    var("SIM_FAST_PORT", std::to_string(sim_fast_port));
    var("HALL_PORT", std::to_string(hall_port));
    var("SIM_DIR", sim);
    var("CRED_FILE", cred);
    var("DEMO_USERS", demo::DemoAccountsText());
    Write(root + "/provision.env", env, 0600);

    X509_free(ca);
    X509_free(gw);
    X509_free(srv);
    EVP_PKEY_free(ca_key);
    EVP_PKEY_free(gw_key);
    EVP_PKEY_free(srv_key);
    printf("provisioned %s\n  gateway user %s, client port %d, central server simulator port %d\n"
           "  settings for tools and tests: %s/provision.env\n",
           root.c_str(), o.gate_user.c_str(), gate_port, halvor_port, root.c_str());
    return 0;
}
