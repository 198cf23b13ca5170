// Fuzz target: the directory administration requests ("E6" to GATE_MANAGER,
// services OPERATOR_MANAGER and GROUP_MANAGER) with their bodies (operator body,
// group body, file rights), together with the server's answers to the changes
// they report first and to the online-hall requests they make. Each input works
// on a directory of its own.
// Input: a control byte (bits 0-1 session kind: operator, group leader,
// gateway manager; bit 2 GROUP_MANAGER instead of OPERATOR_MANAGER; bit 3
// ExtFtpRight '1'), a byte giving the ServiceType (value % 18, two digits), two
// bytes (network order) giving the length of the request's data, the data, then
// the server's bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "gateway/client/dispatch.h"
#include "gateway/client/session.h"
#include "gateway/proto/wire.h"
#include "gateway/proto/fields.h"
#include "gateway/directory/hall_rights.h"
#include "gateway/directory/tables.h"
#include "gateway/core/config_types.h"
#include "gateway/logs/reqlog.h"
#include "gateway/proto/trans_halv.h"
#include "tests/fuzz/fuzz_directory.h"
#include "tests/fuzz/fuzz_support.h"

using namespace tarn;

namespace {

constexpr unsigned char kKey[16] = {9, 9, 9, 9, 8, 8, 8, 8, 7, 7, 7, 7, 6, 6, 6, 6};
constexpr char kPin[] = "12345678";
bool g_ready = false;

void Setup() {
    fuzz::Workdir();
    fuzz::SharedPki();
    SetMaxFrameSize(4u << 20);
    InitSessionList();
    fuzz::WriteWorkFile("Public/Config/yytqx.conf",
                        "[yytqx]\r\nNUMBER=1\r\n[yytqx_1]\r\ndomain=WSYYT\r\nname=QUERY\r\ntype=01\r\ncs=1\r\n");
    fuzz::WriteWorkFile("Data/mailbox.dat", "[MailBox]\r\nNumber=3\r\n1=INBOX\r\n2=OUTBOX_LONG_NAME\r\n");
    fuzz::WriteWorkFile("Data/ExtRightTable.dat", "DOMAIN01|FTP_UP|01|0\nDOMAIN01|FTP_DOWN|01|1\n");
    g_ready = true;
}

// The client frame: TXB header, "E6", the ReqHead, the data (kept plain: the
// dispatcher sees frames after their decryption).
bool BuildRequest(FzxyBuf& frame, bool group_service, int type, const char* user, const std::string& body) {
    ReqHead req;
    memset(&req, 0, sizeof req);
    snprintf(req.TransId, sizeof req.TransId, "TRANS00000000001");
    snprintf(req.ClientTransId, sizeof req.ClientTransId, "1000000001");
    snprintf(req.ServiceDomain, sizeof req.ServiceDomain, "GATE_MANAGER    ");
    snprintf(req.ServiceName, sizeof req.ServiceName, "%s", group_service ? "GROUP_MANAGER   " : "OPERATOR_MANAGER");
    snprintf(req.ServiceType, sizeof req.ServiceType, "%02d", type);
    snprintf(req.UserId, sizeof req.UserId, "%s", fuzz::kGateUser);
    snprintf(req.OperatorId, sizeof req.OperatorId, "%s", user);
    snprintf(req.DataSize, sizeof req.DataSize, "%09zu", body.size());
    req.SigFlag = '0';
    const size_t body_len = MSGHEAD_LEN + body.size();
    if (frame.SetSize(int64_t(TXB_LEN + body_len)) < 0) return false;
    TxbHeader h{uint32_t(body_len), 0x00, uint32_t(body_len), "        "};
    char head[MSGHEAD_LEN] = {'E', '6'};
    ConvertFields(kReqHeadToWire, &req, sizeof req, head + 2, HEAD_LEN);
    return PutTxbHeader(frame, h) && frame.MemcpyToFzxy(TXB_LEN, head, MSGHEAD_LEN) == MSGHEAD_LEN &&
           (body.empty() || frame.MemcpyToFzxy(TXB_LEN + MSGHEAD_LEN, body.data(), int64_t(body.size())) ==
                                int64_t(body.size()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Setup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!g_ready) Setup();
    static unsigned runs = 0;
    if (++runs % 2000 == 0) {
        fuzz::RemoveWorkPath("Log");
        fuzz::WriteWorkFile("Log/.keep", "");
    }
    {
        std::lock_guard<std::mutex> g(g_GatePinLock);
        memcpy(g_GatePin, kPin, 9);
    }
    fuzz::Input in(data, size);
    const uint8_t control = in.Byte();
    const int type = in.Byte() % 18;
    size_t body_len = size_t(in.Byte()) << 8;
    body_len |= in.Byte();
    const std::string body = in.Take(body_len);
    const int kind = (control & 3) == 3 ? kGateManager : control & 3;
    const bool group_service = control & 4;

    UserDirectory* dir = fuzz::NewFuzzDirectory();
    auto* gfr = static_cast<FileRightRecord*>(calloc(1, sizeof(FileRightRecord)));
    snprintf(gfr->OwnerCode, sizeof gfr->OwnerCode, "%s", fuzz::kGroup);
    snprintf(gfr->Folder, sizeof gfr->Folder, "********");
    snprintf(gfr->FileMask, sizeof gfr->FileMask, "%-50s", "*");
    snprintf(gfr->OpFlags, sizeof gfr->OpFlags, "1111");
    if (AddRecord(dir, kGroupFileRightTable, gfr) < 0) free(gfr);
    LoadHallRights((fuzz::Workdir() + "Public/Config/yytqx.conf").c_str(), dir->HallRights);
    LoadExtRightTable(dir);

    TarnConfig config{};
    snprintf(config.GatePath, sizeof config.GatePath, "%s", fuzz::Workdir().c_str());
    config.ExtFtpRight = control & 8 ? '1' : '0';

    fuzz::TlsLink tls(in.Rest());
    fuzz::StreamPeer client("");
    Session* s = NewSession();
    if (!s) {
        FreeUserDirectory(dir);
        return 0;
    }
    s->ClientSock = client.fd();
    s->Kind = kind;
    memcpy(s->Key, kKey, 16);
    s->Tables = dir;
    s->Config = &config;
    s->Ssl = tls.ok() ? tls.client() : nullptr;
    const char* user = kind == kGroupLeader ? fuzz::kGroup : kind == kGateManager ? fuzz::kGateUser : fuzz::kOperator;
    snprintf(s->UserName, sizeof s->UserName, "%s", user);
    snprintf(s->GroupCode, sizeof s->GroupCode, "%s", fuzz::kGroup);
    snprintf(s->GateUser, sizeof s->GateUser, "%s", fuzz::kGateUser);
    snprintf(s->SessionId, sizeof s->SessionId, "SESS0001");
    s->State = kRunning;
    AddSession(s);

    if (BuildRequest(*s->ClientIn, group_service, type, user, body)) DispatchClientFrame(s);

    RemoveFromSessionList(s);
    s->ClientSock = -1;
    s->Ssl = nullptr;
    FreeSession(s);
    FreeUserDirectory(dir);
    return 0;
}
