// A stand-in for the card library with an ordinal table that a test can spoil: its rows
// are those of the real krcsp, less one ordinal (drop) or with one ordinal under another
// name (rename). The functions behind the rows are the real ones.
#include <dlfcn.h>
#include <string.h>

#include "platform/ordinals.h"

#define FAKE_EXPORT __attribute__((visibility("default")))

extern "C" {

// The real library's first export, to find the real library by.
int KRCSP_Init(void** context, const char* config_path, const char* device_pin);

// The rows, reached inside this library under a hidden name: a process that has loaded
// the real library too would otherwise bind this library's own uses to the real table.
__attribute__((visibility("hidden"))) TarnOrdinal fake_rows[128];
FAKE_EXPORT extern TarnOrdinal krcsp_ordinals[128] __attribute__((alias("fake_rows")));

// Rebuilds the table from the real one: without `drop`, with `rename` carrying the name
// "KRCSP_Renamed" (0: none). Returns the number of rows, or -1.
FAKE_EXPORT int Sjy1FakeKrcspSet(int drop, int rename) {
    Dl_info info;
    if (!dladdr(reinterpret_cast<void*>(&KRCSP_Init), &info) || !info.dli_fname) return -1;
    void* real = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    if (!real) return -1;
    auto* rows = static_cast<const TarnOrdinal*>(dlsym(real, "krcsp_ordinals"));
    dlclose(real);
    if (!rows || rows == fake_rows) return -1;
    int n = 0;
    for (const TarnOrdinal* r = rows; r->ordinal != 0 && n < 127; ++r) {
        if (r->ordinal == drop) continue;
        fake_rows[n] = *r;
        if (r->ordinal == rename) fake_rows[n].name = "KRCSP_Renamed";
        ++n;
    }
    fake_rows[n] = TarnOrdinal{0, nullptr, nullptr};
    return n;
}

}  // extern "C"

namespace {
// The whole table from the start.
[[maybe_unused]] const int kBuilt = Sjy1FakeKrcspSet(0, 0);
}  // namespace
