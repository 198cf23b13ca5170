// tarnctl: command line of the gateway's clients and of the gateway manager: login
// check, business requests, session list and kill, PIN change, information, status.
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "gateway/core/gatelog.h"
#include "gateway/proto/fzxy_buf.h"
#include "sdk/tarn_client.h"
#include "tools/tarnctl/cli.h"
#include "tools/tarnctl/env_file.h"
#include "tools/tarnctl/log_cmd.h"
#include "tools/tarnctl/reload_cmd.h"
#include "tools/tarnctl/status_cmds.h"

namespace {

using namespace tarn;
using namespace tarn::sdk;
using namespace tarn::ctl;

// -h prints this first, then the admin, hall-proxy, log, status-server and reload usage texts.
const char kUsage[] =
    "Usage: tarnctl [OPTIONS] COMMAND [ARGS]\n"
    "\n"
    "Commands:\n"
    "  login                       check a login and print the login reply\n"
    "  send --service D/N/T --data FILE|- [--type 40] [--sign] [--out FILE]\n"
    "                              send a business request, print the reply head,\n"
    "                              write the reply data to --out\n"
    "  sessions                    list the sessions and hall relays (gateway manager)\n"
    "  kill SESSIONID              end a session (gateway manager)\n"
    "  pin change OLD NEW          change the gateway PIN (gateway manager); \"-\" reads\n"
    "                              the PIN from standard input, one a line\n"
    "  info                        gateway version and network type\n"
    "  status                      gateway status (version, certificate, device)\n"
    "\n"
    "Options:\n"
    "  --host H          gateway host (default 127.0.0.1)\n"
    "  --port P          gateway port (default GATE_PORT; GATE_PORT+1 for the manager)\n"
    "  --env FILE        provision.env with the defaults (default $TARN_ENV)\n"
    "  --user U          user code (manager commands: GATE_USER of the env file)\n"
    "  --password P      password (default $TARN_PASSWORD, then the env file)\n"
    "  --as-service D/N  log in as a service program for domain D and name N\n"
    "  --timeout SEC     longest wait for the gateway (default 30)\n"
    "  --max-body BYTES  largest frame accepted from the gateway (default 1073741824)\n"
    "  --json            print JSON for scripts\n"
    "  -h, --help        this text\n"
    "\n"
    "info and status run as --user on the client port when --user is given, else as\n"
    "the gateway manager. Exit codes: 0 ok, 1 refused by the gateway or the server,\n"
    "2 usage or connection error.\n";


// ---- commands -----------------------------------------------------------------

int CmdLogin(const Options& o, const Settings& st) {
    // The third argument false logs in on the client port; the manager commands pass true. On
    // failure Open's exit code is returned as is and nothing is printed here.
    Session s;
    int rc = Open(o, st, false, &s);
    if (rc != kExitOk) return rc;
    const LoginResult& l = s.login;
    if (o.json) {
        puts(JsonObject()
                 .Bool("ok", true)
                 .Str("type", l.type)
                 .Str("flag", Char(l.flag))
                 .Str("session_id", l.session_id)
                 .Str("gate_user", l.gate_user)
                 .Num("kind", l.kind)
                 .Str("version", l.version)
                 .Str("text", l.text)
                 .Text()
                 .c_str());
    } else {
        // Reached only when Open returned kExitOk; the flag character is shown with a fixed note.
        PrintPairs({{"reply", l.type},
                    {"result", std::string(1, l.flag) + " (logged in)"},
                    {"SessionId", l.session_id},
                    {"gateway", l.gate_user},
                    {"kind", std::to_string(l.kind)},
                    {"text", l.text}});
    }
    // The login was only a check, so it is ended right after printing.
    s.client.Logout();
    return kExitOk;
}

// Opens the request data: a regular file, or standard input copied to an
// unlinked temporary file so that its size is known. Returns the fd or -1.
int OpenData(const std::string& name, int64_t* size, std::string* err) {
    int fd;
    if (name == "-") {
        // mkostemp fills in the XXXXXX and opens the file with O_CLOEXEC. The name is unlinked at
        // once, so the data lives only as long as the fd and nothing is left on disk on any exit
        // path.
        std::string tmp = FzxyDir() + "tarnctl-XXXXXX";
        fd = mkostemp(tmp.data(), O_CLOEXEC);
        if (fd < 0) {
            *err = "cannot create a temporary file in " + FzxyDir() + ": " + strerror(errno);
            return -1;
        }
        unlink(tmp.c_str());
        char buf[65536];
        for (;;) {
            // Copies standard input to the file in 64 KiB chunks. EINTR is retried, and a short
            // write counts as failure.
            ssize_t r = read(STDIN_FILENO, buf, sizeof buf);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) {
                *err = std::string("cannot read standard input: ") + strerror(errno);
                close(fd);
                return -1;
            }
            if (r == 0) break;
            if (write(fd, buf, size_t(r)) != r) {
                *err = std::string("cannot hold standard input: ") + strerror(errno);
                close(fd);
                return -1;
            }
        }
    } else {
        fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            *err = "cannot open " + name + ": " + strerror(errno);
            return -1;
        }
    }
    struct stat sb;
    // Both kinds of input must end up as a regular file so fstat yields a usable size. A FIFO or
    // device given by name is refused, e.g. --data /dev/stdin when stdin is a pipe.
    if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
        *err = name + " is not a regular file";
        close(fd);
        return -1;
    }
    *size = sb.st_size;
    return fd;
}

// All arguments and the data size are checked before connecting, so a bad call never opens a
// session.
int CmdSend(const Options& o, const Settings& st) {
    if (o.service.empty()) return Usage(o, "send needs --service DOMAIN/NAME/TYPE");
    if (o.data.empty()) return Usage(o, "send needs --data FILE (or - for standard input)");
    // Splits "D/N/T" at the first two slashes: "AB/pay/01" gives domain "AB", name "pay" and type
    // "01". "AB/x/y/z" leaves "y/z" as the type and fails the length check; fewer than two slashes
    // fail here.
    size_t a = o.service.find('/'), b = a == std::string::npos ? a : o.service.find('/', a + 1);
    if (b == std::string::npos) return Usage(o, "--service takes DOMAIN/NAME/TYPE");
    const std::string domain = o.service.substr(0, a), name = o.service.substr(a + 1, b - a - 1),
                      type = o.service.substr(b + 1);
    if (domain.empty() || domain.size() > 16 || name.empty() || name.size() > 16 ||
        type.size() != 2)
        return Usage(o, "--service: domain and name of 1 to 16 characters, type of 2");
    // --type is the request's message type, shown as 40 in the usage text. It is separate from the
    // service type inside --service.
    if (o.type.size() != 2) return Usage(o, "--type takes a 2-character message type");
    std::string err;
    int64_t size = 0;
    int fd = OpenData(o.data, &size, &err);
    if (fd < 0) return Usage(o, err);
    // Oversized data is refused before connecting. The fd opened above is closed on this exit and
    // on every later one up to the request.
    if (size > kMaxDataSize) {
        close(fd);
        return Usage(o, "data of more than 999999999 bytes cannot be sent");
    }
    Session s;
    int rc = Open(o, st, false, &s);
    if (rc != kExitOk) {
        close(fd);
        return rc;
    }
    ReqHead h = s.client.MakeReqHead(domain, name, type);
    // The head comes from MakeReqHead with the parsed domain, name and type; --sign only sets its
    // SigFlag to '1'.
    if (o.sign) h.SigFlag = '1';
    DataSource src;
    src.fd = fd;
    src.size = size;
    Message reply;
    // The data streams from the fd with its known size. A kFailed result ends the command with the
    // client's error; kOk and kRefused both go on to print the reply.
    int r = s.client.Request(o.type.c_str(), h, src, &reply, MakeProgress("request"));
    close(fd);
    if (r == kFailed) return Report(o, r, s.client.Error());
    std::string written;
    // The reply data goes to --out even when the request was refused. Any WriteData result other
    // than 1 is a failure, reported after logging out.
    if (!o.out.empty() && reply.WriteData(o.out, &err, MakeProgress("write")) != 1) {
        s.client.Logout();
        return Report(o, kFailed, err);
    }
    const RepHead& p = reply.rep;
    // The client's error text is taken before Logout. It is printed to stderr after the reply
    // head, and only for a refusal, which also sets the refusal exit code.
    const std::string note = reply.NoteUtf8(), refusal = s.client.Error();
    // Head fields are C strings; each goes to GbkDisplay with its strlen length for printing.
    auto trim = [](const char* t) { return GbkDisplay(t, strlen(t)); };
    if (o.json) {
        puts(JsonObject()
                 .Bool("ok", r == kOk)
                 .Bool("refused", r == kRefused)
                 .Str("type", reply.type)
                 .Str("retcode", p.RETCODE)
                 .Str("trans_id", trim(p.TransId))
                 .Str("client_trans_id", trim(p.ClientTransId))
                 .Str("service_domain", trim(p.ServiceDomain))
                 .Str("service_name", trim(p.ServiceName))
                 .Str("service_type", trim(p.ServiceType))
                 .Num("data_size", reply.data_size)
                 .Str("sig_flag", Char(p.SigFlag))
                 .Bool("signed", reply.has_signature)
                 .Str("note", note)
                 .Str("out", o.out)
                 .Text()
                 .c_str());
    } else {
        PrintPairs(
            {{"reply", reply.type},
             {"RETCODE", p.RETCODE},
             {"TransId", trim(p.TransId)},
             {"service",
              trim(p.ServiceDomain) + "/" + trim(p.ServiceName) + "/" + trim(p.ServiceType)},
             {"DataSize", std::to_string(reply.data_size)},
             {"SigFlag", Char(p.SigFlag) + (reply.has_signature ? " (signature attached)" : "")},
             {"Note1", note},
             {"data",
              o.out.empty() ? std::string("not written (no --out)") : "written to " + o.out}});
    }
    s.client.Logout();
    if (r == kRefused) fprintf(stderr, "tarnctl: %s\n", refusal.c_str());
    return r == kOk ? kExitOk : kExitRefused;
}

namespace {

// Relays reuse OnlineSession but rename two keys: login_time becomes "opened" and last_request
// becomes "last_byte". The result is JSON array text handed to Raw by the caller.
std::string OnlineJson(const std::vector<OnlineSession>& list, bool relays) {
    std::string arr;
    for (const auto& e : list)
        arr += (arr.empty() ? "" : ",") + JsonObject()
                                              .Str("session_id", e.session_id)
                                              .Str("user", e.user)
                                              .Str(relays ? "opened" : "login_time", e.login_time)
                                              .Str(relays ? "last_byte" : "last_request", e.last_request)
                                              .Str("peer_address", e.peer_address)
                                              .Str("peer_port", e.peer_port)
                                              .Text();
    return "[" + arr + "]";
}

// Cells follow the table headers; the peer is address and port joined by ':'.
std::vector<std::vector<std::string>> OnlineRows(const std::vector<OnlineSession>& list) {
    std::vector<std::vector<std::string>> rows;
    for (const auto& e : list)
        rows.push_back({e.session_id, e.user, e.login_time, e.last_request, e.peer_address + ":" + e.peer_port});
    return rows;
}

}  // namespace

int CmdSessions(const Options& o, const Settings& st) {
    Session s;
    // true selects the gateway manager login.
    int rc = Open(o, st, true, &s);
    if (rc != kExitOk) return rc;
    std::vector<OnlineSession> list, relays;
    // A failed session list ends the command; the relay list that follows is optional.
    int r = s.client.ListSessions(&list);
    if (r != kOk) return Report(o, r, s.client.Error());
    // A gateway without the relay list answers it with a refusal: no relays shown.
    const bool have_relays = s.client.ListRelays(&relays) == kOk;
    s.client.Logout();
    if (o.json) {
        JsonObject j;
        j.Bool("ok", true).Num("count", (long long)list.size()).Raw("sessions", OnlineJson(list, false));
        if (have_relays) j.Num("relay_count", (long long)relays.size()).Raw("relays", OnlineJson(relays, true));
        puts(j.Text().c_str());
    } else {
        PrintTable({"SESSIONID", "USER", "LOGIN", "LAST-REQUEST", "PEER"}, OnlineRows(list));
        printf("%zu session(s)\n", list.size());
        // An empty relay list prints only its count. When the relay query fails, neither the table
        // nor the count appears.
        if (have_relays && !relays.empty()) {
            printf("\n");
            PrintTable({"SESSIONID", "USER", "OPENED", "LAST-BYTE", "PEER"}, OnlineRows(relays));
        }
        if (have_relays) printf("%zu hall relay(s)\n", relays.size());
    }
    return kExitOk;
}

int CmdKill(const Options& o, const Settings& st) {
    // args must hold exactly the command and the session id.
    if (o.args.size() != 2) return Usage(o, "kill takes one SESSIONID");
    Session s;
    int rc = Open(o, st, true, &s);
    if (rc != kExitOk) return rc;
    // The id is passed as typed. Success prints "end requested", the gateway's acceptance of the
    // request.
    int r = s.client.KillSession(o.args[1]);
    if (r != kOk) return Report(o, r, s.client.Error());
    s.client.Logout();
    if (o.json)
        puts(JsonObject().Bool("ok", true).Str("session_id", o.args[1]).Text().c_str());
    else
        printf("session %s: end requested\n", o.args[1].c_str());
    return kExitOk;
}

int CmdPin(const Options& o, const Settings& st) {
    // Only the exact form "pin change OLD NEW" is accepted.
    if (o.args.size() != 4 || o.args[1] != "change") return Usage(o, "usage: pin change OLD NEW");
    std::string old_pin = o.args[2], new_pin = o.args[3];
    // Each "-" reads one line from standard input, OLD first. With both given as "-", the first
    // line is OLD and the second is NEW.
    if ((old_pin == "-" && !ReadStdinLine(&old_pin)) ||
        (new_pin == "-" && !ReadStdinLine(&new_pin)))
        return Usage(o, "cannot read the PIN from standard input");
    Session s;
    int rc = Open(o, st, true, &s);
    // rc keeps Open's or Report's exit code, so the PIN wipe below runs on every path after the
    // PINs are read.
    if (rc == kExitOk) {
        int r = s.client.ChangePin(old_pin, new_pin);
        if (r != kOk) {
            rc = Report(o, r, s.client.Error());
        } else {
            s.client.Logout();
            if (o.json)
                puts(JsonObject().Bool("ok", true).Text().c_str());
            else
                puts("PIN changed");
        }
    }
    // Overwrites both local PIN strings before returning, whatever the outcome.
    OPENSSL_cleanse(old_pin.data(), old_pin.size());
    OPENSSL_cleanse(new_pin.data(), new_pin.size());
    return rc;
}

// status false serves "info" and true serves "status". Without --user it logs in as the gateway
// manager; with --user it logs in as that user on the client port.
int CmdInfo(const Options& o, const Settings& st, bool status) {
    Session s;
    int rc = Open(o, st, o.user.empty(), &s);
    if (rc != kExitOk) return rc;
    // info needs only GetInfo. status calls GetStatus, which also returns the certificate date,
    // today, device and the two flags.
    if (!status) {
        GatewayInfo gi;
        int r = s.client.GetInfo(&gi);
        if (r != kOk) return Report(o, r, s.client.Error());
        s.client.Logout();
        if (o.json)
            puts(JsonObject()
                     .Bool("ok", true)
                     .Str("version", gi.version)
                     .Str("net_type", Char(gi.net_type))
                     .Text()
                     .c_str());
        else
            PrintPairs({{"version", gi.version}, {"net type", Char(gi.net_type)}});
        return kExitOk;
    }
    GatewayStatus gs;
    int r = s.client.GetStatus(&gs);
    if (r != kOk) return Report(o, r, s.client.Error());
    s.client.Logout();
    if (o.json)
        puts(JsonObject()
                 .Bool("ok", true)
                 .Str("version", gs.version)
                 .Str("net_type", Char(gs.net_type))
                 .Str("cert_date", gs.cert_date)
                 .Str("today", gs.today)
                 .Str("device", gs.device)
                 .Str("new_cert", Char(gs.new_cert))
                 .Str("ext_ftp_right", Char(gs.ext_ftp_right))
                 .Text()
                 .c_str());
    else
        PrintPairs({{"version", gs.version},
                    {"net type", Char(gs.net_type)},
                    {"certificate date", gs.cert_date},
                    {"today", gs.today},
                    {"device", gs.device},
                    {"new certificate", Char(gs.new_cert)},
                    {"ExtFtpRight", Char(gs.ext_ftp_right)}});
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    // Long-option codes start at 256 so none can equal a short option character such as 'h'. Codes
    // from kCommandOption up belong to the command options appended below.
    enum {
        kHost = 256,
        kPort,
        kEnv,
        kUser,
        kPassword,
        kAsService,
        kTimeout,
        kMaxBody,
        kJson,
        kService,
        kData,
        kOut,
        kType,
        kSign,
        kFollow,
        kCommandOption = 1024
    };
    static const option kFixed[] = {{"host", required_argument, nullptr, kHost},
                                    {"port", required_argument, nullptr, kPort},
                                    {"env", required_argument, nullptr, kEnv},
                                    {"user", required_argument, nullptr, kUser},
                                    {"password", required_argument, nullptr, kPassword},
                                    {"as-service", required_argument, nullptr, kAsService},
                                    {"timeout", required_argument, nullptr, kTimeout},
                                    {"max-body", required_argument, nullptr, kMaxBody},
                                    {"json", no_argument, nullptr, kJson},
                                    {"service", required_argument, nullptr, kService},
                                    {"data", required_argument, nullptr, kData},
                                    {"out", required_argument, nullptr, kOut},
                                    {"type", required_argument, nullptr, kType},
                                    {"sign", no_argument, nullptr, kSign},
                                    {"follow", no_argument, nullptr, kFollow},
                                    {"help", no_argument, nullptr, 'h'}};
    // The options of the commands kept in their own files follow the fixed ones;
    // getopt returns kCommandOption + their index.
    std::vector<option> longopts(std::begin(kFixed), std::end(kFixed));
    // Names from the four null-terminated lists, in order. A name's index here is its getopt code
    // minus kCommandOption, and each takes a value.
    std::vector<const char*> command_opts;
    for (const char* const* list : {kAdminOptionNames, kHallProxyOptionNames, kLogOptionNames, kStatusOptionNames})
        for (const char* const* n = list; *n; ++n) command_opts.push_back(*n);
    for (size_t i = 0; i < command_opts.size(); ++i)
        longopts.push_back({command_opts[i], required_argument, nullptr, kCommandOption + int(i)});
    // getopt_long needs an all-zero entry to end the array.
    longopts.push_back({nullptr, 0, nullptr, 0});
    // --json first, so that usage errors found later are reported in JSON too.
    for (int i = 1; i < argc; ++i)
        if (strcmp(argv[i], "--json") == 0) o.json = true;
    // getopt prints nothing itself. Unknown options and missing values come back as '?' and reach
    // the default case, which reports them through Usage.
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, "h", longopts.data(), nullptr)) != -1) {
        switch (c) {
            case kHost:
                o.host = optarg;
                break;
            case kPort:
                if (!ParsePort(optarg, &o.port))
                    return Usage(o, std::string("invalid port ") + optarg);
                break;
            case kEnv:
                o.env = optarg;
                break;
            case kUser:
                o.user = optarg;
                break;
            case kPassword:
                o.password = optarg;
                o.have_password = true;
                break;
            case kAsService:
                o.as_service = optarg;
                break;
            case kTimeout:
                // atoi gives 0 for non-numeric text, which fails the range check.
                o.timeout_s = atoi(optarg);
                if (o.timeout_s <= 0 || o.timeout_s > 86400)
                    return Usage(o, "--timeout takes 1 to 86400 seconds");
                break;
            case kMaxBody: {
                char* end = nullptr;
                // The whole argument must parse as a number from 128 to 0xFFFFFFFF, the largest
                // 32-bit unsigned value.
                o.max_body = strtoll(optarg, &end, 10);
                if (*end || o.max_body < 128 || o.max_body > 0xFFFFFFFFLL)
                    return Usage(o, "invalid --max-body");
                break;
            }
            case kJson:
                o.json = true;
                break;
            case kService:
                o.service = optarg;
                break;
            case kData:
                o.data = optarg;
                break;
            case kOut:
                o.out = optarg;
                break;
            case kType:
                o.type = optarg;
                break;
            case kSign:
                o.sign = true;
                break;
            case kFollow:
                // --follow takes no value; it is stored as "1" in o.opt like a command option.
                o.opt["follow"] = "1";
                break;
            // -h prints every usage text and exits with success before any command runs.
            case 'h':
                fputs(kUsage, stdout);
                fputs(kAdminUsage, stdout);
                fputs(kHallProxyUsage, stdout);
                fputs(kLogUsage, stdout);
                fputs(kStatusUsage, stdout);
                fputs(kReloadUsage, stdout);
                return kExitOk;
            default:
                // Codes from the appended command options map back to their name by index.
                // Anything else, including '?', is a usage error naming the argument getopt looked
                // at last.
                if (c >= kCommandOption && size_t(c - kCommandOption) < command_opts.size()) {
                    o.opt[command_opts[size_t(c - kCommandOption)]] = optarg;
                    break;
                }
                return Usage(o, std::string("unknown or incomplete option ") + argv[optind - 1]);
        }
    }
    // getopt_long permutes argv by default, so options may also follow the command. What remains
    // is the command and its arguments, with args[0] as the command.
    for (int i = optind; i < argc; ++i) o.args.push_back(argv[i]);
    if (o.args.empty()) return Usage(o, "no command");

    // The gateway's frame buffers log through the gate log; keep them off stdout,
    // which carries our own output. Large frames spill to $TMPDIR.
    SetGateLogConsole(false);
    // Only a set, non-empty TMPDIR changes the spill directory. OpenData's temporary file for
    // --data - uses the same FzxyDir.
    if (const char* tmp = getenv("TMPDIR"); tmp && *tmp) SetFzxyDir(tmp);

    Settings st;
    // --env wins over $TARN_ENV; with neither, st.env stays empty. An unreadable env file is a
    // usage error.
    if (o.env.empty())
        if (const char* e = getenv("TARN_ENV")) o.env = e;
    if (!o.env.empty()) {
        std::string err;
        if (!ctl::ReadEnvFile(o.env, &st.env, &err)) return Usage(o, err);
    }

    // Commands kept in their own files are dispatched first and check their own arguments. "stats"
    // is the metrics command, while "status" below asks the gateway itself.
    const std::string& cmd = o.args[0];
    if (IsAdminCommand(cmd)) return CmdAdmin(o, st);
    if (cmd == "hall-proxy") return CmdHallProxy(o, st);
    if (cmd == "log") return CmdLog(o, st);
    if (cmd == "stats") return CmdStatus(o, st);
    if (cmd == "top") return CmdTop(o, st);
    if (cmd == "reload") return CmdReload(o, st);
    const bool known = cmd == "login" || cmd == "send" || cmd == "sessions" || cmd == "kill" ||
                       cmd == "pin" || cmd == "info" || cmd == "status";
    if (!known) return Usage(o, "unknown command " + cmd);
    // kill and pin check their own argument counts; every other command here takes none.
    if (cmd != "kill" && cmd != "pin" && o.args.size() != 1)
        return Usage(o, cmd + " takes no arguments");
    if (cmd == "login") return CmdLogin(o, st);
    if (cmd == "send") return CmdSend(o, st);
    if (cmd == "sessions") return CmdSessions(o, st);
    if (cmd == "kill") return CmdKill(o, st);
    if (cmd == "pin") return CmdPin(o, st);
    // Only info and status remain at this point.
    return CmdInfo(o, st, cmd == "status");
}
