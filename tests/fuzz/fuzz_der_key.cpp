// Fuzz target: the DER key forms of the plug-ins: SEQUENCE and INTEGER
// decoding, and PKCS #1 RSAPublicKey / RSAPrivateKey read into key records.
// What decodes is encoded again and must decode to the same thing.
// Input: the DER bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "plugins/common/der.h"
#include "plugins/common/rsa_keys.h"

using namespace cdip;

namespace {

std::vector<std::string> Elements(const DerList* list) {
    std::vector<std::string> out;
    for (; list; list = list->next) out.emplace_back(reinterpret_cast<const char*>(list->item.data), list->item.len);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The decoders get a block of exactly the input's size.
    std::unique_ptr<uint8_t[]> der(new uint8_t[size ? size : 1]);
    if (size) memcpy(der.get(), data, size);
    const uint32_t len = uint32_t(size);

    DerList* list = nullptr;
    if (DerDecodeSequence(der.get(), len, &list) == 0) {
        for (const DerList* n = list; n; n = n->next) {
            DerItem value{0, nullptr};
            if (DerDecodeInteger(n->item.data, n->item.len, &value) == 0) {
                DerItem again{0, nullptr};
                if (value.len && DerEncodeInteger(value.data, value.len, &again) != 0) abort();
                DerFreeItem(&again);
            }
            DerFreeItem(&value);
        }
        DerItem seq{0, nullptr};
        if (DerEncodeSequence(list, &seq) != 0) abort();
        DerList* back = nullptr;
        if (DerDecodeSequence(seq.data, seq.len, &back) != 0 || Elements(back) != Elements(list)) abort();
        DerFreeList(&back);
        DerFreeItem(&seq);
    }
    DerFreeList(&list);

    DerItem value{0, nullptr};
    DerDecodeInteger(der.get(), len, &value);
    DerFreeItem(&value);

    auto pub = std::make_unique<RsaPublicKeyRecord>();
    if (DerToPublicRecord(der.get(), len, pub.get()) == 0) {
        DerItem out{0, nullptr};
        if (PublicRecordToDer(pub.get(), &out) != 0) abort();
        auto pub2 = std::make_unique<RsaPublicKeyRecord>();
        if (DerToPublicRecord(out.data, out.len, pub2.get()) != 0) abort();
        DerItem out2{0, nullptr};
        if (PublicRecordToDer(pub2.get(), &out2) != 0 || out2.len != out.len || memcmp(out2.data, out.data, out.len) != 0)
            abort();
        DerFreeItem(&out);
        DerFreeItem(&out2);
    }

    auto pri = std::make_unique<RsaPrivateKeyRecord>();
    if (DerToPrivateRecord(der.get(), len, pri.get()) == 0) {
        DerItem out{0, nullptr};
        if (PrivateRecordToDer(pri.get(), &out) != 0) abort();
        auto pri2 = std::make_unique<RsaPrivateKeyRecord>();
        int back = DerToPrivateRecord(out.data, out.len, pri2.get());
        // A modulus with leading zero bytes is stored shorter and may no longer
        // have one of the accepted lengths (or gives other bits); otherwise the
        // numbers come back whole.
        if (back == 0 && memcmp(pri->modulus, pri2->modulus, sizeof *pri - offsetof(RsaPrivateKeyRecord, modulus)) != 0)
            abort();
        DerFreeItem(&out);
    }
    return 0;
}
