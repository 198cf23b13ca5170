// Central server simulator: the control socket. One text line per command,
// one line in answer ("ok ..." or "error ..."); the commands arm faults, set
// versions and responder modes, push requests and report counts.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sim/halvor/records.h"
#include "sim/halvor/sim.h"

namespace halvor {
namespace {

// Upper bound on an unterminated line held in the input buffer. Complete lines are answered first,
// so only a remainder longer than this with no newline ends the connection.
constexpr size_t kLineMax = 65536;
// Idle limit in milliseconds for each wait, for input and for room to send alike. A WaitFd result
// of zero or less closes the connection, so a silent client is dropped after about ten seconds.
constexpr int kControlIdleMs = 10000;

// Answer to "help". It starts with "ok" like every other successful answer, so a client can test
// the first word of any reply in the same way.
const char kHelp[] =
    "ok commands: status | clear | refuse-logon TEXT | delay MS [TYPE] | drop [TYPE] | "
    "corrupt-zlib [TYPE] | "
    "corrupt-gzip [TYPE] | lie-plainlen [DELTA [TYPE]] | lie-plainlen-gzip [DELTA [TYPE]] | stall "
    "[MS [TYPE]] | address-version V | "
    "userinfo-version V | refuse-change [retcode CODE | CODE] TEXT | refuse-transid [CODE] TEXT | "
    "refuse-device [CODE] TEXT | stall-reset | "
    "transid-type TYPE | "
    "refuse-file [CODE] TEXT | mode SERVICE|* MODE | push USER|* TYPE 0|1|bad [DATA] | "
    "fast-send N [auto|plain|zlib|gzip] | fast-cut | disconnect USER|* | "
    "directory GATE 01|02|03 KIND FIELD=VALUE...";

// Splits off the first word; *rest gets what follows, trimmed.
std::string Word(const std::string& s, std::string* rest) {
    // Trimming first keeps leading spaces from giving an empty word. With no space, substr(0,
    // npos) returns the whole string and *rest is empty. Example: "  delay 50 40 " gives "delay"
    // with rest "50 40".
    std::string t = Trim(s);
    size_t sp = t.find(' ');
    *rest = sp == std::string::npos ? "" : Trim(t.substr(sp + 1));
    return t.substr(0, sp);
}

// Accepts only a base-10 number that uses up the whole string (*end must be the terminator) and
// lies within lo..hi, both inclusive. errno catches overflow of long long. "12ms" and "" both
// fail, and *out is left untouched on failure.
bool IsNumber(const std::string& s, long long lo, long long hi, long long* out) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    long long v = strtoll(s.c_str(), &end, 10);
    if (errno || *end || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// A message type filter is exactly two characters, both above space, so neither may be a blank or
// a control character.
bool IsType(const std::string& s) {
    return s.size() == 2 && s[0] > ' ' && s[1] > ' ';
}

// Faults accumulate under s.mu, so arming the same command twice queues two entries. Only "clear"
// empties the list.
std::string Arm(Fault f) {
    SimState& s = State();
    std::lock_guard<std::mutex> lock(s.mu);
    s.faults.push_back(f);
    return "ok armed " + f.kind + (f.msgtype.empty() ? "" : " for " + f.msgtype);
}

// The counters are atomics read one by one without the lock, while the fault count and address
// version are copied under s.mu. The line is therefore not one consistent snapshot. The master
// directory figures come through its own locked accessors.
std::string Status() {
    SimState& s = State();
    const Counters& k = s.count;
    size_t faults;
    std::string version;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        faults = s.faults.size();
        version = s.address_version;
    }
    char buf[1024];
    snprintf(
        buf, sizeof buf,
        "ok connections=%ld open=%ld logons=%ld logons_refused=%ld logoffs=%ld logoffs_refused=%ld "
        "resets=%ld "
        "transids=%ld requests=%ld replies=%ld service_replies=%ld sig_ok=%ld sig_bad=%ld "
        "bad_frames=%ld "
        "changes=%ld downloads=%ld device_reports=%ld hall_requests=%ld fast_connections=%ld "
        "fast_frames=%ld "
        "http_requests=%ld pushes=%ld faults_armed=%zu directory_records=%zu address_version=%s "
        "userinfo_version=%s",
        k.connections.load(), k.open.load(), k.logons.load(), k.logons_refused.load(),
        k.logoffs.load(), k.logoffs_refused.load(), k.resets.load(), k.transids.load(),
        k.requests.load(), k.replies.load(), k.service_replies.load(), k.sig_ok.load(),
        k.sig_bad.load(), k.bad_frames.load(), k.changes.load(), k.downloads.load(),
        k.device_reports.load(), k.hall_requests.load(), k.fast_connections.load(),
        k.fast_frames.load(), k.http_requests.load(), k.pushes.load(), faults, s.master.Count(),
        version.c_str(), s.master.Version().c_str());
    return buf;
}

// Parses "[CODE] TEXT" of a refusal: a first word of exactly four characters
// is the code.
void CodeAndText(const std::string& args, const std::string& def_code, const std::string& def_text,
                 Fault* f) {
    // Example: "H123 no access" gives code H123 and text "no access". "denied" keeps def_code and
    // uses the whole of args as text. Any four-character first word counts as the code, even an
    // ordinary word.
    std::string rest;
    std::string first = Word(args, &rest);
    if (first.size() == 4) {
        f->code = first;
    } else {
        f->code = def_code;
        rest = args;
    }
    // Empty text falls back to the default message.
    f->text = rest.empty() ? def_text : ControlText(rest);
}

// "directory GATE OP KIND FIELD=VALUE...": one change of the master copy made
// on the server's side, as if gateway GATE had reported it: operation 01 add,
// 02 change, 03 delete; KIND 01 to 06; the fields of the change record by
// their names (values without spaces). The version moves on as after any
// accepted change.
std::string DirectoryChange(const std::string& args) {
    std::string rest;
    // All three leading words are required. What follows is a space-separated list of NAME=VALUE
    // items.
    const std::string gate = Word(args, &rest);
    const std::string op = Word(rest, &rest);
    const std::string kind = Word(rest, &rest);
    if (gate.empty() || op.empty() || kind.empty())
        return "error usage: directory GATE 01|02|03 KIND FIELD=VALUE...";
    WireRecord rec(kUserInfoRecord);
    // Lead is fixed at 000001 because ApplyChange refuses any change record with another lead.
    rec.Set("Lead", "000001");
    rec.Set("GateCode", gate);
    rec.Set("RecordKind", kind);
    rec.Set("Operation", op);
    while (!rest.empty()) {
        const std::string item = Word(rest, &rest);
        const size_t eq = item.find('=');
        const std::string name = eq == std::string::npos ? item : item.substr(0, eq);
        bool known = false;
        for (const char* f : kDirectoryFields) known = known || name == f;
        // The name must be one of kDirectoryFields, and an item without '=' is refused too. In
        // both cases the error names the item as given.
        if (!known || eq == std::string::npos) return "error unknown field " + name;
        rec.Set(name.c_str(), ControlText(item.substr(eq + 1)));
    }
    std::string text;
    const int result = State().master.ApplyChange(gate, rec, &text);
    // Only applied and already-there count as success. Every other result code is reported as an
    // error with its number and the directory's text.
    if (result != kChangeApplied && result != kChangeAlreadyThere)
        return "error " + std::to_string(result) + " " + text;
    return "ok directory " + std::to_string(result) + " version " + State().master.Version();
}

void ServeControlConn(int fd) {
    SimState& s = State();
    // Input accumulates in buf across reads. Each complete line is answered before more is read,
    // so pipelined commands are answered in order.
    std::string buf;
    while (!s.stop.load()) {
        size_t nl;
        while ((nl = buf.find('\n')) != std::string::npos) {
            std::string line = buf.substr(0, nl);
            buf.erase(0, nl + 1);
            // Drops the carriage return sent by CRLF clients.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            std::string answer = ControlCommand(line) + "\n";
            // The socket is non-blocking (accept4 with SOCK_NONBLOCK), so send may write only part
            // of the answer. The loop resumes at off. MSG_NOSIGNAL stops a closed peer from
            // raising SIGPIPE.
            for (size_t off = 0; off < answer.size();) {
                ssize_t k = send(fd, answer.data() + off, answer.size() - off, MSG_NOSIGNAL);
                if (k <= 0) {
                    // Only EAGAIN or EINTR followed by a successful wait for writability retries.
                    // A zero return, any other error or a timeout closes the connection.
                    if (k < 0 && (errno == EAGAIN || errno == EINTR) &&
                        WaitFd(fd, POLLOUT, kControlIdleMs, &s.stop) > 0)
                        continue;
                    close(fd);
                    return;
                }
                off += size_t(k);
            }
        }
        if (buf.size() > kLineMax) break;
        if (WaitFd(fd, POLLIN, kControlIdleMs, &s.stop) <= 0) break;
        char chunk[4096];
        ssize_t k = recv(fd, chunk, sizeof chunk, 0);
        // A zero return means the peer closed. EAGAIN and EINTR loop back to wait again.
        if (k == 0 || (k < 0 && errno != EAGAIN && errno != EINTR)) break;
        if (k > 0) buf.append(chunk, size_t(k));
    }
    close(fd);
}

}  // namespace

std::string ControlCommand(const std::string& line) {
    SimState& s = State();
    std::string args;
    // a1 and a1rest pre-split the arguments for commands whose first argument is a single word.
    // The fault's kind is the command word itself.
    const std::string cmd = Word(line, &args);
    std::string a1rest;
    const std::string a1 = Word(args, &a1rest);
    long long n = 0;
    Fault f;
    f.kind = cmd;
    if (cmd.empty()) return "error empty command";
    if (cmd == "help") return kHelp;
    if (cmd == "status") return Status();
    // Clears faults, per-type delays and queued fast jobs under one lock. Responder modes,
    // versions and the transid reply type are kept.
    if (cmd == "clear") {
        std::lock_guard<std::mutex> lock(s.mu);
        s.faults.clear();
        s.delay_ms.clear();
        s.pending_fast.clear();
        return "ok cleared";
    }
    if (cmd == "refuse-logon") {
        // The whole argument text, spaces included, becomes the refusal message.
        f.text = args.empty() ? "登录被拒绝" : ControlText(args);
        return Arm(f);
    }
    if (cmd == "transid-type") {
        if (!IsType(a1) || !a1rest.empty()) return "error usage: transid-type TYPE";
        std::lock_guard<std::mutex> lock(s.mu);
        s.transid_reply_type = a1;
        return "ok transid-type " + a1;
    }
    if (cmd == "delay") {
        // The delay is 0..3600000 ms, one hour at most. Without a type it is stored under "*".
        // Example: "delay 500 40" sets delay_ms["40"] = 500, and repeating the command for a key
        // replaces the value.
        if (!IsNumber(a1, 0, 3600000, &n) || (!a1rest.empty() && !IsType(a1rest)))
            return "error usage: delay MS [TYPE]";
        std::lock_guard<std::mutex> lock(s.mu);
        s.delay_ms[a1rest.empty() ? "*" : a1rest] = int(n);
        return "ok delay " + std::to_string(n) + " ms" + (a1rest.empty() ? "" : " for " + a1rest);
    }
    if (cmd == "drop" || cmd == "corrupt-zlib" || cmd == "corrupt-gzip") {
        // Here the entire argument string, not just its first word, must be a type.
        if (!args.empty() && !IsType(args)) return "error usage: " + cmd + " [TYPE]";
        f.msgtype = args;
        return Arm(f);
    }
    if (cmd == "lie-plainlen" || cmd == "lie-plainlen-gzip" || cmd == "stall") {
        // The lie commands default to a delta of 1 within plus or minus 0xFFFFFFFF. "stall"
        // defaults to 0 ms within 0..3600000. Example: "lie-plainlen -5 40" arms arg -5 for type
        // 40.
        bool lie = cmd != "stall";
        f.arg = lie ? 1 : 0;
        if (!a1.empty() &&
            !IsNumber(a1, lie ? -0xFFFFFFFFLL : 0, lie ? 0xFFFFFFFFLL : 3600000, &f.arg))
            return "error usage: " + cmd + (lie ? " [DELTA [TYPE]]" : " [MS [TYPE]]");
        if (!a1rest.empty() && !IsType(a1rest)) return "error the type filter is two characters";
        f.msgtype = a1rest;
        return Arm(f);
    }
    if (cmd == "address-version") {
        if (a1.empty() || a1.size() > 10 || !a1rest.empty())
            return "error usage: address-version V (up to 10 characters)";
        // An all-digit version is left-padded with zeros to ten characters, for example "42"
        // becomes "0000000042". Any other value goes through PadTo.
        std::string v = a1.find_first_not_of("0123456789") == std::string::npos
                            ? std::string(10 - a1.size(), '0') + a1
                            : PadTo(a1, 10);
        std::lock_guard<std::mutex> lock(s.mu);
        s.address_version = v;
        return "ok address-version " + v;
    }
    if (cmd == "userinfo-version") {
        if (a1.empty() || a1.size() > 20 || !a1rest.empty())
            return "error usage: userinfo-version V (up to 20 characters)";
        std::string err;
        // SetVersion formats and saves the master copy. The answer shows the formatted version,
        // not the typed one.
        if (!s.master.SetVersion(a1, &err)) return "error " + err;
        return "ok userinfo-version " + s.master.Version();
    }
    if (cmd == "refuse-change") {
        // With "retcode" the code may be any four characters and retcode is flagged. Otherwise the
        // code must be numeric 0..9999, so "ABCD text" is refused.
        if (a1 == "retcode") {
            f.retcode = true;
            std::string rest;
            std::string code = Word(a1rest, &rest);
            if (code.size() != 4) return "error usage: refuse-change retcode CODE TEXT";
            f.code = code;
            f.text = rest.empty() ? "目录变更被拒绝" : ControlText(rest);
        } else {
            CodeAndText(args, std::to_string(kChangeRefused), "目录变更被拒绝", &f);
            long long code = 0;
            if (!IsNumber(f.code, 0, 9999, &code)) return "error a result code is four digits";
        }
        return Arm(f);
    }
    // Takes no arguments; any given are ignored.
    if (cmd == "stall-reset") return Arm(f);
    if (cmd == "refuse-device") {
        CodeAndText(args, "H005", "加密设备未登记", &f);
        return Arm(f);
    }
    if (cmd == "refuse-transid") {
        CodeAndText(args, "H009", "暂停分配TransId", &f);
        return Arm(f);
    }
    if (cmd == "refuse-file") {
        CodeAndText(args, "H404", "文件不存在", &f);
        return Arm(f);
    }
    if (cmd == "mode") {
        ResponderMode m;
        // a1 names a service, or "*". The rest, after ControlText, must parse as a mode, and the
        // mode replaces any earlier one for that service.
        if (a1.empty() || !ParseMode(ControlText(a1rest), &m))
            return "error usage: mode SERVICE|* echo|sign|badsig|nosig|silent|refuse [CODE] [TEXT]";
        std::lock_guard<std::mutex> lock(s.mu);
        s.modes[a1] = m;
        return "ok mode " + a1 + " " + ModeText(m);
    }
    if (cmd == "push") {
        std::string rest2, rest3;
        std::string type = Word(a1rest, &rest2);
        std::string sig = Word(rest2, &rest3);
        // Only types 40, 50, 54 and 60 can be pushed. The signature choice is 0, 1 or "bad", and
        // everything after it is the data.
        if (a1.empty() || !(type == "40" || type == "50" || type == "54" || type == "60") ||
            !(sig == "0" || sig == "1" || sig == "bad"))
            return "error usage: push USER|* 40|50|54|60 0|1|bad [DATA]";
        return PushRequest(a1, type, sig, ControlText(rest3));
    }
    if (cmd == "fast-send") {
        if (!IsNumber(a1, 0, 0xFFFFFFFFLL, &n) ||
            !(a1rest.empty() || a1rest == "auto" || a1rest == "plain" || a1rest == "zlib" ||
              a1rest == "gzip"))
            return "error usage: fast-send N [auto|plain|zlib|gzip]";
        // Forwarded as the text job "send N ENCODING", with "auto" when no encoding is given.
        return FastJob("send " + std::to_string(n) + " " + (a1rest.empty() ? "auto" : a1rest));
    }
    if (cmd == "fast-cut") return FastJob("cut");
    if (cmd == "directory") return DirectoryChange(args);
    if (cmd == "disconnect") {
        if (a1.empty() || !a1rest.empty()) return "error usage: disconnect USER|*";
        return Disconnect(a1);
    }
    return "error unknown command " + cmd + " (try help)";
}

void ServeControl(int listen_fd) {
    SimState& s = State();
    while (!s.stop.load()) {
        // Waits without timeout but with the stop flag. A failed or interrupted wait just loops
        // back to recheck stop.
        if (WaitFd(listen_fd, POLLIN, -1, &s.stop) <= 0) continue;
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Each connection runs in its own worker, which owns fd and closes it.
        SpawnWorker([fd] { ServeControlConn(fd); });
    }
}

}  // namespace halvor
