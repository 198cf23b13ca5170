// Care of the gateway's dated logs under <GatePath>Log/: the gate logs
// (GateYYYYMMDD.log), the request logs (YYYYMMDDAppLog.zdb, .zid) and the
// signature logs (YYYYMMDDSigData.dat, YYYYMMDDSigIndex.dat). Those of the days
// before yesterday are gzip-compressed beside themselves (".gz"), and every one
// older than the days to keep, plain or compressed, is deleted.
#pragma once

#include <ctime>
#include <functional>
#include <string>

namespace tarn {

// The date of a log file name of one of the families above, as days since
// 1970-01-01 of that calendar date, plain or with ".gz" (*compressed tells).
// -1 for any other name: such files are never touched.
long DatedLogDay(const char* name, bool* compressed);

// Days since 1970-01-01 of the local calendar date at `t`.
long LocalDay(time_t t);

// Compresses `path` into `path`.gz: written to `path`.gz.tmp, synced, given
// the original's mode and times, renamed, and only then is the original
// removed. Returns 1, or 0 with the reason in *why (the original is then left
// as it was and no temporary file stays). `stopped` is asked between pieces.
int GzipLogFile(const std::string& path, std::string* why, const std::function<bool()>& stopped);

struct LogCareCounts {
    int compressed = 0, deleted = 0, failed = 0;
};

// One pass over <gate_path>Log/ at `now`: compresses the plain files whose day
// is more than one day before today's, deletes the files (plain or compressed)
// whose day is more than `keep_days` days before it, and removes temporary
// files a compression left behind. A file this process holds open is never
// touched. Each file compressed or deleted, and each failure, gets a gate-log
// line. Stops early when `stopped` holds.
LogCareCounts CareForLogs(const std::string& gate_path, time_t now, int keep_days,
                          const std::function<bool()>& stopped);

}  // namespace tarn
