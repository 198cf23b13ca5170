// A new installation's user directory is the central server's first copy: the
// six table files that tarn-provision writes, deciphered here record by record,
// hold exactly the records that the simulator's master copy starts with, and a
// download forced by removing the version file rewrites them without changing a
// record or what a request is allowed to do.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/pelt.h"
#include "gateway/proto/directory_types.h"
#include "platform/registry.h"
#include "sdk/tarn_client.h"
#include "tests/support/client_frames.h"
#include "tests/support/procs.h"
#include "tests/support/text.h"

namespace tarn::e2e {
namespace {

// The six table files, the length of their records and the kind of the
// server's records each one holds.
struct TableFile {
    const char* file;
    int len;
    const char* kind;
};
constexpr TableFile kTables[] = {{"UserTable.dat", USER_TABLE_LEN, "04"},
                                 {"UserRightTable.dat", USERRIGHTTABLE_LEN, "05"},
                                 {"GroupTable.dat", GROUPTABLE_LEN, "01"},
                                 {"GroupRight.dat", GROUPRIGHTTABLE_LEN, "02"},
                                 {"UserFtpRightTable.dat", FTP_RIGHT_TABLE_LEN, "06"},
                                 {"GroupFtpRight.dat", FTP_RIGHT_TABLE_LEN, "03"}};

using test::FileOpData;
using test::Inode;
using test::ReadFile;

// The plain records of one table file, each deciphered on its own with the
// table key of the gateway PIN (the PIN cut or space-padded to 8 bytes).
std::vector<std::string> PlainRecords(const std::string& data, int len, const std::string& pin) {
    unsigned char block[16];
    const int32_t key_len = 8, alg = PELT_ALG_TABLE;
    memcpy(block, &key_len, 4);
    memcpy(block + 4, &alg, 4);
    std::string key = pin.substr(0, 8);
    key.resize(8, ' ');
    memcpy(block + 8, key.data(), 8);
    EXPECT_EQ(data.size() % size_t(len), 0u) << "a partial record";
    std::vector<std::string> out;
    for (size_t off = 0; off + size_t(len) <= data.size(); off += size_t(len)) {
        std::string plain(size_t(len), '\0');
        int n = len;
        EXPECT_EQ(PELT_Decrypt(PELT_ALG_TABLE, block, 0, 0,
                               reinterpret_cast<const unsigned char*>(data.data()) + off, len,
                               reinterpret_cast<unsigned char*>(plain.data()), &n),
                  1);
        EXPECT_EQ(n, len);
        out.push_back(plain);
    }
    return out;
}

// A text field as a table file holds it: cut to its width, padded with spaces.
std::string Text(const std::string& value, size_t width) {
    std::string out = value.substr(0, width);
    out.resize(width, ' ');
    return out;
}
// A raw field: its one byte, a zero byte when empty.
std::string Raw(const std::string& value) {
    return value.empty() ? std::string(1, '\0') : value.substr(0, 1);
}

// The plain table record that one record of the server's copy stands for. `f`
// holds the fields in the order of the simulator's master file.
std::string TableRecord(const std::string& kind, const std::vector<std::string>& f) {
    enum {
        Name,
        Remark,
        UserCode,
        GroupCode,
        Reference,
        Digest,
        Extra1,
        Extra2,
        Extra3,
        Mark,
        Domain,
        Service,
        Type,
        Option,
        Level,
        Folder,
        Mask,
        Flags
    };
    const std::string extras =
        Text(f[Extra1], 8) + Text(f[Extra2], 8) + Text(f[Extra3], 8) + Raw(f[Mark]);
    if (kind == "04")
        return Text(f[Name], 40) + Text(f[GroupCode], 8) + Text(f[UserCode], 8) +
               Text(f[Reference], 10) + Text(f[Digest], 32) + extras;
    if (kind == "01")
        return Text(f[Name], 40) + Text(f[Remark], 15) + Text(f[GroupCode], 8) +
               Text(f[Reference], 10) + Text(f[Digest], 32) + extras;
    if (kind == "05")
        return Text(f[GroupCode], 8) + Text(f[UserCode], 8) + Text(f[Domain], 16) +
               Text(f[Service], 16) + Text(f[Type], 2) + Text(f[Option], 3) + Raw(f[Level]);
    if (kind == "02")
        return Text(f[GroupCode], 8) + Text(f[Domain], 16) + Text(f[Service], 16) +
               Text(f[Type], 2) + Raw(f[Level]);
    const std::string owner = kind == "06" ? f[UserCode] : f[GroupCode];
    return Text(owner, 8) + Text(f[Folder], 8) + Text(f[Mask], 50) + Text(f[Flags], 4);
}

// One gateway's part of the simulator's master file: the version line and the
// records as plain table records, by kind, in the file's order.
struct MasterCopy {
    std::string version;
    std::map<std::string, std::vector<std::string>> by_kind;
    size_t count = 0;
};

MasterCopy ReadMaster(const std::string& text, const std::string& gate) {
    MasterCopy m;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        if (line.rfind("version=", 0) == 0) {
            m.version = line.substr(8);
            continue;
        }
        std::vector<std::string> cols;
        size_t b = 0;
        for (size_t e; (e = line.find('\t', b)) != std::string::npos; b = e + 1)
            cols.push_back(line.substr(b, e - b));
        cols.push_back(line.substr(b));
        if (cols.size() != 20) {
            ADD_FAILURE() << "master line of " << cols.size() << " fields: " << line;
            continue;
        }
        if (cols[0] != gate) continue;
        const std::vector<std::string> fields(cols.begin() + 2, cols.end());
        if (cols[1] < "01" || cols[1] > "06") continue;  // kinds the tables do not hold
        m.by_kind[cols[1]].push_back(TableRecord(cols[1], fields));
        ++m.count;
    }
    return m;
}

class ProvisionE2E : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_FALSE(inst_.Env("GATE_PORT").empty()) << "provisioning failed"; }
    void TearDown() override {
        if (gate_) {
            EXPECT_EQ(gate_->Stop(60), 0);
            gate_.reset();
        }
        inst_.StopSim();
        test::ExpectNoSanitizerReport(inst_);
    }

    std::string DataPath(const std::string& file) {
        return inst_.Env("GATE_PATH") + "Data/" + file;
    }
    std::string VersionFile() { return ReadFile(DataPath("UserInfo_Version.dat")); }
    // Every table file's bytes, and its records deciphered, by file name.
    std::map<std::string, std::string> Bytes() {
        std::map<std::string, std::string> out;
        for (const TableFile& t : kTables) out[t.file] = ReadFile(DataPath(t.file));
        return out;
    }
    std::map<std::string, std::vector<std::string>> Plain() {
        std::map<std::string, std::vector<std::string>> out;
        for (const TableFile& t : kTables)
            out[t.file] = PlainRecords(ReadFile(DataPath(t.file)), t.len, inst_.Env("GATE_PIN"));
        return out;
    }

    void StartGate() {
        const size_t before = inst_.GateLog().size();
        gate_ = inst_.StartGate();
        ASSERT_TRUE(inst_.WaitGateStarted(60, before)) << inst_.GateLog();
    }
    void StopGate() {
        ASSERT_EQ(gate_->Stop(60), 0);
        gate_.reset();
    }

    // Logs `user` in and sends one business request of `service` (DOMAIN/NAME/TYPE)
    // with `data`: sdk::kOk, sdk::kRefused with the reason in *why, or sdk::kFailed.
    int Request(const std::string& user, const std::string& password, const std::string& domain,
                const std::string& name, const std::string& data, std::string* why) {
        sdk::Client c;
        sdk::ClientOptions o;
        o.port = atoi(inst_.Env("GATE_PORT").c_str());
        o.io_timeout_ms = 20000;
        if (c.Connect(o) != sdk::kOk) return sdk::kFailed;
        sdk::LoginRequest r;
        r.user = user;
        r.password = password;
        sdk::LoginResult lr;
        int rc = c.Login(r, &lr);
        if (rc == sdk::kOk) {
            sdk::Message reply;
            rc = c.Request("40", c.MakeReqHead(domain, name, "01"), sdk::MemoryData(data), &reply);
        }
        *why = c.Error();
        c.Logout();
        return rc;
    }

    Installation inst_;
    std::unique_ptr<Process> gate_;
};

TEST_F(ProvisionE2E, NewTablesHoldExactlyTheServersFirstCopy) {
    // All six files are there, the file-rights tables too, and nothing but
    // provisioning has written them yet.
    for (const TableFile& t : kTables)
        EXPECT_EQ(access(DataPath(t.file).c_str(), F_OK), 0) << t.file;
    const auto tables = Plain();
    const std::string version = VersionFile();

    // The simulator makes its master copy from its seed at its first start.
    inst_.StartSim();
    const MasterCopy master =
        ReadMaster(ReadFile(inst_.Env("SIM_DIR") + "/master.dir"), inst_.Env("GATE_USER"));
    ASSERT_GT(master.count, 0u) << ReadFile(inst_.Env("SIM_DIR") + "/master.dir");
    // The version file names the copy that the tables hold.
    EXPECT_EQ(version, master.version);
    EXPECT_NE(inst_.SimCtl("status").find("userinfo_version=" + version), std::string::npos);

    size_t held = 0;
    for (const TableFile& t : kTables) {
        auto it = master.by_kind.find(t.kind);
        const std::vector<std::string> want =
            it == master.by_kind.end() ? std::vector<std::string>{} : it->second;
        EXPECT_EQ(tables.at(t.file), want) << t.file;
        held += tables.at(t.file).size();
    }
    EXPECT_EQ(held, master.count);

    // Every demo account of provision.env is a user or a group of that copy.
    std::istringstream users(inst_.Env("DEMO_USERS"));
    std::string entry;
    int accounts = 0;
    while (users >> entry) {
        const std::string code = entry.substr(0, entry.find(':'));
        const bool leader = entry.substr(entry.rfind(':') + 1) == "1";
        const std::vector<std::string>& recs =
            tables.at(leader ? "GroupTable.dat" : "UserTable.dat");
        const size_t code_at =
            leader ? 55 : 48;  // GroupCode after Name and Remark, UserCode after Name and GroupCode
        bool found = false;
        for (const std::string& r : recs) found = found || r.substr(code_at, 8) == Text(code, 8);
        EXPECT_TRUE(found) << entry;
        ++accounts;
    }
    EXPECT_GE(accounts, 4);
}

TEST_F(ProvisionE2E, ADownloadForcedByRemovingTheVersionFileChangesNoRecord) {
    // File rights are checked on business requests, so a download that brought
    // other file rights than the installation's would change what passes.
    RegKey key;
    std::string err;
    ASSERT_EQ(key.Open(inst_.Env("TARN_REGISTRY"), "SOFTWARE\\TARN2000", true, &err), kRegOk)
        << err;
    ASSERT_EQ(key.SetString("ExtFtpRight", "1", &err), kRegOk) << err;
    inst_.dir.Write("Tarn2000/Data/ExtRightTable.dat", "FTPDOM\tGETFILE\t01\t1\n");
    inst_.dir.Write("Tarn2000/Data/mailbox.dat", "[MailBox]\r\nNumber=1\r\n1=MB\r\n");

    // The version file names the server's version: this start-up downloads nothing.
    inst_.StartSim();
    const std::string version = VersionFile();
    ASSERT_EQ(version.size(), 20u);
    StartGate();
    const auto bytes = Bytes();
    const auto plain = Plain();
    const ino_t users = Inode(DataPath("UserTable.dat"));
    std::string why;
    EXPECT_EQ(Request("OP000001", "op123456", "FTPDOM", "GETFILE", FileOpData("MB\\a.txt"), &why),
              sdk::kRefused);
    const std::string refusal = why;
    EXPECT_NE(refusal.find("E001"), std::string::npos) << refusal;
    EXPECT_EQ(Request("OP000001", "op123456", "DEMO_DOMAIN", "QUERY", "q", &why), sdk::kOk) << why;
    StopGate();

    // Without the version file the next start-up downloads the server's copy and
    // writes every table anew before it loads them.
    ASSERT_EQ(unlink(DataPath("UserInfo_Version.dat").c_str()), 0);
    StartGate();
    EXPECT_EQ(VersionFile(), version) << inst_.GateLog();
    EXPECT_NE(Inode(DataPath("UserTable.dat")), users) << "the user table was not written again";
    const auto after = Plain();
    for (const TableFile& t : kTables) {
        EXPECT_EQ(after.at(t.file), plain.at(t.file)) << t.file;
        EXPECT_EQ(ReadFile(DataPath(t.file)), bytes.at(t.file)) << t.file;
    }
    EXPECT_EQ(Request("OP000001", "op123456", "FTPDOM", "GETFILE", FileOpData("MB\\a.txt"), &why),
              sdk::kRefused);
    EXPECT_EQ(why, refusal);
    EXPECT_EQ(Request("OP000001", "op123456", "DEMO_DOMAIN", "QUERY", "q", &why), sdk::kOk) << why;
}

}  // namespace
}  // namespace tarn::e2e
