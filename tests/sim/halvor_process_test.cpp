// halvor-sim as a process on a provisioned folder: a TLS client of its own
// with the gateway's certificate and soft key logs on, asks for transaction
// numbers, sends echo and signed requests and a 5 MiB frame, resets its
// session, uses the server's own services, the fast-transfer and hall ports
// and the control socket. Frames and records are built here by hand.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "engine/pelt.h"
#include "tests/support/procs.h"
#include "tests/support/tempdir.h"
#include "tests/support/text.h"

namespace {

using Clock = std::chrono::steady_clock;

using tarn::test::Bin;
using tarn::test::Pad;
using tarn::test::ReadFile;

// Drives a running halvor-sim over real sockets the way a gateway would. The suite provisions one
// folder, starts one simulator process for all tests, and builds a client SSL_CTX from the
// gateway's certificate and its PIN-decrypted soft key. Each test opens Client links. A message
// goes out through Frame as a 9-byte header (4-byte big-endian body length, a flag byte, 4-byte
// plain length) plus a plain, zlib or gzip body, and comes back through Recv and Expand. Logon,
// transaction-number and request records are padded fixed-width strings, and Ctl speaks to the
// control socket to arm faults and read counters that tests compare before and after.
std::string Dec9(size_t n) {
    char b[16];
    snprintf(b, sizeof b, "%09zu", n);
    return b;
}

// Reads four bytes at off as a big-endian unsigned value, e.g. 00 00 10 01 gives 4097; off + 4
// must not pass the end of s.
uint32_t Be32(const std::string& s, size_t off) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data()) + off;
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// Both lengths are written big-endian around the flag: an 11-byte plain body gives 00 00 00 0B,
// '0', 00 00 00 0B.
std::string Header(uint32_t body_len, char flag, uint32_t plain_len) {
    std::string h(9, '\0');
    for (int i = 0; i < 4; ++i) {
        h[size_t(i)] = char(body_len >> (24 - 8 * i));
        h[size_t(5 + i)] = char(plain_len >> (24 - 8 * i));
    }
    h[4] = flag;
    return h;
}

// A whole server frame by the sending rules: plain up to 4096 bytes, a zlib
// stream up to 16384, above a gzip file image made with gzwrite.
std::string Frame(const std::string& body, const std::string& scratch) {
    // The size bands pick the flag: '0' plain, '1' zlib, '2' gzip. BodyLen is always the bytes
    // sent and PlainLen the original size.
    if (body.size() <= 4096)
        return Header(uint32_t(body.size()), '0', uint32_t(body.size())) + body;
    if (body.size() <= 16384) {
        // compressBound gives the largest size the stream can need; the string is then cut back to
        // the length compress reports.
        uLongf n = compressBound(uLong(body.size()));
        std::string z(n, '\0');
        compress(reinterpret_cast<Bytef*>(&z[0]), &n, reinterpret_cast<const Bytef*>(body.data()),
                 uLong(body.size()));
        z.resize(n);
        return Header(uint32_t(n), '1', uint32_t(body.size())) + z;
    }
    // gzwrite only writes files, so the gzip image goes through the scratch path and is read back
    // whole, header and trailer included, before the file is removed.
    gzFile f = gzopen(scratch.c_str(), "wb");
    gzwrite(f, body.data(), unsigned(body.size()));
    gzclose(f);
    std::string g = ReadFile(scratch);
    unlink(scratch.c_str());
    return Header(uint32_t(g.size()), '2', uint32_t(body.size())) + g;
}

// A client frame read back: its header fields and the expanded body (empty
// with ok == false when the body does not expand to PlainLen).
struct Received {
    bool complete = false, ok = false;
    char flag = 0;
    uint32_t body_len = 0, plain_len = 0;
    std::string body;
};

Received Expand(const std::string& hdr, const std::string& wire, const std::string& scratch) {
    Received r;
    r.complete = true;
    r.body_len = Be32(hdr, 0);
    r.flag = hdr[4];
    r.plain_len = Be32(hdr, 5);
    if (r.flag == '1') {
        // The buffer is one byte larger than PlainLen, so a body that expands to more fails with
        // an error or with n = PlainLen + 1. For lie-plainlen 5 the header says 136 while the body
        // expands to 131, so n = 131 and ok is false.
        r.body.assign(r.plain_len + 1, '\0');
        uLongf n = r.plain_len + 1;
        r.ok =
            uncompress(reinterpret_cast<Bytef*>(&r.body[0]), &n,
                       reinterpret_cast<const Bytef*>(wire.data()), uLong(wire.size())) == Z_OK &&
            n == r.plain_len;
        r.body.resize(r.ok ? n : 0);
    } else if (r.flag == '2') {
        // gzread reads only files, so the wire is written to the scratch path first. Reads come in
        // pieces of at most 2 MiB and stop at PlainLen, at the end of the stream or on an error.
        std::ofstream(scratch, std::ios::binary) << wire;
        gzFile f = gzopen(scratch.c_str(), "rb");
        r.body.assign(r.plain_len, '\0');
        size_t got = 0;
        while (f && got < r.plain_len) {
            int k = gzread(f, &r.body[got], unsigned(std::min<size_t>(r.plain_len - got, 1 << 21)));
            if (k <= 0) break;
            got += size_t(k);
        }
        if (f) gzclose(f);
        unlink(scratch.c_str());
        // ok only when the stream gave exactly PlainLen bytes; a short stream leaves the rest of
        // the body as zero bytes.
        r.ok = got == r.plain_len;
    } else {
        // Any other flag takes the wire as the body without comparing it to PlainLen.
        r.body = wire;
        r.ok = true;
    }
    return r;
}

// Connects to the loopback port with send and receive time-outs of timeout_s seconds, so a silent
// simulator makes a read or write return instead of blocking; gives -1 when connect fails.
int Connect(int port, int timeout_s) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{timeout_s, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Blocking reads and writes with socket time-outs: a TLS link or plain TCP.
class Client {
  public:
    // With a null ctx the link stays plain TCP. A failed TLS handshake also leaves an open plain
    // socket, so up() is true and tls() false, which is why the TLS tests check tls().
    Client(SSL_CTX* ctx, int port, const std::string& scratch) : scratch_(scratch) {
        fd_ = Connect(port, 10);
        if (fd_ < 0 || !ctx) return;
        ssl_ = SSL_new(ctx);
        SSL_set_fd(ssl_, fd_);
        if (SSL_connect(ssl_) != 1) {
            SSL_free(ssl_);
            ssl_ = nullptr;
        }
    }
    ~Client() {
        if (ssl_) SSL_free(ssl_);
        if (fd_ >= 0) close(fd_);
    }
    bool up() const { return fd_ >= 0; }
    // Only the receive time-out changes, so a read can end early while writes keep the 10-second
    // limit.
    void SetTimeout(int seconds) {
        timeval tv{seconds, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    bool tls() const { return ssl_ != nullptr; }

    // Renews the TLS session on the same socket without closing the old one.
    bool Rehandshake(SSL_CTX* ctx) {
        // SSL_set_fd leaves the descriptor for the caller to close, so freeing the old SSL object
        // keeps the TCP link open for the new handshake.
        SSL_free(ssl_);
        ssl_ = SSL_new(ctx);
        SSL_set_fd(ssl_, fd_);
        return SSL_connect(ssl_) == 1;
    }
    bool Write(const std::string& bytes) {
        size_t off = 0;
        while (off < bytes.size()) {
            // SSL_write gets at most 1 MiB per call to fit its int length. Plain sends use
            // MSG_NOSIGNAL so a closed peer gives an error instead of SIGPIPE. A zero or negative
            // result returns false.
            int k = ssl_ ? SSL_write(ssl_, bytes.data() + off,
                                     int(std::min<size_t>(bytes.size() - off, 1 << 20)))
                         : int(send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL));
            if (k <= 0) return false;
            off += size_t(k);
        }
        return true;
    }
    // Reads up to n bytes, fewer when the link ends or times out.
    std::string Read(size_t n) {
        std::string out(n, '\0');
        size_t got = 0;
        while (got < n) {
            int k = ssl_ ? SSL_read(ssl_, &out[got], int(std::min<size_t>(n - got, 1 << 20)))
                         : int(recv(fd_, &out[got], n - got, 0));
            // A time-out or closed link ends the loop, and the string is cut to what arrived, so
            // callers check its size.
            if (k <= 0) break;
            got += size_t(k);
        }
        out.resize(got);
        return out;
    }
    bool Send(const std::string& body) { return Write(Frame(body, scratch_)); }
    // A short header gives a default Received with complete false. A short body keeps complete
    // false but records BodyLen and the bytes that came, which the drop test relies on. Only a
    // whole frame is expanded.
    Received Recv() {
        std::string hdr = Read(9);
        if (hdr.size() < 9) return {};
        std::string wire = Read(Be32(hdr, 0));
        if (wire.size() < Be32(hdr, 0)) {
            Received r;
            r.body_len = Be32(hdr, 0);
            r.body = wire;
            return r;
        }
        return Expand(hdr, wire, scratch_);
    }
    // Empty both when sending fails and when the reply does not expand, so callers check the size
    // of what comes back.
    std::string Ask(const std::string& body) {
        if (!Send(body)) return {};
        Received r = Recv();
        return r.ok ? r.body : std::string();
    }

  private:
    int fd_ = -1;
    SSL* ssl_ = nullptr;
    std::string scratch_;
};

// The records of the logon and request exchanges, field by field.
std::string LogonRecord(const std::string& type, const std::string& gate, const std::string& user,
                        const std::string& password, const std::string& domain = "",
                        const std::string& name = "",
                        const std::string& product = "GATE00011.60.00") {
    // 2 + 8 + 8 + 8 + 16 + 16 + 70 = 128 bytes: type, gateway, user, password, domain, service
    // name and product.
    return type + Pad(gate, 8) + Pad(user, 8) + Pad(password, 8) + Pad(domain, 16) + Pad(name, 16) +
           Pad(product, 70);
}

std::string ReqHead(const std::string& transid, const std::string& domain, const std::string& name,
                    const std::string& type, const std::string& user, size_t datasize,
                    char sigflag) {
    // 126 bytes: transaction number 16, a fixed 10-digit field, domain 16, name 16, type 2, the
    // user twice at 8 each, data size as 9 decimal digits, the signature flag and 40 blanks. With
    // the 2-byte message type in front the head is 128; 11 bytes of data give 000000011.
    return Pad(transid, 16) + Pad("1000000001", 10) + Pad(domain, 16) + Pad(name, 16) +
           Pad(type, 2) + Pad(user, 8) + Pad(user, 8) + Dec9(datasize) + std::string(1, sigflag) +
           Pad("", 40);
}

// Reply fields by offset in the body (message type at 0, head from 2).
struct Reply {
    std::string type, retcode, note, data, sig;
    char sigflag = 0;
    size_t datasize = 0;
};
Reply ParseReply(const std::string& body) {
    Reply r;
    // A body shorter than the 128-byte head gives an empty Reply.
    if (body.size() < 128) return r;
    r.type = body.substr(0, 2);
    // In a reply the bytes from 62 carry the result: retcode 4, data size as 9 digits at 66,
    // signature flag at 75 and a 52-byte note up to 128.
    r.retcode = body.substr(62, 4);
    r.datasize = size_t(atol(body.substr(66, 9).c_str()));
    r.sigflag = body[75];
    r.note = body.substr(76, 52);
    while (!r.note.empty() && r.note.back() == ' ') r.note.pop_back();
    // substr cuts the data to what the body holds; the 128-byte signature is taken only when the
    // body has room for it after the data.
    r.data = body.substr(128, r.datasize);
    if (body.size() >= 128 + r.datasize + 128) r.sig = body.substr(128 + r.datasize, 128);
    return r;
}

class HalvorSimProcess : public ::testing::Test {
  protected:
    // Runs once for the suite: one provisioned folder and one simulator serve every test, so tests
    // read counters as differences from their own start.
    static void SetUpTestSuite() {
        dir_ = new tarn::test::TempDir();
        const std::string root = dir_->path();
        std::string out;
        ASSERT_EQ(tarn::test::RunToEnd({Bin("tarn-provision"), "--dir", root}, &out), 0) << out;
        env_ = tarn::test::ReadEnvFile(root + "/provision.env");
        sim_ = env_["SIM_DIR"];
        ASSERT_FALSE(sim_.empty());
        halvor_ =
            new tarn::test::Process({Bin("halvor-sim"), "--dir", sim_}, {}, root + "/sim.out");
        ASSERT_GT(halvor_->pid(), 0);
        // Waits, with a limit of 20, until status on the control socket answers with a line
        // starting ok, so no test connects before the simulator listens.
        bool ready = tarn::test::WaitFor([] { return Ctl("status").rfind("ok", 0) == 0; }, 20);
        ASSERT_TRUE(ready) << ReadFile(root + "/sim.out");

        // The gateway's identity: its certificate and the soft key, encrypted
        // under the space-padded PIN.
        const std::string soft = env_["GATE_PATH"] + "ssl/soft/";
        std::string der = ReadFile(soft + "signcert.der");
        const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
        gw_cert_ = d2i_X509(nullptr, &p, long(der.size()));
        std::string enc = ReadFile(soft + "signkey.der");
        std::string plain(enc.size(), '\0');
        int n = int(plain.size());
        // n goes in as the size of the output buffer and comes back as the decrypted length that
        // the key is parsed from.
        ASSERT_EQ(
            PELT_PasswordDecrypt(Pad(env_["GATE_PIN"], 8).c_str(),
                                 reinterpret_cast<const unsigned char*>(enc.data()),
                                 int(enc.size()), reinterpret_cast<unsigned char*>(&plain[0]), &n),
            1);
        p = reinterpret_cast<const unsigned char*>(plain.data());
        gw_key_ = d2i_AutoPrivateKey(nullptr, &p, n);
        // The decrypted key bytes are wiped once the key is parsed.
        OPENSSL_cleanse(&plain[0], plain.size());
        ASSERT_NE(gw_cert_, nullptr);
        ASSERT_NE(gw_key_, nullptr);
        FILE* f = fopen((sim_ + "/server.pem").c_str(), "rb");
        ASSERT_NE(f, nullptr);
        server_cert_ = PEM_read_X509(f, nullptr, nullptr, nullptr);
        fclose(f);

        ctx_ = SSL_CTX_new(TLS_client_method());
        // Security level 1 with the matching cipher list. The simulator's certificate is checked
        // against root.pem, and the gateway certificate and key are presented as the client
        // identity.
        SSL_CTX_set_security_level(ctx_, 1);
        SSL_CTX_set_cipher_list(ctx_, "DEFAULT:@SECLEVEL=1");
        SSL_CTX_load_verify_locations(ctx_, (sim_ + "/root.pem").c_str(), nullptr);
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        ASSERT_EQ(SSL_CTX_use_certificate(ctx_, gw_cert_), 1);
        ASSERT_EQ(SSL_CTX_use_PrivateKey(ctx_, gw_key_), 1);
    }

    static void TearDownTestSuite() {
        if (halvor_ && halvor_->pid() > 0) {
            kill(halvor_->pid(), SIGTERM);
            const int status = halvor_->Wait(15);  // the exit code, 128 + a signal that ended it
            // A negative status means no exit within 15 seconds, so the process is killed and the
            // suite fails.
            if (status < 0) {
                halvor_->Kill();
                ADD_FAILURE() << "halvor-sim did not end on SIGTERM";
            } else {
                EXPECT_EQ(status, 0) << "halvor-sim exit status " << status << "\n"
                                     << ReadFile(dir_->path() + "/sim.out");
            }
            // A clean shutdown must also remove control.sock.
            EXPECT_NE(access((sim_ + "/control.sock").c_str(), F_OK), 0)
                << "control socket left behind";
        }
        const ::testing::TestSuite* suite =
            ::testing::UnitTest::GetInstance()->current_test_suite();
        // The simulator's two logs are printed when the suite failed or HALVOR_SIM_SHOW_LOG is
        // set.
        if ((suite && suite->Failed()) || getenv("HALVOR_SIM_SHOW_LOG"))
            printf("--- halvor.log ---\n%s--- requests.log ---\n%s",
                   ReadFile(sim_ + "/halvor.log").c_str(),
                   ReadFile(sim_ + "/requests.log").c_str());
        delete halvor_;
        halvor_ = nullptr;
        SSL_CTX_free(ctx_);
        X509_free(gw_cert_);
        X509_free(server_cert_);
        EVP_PKEY_free(gw_key_);
        ctx_ = nullptr;
        gw_cert_ = server_cert_ = nullptr;
        gw_key_ = nullptr;
        delete dir_;
        dir_ = nullptr;
    }

    // One command on the control socket; its answer line ("" when none).
    static std::string Ctl(const std::string& cmd) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s/control.sock", sim_.c_str());
        timeval tv{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string answer;
        // The command goes out with a newline, and the answer is read a byte at a time up to the
        // first newline, which is not kept. A failed connect or send leaves the answer empty.
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            send(fd, (cmd + "\n").data(), cmd.size() + 1, MSG_NOSIGNAL) > 0) {
            char c;
            while (recv(fd, &c, 1, 0) == 1 && c != '\n') answer += c;
        }
        close(fd);
        return answer;
    }
    // Spaces around the status line let the first and last pairs match " name=". For a status such
    // as "ok links=2 bad_frames=1", the search finds " bad_frames=" and atol starts name.size() +
    // 2 bytes later, giving 1; an absent name gives -1.
    static long Count(const std::string& name) {
        std::string s = " " + Ctl("status") + " ";
        size_t at = s.find(" " + name + "=");
        return at == std::string::npos ? -1 : atol(s.c_str() + at + name.size() + 2);
    }
    static std::string LastRequestLine() {
        std::string log = ReadFile(sim_ + "/requests.log");
        if (!log.empty() && log.back() == '\n') log.pop_back();
        // With a single line rfind gives npos, and npos + 1 wraps to 0, so the whole log is
        // returned.
        return log.substr(log.rfind('\n') + 1);
    }

    // Every Client shares this scratch path for its gzip bodies.
    std::string Scratch() const { return dir_->path() + "/scratch.gz"; }
    std::string Gate() { return env_["GATE_USER"]; }
    std::string Password() { return env_["GATE_PASSWORD"]; }
    int Port(const char* name) { return atoi(env_[name].c_str()); }

    // Logs a new TLS link on; returns the SessionId ("" when refused).
    std::string Logon(Client& c, const std::string& user, const std::string& type = "10",
                      const std::string& domain = "", const std::string& name = "") {
        // A 128-byte logon reply with S at 65 means accepted, and the SessionId is the 8 bytes at
        // 35.
        std::string r = c.Ask(LogonRecord(type, Gate(), user, Password(), domain, name));
        if (r.size() != 128 || r[65] != 'S') return "";
        return r.substr(35, 8);
    }
    std::string TransId(Client& c, const std::string& session, const std::string& name,
                        const std::string& type) {
        // A 128-byte type 22 request: session 8, domain HALVOR 16, service name 16, type 2, 0001
        // and 80 blanks. The answer must be type 23 with 0000 at 10, and the number is its 16
        // bytes at 14.
        std::string r = c.Ask("22" + Pad(session, 8) + Pad("HALVOR", 16) + Pad(name, 16) +
                              Pad(type, 2) + "0001" + Pad("", 80));
        if (r.size() != 128 || r.substr(0, 2) != "23" || r.substr(10, 4) != "0000") return "";
        return r.substr(14, 16);
    }
    std::string Sign(EVP_PKEY* key, const std::string& data) {
        unsigned char sig[256];
        // n goes in as the buffer size and comes back as the signature length.
        size_t n = sizeof sig;
        EVP_MD_CTX* m = EVP_MD_CTX_new();
        EVP_DigestSignInit(m, nullptr, EVP_sha256(), nullptr, key);
        EVP_DigestSign(m, sig, &n, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size());
        EVP_MD_CTX_free(m);
        return std::string(reinterpret_cast<char*>(sig), n);
    }
    bool VerifyByServer(const std::string& data, const std::string& sig) {
        EVP_MD_CTX* m = EVP_MD_CTX_new();
        // Checks with the public key of the simulator's server.pem certificate.
        bool ok =
            EVP_DigestVerifyInit(m, nullptr, EVP_sha256(), nullptr,
                                 X509_get0_pubkey(server_cert_)) == 1 &&
            EVP_DigestVerify(m, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
        EVP_MD_CTX_free(m);
        // The error queue is cleared so a failed check leaves no error behind for later OpenSSL
        // calls on the links.
        ERR_clear_error();
        return ok;
    }

    // Suite-wide state is set in SetUpTestSuite and freed in TearDownTestSuite. env_ holds
    // provision.env's keys, among them SIM_DIR, GATE_PATH, GATE_PIN, the gateway user and
    // password, and the ports.
    static tarn::test::TempDir* dir_;
    static std::map<std::string, std::string> env_;
    static std::string sim_;
    static tarn::test::Process* halvor_;  // the simulator
    static SSL_CTX* ctx_;
    static X509 *gw_cert_, *server_cert_;
    static EVP_PKEY* gw_key_;
};
tarn::test::TempDir* HalvorSimProcess::dir_ = nullptr;
std::map<std::string, std::string> HalvorSimProcess::env_;
std::string HalvorSimProcess::sim_;
tarn::test::Process* HalvorSimProcess::halvor_ = nullptr;
SSL_CTX* HalvorSimProcess::ctx_ = nullptr;
X509* HalvorSimProcess::gw_cert_ = nullptr;
X509* HalvorSimProcess::server_cert_ = nullptr;
EVP_PKEY* HalvorSimProcess::gw_key_ = nullptr;

// A null user or password in a case means the gateway's own, and each case uses a new TLS link. An
// accepted logon must also carry an all-digit SessionId.
TEST_F(HalvorSimProcess, LogonChecksTheGatewayAccount) {
    struct Case {
        const char *user, *password;
        char result;
        const char* text;
    } cases[] = {
        {nullptr, nullptr, 'S',
         "0000000001"},  // gateway logon: the address-table version leads the text
        {"OP000001", nullptr, 'S', "0000000001"},   // a session of a directory user
        {nullptr, "wrongpw", 'F', "网关密码错误"},  // wrong gateway password
        {"NOBODY", nullptr, 'F', "用户不存在"},     // a user the master directory lacks
    };
    for (const Case& k : cases) {
        const std::string user = k.user ? k.user : Gate(),
                          password = k.password ? k.password : Password();
        SCOPED_TRACE(user + "/" + password);
        Client c(ctx_, Port("HALVOR_PORT"), Scratch());
        ASSERT_TRUE(c.tls());
        std::string r = c.Ask(LogonRecord("10", Gate(), user, password));
        ASSERT_EQ(r.size(), 128u);
        EXPECT_EQ(r.substr(0, 2), "11");
        EXPECT_EQ(r[65], k.result);
        EXPECT_EQ(r.substr(66, strlen(k.text)), k.text);
        if (k.result == 'S') {
            EXPECT_EQ(r.substr(35, 8).find_first_not_of("0123456789"), std::string::npos);
        }
    }
}

TEST_F(HalvorSimProcess, LogoffPasswordFollowsTheLinkKind) {
    // Counters are read first so the check holds whatever earlier tests logged off.
    const long ok = Count("logoffs"), refused = Count("logoffs_refused");
    {
        Client gw(ctx_, Port("HALVOR_PORT"), Scratch());
        ASSERT_FALSE(Logon(gw, Gate()).empty());
        std::string r = gw.Ask(LogonRecord("12", Gate(), Gate(), Password(), "", "", ""));
        ASSERT_EQ(r.size(), 128u);
        EXPECT_EQ(r[65], 'S');
    }
    {
        Client op(ctx_, Port("HALVOR_PORT"), Scratch());
        ASSERT_FALSE(Logon(op, "OP000001", "10", "", "").empty());
        // A session link logs off with the fixed logoff password, not the gateway's.
        EXPECT_EQ(op.Ask(LogonRecord("12", Gate(), "OP000001", Password(), "", "", ""))[65], 'F');
        EXPECT_EQ(op.Ask(LogonRecord("12", Gate(), "OP000001", "M73916##", "", "", ""))[65], 'S');
    }
    // Two accepted logoffs and one refusal: the gateway link, then the session link once with the
    // gateway password and once with the fixed one.
    EXPECT_EQ(Count("logoffs"), ok + 2);
    EXPECT_EQ(Count("logoffs_refused"), refused + 1);
}

TEST_F(HalvorSimProcess, TransIdAndEchoRequest) {
    Client c(ctx_, Port("HALVOR_PORT"), Scratch());
    const std::string session = Logon(c, "OP000001");
    ASSERT_FALSE(session.empty());
    const std::string transid = TransId(c, session, "ECHO_TEST", "01");
    EXPECT_EQ(transid.size(), 16u);
    EXPECT_EQ(transid.find(' '), std::string::npos);
    // An unknown session 99999999 gets H002 at offset 10.
    std::string bad = c.Ask("22" + Pad("99999999", 8) + Pad("HALVOR", 16) + Pad("X", 16) + "01" +
                            "0001" + Pad("", 80));
    ASSERT_EQ(bad.size(), 128u);
    EXPECT_EQ(bad.substr(10, 4), "H002");

    const std::string data = "hello world";
    Reply r = ParseReply(c.Ask(
        "40" + ReqHead(transid, "BIZ", "ECHO_TEST", "01", "OP000001", data.size(), '0') + data));
    EXPECT_EQ(r.type, "41");
    EXPECT_EQ(r.retcode, "0000");
    EXPECT_EQ(r.sigflag, '0');
    EXPECT_EQ(r.data, data);
    // The log line holds message type, service, signature flag, signature result, data size (11
    // for hello world), transaction number and user.
    const std::string line = LastRequestLine();
    EXPECT_NE(line.find(" 40 ECHO_TEST 0 none 11 " + transid + " OP000001"), std::string::npos)
        << line;
}

TEST_F(HalvorSimProcess, SignedRequestIsVerifiedAndTheReplySigned) {
    // Puts SIG_TEST into signing mode before the request is sent.
    ASSERT_EQ(Ctl("mode SIGN_TEST sign"), "ok mode SIGN_TEST sign");
    Client c(ctx_, Port("HALVOR_PORT"), Scratch());
    ASSERT_FALSE(Logon(c, "OP000001").empty());
    const std::string data = "amount=100";
    const std::string body =
        "40" + ReqHead("T1", "BIZ", "SIGN_TEST", "01", "OP000001", data.size(), '1') + data;
    // The request's signature is appended after the data and covers everything sent before it.
    const std::string whole = c.Ask(body + Sign(gw_key_, body));
    Reply r = ParseReply(whole);
    EXPECT_EQ(r.retcode, "0000");
    ASSERT_EQ(r.sigflag, '1');
    EXPECT_EQ(r.data, data);
    // The signature follows the data and covers the message type, the head and the data.
    ASSERT_EQ(whole.size(), 128 + data.size() + 128);
    EXPECT_TRUE(
        VerifyByServer(whole.substr(0, 128 + data.size()), whole.substr(128 + data.size())));
    // One byte less than what was signed must not verify.
    EXPECT_FALSE(
        VerifyByServer(whole.substr(0, 127 + data.size()), whole.substr(128 + data.size())));
    EXPECT_NE(LastRequestLine().find(" 40 SIGN_TEST 1 ok 10 "), std::string::npos)
        << LastRequestLine();

    // Flipping one bit of a valid signature makes the check fail with H111, logged as bad.
    std::string forged = Sign(gw_key_, body);
    forged[5] = char(forged[5] ^ 1);
    r = ParseReply(c.Ask(body + forged));
    EXPECT_EQ(r.retcode, "H111");
    EXPECT_NE(LastRequestLine().find(" 40 SIGN_TEST 1 bad 10 "), std::string::npos)
        << LastRequestLine();
}

TEST_F(HalvorSimProcess, FiveMiBFrameTravelsBothWays) {
    Client c(ctx_, Port("HALVOR_PORT"), Scratch());
    ASSERT_FALSE(Logon(c, "OP000001").empty());
    // 5 << 20 = 5242880 bytes of i * 31 with a step every 4099 bytes, so the data does not repeat
    // at round block sizes.
    std::string data(5u << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = char((i * 31 + i / 4099) & 0xFF);
    ASSERT_TRUE(
        c.Send("40" + ReqHead("T5", "BIZ", "BIG_ECHO", "01", "OP000001", data.size(), '0') + data));
    Received got = c.Recv();
    ASSERT_TRUE(got.ok);
    // Above 16384 bytes the reply goes as gzip, flag 2, with PlainLen covering the 128-byte head
    // plus the data.
    EXPECT_EQ(got.flag, '2');
    EXPECT_EQ(got.plain_len, 128 + data.size());
    Reply r = ParseReply(got.body);
    EXPECT_EQ(r.retcode, "0000");
    EXPECT_TRUE(r.data == data);
}

TEST_F(HalvorSimProcess, ControlCommandsChangeTheNextReply) {
    Client c(ctx_, Port("HALVOR_PORT"), Scratch());
    ASSERT_FALSE(Logon(c, "OP000001").empty());
    const std::string req =
        "40" + ReqHead("T7", "BIZ", "ECHO_TEST", "01", "OP000001", 3, '0') + "abc";

    // The command-line client: one command, its answer, exit status 0.
    FILE* p =
        popen((Bin("halvor-sim") + " --dir " + sim_ + " --ctl 'corrupt-zlib 41'").c_str(), "r");
    char line[256] = {0};
    ASSERT_NE(fgets(line, sizeof line, p), nullptr);
    EXPECT_EQ(pclose(p), 0);
    EXPECT_STREQ(line, "ok armed corrupt-zlib for 41\n");
    ASSERT_TRUE(c.Send(req));
    Received r = c.Recv();
    EXPECT_TRUE(r.complete);
    // The armed fault sends the 131-byte reply as zlib with flag 1, although Frame's rules would
    // send that size plain, and the stream must fail in Expand.
    EXPECT_EQ(r.flag, '1');
    EXPECT_FALSE(r.ok) << "a corrupt zlib body must not expand";

    ASSERT_EQ(Ctl("lie-plainlen 5 41"), "ok armed lie-plainlen for 41");
    ASSERT_TRUE(c.Send(req));
    r = c.Recv();
    EXPECT_EQ(r.flag, '1');
    // PlainLen is raised by 5 over the real 128 + 3 bytes, so the 131 expanded bytes do not reach
    // 136.
    EXPECT_EQ(r.plain_len, 128u + 3u + 5u);
    EXPECT_FALSE(r.ok) << "the expanded length differs from PlainLen";

    // Logons on new links are refused with this text until the setting is cleared.
    ASSERT_EQ(Ctl("refuse-logon 系统维护").rfind("ok", 0), 0u);
    {
        Client other(ctx_, Port("HALVOR_PORT"), Scratch());
        std::string lr = other.Ask(LogonRecord("10", Gate(), Gate(), Password()));
        ASSERT_EQ(lr.size(), 128u);
        EXPECT_EQ(lr[65], 'F');
        EXPECT_EQ(lr.substr(66, 8), "系统维护");  // GBK, as this file's literals are compiled
    }
    // An unknown command is answered with a line starting error.
    EXPECT_EQ(Ctl("no-such-command").rfind("error", 0), 0u);

    ASSERT_EQ(Ctl("delay 300 41"), "ok delay 300 ms for 41");
    auto start = Clock::now();
    EXPECT_EQ(ParseReply(c.Ask(req)).data, "abc");
    // The reply to message 41 is held back by at least the armed 300 ms.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
    ASSERT_EQ(Ctl("clear"), "ok cleared");

    ASSERT_EQ(Ctl("drop 41"), "ok armed drop for 41");
    ASSERT_TRUE(c.Send(req));
    r = c.Recv();
    // After drop the link closes partway through the reply, so Recv marks it incomplete.
    EXPECT_FALSE(r.complete) << "the link ends in the middle of the frame";
}

// A header that claims more than MaxFrame ends the link before anything is
// allocated for it; the simulator goes on serving.
TEST_F(HalvorSimProcess, OversizedFrameEndsTheLink) {
    const long bad = Count("bad_frames");
    Client c(ctx_, Port("HALVOR_PORT"), Scratch());
    ASSERT_FALSE(Logon(c, "OP000001").empty());
    // 0xFFFFFFF0 as both BodyLen and PlainLen, with no body following.
    ASSERT_TRUE(c.Write(Header(0xFFFFFFF0u, '0', 0xFFFFFFF0u)));
    // A one-byte read comes back empty once the server closes the link.
    EXPECT_TRUE(c.Read(1).empty()) << "the link should close";
    EXPECT_EQ(Count("bad_frames"), bad + 1);
    // A new link logging on another user shows the simulator still serves.
    Client next(ctx_, Port("HALVOR_PORT"), Scratch());
    ASSERT_FALSE(Logon(next, "OP000002").empty());
    // The disconnect command ends a user's links at once.
    EXPECT_EQ(Ctl("disconnect OP000002"), "ok disconnecting 1 link(s)");
    EXPECT_TRUE(next.Read(1).empty());
}

TEST_F(HalvorSimProcess, SessionResetKeepsTheLogon) {
    Client c(ctx_, Port("HALVOR_PORT"), Scratch());
    const std::string session = Logon(c, "OP000001");
    ASSERT_FALSE(session.empty());
    // Message 20 is its 2-byte type and 126 zero bytes; type 21 acknowledges it.
    std::string ack = c.Ask("20" + std::string(126, '\0'));
    ASSERT_EQ(ack.size(), 128u);
    EXPECT_EQ(ack.substr(0, 2), "21");
    // After the new handshake on the same socket, the old SessionId still gets a transaction
    // number.
    ASSERT_TRUE(c.Rehandshake(ctx_));
    EXPECT_EQ(TransId(c, session, "ECHO_TEST", "01").size(), 16u);
}

TEST_F(HalvorSimProcess, OwnServicesAnswerTheGateway) {
    Client c(ctx_, Port("HALVOR_PORT"), Scratch());
    const std::string session = Logon(c, Gate());
    ASSERT_FALSE(session.empty());
    // Each call takes a new transaction number, since each number serves only one request.
    auto manager = [&](const std::string& type, const std::string& data) {
        std::string t = TransId(c, session, "TARN_MANAGER", type);
        return ParseReply(c.Ask(
            "40" + ReqHead(t, "HALVOR", "TARN_MANAGER", type, Gate(), data.size(), '0') + data));
    };
    Reply v = manager("15", Pad(Gate(), 8));
    ASSERT_EQ(v.retcode, "0000");
    ASSERT_EQ(v.data.size(), 28u);
    // 28 bytes: the 8-byte gateway code and the 20-digit directory version, 1 after provisioning.
    EXPECT_EQ(v.data, Pad(Gate(), 8) + "00000000000000000001");

    // Add a user: Lead, gateway, kind 04, operation 01, Name 40, Remark 15, UserCode 8, GroupCode
    // 8, rest blank.
    std::string change = "000001" + Pad(Gate(), 8) + "04" + "01" + Pad("New user", 40) +
                         Pad("", 15) + Pad("OP000077", 8) + Pad("GRP00001", 8) + Pad("", 10) +
                         Pad("", 32) + Pad("", 24) + std::string(1, '\0') +
                         Pad("", 16 + 16 + 2 + 3) + std::string(1, '\0') + Pad("", 8 + 50 + 4 + 40);
    // Running sum: 6+8+2+2 = 18, +40+15 = 73, UserCode and GroupCode to 89, Reference 10 and
    // digest 32 to 131, Extra 24 to 155, a zero byte, 37 blanks to 193, another zero byte, and 102
    // blanks end at 296.
    ASSERT_EQ(change.size(), 296u);
    Reply ch = manager("14", change);
    ASSERT_EQ(ch.retcode, "0000");
    // 340 bytes: the 296-byte change echoed, 0000 as its result at 296, then 40 more bytes not
    // checked here.
    ASSERT_EQ(ch.data.size(), 340u);
    EXPECT_EQ(ch.data.substr(0, 296), change);
    EXPECT_EQ(ch.data.substr(296, 4), "0000");
    // The accepted change moves the version from 1 to 2.
    EXPECT_EQ(manager("15", Pad(Gate(), 8)).data.substr(8), "00000000000000000002");
    Reply all = manager("13", Pad(Gate(), 8));
    // Type 13 returns whole 288-byte records, one of them for the new user.
    ASSERT_EQ(all.data.size() % 288, 0u);
    EXPECT_NE(all.data.find("OP000077"), std::string::npos);

    // One piece of the address table from the bulletin file service.
    const std::string name = "Config\\address.conf";
    std::string wide;
    // Each ASCII byte followed by a zero byte gives its UTF-16LE form, 38 bytes for this
    // 19-character name.
    for (char ch2 : name) wide += std::string(1, ch2) + std::string(1, '\0');
    // The first byte holds that 38, then come a zero byte, two 4-byte zero fields and one more
    // 4-byte field: 14 bytes ahead of the name.
    std::string req = std::string(1, char(wide.size())) + std::string(1, '\0') +
                      std::string(4, '\0') + std::string(4, '\0') +
                      std::string("\x00\x00\x3c\x00", 4) + wide;
    std::string t = TransId(c, session, "FTP_A_BULLET", "04");
    Reply piece = ParseReply(
        c.Ask("40" + ReqHead(t, "HALVOR", "FTP_A_BULLET", "04", Gate(), req.size(), '0') + req));
    ASSERT_EQ(piece.retcode, "0000");
    const std::string table = ReadFile(sim_ + "/files/Config/address.conf");
    ASSERT_FALSE(table.empty());
    // The data repeats a 14-byte head and the name, then the whole file, with the file's length
    // big-endian at offset 10.
    ASSERT_EQ(piece.data.size(), 14 + wide.size() + table.size());
    EXPECT_EQ(Be32(piece.data, 10), table.size());
    EXPECT_EQ(piece.data.substr(14 + wide.size()), table);
    // Each transaction number serves once.
    Reply again = ParseReply(
        c.Ask("40" + ReqHead(t, "HALVOR", "FTP_A_BULLET", "04", Gate(), req.size(), '0') + req));
    EXPECT_EQ(again.retcode, "H002");
}

TEST_F(HalvorSimProcess, FastPortEchoesAndSendsFramesOfAnySize) {
    // A null ctx keeps this link plain TCP.
    Client c(nullptr, Port("SIM_FAST_PORT"), Scratch());
    ASSERT_TRUE(c.up());
    std::string frame = std::string(100, 'f');
    // 100 bytes go plain with flag 0 and must come back unchanged.
    ASSERT_EQ(c.Ask(frame), frame);
    // 3145728 bytes, 3 MiB, queued on the one open fast link, each byte i % 251.
    ASSERT_EQ(Ctl("fast-send 3145728 plain").rfind("ok queued on 1", 0), 0u);
    Received r = c.Recv();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.flag, '0');
    ASSERT_EQ(r.body.size(), 3145728u);
    bool pattern = true;
    for (size_t i = 0; i < r.body.size(); ++i) pattern = pattern && uint8_t(r.body[i]) == i % 251;
    EXPECT_TRUE(pattern);
    ASSERT_EQ(Ctl("fast-cut").rfind("ok", 0), 0u);
    // A 1-second receive time-out makes the read end after the partial header.
    c.SetTimeout(1);
    std::string part = c.Read(9);  // four header bytes, then silence until the read times out
    EXPECT_EQ(part.size(), 4u);
}

TEST_F(HalvorSimProcess, PushedRequestReachesTheServiceSession) {
    Client svc(ctx_, Port("HALVOR_PORT"), Scratch());
    // Logon type 14 opens a service session for SV000001 on SVCDOM/DEMO_SERVICE and is answered
    // with type 15.
    std::string r = svc.Ask(LogonRecord("14", Gate(), "SV000001", Password(), "SVCDOM",
                                        "DEMO_SERVICE", "SVCPROG 1.00.00"));
    ASSERT_EQ(r.size(), 128u);
    EXPECT_EQ(r.substr(0, 2), "15");
    ASSERT_EQ(r[65], 'S');
    const std::string answer = Ctl("push SV000001 40 1 ping");
    ASSERT_EQ(answer.rfind("ok pushed ", 0), 0u) << answer;
    // The answer starts with "ok pushed " (10 characters), followed by the 16-byte transaction
    // number.
    const std::string transid = answer.substr(10, 16);
    Received got = svc.Recv();
    ASSERT_TRUE(got.ok);
    // 128-byte head, the 4 bytes of ping, then a 128-byte server signature over the first 132
    // bytes.
    ASSERT_EQ(got.body.size(), 128u + 4u + 128u);
    EXPECT_EQ(got.body.substr(0, 2), "40");
    EXPECT_EQ(got.body.substr(2, 16), transid);
    // The service name sits at 2 + 16 + 10 + 16 = 44.
    EXPECT_EQ(got.body.substr(44, 16), Pad("DEMO_SERVICE", 16));
    EXPECT_TRUE(VerifyByServer(got.body.substr(0, 132), got.body.substr(132)));

    // The service program's reply is taken and logged, not answered.
    std::string rep =
        "41" + transid + got.body.substr(18, 44) + "0000" + Dec9(4) + "0" + Pad("", 52) + "pong";
    // The reply reuses bytes 18 to 61 of the push, then 0000, size 000000004, flag 0 and a 52-byte
    // blank note: 128 bytes ahead of pong.
    ASSERT_TRUE(svc.Send(rep));
    std::string line;
    // Nothing answers the reply, so the test polls requests.log every 50 ms for up to 5 seconds.
    for (auto end = Clock::now() + std::chrono::seconds(5); Clock::now() < end;
         std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
        line = LastRequestLine();
        if (line.find(" 41 ") != std::string::npos) break;
    }
    EXPECT_NE(line.find(" 41 DEMO_SERVICE 0 none 4 " + transid + " SV000001"), std::string::npos)
        << line;
}

TEST_F(HalvorSimProcess, HallAnswersHttpsRequests) {
    Client c(ctx_, Port("HALL_PORT"), Scratch());
    ASSERT_TRUE(c.tls());
    // Under HTTP/1.0 the server closes the link after the answer, so Read returns once the link
    // ends.
    ASSERT_TRUE(c.Write("GET /bytes/1000 HTTP/1.0\r\nHost: hall\r\n\r\n"));
    std::string reply = c.Read(1 << 16);
    EXPECT_EQ(reply.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << reply.substr(0, 100);
    EXPECT_NE(reply.find("Content-Length: 1000\r\n"), std::string::npos);
    // Everything after the blank line is the 1000-byte body.
    EXPECT_EQ(reply.size() - reply.find("\r\n\r\n") - 4, 1000u);
}

}  // namespace
