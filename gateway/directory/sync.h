// Exchanges with the central server about the user directory: reporting one
// change before it is applied locally, the online-business-hall requests, the
// version and download of the server's copy with the refresh of the table
// files, and the start-up device report. Each runs on the caller's own link.
#pragma once

#include "gateway/common/ptrlist.h"
#include "gateway/directory/sync_types.h"
#include "gateway/directory/tables.h"
#include "gateway/serverlink/serverlink_types.h"

namespace tarn {

constexpr int kSyncTextLen = 256;  // every `text` buffer below holds this many bytes

// Blank records of a kind, filled from a directory record: the fields that the
// kind carries are copied, the rest stay blank. `op` is kOpAdd/kOpChange/kOpDelete.
void UserInfoForGroup(UserInfoRecord* out, const char* gate_code, const char* op, const GroupRecord& g);
void UserInfoForGroupRight(UserInfoRecord* out, const char* gate_code, const char* op, const GroupRightRecord& r);
void UserInfoForGroupFileRight(UserInfoRecord* out, const char* gate_code, const char* op, const FileRightRecord& r);
void UserInfoForUser(UserInfoRecord* out, const char* gate_code, const char* op, const UserRecord& u);
void UserInfoForUserRight(UserInfoRecord* out, const char* gate_code, const char* op, const UserRightRecord& r);
void UserInfoForUserFileRight(UserInfoRecord* out, const char* gate_code, const char* op, const FileRightRecord& r);

// An online-hall request for `user`: op_digit as in HallRequest; `digest` may be
// null (blank); `right` supplies Level, domain, name and type for the right
// operations and may be null; `group_code` is the caller's login code.
void BuildHallRequest(HallRequest* out, const char* gate_code, const UserRecord& user, char op_digit,
                      const char* digest, const UserRightRecord* right, const char* group_code);

// Reports one change. 0 when the server took it (RETCODE "0000" and an accepted
// ResultCode), else -1 with the reason in text.
int TransUserInfoToSvr(ServerLink* link, const UserInfoRecord& rec, char* text);

// The single online-hall requests: 0 on success, -1 with the reason in text.
int DelYYTUsr(ServerLink* link, const HallRequest& req, char* text);
int ModifyYYTUsrPwd(ServerLink* link, const HallRequest& req, char* text);
int DelYYTRight(ServerLink* link, const HallRequest& req, char* text);
int AddYYTRight(ServerLink* link, const HallRequest& req, char* text);
// The user's online-hall rights: adds one WsyytRep (allocated with malloc) per
// right to `list` and returns their number, or -1 with the reason in text.
int QryYYTRight(ServerLink* link, const HallRequest& req, PTRLIST* list, char* text);

// 1 with the record, 0 when the server has none, -1 on failure.
int DoQueryUserInfoVersionFromSvr(ServerLink* link, const char* gate_code, VersionRecord* rec, char* text);
// Adds every record of the server's copy to `list` (288-byte wire records
// converted to memory form, allocated with malloc). 0 or -1.
int DoQueryUserInfoFromSvr(ServerLink* link, const char* gate_code, PTRLIST* list, char* text);

}  // namespace tarn
