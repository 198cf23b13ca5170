// SJY1 card library: the error table, the process-wide last error and the diagnostic
// text of card opening, and KRCSP_GetLastError.
#include <string.h>

#include <atomic>
#include <mutex>

#include "cardlibs/krcsp/krcsp.h"
#include "cardlibs/krcsp/krcsp_internal.h"

namespace krcsp {

namespace {

// One row of the error table: the code and its text (entries of 260 bytes).
struct ErrorEntry {
    // Codes match only exactly; text holds at most 255 characters and its terminator.
    uint32_t code;
    char text[256];
};

// Searched top to bottom and the first match wins; the last row is never searched and serves only
// as the fallback, code 0 included.
const ErrorEntry kErrors[] = {
    {0x10000010, "The Device has been inited already"},
    {0x10000013, "To do this function you need manager permission"},
    {0x10000015, ""},
    {0x1000001d, ""},
    {0x1000001f, ""},
    {0x10000021, ""},
    {0x10000025, ""},
    {0x10000017, " "},
    {0x10000019, " "},
    {0x1000001b, " "},
    {0x10000027, "Device not ready error"},
    {0x20000001, "Device access error"},
    {0x20000002, "Device read error"},
    {0x20000003, "Device write error"},
    {0x20000004, "Device open error"},
    {0x20000010, "Host WSAStartup error"},
    {0x20000011, "Host GetHostByName error"},
    {0x20000012, "Host connect to server error"},
    {0x20000013, "Host create socket error"},
    {0x20000014, "Host send data error"},
    {0x20000015, "Host recieve data error"},
    {0x20000016, "Host close socket error"},
    {0x20000017, "Socket time out "},
    {0x20000018, "Select on socket error"},
    {0x20000020, "Open config file error"},
    {0x20000021, "Bad key name in config file "},
    {0x20000030, "CreateOpen sem error"},
    {0x20000031, "Delete sem error"},
    {0x20000032, "SemP error"},
    {0x20000033, "SemV error"},
    {0x20000038, "Createopen shm error"},
    {0x20000039, "Delete shm error"},
    {0x2000003a, "Map shm address error"},
    {0x2000003b, "Unmap shm address error"},
    {0x30000001, "Read EEPROM error"},
    {0x30000002, "Open EEPROM error"},
    {0x30000003, "Stream operation error"},
    {0x30000010, "Device type error"},
    {0x30000011, "Server count in config file error"},
    {0x30000012, "Context pointer error"},
    {0x30000013, "Private key error"},
    {0x30000014, "Public key error"},
    {0x30000050, "The manager already exist"},
    {0x30000051, "To do this function you need manager permission"},
    {0x30000052, "The manager dose not exist"},
    {0x30000053, "Key number error"},
    {0x30000054, "Data length error"},
    {0x30000055, "RSA key E or modulus error"},
    {0x30000056, "Host is not allowed to generate keys in device"},
    {0x30000057, "Generate RSA keys error"},
    {0x30000060, "Server returned error to host"},
    {0x30000070, "Not supported algorithm"},
    {0x30000071, "Key length not supported"},
    {0, "Error Message Undefind"},  // any other code
};
constexpr size_t kErrorRows = sizeof(kErrors) / sizeof(kErrors[0]);
// 4 code bytes plus 256 text bytes; the assert pins this layout.
static_assert(sizeof(ErrorEntry) == 260, "error table entries are 260 bytes");

// Shared by all threads; only KRCSP_GetLastError clears it.
std::atomic<uint32_t> g_last_error{0};
// Guards g_diag between SetDiagnostic and KRCSP_GetDiagnosticText.
std::mutex g_diag_mu;
char g_diag[256];

}  // namespace

void SetLastError(uint32_t code) {
    g_last_error.store(code);
}
// Reads without clearing, unlike KRCSP_GetLastError.
uint32_t PeekLastError() {
    return g_last_error.load();
}

// Null stores an empty text; longer texts are cut to 255 characters.
void SetDiagnostic(const char* text) {
    std::lock_guard<std::mutex> lock(g_diag_mu);
    snprintf(g_diag, sizeof(g_diag), "%s", text ? text : "");
}

}  // namespace krcsp

extern "C" {

// Takes and clears the last error, so each code is reported once. The table row goes in the high
// 32 bits and the code in the low 32, so 0x20000020 is row 24 and gives 0x0000001820000020. When
// text is given, it needs room for the row's text and terminator, up to 256 bytes.
unsigned long long KRCSP_GetLastError(char* text) {
    using namespace krcsp;
    uint32_t code = g_last_error.exchange(0);
    size_t row = kErrorRows - 1;
    for (size_t i = 0; i + 1 < kErrorRows; ++i) {
        if (kErrors[i].code == code) {
            row = i;
            break;
        }
    }
    if (text) memcpy(text, kErrors[row].text, strlen(kErrors[row].text) + 1);
    return static_cast<unsigned long long>(row) << 32 | code;
}

// Copies the diagnostic cut to size-1 characters and always terminated. A null text or a size of
// zero or below does nothing, and the diagnostic stays for later calls.
void KRCSP_GetDiagnosticText(char* text, int size) {
    using namespace krcsp;
    if (!text || size <= 0) return;
    std::lock_guard<std::mutex> lock(g_diag_mu);
    snprintf(text, static_cast<size_t>(size), "%s", g_diag);
}

}  // extern "C"
