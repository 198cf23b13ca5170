// The shared library exports exactly its 60 functions: every name resolves and the dynamic
// symbol table defines no other function or object.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace cardrw_test {
namespace {

// The expected export list, 60 names in all, compared both by dlsym and against the dynamic symbol
// table.
const std::set<std::string> kExports = {
    "AsynOpen", "AsynWrite", "AsynRead", "AsynClear", "CT_open", "CT_close",
    "CT_data", "CT_reset", "ICC_reset", "ICC_resetC", "CT_config", "CT_version",
    "ICC_set_NAD", "ICC_set_CLA", "ICC_tsi_api", "ICC_tsi_apiC", "ICC_message",
    "CHexToBin", "BinToCHex",
    "ICC_select_file", "ICC_read_binary", "ICC_write_binary", "ICC_read_record",
    "ICC_write_record", "ICC_external_auth", "ICC_internal_auth", "ICC_get_challenge",
    "ICC_get_response", "ICC_verify", "ICC_change_pin", "ICC_send_key", "ICC_read_binary_s",
    "ICC_write_binary_s", "ICC_read_binary_p", "ICC_write_binary_p", "ICC_erase_bit",
    "ICC_read_bin", "ICC_write_bin", "ICC_read_bin_s", "ICC_write_bin_s", "ICC_read_bin_p",
    "ICC_write_bin_p", "ICC_read_bit", "ICC_write_bit",
    "WaitDial", "hungup", "CommSend", "CommSendC", "CommRece", "CommReceC",
    "DESsubkey", "DESencrypt", "DESdecrypt", "DESmac", "sha",
    "FACencrypt", "FACdecrypt", "FACsign", "FACverify", "CreateKey",
};

// Uses TARN_BUILD_DIR when it is set, otherwise the current directory.
std::string LibraryPath() {
    const char* dir = getenv("TARN_BUILD_DIR");
    return std::string(dir ? dir : ".") + "/lib/libcardrw.so";
}

// Names of the defined global and weak symbols of the ELF file's dynamic symbol table.
std::set<std::string> DefinedDynamicSymbols(const std::string& path) {
    // The whole file is read and parsed as 64-bit ELF; a file shorter than the header yields an
    // empty set, so the comparison in the test fails.
    std::ifstream in(path, std::ios::binary);
    std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::set<std::string> names;
    if (file.size() < sizeof(Elf64_Ehdr)) return names;
    const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(file.data());
    const auto* sh = reinterpret_cast<const Elf64_Shdr*>(file.data() + eh->e_shoff);
    for (int i = 0; i < eh->e_shnum; ++i) {
        if (sh[i].sh_type != SHT_DYNSYM) continue;
        // A dynamic symbol section's sh_link names its string table, and st_name is an offset into
        // that table.
        const char* strtab = file.data() + sh[sh[i].sh_link].sh_offset;
        const auto* sym = reinterpret_cast<const Elf64_Sym*>(file.data() + sh[i].sh_offset);
        const size_t count = sh[i].sh_size / sizeof(Elf64_Sym);
        for (size_t s = 0; s < count; ++s) {
            const int bind = ELF64_ST_BIND(sym[s].st_info), type = ELF64_ST_TYPE(sym[s].st_info);
            // Undefined entries are imports and local bindings are not exported, so only defined
            // global or weak functions and objects are counted.
            if (sym[s].st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK)) continue;
            if (type != STT_FUNC && type != STT_OBJECT) continue;
            std::string name = strtab + sym[s].st_name;
            if (name == "_init" || name == "_fini") continue;  // the loader's own entry points
            // Symbols added by AddressSanitizer instrumentation are dropped so the comparison also
            // holds in sanitizer builds.
            if (name.rfind("__odr_asan", 0) == 0 || name.rfind("__asan", 0) == 0) continue;
            names.insert(name);
        }
    }
    return names;
}

// RTLD_LOCAL keeps the loaded symbols out of the global namespace. RunLinearAutomaton, which the
// automaton tests call directly, must not resolve from the library.
TEST(CardrwExports, ExactlyTheSixtyFunctions) {
    ASSERT_EQ(kExports.size(), 60u);
    void* lib = dlopen(LibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const std::string& name : kExports) EXPECT_NE(dlsym(lib, name.c_str()), nullptr) << name;
    EXPECT_EQ(dlsym(lib, "RunLinearAutomaton"), nullptr);
    dlclose(lib);
    EXPECT_EQ(DefinedDynamicSymbols(LibraryPath()), kExports);
}

}  // namespace
}  // namespace cardrw_test
