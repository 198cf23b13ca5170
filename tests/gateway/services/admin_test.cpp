// Directory administration on a session without a server link: the mailbox
// list, and the refusals that every operation makes before it reports anything
// to the server (who may, the switch of the extended rights, short bodies,
// existing and missing records). A refusal that came after a report would read
// E011 here, since the session has no server link to report on.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "gateway/client/dispatch.h"
#include "gateway/proto/wire.h"
#include "gateway/proto/fields.h"
#include "gateway/services/admin.h"
#include "gateway/services/gateway_service.h"
#include "gateway/proto/admin_types.h"
#include "gateway/directory/hall_rights.h"
#include "gateway/directory/tables.h"
#include "gateway/serverlink/logon.h"
#include "tests/support/tempdir.h"
#include "tests/support/text.h"

namespace tarn {
namespace {

using test::Put;

// The [MailBox] section and its Number key match in any case. Keys 1 to Number are read in that
// order, each trimmed and then padded or cut to 8 bytes: in b.dat " A1 " becomes "A1",
// "LONGERTHAN8" becomes "LONGERTH" and "C" is padded, 24 bytes in all. A key that is absent still
// takes 8 blanks, as key 2 does in a.dat.
TEST(MailboxListTest, NumberedKeysPaddedToEightCharacters) {
    test::TempDir tmp;
    EXPECT_EQ(ReadMailboxList(tmp / "missing.dat"), "");
    EXPECT_EQ(ReadMailboxList(tmp.Write("a.dat", "[MailBox]\r\nNumber=2\r\n1=BOX1\r\n")),
              "BOX1            ");
    EXPECT_EQ(
        ReadMailboxList(tmp.Write("b.dat", "[mailbox]\nnumber=3\n3=C\n2=LONGERTHAN8\n1= A1 \n")),
        "A1      LONGERTHC       ");
    EXPECT_EQ(ReadMailboxList(tmp.Write("c.dat", "[MailBox]\n1=BOX1\n")), "");  // no Number
    EXPECT_EQ(ReadMailboxList(tmp.Write("d.dat", "[MailBox]\nNumber=-4\n")), "");
    // A double-byte character across the eighth byte is left out whole.
    EXPECT_EQ(ReadMailboxList(tmp.Write("e.dat", "[MailBox]\nNumber=1\n1=abcdefg信箱\n")),
              "abcdefg ");
    // A huge Number is capped at kMailboxMax entries, each of them blank here since no keys
    // follow.
    EXPECT_EQ(ReadMailboxList(tmp.Write("f.dat", "[MailBox]\nNumber=99999999\n")).size(),
              size_t(kMailboxMax) * 8);
}

// A session whose client side is one end of a socket pair: requests are put in
// its incoming frame and dispatched, replies are read and deciphered here.
class AdminTest : public ::testing::Test {
  protected:
    // Services are installed before any dispatch. The reply key is a fixed pattern that ReadAnswer
    // deciphers with, and the extended file right switch is on so file services get past their
    // first check. The fixture adds groups GRP1 and AB and users OP1, OP2 and OTHER1, and each
    // test starts as leader of GRP1.
    void SetUp() override {
        InstallGatewayServices(GatewayService);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd_), 0);
        dir_ = NewUserDirectory(tmp_.path().c_str());
        s_ = NewSession();
        s_->ClientSock = fd_[0];
        for (int i = 0; i < 16; ++i) s_->Key[i] = static_cast<unsigned char>(i * 7 + 1);
        s_->Tables = dir_;
        cfg_ = TarnConfig{};
        cfg_.ExtFtpRight = '1';
        s_->Config = &cfg_;
        // The gateway's own code, which a new operator code may not equal in any case (see the
        // "gate0001" request below).
        snprintf(g_GateCode, sizeof g_GateCode, "GATE0001");
        AddGroup("GRP1");
        AddGroup("AB");
        AddUser("OP1", "GRP1", "0123456789abcdef0123456789abcdef");
        AddUser("OP2", "GRP1", "fedcba9876543210fedcba9876543210");
        AddUser("OTHER1", "AB", "00000000000000000000000000000000");
        LoginAs(kGroupLeader, "GRP1");
    }
    // The fixture owns both socket ends: the session's copy is cleared before FreeSession, and
    // both ends are closed after the directory is freed.
    void TearDown() override {
        s_->ClientSock = -1;
        FreeSession(s_);
        FreeUserDirectory(dir_);
        close(fd_[0]);
        close(fd_[1]);
    }

    // Sets the logged-in identity directly on the session. The group defaults to the code itself,
    // which fits a group leader whose code is its group.
    void LoginAs(int kind, const char* code, const char* group = nullptr) {
        s_->Kind = kind;
        Put(s_->UserName, code);
        Put(s_->GroupCode, group ? group : code);
    }
    void AddGroup(const char* code) {
        // Zero-filled so that any field Put leaves alone is empty. The record is handed to
        // AddRecord and not freed here.
        auto* g = static_cast<GroupRecord*>(calloc(1, sizeof(GroupRecord)));
        Put(g->Name, std::string("Group ") + code);
        Put(g->GroupCode, code);
        Put(g->PasswordDigest, "11111111111111111111111111111111");
        AddRecord(dir_, kGroupTable, g);
    }
    void AddUser(const char* code, const char* group, const char* digest) {
        auto* u = static_cast<UserRecord*>(calloc(1, sizeof(UserRecord)));
        Put(u->Name, std::string("User ") + code);
        Put(u->UserCode, code);
        Put(u->GroupCode, group);
        Put(u->PasswordDigest, digest);
        Put(u->Extra1, "X1");
        u->Mark = 'M';
        AddRecord(dir_, kUserTable, u);
    }
    void AddGroupRight(const char* type) {
        auto* r = static_cast<GroupRightRecord*>(calloc(1, sizeof(GroupRightRecord)));
        Put(r->GroupCode, "GRP1");
        Put(r->ServiceDomain, "DOM");
        Put(r->ServiceName, "SVC");
        Put(r->ServiceType, type);
        r->Level = '1';
        AddRecord(dir_, kGroupRightTable, r);
    }

    // Builds a fixed-width operator request body through kOperatorBodyToWire. The default digest
    // equals OP1's stored one, and the old and new digests are blank unless given. Domain DOM,
    // service SVC and type 13 match what AddGroupRight stores, so rights checks can find a group
    // right.
    static std::string OperatorBodyText(const char* user, const char* group = "GRP1",
                                        const std::string& digest = "0123456789abcdef0123456789abcdef",
                                        const std::string& old_digest = "",
                                        const std::string& new_digest = "") {
        OperatorBody b;
        // Cleared first so fields without a Put convert as empty rather than as stack contents.
        memset(&b, 0, sizeof b);
        Put(b.Name, "New user");
        Put(b.GroupCode, group);
        Put(b.UserCode, user);
        Put(b.PasswordDigest, digest);
        Put(b.Reference, "");
        Put(b.OldDigest, old_digest);
        Put(b.NewDigest, new_digest);
        Put(b.Extra1, "");
        Put(b.Extra2, "");
        Put(b.Extra3, "");
        b.Mark = ' ';
        Put(b.ServiceDomain, "DOM");
        Put(b.ServiceName, "SVC");
        Put(b.ServiceType, "13");
        Put(b.Option, "001");
        b.Level = '1';
        char w[OPERATOR_BODY_LEN];
        ConvertFields(kOperatorBodyToWire, &b, sizeof b, w, sizeof w);
        return std::string(w, sizeof w);
    }
    // Group body with a default digest of 32 '2's, different from the '1's stored for every group,
    // so a change that took effect would be visible.
    static std::string GroupBodyText(const char* group, const char* type = "13",
                                     const std::string& digest = "22222222222222222222222222222222") {
        GroupBody b;
        memset(&b, 0, sizeof b);
        Put(b.Name, "Group");
        Put(b.Remark, "");
        Put(b.GroupCode, group);
        Put(b.Reference, "");
        Put(b.PasswordDigest, digest);
        Put(b.Extra1, "");
        Put(b.Extra2, "");
        Put(b.Extra3, "");
        b.Mark = ' ';
        Put(b.Unused, "");
        Put(b.ServiceDomain, "DOM");
        Put(b.ServiceName, "SVC");
        Put(b.ServiceType, type);
        b.Level = '1';
        char w[GROUP_BODY_LEN];
        ConvertFields(kGroupBodyToWire, &b, sizeof b, w, sizeof w);
        return std::string(w, sizeof w);
    }
    // A file-right record in the table-file layout, FTP_RIGHT_TABLE_LEN bytes, sent as the body of
    // file-right services.
    static std::string FileRightText(const char* owner, const char* folder, const char* mask,
                                     const char* ops) {
        FileRightRecord r;
        Put(r.OwnerCode, owner);
        Put(r.Folder, folder);
        Put(r.FileMask, mask);
        Put(r.OpFlags, ops);
        char w[FTP_RIGHT_TABLE_LEN];
        ConvertFields(kFileRightToFile, &r, sizeof r, w, sizeof w);
        return std::string(w, sizeof w);
    }

    struct Answer {
        std::string type;
        RepHead head{};
        std::string data;
    };

    // Dispatches an "E6" request and returns the reply the client would read.
    Answer Request(const char* name, const char* type, const std::string& data) {
        // The frame is TXB_LEN blanks for the transport header, then the message type "E6", the
        // request head converted to HEAD_LEN bytes, and the data. DataSize is the data length as
        // nine zero-padded digits, so a 246-byte body gives "000000246".
        ReqHead h;
        memset(&h, 0, sizeof h);
        Put(h.TransId, "T1");
        Put(h.ClientTransId, "C1");
        Put(h.ServiceDomain, "GATE_MANAGER");
        Put(h.ServiceName, name);
        Put(h.ServiceType, type);
        Put(h.UserId, "");
        Put(h.OperatorId, "");
        char size[16];
        snprintf(size, sizeof size, "%09zu", data.size());
        Put(h.DataSize, size);
        h.SigFlag = '0';
        Put(h.Note, "");
        std::string frame(TXB_LEN, ' ');
        frame += "E6";
        char head[HEAD_LEN];
        ConvertFields(kReqHeadToWire, &h, sizeof h, head, sizeof head);
        frame.append(head, sizeof head);
        frame += data;
        // The frame is placed in the session's incoming buffer and dispatched in this thread, so
        // by the time DispatchClientFrame returns the reply has been written to fd_[0].
        EXPECT_GE(s_->ClientIn->SetSize(int64_t(frame.size())), 0);
        s_->ClientIn->MemcpyToFzxy(0, frame.data(), int64_t(frame.size()));
        // Refusals are answered to the client too, so every request in this file expects 1 and
        // then reads its reply.
        EXPECT_EQ(DispatchClientFrame(s_), 1);
        return ReadAnswer();
    }

    // Reads the transport header, takes the body length from it and reads that many bytes. The
    // whole frame is then rebuilt in an FzxyBuf and deciphered with the session key. The plain
    // text is a 2-byte type, the reply head from offset 2, and data from MSGHEAD_LEN. On a timeout
    // or a closed peer the Answer comes back empty, so the caller's checks fail instead of
    // hanging.
    Answer ReadAnswer() {
        Answer a;
        unsigned char hw[TXB_LEN];
        if (!ReadExact(hw, TXB_LEN)) return a;
        TxbHeader th;
        ParseTxbHeader(hw, &th);
        std::string body(th.BodyLen, '\0');
        if (!ReadExact(body.data(), body.size())) return a;
        FzxyBuf f;
        f.SetSize(int64_t(TXB_LEN + body.size()));
        f.MemcpyToFzxy(0, hw, TXB_LEN);
        f.MemcpyToFzxy(TXB_LEN, body.data(), int64_t(body.size()));
        EXPECT_EQ(ChannelDecrypt(f, s_->Key), 1);
        // The plain length is taken from the buffer after ChannelDecrypt rather than from the body
        // just read.
        std::string plain(size_t(f.GetSize() - TXB_LEN), '\0');
        f.FzxyToMemcpy(plain.data(), TXB_LEN, int64_t(plain.size()));
        a.type = plain.substr(0, 2);
        ConvertFields(kRepHeadFromWire, plain.data() + 2, HEAD_LEN, &a.head, sizeof a.head);
        a.data = plain.substr(MSGHEAD_LEN);
        return a;
    }
    // Reads n bytes within 10 seconds.
    bool ReadExact(void* p, size_t n) {
        // A stream socket may return fewer bytes than asked, so reads repeat until n arrive. Each
        // wait is at most 10000 ms, and a timeout, an error or end of stream gives false.
        size_t got = 0;
        while (got < n) {
            pollfd w{fd_[1], POLLIN, 0};
            if (poll(&w, 1, 10000) <= 0) return false;
            ssize_t r = read(fd_[1], static_cast<char*>(p) + got, n - got);
            if (r <= 0) return false;
            got += size_t(r);
        }
        return true;
    }
    // Note1 is space-padded on the wire; trailing blanks are dropped so cases compare the bare
    // text.
    static std::string Note(const Answer& a) {
        std::string n = a.head.Note1;
        while (!n.empty() && n.back() == ' ') n.pop_back();
        return n;
    }

    test::TempDir tmp_;
    int fd_[2] = {-1, -1};
    UserDirectory* dir_ = nullptr;
    Session* s_ = nullptr;
    TarnConfig cfg_;
};

// Kinds, codes and types the permission checks refuse. GROUP_MANAGER 07 and OPERATOR_MANAGER 05
// are unknown types (EA01). The leader's own group written "grp1" is refused like group AB. NOBODY
// draws E004 where OTHER1, another group's user, draws E001. The manager adding user "********"
// gets E002 with the permission note.
TEST_F(AdminTest, WhoMayAndUnknownTypes) {
    struct {
        int kind;
        const char* code;
        const char* service;
        const char* type;
        std::string data;
        const char* retcode;
        const char* note;
    } cases[] = {
        {kOperator, "OP1", "GROUP_MANAGER", "08", "", "E001", "只有组长才有此权限!"},
        {kGroupLeader, "GRP1", "GROUP_MANAGER", "08", "", "E001", "该操作员无此权限!"},
        {kGroupLeader, "GRP1", "GROUP_MANAGER", "00", GroupBodyText("NEW"), "E001",
         "只有网关管理员才有此权限!"},
        {kGroupLeader, "GRP1", "GROUP_MANAGER", "03", GroupBodyText("AB"), "E001",
         "该操作员无此权限!"},
        {kGroupLeader, "GRP1", "GROUP_MANAGER", "03", GroupBodyText("grp1"), "E001",
         "该操作员无此权限!"},
        {kGateManager, "GATE0001", "GROUP_MANAGER", "07", "", "EA01", "无效的业务类型!"},
        {kGateManager, "GATE0001", "OPERATOR_MANAGER", "05", "", "EA01", "无效的业务类型!"},
        {kOperator, "OP1", "OPERATOR_MANAGER", "17", "", "E001", "只有组长才有此权限!"},
        {kOperator, "OP1", "OPERATOR_MANAGER", "07", "", "E001", "只有组长才有此权限!"},
        {kOperator, "OP1", "OPERATOR_MANAGER", "03", OperatorBodyText("NEW1"), "E001",
         "该操作员无此权限!"},
        {kGroupLeader, "GRP1", "OPERATOR_MANAGER", "03", OperatorBodyText("NEW1", "AB"), "E001",
         "该操作员无此权限!"},
        {kGroupLeader, "GRP1", "OPERATOR_MANAGER", "04", OperatorBodyText("OTHER1"), "E001",
         "该操作员无此权限!"},
        {kGroupLeader, "GRP1", "OPERATOR_MANAGER", "04", OperatorBodyText("NOBODY"), "E004",
         "该用户不存在!"},
        {kOperator, "OP1", "OPERATOR_MANAGER", "00", OperatorBodyText("OP2"), "E001",
         "该操作员无此权限!"},
        {kOperator, "OP1", "OPERATOR_MANAGER", "11", OperatorBodyText("OP2"), "E001",
         "该操作员无此权限!"},
        {kOperator, "OP1", "OPERATOR_MANAGER", "08", OperatorBodyText("OP2"), "E001",
         "该操作员无此权限!"},
        {kGateManager, "GATE0001", "OPERATOR_MANAGER", "13", OperatorBodyText("********"), "E002",
         "该操作员无此权限!"},
    };
    // Each case sets kind, name and group afresh. Every answer, refused or not, comes back as type
    // "E7".
    for (const auto& c : cases) {
        LoginAs(c.kind, c.code);
        Answer a = Request(c.service, c.type, c.data);
        EXPECT_EQ(a.type, "E7") << c.service << " " << c.type;
        EXPECT_STREQ(a.head.RETCODE, c.retcode) << c.service << " " << c.type << " " << Note(a);
        EXPECT_EQ(Note(a), c.note) << c.service << " " << c.type;
    }
}

// With the switch off, an operator asking file-right types 13 to 16 gets the switch's note instead
// of the leader-only refusal its kind would draw, so the switch is tested first. Group types 09 to
// 12 behave the same for the leader.
TEST_F(AdminTest, FileRightServicesNeedTheSwitchBeforeAnyOtherCheck) {
    cfg_.ExtFtpRight = '0';
    for (const char* t : {"13", "14", "15", "16"}) {
        LoginAs(kOperator, "OP1", "GRP1");  // would be refused for its kind otherwise
        Answer a = Request("OPERATOR_MANAGER", t, "");
        EXPECT_STREQ(a.head.RETCODE, "E001") << t;
        EXPECT_EQ(Note(a), "网关未启用文件服务扩展权限!") << t;
    }
    for (const char* t : {"09", "10", "11", "12"}) {
        LoginAs(kGroupLeader, "GRP1");
        Answer a = Request("GROUP_MANAGER", t, "");
        EXPECT_EQ(Note(a), "网关未启用文件服务扩展权限!") << t;
    }
}

// Each listed type gets only the first 100 bytes of an operator body and answers E111 with the
// DataSize note.
TEST_F(AdminTest, ShortBodiesAreRefusedWithoutReadingPastTheData) {
    const std::string body = OperatorBodyText("OP1");
    for (const char* t : {"00", "03", "04", "08", "09", "11", "13"}) {
        Answer a = Request("OPERATOR_MANAGER", t, body.substr(0, 100));
        EXPECT_STREQ(a.head.RETCODE, "E111") << t;
        EXPECT_EQ(Note(a), "无效的DataSize!") << t;
    }
    // Type 16 is refused even with one whole file-right record, so its body must be longer than
    // FTP_RIGHT_TABLE_LEN.
    EXPECT_STREQ(
        Request("OPERATOR_MANAGER", "16", FileRightText("OP1", "MB", "*", "1111")).head.RETCODE,
        "E111");
    EXPECT_STREQ(Request("GROUP_MANAGER", "03", GroupBodyText("GRP1").substr(0, 196)).head.RETCODE,
                 "E111");
    // As manager, group file-right type 10 with 69 bytes of a record is short as well.
    LoginAs(kGateManager, "GATE0001");
    EXPECT_STREQ(
        Request("GROUP_MANAGER", "10", FileRightText("GRP1", "MB", "*", "1111").substr(0, 69))
            .head.RETCODE,
        "E111");
}

TEST_F(AdminTest, ChecksOnRecordsComeBeforeAnyReport) {
    // A user code that is a group code (any case), or that is the gateway's own.
    Answer a = Request("OPERATOR_MANAGER", "03", OperatorBodyText("ab"));
    EXPECT_STREQ(a.head.RETCODE, "E002");
    EXPECT_EQ(Note(a), "该用户已经存在!");
    EXPECT_EQ(Note(Request("OPERATOR_MANAGER", "03", OperatorBodyText("op2"))), "该用户已经存在!");
    EXPECT_EQ(Note(Request("OPERATOR_MANAGER", "03", OperatorBodyText("gate0001"))),
              "新增操作员代码不能和TARN用户代码一致!");
    EXPECT_EQ(Note(Request("OPERATOR_MANAGER", "03", OperatorBodyText("用户"))),
              "操作员代码不能输入汉字!");
    // The old digest must match.
    LoginAs(kOperator, "op1", "GRP1");
    a = Request("OPERATOR_MANAGER", "08", OperatorBodyText("OP1"));
    EXPECT_STREQ(a.head.RETCODE, "E006");
    EXPECT_EQ(Note(a), "旧密码不对!");
    // Group administration of a missing group answers E009 and reports nothing.
    LoginAs(kGateManager, "GATE0001");
    for (const char* t : {"01", "02", "03", "04", "05", "06", "09"}) {
        a = Request("GROUP_MANAGER", t, GroupBodyText("NOGRP"));
        EXPECT_STREQ(a.head.RETCODE, "E009") << t;
        EXPECT_EQ(Note(a), "该组不存在!") << t;
    }
    a = Request("GROUP_MANAGER", "00", GroupBodyText("AB"));
    EXPECT_STREQ(a.head.RETCODE, "E008");
    EXPECT_EQ(Note(a), "该组已经存在!");
    // A group code may not equal an operator code in any case, and may not contain double-byte
    // characters.
    EXPECT_EQ(Note(Request("GROUP_MANAGER", "00", GroupBodyText("op1"))),
              "该名称已经被操作员使用!");
    EXPECT_EQ(Note(Request("GROUP_MANAGER", "00", GroupBodyText("组一"))), "组代码不能输入汉字!");
    // A group right that a "**" right already covers, or an equal one.
    AddGroupRight("**");
    a = Request("GROUP_MANAGER", "05", GroupBodyText("GRP1", "13"));
    EXPECT_STREQ(a.head.RETCODE, "E012");
    EXPECT_EQ(Note(a), "该权限已经存在!");
    EXPECT_STREQ(Request("GROUP_MANAGER", "05", GroupBodyText("GRP1", "**")).head.RETCODE, "E012");
    EXPECT_STREQ(Request("GROUP_MANAGER", "06", GroupBodyText("GRP1", "13")).head.RETCODE, "E007");
    EXPECT_EQ(TableCount(dir_, kGroupRightTable), 1);
}

// Adding or changing a user right needs a group right that allows the service;
// without one both are refused before the server hears of them.
TEST_F(AdminTest, UserRightsNeedTheGroupsRight) {
    // The session is the leader of GRP1 from SetUp, and GRP1 has no group right yet. So both
    // adding (09) and changing (12) a user right are refused.
    for (const char* t : {"09", "12"}) {
        Answer a = Request("OPERATOR_MANAGER", t, OperatorBodyText("OP1"));
        EXPECT_STREQ(a.head.RETCODE, "E001") << t;
        EXPECT_EQ(Note(a), "该操作员无此权限!") << t;
    }
    // With the group's right, the change goes on to look for the user's right.
    AddGroupRight("13");
    Answer a = Request("OPERATOR_MANAGER", "12", OperatorBodyText("OP1"));
    EXPECT_STREQ(a.head.RETCODE, "E007");
    EXPECT_EQ(Note(a), "该权限不存在!");
}

TEST_F(AdminTest, FileRightsOfAUserMustBeCoveredByTheGroup) {
    // GRP1 may use "*.txt" in folder MB with flags "1011".
    auto* g = static_cast<FileRightRecord*>(calloc(1, sizeof(FileRightRecord)));
    Put(g->OwnerCode, "GRP1");
    Put(g->Folder, "MB");
    Put(g->FileMask, "*.txt");
    Put(g->OpFlags, "1011");
    AddRecord(dir_, kGroupFileRightTable, g);
    // The request sets the second flag, which the group's "1011" leaves at 0, so the file-kind
    // refusal comes back even though the mask is covered.
    Answer a = Request("OPERATOR_MANAGER", "14", FileRightText("OP1", "MB", "a.txt", "0100"));
    EXPECT_STREQ(a.head.RETCODE, "E001");
    EXPECT_EQ(Note(a), "该操作员无此类文件的下载权限!");
    // "*.doc" lies outside "*.txt", so the refusal is given on the mask before any flag is
    // compared.
    a = Request("OPERATOR_MANAGER", "14", FileRightText("OP1", "MB", "*.doc", "1000"));
    EXPECT_EQ(Note(a), "该操作员无此操作权限!");  // no operations check ran
    // OTHER1 belongs to group AB, outside the leader's group.
    a = Request("OPERATOR_MANAGER", "14", FileRightText("OTHER1", "MB", "a.txt", "1000"));
    EXPECT_STREQ(a.head.RETCODE, "E001");
    // Type 15 passes the group's cover but OP1 holds no file right, so E007 is given.
    a = Request("OPERATOR_MANAGER", "15", FileRightText("OP1", "MB", "*.txt", "1000"));
    EXPECT_STREQ(a.head.RETCODE, "E007");
    EXPECT_EQ(Note(a), "该权限不存在!");
    // The manager's group file right that an existing one covers in folder and mask.
    LoginAs(kGateManager, "GATE0001");
    // "a*.txt" in MB lies within the existing "*.txt", so the manager's new group file right is
    // refused as already present.
    a = Request("GROUP_MANAGER", "10", FileRightText("GRP1", "MB", "a*.txt", "0100"));
    EXPECT_STREQ(a.head.RETCODE, "E012");
    EXPECT_STREQ(
        Request("GROUP_MANAGER", "10", FileRightText("NOGRP", "MB", "*", "0100")).head.RETCODE,
        "E009");
}

TEST_F(AdminTest, ListsCarryFixedWidthRecordsWithoutPasswordDigests) {
    // The leader's users, newest first, as 123-byte records.
    Answer a = Request("OPERATOR_MANAGER", "07", "");
    // Only OP1 and OP2 are in GRP1 (OTHER1 is in AB), so two records come back, OP2 first since it
    // was added last.
    EXPECT_EQ(a.type, "E7");
    EXPECT_STREQ(a.head.RETCODE, "0000");
    EXPECT_STREQ(a.head.DataSize, "000000246");
    ASSERT_EQ(a.data.size(), 246u);
    UserRecord u;
    ConvertFields(kUserRecordFromFile, a.data.data(), USER_TABLE_LEN, &u, sizeof u);
    EXPECT_STREQ(u.UserCode, "OP2     ");
    // The digest field comes back blank and the raw digest text appears nowhere in the data, while
    // Extra1 keeps its value.
    EXPECT_STREQ(u.PasswordDigest, std::string(32, ' ').c_str());
    EXPECT_STREQ(u.Extra1, "X1      ");
    EXPECT_EQ(a.data.find("fedcba9876543210"), std::string::npos);
    // One user, "F1".
    LoginAs(kOperator, "op1", "GRP1     ");
    a = Request("OPERATOR_MANAGER", "00", OperatorBodyText("OP1"));
    EXPECT_EQ(a.type, "F1");
    EXPECT_STREQ(a.head.ServiceType, "00");
    EXPECT_STREQ(a.head.TransId, "T1              ");
    ASSERT_EQ(a.data.size(), size_t(USER_TABLE_LEN));
    EXPECT_EQ(a.data.find("0123456789abcdef"), std::string::npos);
    // Every group for the manager.
    LoginAs(kGateManager, "GATE0001");
    a = Request("GROUP_MANAGER", "08", "");
    EXPECT_STREQ(a.head.RETCODE, "0000");
    // Both groups are listed for the manager, with none of their stored '1' digests.
    EXPECT_EQ(a.data.size(), 2u * GROUPTABLE_LEN);
    EXPECT_EQ(a.data.find("1111111111"), std::string::npos);
    // The manager's 07 with group AB in the body lists AB's single user.
    a = Request("OPERATOR_MANAGER", "07", OperatorBodyText("", "AB"));
    EXPECT_EQ(a.data.size(), size_t(USER_TABLE_LEN));
    // "02" lists no services.
    a = Request("OPERATOR_MANAGER", "02", "");
    EXPECT_STREQ(a.head.RETCODE, "0000");
    EXPECT_EQ(a.data, "");
}

TEST_F(AdminTest, MailboxListForTheGroupLeader) {
    // The list checked at start-up or by a reload does not stand in for the
    // file: each request reads it as it is.
    SetMailboxNames("OLDBOX  ");
    // The directory was created on the temp path, so Data/mailbox.dat there is the file the
    // request reads. It lists Number=2 with key 2 absent, giving 16 bytes.
    tmp_.Write("Data/mailbox.dat", "[MailBox]\r\nNumber=2\r\n1=BOX1\r\n");
    Answer a = Request("OPERATOR_MANAGER", "17", "");
    EXPECT_EQ(a.type, "E7");
    EXPECT_STREQ(a.head.DataSize, "000000016");
    EXPECT_EQ(a.data, "BOX1            ");
    // The rewritten file answers the next request with no reload in between.
    tmp_.Write("Data/mailbox.dat", "[MailBox]\r\nNumber=1\r\n1=NEWBOX\r\n");
    EXPECT_EQ(Request("OPERATOR_MANAGER", "17", "").data, "NEWBOX  ");
}

// Every digest that administration would store is 32 hexadecimal characters:
// anything else is refused before the server hears of it, with the operation's
// own code, and nothing changes. A blank digest of a group change keeps the
// stored one and goes on. (With no server link here, an operation that went on
// to its report answers E011 with the link's failure text.)
TEST_F(AdminTest, DigestsThatAreNoDigestsAreRefusedBeforeTheReport) {
    // The bad digests are empty, 32 blanks, 16 characters, 31 hex digits plus 'g', and 32
    // characters with a blank inside.
    const std::string op1 = "0123456789abcdef0123456789abcdef";
    const std::string bad[] = {"", std::string(32, ' '), "0123456789abcdef", op1.substr(0, 31) + "g",
                               "0123456789abcdef 123456789abcdef"};
    struct Op {
        int kind;
        const char* code;
        const char* service;
        const char* type;
        std::string (*body)(const std::string& digest);
        const char* retcode;  // of a refused digest
        bool blank_goes_on;   // a blank digest keeps the stored one
    } ops[] = {
        {kGroupLeader, "GRP1", "OPERATOR_MANAGER", "03",
         [](const std::string& d) { return OperatorBodyText("NEWOP", "GRP1", d); }, "E002", false},
        {kOperator, "OP1", "OPERATOR_MANAGER", "08",
         [](const std::string& d) {
             // The old digest equals OP1's stored one, so only the new digest is in question for
             // type 08.
             return OperatorBodyText("OP1", "GRP1", "", "0123456789abcdef0123456789abcdef", d);
         },
         "E006", false},
        {kGateManager, "GATE0001", "GROUP_MANAGER", "00",
         [](const std::string& d) { return GroupBodyText("NEWGRP", "13", d); }, "E008", false},
        {kGateManager, "GATE0001", "GROUP_MANAGER", "02",
         [](const std::string& d) { return GroupBodyText("GRP1", "13", d); }, "E011", true},
        {kGroupLeader, "GRP1", "GROUP_MANAGER", "04",
         [](const std::string& d) { return GroupBodyText("GRP1", "13", d); }, "E011", true},
    };
    for (const Op& op : ops) {
        // Every operation runs with group GRP1, so the leader and the operator act on their own
        // group.
        LoginAs(op.kind, op.code, "GRP1");
        for (const std::string& d : bad) {
            // Both the empty digest and 32 blanks count as blank. For the two group changes they
            // keep the stored digest and go on to the report, which fails with E011.
            const bool blank = d.find_first_not_of(' ') == std::string::npos;
            Answer a = Request(op.service, op.type, op.body(d));
            if (blank && op.blank_goes_on) {
                EXPECT_STREQ(a.head.RETCODE, "E011") << op.service << op.type;
                EXPECT_NE(Note(a), "无效的密码!") << op.service << op.type;
                continue;
            }
            EXPECT_STREQ(a.head.RETCODE, op.retcode) << op.service << op.type << " [" << d << "]";
            EXPECT_EQ(Note(a), "无效的密码!") << op.service << op.type << " [" << d << "]";
        }
        // A valid digest passes the check and reaches the report.
        Answer a = Request(op.service, op.type, op.body("FEDCBA9876543210fedcba9876543210"));
        EXPECT_STREQ(a.head.RETCODE, "E011") << op.service << op.type;
        EXPECT_NE(Note(a), "无效的密码!") << op.service << op.type;
    }
    // Neither the refusals nor the failed reports changed anything. The counts stay at 3 users and
    // 2 groups, and OP1 and GRP1 keep the digests SetUp gave them.
    EXPECT_EQ(TableCount(dir_, kUserTable), 3);
    EXPECT_EQ(TableCount(dir_, kGroupTable), 2);
    UserRecord u;
    ASSERT_NE(FindUser(dir_, "OP1", &u), nullptr);
    EXPECT_EQ(std::string(u.PasswordDigest), op1);
    GroupRecord g;
    ASSERT_NE(FindGroup(dir_, "GRP1", &g), nullptr);
    EXPECT_EQ(std::string(g.PasswordDigest), std::string(32, '1'));
}

}  // namespace
}  // namespace tarn
