// SJY2 session bodies: opening and closing the card library, status, device information,
// ability, manager login and the manager state.
#include <string.h>

#include <initializer_list>

#include "plugins/sjy2/sjy2_backend.h"
#include "plugins/sjy2/sjy2_card.h"

namespace sjy2 {
namespace {

bool ModeAccepted(int mode) {
    return mode == 0 || mode == 1 || mode == 2 || mode == 4 || mode == 5;
}

// Symmetric identifiers the card carries out: DES, triple DES and the 128-bit cipher, each
// in ECB and CBC.
constexpr uint32_t kSymmetricMask = CDIP_ALG_DES_ECB | CDIP_ALG_DES_CBC | CDIP_ALG_3DES_ECB |
                                    CDIP_ALG_3DES_CBC | CDIP_ALG_CARD128_ECB | CDIP_ALG_CARD128_CBC;
static_assert(kSymmetricMask == 0x333, "ability mask of the card");

// Flags of a storage area in the status record: bit 0 when the area's key holds a
// 1024- or 2048-bit public key, bit 1 when the area's item kind 3 holds data.
uint16_t AreaFlags(VMCSP_HANDLE h, int key, int item3_len_word) {
    uint16_t flags = 0;
    VmcspRsaPublicKey pub;
    if (VMCSP_GetRSAPublicKey(h, key, &pub) == 0 && (pub.bits == 1024 || pub.bits == 2048))
        flags |= 1;
    uint32_t len = 0;
    if (ReadLengthWord(h, item3_len_word, &len) == 0 && len != 0) flags |= 2;
    return flags;
}

}  // namespace

int Init(cdip::Call& c, cdip::Session* s, int, int mode, int dev_num, const char* dev_param,
         const char* pin) {
    Sjy2Session* rec = Rec(s);
    if (!DeviceNumberOk(c, dev_num)) return CDIP_ROW_C_PARAMETER;
    if (!ModeAccepted(mode)) return CDIP_ROW_C_PARAMETER;
    VMCSP_HANDLE h = nullptr;
    int row = OpenCard(c, kSessionRows, dev_num, dev_param, pin, &h);
    if (row != CDIP_ROW_SUCCESS) return row;
    rec->Card = h;
    rec->Open = 1;
    return CDIP_ROW_SUCCESS;
}

int End(cdip::Call& c, cdip::Session* s) {
    Sjy2Session* rec = Rec(s);
    if (!rec->Open) return CDIP_ROW_SUCCESS;
    // One status read serves both logouts: logging the managers out leaves the
    // operator's state as it was.
    unsigned char st[VMCSP_RUNSTATUS_LEN];
    int rc = VMCSP_GetCardRunStatus(rec->Card, st);
    if (rc != 0) {
        CardFailed(c, __LINE__, "VMCSP_GetCardRunStatus", rc);
        return CDIP_ROW_C_FILE;
    }
    if (ManagerStateOf(st) == 1 && (rc = VMCSP_ManagerLogout(rec->Card)) != 0) {
        CardFailed(c, __LINE__, "VMCSP_ManagerLogout", rc);
        return CDIP_ROW_C_FILE;
    }
    if (st[3] == 1 && (rc = VMCSP_OperatorLogout(rec->Card)) != 0) {
        CardFailed(c, __LINE__, "VMCSP_OperatorLogout", rc);
        return CDIP_ROW_C_FILE;
    }
    // VMCSP_End releases the session even when it reports a failure: the record then
    // holds no session any more, and a further CDIP_C_End frees it.
    rc = VMCSP_End(&rec->Card);
    rec->Card = nullptr;
    rec->Open = 0;
    if (rc != 0) {
        CardFailed(c, __LINE__, "VMCSP_End", rc);
        return CDIP_ROW_C_DEVICE;
    }
    return CDIP_ROW_SUCCESS;
}

int GetStatus(cdip::Call& c, cdip::Session* s, CdipStatus* status) {
    Sjy2Session* rec = Rec(s);
    unsigned char st[VMCSP_RUNSTATUS_LEN];
    int rc = VMCSP_GetCardRunStatus(rec->Card, st);
    if (rc != 0) {
        CardFailed(c, __LINE__, "VMCSP_GetCardRunStatus", rc);
        return CDIP_ROW_C_DEVICE;
    }
    if (!status) return CDIP_ROW_SUCCESS;  // only a probe of the card
    // The record's key test needs a stored key, which a mode-0 session does not name.
    int key = SessionKey(s);
    if (key == 0) return CDIP_ROW_C_NOSUPPORT;
    CdipStatus out{};
    for (int i = 0; i < 6; ++i) out.RunStatus[i] = st[i];
    out.AreaFlags[0] = AreaFlags(rec->Card, 1, 1);
    out.AreaFlags[1] = AreaFlags(rec->Card, 3, 17);
    // A test public-key operation with the session's key on a block of each key size; the
    // block starts with a zero byte so that it lies below any modulus of that size.
    unsigned char block[256], result[256];
    for (int i = 0; i < 256; ++i) block[i] = static_cast<unsigned char>(i);
    for (int len : {128, 256}) {
        int got = 0;
        if (VMCSP_RSAPublicRaw(rec->Card, key, nullptr, block, len, result, &got) == 0 &&
            got == len)
            out.PubKeyTest = 1;
    }
    out.Reserved = 0;
    unsigned char random[16];
    out.RandomTest = VMCSP_GenerateTrueRandData(rec->Card, 16, random) == 0 ? 1 : 0;
    *status = out;
    return CDIP_ROW_SUCCESS;
}

int GetDeviceInfo(cdip::Call& c, cdip::Session* s, CdipDeviceInfo* info) {
    if (!info) return CDIP_ROW_C_PARAMETER;
    // The card library gives the version as its four binary bytes (major, minor, build
    // high, build low): they are the record's version field as they are.
    uint8_t version[VMCSP_CARD_VERSION_LEN] = {0};
    int rc = VMCSP_GetCardVersion(Rec(s)->Card, version);
    if (rc != 0) {
        CardFailed(c, __LINE__, "VMCSP_GetCardVersion", rc);
        return CDIP_ROW_C_INFO;
    }
    return cdip::FillDeviceInfo(info, "SJY", kBuild.Model, version);
}

int GetAbility(cdip::Call&, cdip::Session*, CdipAbility* ability) {
    return cdip::FillAbility(ability, kSymmetricMask, 3);
}

int ManagerLogin(cdip::Call& c, cdip::Session* s, void* manager) {
    const char* pwd = static_cast<const char*>(manager);
    if (!pwd) return CDIP_ROW_C_PARAMETER;
    // Passwords are 1 to 32 bytes; the card refuses anything else, so no longer text is
    // read past 33 bytes.
    int len = static_cast<int>(strnlen(pwd, VMCSP_MAX_PASSWORD + 1));
    int count = 0;
    int rc = VMCSP_ManagerLogin(Rec(s)->Card, 0, reinterpret_cast<const unsigned char*>(pwd), len,
                                &count);
    if (rc != 0) {
        CardFailed(c, __LINE__, "VMCSP_ManagerLogin", rc);
        return CDIP_ROW_C_FILE;
    }
    if (!kBuild.First && (count < 1 || count > VMCSP_MAX_MANAGERS)) return CDIP_ROW_C_FILE;
    return CDIP_ROW_SUCCESS;
}

int CheckSUState(cdip::Call& c, cdip::Session* s, int* state) {
    if (!state) return CDIP_ROW_C_PARAMETER;
    int st = ManagerState(Rec(s)->Card);
    if (st < 0) return CDIP_ROW_C_DEVICE;
    *state = st;
    if (st == 0) c.Log(__LINE__, cdip::kLogError, "%s.", "CDIP_C_CheckSUState Error");
    return CDIP_ROW_SUCCESS;
}

}  // namespace sjy2
