// Admission: how many connections the gateway holds before they log in (in total
// and per peer address), how many logged-in sessions it holds, and the limits of
// the unauthenticated fast-transfer channel. One process-wide set of counters.
#pragma once

#include <cstdint>

namespace tarn {

// Registry values, each read on its own; a missing, zero or negative value keeps
// the default:
//   MaxPendingConnections  connections not yet logged in, all ports together (256)
//   MaxPendingPerPeer      of those, from one peer address (32)
//   MaxSessions            logged-in sessions and running hall relays in total (1000)
//   FirstByteTimeout       seconds a fast-transfer or hall-relay connection may stay
//                          silent before its first frame or token (30)
struct AdmissionLimits {
    int MaxPending;
    int MaxPendingPerPeer;
    int MaxSessions;
    int FirstByteTimeout;
};
constexpr AdmissionLimits kDefaultAdmissionLimits{256, 32, 1000, 30};

AdmissionLimits AdmissionLimitsFromRegistry();
// Sets the limits in force (values <= 0 keep the default). The counts are kept.
void AdmissionConfigure(const AdmissionLimits& limits);
AdmissionLimits CurrentAdmissionLimits();

// The accept loop: 1 when a new not-yet-logged-in connection from `peer` may be
// kept (it is then counted), else 0 with the limit that refused it in why[128]
// (e.g. "MaxPendingPerPeer=32").
int AdmitPending(const char* peer, char* why);
// A counted pending connection that logged in: 1 when a session slot is free (the
// connection moves from the pending count to the session count), else 0 (it
// stays pending; the caller refuses the login and releases it later).
int PromoteToSession(const char* peer);
// Once when a counted connection ends; `logged_in` says which count it leaves.
void ReleaseConnection(const char* peer, bool logged_in);
// Current counts (status, tests).
int PendingCount();
int SessionCount();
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
