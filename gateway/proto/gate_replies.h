// Every answer the gateway gives in its own name: the RETCODE and the text of
// each reply, one row per reply. A row without a text takes the one given with
// the reply (the reason a check found, or the central server's own words).
#pragma once

namespace tarn {

// X(name, RETCODE, text)
#define TARN_GATE_REPLIES(X)                                                          \
    X(Done, "0000", "")                                                               \
    /* rights */                                                                      \
    X(NoServiceRight, "E001", "您无此业务权限!")                                      \
    X(ManagerOnly, "E001", "只有网关管理员才有此权限!")                               \
    X(LeaderOnly, "E001", "只有组长才有此权限!")                                      \
    X(OperatorNoRight, "E001", "该操作员无此权限!")                                   \
    X(OperatorNoOperationRight, "E001", "该操作员无此操作权限!")                      \
    X(ExtFtpOff, "E001", "网关未启用文件服务扩展权限!")                               \
    X(HallListNoMemory, "E001", "申请内存(PTRLIST-PtrWsyytQxFromSvr)失败!")           \
    X(RightRefused, "E001", nullptr)   /* the reason the rights check gives */        \
    X(HallRefused, "E001", nullptr)    /* the online hall's answer */                 \
    X(HallListUnreadable, "E001", nullptr)                                            \
    /* operators */                                                                   \
    X(UserCodeNotAscii, "E002", "操作员代码不能输入汉字!")                            \
    X(UserCodeIsGateUser, "E002", "新增操作员代码不能和TARN用户代码一致!")            \
    X(UserExists, "E002", "该用户已经存在!")                                          \
    X(UserNotFound, "E002", "该用户不存在!")                                          \
    X(AllUsersLeaderOnly, "E002", "该操作员无此权限!")                                \
    X(UserRightExists, "E002", "该权限已经存在!")                                     \
    X(UserDigestInvalid, "E002", "无效的密码!")                                       \
    X(AddUserFailed, "E003", "增加用户失败!")                                         \
    X(AddGroupFailed, "E003", "增加用户组失败!")                                      \
    X(UserMissing, "E004", "该用户不存在!")                                           \
    X(RemoveUserFailed, "E005", "删除用户失败!")                                      \
    X(OldPasswordWrong, "E006", "旧密码不对!")                                        \
    X(NewDigestInvalid, "E006", "无效的密码!")                                        \
    X(RightMissing, "E007", "该权限不存在!")                                          \
    /* groups and the gateway's status */                                             \
    X(NoDefaultDevice, "E008", "取默认加密设备失败!")                                 \
    X(CertInfoFailed, "E008", "获取证书信息失败!")                                    \
    X(GroupCodeNotAscii, "E008", "组代码不能输入汉字!")                               \
    X(GroupCodeIsUser, "E008", "该名称已经被操作员使用!")                             \
    X(GroupExists, "E008", "该组已经存在!")                                           \
    X(GroupDigestInvalid, "E008", "无效的密码!")                                      \
    X(GroupMissing, "E009", "该组不存在!")                                            \
    X(RemoveGroupFailed, "E010", "删除组失败!")                                       \
    X(ServerRefused, "E011", nullptr)  /* the central server's reply text */          \
    X(GroupNewDigestInvalid, "E011", "无效的密码!")                                   \
    X(GroupRightExists, "E012", "该权限已经存在!")                                    \
    /* PIN change and signing */                                                      \
    X(KeyFileEncryptFailed, "E018", "加密密钥文件失败!")                              \
    X(KeyFileWriteFailed, "E019", "写密钥文件失败!")                                  \
    X(SignNoMemory, "E020", "DoCliSignData:申请内存失败")                             \
    X(SignTempOpen, "E020", "DoCliSignData:打开签名临时文件失败")                     \
    X(SignTempRead, "E020", "DoCliSignData:从签名临时文件中读取数据失败")             \
    X(SignFailed, "E020", "DoCliSignData:对数据签名失败")                             \
    X(BadDataSize, "E111", "无效的DataSize!")                                         \
    X(BadSigFlag, "E111", "网关签名标志出错!")                                        \
    X(VerifyFailed, "E111", "验证签名出错!")                                          \
    X(PinTypeUnknown, "E112", "ServiceType未定义!")                                   \
    X(OldPinWrong, "E113", "旧PIN错误!")                                              \
    X(Withdrawn, "E888", "此交易已经取消!")                                           \
    X(NoDeviceSetting, "EEEE", "从配置文件读取默认加密设备错误!")                     \
    X(NoKeyStoreSetting, "EEEE", "从配置文件读取私钥存储类型错误!")                   \
    X(KeyFileDecryptFailed, "EEEE", "解密私钥文件失败!")                              \
    /* requests the gateway does not know */                                          \
    X(BadDomain, "EA01", "无效的服务域名!")                                           \
    X(BadServiceType, "EA01", "无效的业务类型!")                                      \
    X(BadServiceName, "EA02", "无效的业务名!")                                        \
    X(BadOnlineType, "EE01", "无效的服务类型!")                                       \
    X(BadMessageType, "EEO1", "无效的消息类型!")                                      \
    X(BadSessionId, "EF00", "无效的SessionId!")

// The enumerators follow the row order. Each value is therefore the index of its row in
// kGateReplies: Done is 0 and NoServiceRight is 1.
enum class GateReply : int {
// The X-macro expands each row to just its name. Adding a row to TARN_GATE_REPLIES extends the
// enum and the table together, so the two cannot drift apart.
#define TARN_GATE_REPLY_NAME(name, code, text) name,
    TARN_GATE_REPLIES(TARN_GATE_REPLY_NAME)
#undef TARN_GATE_REPLY_NAME
};

// One row per reply. Many replies share a RETCODE, such as the E001 rows, so a code alone does not
// identify the reply. For example, UserNotFound and UserMissing carry the same text under E002 and
// E004.
struct GateReplyRow {
    // The enumerator's name as a string, produced by #name in the row macro.
    const char* Name;
    const char* Code;  // the RETCODE, four characters
    // An empty text, as in Done, is a real reply text. Only nullptr marks a reply whose text the
    // caller supplies: RightRefused, HallRefused, HallListUnreadable and ServerRefused.
    const char* Text;  // nullptr: the text comes with the reply
};

// An inline constexpr variable has one definition across every translation unit that includes this
// header. It is built from the same list as GateReply, so index i is the row of enumerator i.
inline constexpr GateReplyRow kGateReplies[] = {
#define TARN_GATE_REPLY_ROW(name, code, text) {#name, code, text},
    TARN_GATE_REPLIES(TARN_GATE_REPLY_ROW)
#undef TARN_GATE_REPLY_ROW
};

// Indexes the table directly with no bounds check; every GateReply enumerator has its row. It can
// be used in constant expressions: ReplyRow(GateReply::Done).Code is "0000".
constexpr const GateReplyRow& ReplyRow(GateReply r) { return kGateReplies[int(r)]; }

}  // namespace tarn
