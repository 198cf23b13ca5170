// stunnel as the reference relay of the benchmarks: a client-mode service with
// the gateway's own certificate and key, so that it speaks TLS to the simulator
// exactly as the gateway's server link does.
#pragma once

#include <memory>
#include <string>

#include "tests/support/procs.h"

namespace tarn::bench {

inline constexpr char kStunnel[] = "/usr/bin/stunnel4";

// A running stunnel with one service: plain TCP accepted on `port`, TLS to the
// target port on 127.0.0.1.
struct Stunnel {
    std::unique_ptr<test::Process> process;
    int port = 0;
};

// Writes the gateway's certificate and its soft key (decrypted with the PIN) as
// PEM files for stunnel. Returns false when either cannot be had.
bool GatewayIdentityPem(const test::Installation& inst, const std::string& cert_pem,
                        const std::string& key_pem);

// Starts stunnel relaying to 127.0.0.1:target_port with the gateway's identity,
// checking the server against the demo root, and waits until it accepts.
// Returns false with the reason in *why (stunnel missing, no identity, no start).
bool StartStunnel(const test::Installation& inst, const std::string& name, int target_port,
                  Stunnel* out, std::string* why);

}  // namespace tarn::bench
