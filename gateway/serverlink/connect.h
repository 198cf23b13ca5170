// Reaching the central server: address lists tried in a two-pass random order,
// an ICMP probe, direct TCP, SOCKS4 and SOCKS5 proxies, and the dial-up line.
#pragma once

#include <mutex>

#include "gateway/core/config_types.h"
#include "gateway/core/ptrlist.h"

namespace tarn {

// Guards the address lists against a reload by the maintenance thread.
extern std::mutex g_AddrListLock;

// Connects to the server through `list` (AddressEntry items) or, when the list
// is empty, to the configured server. Re-reads the configuration first. Returns
// 1 with a connected blocking socket in *sock and a success text in msg[256], or
// 0 with a failure text (possibly empty).
int ConnectToServer(char* msg, int* sock, PTRLIST* list);

// Told of every ConnectToServer that ends (sessions, the maintenance link, fast
// transfer, relays): `ok` 1 with the message when a connection was made, 0
// when every address failed; an attempt that a stop ended is not told. The
// host keeps the link state from it, so the state follows an outage and a
// recovery as soon as any client tries.
using ServerConnectObserver = void (*)(int ok, const char* msg, PTRLIST* list);
void SetServerConnectObserver(ServerConnectObserver fn);

// TCP connect with `cycles` one-second waits for the connection. Returns 1 with
// a blocking socket, or 0.
int TcpConnect(int* sock, const char* host, int port, int cycles);

// SOCKS4 / SOCKS5 (user/password) connections to host:port through the proxy.
int Socks4Connect(int* sock, ProxyConfig* proxy, const char* host, int port);
int Socks5Connect(int* sock, ProxyConfig* proxy, const char* host, int port);

// ICMP reachability (3 s). On a dial-up line the host route is deleted before
// and after. When the system permits no echo socket the probe reports
// reachable and says so once in the log.
bool ProbeHost(const char* host, int net_type);

// Test hook: replaces the ICMP probe (nullptr restores it).
typedef bool (*ProbeFn)(const char* host, int net_type);
void SetProbeHook(ProbeFn fn);

// Dial-up line: the registry commands DialCommand (default "pon %s") and
// HangUpCommand (default "poff %s"), "%s" being DialUpName, run without a shell.
bool Dial(const TarnConfig* cfg);
void HangUp();
// 0 when no line was dialled by this process.
int DialMarker();

}  // namespace tarn
