// Hex text conversions and the texts of status words.
#include <string.h>

#include "cardrw/cardrw.h"

namespace {

// One row of the status-word table: a 16-bit status word paired with the text ICC_message returns
// for it.
struct StatusText {
    int sw;
    const char* text;
};

// Status words with a text of their own; 0x0000-0x00FF and unknown words are handled apart.
constexpr StatusText kStatusTexts[] = {
    {0x6200, "No card"},
    {0x6281, "Reading error/data error"},
    {0x6282, "End of file"},
    {0x6300, "Error in PIN check"},
    {0x6400, "Reset not successful"},
    {0x6500, "EDC or write error"},
    {0x6581, "Update not successful"},
    {0x6700, "Wrong length"},
    {0x6900, "Wrong state"},
    {0x6981, "Wrong file type PUK point"},
    {0x6982, "No file selected"},
    {0x6983, "No retry possible"},
    {0x6985, "File exists or wrong PIN"},
    {0x6A00, "Wrong P1/P2 or file not find"},
    {0x6A80, "Wrong parameters command"},
    {0x6A81, "Wrong value for P2"},
    {0x6A82, "File not found"},
    {0x6A84, "No enough memory in file"},
    {0x6A86, "Wrong parameters"},
    {0x6B00, "Wrong offset"},
    {0x6D00, "Invalid instruction code"},
    {0x6E00, "Invalid Class Byte"},
    {0x6FF0, "System error"},
    {0x8000, "tsi_api error"},
    {0x9000, "OK"},
    {0xFFFF, "Communication error"},
};
// Returned for every word from 0x0000 to 0x00FF, which never reaches the table lookup.
constexpr const char* kPcbError = "pcb error";
// Returned for any word of 0x0100 or more that has no row in kStatusTexts.
constexpr const char* kUnknown = "unknow code";

// Turns one hex digit into its value; subtracting 55 and keeping the low four bits maps both 'A'
// (65-55=10) and 'a' (97-55=42, low nibble 10) to 10, while any other character gives some value
// in 0..15 without an error.
unsigned char Nibble(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
    return static_cast<unsigned char>((static_cast<unsigned char>(c) - 55) & 0x0F);
}

}  // namespace

// The word is taken as a 16-bit value, so a sign-extended 0xFFFF still reads as such.
extern "C" CARDRW_EXPORT char* ICC_message(int sw) {
    // The text is copied into a per-thread buffer, so the pointer stays valid until the same
    // thread calls again.
    static thread_local char buf[32];
    const char* text = kUnknown;
    sw &= 0xFFFF;
    if (sw <= 0x00FF) {
        text = kPcbError;
    } else {
        for (const StatusText& row : kStatusTexts) {
            if (row.sw == sw) {
                text = row.text;
                break;
            }
        }
    }
    // Copies at most 31 characters and always terminates the buffer.
    strncpy(buf, text, sizeof buf - 1);
    buf[sizeof buf - 1] = '\0';
    return buf;
}

extern "C" CARDRW_EXPORT unsigned char* CHexToBin(unsigned char* out, const char* hex,
                                                  int nchars) {
    if (nchars <= 0 || !hex) return out;
    // Only the low 16 bits of nchars count, and an odd trailing character is dropped: nchars 5
    // gives 2 bytes, and `out` is not terminated.
    int n = (nchars & 0xFFFF) / 2;
    for (int i = 0; i < n; ++i) {
        out[i] = static_cast<unsigned char>(Nibble(hex[2 * i]) << 4 | Nibble(hex[2 * i + 1]));
    }
    return out;
}

// Writes 2*n uppercase digits plus a terminator, so `out` needs 2*n+1 bytes; n of zero or less
// gives an empty string.
extern "C" CARDRW_EXPORT char* BinToCHex(char* out, const unsigned char* bin, int n) {
    static const char kDigits[] = "0123456789ABCDEF";
    int i = 0;
    for (; i < n; ++i) {
        out[2 * i] = kDigits[bin[i] >> 4];
        out[2 * i + 1] = kDigits[bin[i] & 0x0F];
    }
    out[2 * i] = '\0';
    return out;
}
