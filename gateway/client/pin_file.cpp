// PIN file check.
#include "gateway/client/pin_file.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "engine/pelt.h"

namespace tarn {

// The PIN is right only when decrypting the file's bytes under `pin8` yields exactly the 14-byte
// check text.
int CheckPin(const char* gate_path, const char* pin8) {
    std::string path = std::string(gate_path) + "Data/GatePin.dat";
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return -1;
    unsigned char buf[50];
    fseek(f, 0, SEEK_END);
    long size = ftell(f);
    fseek(f, 0, SEEK_SET);
    // Files of 7 bytes or fewer are not read at all, and at most the first 50 bytes ever are.
    size_t n = size <= 7 ? 0 : fread(buf, 1, sizeof buf, f);
    fclose(f);
    if (size <= 7 || n < 10) return -2;
    unsigned char plain[64];
    int len = sizeof plain;
    // A failed decrypt also counts as a wrong PIN.
    if (PELT_PasswordDecrypt(pin8, buf, int(n), plain, &len) != 1 || len != 14 ||
        memcmp(plain, kPinCheckText, 14) != 0)
        return -3;
    return 0;
}

}  // namespace tarn
