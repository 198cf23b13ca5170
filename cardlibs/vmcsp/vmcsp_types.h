// Record layouts, constants, result codes and the card command table of the SJY2 card
// library vmcsp. Layouts only: the exported functions are declared in vmcsp.h.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------------------------
// Session record. Allocated through the card runtime by VMCSP_Init, freed by VMCSP_End.
// ---------------------------------------------------------------------------------
#define VMCSP_MAX_CARDS 5

typedef struct VmcspSession {
    uint32_t CardCount;              // 1 to 5
    uint32_t Card[VMCSP_MAX_CARDS];  // card handles from the runtime; Card[0] is the first card
    uint32_t Pool;                   // pool handle from the runtime
    uint32_t WaitTime;               // "WaitIdleTimeOut": seconds to wait for an idle card or the pool lock
    uint32_t InitType;               // "DeviceInitType": parameter of the flash initialisation
} VmcspSession;

// ---------------------------------------------------------------------------------
// RSA key records: numbers big-endian, right-aligned and zero-filled on the left;
// `bits` is a 32-bit number in host byte order.
// ---------------------------------------------------------------------------------
typedef struct VmcspRsaPublicKey {
    uint32_t bits;                   // 1024 or 2048
    unsigned char modulus[256];
    unsigned char exponent[256];
} VmcspRsaPublicKey;

typedef struct VmcspRsaPrivateKey {
    uint32_t bits;
    unsigned char modulus[256];
    unsigned char publicExponent[256];
    unsigned char exponent[256];      // private exponent d
    unsigned char prime[2][128];      // p, q
    unsigned char primeExponent[2][128];  // d mod (p-1), d mod (q-1)
    unsigned char coefficient[128];   // q^-1 mod p
} VmcspRsaPrivateKey;

#ifdef __cplusplus
static_assert(sizeof(VmcspRsaPublicKey) == 516, "public key record is 516 bytes");
static_assert(sizeof(VmcspRsaPrivateKey) == 1412, "private key record is 1412 bytes");
#endif

// ---------------------------------------------------------------------------------
// Versions.
// VMCSP_GetVMCSPVersion writes the library's version text into 12 bytes, zero-padded.
// VMCSP_GetCardVersion writes the card version as FOUR BINARY BYTES:
//   byte 0 = major, byte 1 = minor, byte 2 = build (high byte), byte 3 = build (low byte);
// a card reporting version 5.01.0003 gives 05 01 00 03. These are exactly the four bytes of
// the device-version field of the plug-in's device information record: the plug-in copies
// them as they are and parses no text.
// ---------------------------------------------------------------------------------
#define VMCSP_LIBRARY_VERSION "P3.01.0005"
#define VMCSP_LIBRARY_VERSION_LEN 12
#define VMCSP_CARD_VERSION_LEN 4
#define VMCSP_CARD_GENERATION_03B 3  // card version major of the older card generation

// ---------------------------------------------------------------------------------
// Limits.
// ---------------------------------------------------------------------------------
#define VMCSP_MAX_RSA_INDEX 100      // RSA key pairs 1..5 and 7..100 on the card
#define VMCSP_HOST_KEY_INDEX 6       // the key travels inside the command
#define VMCSP_MAX_SYM_INDEX 100      // symmetric keys 1..100 on the card
#define VMCSP_MAX_MANAGERS 5
#define VMCSP_MAX_PASSWORD 32        // manager and operator passwords: 1..32 bytes
#define VMCSP_MAX_DEVICE_KEY 63      // device master key: 1..63 bytes (64 is cut to 63)
#define VMCSP_SYSTEM_KEY_LEN 16      // system master key component
#define VMCSP_FLASH_SIZE 0x1C000     // user flash, bytes
#define VMCSP_FLASH_PAGE_BYTES 4096
#define VMCSP_FLASH_PAGE_WORDS 2048
#define VMCSP_FLASH_MAX_WORDS 1024   // words per flash command
#define VMCSP_MAX_DATA_WORDS 1000    // data words per random or cipher command
#define VMCSP_SYNC_BLOCK_MAX 2048    // enciphered synchronisation block, bytes
#define VMCSP_RUNSTATUS_LEN 100
#define VMCSP_RUNSTATUSEX_LEN 128
#define VMCSP_BACKUP_PARTS 5

// Context sizes of the CBC families (the caller allocates the context):
//   DES:        key (8), IV (8), direction (4)                 = 20 bytes
//   triple DES: key (24), IV (8), direction (4)                = 36 bytes
//   AES:        key (32), IV (16), key length (4), direction (4) = 56 bytes
// direction: VMCSP_ENCRYPT or VMCSP_DECRYPT. The context holds the key in the clear:
// the Finalize calls wipe it.
#define VMCSP_DESCBC_CTX_LEN 20
#define VMCSP_3DESCBC_CTX_LEN 36
#define VMCSP_AESCBC_CTX_LEN 56
#define VMCSP_DECRYPT 0
#define VMCSP_ENCRYPT 1

// Symmetric algorithms of the cipher command.
#define VMCSP_ALG_DES 1      // key 8 bytes, data a multiple of 8
#define VMCSP_ALG_CARD128 2  // the card's 128-bit cipher: key 16 bytes, data a multiple of 16
#define VMCSP_ALG_3DES 3     // key 24 bytes (16 is extended by repeating its first 8), data x 8
#define VMCSP_ALG_AES 4      // AES: key 16, 24 or 32 bytes, data a multiple of 16

// Key kinds of VMCSP_GetKeyStatus.
#define VMCSP_KEY_RSA 1
#define VMCSP_KEY_SYMMETRIC 2

// Kinds of the synchronisation cipher data.
#define VMCSP_SYNC_MANAGER 0    // index: manager number
#define VMCSP_SYNC_RSA 1        // index: key index
#define VMCSP_SYNC_SYSTEM_KEY 2 // index 0: the system master key being set
#define VMCSP_SYNC_OPERATOR 3   // index 0: the operator passwords

// Backup kinds of VMCSP_BackupCardInfoEndEx.
#define VMCSP_BACKUP_KEYS 1     // key pairs, symmetric keys, system master keys
#define VMCSP_BACKUP_ALL 2      // the keys and the user flash

// ---------------------------------------------------------------------------------
// Result codes: 0 = success; every code not listed comes from the runtime or the card.
// ---------------------------------------------------------------------------------
#define VMCSP_OK 0
#define VMCSP_ERR_POOL 0xEE01          // pool could not be made
#define VMCSP_ERR_NO_IDLE 0xEE02       // no idle card within the wait time
#define VMCSP_ERR_GIVE_BACK 0xEE03     // card could not be given back
#define VMCSP_ERR_LOCK 0xEE04          // pool lock not obtained
#define VMCSP_ERR_UNLOCK 0xEE05        // pool lock not released
#define VMCSP_ERR_RUNTIME 0xEE10       // the card runtime could not be loaded
#define VMCSP_ERR_RESPONSE 0xEE11      // the card's response is malformed or too long
#define VMCSP_ERR_RANDOM 0xEE12        // the system's random source failed
#define VMCSP_ERR_INTERNAL 0xEE13      // the library failed inside itself (memory exhausted)
#define VMCSP_ERR_PARAM 0xEE20         // bad parameter
#define VMCSP_ERR_FILE_FORMAT 0xEE21   // not a backup file of this format, or truncated
#define VMCSP_ERR_FILE_WRITE 0xEE22    // backup file could not be put in place
#define VMCSP_ERR_DEVICE_COUNT 0xEE30  // bad "DeviceCount"
#define VMCSP_ERR_UNSUPPORTED 0xEFFF   // the "New" system master key messages
#define VMCSP_ERR_NO_SESSION 0xFFFF    // no session
// PKCS #1 padding.
#define VMCSP_ERR_PKCS_BLOCK_TYPE 0xE030  // block type not allowed here
#define VMCSP_ERR_PKCS_MODE 0xE031        // bad mode
#define VMCSP_ERR_PKCS_TOO_LONG 0xE032    // data longer than the modulus allows (k - 11)
#define VMCSP_ERR_PKCS_PADDING 0xE033     // padding bytes wrong for the block type, or < 8
#define VMCSP_ERR_PKCS_FIRST_BYTE 0xE034  // first byte not 0
#define VMCSP_ERR_PKCS_TYPE0 0xE035       // block type 0 padding bytes not zero
#define VMCSP_ERR_PKCS_SEPARATOR 0xE036   // no zero separator
#define VMCSP_ERR_PKCS_LENGTH 0xE038      // block length differs from the modulus length

// ---------------------------------------------------------------------------------
// Card commands. A command is an array of 16-bit words: word 0 = number of words that
// follow, word 1 = command code, then the parameter words, then the byte strings. A byte
// string is carried two bytes per word with the bytes of each pair exchanged (word value =
// first byte << 8 | second byte); an odd last byte goes alone into the low half of its word.
// Byte-string lengths are parameter words in bytes unless told "in words".
//
// A response is: word 0 = number of words that follow, word 1 = card status (0 = done),
// then the data words. A byte-string answer is its length in words, then its words.
//
// Code   Parameters (words) / byte strings                    Answer
// C101   init type                                            -
// C102   -                                                    -
// C103   mode 1 begin | mode 2, length (0 = card draws), key  -
//        | mode 3 end
// C104   length / key                                         -
// C105   -                                   s0 flash initialised, s1 managers, s2 init disabled,
//                                            5 flags manager exists, 5 flags manager logged in,
//                                            s3 operator logged in (14 words)
// C106   -                                                    string: version (4 bytes)
// C201   manager (0 = find by password), length / password    managers logged in
// C202   - (all managers log out)                             -
// C203   manager count                                        -
// C204   manager, length / password   (first card)            -
// C20D   manager, length / password   (other cards)           -
// C205   -                                                    -
// C206   manager, length / password                           -
// C207   manager                                              -
// C208   manager, old length, new length / old, new           -
// C209   length / password (length 0: card without operators) -
// C20A   -                                                    -
// C20B   length / password                                    -
// C20C   length / password                                    -
// C301   index, bits / private record (706 words)             -
// C302   from, to                                             -
// C303   index                                                -
// C304   index                                                string: public record (516 bytes)
// C311   index, length / key                                  -
// C312   index                                                -
// C313   index                                                key length in bytes, string: key
// C321   kind, index                                          exists (0/1), bits or key bytes
// C331   word count (1..1000)                                 string: random words
// C401   index, bits, exponent length / exponent              string: public record
// C402   index (0 or 6), bits, exponent length / exponent     string: public, string: private
// C403   index; index 0: bits word, modulus and exponent      string: result
//        (512 bytes); data length in words; data
// C404   index; index 0: private record (706 words); data length in words; data
// C405   index 6; private record (706 words); data length in words; data
// C411/C412  algorithm, key index, key length / key (index 0 only); data length in words;
//        data                                                 string: result
// C421..C424 data length in words; data                       string: result
// C501   -   C502 part (1..5)   C504 -   C505 -   C506 part   C508 -
// C503   kind, block (0: description; 1..n: data)             block 0: kind, generation,
//                                                             block count, block bytes,
//                                                             data length high, low;
//                                                             block n: string (1024 bytes)
// C507/C50C  block; block 0: the six description words; block n: 512 data words
// C509 / C50A / C50B  -
// C601   page, word offset, word count                        string: flash words
// C602   page, word offset, word count; data words            -
// C611   kind, index, length / block                          -
// C612   kind, index                                          string: block
// ---------------------------------------------------------------------------------
enum VmcspCommandCode {
    VMCSP_CMD_INIT_FLASH = 0xC101,
    VMCSP_CMD_DISABLE_INIT = 0xC102,
    VMCSP_CMD_SET_SYSTEM_KEY = 0xC103,
    VMCSP_CMD_SET_DEVICE_KEY = 0xC104,
    VMCSP_CMD_CARD_STATUS = 0xC105,
    VMCSP_CMD_CARD_VERSION = 0xC106,
    VMCSP_CMD_MANAGER_LOGIN = 0xC201,
    VMCSP_CMD_MANAGER_LOGOUT = 0xC202,
    VMCSP_CMD_MANAGER_INIT_BEGIN = 0xC203,
    VMCSP_CMD_MANAGER_INIT_PASSWORD = 0xC204,
    VMCSP_CMD_MANAGER_INIT_END = 0xC205,
    VMCSP_CMD_ADD_MANAGER = 0xC206,
    VMCSP_CMD_DEL_MANAGER = 0xC207,
    VMCSP_CMD_CHANGE_MANAGER_PASSWORD = 0xC208,
    VMCSP_CMD_OPERATOR_LOGIN = 0xC209,
    VMCSP_CMD_OPERATOR_LOGOUT = 0xC20A,
    VMCSP_CMD_INIT_OPERATOR_PASSWORD = 0xC20B,
    VMCSP_CMD_ADD_OPERATOR = 0xC20C,
    VMCSP_CMD_MANAGER_INIT_PASSWORD_NEXT = 0xC20D,
    VMCSP_CMD_PUT_RSA = 0xC301,
    VMCSP_CMD_COPY_RSA = 0xC302,
    VMCSP_CMD_DEL_RSA = 0xC303,
    VMCSP_CMD_GET_RSA_PUBLIC = 0xC304,
    VMCSP_CMD_PUT_SYM = 0xC311,
    VMCSP_CMD_DEL_SYM = 0xC312,
    VMCSP_CMD_GET_SYM = 0xC313,
    VMCSP_CMD_KEY_STATUS = 0xC321,
    VMCSP_CMD_RANDOM = 0xC331,
    VMCSP_CMD_GEN_RSA_STORED = 0xC401,
    VMCSP_CMD_GEN_RSA_HOST = 0xC402,
    VMCSP_CMD_RSA_PUBLIC = 0xC403,
    VMCSP_CMD_RSA_PRIVATE = 0xC404,
    VMCSP_CMD_RSA_PRIVATE_HOST = 0xC405,
    VMCSP_CMD_SYM_ENCRYPT = 0xC411,
    VMCSP_CMD_SYM_DECRYPT = 0xC412,
    VMCSP_CMD_SMK_ENC_CUR = 0xC421,
    VMCSP_CMD_SMK_DEC_CUR = 0xC422,
    VMCSP_CMD_SMK_ENC_OLD = 0xC423,
    VMCSP_CMD_SMK_DEC_OLD = 0xC424,
    VMCSP_CMD_BACKUP_BEGIN = 0xC501,
    VMCSP_CMD_BACKUP_EXPORT_PART = 0xC502,
    VMCSP_CMD_BACKUP_BLOCK = 0xC503,
    VMCSP_CMD_BACKUP_END = 0xC504,
    VMCSP_CMD_RESTORE_BEGIN = 0xC505,
    VMCSP_CMD_RESTORE_IMPORT_PART = 0xC506,
    VMCSP_CMD_RESTORE_BLOCK = 0xC507,
    VMCSP_CMD_RESTORE_END = 0xC508,
    VMCSP_CMD_IC_INIT = 0xC509,
    VMCSP_CMD_IC_BACKUP_BEGIN = 0xC50A,
    VMCSP_CMD_IC_BACKUP_END = 0xC50B,
    VMCSP_CMD_RESTORE_BLOCK_03B = 0xC50C,
    VMCSP_CMD_FLASH_READ = 0xC601,
    VMCSP_CMD_FLASH_WRITE = 0xC602,
    VMCSP_CMD_SYNC_SEND = 0xC611,
    VMCSP_CMD_SYNC_RECV = 0xC612,
};

// Modes of VMCSP_CMD_SET_SYSTEM_KEY.
#define VMCSP_SMK_BEGIN 1
#define VMCSP_SMK_COMPONENT 2
#define VMCSP_SMK_END 3

// ---------------------------------------------------------------------------------
// Backup file: a 1024-byte header, then the card's data blocks of 1024 bytes each.
// All numbers little-endian 32-bit.
//   offset  size  content
//        0    16  format text "FILE 1.02.0001", zero-padded
//       16     4  card version (the four bytes of VMCSP_GetCardVersion)
//       20    12  library version "P3.01.0005", zero-padded
//       32    26  creation time as asctime writes it: 24 characters, "\n", NUL
//       60     4  block size, 1024
//       64    24  backup description: kind, generation, block count, block bytes,
//                 data length (high 16 bits), data length (low 16 bits)
//       88   936  zero
// ---------------------------------------------------------------------------------
#define VMCSP_BACKUP_FORMAT "FILE 1.02.0001"
#define VMCSP_BACKUP_HEADER_LEN 1024
#define VMCSP_BACKUP_BLOCK_LEN 1024
#define VMCSP_BACKUP_DESC_WORDS 6
#define VMCSP_BACKUP_MAX_BLOCKS 1024
#define VMCSP_BACKUP_OFF_FORMAT 0
#define VMCSP_BACKUP_OFF_CARD_VERSION 16
#define VMCSP_BACKUP_OFF_LIB_VERSION 20
#define VMCSP_BACKUP_OFF_TIME 32
#define VMCSP_BACKUP_OFF_BLOCK_SIZE 60
#define VMCSP_BACKUP_OFF_DESC 64

#ifdef __cplusplus
}
#endif
