// Client library: login arithmetic, the login exchange, channel-encrypted frames
// out and in, received messages and logout.
#include <openssl/crypto.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/pelt.h"
#include "gateway/proto/fields.h"
#include "gateway/proto/wire.h"
#include "platform/gbk.h"
#include "sdk/head_layout.h"
#include "sdk/net.h"
#include "sdk/tarn_client.h"

namespace tarn::sdk {
namespace {

// Also sizes the staging buffers used when building and sending frames and when writing received
// data to a file.
constexpr int64_t kWorkPiece = 256 * 1024;  // bytes moved per socket or file call
// The gateway opens each connection by sending this many raw challenge bytes before anything else.
constexpr int kChallengeLen = 16;
// Upper bound on how long Logout waits for the gateway's logout reply.
constexpr int kLogoutWaitMs = 5000;

// Lowercase hex of a 16-byte digest, two characters per byte, high nibble first; for example, byte
// 0x3a becomes "3a".
std::string Hex32(const unsigned char d[16]) {
    static const char digits[] = "0123456789abcdef";
    std::string s(32, '0');
    for (int i = 0; i < 16; ++i) {
        s[size_t(2 * i)] = digits[d[i] >> 4];
        s[size_t(2 * i + 1)] = digits[d[i] & 15];
    }
    return s;
}

// Drops trailing spaces and NULs, the padding of fixed-width fields; an all-blank field gives an
// empty string.
std::string TrimRight(const char* s, size_t n) {
    while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\0')) --n;
    return std::string(s, n);
}

// A text field of at most `max` characters that the fixed-width layout can carry.
bool FitsField(const std::string& s, size_t max) {
    // An embedded NUL is refused because snprintf with %s would stop there and silently shorten
    // the field.
    return s.size() <= max && s.find('\0') == std::string::npos;
}

// Types the gateway pushes to this client as requests. ParseMessage reads their head with the
// request layout and every other type with the reply layout.
bool IsPushedRequestType(const char* t) {
    return (t[0] == '4' && t[1] == '0') || (t[0] == '5' && t[1] == '0') ||
           (t[0] == '5' && t[1] == '4') || (t[0] == '6' && t[1] == '0');
}

// DataSize text: 9 decimal digits, or blank in heads that carry none (the
// logout replies). Returns 1 with *v, 0 when blank, -1 when malformed.
int ParseDataSize(const char* text, int64_t* v) {
    // The text is read up to its NUL and trimmed of spaces on both sides. So "     1234" gives
    // 1234, while "12 34" or ten digits give -1.
    std::string s(text);
    size_t b = s.find_first_not_of(' '), e = s.find_last_not_of(' ');
    if (b == std::string::npos) return 0;
    s = s.substr(b, e - b + 1);
    if (s.empty() || s.size() > 9 ||
        !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return -1;
    *v = std::stoll(s);
    return 1;
}

}  // namespace

// MD5 of the password padded with spaces to at least 8 characters, returned as 32 lowercase hex
// characters. For example, "abc" is hashed as "abc" followed by five spaces. The padded copy and
// the raw digest are wiped after use.
std::string PasswordDigest(const std::string& password) {
    std::string padded = password;
    if (padded.size() < 8) padded.append(8 - padded.size(), ' ');
    unsigned char d[16];
    PELT_HASH(PELT_HASH_MD5, reinterpret_cast<const unsigned char*>(padded.data()),
              int(padded.size()), d, nullptr);
    OPENSSL_cleanse(padded.data(), padded.size());
    std::string hex = Hex32(d);
    OPENSSL_cleanse(d, sizeof d);
    return hex;
}

// MD5 over the 32 hex characters of the password digest followed by the 16 challenge bytes,
// returned as hex; the 48-byte input is wiped afterwards.
std::string ChallengeResponse(const std::string& digest32, const unsigned char challenge[16]) {
    unsigned char in[48], d[16];
    memcpy(in, digest32.data(), std::min<size_t>(32, digest32.size()));
    memcpy(in + 32, challenge, 16);
    PELT_HASH(PELT_HASH_MD5, in, 48, d, nullptr);
    OPENSSL_cleanse(in, sizeof in);
    return Hex32(d);
}

// The session key is MD5 over 88 bytes: the 32-character response, the user padded to 8, the 16
// challenge bytes and the 32-character digest. response32 and digest32 must each hold at least 32
// characters, as the outputs of ChallengeResponse and PasswordDigest do.
void DeriveSessionKey(const std::string& response32, const std::string& user,
                      const unsigned char challenge[16], const std::string& digest32,
                      unsigned char key[16]) {
    // The user name as its 8 characters go on the wire: padded with spaces.
    char user8[8];
    memset(user8, ' ', 8);
    // A user longer than 8 characters is cut here; Login already refuses such users.
    memcpy(user8, user.data(), std::min<size_t>(8, user.size()));
    unsigned char in[32 + 8 + 16 + 32];
    memcpy(in, response32.data(), 32);
    memcpy(in + 32, user8, 8);
    memcpy(in + 40, challenge, 16);
    memcpy(in + 56, digest32.data(), 32);
    PELT_HASH(PELT_HASH_MD5, in, int(sizeof in), key, nullptr);
    OPENSSL_cleanse(in, sizeof in);
}

// Converts a GBK fixed-width field to UTF-8 for display, stopping at the first NUL within n and
// dropping trailing padding. If conversion fails, printable ASCII is kept and every other byte is
// shown as \xNN; for example, byte 0xb0 becomes "\xb0".
std::string GbkDisplay(const char* gbk, size_t n) {
    std::string raw = TrimRight(gbk, strnlen(gbk, n)), out;
    if (GbkToUtf8(raw, &out)) return out;
    out.clear();
    for (unsigned char c : raw) {
        if (c >= 0x20 && c < 0x7f) {
            out += char(c);
        } else {
            char esc[8];
            snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
        }
    }
    return out;
}

std::string GbkDisplay(const std::string& gbk) {
    return GbkDisplay(gbk.data(), gbk.size());
}

// Only the pointer is stored, so the bytes must stay valid until the send that uses this source
// returns.
DataSource MemoryData(const void* p, size_t n) {
    DataSource d;
    d.mem = p;
    d.size = int64_t(n);
    return d;
}

DataSource MemoryData(const std::string& s) {
    return MemoryData(s.data(), s.size());
}

void SetTempDir(const std::string& dir) {
    SetFzxyDir(dir);
}

// ---- MessageFrame -------------------------------------------------------------

MessageFrame::MessageFrame() = default;
MessageFrame::~MessageFrame() = default;
MessageFrame::MessageFrame(MessageFrame&& other) noexcept = default;
MessageFrame& MessageFrame::operator=(MessageFrame&& other) noexcept = default;

// A frame with no store yet reports size zero and counts as held in memory.
int64_t MessageFrame::GetSize() const {
    return store_ ? store_->GetSize() : 0;
}

bool MessageFrame::InMemory() const {
    return !store_ || store_->InMemory();
}

void MessageFrame::Release() {
    if (store_) store_->Release();
}

// The store is made on first use, so that a message that never receives a
// frame costs nothing.
FzxyBuf& MessageFrame::Store() {
    if (!store_) store_ = std::make_unique<FzxyBuf>();
    return *store_;
}

// ---- Message ------------------------------------------------------------------

std::string Message::Retcode() const {
    // Pushed requests carry no RETCODE, so they give an empty string.
    return is_request ? std::string() : std::string(rep.RETCODE);
}

std::string Message::NoteUtf8() const {
    return is_request ? GbkDisplay(req.Note, strlen(req.Note))
                      : GbkDisplay(rep.Note1, strlen(rep.Note1));
}

// Copies the data part, which starts after the transport header and message head, into out.
// Returns -1 without reading when data_size exceeds max, 1 on a full copy and -1 on a short one.
// Zero-length data succeeds and leaves out empty.
int Message::ReadData(std::string* out, int64_t max) {
    if (data_size > max) return -1;
    out->assign(size_t(data_size), '\0');
    if (data_size == 0) return 1;
    const int64_t got = frame.Store().FzxyToMemcpy(out->data(), TXB_LEN + MSGHEAD_LEN, data_size);
    return got == data_size ? 1 : -1;
}

// Streams the data part to a temporary file beside path, in pieces of at most kWorkPiece bytes,
// then fsyncs, closes and renames it over path. Any failure removes the temporary file and returns
// -1 with the reason in err. progress gets the bytes written so far and the total after each
// piece.
int Message::WriteData(const std::string& path, std::string* err, const Progress& progress) {
    std::string tmp = path + ".XXXXXX";
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        *err = "cannot create a temporary file beside " + path + ": " + strerror(errno);
        return -1;
    }
    std::vector<unsigned char> work(
        size_t(std::min<int64_t>(kWorkPiece, std::max<int64_t>(data_size, 1))));
    int64_t done = 0;
    bool ok = true;
    while (ok && done < data_size) {
        int64_t n = std::min<int64_t>(int64_t(work.size()), data_size - done);
        ok = frame.Store().FzxyToMemcpy(work.data(), TXB_LEN + MSGHEAD_LEN + done, n) == n;
        for (int64_t w = 0; ok && w < n;) {
            ssize_t r = write(fd, work.data() + w, size_t(n - w));
            // A write interrupted by a signal is retried; a zero or negative return ends the copy
            // as a failure.
            if (r < 0 && errno == EINTR) continue;
            ok = r > 0;
            if (ok) w += r;
        }
        if (ok) done += n;
        if (ok && progress) progress(done, data_size);
    }
    if (ok && fsync(fd) != 0) ok = false;
    if (close(fd) != 0) ok = false;
    // rename runs only after a successful fsync and close, so a partly written file never replaces
    // path.
    if (ok && rename(tmp.c_str(), path.c_str()) != 0) ok = false;
    if (!ok) {
        *err = "cannot write " + path + ": " + strerror(errno);
        unlink(tmp.c_str());
        return -1;
    }
    return 1;
}

int Message::Signature(unsigned char sig[SIG_LEN]) {
    if (!has_signature) return -1;
    // The signature sits right after the data part; ParseMessage sets has_signature only when
    // SIG_LEN bytes are there.
    const int64_t got = frame.Store().FzxyToMemcpy(sig, TXB_LEN + MSGHEAD_LEN + data_size, SIG_LEN);
    return got == SIG_LEN ? 1 : -1;
}

// ---- Client -------------------------------------------------------------------

Client::~Client() {
    Close();
}

int Client::Fail(const std::string& why) {
    error_ = why;
    return kFailed;
}

// Closing also clears the login state and wipes the session key, so a later Login on a new
// connection derives a fresh key.
void Client::Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    logged_in_ = false;
    OPENSSL_cleanse(key_, sizeof key_);
}

// Zero or negative timeouts fall back to 30 s for I/O and 5 s for connecting. Product id and
// version are checked here because Login writes them into fields of 8 and 7 characters.
int Client::Connect(const ClientOptions& options) {
    Close();
    options_ = options;
    if (options_.io_timeout_ms <= 0) options_.io_timeout_ms = 30000;
    if (options_.connect_timeout_ms <= 0) options_.connect_timeout_ms = 5000;
    if (!FitsField(options_.product_id, 8) || !FitsField(options_.version, 7))
        return Fail("product id must have at most 8 characters and version at most 7");
    std::string err;
    fd_ = TcpConnect(options_.host, options_.port, options_.connect_timeout_ms, &err);
    if (fd_ < 0) return Fail(err);
    error_.clear();
    return kOk;
}

// Reads the 16-byte challenge and derives the response and session key from the password. Sends
// one plain frame, type E8 for a service login or E0 otherwise, then reads the reply. Returns kOk
// when the reply flag is 'S'. Returns kRefused when the gateway closes without a reply or sends
// any other flag, and kFailed otherwise. Every failure after the argument checks closes the
// connection.
int Client::Login(const LoginRequest& request, LoginResult* result) {
    *result = LoginResult();
    if (fd_ < 0) return Fail("not connected");
    if (logged_in_) return Fail("already logged in");
    const bool service = request.as == LoginAs::Service;
    if (request.user.empty() || !FitsField(request.user, 8) ||
        request.user.find(' ') != std::string::npos)
        return Fail("user code must have 1 to 8 characters without blanks");
    if (!FitsField(request.password, 8)) return Fail("password must have at most 8 characters");
    if (service && (request.service_domain.empty() || request.service_name.empty() ||
                    !FitsField(request.service_domain, 16) || !FitsField(request.service_name, 16)))
        return Fail("service domain and name must have 1 to 16 characters");

    std::string err;
    unsigned char challenge[kChallengeLen];
    // Both the first wait and any later waits use the I/O timeout.
    int r = ReadFull(fd_, challenge, kChallengeLen, options_.io_timeout_ms, options_.io_timeout_ms,
                     &err);
    if (r != 1) {
        Close();
        return Fail(r == 0 ? "the gateway closed the connection before sending a challenge"
                           : "no challenge: " + err);
    }

    std::string digest = PasswordDigest(request.password);
    const std::string response = ChallengeResponse(digest, challenge);
    DeriveSessionKey(response, request.user, challenge, digest, key_);
    // The digest is wiped once the response and key are made; only key_ outlives Login.
    OPENSSL_cleanse(digest.data(), digest.size());

    LoginRecord rec;
    memset(&rec, 0, sizeof rec);
    snprintf(rec.UserName, sizeof rec.UserName, "%s", request.user.c_str());
    memcpy(rec.Response, response.data(), 32);
    // The service login's Extra field packs domain and name padded to 16 each, then product id to
    // 8 and version to 7. A plain login carries only the last two.
    if (service)
        snprintf(rec.Extra, sizeof rec.Extra, "%-16s%-16s%-8s%-7s", request.service_domain.c_str(),
                 request.service_name.c_str(), options_.product_id.c_str(),
                 options_.version.c_str());
    else
        snprintf(rec.Extra, sizeof rec.Extra, "%-8s%-7s", options_.product_id.c_str(),
                 options_.version.c_str());
    unsigned char frame[TXB_LEN + MSGHEAD_LEN];
    // The login frame is sent unencrypted, with the body and plain lengths both MSGHEAD_LEN.
    TxbHeader h{MSGHEAD_LEN, '0', MSGHEAD_LEN, "        "};
    FormatTxbHeader(h, frame);
    memcpy(frame + TXB_LEN, service ? "E8" : "E0", 2);
    ConvertFields(kLoginRecordToWire, &rec, sizeof rec, frame + TXB_LEN + 2, HEAD_LEN);
    if (WriteFull(fd_, frame, sizeof frame, options_.io_timeout_ms, &err) != 1) {
        Close();
        return Fail("cannot send the login: " + err);
    }

    // The gateway answers a refused password by closing the connection; an
    // accepted one by the login reply, encrypted with the new session key (a plain
    // reply is read too, as after a refusal that the gateway chose to explain).
    FzxyBuf in;
    bool closed = false;
    // The closed flag tells a silent refusal apart from a timeout or a read error.
    if (ReceiveFrame(in, options_.io_timeout_ms, true, nullptr, &closed) != 1) {
        // The receive error is saved before Close so it can be wrapped in the message below.
        std::string why = error_;
        Close();
        if (closed) {
            error_ =
                "login refused: the gateway closed the connection without a reply "
                "(unknown user, wrong password or login type not allowed)";
            return kRefused;
        }
        return Fail("no login reply: " + why);
    }
    unsigned char body[MSGHEAD_LEN];
    if (in.GetSize() < TXB_LEN + MSGHEAD_LEN ||
        in.FzxyToMemcpy(body, TXB_LEN, MSGHEAD_LEN) != MSGHEAD_LEN) {
        Close();
        return Fail("the login reply is shorter than a message head");
    }
    result->type.assign(reinterpret_cast<char*>(body), 2);
    // Only the two login reply types are accepted, and neither is matched against the login type
    // that was sent.
    if (result->type != "E1" && result->type != "E9") {
        Close();
        return Fail("unexpected login reply type \"" + GbkDisplay(result->type) + "\"");
    }
    LoginReply rep;
    ConvertFields(kLoginReplyFromWire, body + 2, HEAD_LEN, &rep, sizeof rep);
    result->flag = rep.Result;
    result->server_field1 = TrimRight(rep.Field1, strlen(rep.Field1));
    result->version = TrimRight(rep.Field2, strlen(rep.Field2));
    result->server_field2 = TrimRight(rep.Field3, strlen(rep.Field3));
    result->server_field3 = TrimRight(rep.Field4, strlen(rep.Field4));
    result->session_id = TrimRight(rep.Field5, strlen(rep.Field5));
    result->gate_user = TrimRight(rep.Field6, strlen(rep.Field6));
    const unsigned char kind = uint8_t(rep.Raw2);
    // The kind byte may arrive as a raw value 0 to 4 or as the digit '0' to '4'. Both map to 0 to
    // 4 (byte 3 and '3' both give 3), and anything else gives -1.
    result->kind = kind <= 4 ? int(kind) : (kind >= '0' && kind <= '4' ? kind - '0' : -1);
    result->text = GbkDisplay(rep.Text, strlen(rep.Text));
    if (rep.Result != 'S') {
        Close();
        error_ = "login refused: " +
                 (result->text.empty() ? std::string("no reason given") : result->text);
        return kRefused;
    }
    // The login state is set only on success, so SendMessage and Receive refuse to run after a
    // failed login.
    logged_in_ = true;
    service_ = service;
    user_ = request.user;
    error_.clear();
    return kOk;
}

ReqHead Client::MakeReqHead(const std::string& domain, const std::string& name,
                            const std::string& type) const {
    ReqHead h;
    memset(&h, 0, sizeof h);
    // Transaction ids are ten zero-padded digits that wrap after 999999999; for example, counter
    // 1000000005 gives "0000000005". Advancing the counter in a const method requires it to be
    // mutable.
    snprintf(h.ClientTransId, sizeof h.ClientTransId, "%010u", next_trans_++ % 1000000000u);
    snprintf(h.ServiceDomain, sizeof h.ServiceDomain, "%s", domain.c_str());
    snprintf(h.ServiceName, sizeof h.ServiceName, "%s", name.c_str());
    snprintf(h.ServiceType, sizeof h.ServiceType, "%s", type.c_str());
    snprintf(h.UserId, sizeof h.UserId, "%s", user_.c_str());
    snprintf(h.OperatorId, sizeof h.OperatorId, "%s", user_.c_str());
    h.SigFlag = '0';
    return h;
}

int Client::Send(const char* type, const ReqHead& head, const DataSource& data,
                 const Progress& progress) {
    // The DataSize field holds nine digits, so larger data is refused before anything is built or
    // sent.
    if (data.size < 0 || data.size > kMaxDataSize)
        return Fail("data of more than 999999999 bytes cannot be sent");
    ReqHead h = head;
    snprintf(h.DataSize, sizeof h.DataSize, "%09lld", (long long)data.size);
    // An unset SigFlag, still zero from a memset head, becomes '0' so the wire head carries a
    // digit.
    if (h.SigFlag == 0) h.SigFlag = '0';
    unsigned char wire[HEAD_LEN];
    ConvertFields(kReqHeadToWire, &h, sizeof h, wire, HEAD_LEN);
    return SendMessage(type, wire, data, progress);
}

int Client::SendReply(const char* type, const RepHead& head, const DataSource& data,
                      const Progress& progress) {
    if (data.size < 0 || data.size > kMaxDataSize)
        return Fail("data of more than 999999999 bytes cannot be sent");
    RepHead h = head;
    snprintf(h.DataSize, sizeof h.DataSize, "%09lld", (long long)data.size);
    if (h.SigFlag == 0) h.SigFlag = '0';
    unsigned char wire[HEAD_LEN];
    ConvertFields(kRepHeadToWire, &h, sizeof h, wire, HEAD_LEN);
    return SendMessage(type, wire, data, progress);
}

// Builds the whole frame in an FzxyBuf (transport header, 2-byte type, head, data), encrypts it in
// place with the session key, and writes it in pieces. Data comes from mem when set; otherwise it
// is read from fd by pread at its own offset, leaving the file position alone. A failed write
// closes the connection; earlier failures do not, since nothing was sent.
int Client::SendMessage(const char* type, const unsigned char head[HEAD_LEN],
                        const DataSource& data, const Progress& progress) {
    if (fd_ < 0 || !logged_in_) return Fail("not logged in");
    if (!type || strlen(type) != 2) return Fail("a message type has 2 characters");
    if (data.size > 0 && !data.mem && data.fd < 0) return Fail("no data source");
    const int64_t n = MSGHEAD_LEN + data.size;
    FzxyBuf frame;
    if (frame.SetSize(TXB_LEN + n) < 0)
        return Fail("cannot hold the frame (temporary folder " + FzxyDir() + ")");
    // Both lengths give the plain message length before encryption.
    TxbHeader h{uint32_t(n), '0', uint32_t(n), "        "};
    unsigned char msghead[MSGHEAD_LEN];
    memcpy(msghead, type, 2);
    memcpy(msghead + 2, head, HEAD_LEN);
    if (!PutTxbHeader(frame, h) || frame.MemcpyToFzxy(TXB_LEN, msghead, MSGHEAD_LEN) != MSGHEAD_LEN)
        return Fail("cannot build the frame");
    std::vector<unsigned char> work(static_cast<size_t>(kWorkPiece));
    for (int64_t off = 0; off < data.size;) {
        const int64_t piece = std::min<int64_t>(kWorkPiece, data.size - off);
        const void* src = nullptr;
        if (data.mem) {
            src = static_cast<const unsigned char*>(data.mem) + off;
        } else {
            ssize_t r = pread(data.fd, work.data(), size_t(piece), off);
            // An interrupted read retries the same offset.
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0)
                return Fail(r == 0 ? "the data file ended early"
                                   : std::string("read: ") + strerror(errno));
            src = work.data();
            // A short read stores what arrived, and the loop asks for the rest from the new
            // offset.
            if (r < piece) {
                if (frame.MemcpyToFzxy(TXB_LEN + MSGHEAD_LEN + off, src, r) != r)
                    return Fail("cannot build the frame");
                off += r;
                continue;
            }
        }
        if (frame.MemcpyToFzxy(TXB_LEN + MSGHEAD_LEN + off, src, piece) != piece)
            return Fail("cannot build the frame");
        off += piece;
    }
    if (ChannelEncrypt(frame, key_) != 1) return Fail("channel encryption failed");
    const int64_t total = frame.GetSize();
    std::string err;
    for (int64_t off = 0; off < total;) {
        const int64_t piece = std::min<int64_t>(kWorkPiece, total - off);
        if (frame.FzxyToMemcpy(work.data(), off, piece) != piece)
            return Fail("cannot read the frame back");
        if (WriteFull(fd_, work.data(), size_t(piece), options_.io_timeout_ms, &err) != 1) {
            Close();
            return Fail(err);
        }
        off += piece;
        // Progress leaves out the transport header, so it runs from 0 to the body length after
        // encryption.
        if (progress) progress(std::max<int64_t>(0, off - TXB_LEN), total - TXB_LEN);
    }
    return kOk;
}

// Reads the transport header, then BodyLen bytes in pieces, then decrypts unless plain frames are
// allowed and the header's two lengths match. closed is set only when the gateway closes before
// any header byte arrives. Every error except a timeout with nothing read closes the connection,
// because the stream position is lost.
int Client::ReceiveFrame(FzxyBuf& frame, int first_wait_ms, bool allow_plain,
                         const Progress& progress, bool* closed) {
    *closed = false;
    if (fd_ < 0) return Fail("not connected");
    unsigned char wire[TXB_LEN];
    std::string err;
    int r = ReadFull(fd_, wire, TXB_LEN, first_wait_ms, options_.io_timeout_ms, &err);
    if (r == 0) {
        *closed = true;
        Close();
        return Fail("the gateway closed the connection");
    }
    if (r == -2) return Fail(err);  // nothing read: the stream is intact
    if (r != 1) {
        Close();
        return Fail(err);
    }
    TxbHeader h;
    ParseTxbHeader(wire, &h);
    // The ceiling is checked before storage is sized, so an oversized header never makes the
    // client reserve a huge buffer.
    if (h.BodyLen > options_.max_body) {
        Close();
        return Fail("the gateway announced a body of " + std::to_string(h.BodyLen) +
                    " bytes, above the ceiling of " + std::to_string(options_.max_body) +
                    "; connection closed");
    }
    const bool plain = allow_plain && h.BodyLen == h.PlainLen;
    // An encrypted body must be exactly ChannelLength of the plain length; any other value means
    // the stream is out of step.
    if (!plain && ChannelLength(h.PlainLen) != h.BodyLen) {
        Close();
        return Fail("malformed frame header (BodyLen " + std::to_string(h.BodyLen) + ", PlainLen " +
                    std::to_string(h.PlainLen) + "); connection closed");
    }
    if (frame.SetSize(TXB_LEN + int64_t(h.BodyLen)) < 0 ||
        frame.MemcpyToFzxy(0, wire, TXB_LEN) != TXB_LEN) {
        Close();
        return Fail("cannot hold a frame of " + std::to_string(h.BodyLen) +
                    " bytes (temporary folder " + FzxyDir() + ")");
    }
    std::vector<unsigned char> work(
        size_t(std::min<int64_t>(kWorkPiece, std::max<uint32_t>(h.BodyLen, 1))));
    for (int64_t got = 0; got < int64_t(h.BodyLen);) {
        const int64_t piece = std::min<int64_t>(int64_t(work.size()), int64_t(h.BodyLen) - got);
        r = ReadFull(fd_, work.data(), size_t(piece), options_.io_timeout_ms,
                     options_.io_timeout_ms, &err);
        if (r != 1) {
            Close();
            return Fail(r == 0 ? "the gateway closed the connection in the middle of a frame"
                               : err);
        }
        if (frame.MemcpyToFzxy(TXB_LEN + got, work.data(), piece) != piece) {
            Close();
            return Fail("cannot store the frame");
        }
        got += piece;
        if (progress) progress(got, h.BodyLen);
    }
    if (!plain && ChannelDecrypt(frame, key_) != 1) {
        Close();
        return Fail("cannot decrypt the frame (the session keys disagree or the frame is damaged)");
    }
    // After decryption the frame must still hold the full message head that ParseMessage reads.
    if (frame.GetSize() < TXB_LEN + MSGHEAD_LEN) {
        Close();
        return Fail("the gateway sent a message shorter than its 128-byte head");
    }
    return kOk;
}

// Reads the 2-character type and the head from the stored frame, picking the request or reply
// layout by type, and sets data_size and has_signature. A blank DataSize makes every byte after
// the head data. For example, 200 bytes after the head with DataSize 72 and SigFlag '1' have a
// signature when SIG_LEN is at most 128.
int Client::ParseMessage(Message* m) {
    unsigned char body[MSGHEAD_LEN];
    if (m->frame.Store().FzxyToMemcpy(body, TXB_LEN, MSGHEAD_LEN) != MSGHEAD_LEN)
        return Fail("cannot read the message head");
    m->type[0] = char(body[0]);
    m->type[1] = char(body[1]);
    m->type[2] = 0;
    m->is_request = IsPushedRequestType(m->type);
    memset(&m->req, 0, sizeof m->req);
    memset(&m->rep, 0, sizeof m->rep);
    const char* ds_text;
    char sigflag;
    if (m->is_request) {
        ConvertFields(kReqHeadFromWire, body + 2, HEAD_LEN, &m->req, sizeof m->req);
        ds_text = m->req.DataSize;
        sigflag = m->req.SigFlag;
    } else {
        ConvertFields(kRepHeadFromWire, body + 2, HEAD_LEN, &m->rep, sizeof m->rep);
        ds_text = m->rep.DataSize;
        sigflag = m->rep.SigFlag;
    }
    const int64_t after_head = m->frame.GetSize() - TXB_LEN - MSGHEAD_LEN;
    int64_t ds = 0;
    int pr = ParseDataSize(ds_text, &ds);
    if (pr < 0 || ds > after_head)
        return Fail("message \"" + GbkDisplay(m->type) + "\" has a DataSize of \"" +
                    GbkDisplay(ds_text, 9) + "\" that does not fit its " +
                    std::to_string(after_head) + " data bytes");
    // A blank DataSize never counts a signature, whatever SigFlag says.
    m->data_size = pr == 0 ? after_head : ds;
    m->has_signature = pr == 1 && sigflag == '1' && after_head >= ds + SIG_LEN;
    return kOk;
}

int Client::Receive(Message* out, int timeout_ms, const Progress& progress) {
    if (!logged_in_) return Fail("not logged in");
    bool closed = false;
    // A negative timeout means the configured I/O timeout; unlike the login reply, every frame
    // here must be encrypted.
    if (ReceiveFrame(out->frame.Store(), timeout_ms < 0 ? options_.io_timeout_ms : timeout_ms,
                     false, progress, &closed) != 1)
        return kFailed;
    return ParseMessage(out);
}

int Client::Request(const char* type, const ReqHead& head, const DataSource& data, Message* reply,
                    const Progress& progress) {
    if (Send(type, head, data, progress) != kOk) return kFailed;
    // Frames of type 21 are skipped, so the caller gets the reply to its own request.
    do {
        if (Receive(reply, -1, progress) != kOk) return kFailed;
    } while (reply->type[0] == '2' &&
             reply->type[1] == '1');  // a relayed session-reset acknowledgement
    if (reply->is_request) return Fail("a server request arrived instead of the reply");
    const std::string code = reply->Retcode();
    // Any RETCODE other than 0000 is a refusal; the reply stays in reply for the caller to
    // inspect.
    if (code != "0000") {
        const std::string note = reply->NoteUtf8();
        error_ = "refused with RETCODE " + GbkDisplay(code) +
                 (note.empty() ? std::string() : ": " + note);
        return kRefused;
    }
    error_.clear();
    return kOk;
}

// Sends E2, or EA after a service login, with an empty head and no data. Then waits for E3 or EB,
// at most 5 s or the I/O timeout if shorter. A gateway that simply closes counts as success, and
// the connection is closed in every case.
int Client::Logout() {
    if (fd_ < 0) return kOk;
    if (!logged_in_) {
        Close();
        return kOk;
    }
    ReqHead h = MakeReqHead("", "", "");
    if (Send(service_ ? "EA" : "E2", h, DataSource()) != kOk) {
        Close();
        return kFailed;
    }
    Message m;
    bool closed = false;
    int r = ReceiveFrame(m.frame.Store(), std::min(options_.io_timeout_ms, kLogoutWaitMs), false,
                         nullptr, &closed);
    int result = kOk;
    if (r == kOk) {
        // ParseMessage's result is not checked; only the type it fills in is compared.
        ParseMessage(&m);
        const char want = service_ ? 'B' : '3';
        if (m.type[0] != 'E' || m.type[1] != want)
            result = Fail("unexpected logout reply \"" + GbkDisplay(m.type) + "\"");
    } else if (!closed) {
        result = kFailed;  // the reason is in error_
    }
    Close();
    if (result == kOk) error_.clear();
    return result;
}

}  // namespace tarn::sdk
