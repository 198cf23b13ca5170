// Inside the directory library: one row per enciphered table (file, record sizes,
// field tables, messages, list) and the stamps that mark a list's chain changed.
#pragma once

#include <cstddef>

#include "gateway/directory/tables.h"

namespace tarn::dir {

struct TableDesc {
    const char* FileName;
    int RecordLen;   // bytes on disk
    size_t MemSize;  // bytes in memory
    const FieldDesc* FromFile;
    const FieldDesc* ToFile;
    const char* DecryptError;  // logged when a record fails to decipher; nullptr: nothing
    const char* EncryptError;  // logged when a record fails to encipher
    int EmptySaveResult;       // what a save of an empty list returns
    PTRLIST* UserDirectory::*List;
    void (*FreeItem)(void*);
};

// The row of a table, or nullptr for an unknown table.
const TableDesc* Desc(TableId table);

// A new stamp for a list whose chain of nodes changed (process-wide, never 0).
unsigned long long NewStamp();
// Index of the extended-rights list in UserDirectory::Generation.
constexpr int kExtSlot = kTableCount;

// Releases the records retired from a table (caller holds the table's lock).
void ReleaseRetired(UserDirectory* dir, TableId table);

}  // namespace tarn::dir
