// Configuration records of the gateway: the registry settings, the proxy
// settings and the address-table entries.
#pragma once

namespace tarn {

// Settings read from the registry key at start-up and at every server
// connection attempt. Zero-filled first; every field is read on its own.
struct TarnConfig {
    char HalvorIp[31];       // central server used when the address table is empty
    int HalvorPort;
    char GatePath[512];      // root of the gateway's tree, mapped, always ending in '/'
    int GatePort;            // clients; +1 local manager port; +2 HTTP relay
    int SslType;             // kept; nothing depends on it
    char DialUpName[256];
    char DeviceName[257];
    char Tel[31];
    char UserName[31];
    char PassWord[17];
    int ResetTime;           // seconds; > 0 renews a session's server link
    char AddressFile[256];
    int DisConnectTime;      // minutes of idle line before hang-up
    int NoUserTime;          // seconds without users before hang-up
    int NetType;             // 0 DDN, 1 dial-up, 2 SDH, 3 Internet
    char ExtFtpRight;        // '1' enables extended file-service rights
    int FastFTPPort;
    int ReGetUserInfoTime;   // seconds between user-directory refreshes
    int ProxyType;           // 0 direct, 1 or 2 SOCKS4, 3 SOCKS5 (NetType 3 only)
    int LogKeepDays;         // days the dated logs are kept before they are deleted
    int CertWarnDays;        // days before the certificate's end that it is warned of
    int MetricsPort;         // port of the metrics endpoint; 0 = none
};

struct ProxyConfig {
    int Type;
    char Host[31];
    int Port;
    char User[40];
    char Pass[41];           // decrypted; never logged
    int InUse;               // set by the connection code
};

// One entry of an address list.
struct AddressEntry {
    char Host[31];
    int Port;
};

// What an address-table section is loaded for.
enum AddressPurpose {
    kAddrClient = 0,     // server link of client sessions ("<prefix>Client"/"Client_new")
    kAddrServer = 1,     // server link of service programs ("<prefix>Server")
    kAddrFastFTP = 2,    // fast transfer ("<prefix>FastFTP")
    kAddrHttpRelay = 3,  // online-hall relay ("WSYYT_<prefix>Client")
};

// Built-in values used when the registry gives none.
constexpr char kDefaultHalvorIpNoKey[] = "127.0.0.1";  // the key cannot be opened
constexpr char kDefaultHalvorIpEmpty[] = "localhost";  // HalvorIp is empty
constexpr char kDefaultTel[] = "00000000";
constexpr char kDefaultProxyKey[] = "[kqw]#&^@9!*%";
constexpr int kDefaultLogKeepDays = 90;
constexpr int kDefaultCertWarnDays = 30;

}  // namespace tarn
