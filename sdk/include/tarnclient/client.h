// TARN client library (libtarnclient): connects to a branch gateway, logs in by
// challenge and response, and exchanges channel-encrypted requests, replies and
// gateway services. The installed interface: it needs the C++17 library only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#ifndef TARNCLIENT_API
#define TARNCLIENT_API __attribute__((visibility("default")))
#endif

namespace tarn {

class FzxyBuf;  // the library's frame store, in memory or in a temporary file

// The message heads as a program fills and reads them: each field one character
// longer than on the wire, NUL-terminated. The gateway's own build takes the
// same records from its protocol floor and defines TARNCLIENT_HAVE_WIRE_RECORDS.
#ifndef TARNCLIENT_HAVE_WIRE_RECORDS
constexpr int HEAD_LEN = 126;  // a message head on the wire, after the 2-character type
constexpr int SIG_LEN = 128;   // a signature

// Head of every request a client sends after login.
struct ReqHead {
    char TransId[17];
    char ClientTransId[11];
    char ServiceDomain[17];
    char ServiceName[17];
    char ServiceType[3];
    char UserId[9];
    char OperatorId[9];
    char DataSize[10];
    char SigFlag;
    char Note[41];
};

// Head of every reply, and of every request the server sends to a service client.
struct RepHead {
    char TransId[17];
    char ClientTransId[11];
    char ServiceDomain[17];
    char ServiceName[17];
    char ServiceType[3];
    char RETCODE[5];
    char DataSize[10];
    char SigFlag;
    char Note1[53];
};
#endif

}  // namespace tarn

namespace tarn::sdk {

// Results of every call: 1 done; 0 refused by the gateway or the central server
// (a login refusal, a RETCODE other than "0000"); -1 failed (connection, time-out,
// malformed or oversized frame, bad argument, local error). The reason is in
// Client::Error() as UTF-8.
constexpr int kOk = 1;
constexpr int kRefused = 0;
constexpr int kFailed = -1;

constexpr int64_t kMaxDataSize = 999999999;  // DataSize is 9 decimal digits

struct ClientOptions {
    std::string host = "127.0.0.1";
    int port = 0;
    int connect_timeout_ms = 5000;
    // Longest wait for the peer: for any byte of a frame, and for the peer to take
    // the bytes we send.
    int io_timeout_ms = 30000;
    // A frame whose announced BodyLen is above this is refused before anything is
    // allocated, and the connection is closed.
    uint32_t max_body = 1u << 30;
    std::string product_id = "TARNSDK1";  // 8 characters at most, sent in the login
    std::string version = "1.00.00";      // 7 characters at most
};

// "E0" logs in an operator, a group leader, or (on the local port GATE_PORT + 1)
// the gateway manager; "E8" registers a service program for one service.
enum class LoginAs { Client, Service };

struct LoginRequest {
    std::string user;      // 1 to 8 characters, sent as typed (case kept)
    std::string password;  // at most 8 characters
    LoginAs as = LoginAs::Client;
    std::string service_domain, service_name;  // "E8" only, 16 characters at most
};

// The login reply "E1" / "E9", trailing spaces removed, text in UTF-8.
struct LoginResult {
    std::string type;  // "E1" or "E9"
    char flag = 0;     // 'S' logged in; anything else refused
    std::string server_field1, version, server_field2, server_field3;
    std::string session_id;
    std::string gate_user;
    int kind =
        -1;  // the session's kind 0-4 (0 operator, 1 leader, 2 manager, 3 service), -1 unknown
    std::string text;
};

// Where the data part of an outgoing message comes from: `size` bytes at `mem`,
// or `size` bytes read with pread from `fd` starting at offset 0.
struct DataSource {
    int64_t size = 0;
    const void* mem = nullptr;
    int fd = -1;
};
TARNCLIENT_API DataSource MemoryData(const void* p, size_t n);
TARNCLIENT_API DataSource MemoryData(const std::string& s);

// Progress of a frame on the wire: `done` of `total` body bytes sent or received.
using Progress = std::function<void(int64_t done, int64_t total)>;

// The bytes of one received frame (header, message head, data and signature),
// held in memory up to 2 MiB and in a temporary file above that (see SetTempDir).
class TARNCLIENT_API MessageFrame {
  public:
    MessageFrame();
    ~MessageFrame();
    MessageFrame(MessageFrame&& other) noexcept;
    MessageFrame& operator=(MessageFrame&& other) noexcept;
    MessageFrame(const MessageFrame&) = delete;
    MessageFrame& operator=(const MessageFrame&) = delete;

    // Bytes held (0 before a frame arrived).
    int64_t GetSize() const;
    // True while the bytes are in memory rather than in a temporary file.
    bool InMemory() const;
    // Drops the bytes and deletes the temporary file, if there is one.
    void Release();

  private:
    friend class Client;
    friend struct Message;
    FzxyBuf& Store();

    std::unique_ptr<FzxyBuf> store_;
};

// One received message after channel decryption. Server requests pushed to a
// service program (types "40", "50", "54", "60") carry a ReqHead, everything else
// a RepHead.
struct TARNCLIENT_API Message {
    char type[3] = {0, 0, 0};
    bool is_request = false;
    ReqHead req{};
    RepHead rep{};
    int64_t data_size = 0;       // bytes of the data part
    bool has_signature = false;  // a 128-byte signature follows the data
    MessageFrame frame;

    // RETCODE of a reply ("" for a request).
    std::string Retcode() const;
    // Note1 of a reply (Note of a request) in UTF-8, trailing spaces removed.
    std::string NoteUtf8() const;
    // Copies the data part into *out. Returns 1, or -1 when it is larger than max.
    int ReadData(std::string* out, int64_t max = int64_t(64) << 20);
    // Writes the data part to `path` through a temporary file and a rename, so that
    // no half-written file is left. Returns 1 or -1 (reason in *err).
    int WriteData(const std::string& path, std::string* err, const Progress& progress = nullptr);
    // Copies the signature. Returns 1, or -1 when the message has none.
    int Signature(unsigned char sig[SIG_LEN]);
};

// One record of the ONLINE list (70 characters on the wire).
struct OnlineSession {
    std::string user, login_time, last_request, peer_address, peer_port, session_id;
};
// Gateway information ("18", 9 characters).
struct GatewayInfo {
    std::string version;
    char net_type = 0;
};
// Gateway status ("19", 47 characters).
struct GatewayStatus {
    std::string version;
    char net_type = 0;
    std::string cert_date, today, device;
    char new_cert = 0;       // '1' when the certificate is of the new kind
    char ext_ftp_right = 0;  // ExtFtpRight
};

class TARNCLIENT_API Client {
  public:
    Client() = default;
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Opens a TCP connection to options.host:options.port within the connect
    // time-out. Returns 1 or -1.
    int Connect(const ClientOptions& options);
    // Runs the login on a connected client: reads the 16-character challenge, sends
    // "E0" or "E8" with the response, derives the session key and reads the login
    // reply. Returns 1 logged in; 0 refused (the gateway closed the connection
    // without a reply, or answered with a flag other than 'S'; the connection is
    // then closed); -1 failed. *result is filled whenever a reply arrived.
    int Login(const LoginRequest& request, LoginResult* result);

    // A request head with the identifying fields filled: domain, name and type,
    // UserId and OperatorId the logged-in user, ClientTransId from a per-client
    // counter, SigFlag '0'. DataSize is set when the message is sent.
    ReqHead MakeReqHead(const std::string& domain, const std::string& name,
                        const std::string& type) const;

    // Sends a request (business types "40", "50", "54", "60", "E6", or any other
    // type) with `head` and `data`, channel-encrypted. Returns 1 or -1.
    int Send(const char* type, const ReqHead& head, const DataSource& data,
             const Progress& progress = nullptr);
    // A service program's reply ("41", "52", "54", "61") to a pushed request.
    int SendReply(const char* type, const RepHead& head, const DataSource& data,
                  const Progress& progress = nullptr);
    // Receives the next message. timeout_ms bounds the wait for its first byte
    // (-1: the I/O time-out); later bytes each wait at most the I/O time-out.
    // Returns 1 or -1 (time-out, closed connection, oversized or malformed frame).
    int Receive(Message* out, int timeout_ms = -1, const Progress& progress = nullptr);
    // Send, then receive the reply (stray "21" frames are skipped). Returns 1 when
    // RETCODE is "0000", 0 for another RETCODE (its text in Error()), -1 failed.
    int Request(const char* type, const ReqHead& head, const DataSource& data, Message* reply,
                const Progress& progress = nullptr);

    // A request to the gateway itself: "E6" with ServiceDomain "GATE_MANAGER    ".
    // Returns as Request.
    int GateService(const std::string& name, const std::string& type, const DataSource& data,
                    Message* reply);
    // "PIN_SERVICE" "00": old and new PIN of at most 8 characters (gateway manager).
    int ChangePin(const std::string& old_pin, const std::string& new_pin);
    // "ONLINE" "01" / "02" (gateway manager).
    int ListSessions(std::vector<OnlineSession>* out);
    int KillSession(const std::string& session_id);
    // "ONLINE" "03" (gateway manager): the online-hall relays, in the session
    // list's records: the user and SessionId of the session whose token opened
    // each, the time it opened (login_time) and of its last byte (last_request).
    int ListRelays(std::vector<OnlineSession>* out);
    // "OPERATOR_MANAGER" "18" / "19".
    int GetInfo(GatewayInfo* out);
    int GetStatus(GatewayStatus* out);

    // Sends "E2" ("EA" for a service program), waits up to the I/O time-out (at
    // most 5 s) for "E3" / "EB" or the close, and closes. Returns 1 or -1.
    int Logout();
    // Closes the connection and wipes the session key.
    void Close();

    bool Connected() const { return fd_ >= 0; }
    bool LoggedIn() const { return logged_in_; }
    const std::string& User() const { return user_; }
    const std::string& Error() const { return error_; }
    // The 16-byte channel key of the logged-in session (what the HTTP relay's
    // token proves knowledge of); zeros before a login.
    const unsigned char* SessionKey() const { return key_; }

  private:
    int Fail(const std::string& why);
    int SendMessage(const char* type, const unsigned char head[HEAD_LEN], const DataSource& data,
                    const Progress& progress);
    int ReceiveFrame(FzxyBuf& frame, int first_wait_ms, bool allow_plain, const Progress& progress,
                     bool* closed);
    int ParseMessage(Message* m);

    int fd_ = -1;
    ClientOptions options_;
    unsigned char key_[16] = {};
    bool logged_in_ = false;
    bool service_ = false;
    std::string user_;
    std::string error_;
    mutable unsigned next_trans_ = 1;
};

// Folder of the temporary files that hold frames above 2 MiB (default "/tmp/");
// the files are made with mode 0600 and deleted when their message goes. Set it
// before the first frame moves.
TARNCLIENT_API void SetTempDir(const std::string& dir);

// The login arithmetic, shared by the library and usable by tools:
// HEX32 (32 lowercase hexadecimal characters of MD5) of the password
// space-padded to 8 characters.
TARNCLIENT_API std::string PasswordDigest(const std::string& password);
// HEX32 over the 32-character digest followed by the 16-character challenge.
TARNCLIENT_API std::string ChallengeResponse(const std::string& digest32,
                                             const unsigned char challenge[16]);
// The 16-byte channel key: MD5 of the response (32), the user name as its 8
// characters go on the wire (space-padded), the challenge (16) and the digest (32).
TARNCLIENT_API void DeriveSessionKey(const std::string& response32, const std::string& user,
                                     const unsigned char challenge[16], const std::string& digest32,
                                     unsigned char key[16]);

// GBK text of the gateway as UTF-8 for display; bytes that are not GBK are shown
// as \xNN. Trailing spaces and NULs are removed.
TARNCLIENT_API std::string GbkDisplay(const char* gbk, size_t n);
TARNCLIENT_API std::string GbkDisplay(const std::string& gbk);

}  // namespace tarn::sdk
