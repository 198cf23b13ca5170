// ConvertFields: the one converter between fixed-width wire/file records and
// in-memory records of strings and numbers, driven by a FieldDesc table.
#pragma once

#include <cstddef>

#include "gateway/proto/fields_types.h"

namespace tarn {

// Converts the record at `src` (srclen bytes available) into `dst` (dstcap bytes)
// as `table` says. Alignment of memory-side numbers counts from the start of the
// memory record. Returns the number of destination bytes produced, or -1 when a
// pair is unknown or either record is too short; on -1, dst may be partly written.
int ConvertFields(const FieldDesc* table, const void* src, size_t srclen, void* dst, size_t dstcap);

// The bytes a table reads from its source and writes to its target.
void FieldsSizes(const FieldDesc* table, size_t* src_size, size_t* dst_size);

}  // namespace tarn
