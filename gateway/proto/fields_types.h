// Field-description tables: every fixed-width record of the gateway (wire, server
// frames, table files) is a list of {width, source kind, target kind} entries.
#pragma once

#include <cstdint>

namespace tarn {

// Kinds: 'A' wire/file bytes as they stand; 'B' the 4 raw bytes of a memory
// integer on the wire; 'C' NUL-terminated string of length + 1 bytes in memory;
// 'L' 32-bit integer, 'N' 32-bit integer from network order, 'S' 16-bit integer,
// 'M' double (money) in memory, each at its natural alignment.
struct FieldDesc {
    uint32_t length;  // 0 ends a table
    char src;
    char dst;
};

}  // namespace tarn
