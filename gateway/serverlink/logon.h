// Exchanges the gateway runs on server links for itself: its logon and logoff,
// transaction numbers for its own requests, file downloads, and the maintenance
// exchange of start-up and of the maintenance thread.
#pragma once

#include <openssl/ssl.h>

#include "gateway/core/ptrlist.h"
#include "gateway/proto/fzxy_buf.h"
#include "gateway/proto/wire_types.h"
#include "gateway/serverlink/serverlink_types.h"

namespace tarn {

// The owner code of the gateway's certificate, kept by the gateway logon.
extern char g_GateCode[9];
// The server's address-table version from the last gateway logon (10 characters).
const char* ServerAddrVersion();

// Logs the gateway on ("10"/"11"). Returns 1 on 'S', else 0 (a refusal text is
// logged and left in reply->ReplyText).
int GatewayLogon(SSL* ssl, const char* user8, const char* pass8, ServerLogonReply* reply);

// Logs a link off: "16" for kind 3, else "12". password is the gateway password
// for the gateway's own link and the logoff password (registry LogoffPassword)
// for sessions. Returns 1 when the frame was sent.
int Logoff(SSL* ssl, const char* user, const char* password, int kind);
// The session logoff password from the registry (default "M73916##").
void LogoffPassword(char out[9]);

// The logon record of a client session ("10", or "14" for a service program):
// the link's certificate code, the session's user, the gateway password, the
// service program's domain and name, and the client's product id and version.
void BuildSessionLogonRecord(ServerLogonRecord* rec, const char* gate_code, const char* user, const char* gate_password,
                             const char* domain, const char* name, const char* product_id, const char* version);
// The client's login reply made from the server's logon reply: 'S' with the
// server's fields, or the server's refusal byte and text. kind is the session's (0-4).
void BuildLoginReply(LoginReply* out, const ServerLogonReply& reply, const char* gate_user, int kind);
// The login failure reply when the session's server link cannot be opened: 'F',
// empty fields, a space as the kind byte, and the text (78 bytes or more are cut
// to 74 plus "...").
void BuildLoginFailureReply(LoginReply* out, const char* text);

// Receives frames on `link` until `is_answer(arg, type, frame)` accepts one
// (type: its 2-character message type, NUL-terminated). Every other frame is a
// reply meant for the link's client: it goes to link->Stray, or is dropped with
// a log line when there is none. Returns 1 with the answer in `in`; 0 when a
// receive or a stray's dispatch fails, or when too many strays came in a row.
typedef bool (*AnswerMatch)(void* arg, const char* type, FzxyBuf& frame);
int RecvAnswer(ServerLink* link, FzxyBuf& in, AnswerMatch is_answer, void* arg);

// A transaction number for a request of the gateway's own on `link`, filling
// `head` as the gateway's requests carry it. client_trans_id is "1000000001"
// for session requests and "00000000" for file downloads. Returns 1, or 0 with
// a reason in msg[256] (may be null).
int RequestTransId(ServerLink* link, const char* service_name, const char* service_type,
                   const char* client_trans_id, ReqHead* head, char* msg);

// Downloads server file `server_name` to `local_path` in 15360-byte pieces.
// The file is replaced only when at least one piece arrived. Returns 1 or 0.
int DownloadServerFile(ServerLink* link, const char* server_name, const char* local_path);

// Renews the SSL session of a logged-on link on the same TCP connection: sends
// "20", hands every other frame that arrives before the server's "21" to
// `dispatch` (a failed dispatch fails the reset), then runs a new handshake.
// Returns 1 with link->Ssl replaced, or 0 when the link must end.
int SslReset(ServerLink* link, SSL_CTX* ctx, FrameDispatch dispatch, void* arg);

// Hooks the directory subsystem fills: the device report and the user
// directory refresh of the maintenance exchange. Each returns as described
// with the exchange; unset hooks are skipped. The device report returns -1 when
// the exchange failed, 0 when the server took the report, and 1 when it
// refused it, with its reply code read as a number (0 when it is not one) in
// *code.
typedef int (*DeviceReportHook)(ServerLink* link, char* msg, int* code);
typedef int (*DirectoryRefreshHook)(ServerLink* link, char* msg);
void SetMaintenanceHooks(DeviceReportHook report, DirectoryRefreshHook refresh);

// The maintenance exchange: mode 0 start-up, 1 address table, 2 user directory.
// Returns -1 (link or logon failed), 0 (nothing changed), 1 (directory refreshed
// or its refresh failed), 2 (address download failed), 3 (new address table).
int MaintenanceExchange(char* msg, const char* user8, const char* pass8, SSL_CTX* ctx, PTRLIST* list, int mode);

}  // namespace tarn
