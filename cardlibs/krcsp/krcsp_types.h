// SJY1 card library: key records, error codes, instruction codes and ordinals shared by
// the library and its importers (layouts and constants only).
#pragma once

#include <stdint.h>

extern "C" {

// RSA key records (numbers big-endian, right-aligned); only 1024-bit keys are used.
enum { KRCSP_MAX_RSA_MODULUS_LEN = 128, KRCSP_MAX_RSA_PRIME_LEN = 64 };

// The public record is bits, then modulus and exponent, each 128 bytes big-endian and
// right-aligned: an exponent of 3 is byte 127 set to 3, with bytes 0 to 126 zero.
typedef struct KRCSP_RSA_PUBLIC_KEY {
    uint32_t bits;
    unsigned char modulus[KRCSP_MAX_RSA_MODULUS_LEN];
    unsigned char exponent[KRCSP_MAX_RSA_MODULUS_LEN];
} KRCSP_RSA_PUBLIC_KEY;

// The private record adds the private exponent, the two primes, their exponents and the
// coefficient. The last five are 64-byte fields, half the modulus width. PrivateToBlock turns it
// into the 384-word card key block, and BlockToKeys rebuilds it.
typedef struct KRCSP_RSA_PRIVATE_KEY {
    uint32_t bits;
    unsigned char modulus[KRCSP_MAX_RSA_MODULUS_LEN];
    unsigned char publicExponent[KRCSP_MAX_RSA_MODULUS_LEN];
    unsigned char exponent[KRCSP_MAX_RSA_MODULUS_LEN];
    unsigned char prime[2][KRCSP_MAX_RSA_PRIME_LEN];
    unsigned char primeExponent[2][KRCSP_MAX_RSA_PRIME_LEN];
    unsigned char coefficient[KRCSP_MAX_RSA_PRIME_LEN];
} KRCSP_RSA_PRIVATE_KEY;

}  // extern "C"

// Both sizes follow from one uint32_t and byte arrays with no padding: 4 + 2 × 128 = 260 and 4 + 3
// × 128 + 5 × 64 = 708. Any field change makes these checks fail at build time.
static_assert(sizeof(KRCSP_RSA_PUBLIC_KEY) == 260, "public key record is 260 bytes");
static_assert(sizeof(KRCSP_RSA_PRIVATE_KEY) == 708, "private key record is 708 bytes");

namespace krcsp {

// Last-error codes.
enum ErrorCode : uint32_t {
    // These are the codes the library sets itself; KRCSP_GetLastError returns the code in its low
    // 32 bits.
    KR_ALREADY_INITED = 0x10000010,
    KR_NEED_MANAGER = 0x10000013,
    KR_MANAGER_COUNT = 0x10000017,
    // Set when one mailbox register wait passes TARN_KRCSP_REGISTER_TIMEOUT_MS (default 60000 ms).
    KR_DEVICE_NOT_READY = 0x10000027,
    KR_DEVICE_ACCESS = 0x20000001,
    KR_DEVICE_READ = 0x20000002,
    KR_DEVICE_WRITE = 0x20000003,
    // OpenCards sets this when the driver kit cannot be loaded or any card fails to open; the
    // diagnostic text then holds the detail.
    KR_DEVICE_OPEN = 0x20000004,
    KR_CONFIG_OPEN = 0x20000020,
    KR_CONFIG_BAD_KEY = 0x20000021,
    KR_SEM_CREATE = 0x20000030,
    KR_SEM_DELETE = 0x20000031,
    KR_SEM_P = 0x20000032,
    KR_SEM_V = 0x20000033,
    // AttachTable also sets this for a configured size of 0 or above 16 MiB, or when the table
    // already lists 256 attached processes.
    KR_SHM_CREATE = 0x20000038,
    KR_SHM_DELETE = 0x20000039,
    KR_SHM_MAP = 0x2000003a,
    KR_SHM_UNMAP = 0x2000003b,
    KR_DEVICE_TYPE = 0x30000010,
    // Context sets this when the handle is null or its magic is not kContextMagic, which Close
    // clears before freeing the set.
    KR_CONTEXT = 0x30000012,
    KR_PRIVATE_KEY = 0x30000013,
    KR_PUBLIC_KEY = 0x30000014,
    KR_MANAGER_EXISTS = 0x30000050,
    KR_NO_PERMISSION = 0x30000051,
    KR_NO_MANAGER = 0x30000052,
    KR_KEY_NUMBER = 0x30000053,
    // KRCSP_GetEveryCardStatus sets this when *count is smaller than the number of cards.
    KR_DATA_LENGTH = 0x30000054,
    KR_RSA_KEY = 0x30000055,
    KR_GENERATE = 0x30000057,
    KR_ALGORITHM = 0x30000070,
    KR_KEY_LENGTH = 0x30000071,
};

// Card instruction codes (word 1 of a command).
enum Instr : uint16_t {
    // Each command vector is {words that follow, instruction, params...} as built by Command, so
    // I_STATUS with no params is {1, 2}.
    I_INFO = 1,
    // FetchStatus sends this to one card chosen by load and keeps the first two data words,
    // writing zero for any the card omits.
    I_STATUS = 2,
    I_MGR_IMPORT = 16,
    I_MGR_SETUP_BEGIN = 17,
    I_MGR_SETUP_END = 18,
    I_MGR_COMMIT = 19,
    I_MGR_TAKE = 20,
    I_MGR_CHANGE_BEGIN = 21,
    I_MGR_LOGIN = 22,
    I_MGR_ISSUE = 23,
    I_MGR_READ_IC = 24,
    I_MGR_ADD_BEGIN = 25,
    I_MGR_DELETE = 26,
    I_MGR_LOGOUT = 27,
    I_MGR_COUNT = 28,
    I_MGR_ADD_END = 29,
    I_OP_CHANGE_BEGIN = 35,
    I_OP_CHANGE_END = 36,
    I_OP_DEFINE = 38,
    I_OP_READ_IC = 39,
    I_OP_LOGIN = 40,
    I_OP_PREPARE = 41,
    I_OP_IMPORT = 42,
    I_OP_LOGOUT = 43,
    I_BACKUP = 48,
    I_RESTORE_DATA = 49,
    I_RESTORE_BEGIN = 50,
    I_RESTORE_PASSWORD = 51,
    I_RESTORE_END = 52,
    I_APP_BEGIN = 64,
    I_APP_MAKE = 65,
    I_APP_EXPORT = 66,
    I_APP_IMPORT = 67,
    I_APP_ENC_CUR = 69,
    I_APP_DEC_CUR = 70,
    I_APP_ENC_NEW = 71,
    I_APP_DEC_NEW = 72,
    I_APP_ENC_OLD = 73,
    I_APP_DEC_OLD = 74,
    I_SJY_BEGIN = 75,
    I_SJY_PART = 76,
    I_SJY_END = 77,
    I_SJY_TRANSLATE = 78,
    I_RSA_GENERATE = 80,
    I_RSA_GET_PUBLIC = 81,
    I_RSA_PUT = 82,
    I_RSA_PUT_C = 83,
    I_RSA_COPY = 84,
    I_RSA_PUBLIC = 85,
    I_RSA_PRIVATE_SLOT = 86,
    I_RSA_PRIVATE_HOST = 87,
    I_RSA_PRIVATE_HOST_C = 88,
    I_RSA_EXPORT = 89,
    I_RSA_IMPORT = 90,
    I_RSA_DELETE = 91,
    I_RAND_SEED = 92,
    I_SESSION_KEY = 112,
    I_SESSION_ENC = 113,
    I_SESSION_DEC = 114,
    // KRCSP_GenerateRandomNumber limits its byte count to 0 to 255.
    I_RANDOM = 144,
    I_EEPROM_WRITE = 145,
    // The length is 1 to 4096 bytes, and address + length must stay within 0..65535.
    I_EEPROM_READ = 146,
    I_INIT_IC = 161,
    I_INIT_EEPROM = 162,
    I_DISABLE_INIT = 165,
};

// Ordinals of the exports.
enum Ordinal : int {
    // Importers resolve exports by these numbers through krcsp_ordinals. Ordinal 0 ends that
    // table, so no export may take it. The two spellings of each RSA export keep separate
    // ordinals.
    ORD_Init = 1,
    ORD_End = 2,
    ORD_OperatorLogin = 3,
    ORD_GetCspInfo = 4,
    ORD_GenerateRandomNumber = 5,
    ORD_GetCSPStatus = 6,
    ORD_EncMsgAppMasterKeyCur = 7,
    ORD_DecMsgAppMasterKeyCur = 8,
    ORD_EncMsgAppMasterKeyNew = 9,
    ORD_DecMsgAppMasterKeyNew = 10,
    ORD_EncMsgAppMasterKeyOld = 11,
    ORD_DecMsgAppMasterKeyOld = 12,
    ORD_GenerateRSAKeyPair = 13,
    ORD_GenerateRsaKeyPair = 14,
    ORD_GenerateCRSAKeyPair = 15,
    ORD_GenerateCRsaKeyPair = 16,
    ORD_PutRSAKeyPair = 17,
    ORD_PutRsaKeyPair = 18,
    ORD_PutCRSAKeyPair = 19,
    ORD_PutCRsaKeyPair = 20,
    ORD_GetPubKey = 21,
    ORD_RSAPublicKeyEncryRaw = 22,
    ORD_RsaPublicKeyEncryRaw = 23,
    ORD_RSAPrivateKeyDecryRaw = 24,
    ORD_RsaPrivateKeyDecryRaw = 25,
    ORD_CRSAPrivateKeyDecryRaw = 26,
    ORD_CRsaPrivateKeyDecryRaw = 27,
    ORD_GenerateSessionKey = 28,
    ORD_SessionKeyEncry = 29,
    ORD_SessionKeyDecry = 30,
    ORD_GetLastError = 31,
    // The numbers from here on start at 1000, apart from the 1 to 31 range above.
    ORD_InitIcCard = 1000,
    ORD_InitEepromAll = 1001,
    ORD_DisableAllInit = 1002,
    ORD_ChgRandSeed = 1003,
    ORD_InitManagerPasswordBegin = 1004,
    ORD_ExportManagerPasswordToCard = 1005,
    ORD_InitManagerPasswordEnd = 1006,
    ORD_GetManagerCount = 1007,
    ORD_AddOneManagerBegin = 1008,
    ORD_AddOneManagerEnd = 1009,
    ORD_DelOneManager = 1010,
    ORD_CheckOneManagerPassword = 1011,
    ORD_Manager_Logout = 1012,
    ORD_ChgManagerPasswordBegin = 1013,
    ORD_ChgManagerPasswordEnd = 1014,
    ORD_BackupOneManager = 1015,
    ORD_ExportOperatorPasswordToCard = 1016,
    ORD_ChgOperatorPasswordBegin = 1017,
    ORD_ChgOperatorPasswordEnd = 1018,
    ORD_OperatorLogout = 1019,
    ORD_AddOneOperator = 1020,
    ORD_BackupKey = 1021,
    ORD_RestoreKeyBegin = 1022,
    ORD_InputBackupPassword = 1023,
    ORD_RestoreKeyEnd = 1024,
    ORD_SetSjyMasterKeyBegin = 1025,
    ORD_InputSjyMasterKeyPart = 1026,
    ORD_TranslateSjyMasterKey = 1027,
    ORD_SetSjyMasterKeyEnd = 1028,
    ORD_SetAppMasterKeyBegin = 1029,
    ORD_SetAppMasterKeyEnd = 1030,
    ORD_CopyRSAKeyPair = 1031,
    ORD_CopyRsaKeyPair = 1032,
    ORD_DeleteRSAKeyPair = 1033,
    ORD_DeleteRsaKeyPair = 1034,
    ORD_ReadEeprom = 1035,
    ORD_WriteEeprom = 1036,
};

// Limits of the library's own buffers.
constexpr int kMaxEepromTransfer = 4096;  // bytes per EEPROM read or write
// Session cipher lengths must be multiples of 8 and stay below this, so the largest is 4088.
constexpr int kMaxSessionData = 4096;     // session-key cipher input (exclusive)
// 8184 is 1023 × 8, the largest multiple of 8 allowed for master-key data.
constexpr int kMaxCardData = 8184;        // master-key, translate and restore data
// When the caller gives no capacity (*len zero or less), BackupKey's output must hold this many
// bytes.
constexpr int kMaxBackup = 8192;          // key backup returned by the card

}  // namespace krcsp
