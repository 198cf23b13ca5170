// Security engine set-up, certificate checks and export, server TLS links.
#include "gateway/serverlink/ssl_setup.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "gateway/core/config.h"
#include "gateway/core/gatelog.h"
#include "gateway/core/host_state.h"
#include "gateway/core/util.h"
#include "gateway/serverlink/connect.h"
#include "platform/fileio.h"
#include "platform/ini.h"
#include "platform/net.h"
#include "platform/paths.h"
#include "plugins/common/cdip_loader.h"

namespace tarn {

namespace {

// What the set-up learns and builds, for the life of the process.
PELT_ENGINE g_Engine = nullptr;
void* g_PriKey = nullptr;  // the gateway's signing key handle, owned by the engine
char g_DeviceName[41];
char g_DeviceSerial[kDeviceSerialLen];
std::mutex g_SslHandshakeLock;

// The device plug-in, loaded once and never unloaded: the serial handle stays
// open, and at exit other threads may still run its code.
CdipLibrary* g_plugin = nullptr;
CDIP_HANDLE g_serial_handle = nullptr;

// GatePath is joined with no separator added, so a GatePath of "/opt/tarn/" gives
// "/opt/tarn/localpub/cdip.conf"; both the engine and the device plug-in settings are read from
// this file.
std::string ConfPath(const TarnConfig* cfg) { return std::string(cfg->GatePath) + "localpub/cdip.conf"; }

// Builds "<GatePath>ssl/<device>/<name>". For example, device "soft" and name "signcert.der" give
// "<GatePath>ssl/soft/signcert.der".
std::string SslFile(const TarnConfig* cfg, const char* device, const char* name) {
    return std::string(cfg->GatePath) + "ssl/" + device + "/" + name;
}

// Loads the plug-in named by DevLib (see DeviceLibraryPath).
// Each caller checks the exports it uses.
const CdipLibrary* LoadPlugin(const char* devlib) {
    // Once a library is loaded, every later call returns it, whatever devlib that call names.
    if (g_plugin) return g_plugin;
    auto* lib = new CdipLibrary;
    // On failure nothing is cached, so the next caller tries to open the library again.
    if (!lib->Open(DeviceLibraryPath(devlib), nullptr, 0)) {
        delete lib;
        GateLog("load dll:%s error\r\n", devlib);
        return nullptr;
    }
    return g_plugin = lib;
}

// True when a group or others may write the file (its owner and root aside).
bool WritableByOthers(const std::string& path) {
    struct stat st;
    // If stat fails, for example because the file is missing, the result is false, so a missing
    // file is not refused here.
    return stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// Formats the engine's last error into out, cut to size bytes.
void EngineText(char* out, size_t size) { PELT_SSL_FormatErrMsg(PELT_SSL_GetLastError(), out, int(size)); }

// Every failure after the engine is opened goes through here. It writes the status text, ends the
// engine (which also drops g_PriKey) and gives SetupSslContext's -1.
int Fail(const char* status) {
    WriteStatusFile(status);
    EndEngine();
    return -1;
}

}  // namespace

void* GatewaySigningKey() { return g_PriKey; }
void SetGatewaySigningKey(void* key) { g_PriKey = key; }
const char* DeviceName() { return g_DeviceName; }
const char* DeviceSerial() { return g_DeviceSerial; }
std::mutex& SslHandshakeLock() { return g_SslHandshakeLock; }

void EndEngine() {
    if (!g_Engine) return;
    // The handles are cleared only when the engine reports success. Otherwise they stay set, and a
    // later call can try again.
    if (PELT_E_End_Engine(&g_Engine) == 1) {
        g_Engine = nullptr;
        g_PriKey = nullptr;
    } else {
        printf("PELT_E_End_Engine error");
    }
}

// On entry, *len holds the room in key. On success, it holds the decrypted length. On failure it
// is left unchanged.
int ReadSoftKey(const char* path, const char* pin8, unsigned char* key, int* len) {
    std::string data;
    if (ReadWholeFile(path, &data) != 0) {
        GateLog("fopen() Error,解密私钥文件失败!\r\n");
        WriteStatusFile("打开c:\\tarn2000\\ssl\\soft\\key.pem失败!");
        return -1;
    }
    // Only the first 2048 bytes of the file are handed to the decryptor.
    if (data.size() > 2048) data.resize(2048);
    int n = *len;
    if (PELT_PasswordDecrypt(pin8, reinterpret_cast<const unsigned char*>(data.data()), int(data.size()), key, &n) != 1) {
        GateLog("decrypt privateKey_buf Error!\r\n");
        WriteStatusFile("解密密钥文件失败!请检查c:\\Tarn2000\\SSL\\Soft\\Key.pem 或者PIN码和密钥文件不配对!");
        return -1;
    }
    *len = n;
    return 0;
}

bool ExportCertFromDevice(const char* cert_path, const char* conf_path, const char* device_pin) {
    char device[41], devlib[256];
    GetProfileString("Default", "device", "", device, sizeof device, conf_path);
    if (!device[0]) {
        GateLog("Read Ini file(%s) error!\r\n", conf_path);
        return false;
    }
    // With SaveCertEnabled missing or 0, nothing is read from the device and the caller sees a
    // failed export.
    if (GetProfileInt(device, "SaveCertEnabled", 0, conf_path) == 0) return false;
    GetProfileString(device, "DevLib", "", devlib, sizeof devlib, conf_path);
    if (!devlib[0]) {
        GateLog("Read Ini file(%s) error!\r\n", conf_path);
        return false;
    }
    // DevNum defaults to 1 when the device section does not set it.
    int dev_num = GetProfileInt(device, "DevNum", 1, conf_path);
    const CdipLibrary* lib = LoadPlugin(devlib);
    if (!lib) return false;
    auto read = (*lib)->MRead;
    if (!read) {
        GateLog("GetProcAddress error(function:CDIP_M_Read)!");
        return false;
    }
    // Room for the largest item a device keeps in its certificate area (4096 bytes); the
    // length starts at 0, so the plug-in takes the buffer as holding any item of the area.
    unsigned char buf[4096];
    int len = 0;
    // The read must return CDIP_OK and a length from 1 to 4096. Anything else leaves the existing
    // file untouched.
    if (read(0, 3, 0, dev_num, "", device_pin, 3, buf, &len) != CDIP_OK || len <= 0 || len > int(sizeof buf))
        return false;
    std::string old;
    // The old certificate is copied to ".bak" before the new one is written. If there is no old
    // file, no backup is made.
    if (ReadWholeFile(cert_path, &old) == 0) WriteFileAtomic(std::string(cert_path) + ".bak", old, 0644);
    std::string dir(cert_path);
    MakeDirs(dir.substr(0, dir.find_last_of('/')));
    if (WriteFileAtomic(cert_path, std::string(reinterpret_cast<char*>(buf), size_t(len)), 0644) != 0) {
        GateLog("Create file: %s Error!", cert_path);
        return false;
    }
    return true;
}

// Reads the device section again from conf_path, independently of SetupSslContext's copy. Every
// failure here only logs or returns, so the set-up goes on without a serial.
void ReadDeviceSerial(const char* conf_path, const char* device_pin) {
    char device[41], devlib[256];
    GetProfileString("Default", "device", "", device, sizeof device, conf_path);
    GetProfileString(device, "DevLib", "", devlib, sizeof devlib, conf_path);
    if (!device[0] || !devlib[0]) {
        GateLog("Read Ini file(%s) error!\r\n", conf_path);
        return;
    }
    int dev_num = GetProfileInt(device, "DevNum", 1, conf_path);
    // The mode is 0 for the device named "soft", 4 when InitDevType is 2, and otherwise 1. For
    // example, a hardware device with no InitDevType gives 1.
    int mode = strcmp(device, "soft") == 0 ? 0 : GetProfileInt(device, "InitDevType", 1, conf_path) == 2 ? 4 : 1;
    const CdipLibrary* lib = LoadPlugin(devlib);
    if (!lib) return;
    auto init = (*lib)->Init;
    if (!init) {
        GateLog("GetProcAddress error(function:CDIP_C_Init)!");
        return;
    }
    // The handle stays open in g_serial_handle for the life of the process.
    if (init(&g_serial_handle, 0, mode, 1, dev_num, nullptr, device_pin) != CDIP_OK || !g_serial_handle) return;
    // CDIP_C_GetDeviceInfoEx is looked up by name, since a plug-in may lack it. When it is absent,
    // g_DeviceSerial keeps its zero bytes.
    auto info = reinterpret_cast<CDIP_C_GetDeviceInfoEx_Fn>(lib->Symbol("CDIP_C_GetDeviceInfoEx"));
    if (!info) {
        GateLog("获取加密设备序列号失败!(no interface:CDIP_C_GetDeviceInfoEx)\r\n");
        return;
    }
    if (info(g_serial_handle, g_DeviceSerial) != CDIP_OK) GateLog("获取加密设备序列号失败!(function:CDIP_C_GetDeviceInfoEx)\r\n");
}

int SetupSslContext(const char* user8, const char* pin8, const char* device_pin, const TarnConfig* cfg,
                    SSL_CTX** ctx, int* root_kind) {
    GateLog("Kr_ssl_int!\r\n");
    *ctx = nullptr;
    // The engine is not open yet, so the status is written directly instead of through Fail.
    if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1) {
        GateLog("SSL_library_init error!\r\n");
        WriteStatusFile("加载SSL库失败!");
        return -1;
    }
    const std::string conf = ConfPath(cfg);
    GetProfileString("Default", "device", "", g_DeviceName, sizeof g_DeviceName, conf.c_str());
    if (!g_DeviceName[0]) {
        GateLog("Read default device from ini file error!\r\n");
        return Fail("从配置文件读取默认加密设备错误!");
    }
    char from_file[8];
    // Only the first character is used later: '1' means the key comes from the encrypted
    // signkey.der file, and anything else means the key is held in the device.
    GetProfileString(g_DeviceName, "PriKeyFromFile", "", from_file, sizeof from_file, conf.c_str());
    if (!from_file[0]) {
        GateLog("Read 'PriKeyFromFile' from ini file error,default device: %s!\r\n", g_DeviceName);
        return Fail("从配置文件读取私钥存储类型错误!");
    }
    // The device configuration names the code the gateway runs with its key:
    // neither it nor that library may be writable by others than the owner.
    char devlib[256];
    GetProfileString(g_DeviceName, "DevLib", "", devlib, sizeof devlib, conf.c_str());
    // Two paths are checked: the configuration file and the plug-in library. An empty DevLib gives
    // an empty string, and a path without '/' is skipped; both pass unchecked.
    for (const std::string& path : {conf, devlib[0] ? DeviceLibraryPath(devlib) : std::string()}) {
        if (path.empty() || path.find('/') == std::string::npos || !WritableByOthers(path)) continue;
        GateLog("refused: %s is writable by users other than its owner\r\n", path.c_str());
        char status[600];
        snprintf(status, sizeof status, "加密设备文件权限不安全(其他用户可写):%.500s", path.c_str());
        return Fail(status);
    }
    char text[256];
    if (PELT_E_Init_Engine(&g_Engine, conf.c_str(), device_pin, 1) != 1) {
        EngineText(text, sizeof text);
        GateLog("PELT_E_Init_Engine e:%s!\r\n", text);
        return Fail("初始化加密设备出错!");
    }
    if (PELT_E_Set_Default(g_Engine, 0xffff) != 1) {
        EngineText(text, sizeof text);
        GateLog("PELT_E_Set_Default error: %s!\r\n", text);
        return Fail("设置加密算法出错!");
    }
    const std::string cert = SslFile(cfg, g_DeviceName, "signcert.der");
    // The serial is read after the engine is opened. Its failures never stop the set-up.
    ReadDeviceSerial(conf.c_str(), device_pin);
    // Records that one export has been tried, so the checks below and the loop together export
    // from the device at most once.
    bool exported = false;
    if (!FileExists(cert.c_str())) {
        GateLog("用户证书文件:%s不存在!\r\n", cert.c_str());
        GateLog("系统正在尝试从设备中导出用户证书...!\r\n");
        exported = true;
        if (!ExportCertFromDevice(cert.c_str(), conf.c_str(), device_pin)) {
            GateLog("尝试从设备中导出用户证书失败!\r\n");
            return Fail("用户证书证书文件不存在!");
        }
    }
    unsigned char info[PELT_CERTINFO_LEN];
    if (PELT_GetCertInfo(cert.c_str(), 0, info) != 1) {
        GateLog("PELT_GetCertInfo error!\r\n");
        return Fail("获取证书信息失败!");
    }
    // Compares exactly 8 bytes, so user8 must already be padded to 8 characters, as the header
    // says.
    if (memcmp(info + PELT_CI_OWNER, user8, 8) != 0) {
        GateLog("您输入的用户名:%s与用户证书(%-8.8s)不匹配!\r\n", user8, reinterpret_cast<char*>(info + PELT_CI_OWNER));
        return Fail("您输入的用户名与用户证书不匹配!");
    }
    *root_kind = strnlen(reinterpret_cast<char*>(info + PELT_CI_SERIAL), PELT_CI_SERIAL_LEN) > 15 ? 1 : 0;
    const std::string root = SslFile(cfg, g_DeviceName, *root_kind ? "root.der" : "root.pem");
    uint32_t nb, na;
    // memcpy reads the two 4-byte times without assuming the field is aligned in info.
    memcpy(&nb, info + PELT_CI_NOT_BEFORE, 4);
    memcpy(&na, info + PELT_CI_NOT_AFTER, 4);
    char today[9], from[9], until[9];
    DateText(today);
    DateTextAt(time_t(nb), from);
    DateTextAt(time_t(na), until);
    // Both ends are inclusive: a current date equal to the first or last valid day passes.
    if (strcmp(today, from) < 0 || strcmp(today, until) > 0)
        return Fail("当前系统日期超出了证书有效期范围无法登录到TARN服务器,可能是系统日期设置不正确或证书已过期!");

    void* key = nullptr;
    if (from_file[0] == '1') {
        unsigned char bytes[2048];
        int len = sizeof bytes;
        if (ReadSoftKey(SslFile(cfg, g_DeviceName, "signkey.der").c_str(), pin8, bytes, &len) != 0)
            return Fail("解密私钥文件失败,可能是Pin码不对正确或私钥文件被破坏!");
        int rc = PELT_E_Get_PriKey(PELT_KEY_FROM_BYTES, g_Engine, 1, bytes, len, &key);
        // The decrypted key is wiped before rc is checked, so it is cleared on both paths.
        OPENSSL_cleanse(bytes, sizeof bytes);
        if (rc != 1) {
            GateLog("PELT_E_Get_PriKey error!\r\n");
            return Fail("获取私钥失败!");
        }
    } else if (PELT_E_Get_PriKey(PELT_KEY_IN_DEVICE, g_Engine, 1, nullptr, 0, &key) != 1 || !key) {
        EngineText(text, sizeof text);
        GateLog("PELT_E_Get_PriKey error：%s!\r\n", text);
        return Fail("获取私钥失败!");
    }

    // Certificate and context, with at most one export from the device in all.
    while (true) {
        void* certh = nullptr;
        if (PELT_E_Get_Cert(PELT_CERT_FROM_FILE, g_Engine, 0, cert.c_str(), 0, &certh) != 1 || !certh) {
            GateLog("PELT_E_Get_Cert error!\r\n");
            if (!exported) {
                GateLog("export user certificate from device error!\r\n");
                exported = true;
                if (ExportCertFromDevice(cert.c_str(), conf.c_str(), device_pin)) continue;
            }
            return Fail("加载证书文件失败!");
        }
        *ctx = PELT_SSL_SetupCtx(root.c_str(), key, certh, 0, 0, 0, "ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH", 3);
        if (*ctx) {
            // An idle link gives its read and write buffers back: most sessions
            // wait between requests, and the buffers are the bulk of their memory.
            SSL_CTX_set_mode(*ctx, SSL_MODE_RELEASE_BUFFERS);
            // The signing key is published only once the context exists, so GatewaySigningKey
            // stays null after any failure.
            g_PriKey = key;
            return 0;
        }
        EngineText(text, sizeof text);
        GateLog("PELT_SSL_SetupCtx error：%s!\r\n", text);
        if (!exported) {
            GateLog("系统正在尝试从设备中导出用户证书...!\r\n");
            exported = true;
            if (ExportCertFromDevice(cert.c_str(), conf.c_str(), device_pin)) continue;
            GateLog("尝试从设备中导出用户证书失败!\r\n");
        }
        return Fail("绑定密钥失败,可能是私钥与用户证书不匹配!");
    }
}

// A zero timeval turns the timeout off, which is how StartTls restores an unbounded socket. The
// results of setsockopt are not checked.
void SetIoTimeout(int fd, int seconds) {
    timeval tv{seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The server link has an empty label, so its log lines start with "Kr_ssl_Connect". It uses
// read-ahead.
const TlsLinkTexts kServerLinkTexts = {"", "创建新的SSL会话失败!",
                                       "User stop TARNGate servcie \r\n", true};

SSL* StartTls(SSL_CTX* ctx, int sock, const TlsLinkTexts& kind, bool log_connect,
              TlsStartFailure* why) {
    *why = TlsStartFailure{};
    SSL* s;
    {
        // The lock covers only SSL_new. The handshake itself runs without it.
        std::lock_guard<std::mutex> g(g_SslHandshakeLock);
        s = SSL_new(ctx);
    }
    if (!s) {
        why->NoSession = true;
        return nullptr;
    }
    SSL_set_fd(s, sock);
    SetBlocking(sock, true);
    // A server that accepts (or acknowledges a reset) and then stays silent must
    // not hold the thread for ever: each read and write of the handshake waits at
    // most LoginTimeout. The handshake runs outside the handshake lock: OpenSSL
    // needs no lock for it.
    SetIoTimeout(sock, LoginTimeoutSeconds());
    if (log_connect) GateLog("%sKr_ssl_Connect !\r\n", kind.Label);
    // The queue is cleared so that Queue below reflects only this handshake.
    ERR_clear_error();
    const int r = SSL_connect(s);
    // The bound is dropped whatever the result, leaving the socket blocking with no timeout.
    SetIoTimeout(sock, 0);
    if (r == 1) {
        // Read-ahead is turned on only after the handshake, as TlsLinkTexts describes.
        if (kind.ReadAhead) SSL_set_read_ahead(s, 1);
        return s;
    }
    why->Ret = r;
    why->SslError = SSL_get_error(s, r);
    // ERR_peek_last_error leaves the queue intact for the caller.
    why->Queue = ERR_peek_last_error();
    // Only the SSL object is freed; closing the socket is left to the caller.
    SSL_free(s);
    return nullptr;
}

int OpenTlsLink(char* msg, SSL** ssl, SSL_CTX* ctx, int* sock, PTRLIST* list, const TlsLinkTexts& t) {
    *ssl = nullptr;
    *sock = -1;
    msg[0] = '\0';
    // ConnectToServer writes its own reason into msg when it fails.
    if (!ConnectToServer(msg, sock, list)) {
        *sock = -1;
        return 0;
    }
    TlsStartFailure why;
    SSL* s = StartTls(ctx, *sock, t, true, &why);
    char text[256];
    if (!s && why.NoSession) {
        close(*sock);
        *sock = -1;
        EngineText(text, sizeof text);
        // The engine text is cut to 200 bytes, so it fits in msg's 256 bytes together with
        // NewFailed.
        snprintf(msg, 256, "%.200s%s", text, t.NewFailed);
        return 0;
    }
    if (s) {
        // A stop that arrives during the handshake discards a link that has already succeeded, and
        // the result is 0 with an empty msg.
        if (g_StopFlag.load()) {
            GateLog("%s", t.StopText);
            SSL_free(s);
            close(*sock);
            *sock = -1;
            return 0;
        }
        GateLog("%sssl_Connect OK!\r\n", t.Label);
        *ssl = s;
        return 1;
    }
    GateLog("%sSSL_connect() return %i,error:%i \r\n", t.Label, why.Ret, why.SslError);
    close(*sock);
    *sock = -1;
    // With nothing queued, the message carries only the SSL error class. Otherwise it carries the
    // library's text for the last queued error.
    if (why.Queue == 0) {
        snprintf(msg, 256, "%sSSL连接失败: %i", t.Label, why.SslError);
    } else {
        ERR_error_string_n(why.Queue, text, sizeof text);
        GateLog("%sclient hand shake error code: %s\r\n", t.Label, text);
        snprintf(msg, 256, "%sSSL连接失败: %.200s", t.Label, text);
    }
    // Clears the queue so that the next link on this thread starts with no errors left over.
    ERR_clear_error();
    return 0;
}

int OpenServerSsl(char* msg, SSL** ssl, SSL_CTX* ctx, int* sock, PTRLIST* list) {
    return OpenTlsLink(msg, ssl, ctx, sock, list, kServerLinkTexts);
}

void CloseServerSsl(SSL** ssl, int* sock) {
    // A null *ssl or a negative *sock is skipped, so calling this twice does nothing the second
    // time.
    if (*ssl) {
        // A single SSL_shutdown sends close_notify without waiting for the server's reply.
        SSL_shutdown(*ssl);
        SSL_free(*ssl);
        *ssl = nullptr;
    }
    if (*sock >= 0) {
        close(*sock);
        *sock = -1;
    }
}

}  // namespace tarn
