// Import by ordinal on Linux: a library that is imported by ordinal exports a
// table `<lib>_ordinals` of {ordinal, name, function} rows ending with a row of
// ordinal 0; importers resolve through the table so ordinals stay a checked contract.
#pragma once

#include <dlfcn.h>
#include <string.h>

extern "C" {
typedef struct TarnOrdinal {
    int ordinal;           // > 0; 0 ends the table
    const char* name;      // exported name of the same function
    void (*function)(void);
} TarnOrdinal;
}

namespace tarn {

// Finds `ordinal` in `table`. When `expect_name` is given the row must carry that
// name too, so a renumbered export is caught at load time. Returns nullptr if absent.
inline void (*FindOrdinal(const TarnOrdinal* table, int ordinal, const char* expect_name))(void) {
    if (!table) return nullptr;
    for (const TarnOrdinal* row = table; row->ordinal != 0; ++row) {
        if (row->ordinal != ordinal) continue;
        if (expect_name && (!row->name || strcmp(row->name, expect_name) != 0)) return nullptr;
        return row->function;
    }
    return nullptr;
}

// Resolves `ordinal` through the `<table_symbol>` table of an open library.
inline void (*ResolveOrdinal(void* lib, const char* table_symbol, int ordinal,
                             const char* expect_name = nullptr))(void) {
    auto* table = static_cast<const TarnOrdinal*>(dlsym(lib, table_symbol));
    return FindOrdinal(table, ordinal, expect_name);
}

}  // namespace tarn
