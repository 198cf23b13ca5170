// Exchanges with the central server about the user directory: reporting one
// change before it is applied locally, the online-business-hall requests, the
// version and download of the server's copy with the refresh of the table
// files, and the start-up device report. Each runs on the caller's own link.
#pragma once

#include <openssl/ssl.h>

#include <mutex>
#include <string>

#include "gateway/core/ptrlist.h"
#include "gateway/directory/tables.h"
#include "gateway/proto/sync_types.h"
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

// Reports the gateway's crypto device: 1 with the server's reply, 0 when the
// reply carries no data, -1 on failure (text set in both cases).
int DoTransDeviceInfo(ServerLink* link, const DeviceInfoRecord& rec, DeviceInfoReply* reply, char* text);

// The device report of the gateway `gate_code`: the default device's name and
// what the device's extended information call left in `info`.
void BuildDeviceInfoRecord(DeviceInfoRecord* out, const char* gate_code, const char* device_name,
                           const DeviceInfoEx& info);

// ---- Refresh of the table files from the server's copy ----

// "<gate_path>Data/UserInfo_Version.dat": the InfoVersion of the copy last
// written to the table files (exactly 20 bytes).
std::string VersionFilePath(const char* gate_path);
// True when the server's InfoVersion (20 characters) asks for a download: never
// for twenty '0'; otherwise when the version file is missing, shorter than 20
// bytes, or its first 20 bytes differ.
bool DirectoryOutOfDate(const char* info_version, const char* version_file);
// Makes one table record from each downloaded ServerUserRecord of `records` and
// adds it at the head of lists[TableId] (kinds other than "01".."06" are
// skipped). A user or group whose digest is not 32 hexadecimal characters keeps
// the valid digest that `live` (may be null) holds for its code, or else is left
// out; either way with a gate-log line naming the code. Returns 1, or 0 when
// memory ran out (the lists then hold what was made; their owner frees them).
int SortServerRecords(PTRLIST* records, PTRLIST* lists[kTableCount], UserDirectory* live = nullptr);

// Results of RefreshDirectory.
constexpr int kRefreshWritten = 1;      // new table files and version file written
constexpr int kRefreshUpToDate = 0;     // nothing to do
constexpr int kRefreshNoVersion = -1;   // the version query failed, or memory ran out
constexpr int kRefreshFailed = -2;      // download or save failed; the version file is unchanged

// The refresh step on a logged-on link: asks the server's version, and when
// the tables are out of date downloads the copy and writes the six table files
// of `dir` (through SaveTableList; the live lists are not touched) under the
// key of the PIN read from pin[8] under *pin_lock (held while the files are
// written, so a PIN change cannot interleave), then the version file. The
// reason of a failure is in text.
int RefreshDirectory(ServerLink* link, const char* gate_code, UserDirectory* dir, const char* pin,
                     std::mutex* pin_lock, char* text);

// ---- The directory hooks of the maintenance exchange ----

// What the hooks use, set once at start-up before the first exchange: the
// directory whose files the refresh writes, and the PIN in force with its lock.
void SetDirSyncState(UserDirectory* dir, const char* pin, std::mutex* pin_lock);
// The refresh hook: -1 when the version query failed or memory ran out (the
// exchange then reports its own text), 1 when the files were rewritten, 0 when
// they were up to date or the download failed (the reason then in msg and the
// gate log).
int DirectoryRefreshHookFn(ServerLink* link, char* msg);
// The start-up device report hook: -1 when the report failed, 0 when the server
// answered "0000", else 1 with the server's result code as a number in *code
// (0 for a code that is not a number, such as "H005").
int DeviceReportHookFn(ServerLink* link, char* msg, int* code);
// Installs both hooks into the maintenance exchange.
void InstallDirSyncHooks();

}  // namespace tarn
