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
#include "gateway/directory/tables.h"
#include "platform/fileio.h"
#include "platform/registry.h"
#include "tools/provision/pki.h"

namespace {

const char kUsage[] =
    "usage: tarn-provision --dir DIR [--gate-user CODE] [--gate-password PW] [--pin PIN]\n"
    "                      [--device-lib PATH] [--force]\n"
    "Makes a complete demo installation in DIR and writes DIR/provision.env.\n"
    "  --gate-user       gateway user code, also the certificate owner (default TG000001)\n"
    "  --gate-password   gateway password on the central server (default gate1234)\n"
    "  --pin             gateway PIN: unlocks the PIN file, soft key and tables (default 12345678)\n"
    "  --device-lib      soft device plug-in (default: libplug_soft.so beside this program's lib/)\n"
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

// HEX32 of a password space-padded to 8 characters: the digest the directory keeps.
std::string Digest8(const std::string& password) {
    std::string p = Pad8(password);
    unsigned char d[16];
    PELT_HASH(PELT_HASH_MD5, reinterpret_cast<const unsigned char*>(p.data()), 8, d, nullptr);
    char hex[33];
    for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", d[i]);
    return hex;
}

template <typename T>
T* NewRecord() {
    return static_cast<T*>(calloc(1, sizeof(T)));
}

// Fills a text field with the text padded to its width (the directory keeps the padding).
template <size_t N>
void Field(char (&f)[N], const std::string& text) {
    snprintf(f, N, "%-*.*s", int(N - 1), int(N - 1), text.c_str());
}

// The gateway's local directory for the demo users, enciphered with the PIN, so
// that operators can log in before the first directory download.
void WriteLocalDirectory(const std::string& gate, const std::string& pin8) {
    tarn::UserDirectory* dir = tarn::NewUserDirectory(gate.c_str());
    auto* g = NewRecord<tarn::GroupRecord>();
    Field(g->Name, "Demo group");
    Field(g->Remark, "");
    Field(g->GroupCode, "GRP00001");
    Field(g->Reference, "");
    Field(g->PasswordDigest, Digest8("gl123456"));
    Field(g->Extra1, "");
    Field(g->Extra2, "");
    Field(g->Extra3, "");
    g->Mark = ' ';
    tarn::AddRecord(dir, tarn::kGroupTable, g);
    auto* gr = NewRecord<tarn::GroupRightRecord>();
    Field(gr->GroupCode, "GRP00001");
    Field(gr->ServiceDomain, "DEMO_DOMAIN");
    Field(gr->ServiceName, "****************");
    Field(gr->ServiceType, "**");
    gr->Level = '1';
    tarn::AddRecord(dir, tarn::kGroupRightTable, gr);
    struct {
        const char *code, *password, *domain, *name, *type;
        char level;
    } users[] = {{"OP000001", "op123456", "*ALL", "****************", "**", '1'},
                 {"OP000002", "op223456", "*ALL", "****************", "**", '1'},
                 {"SV000001", "sv123456", "*ALL", "DEMO_SERVICE", "**", 'S'}};
    for (const auto& u : users) {
        auto* r = NewRecord<tarn::UserRecord>();
        Field(r->Name, std::string("Demo ") + u.code);
        Field(r->GroupCode, "GRP00001");
        Field(r->UserCode, u.code);
        Field(r->Reference, "");
        Field(r->PasswordDigest, Digest8(u.password));
        Field(r->Extra1, "");
        Field(r->Extra2, "");
        Field(r->Extra3, "");
        r->Mark = ' ';
        tarn::AddRecord(dir, tarn::kUserTable, r);
        auto* ur = NewRecord<tarn::UserRightRecord>();
        Field(ur->GroupCode, "GRP00001");
        Field(ur->UserCode, u.code);
        Field(ur->ServiceDomain, u.domain);
        Field(ur->ServiceName, u.name);
        Field(ur->ServiceType, u.type);
        Field(ur->Option, "001");
        ur->Level = u.level;
        tarn::AddRecord(dir, tarn::kUserRightTable, ur);
    }
    tarn::TableKey key;
    tarn::MakeTableKey(pin8.c_str(), &key);
    for (tarn::TableId t : {tarn::kUserTable, tarn::kGroupTable, tarn::kUserRightTable, tarn::kGroupRightTable})
        if (tarn::SaveTable(dir, t, key) < 0) Die("cannot write the local directory tables");
    // The tables are the server's copy of the version the simulator starts with,
    // so the first start-up finds them up to date.
    if (tarn::WriteFileAtomic(gate + "Data/UserInfo_Version.dat", "00000000000000000001", 0600) != 0)
        Die("cannot write the directory version file");
    OPENSSL_cleanse(&key, sizeof key);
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
    if (o.device_lib.empty()) o.device_lib = ProgramDir() + "/../lib/libplug_soft.so";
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
    WriteLocalDirectory(gate, pin8);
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
              "\r\nAddressVersion=0000000001\r\nUserInfoVersion=0000000001\r\nLogoffPassword=M73916##\r\n"
              "AddressFile=address.conf\r\nMaxFrame=1073741824\r\n\r\n[Gateways]\r\n" + o.gate_user + "=" +
              o.gate_password + "\r\n",
          0600);
    // The group leader logs in with the group code and the group's password.
    struct DemoUser {
        const char *code, *password, *group;
        int kind;
    } users[] = {{"OP000001", "op123456", "GRP00001", 0}, {"OP000002", "op223456", "GRP00001", 0},
                 {"GRP00001", "gl123456", "GRP00001", 1}, {"SV000001", "sv123456", "GRP00001", 3}};
    // The group's password is its leader's; the service program may register DEMO_SERVICE.
    std::string directory = "[Groups]\r\nGRP00001=Demo group,gl123456\r\n\r\n[Users]\r\n", demo_users;
    for (const auto& u : users) {
        if (u.kind != 1)
            directory += std::string(u.code) + "=" + u.password + "," + u.group + "," + std::to_string(u.kind) + "\r\n";
        if (!demo_users.empty()) demo_users += ' ';
        demo_users += std::string(u.code) + ":" + u.password + ":" + u.group + ":" + std::to_string(u.kind);
    }
    // The same rights as the local tables above: the group's for DEMO_DOMAIN,
    // every service for the two operators.
    directory += "\r\n[Rights]\r\nGRP00001=DEMO_DOMAIN/****************/**/1\r\nOP000001=**\r\nOP000002=**\r\n"
                 "\r\n[Services]\r\nSV000001=*ALL/DEMO_SERVICE\r\n";
    Write(sim + "/directory.conf", directory, 0600);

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
    var("DEMO_USERS", demo_users);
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
