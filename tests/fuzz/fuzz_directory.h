// A small user directory for the fuzz targets that log clients in and dispatch
// their requests: one operator, one service program with a registration right,
// one group, and the gateway manager's credentials, with the manager's logged-on
// server link.
#pragma once

#include <string>

#include "gateway/directory/tables.h"
#include "gateway/serverlink/serverlink_types.h"
#include "tests/fuzz/fuzz_support.h"

namespace tarn::fuzz {

constexpr char kOperator[] = "OPER0001";
constexpr char kServiceUser[] = "SERV0001";
constexpr char kGroup[] = "GROUP001";
constexpr char kGateUser[] = "GATE0001";
constexpr char kGatePassword[] = "PASSWORD";
constexpr char kServiceDomain[] = "DOMAIN01        ";
constexpr char kServiceName[] = "SERVICE1        ";

// The directory, built once (under Workdir()).
UserDirectory* SharedDirectory();
// A new directory with the same records, for targets that change it (the
// caller frees it with FreeUserDirectory).
UserDirectory* NewFuzzDirectory();

// The 32-character password digest the gateway holds for a login name (the
// manager's is made from kGatePassword), or "" for an unknown name. The name is
// compared the way the directory compares codes.
std::string DigestFor(const char* name8, bool manager);

// The gateway's server link over the client end of `tls`, as after its logon:
// SessionId "SESS0001", gate code and user kGateUser.
ServerLink LoggedOnLink(const TlsLink& tls);

}  // namespace tarn::fuzz
