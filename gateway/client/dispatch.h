// Request dispatch: what happens to each complete client frame and server frame.
#pragma once

#include <cstdint>
#include <string>

#include "gateway/client/session.h"
#include "gateway/proto/wire_types.h"

namespace tarn {

// Returns 1 to keep the session, 0 to end it.
int DispatchClientFrame(Session* s);
int DispatchServerFrame(Session* s);

// The gateway's own services: every "E6" request goes to the function installed
// here (by the program that assembles the gateway), which answers it.
using GatewayServiceFn = int (*)(Session* s, const ReqHead& req);
void InstallGatewayServices(GatewayServiceFn fn);

// The value of a DataSize field (decimal text), or -1 when it holds none.
int64_t DataSizeOf(const char* text);

// A gateway reply of message type `type` ("E7", or "F1" for the user queries)
// carrying `data`: the request's TransId, ClientTransId, ServiceDomain,
// ServiceName and ServiceType, RETCODE "0000", DataSize "%09d" of the data,
// SigFlag '0', an empty Note1; both frame lengths 128 + the data length. `flag`
// is the frame header's flag byte. Returns the result of the send.
int ReplyWithData(Session* s, const ReqHead& req, const std::string& data, const char* type = "E7",
                  char flag = 0x00);

}  // namespace tarn
