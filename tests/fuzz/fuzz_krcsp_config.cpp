// Fuzz target: the SJY1 card library's configuration file "krcrypt.ini"
// (lines "Key=value;", '#' comments, '[' or ".##" ending the section), read by
// the parser and through a file.
// Input: the file's text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cardlibs/krcsp/krcsp_internal.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tarn::fuzz::Workdir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    krcsp::CardConfig parsed;
    const uint32_t rc = krcsp::ParseConfig(text.data(), text.size(), &parsed);

    const std::string path = tarn::fuzz::WriteWorkFile("krcrypt.ini", text);
    krcsp::CardConfig read;
    const int failed = krcsp::ReadConfig(path.c_str(), &read);
    // The file gives what its text gives.
    if ((rc != 0) != (failed != 0)) abort();
    if (!failed && (read.DeviceType != parsed.DeviceType || read.SserverIpAddresses != parsed.SserverIpAddresses ||
                    read.SocketTimeOut != parsed.SocketTimeOut))
        abort();
    return 0;
}
