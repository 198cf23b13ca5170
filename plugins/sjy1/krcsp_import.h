// The SJY1 plug-in's import of the card library krcsp: the seventeen functions it uses,
// resolved by ordinal through the library's ordinal table, each checked against its name.
#pragma once

#include "cardlibs/krcsp/krcsp.h"

namespace sjy1 {

// The imports as {ordinal, name}: X(ordinal, Name) for KRCSP_<Name>.
#define SJY1_KRCSP_IMPORTS(X)        \
    X(1, Init)                       \
    X(2, End)                        \
    X(3, OperatorLogin)              \
    X(4, GetCspInfo)                 \
    X(5, GenerateRandomNumber)       \
    X(6, GetCSPStatus)               \
    X(14, GenerateRsaKeyPair)        \
    X(18, PutRsaKeyPair)             \
    X(21, GetPubKey)                 \
    X(22, RSAPublicKeyEncryRaw)      \
    X(24, RSAPrivateKeyDecryRaw)     \
    X(1011, CheckOneManagerPassword) \
    X(1012, Manager_Logout)          \
    X(1019, OperatorLogout)          \
    X(1031, CopyRSAKeyPair)          \
    X(1035, ReadEeprom)              \
    X(1036, WriteEeprom)

// The loaded library and its resolved functions.
struct Krcsp {
    void* Lib;
#define SJY1_KRCSP_FIELD(ord, name) KRCSP_##name##_fn name;
    SJY1_KRCSP_IMPORTS(SJY1_KRCSP_FIELD)
#undef SJY1_KRCSP_FIELD
    // The status of every card: no numbered export, found by its name; null when the
    // library does not have it.
    KRCSP_GetEveryCardStatus_fn GetEveryCardStatus;
};

// Name of the ordinal table that krcsp exports.
constexpr const char* kOrdinalTable = "krcsp_ordinals";

// Opens the card library and resolves every import. The library is the file named by
// TARN_KRCSP_LIB when set, else libkrcsp.so beside this plug-in, else libkrcsp.so by
// the loader's search. Returns 1 with *api filled, or 0 (library missing, or an ordinal
// absent from its table or carrying another name) with *api zeroed and nothing left open.
// GetEveryCardStatus is looked up by name and may stay null.
int LoadKrcsp(Krcsp* api);

// Drops the plug-in's hold on the library and zeroes *api.
void UnloadKrcsp(Krcsp* api);

}  // namespace sjy1
