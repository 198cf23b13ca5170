// CDIP plug-in interface: the records that cross the interface, the result codes and
// error rows shared by every plug-in, the algorithm identifiers and the RSA key records.
// Layouts only (C-compatible); the export prototypes are in cdip.h.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Opaque session handle made by CDIP_C_Init and freed by CDIP_C_End.
typedef void* CDIP_HANDLE;

// ---- Results -------------------------------------------------------------------------
// Every export returns CDIP_OK (1) for success, else one of the codes below.
// CDIP_C_* calls use the 0x6006xxxx codes, CDIP_M_* calls the 0x6003xxxx codes.
enum CdipCode {
    CDIP_OK = 0x00000001,
    CDIP_M_E_LOAD_DLL = 0x60030000,
    CDIP_M_E_PORT = 0x60030001,
    CDIP_M_E_INIT = 0x60030002,
    CDIP_M_E_PIN = 0x60030003,
    CDIP_M_E_CHANGE_PIN = 0x60030004,
    CDIP_M_E_WRITE = 0x60030005,
    CDIP_M_E_READ = 0x60030006,
    CDIP_M_E_CONNECT = 0x60030100,
    CDIP_M_E_PARAMETER = 0x60030101,
    CDIP_M_E_FILE = 0x60030102,
    CDIP_M_E_NOSUPPORT = 0x60030103,
    CDIP_C_E_LOAD_DLL = 0x60060000,
    CDIP_C_E_UNINIT = 0x60060001,
    CDIP_C_E_PORT = 0x60060002,
    CDIP_C_E_READER = 0x60060003,
    CDIP_C_E_STORE_AREA = 0x60060004,
    CDIP_C_E_PIN = 0x60060005,
    CDIP_C_E_INIT = 0x60060006,
    CDIP_C_E_END = 0x60060007,
    CDIP_C_E_MODULUS = 0x60060008,
    CDIP_C_E_EXPONENT = 0x60060009,
    CDIP_C_E_GEN_KEYPAIR = 0x6006000a,
    CDIP_C_E_GET_PUBKEY = 0x6006000b,
    CDIP_C_E_PUBKEY = 0x6006000c,
    CDIP_C_E_PUBKEY_OP = 0x6006000d,
    CDIP_C_E_PRIKEY = 0x6006000e,
    CDIP_C_E_PRIKEY_OP = 0x6006000f,
    CDIP_C_E_RANDOM = 0x60060010,
    CDIP_C_E_NOSUPPORT_ALG = 0x60060011,
    CDIP_C_E_KEY_LEN = 0x60060012,
    CDIP_C_E_ENCRYPT = 0x60060013,
    CDIP_C_E_DECRYPT = 0x60060014,
    CDIP_C_E_INFO = 0x60060015,
    CDIP_C_E_ABILITY = 0x60060016,
    CDIP_C_E_BACKUP = 0x60060017,
    CDIP_C_E_RESTORE = 0x60060018,
    CDIP_C_E_DEVICE = 0x60060100,
    CDIP_C_E_PARAMETER = 0x60060101,
    CDIP_C_E_FILE = 0x60060102,
    CDIP_C_E_NOSUPPORT = 0x60060103
};

// Row indexes of the 41-row error table (kCdipErrors in cdip_errors.h). A failing export
// stores the row of its error as the session's last error and returns the row's code.
enum CdipRow {
    CDIP_ROW_SUCCESS = 0,
    CDIP_ROW_M_LOAD_DLL = 1,
    CDIP_ROW_M_PORT = 2,
    CDIP_ROW_M_INIT = 3,
    CDIP_ROW_M_PIN = 4,
    CDIP_ROW_M_CHANGE_PIN = 5,
    CDIP_ROW_M_WRITE = 6,
    CDIP_ROW_M_READ = 7,
    CDIP_ROW_M_CONNECT = 8,
    CDIP_ROW_M_PARAMETER = 9,
    CDIP_ROW_M_FILE = 10,
    CDIP_ROW_M_NOSUPPORT = 11,
    CDIP_ROW_C_LOAD_DLL = 12,
    CDIP_ROW_C_UNINIT = 13,
    CDIP_ROW_C_PORT = 14,
    CDIP_ROW_C_READER = 15,
    CDIP_ROW_C_STORE_AREA = 16,
    CDIP_ROW_C_PIN = 17,
    CDIP_ROW_C_INIT = 18,
    CDIP_ROW_C_END = 19,
    CDIP_ROW_C_MODULUS = 20,
    CDIP_ROW_C_EXPONENT = 21,
    CDIP_ROW_C_GEN_KEYPAIR = 22,
    CDIP_ROW_C_GET_PUBKEY = 23,
    CDIP_ROW_C_PUBKEY = 24,
    CDIP_ROW_C_PUBKEY_OP = 25,
    CDIP_ROW_C_PRIKEY = 26,
    CDIP_ROW_C_PRIKEY_OP = 27,
    CDIP_ROW_C_RANDOM = 28,
    CDIP_ROW_C_NOSUPPORT_ALG = 29,
    CDIP_ROW_C_KEY_LEN = 30,
    CDIP_ROW_C_ENCRYPT = 31,
    CDIP_ROW_C_DECRYPT = 32,
    CDIP_ROW_C_INFO = 33,
    CDIP_ROW_C_ABILITY = 34,
    CDIP_ROW_C_BACKUP = 35,
    CDIP_ROW_C_RESTORE = 36,
    CDIP_ROW_C_DEVICE = 37,
    CDIP_ROW_C_PARAMETER = 38,
    CDIP_ROW_C_FILE = 39,
    CDIP_ROW_C_NOSUPPORT = 40,
    CDIP_ERROR_ROWS = 41
};

// One row of the error table.
typedef struct CdipErrorEntry {
    int32_t Row;
    uint32_t Code;
    const char* Message;
} CdipErrorEntry;

// ---- Records filled by the exports -------------------------------------------------

// CDIP_C_GetStatus: eleven unsigned 16-bit fields.
typedef struct CdipStatus {
    uint16_t RunStatus[6];  // device run-status values as each backend fills them
    uint16_t
        AreaFlags[2];     // storage areas 1 and 2: bit 0 public key stored, bit 1 item 3 holds data
    uint16_t PubKeyTest;  // 1 when a test public-key operation succeeded
    uint16_t Reserved;    // always 0
    uint16_t RandomTest;  // 1 when a test request for 16 random bytes succeeded
} CdipStatus;

// CDIP_C_GetDeviceInfo: texts without terminating zero (the caller zeroes the record).
typedef struct CdipDeviceInfo {
    char Manufacturer[32];  // "Volmar"
    char DeviceKind[16];    // "USBKEY" or "SJY"
    char Model[16];         // the backend's model text
    uint8_t Version[4];     // device version, the four bytes as the backend gives them
} CdipDeviceInfo;

// CDIP_C_GetAbility: three unsigned 32-bit fields.
typedef struct CdipAbility {
    uint32_t SymAlgMask;  // identifiers CDIP_C_EncData accepts
    uint32_t RsaAbility;  // 3 on devices with RSA, 0 on the software store
    uint32_t Always1;     // always 1
} CdipAbility;

// Symmetric algorithm identifiers of CDIP_C_EncData / CDIP_C_DecData.
enum CdipSymAlg {
    CDIP_ALG_DES_ECB = 0x1,
    CDIP_ALG_DES_CBC = 0x2,
    CDIP_ALG_3DES_ECB = 0x10,
    CDIP_ALG_3DES_CBC = 0x20,
    CDIP_ALG_CARD128_ECB = 0x100,
    CDIP_ALG_CARD128_CBC = 0x200,
    CDIP_ALG_KEY128_ECB = 0x1000,
    CDIP_ALG_KEY128_CBC = 0x2000
};

// Largest input of one CDIP_C_EncData / CDIP_C_DecData call.
#define CDIP_MAX_SYM_DATA 16384

// Storage item kinds of CDIP_M_Write / CDIP_M_Read.
enum CdipItemKind {
    CDIP_ITEM_DATA0 = 0,
    CDIP_ITEM_PUBKEY = 1,
    CDIP_ITEM_PRIKEY = 2,  // can be written, never read
    CDIP_ITEM_DATA3 = 3,   // area 3: the user certificate
    CDIP_ITEM_DATA4 = 4
};

// ---- RSA keys --------------------------------------------------------------------------
// Records in the RSAREF layout for a modulus of at most 2048 bits. Numbers are big-endian,
// right-aligned in their fields and zero-filled on the left.
#define RSA_MAX_MODULUS_BITS 2048
#define RSA_MIN_MODULUS_BITS 508
#define RSA_MAX_MODULUS_LEN 256
#define RSA_MAX_PRIME_LEN 128

typedef struct RsaPublicKeyRecord {
    uint32_t bits;                          // modulus length in bits
    uint8_t modulus[RSA_MAX_MODULUS_LEN];   // n
    uint8_t exponent[RSA_MAX_MODULUS_LEN];  // e
} RsaPublicKeyRecord;                       // 516 bytes

typedef struct RsaPrivateKeyRecord {
    uint32_t bits;                                // modulus length in bits
    uint8_t modulus[RSA_MAX_MODULUS_LEN];         // n
    uint8_t publicExponent[RSA_MAX_MODULUS_LEN];  // e
    uint8_t exponent[RSA_MAX_MODULUS_LEN];        // d
    uint8_t prime[2][RSA_MAX_PRIME_LEN];          // p, q (p > q)
    uint8_t primeExponent[2][RSA_MAX_PRIME_LEN];  // d mod (p-1), d mod (q-1)
    uint8_t coefficient[RSA_MAX_PRIME_LEN];       // q^-1 mod p
} RsaPrivateKeyRecord;                            // 1412 bytes

// RSA routine results (0 = success).
#define RSA_RE_DATA 0x0401         // input not smaller than the modulus, or no prime found
#define RSA_RE_MODULUS_LEN 0x0407  // modulus size outside 508 to 2048 bits
#define RSA_RE_NEED_RANDOM 0x0408  // random generator not seeded
#define RSA_RE_PRIVATE_KEY 0x0409  // private record unusable (zero or even prime, ...)

// Largest DER keys that the key conversion produces from a record (numbers of full
// field width with the top bit set): buffers of these sizes always suffice.
#define CDIP_PUBKEY_DER_MAX 526
#define CDIP_PRIKEY_DER_MAX 1450

// Key sizes and public exponents that CDIP_C_GenRSAKeyPair accepts.
#define CDIP_GEN_BITS_1024 1024
#define CDIP_GEN_BITS_2048 2048
#define CDIP_GEN_EXP_F4 65537
#define CDIP_GEN_EXP_3 3

#ifdef __cplusplus
}  // extern "C"
static_assert(sizeof(CdipStatus) == 22, "CdipStatus is eleven 16-bit fields");
static_assert(sizeof(CdipDeviceInfo) == 68, "CdipDeviceInfo is 68 bytes");
static_assert(sizeof(CdipAbility) == 12, "CdipAbility is three 32-bit fields");
static_assert(sizeof(RsaPublicKeyRecord) == 516, "RSAREF public key record");
static_assert(sizeof(RsaPrivateKeyRecord) == 1412, "RSAREF private key record");
#endif
