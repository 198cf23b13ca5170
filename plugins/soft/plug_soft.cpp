// The software-store plug-in: no device at all. It keeps no session record (one
// process-wide last-error row and a log switch that stays off), generates RSA keys in
// software, hands out random bytes from the operating system, fills the ability record,
// and answers the other exports with a fixed result.
#include "plugins/common/plug_common.h"

namespace {

// Stands in for the session record: last error and log switch are process-wide, and
// the log switch is never set, so this plug-in writes no call log.
cdip::Session g_soft_session = {0, 0, 0};

// Exports that have nothing to do on a software store: success without reading or
// writing any argument.
int Succeed(cdip::Call&, cdip::Session*, int, int, int, const char*, const char*) {
    return CDIP_ROW_SUCCESS;
}
int SucceedSession(cdip::Call&, cdip::Session*) {
    return CDIP_ROW_SUCCESS;
}
int SucceedStatus(cdip::Call&, cdip::Session*, CdipStatus*) {
    return CDIP_ROW_SUCCESS;
}
int SucceedDeviceInfo(cdip::Call&, cdip::Session*, CdipDeviceInfo*) {
    return CDIP_ROW_SUCCESS;
}
int SucceedManagerLogin(cdip::Call&, cdip::Session*, void*) {
    return CDIP_ROW_SUCCESS;
}
int SucceedCheckSUState(cdip::Call&, cdip::Session*, int*) {
    return CDIP_ROW_SUCCESS;
}
int SucceedMDevice(cdip::Call&, int, int, const char*) {
    return CDIP_ROW_SUCCESS;
}
int SucceedMInit(cdip::Call&, int, int, int, const char*, const char*) {
    return CDIP_ROW_SUCCESS;
}
int SucceedMChangePass(cdip::Call&, int, int, int, const char*, const char*, const char*) {
    return CDIP_ROW_SUCCESS;
}

// Ability: no symmetric cipher, no device RSA.
int SoftGetAbility(cdip::Call&, cdip::Session*, CdipAbility* ability) {
    return cdip::FillAbility(ability, 0, 0);
}

// Random bytes from the operating system's generator.
int SoftGenRandom(cdip::Call&, cdip::Session*, int len, unsigned char* out) {
    if (len < 0 || (len > 0 && !out)) return CDIP_ROW_C_PARAMETER;
    if (cdip::SystemRandom(out, static_cast<size_t>(len)) != 0) return CDIP_ROW_C_RANDOM;
    return CDIP_ROW_SUCCESS;
}

// Always in software, whatever "where" says.
int SoftGenRSAKeyPair(cdip::Call&, cdip::Session*, int, int bits, int exponent, unsigned char* pub,
                      int* pub_len, unsigned char* pri, int* pri_len) {
    return cdip::SoftGenRsaKeyPair(bits, exponent, pub, pub_len, pri, pri_len);
}

// The default table answers "Nosupport operation!" for the ciphers, the raw RSA calls,
// GetPubKey and the key backup (0x60060103) and for M_Read / M_Write (0x60030103).
constexpr cdip::Ops MakeSoftOps() {
    cdip::Ops o = cdip::DefaultOps();
    o.HandleSize = 0;
    o.SharedSession = &g_soft_session;
    o.Init = Succeed;
    o.End = SucceedSession;
    o.GetStatus = SucceedStatus;
    o.GetDeviceInfo = SucceedDeviceInfo;
    o.ManagerLogin = SucceedManagerLogin;
    o.CheckSUState = SucceedCheckSUState;
    o.MIsExist = SucceedMDevice;
    o.MFormat = SucceedMDevice;
    o.MInit = SucceedMInit;
    o.MChangePass = SucceedMChangePass;
    o.GetAbility = SoftGetAbility;
    o.GenRandom = SoftGenRandom;
    o.GenRSAKeyPair = SoftGenRSAKeyPair;
    return o;
}

constinit const cdip::Ops kSoftOps = MakeSoftOps();

}  // namespace

CDIP_DEFINE_EXPORTS(kSoftOps)
