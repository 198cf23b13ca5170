// Loading a CDIP device library and resolving its exports by name.
#include "plugins/common/cdip_loader.h"

#include <dlfcn.h>

#include <type_traits>

CdipLibrary::~CdipLibrary() {
    Close();
}

// Close runs first, so a failed Open never leaves an earlier library loaded. The members are
// assigned only after every needed export has resolved.
bool CdipLibrary::Open(const std::string& path, std::string* error, uint32_t need) {
    Close();
    auto fail = [error](std::string why) {
        if (error) error->swap(why);
        return false;
    };
    if (path.empty()) return fail("no device library named");
    std::string kept = path;  // copied before anything is open: nothing can leak past here
    // RTLD_NOW makes unresolved dependencies fail here rather than at a later call. RTLD_LOCAL
    // keeps this library's symbols out of later symbol lookups.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        return fail(why ? why : path + ": cannot be loaded");
    }
    // Indexed by ExportId, so the names must follow the enum's order.
    static const char* const kNames[] = {CDIP_EXPORT_NAMES};
    CdipFunctions fn{};
    const char* missing = nullptr;
    // Every export is looked up, and a slot is left null when its export is absent. Only a needed
    // export counts as missing, and only the first one is recorded. For example, need = Bit(kInit)
    // with CDIP_M_Read absent still succeeds, leaving fn.MRead null.
    auto bind = [&](auto& slot, cdip::ExportId id) {
        void* sym = dlsym(handle, kNames[id]);
        // decltype(slot) is a reference, so the reference is stripped to get the function-pointer
        // type for the cast.
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(sym);
        if (!sym && (need & cdip::Bit(id)) && !missing) missing = kNames[id];
    };
    bind(fn.Init, cdip::kInit);
    bind(fn.End, cdip::kEnd);
    bind(fn.GetStatus, cdip::kGetStatus);
    bind(fn.GetDeviceInfo, cdip::kGetDeviceInfo);
    bind(fn.GetAbility, cdip::kGetAbility);
    bind(fn.GenRandom, cdip::kGenRandom);
    bind(fn.EncData, cdip::kEncData);
    bind(fn.DecData, cdip::kDecData);
    bind(fn.GenRSAKeyPair, cdip::kGenRSAKeyPair);
    bind(fn.GetPubKey, cdip::kGetPubKey);
    bind(fn.BackupRSAKeyPair, cdip::kBackupRSAKeyPair);
    bind(fn.ReStoreRSAKeyPair, cdip::kReStoreRSAKeyPair);
    bind(fn.RSAPubkeyRaw, cdip::kRSAPubkeyRaw);
    bind(fn.RSAPriKeyRaw, cdip::kRSAPriKeyRaw);
    bind(fn.GetLastErr, cdip::kGetLastErr);
    bind(fn.ManagerLogin, cdip::kManagerLogin);
    bind(fn.CheckSUState, cdip::kCheckSUState);
    bind(fn.MIsExist, cdip::kMIsExist);
    bind(fn.MFormat, cdip::kMFormat);
    bind(fn.MInit, cdip::kMInit);
    bind(fn.MChangePass, cdip::kMChangePass);
    bind(fn.MWrite, cdip::kMWrite);
    bind(fn.MRead, cdip::kMRead);
    if (missing) {
        // The library is unloaded before reporting, so a rejected library is left neither open nor
        // stored.
        dlclose(handle);
        return fail(path + ": no export " + missing);
    }
    handle_ = handle;
    path_.swap(kept);
    fn_ = fn;
    return true;
}

void CdipLibrary::Close() {
    // Safe to call repeatedly; the members are reset whether or not anything was open.
    if (handle_) dlclose(handle_);
    handle_ = nullptr;
    path_.clear();
    fn_ = CdipFunctions{};
}

void* CdipLibrary::Symbol(const char* name) const {
    return handle_ && name ? dlsym(handle_, name) : nullptr;
}
