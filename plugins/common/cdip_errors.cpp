// The shared error table of the CDIP plug-ins and the DER error-row buffer.
#include "plugins/common/cdip_errors.h"

#include <stdio.h>

namespace cdip {

// Row i sits at index i with Row == i, so RowCode and RowMessage index the array directly while
// CodeRow has to scan it. The 0x6003 rows serve the storage calls and the 0x6006 rows the session
// calls. Several messages repeat across the two families with different codes.
const CdipErrorEntry kCdipErrors[CDIP_ERROR_ROWS] = {
    {0, 0x00000001, "Success!"},
    {1, 0x60030000, "Load dll error!"},
    {2, 0x60030001, "Port error!"},
    {3, 0x60030002, "Initialize fail!"},
    {4, 0x60030003, "Pin error!"},
    {5, 0x60030004, "change Pin error!"},
    {6, 0x60030005, "write data error!"},
    {7, 0x60030006, "read data error!"},
    {8, 0x60030100, "connect device error!"},
    {9, 0x60030101, "parameter error!"},
    {10, 0x60030102, "file operation error!"},
    {11, 0x60030103, "Nosupport operation!"},
    {12, 0x60060000, "Load dll error!"},
    {13, 0x60060001, "Uninitialize environment!"},
    {14, 0x60060002, "Port error!"},
    {15, 0x60060003, "Reader error!"},
    {16, 0x60060004, "Store area error!"},
    {17, 0x60060005, "Pin error!"},
    {18, 0x60060006, "Initialize fail!"},
    {19, 0x60060007, "End environment error!"},
    {20, 0x60060008, "Modulus error!"},
    {21, 0x60060009, "Exponent error!"},
    {22, 0x6006000a, "Generate RSA KeyPair error!"},
    {23, 0x6006000b, "Get public key error!"},
    {24, 0x6006000c, "Public key error!"},
    {25, 0x6006000d, "Public key operation error!"},
    {26, 0x6006000e, "Private Key error!"},
    {27, 0x6006000f, "Private key operation error!"},
    {28, 0x60060010, "Generate random error!"},
    {29, 0x60060011, "Nosupport arithmetic!"},
    {30, 0x60060012, "Key length error"},
    {31, 0x60060013, "Encrypt error!"},
    {32, 0x60060014, "Decrypt error!"},
    {33, 0x60060015, "get info error!"},
    {34, 0x60060016, "get ability error!"},
    {35, 0x60060017, "store rsa key pair error!"},
    {36, 0x60060018, "restore rsa key pair error!"},
    {37, 0x60060100, "device not ok!"},
    {38, 0x60060101, "parameter error!"},
    {39, 0x60060102, "file operation error!"},
    {40, 0x60060103, "Nosupport operation!"},
};

uint32_t RowCode(int row) {
    // Any index outside 0..CDIP_ERROR_ROWS-1, such as -1 or 41, yields the session family's
    // file-operation code instead of reading past the array.
    if (row < 0 || row >= CDIP_ERROR_ROWS) return kCdipErrors[CDIP_ROW_C_FILE].Code;
    return kCdipErrors[row].Code;
}

const char* RowMessage(int row) {
    // An out-of-range row gives row 0's text, whereas RowCode falls back to an error code.
    if (row < 0 || row >= CDIP_ERROR_ROWS) return kCdipErrors[0].Message;
    return kCdipErrors[row].Message;
}

int CodeRow(uint32_t code) {
    // Returns the first row whose code matches; every code in the table is distinct. For example,
    // 0x60030103 gives 11 and 0x00000001 gives 0.
    for (const CdipErrorEntry& e : kCdipErrors)
        if (e.Code == code) return e.Row;
    return -1;
}

namespace {
struct ErrRows {
    char Row[kErrRowCount][kErrRowWidth];
    uint16_t Count;
};
// Each thread has its own copy with static duration, so Count starts at 0 and threads never see
// each other's rows.
thread_local ErrRows t_rows;
}  // namespace

void ErrRowsReset() {
    t_rows.Count = 0;
}

void ErrRowsAdd(int func_no, int err_no, const char* msg) {
    // Once 16 rows are in use, later failures are dropped without notice, so Count never exceeds
    // kErrRowCount.
    if (t_rows.Count >= kErrRowCount) return;
    // snprintf cuts a long line to 127 characters plus the terminator, which drops the trailing
    // newline. A null msg prints as empty.
    snprintf(t_rows.Row[t_rows.Count], kErrRowWidth, "func_no = %d err_no = %d err_msg = %s\n",
             func_no, err_no, msg ? msg : "");
    ++t_rows.Count;
}

uint16_t ErrRowsCount() {
    return t_rows.Count;
}

const char* ErrRow(int i) {
    // Slots at or beyond Count can still hold text from before the last reset, so they are
    // reported as an empty string.
    if (i < 0 || i >= t_rows.Count) return "";
    return t_rows.Row[i];
}

}  // namespace cdip
