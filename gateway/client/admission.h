// Admission: what peers may make the gateway hold. Connections waiting to log
// in are held by the pending loop in one pool per port (client, local, hall),
// bounded here; fast-transfer connections, which never log in, have a pool of
// their own; logged-in sessions and hall relays are bounded in total, per user
// and per session. One process-wide set of counters under one lock.
#pragma once

#include <cstdint>
#include <string>

namespace tarn {

// The pools of connections that have not logged in.
enum AdmissionPool { kPoolClient = 0, kPoolLocal = 1, kPoolHall = 2, kPoolFast = 3, kPoolCount = 4 };

// Registry values, each read on its own; a missing, zero or negative value keeps
// the default (the table in admission.cpp names each with its default).
struct AdmissionLimits {
    int MaxPending;           // MaxPendingConnections: logins pending on the client port (256)
    int MaxPendingPerPeer;    // MaxPendingPerPeer: of a login pool, from one address (32)
    int MaxSessions;          // MaxSessions: logged-in sessions and hall relays (1000)
    int FirstByteTimeout;     // FirstByteTimeout: silence before a fast frame or hall token (30 s)
    int MaxPendingLocal;      // MaxPendingLocal: logins pending on the manager's port (16)
    int MaxPendingHall;       // MaxPendingHall: hall connections waiting for their token (256)
    int MaxFastConnections;   // MaxFastConnections: fast-transfer connections (256)
    int MaxFastPerPeer;       // MaxFastPerPeer: of those, from one address (8)
    int MaxSessionsPerUser;   // MaxSessionsPerUser: sessions of one user code (32)
    int MaxRelaysPerSession;  // MaxRelaysPerSession: hall relays opened with one session's token (16)
    int HallIdleTimeout;      // HallIdleTimeout: silence both ways that ends a hall relay (600 s)
};
constexpr AdmissionLimits kDefaultAdmissionLimits{256, 32, 1000, 30, 16, 256, 256, 8, 32, 16, 600};

AdmissionLimits AdmissionLimitsFromRegistry();
// Sets the limits in force (values <= 0 keep the default). The counts are kept.
void AdmissionConfigure(const AdmissionLimits& limits);
AdmissionLimits CurrentAdmissionLimits();
// "Name before -> after" for each value that differs, joined by ", " (reload).
std::string AdmissionChanges(const AdmissionLimits& before, const AdmissionLimits& after);
// "Name=value" of every value, joined by blanks (the start-up line).
std::string AdmissionText(const AdmissionLimits& limits);

// The bounds of a login pool (client, local or hall) in force: its capacity
// and the per-address bound.
struct PoolBounds {
    int Capacity;
    int PerPeer;
};
PoolBounds PendingPoolBounds(int pool);

// The fast-transfer pool: 1 when a new connection from `peer` may be kept (it
// is then counted until ReleaseFast), else 0 with the limit in why[128]
// ("MaxFastConnections=256", "MaxFastPerPeer=8").
int AdmitFast(const char* peer, char* why);
void ReleaseFast(const char* peer);

// A login that passed takes a session slot: 1 when one is free, else 0 with a
// reason in why[128] ("MaxSessions=1000", "MaxSessionsPerUser=32"). The
// manager's local port (`manager`) keeps one slot beyond MaxSessions.
int TakeSessionSlot(const char* user, bool manager, char* why);
void ReleaseSessionSlot(const char* user);
// A hall token that passed takes a relay slot: counted with the sessions
// (MaxSessions) and per token's session (MaxRelaysPerSession).
int TakeRelaySlot(const char* user, const char* session_id, char* why);
void ReleaseRelaySlot(const char* user, const char* session_id);

// Current counts (status, tests).
int FastCount();
int SessionCount();
int SessionsOfUser(const char* user);
int RelaysOfSession(const char* user, const char* session_id);
// Forgets every count (tests).
void AdmissionReset();

// Descriptors the process should be allowed for these limits: each connection
// holds its client socket, a server socket and may hold frame files; at least 8192.
int DescriptorsNeeded(const AdmissionLimits& limits);

// Limits of the fast-transfer channel, whose peer never logs in. Registry values
// (a missing or zero value keeps the default):
//   FastMaxFrameSize   largest client frame accepted on it, bytes (64 MiB)
//   FastIdleTimeout    seconds without a byte either way, no frame in progress (600)
//   FastStallTimeout   seconds without a byte while a client frame is in progress (60)
struct FastLimits {
    uint32_t MaxFrameSize;
    int IdleTimeout;
    int StallTimeout;
};
constexpr FastLimits kDefaultFastLimits{64u << 20, 600, 60};

FastLimits FastLimitsFromRegistry();
void FastLimitsConfigure(const FastLimits& limits);
FastLimits CurrentFastLimits();

// The largest client frame body a session of `kind` may announce: the
// fast-transfer limit for kind 4 (never above MaxFrameSize), MaxFrameSize otherwise.
uint32_t FrameLimitFor(int kind);

}  // namespace tarn
