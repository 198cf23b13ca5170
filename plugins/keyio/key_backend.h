// The CDIP bodies the USB-key plug-ins share (plug_ndkey and both plug_usbkey builds).
// Each plug-in defines `usbkey::kProfile`, its driver binding and command forms, and
// builds its Ops table from KeyOps().
#pragma once

#include <stdint.h>

#include "plugins/common/plug_common.h"
#include "plugins/keyio/key_io.h"

namespace usbkey {

constexpr int kModulusLen = 128;
constexpr int kPrimeLen = 64;

// The session record. The PIN is kept only as the digest the key receives, so the text
// given to CDIP_C_Init does not stay in memory for the session's life.
struct KeySession {
    cdip::Session Base;
    int Slot;  // slot where CDIP_C_Init found the key, 0 none
    int HasPin;
    uint8_t PinHash[8];  // first 8 bytes of SHA-1 of the session PIN
};

// What differs between the key builds.
struct Profile {
    const Driver* Drv;
    const char* Model;  // model text of the device information record
    // Runs the PIN form for an area with the PIN digest; the key's status word.
    int (*PinForm)(Link* link, int area, const uint8_t h[8]);
    // Selects the area's public-key file and reads its modulus. False on failure or when
    // the file holds no key.
    bool (*ReadPublic)(Link* link, int area, uint8_t modulus[kModulusLen]);
    // Write the area's public-key file (modulus, exponent 65537) or private-key file.
    bool (*WritePublic)(Link* link, int area, const uint8_t modulus[kModulusLen]);
    bool (*WritePrivate)(Link* link, int area, const RsaPrivateKeyRecord& key);
    // Generates a key pair on the key (PIN proved) and gives its modulus; a session row.
    int (*Generate)(Link* link, int area, int timeout_ms, uint8_t modulus[kModulusLen]);
    // Raw RSA on one 128-byte block with the area's key; the key's status word.
    int (*Rsa)(Link* link, int area, bool priv, const uint8_t in[128], uint8_t out[128]);
    // Storage set-up on an open key; each returns a storage row.
    int (*Format)(Link* link, const KeyConstants& k);
    int (*InitArea)(Link* link, int area, const uint8_t h[8], const KeyConstants& k);
    int (*ChangePin)(Link* link, int area, const uint8_t old_h[8], const uint8_t new_h[8],
                     const KeyConstants& k);
};

// Defined by each plug-in.
extern const Profile kProfile;

// Runs the PIN form and applies its answer (tries byte of the area's file a6).
PinResult CheckPin(Link* link, int area, const uint8_t h[8]);

// For a session call that uses the key: CDIP_ROW_SUCCESS, or the row when the session
// cannot (software session: "Nosupport operation!"; no key found at Init: "device not ok!").
int NeedDevice(const KeySession* k);
// Opens the key on the session's slot and, when `pin` is set, checks the session PIN.
// Returns a session row; on failure nothing is left open.
int OpenSession(const KeySession* k, bool pin, Link* link);

// The modulus as a DER public key (exponent 65537) into out; false when it does not fit.
bool ModulusToDer(const uint8_t modulus[kModulusLen], unsigned char* out, int cap, int* len);

// ---- Shared bodies -------------------------------------------------------------------------
int KeyInit(cdip::Call&, cdip::Session* s, int port, int mode, int dev_num, const char* dev_param,
            const char* pin);
int KeyGetStatus(cdip::Call&, cdip::Session* s, CdipStatus* status);
int KeyGetDeviceInfo(cdip::Call&, cdip::Session* s, CdipDeviceInfo* info);
int KeyGetAbility(cdip::Call&, cdip::Session* s, CdipAbility* ability);
int KeyGenRandom(cdip::Call&, cdip::Session* s, int len, unsigned char* out);
int KeyGenRSAKeyPair(cdip::Call&, cdip::Session* s, int where, int bits, int exponent,
                     unsigned char* pub, int* pub_len, unsigned char* pri, int* pri_len);
int KeyGetPubKey(cdip::Call&, cdip::Session* s, unsigned char* pub, int* pub_len);
int KeyRSAPubkeyRaw(cdip::Call&, cdip::Session* s, const unsigned char* der, int der_len,
                    const unsigned char* in, int in_len, unsigned char* out, int* out_len);
int KeyRSAPriKeyRaw(cdip::Call&, cdip::Session* s, const unsigned char* der, int der_len,
                    const unsigned char* in, int in_len, unsigned char* out, int* out_len);
int KeyManagerLogin(cdip::Call&, cdip::Session* s, void* manager);
int KeyCheckSUState(cdip::Call&, cdip::Session* s, int* state);
int KeyMIsExist(cdip::Call&, int port, int dev_num, const char* dev_param);
int KeyMFormat(cdip::Call&, int port, int dev_num, const char* dev_param);
int KeyMInit(cdip::Call&, int port, int area, int dev_num, const char* dev_param,
             const char* new_pin);
int KeyMChangePass(cdip::Call&, int port, int area, int dev_num, const char* dev_param,
                   const char* old_pin, const char* new_pin);
// Item kinds 0, 3, 4 (and anything in area 3) are data items; kind 1 the public key;
// kind 2 the private key, which needs the area's PIN. Keys must be 1024-bit with exponent
// 65537 ("parameter error!" otherwise).
int KeyMWrite(cdip::Call&, int port, int area, int dev_num, const char* dev_param, const char* pin,
              int kind, const unsigned char* data, int len);
// *len on entry is the capacity of out; 0 (as the gateway passes it) means the 2048 bytes
// of the gateway's buffer. An item longer than that is "read data error!".
int KeyMRead(cdip::Call&, int port, int area, int dev_num, const char* dev_param, const char* pin,
             int kind, unsigned char* out, int* len);

// The table the key builds start from; they add their cipher bodies and hooks.
constexpr cdip::Ops KeyOps() {
    cdip::Ops o = cdip::DefaultOps();
    o.HandleSize = sizeof(KeySession);
    o.Quiet = cdip::Bit(cdip::kManagerLogin) | cdip::Bit(cdip::kCheckSUState);
    o.Init = KeyInit;
    o.GetStatus = KeyGetStatus;
    o.GetDeviceInfo = KeyGetDeviceInfo;
    o.GetAbility = KeyGetAbility;
    o.GenRandom = KeyGenRandom;
    o.GenRSAKeyPair = KeyGenRSAKeyPair;
    o.GetPubKey = KeyGetPubKey;
    o.RSAPubkeyRaw = KeyRSAPubkeyRaw;
    o.RSAPriKeyRaw = KeyRSAPriKeyRaw;
    o.ManagerLogin = KeyManagerLogin;
    o.CheckSUState = KeyCheckSUState;
    o.MIsExist = KeyMIsExist;
    o.MFormat = KeyMFormat;
    o.MInit = KeyMInit;
    o.MChangePass = KeyMChangePass;
    o.MWrite = KeyMWrite;
    o.MRead = KeyMRead;
    return o;
}

}  // namespace usbkey
