// The 41-row error table shared by every plug-in, and the error-row buffer in which the
// DER routines explain their failures.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "plugins/common/cdip_types.h"

namespace cdip {

// The table in row order (row i has Row == i); no terminator row.
extern const CdipErrorEntry kCdipErrors[CDIP_ERROR_ROWS];

// The code of a row; rows outside the table give "file operation error!" of the
// session family, so a wrong row never turns into success.
uint32_t RowCode(int row);
// The message text of a row ("Success!" for rows outside the table).
const char* RowMessage(int row);
// The row of a code, or -1 when no row carries it.
int CodeRow(uint32_t code);

// ---- Error-row buffer -----------------------------------------------------------------
// 16 rows of 128 characters and a row count. A DER routine resets the count when it
// starts; each failure appends "func_no = %d err_no = %d err_msg = %s\n" while fewer than
// 16 rows are used. The buffer belongs to the calling thread.
constexpr int kErrRowCount = 16;
constexpr int kErrRowWidth = 128;

void ErrRowsReset();
void ErrRowsAdd(int func_no, int err_no, const char* msg);
// Number of rows in use (0 to 16).
uint16_t ErrRowsCount();
// Row i (0-based), or "" when i is not in use.
const char* ErrRow(int i);

}  // namespace cdip
