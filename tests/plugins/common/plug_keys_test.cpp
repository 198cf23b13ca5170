// RSAREF key records to and from DER: modulus size rules, right alignment, leading-zero
// stripping, the largest encodings, and agreement with OpenSSL's PKCS #1 encoder.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>

#include "plugins/common/rsa_keys.h"
#include "tests/plugins/common/plug_test_util.h"

using namespace cdip;
using plugtest::Bytes;

namespace {

// The test's own DER writer: tag, short / 81 / 82 length, contents.
Bytes Tlv(unsigned char tag, const Bytes& content) {
    // Lengths under 128 take one byte, under 256 take 81 n, and larger ones 82 with two bytes,
    // e.g. 300 gives 82 01 2C.
    Bytes out{tag};
    size_t n = content.size();
    if (n < 128) {
        out.push_back(static_cast<unsigned char>(n));
    } else if (n < 256) {
        out.insert(out.end(), {0x81, static_cast<unsigned char>(n)});
    } else {
        out.insert(out.end(),
                   {0x82, static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)});
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}
Bytes Int(Bytes v) {
    // A zero is added when the top bit is set so the INTEGER stays positive; v must not be empty.
    if (v[0] & 0x80) v.insert(v.begin(), 0x00);
    return Tlv(0x02, v);
}
Bytes Seq(std::initializer_list<Bytes> parts) {
    Bytes c;
    for (const Bytes& p : parts) c.insert(c.end(), p.begin(), p.end());
    return Tlv(0x30, c);
}
// n bytes of fill with the first replaced; the default first byte 0xC1 has its top bit set, so Int
// adds a zero to it.
Bytes Num(size_t n, unsigned char fill, unsigned char first = 0xC1) {
    Bytes v(n, fill);
    v[0] = first;
    return v;
}

TEST(PlugKeys, PublicModulusLengthSetsBitsAndIsRightAligned) {
    const struct {
        size_t mod_len;
        uint32_t bits;
    } cases[] = {{1, 512}, {64, 512}, {65, 1024}, {128, 1024}, {129, 2048}, {256, 2048}};
    for (const auto& c : cases) {
        // The first byte 0x7B has no top bit, so no zero is added and the modulus length in the
        // DER is exactly mod_len.
        Bytes mod = Num(c.mod_len, 0x5A, 0x7B);
        Bytes der = Seq({Int(mod), Int({0x01, 0x00, 0x01})});
        RsaPublicKeyRecord key;
        // The record is filled with 0xEE, so the zero check below proves the left padding is
        // written, not left over.
        memset(&key, 0xEE, sizeof key);
        ASSERT_EQ(DerToPublicRecord(der.data(), static_cast<uint32_t>(der.size()), &key), 0)
            << c.mod_len;
        EXPECT_EQ(key.bits, c.bits);
        Bytes zeros(256 - c.mod_len, 0);
        if (!zeros.empty()) {
            EXPECT_EQ(0, memcmp(key.modulus, zeros.data(), zeros.size()));
        }
        EXPECT_EQ(0, memcmp(key.modulus + 256 - c.mod_len, mod.data(), c.mod_len));
        // The exponent 01 00 01 lands right-aligned in the last three of 256 bytes, with byte 252
        // zero.
        EXPECT_EQ(key.exponent[253], 0x01);
        EXPECT_EQ(key.exponent[254], 0x00);
        EXPECT_EQ(key.exponent[255], 0x01);
        EXPECT_EQ(key.exponent[252], 0x00);
    }
}

TEST(PlugKeys, PublicKeyRefusals) {
    const Bytes e = Int({0x03});
    // The 257-byte values start with 0x7F so no zero is added and their length really is 257.
    const Bytes refused[] = {
        Seq({Int(Num(257, 0x01, 0x7F)), e}),              // modulus longer than 256 bytes
        Seq({Int(Num(128, 0x01))}),                       // no exponent
        Seq({}),                                          // nothing
        Seq({Tlv(0x04, Num(128, 1)), e}),                 // modulus is no INTEGER
        Seq({Int(Num(128, 1)), Int(Num(257, 1, 0x7F))}),  // exponent too long
    };
    for (const Bytes& der : refused) {
        RsaPublicKeyRecord key;
        memset(&key, 0xEE, sizeof key);
        EXPECT_EQ(DerToPublicRecord(der.data(), static_cast<uint32_t>(der.size()), &key), 1);
        // On any refusal the record, including bits, keeps its 0xEE fill.
        EXPECT_EQ(key.bits, 0xEEEEEEEEu) << "record written on failure";
    }
}

Bytes PrivateDerWithModulus(size_t mod_len) {
    size_t half = mod_len / 2;
    // Nine INTEGERs: a zero, the modulus, exponent 01 00 01, a second modulus-length value and
    // five values of half the modulus length.
    return Seq({Int({0x00}), Int(Num(mod_len, 0x21)), Int({0x01, 0x00, 0x01}),
                Int(Num(mod_len, 0x22)), Int(Num(half, 0x23)), Int(Num(half, 0x24)),
                Int(Num(half, 0x25)), Int(Num(half, 0x26)), Int(Num(half, 0x27))});
}

TEST(PlugKeys, PrivateModulusMustBeOneOfFourSizes) {
    const struct {
        size_t mod_len;
        bool ok;
    } cases[] = {{64, true},   {96, true},   {128, true}, {256, true},
                 {100, false}, {127, false}, {65, false}, {255, false}};
    for (const auto& c : cases) {
        Bytes der = PrivateDerWithModulus(c.mod_len);
        RsaPrivateKeyRecord key;
        memset(&key, 0xEE, sizeof key);
        int r = DerToPrivateRecord(der.data(), static_cast<uint32_t>(der.size()), &key);
        EXPECT_EQ(r, c.ok ? 0 : 1) << c.mod_len;
        if (c.ok) {
            EXPECT_EQ(key.bits, c.mod_len * 8);
            // The half-length values are right-aligned in RSA_MAX_PRIME_LEN bytes, so prime[1]'s
            // first byte 0xC1 sits at RSA_MAX_PRIME_LEN minus half, and the coefficient's last
            // fill byte sits at the end.
            EXPECT_EQ(key.prime[1][RSA_MAX_PRIME_LEN - c.mod_len / 2], 0xC1);
            EXPECT_EQ(key.coefficient[RSA_MAX_PRIME_LEN - 1], 0x27);
        } else {
            EXPECT_EQ(key.bits, 0xEEEEEEEEu);
        }
    }
}

TEST(PlugKeys, PrivateKeyMissingOrOversizedPartsRefused) {
    // short_seq stops after three INTEGERs; big_prime's fifth value is 129 bytes starting 0x01, so
    // no zero is added.
    Bytes short_seq = Seq({Int({0x00}), Int(Num(128, 1)), Int({0x03})});
    Bytes big_prime =
        Seq({Int({0x00}), Int(Num(128, 1)), Int({0x03}), Int(Num(128, 1)), Int(Num(129, 1, 0x01)),
             Int(Num(64, 1)), Int(Num(64, 1)), Int(Num(64, 1)), Int(Num(64, 1))});
    for (const Bytes& der : {short_seq, big_prime}) {
        RsaPrivateKeyRecord key;
        EXPECT_EQ(DerToPrivateRecord(der.data(), static_cast<uint32_t>(der.size()), &key), 1);
    }
}

TEST(PlugKeys, RecordToDerStripsZerosAndZeroFieldIsOneByte) {
    RsaPublicKeyRecord key;
    memset(&key, 0, sizeof key);
    key.bits = 1024;
    // Leading zeros are stripped down to the one byte 0x85, which gains a zero; the all-zero
    // exponent still takes one byte, so the content is 4 + 3 = 7.
    key.modulus[255] = 0x85;  // one byte with top bit: 02 02 00 85
    DerItem der = {0, nullptr};
    ASSERT_EQ(PublicRecordToDer(&key, &der), 0);
    EXPECT_EQ(plugtest::ToHex(der.data, der.len),
              "3007020200850201"
              "00");
    DerFreeItem(&der);
}

TEST(PlugKeys, LargestRecordsFitTheDeclaredMaxima) {
    RsaPublicKeyRecord pub;
    // Every byte 0xFF gives full-width fields whose top bit forces a zero byte each, the longest
    // encoding, which must equal the declared maximum.
    memset(&pub, 0xFF, sizeof pub);
    RsaPrivateKeyRecord* pri = new RsaPrivateKeyRecord;
    memset(pri, 0xFF, sizeof *pri);
    DerItem a = {0, nullptr}, b = {0, nullptr};
    ASSERT_EQ(PublicRecordToDer(&pub, &a), 0);
    ASSERT_EQ(PrivateRecordToDer(pri, &b), 0);
    EXPECT_EQ(a.len, static_cast<uint32_t>(CDIP_PUBKEY_DER_MAX));
    EXPECT_EQ(b.len, static_cast<uint32_t>(CDIP_PRIKEY_DER_MAX));
    DerFreeItem(&a);
    DerFreeItem(&b);
    delete pri;
}

// OpenSSL's PKCS #1 encoding of its own key reads into the record field by field and
// comes back byte for byte.
TEST(PlugKeys, AgreesWithOpenSslPkcs1) {
    for (unsigned bits : {1024u, 2048u}) {
        // A fresh OpenSSL key is made for each size.
        EVP_PKEY* pkey = EVP_RSA_gen(bits);
        ASSERT_NE(pkey, nullptr);
        Bytes pri_der = plugtest::PrivateDer(pkey), pub_der = plugtest::PublicDer(pkey);

        RsaPrivateKeyRecord pri;
        ASSERT_EQ(DerToPrivateRecord(pri_der.data(), static_cast<uint32_t>(pri_der.size()), &pri),
                  0);
        EXPECT_EQ(pri.bits, bits);
        const struct {
            const char* param;
            const uint8_t* field;
            int size;
        } fields[] = {{OSSL_PKEY_PARAM_RSA_N, pri.modulus, 256},
                      {OSSL_PKEY_PARAM_RSA_E, pri.publicExponent, 256},
                      {OSSL_PKEY_PARAM_RSA_D, pri.exponent, 256},
                      {OSSL_PKEY_PARAM_RSA_FACTOR1, pri.prime[0], 128},
                      {OSSL_PKEY_PARAM_RSA_FACTOR2, pri.prime[1], 128},
                      {OSSL_PKEY_PARAM_RSA_EXPONENT1, pri.primeExponent[0], 128},
                      {OSSL_PKEY_PARAM_RSA_EXPONENT2, pri.primeExponent[1], 128},
                      {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, pri.coefficient, 128}};
        for (const auto& f : fields) {
            BIGNUM* v = nullptr;
            ASSERT_TRUE(EVP_PKEY_get_bn_param(pkey, f.param, &v));
            Bytes want(f.size);
            // BN_bn2binpad pads the number with zeros on the left to the record field's width,
            // matching the right alignment in the record.
            ASSERT_EQ(BN_bn2binpad(v, want.data(), f.size), f.size);
            EXPECT_EQ(0, memcmp(want.data(), f.field, f.size)) << f.param;
            BN_free(v);
        }
        DerItem again = {0, nullptr};
        ASSERT_EQ(PrivateRecordToDer(&pri, &again), 0);
        // Encoding the record again must give OpenSSL's DER byte for byte, so both sides agree on
        // stripping and adding zeros.
        EXPECT_EQ(Bytes(again.data, again.data + again.len), pri_der);
        DerFreeItem(&again);

        RsaPublicKeyRecord pub;
        ASSERT_EQ(DerToPublicRecord(pub_der.data(), static_cast<uint32_t>(pub_der.size()), &pub),
                  0);
        EXPECT_EQ(pub.bits, bits);
        // The public record's modulus must equal the private record's.
        EXPECT_EQ(0, memcmp(pub.modulus, pri.modulus, 256));
        ASSERT_EQ(PublicRecordToDer(&pub, &again), 0);
        EXPECT_EQ(Bytes(again.data, again.data + again.len), pub_der);
        DerFreeItem(&again);
        EVP_PKEY_free(pkey);
    }
}

}  // namespace
