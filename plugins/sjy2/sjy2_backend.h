// The CDIP bodies of the SJY2 card plug-in over the card library vmcsp, and the table
// that both builds export. The build's differences come from sjy2::kBuild.
#pragma once

#include "plugins/common/plug_common.h"
#include "plugins/sjy2/sjy2_types.h"

namespace sjy2 {

// Session bodies: see cdip::Ops for the argument lists; each returns a row of the error
// table. CDIP_C_Init opens the card library (and logs the operator in); CDIP_C_End logs
// managers and operator out and closes it.
int Init(cdip::Call& c, cdip::Session* s, int port, int mode, int dev_num, const char* dev_param,
         const char* pin);
int End(cdip::Call& c, cdip::Session* s);
int GetStatus(cdip::Call& c, cdip::Session* s, CdipStatus* status);
int GetDeviceInfo(cdip::Call& c, cdip::Session* s, CdipDeviceInfo* info);
int GetAbility(cdip::Call& c, cdip::Session* s, CdipAbility* ability);
int GenRandom(cdip::Call& c, cdip::Session* s, int len, unsigned char* out);
int EncData(cdip::Call& c, cdip::Session* s, int alg, const unsigned char* key, int key_len,
            const unsigned char* iv, int iv_len, const unsigned char* in, int in_len,
            unsigned char* out, int* out_len);
int DecData(cdip::Call& c, cdip::Session* s, int alg, const unsigned char* key, int key_len,
            const unsigned char* iv, int iv_len, const unsigned char* in, int in_len,
            unsigned char* out, int* out_len);
int GenRSAKeyPair(cdip::Call& c, cdip::Session* s, int where, int bits, int exponent,
                  unsigned char* pub, int* pub_len, unsigned char* pri, int* pri_len);
int GetPubKey(cdip::Call& c, cdip::Session* s, unsigned char* pub, int* pub_len);
int BackupRSAKeyPair(cdip::Call& c, cdip::Session* s);
int ReStoreRSAKeyPair(cdip::Call& c, cdip::Session* s);
int RSAPubkeyRaw(cdip::Call& c, cdip::Session* s, const unsigned char* der, int der_len,
                 const unsigned char* in, int in_len, unsigned char* out, int* out_len);
int RSAPriKeyRaw(cdip::Call& c, cdip::Session* s, const unsigned char* der, int der_len,
                 const unsigned char* in, int in_len, unsigned char* out, int* out_len);
// manager: the manager's password, a zero-terminated text (the card finds the manager).
int ManagerLogin(cdip::Call& c, cdip::Session* s, void* manager);
int CheckSUState(cdip::Call& c, cdip::Session* s, int* state);

// Storage bodies: each opens the card library, works and closes it on every path.
int MIsExist(cdip::Call& c, int port, int dev_num, const char* dev_param);
int MFormat(cdip::Call& c, int port, int dev_num, const char* dev_param);
int MInit(cdip::Call& c, int port, int area, int dev_num, const char* dev_param,
          const char* new_pin);
int MChangePass(cdip::Call& c, int port, int area, int dev_num, const char* dev_param,
                const char* old_pin, const char* new_pin);
int MWrite(cdip::Call& c, int port, int area, int dev_num, const char* dev_param, const char* pin,
           int kind, const unsigned char* data, int len);
int MRead(cdip::Call& c, int port, int area, int dev_num, const char* dev_param, const char* pin,
          int kind, unsigned char* out, int* len);

// The export table of the plug-in (the same for both builds).
constexpr cdip::Ops MakeOps() {
    cdip::Ops o = cdip::DefaultOps();
    o.HandleSize = sizeof(Sjy2Session);
    o.Init = Init;
    o.End = End;
    o.GetStatus = GetStatus;
    o.GetDeviceInfo = GetDeviceInfo;
    o.GetAbility = GetAbility;
    o.GenRandom = GenRandom;
    o.EncData = EncData;
    o.DecData = DecData;
    o.GenRSAKeyPair = GenRSAKeyPair;
    o.GetPubKey = GetPubKey;
    o.BackupRSAKeyPair = BackupRSAKeyPair;
    o.ReStoreRSAKeyPair = ReStoreRSAKeyPair;
    o.RSAPubkeyRaw = RSAPubkeyRaw;
    o.RSAPriKeyRaw = RSAPriKeyRaw;
    o.ManagerLogin = ManagerLogin;
    o.CheckSUState = CheckSUState;
    o.MIsExist = MIsExist;
    o.MFormat = MFormat;
    o.MInit = MInit;
    o.MChangePass = MChangePass;
    o.MWrite = MWrite;
    o.MRead = MRead;
    return o;
}

}  // namespace sjy2
