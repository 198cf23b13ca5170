// The SJY2 card runtime vmrtl as vmcsp uses it: the functions vmcsp imports by ordinal
// through the runtime's table `vmrtl_ordinals` (platform/ordinals.h), their types and their
// ordinals. A runtime exports them under these names, types and ordinals.
#pragma once

#include <stddef.h>
#include <stdint.h>

extern "C" {

// Function types (not pointers): the runtime declares its exports with them, vmcsp holds
// pointers to them. The exported name of VMRTL_X_t is VMRTL_X. Every int result is 0 on
// success, else the runtime's code.

// Ordinal 1: opens card `card_no` (0-based) and gives its handle.
typedef int VMRTL_OpenCard_t(uint32_t* handle, int card_no);
// Ordinal 2.
typedef int VMRTL_CloseCard_t(uint32_t handle);
// Ordinal 3: runs one command block (total_words = word 0 + 1) and writes the response
// (at most resp_capacity words) with its word count in *resp_words.
typedef int VMRTL_Exchange_t(uint32_t handle, const uint16_t* cmd, uint32_t total_words,
                             uint16_t* resp, uint32_t resp_capacity, uint32_t* resp_words);
// Ordinal 4: reads up to len bytes at offset; *got = bytes read.
typedef int VMRTL_ReadFile_t(const char* path, long offset, void* buf, uint32_t len, uint32_t* got);
// Ordinal 5: mode "wb+" (create or empty) or "ab+" (append).
typedef int VMRTL_WriteFile_t(const char* path, const void* buf, uint32_t len, const char* mode);
// Ordinals 6, 7: zeroed memory (null when there is none) / free.
typedef void* VMRTL_Alloc_t(const char* src, int line, size_t size);
typedef void VMRTL_Free_t(void* p);
// Ordinal 10: value of "Key = value;" lines of a configuration file (key compared without
// case); 0 when found.
typedef int VMRTL_GetConfig_t(const char* file, const char* key, int key_len, char* value,
                              int value_capacity);
// Ordinals 20..25: the pool of cards 0..cards-1. PoolCreate returns the pool, 0 on failure;
// PoolTakeIdle the card taken (negative when none). Waits are in seconds (0 = try once).
typedef uint32_t VMRTL_PoolCreate_t(int cards);
typedef int VMRTL_PoolTakeIdle_t(uint32_t pool, uint32_t wait);
typedef int VMRTL_PoolLock_t(uint32_t pool, uint32_t wait);
typedef int VMRTL_PoolGiveBack_t(uint32_t pool, int card_no);
typedef int VMRTL_PoolUnlock_t(uint32_t pool);
typedef int VMRTL_PoolDestroy_t(uint32_t pool);

}  // extern "C"

// The exported symbol of the ordinal table.
#define VMRTL_ORDINAL_TABLE "vmrtl_ordinals"

// Every function above, X(ordinal, name) for VMRTL_<name>, in ordinal order: the one list
// that vmcsp's import and the runtime's table are made from.
#define VMRTL_ORDINALS(X) \
    X(1, OpenCard)        \
    X(2, CloseCard)       \
    X(3, Exchange)        \
    X(4, ReadFile)        \
    X(5, WriteFile)       \
    X(6, Alloc)           \
    X(7, Free)            \
    X(10, GetConfig)      \
    X(20, PoolCreate)     \
    X(21, PoolTakeIdle)   \
    X(22, PoolLock)       \
    X(23, PoolGiveBack)   \
    X(24, PoolUnlock)     \
    X(25, PoolDestroy)
