// Client library: records of the gateway services as the gateway sends them,
// with their field tables. Layouts and constants only.
#pragma once

#include "gateway/proto/fields_types.h"

namespace tarn::sdk {

constexpr char kGateDomain[] = "GATE_MANAGER";
constexpr char kPinService[] = "PIN_SERVICE";
constexpr char kOnlineService[] = "ONLINE";
constexpr char kOperatorManager[] = "OPERATOR_MANAGER";

// ONLINE "01": one record per session.
constexpr int ONLINE_RECORD_LEN = 70;
struct OnlineRecord {
    char User[9];
    char LoginTime[15];
    char LastRequest[15];
    char PeerAddress[21];
    char PeerPort[6];
    char SessionId[10];
};
constexpr FieldDesc kOnlineRecordFromWire[] = {{8, 'A', 'C'},  {14, 'A', 'C'}, {14, 'A', 'C'},
                                               {20, 'A', 'C'}, {5, 'A', 'C'},  {9, 'A', 'C'},
                                               {0, 0, 0}};

// OPERATOR_MANAGER "18": version and network type.
constexpr int INFO_RECORD_LEN = 9;
struct InfoRecord {
    char Version[9];
    char NetType;
};
constexpr FieldDesc kInfoRecordFromWire[] = {{8, 'A', 'C'}, {1, 'A', 'A'}, {0, 0, 0}};

// OPERATOR_MANAGER "19": version, network type, certificate date, today, device,
// new-kind certificate flag, ExtFtpRight.
constexpr int STATUS_RECORD_LEN = 47;
struct StatusRecord {
    char Version[9];
    char NetType;
    char CertDate[9];
    char Today[9];
    char Device[21];
    char NewCert;
    char ExtFtpRight;
};
constexpr FieldDesc kStatusRecordFromWire[] = {{8, 'A', 'C'}, {1, 'A', 'A'},  {8, 'A', 'C'},
                                               {8, 'A', 'C'}, {20, 'A', 'C'}, {1, 'A', 'A'},
                                               {1, 'A', 'A'}, {0, 0, 0}};

// Data of PIN_SERVICE: old PIN and new PIN, 8 characters each.
constexpr int PIN_DATA_LEN = 16;
// Data of ONLINE "02": the SessionId.
constexpr int SESSION_ID_LEN = 8;

}  // namespace tarn::sdk
