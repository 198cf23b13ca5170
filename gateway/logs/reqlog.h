// Request log: a small record-file format (".zdb" data file with a self-describing
// header and fixed-length records, ".zid" companion) and the daily request log
// "<GatePath>Log/<YYYYMMDD>AppLog" that every signed or checked message leaves a
// record in.
#pragma once

#include <cstddef>
#include <ctime>
#include <shared_mutex>
#include <string>

#include "gateway/logs/file_watch.h"
#include "gateway/logs/logs_types.h"
#include "gateway/proto/wire_types.h"

namespace tarn {

// ---- Format layer. Failures leave a code (kLogErr*) as the thread's last error.

// The calling thread's last format-layer error (0 after a success).
int LogLastError();

// Creates "<base>.zid" (empty) and "<base>.zdb" holding the header and the n field
// descriptors, whose offsets are filled in here (fields[] is updated). The data file
// appears complete or not at all. Returns the open handle, or nullptr: -1001 when
// the data file exists, -1002 when base is longer than 250 characters, -1005 for
// a field table that is empty, has a width of 0 or less or a key outside it (no
// file is made then), -1003 / -1004 for memory and file failures.
LogHandle* LogCreate(const char* base, LogFieldDesc* fields, int n, int keyfield);

// Opens an existing log: both files must exist; the header is read and checked
// (magic 2000, field count, record length, key field, sizes). A torn record at
// the data file's end (left by a crash mid-write) is cut off. Returns the handle
// or nullptr (-1002, -1003, -1004).
LogHandle* LogOpen(const char* base);

// Appends one stored record (record length + 4 bytes) at the end of the data file
// and counts it. Returns 1; 0 when len is not the stored record length or the
// write fails, in which case the file is cut back to its last whole record.
int LogAppend(LogHandle* h, const void* bytes, int len);
// The same for several threads appending to one handle at once: each record goes
// out in one write to a file opened for appending, so records never interleave.
// A failed write is not cut back here: the caller holds the other appenders off
// and calls LogCutTornTail.
int LogAppendShared(LogHandle* h, const void* bytes, int len);
// Cuts a part of a record left at the data file's end by a failed write and
// counts the whole records again.
void LogCutTornTail(LogHandle* h);

// Closes both files and frees the handle (nullptr is ignored).
void LogClose(LogHandle* h);

// ---- Request log.

// The request log's 14 fields (offsets filled).
extern const LogFieldDesc kReqLogFieldTable[kReqLogFieldCount];

// "<gate_path>Log/<date>AppLog" (gate_path ends in '/').
std::string ReqLogBaseName(const std::string& gate_path, const char* date8);

// Creates the request log's files at `base` and closes them again; an existing
// data file is left as it is. Returns 1 when the data file exists afterwards.
int MakeReqLog(const char* base);

// Builds the 202 stored bytes of an "in" record: the ReqHead's wire text,
// `time14` as DateTime, the message type in the column named "RETCODE", spaces
// elsewhere.
void BuildReqLogIn(const ReqHead& head, const char* msgtype, const char* time14,
                   char out[kReqLogStoredLen]);
// The same for an "out" record: the RepHead's identifying fields, DataSize,
// SigFlag, the session's user name as OperatorId, the message type, the reply's
// RETCODE in the column named "MSGTYPE" and its Note1.
void BuildReqLogOut(const RepHead& head, const char* msgtype, const char* user, const char* time14,
                    char out[kReqLogStoredLen]);

// The process-wide request log: its lock, the open handle and the gate path.
struct ReqLog {
    // Records are appended under the shared side; opening, switching and closing
    // the day's files, and cutting a torn record, take it whole.
    std::shared_mutex lock;
    LogHandle* handle = nullptr;
    std::string gate_path;
    // The second at which the day's data file was last seen to exist: records of
    // the same second append without looking again, unless the watch on the
    // open data file saw it removed or renamed meanwhile.
    time_t checked_at = 0;
    FileWatch watch;
};
ReqLog& ProcessReqLog();

// Start-up: remembers gate_path and opens today's log. Returns 1, or 0 with the
// handle empty (the caller logs "LogOpen error!" and goes on; the first record
// then makes the day's files).
int ReqLogStart(ReqLog& log, const char* gate_path);
// Shut-down: closes the log (the handle becomes empty).
void ReqLogStop(ReqLog& log);

// Writes an "in" record (a request) or an "out" record (a reply) under the log's
// lock. The first record of a day, or after today's data file was removed, makes
// and opens the day's files; a log left on another day's file is reopened on
// today's. Returns 1 when the record was stored, 0 when no log is open or the
// write failed (the file is then unchanged and the failure is in the gate log).
int WriteReqLog(ReqLog& log, const ReqHead& head, const char* msgtype);
int WriteReqLog(ReqLog& log, const RepHead& head, const char* msgtype, const char* user);

}  // namespace tarn
