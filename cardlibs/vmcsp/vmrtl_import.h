// vmcsp's view of the card runtime vmrtl: the functions it imports by ordinal, resolved
// once through the runtime's `vmrtl_ordinals` table.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace vmcsp {

struct Runtime {
    int (*OpenCard)(uint32_t* handle, int card_no);                                   // 1
    int (*CloseCard)(uint32_t handle);                                                // 2
    int (*Exchange)(uint32_t handle, const uint16_t* cmd, uint32_t total_words,
                    uint16_t* resp, uint32_t resp_capacity, uint32_t* resp_words);    // 3
    int (*ReadFile)(const char* path, long offset, void* buf, uint32_t len,
                    uint32_t* got);                                                   // 4
    int (*WriteFile)(const char* path, const void* buf, uint32_t len, const char* mode); // 5
    void* (*Alloc)(const char* src, int line, size_t size);                           // 6
    void (*Free)(void* p);                                                            // 7
    int (*GetConfig)(const char* file, const char* key, int key_len, char* value,
                     int value_capacity);                                             // 10
    uint32_t (*PoolCreate)(int cards);                                                // 20
    int (*PoolTakeIdle)(uint32_t pool, uint32_t wait);                                // 21
    int (*PoolLock)(uint32_t pool, uint32_t wait);                                    // 22
    int (*PoolGiveBack)(uint32_t pool, int card_no);                                  // 23
    int (*PoolUnlock)(uint32_t pool);                                                 // 24
    int (*PoolDestroy)(uint32_t pool);                                                // 25
};

// Loads the runtime (env TARN_VMRTL_LIB, else libvmrtl.so beside this library) and resolves
// every ordinal, once per process. Returns nullptr when the library or an ordinal is missing.
const Runtime* GetRuntime();

}  // namespace vmcsp
