// Loading a CDIP device library: dlopen by path and the 23 exports resolved by name into
// typed pointers. Used by the security engine, the gateway and the tests that drive a
// plug-in the way the gateway does. Static library cdip_loader (needs only libdl).
#pragma once

#include <stdint.h>

#include <string>

#include "plugins/common/cdip.h"

// The exports of a loaded device library, in the order of cdip::ExportId. A pointer is
// null when the library lacks that export and the caller did not need it.
struct CdipFunctions {
    CDIP_C_Init_Fn Init;
    CDIP_C_End_Fn End;
    CDIP_C_GetStatus_Fn GetStatus;
    CDIP_C_GetDeviceInfo_Fn GetDeviceInfo;
    CDIP_C_GetAbility_Fn GetAbility;
    CDIP_C_GenRandom_Fn GenRandom;
    CDIP_C_EncData_Fn EncData;
    CDIP_C_DecData_Fn DecData;
    CDIP_C_GenRSAKeyPair_Fn GenRSAKeyPair;
    CDIP_C_GetPubKey_Fn GetPubKey;
    CDIP_C_BackupRSAKeyPair_Fn BackupRSAKeyPair;
    CDIP_C_ReStoreRSAKeyPair_Fn ReStoreRSAKeyPair;
    CDIP_C_RSAPubkeyRaw_Fn RSAPubkeyRaw;
    CDIP_C_RSAPriKeyRaw_Fn RSAPriKeyRaw;
    CDIP_C_GetLastErr_Fn GetLastErr;
    CDIP_C_ManagerLogin_Fn ManagerLogin;
    CDIP_C_CheckSUState_Fn CheckSUState;
    CDIP_M_IsExist_Fn MIsExist;
    CDIP_M_Format_Fn MFormat;
    CDIP_M_Init_Fn MInit;
    CDIP_M_ChangePass_Fn MChangePass;
    CDIP_M_Write_Fn MWrite;
    CDIP_M_Read_Fn MRead;
};
static_assert(sizeof(CdipFunctions) == CDIP_EXPORT_COUNT * sizeof(void*), "one pointer an export");

// One loaded device library. Not copyable; the library is unloaded by Close or when the
// object goes, so the pointers of Fn() are valid only while it is open.
class CdipLibrary {
  public:
    CdipLibrary() = default;
    ~CdipLibrary();
    CdipLibrary(const CdipLibrary&) = delete;
    CdipLibrary& operator=(const CdipLibrary&) = delete;

    // Loads the library at `path` (dlopen, RTLD_NOW | RTLD_LOCAL; a path without '/' is
    // searched as dlopen searches) and resolves every export by name. `need` is the set
    // of exports the caller cannot do without (cdip::Bit of each; all 23 unless given):
    // when one of them is missing, or the library cannot be loaded, returns false with
    // the reason in *error when error is not null (dlopen's text, or one naming the
    // missing export) and stays closed. A library already open is closed first.
    bool Open(const std::string& path, std::string* error, uint32_t need = cdip::kAllExports);
    // Unloads the library, if open, and clears every pointer.
    void Close();

    bool IsOpen() const { return handle_ != nullptr; }
    const std::string& Path() const { return path_; }
    const CdipFunctions& Fn() const { return fn_; }
    const CdipFunctions* operator->() const { return &fn_; }
    // Another symbol of the open library (an optional export, say); null when absent or
    // when nothing is open.
    void* Symbol(const char* name) const;

  private:
    void* handle_ = nullptr;
    std::string path_;
    CdipFunctions fn_{};
};
