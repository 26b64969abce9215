/* Mechanism parameters that hold pointers: flattened by the client, rebuilt
 * by the daemon with its pointers into the received bytes. */
#include "unit-support.h"
#include "mechparam.h"

#include <gtest/gtest.h>

#include <memory>

using namespace unit;

namespace {

/* Memory for rebuilt structures, released with the test. */
struct Arena {
    // Each allocation gets a block of its own, so a pointer handed out earlier stays good when the
    // vector grows: only the owning pointers move, not the bytes.
    std::vector<std::unique_ptr<unsigned char[]>> blocks;
    // When set, the next allocations return null, which drives the out-of-memory path of the
    // rebuild.
    bool fail = false;
    static void *alloc(void *ctx, size_t size)
    {
        // The allocator is passed as a plain function with a context pointer, so the arena travels
        // through ctx and comes back by this cast. Callers must pass an Arena there and nothing
        // else.
        Arena *a = static_cast<Arena *>(ctx);
        if (a->fail)
            return nullptr;
        a->blocks.emplace_back(new unsigned char[size]);
        // Filled with 0xFF rather than zeros, so a field the rebuild forgets to set does not pass
        // for a null pointer or a zero length when expect_same compares it.
        memset(a->blocks.back().get(), 0xFF, size);
        return a->blocks.back().get();
    }
};

// These arrays are static because the parameter structures below keep bare pointers to them until
// the tests run. An array newly used in a round-trip case also belongs in the sender list in
// round_trip, or a leaked pointer to it goes unnoticed.
CK_BYTE iv12[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
CK_BYTE aad[] = {'h', 'e', 'a', 'd', 'r'};
CK_BYTE point[] = {0x04, 0xaa, 0xbb, 0xcc};
CK_BYTE label[] = {'l', 'b', 'l'};
CK_BYTE data16[] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};

/* A byte-array field of a structure, the same in both. */
void expect_same_array(const void *a, CK_ULONG na, const void *b, CK_ULONG nb, const char *field)
{
    // The lengths must agree before memcmp may read na bytes from both sides. A failed ASSERT
    // leaves only this helper, so the caller still compares the remaining fields.
    ASSERT_EQ(na, nb) << field;
    // Null and empty are different values: a non-null pointer with length 0, as in
    // AesEcbEncryptDataEmpty, must not come back as null, nor a null one as an empty array.
    ASSERT_EQ(a == nullptr, b == nullptr) << field;
    if (a) {
        EXPECT_EQ(memcmp(a, b, na), 0) << field;
    }
}

// Works only inside functions whose two structures are named a and b. The field name goes along as
// text, so a failure says which array differed.
#define SAME_ARRAY(p, n) expect_same_array(a.p, a.n, b.p, b.n, #p)

// round_trip picks the overload by the type of its parameter, so a structure without one does not
// compile there. Overloads stand above that template so that its call can find them. A field left
// out here is a field the round trip does not check.
void expect_same(const CK_GCM_PARAMS &a, const CK_GCM_PARAMS &b)
{
    SAME_ARRAY(pIv, ulIvLen);
    EXPECT_EQ(a.ulIvBits, b.ulIvBits);
    SAME_ARRAY(pAAD, ulAADLen);
    EXPECT_EQ(a.ulTagBits, b.ulTagBits);
}
void expect_same(const CK_CCM_PARAMS &a, const CK_CCM_PARAMS &b)
{
    EXPECT_EQ(a.ulDataLen, b.ulDataLen);
    SAME_ARRAY(pNonce, ulNonceLen);
    SAME_ARRAY(pAAD, ulAADLen);
    EXPECT_EQ(a.ulMACLen, b.ulMACLen);
}
void expect_same(const CK_RSA_PKCS_OAEP_PARAMS &a, const CK_RSA_PKCS_OAEP_PARAMS &b)
{
    EXPECT_EQ(a.hashAlg, b.hashAlg);
    EXPECT_EQ(a.mgf, b.mgf);
    EXPECT_EQ(a.source, b.source);
    SAME_ARRAY(pSourceData, ulSourceDataLen);
}
void expect_same(const CK_ECDH1_DERIVE_PARAMS &a, const CK_ECDH1_DERIVE_PARAMS &b)
{
    EXPECT_EQ(a.kdf, b.kdf);
    SAME_ARRAY(pSharedData, ulSharedDataLen);
    SAME_ARRAY(pPublicData, ulPublicDataLen);
}
void expect_same(const CK_KEY_DERIVATION_STRING_DATA &a, const CK_KEY_DERIVATION_STRING_DATA &b)
{
    SAME_ARRAY(pData, ulLen);
}
void expect_same(const CK_AES_CBC_ENCRYPT_DATA_PARAMS &a, const CK_AES_CBC_ENCRYPT_DATA_PARAMS &b)
{
    // The IV is an array inside the structure, not a pointer, so its bytes are compared directly
    // and it has no null case.
    EXPECT_EQ(memcmp(a.iv, b.iv, sizeof(a.iv)), 0);
    SAME_ARRAY(pData, length);
}
void expect_same(const CK_DES_CBC_ENCRYPT_DATA_PARAMS &a, const CK_DES_CBC_ENCRYPT_DATA_PARAMS &b)
{
    EXPECT_EQ(memcmp(a.iv, b.iv, sizeof(a.iv)), 0);
    SAME_ARRAY(pData, length);
}
void expect_same(const CK_EDDSA_PARAMS &a, const CK_EDDSA_PARAMS &b)
{
    EXPECT_EQ(a.phFlag, b.phFlag);
    SAME_ARRAY(pContextData, ulContextDataLen);
}

void expect_same(const CK_HKDF_PARAMS &a, const CK_HKDF_PARAMS &b)
{
    EXPECT_EQ(a.bExtract, b.bExtract);
    EXPECT_EQ(a.bExpand, b.bExpand);
    EXPECT_EQ(a.prfHashMechanism, b.prfHashMechanism);
    EXPECT_EQ(a.ulSaltType, b.ulSaltType);
    SAME_ARRAY(pSalt, ulSaltLen);
    EXPECT_EQ(a.hSaltKey, b.hSaltKey);
    SAME_ARRAY(pInfo, ulInfoLen);
}

#undef SAME_ARRAY

/* One mechanism with a parameter: flattens, rebuilds, compares. */
struct RoundTrip {
    std::string name;
    CK_MECHANISM_TYPE type;
    // Hides the structure's type behind one signature, so that cases with different parameter
    // structures fit in a single list of test values.
    std::function<void(NibBuffer *, Arena *)> run;
};

// Found by GoogleTest when it prints a parameter; without it a failing case would be shown as the
// raw bytes of the object.
void PrintTo(const RoundTrip &c, std::ostream *os)
{
    *os << c.name;
}

template <typename T> RoundTrip round_trip(const char *name, CK_MECHANISM_TYPE type, T param)
{
    // The structure is captured by value, but its pointers still lead to the static arrays above.
    // The ASSERTs return from this lambda only, so the test body that called it still reaches its
    // cleanup.
    return {name, type, [type, param](NibBuffer *flat, Arena *arena) {
                ASSERT_EQ(trv_mech_param_flatten(type, &param, sizeof(T), flat), CKR_OK);
                void *rebuilt = nullptr;
                CK_ULONG rebuilt_len = 0;
                // The rebuilt structure points into flat->data and lies in the arena, so both must
                // outlive every use of it below.
                ASSERT_EQ(trv_mech_param_unflatten(type, flat->data, flat->length, Arena::alloc, arena, &rebuilt,
                                                   &rebuilt_len),
                          CKR_OK);
                ASSERT_EQ(rebuilt_len, sizeof(T));
                const T &copy = *static_cast<const T *>(rebuilt);
                expect_same(param, copy);
                /* No pointer of the sender survives into the rebuilt
                 * structure: the arrays are those of the received bytes. */
                const void *sender[] = {iv12, aad, point, label, data16};
                // Looks at every pointer-aligned word without knowing the fields. With 8-byte
                // pointers and CK_ULONG a CK_GCM_PARAMS is 48 bytes, so offsets 0, 8, up to 40 are
                // checked; the bound keeps the last read inside the structure.
                for (size_t at = 0; at + sizeof(void *) <= sizeof(T); at += alignof(void *)) {
                    const void *word;
                    // Copied out because the word may be a number or padding, and reading it
                    // through a pointer of another type would not be valid.
                    memcpy(&word, reinterpret_cast<const unsigned char *>(&copy) + at, sizeof(word));
                    for (const void *s : sender)
                        EXPECT_NE(word, s) << "field at offset " << at;
                }
            }};
}

class MechRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(MechRoundTrip, RebuildsTheStructure)
{
    NibBuffer flat;
    ASSERT_TRUE(nib_buffer_init_full(&flat, 0, nullptr));
    Arena arena;
    EXPECT_TRUE(trv_mech_param_is_flattened(GetParam().type));
    // Runs before the buffer is released, since the comparison inside reads arrays that lie in it.
    GetParam().run(&flat, &arena);
    nib_buffer_uninit(&flat);
}

CK_AES_CBC_ENCRYPT_DATA_PARAMS aes_cbc_data()
{
    CK_AES_CBC_ENCRYPT_DATA_PARAMS p;
    memcpy(p.iv, data16, 16);
    p.pData = label;
    p.length = sizeof(label);
    return p;
}

CK_DES_CBC_ENCRYPT_DATA_PARAMS des_cbc_data()
{
    CK_DES_CBC_ENCRYPT_DATA_PARAMS p;
    // Takes the 8 bytes '3' to 'a', so the IV differs from the start of the data and a mix-up of
    // the two would show.
    memcpy(p.iv, data16 + 3, 8);
    p.pData = data16;
    p.length = sizeof(data16);
    return p;
}

// The braces fill fields by position, and the order is not uniform: the ECDH and EdDSA structures
// put a length before its pointer, the others the pointer first. Names become part of the test
// names, so they must be unique and hold only letters and digits. Variants with null or empty
// arrays cover the optional fields.
INSTANTIATE_TEST_SUITE_P(
    EveryFlattenedMechanism, MechRoundTrip,
    ::testing::Values(
        round_trip("AesGcm", CKM_AES_GCM, CK_GCM_PARAMS{iv12, 12, 96, aad, 5, 128}),
        round_trip("AesGcmWithoutAad", CKM_AES_GCM, CK_GCM_PARAMS{iv12, 12, 96, nullptr, 0, 96}),
        round_trip("AesCcm", CKM_AES_CCM, CK_CCM_PARAMS{1000, iv12, 7, aad, 5, 16}),
        round_trip("RsaOaep", CKM_RSA_PKCS_OAEP,
                   CK_RSA_PKCS_OAEP_PARAMS{CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, label, 3}),
        round_trip("RsaOaepWithoutLabel", CKM_RSA_PKCS_OAEP,
                   CK_RSA_PKCS_OAEP_PARAMS{CKM_SHA_1, CKG_MGF1_SHA1, 0, nullptr, 0}),
        round_trip("Ecdh1", CKM_ECDH1_DERIVE, CK_ECDH1_DERIVE_PARAMS{CKD_NULL, 0, nullptr, 4, point}),
        round_trip("Ecdh1Cofactor", CKM_ECDH1_COFACTOR_DERIVE,
                   CK_ECDH1_DERIVE_PARAMS{CKD_SHA1_KDF, 3, label, 4, point}),
        round_trip("ConcatenateBaseAndData", CKM_CONCATENATE_BASE_AND_DATA,
                   CK_KEY_DERIVATION_STRING_DATA{label, 3}),
        round_trip("ConcatenateDataAndBase", CKM_CONCATENATE_DATA_AND_BASE,
                   CK_KEY_DERIVATION_STRING_DATA{data16, 16}),
        round_trip("XorBaseAndData", CKM_XOR_BASE_AND_DATA, CK_KEY_DERIVATION_STRING_DATA{aad, 5}),
        round_trip("DesEcbEncryptData", CKM_DES_ECB_ENCRYPT_DATA, CK_KEY_DERIVATION_STRING_DATA{data16, 8}),
        round_trip("Des3EcbEncryptData", CKM_DES3_ECB_ENCRYPT_DATA, CK_KEY_DERIVATION_STRING_DATA{data16, 16}),
        round_trip("AesEcbEncryptData", CKM_AES_ECB_ENCRYPT_DATA, CK_KEY_DERIVATION_STRING_DATA{data16, 16}),
        round_trip("AesEcbEncryptDataEmpty", CKM_AES_ECB_ENCRYPT_DATA, CK_KEY_DERIVATION_STRING_DATA{data16, 0}),
        round_trip("AesCbcEncryptData", CKM_AES_CBC_ENCRYPT_DATA, aes_cbc_data()),
        round_trip("Des3CbcEncryptData", CKM_DES3_CBC_ENCRYPT_DATA, des_cbc_data()),
        round_trip("Eddsa", CKM_EDDSA, CK_EDDSA_PARAMS{CK_TRUE, 3, label}),
        round_trip("EddsaWithoutContext", CKM_EDDSA, CK_EDDSA_PARAMS{CK_FALSE, 0, nullptr}),
        round_trip("HkdfDerive", CKM_HKDF_DERIVE,
                   CK_HKDF_PARAMS{CK_TRUE, CK_TRUE, CKM_SHA256, CKF_HKDF_SALT_DATA, data16, 16, 0, label, 3}),
        round_trip("HkdfDataSaltKey", CKM_HKDF_DATA,
                   CK_HKDF_PARAMS{CK_FALSE, CK_TRUE, CKM_SHA384, CKF_HKDF_SALT_KEY, nullptr, 0, 77, nullptr, 0})),
    [](const auto &info) { return info.param.name; });

TEST(MechParam, GcmFlattensFieldByField)
{
    CK_BYTE iv[] = {0xa1, 0xa2, 0xa3};
    CK_GCM_PARAMS gcm = {iv, 3, 24, nullptr, 0, 128};
    NibBuffer flat;
    ASSERT_TRUE(nib_buffer_init_full(&flat, 0, nullptr));
    ASSERT_EQ(trv_mech_param_flatten(CKM_AES_GCM, &gcm, sizeof(gcm), &flat), CKR_OK);
    // An array is a 4-byte big-endian length followed by its bytes, and a null pointer is the
    // length ff ff ff ff with nothing after it. Numbers take 8 bytes, so 24 ends in 18 and 128 in
    // 80. The array lengths have no field of their own: the whole is 7 + 8 + 4 + 8 = 27 bytes.
    EXPECT_EQ(to_hex(contents(flat)), canon("00 00 00 03 a1 a2 a3"   // pIv, ulIvLen
                                            "| 00 00 00 00 00 00 00 18" // ulIvBits
                                            "| ff ff ff ff"             // pAAD null
                                            "| 00 00 00 00 00 00 00 80")); // ulTagBits
    nib_buffer_uninit(&flat);
}

TEST(MechParam, FlattenRefusesAWrongSize)
{
    CK_GCM_PARAMS gcm = {iv12, 12, 96, nullptr, 0, 128};
    NibBuffer flat;
    ASSERT_TRUE(nib_buffer_init_full(&flat, 0, nullptr));
    // The size given is the only thing wrong here: the structure itself is complete, so the
    // refusal must come from comparing the size.
    EXPECT_EQ(trv_mech_param_flatten(CKM_AES_GCM, &gcm, sizeof(gcm) - 8, &flat), CKR_MECHANISM_PARAM_INVALID);
    EXPECT_EQ(trv_mech_param_flatten(CKM_AES_CBC, iv12, 12, &flat), CKR_MECHANISM_PARAM_INVALID)
        << "not a flattened mechanism";
    nib_buffer_uninit(&flat);
}

/* Flattened GCM bytes with one fault each. */
struct Malformed {
    const char *name;
    Bytes bytes;
};

void PrintTo(const Malformed &c, std::ostream *os)
{
    *os << c.name;
}

class MechMalformed : public ::testing::TestWithParam<Malformed> {};

TEST_P(MechMalformed, IsRefused)
{
    Arena arena;
    void *param = nullptr;
    CK_ULONG len = 0;
    const Bytes &b = GetParam().bytes;
    EXPECT_EQ(trv_mech_param_unflatten(CKM_AES_GCM, b.data(), (uint32_t)b.size(), Arena::alloc, &arena, &param, &len),
              CKR_MECHANISM_PARAM_INVALID);
    // The result pointer was null before the call and must still be, so a caller never sees a
    // half-built structure.
    EXPECT_EQ(param, nullptr);
}

/* A CK_GCM_PARAMS as it lies in the sender's memory, pointers and all. */
Bytes raw_gcm()
{
    // Read as flattened bytes, the first four would be a length, though here they are part of the
    // address of iv12.
    CK_GCM_PARAMS gcm = {iv12, 12, 96, aad, 5, 128};
    const unsigned char *p = reinterpret_cast<const unsigned char *>(&gcm);
    return Bytes(p, p + sizeof(gcm));
}

// A well-formed message of 16 + 8 + 7 + 8 = 39 bytes, from which the cases below make their
// faults.
const Bytes good_gcm = concat({array(Bytes(12, 1)), u64(96), array(text("aad")), u64(128)});

// Short leaves the last number 7 of its 8 bytes, and Trailing adds a byte that no field claims.
// ArrayPastTheEnd announces 13 bytes of IV where 12 follow, so the array swallows the first byte
// of the next number and everything after it is read one byte off. MaxArrayPrefix announces
// 0x7fffffff bytes with 40 present, which the length check must catch without overflowing.
// ArrayPrefixCut ends inside a length.
INSTANTIATE_TEST_SUITE_P(
    Gcm, MechMalformed,
    ::testing::Values(Malformed{"RawStructure", raw_gcm()}, Malformed{"Empty", {}},
                      Malformed{"Short", Bytes(good_gcm.begin(), good_gcm.end() - 1)},
                      Malformed{"Trailing", concat({good_gcm, hex("00")})},
                      Malformed{"ArrayPastTheEnd", concat({u32(13), Bytes(12, 1), u64(96), array({}), u64(128)})},
                      Malformed{"MaxArrayPrefix", concat({u32(0x7fffffff), Bytes(40, 1)})},
                      Malformed{"ArrayPrefixCut", hex("00 00 00")}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(MechParam, UnflattenReportsNoMemory)
{
    Arena arena;
    arena.fail = true;
    void *param = nullptr;
    CK_ULONG len = 0;
    // The bytes are good, so the allocator alone can fail. The code must differ from that for
    // malformed input, or the two causes could not be told apart.
    EXPECT_EQ(trv_mech_param_unflatten(CKM_AES_GCM, good_gcm.data(), (uint32_t)good_gcm.size(), Arena::alloc, &arena,
                                       &param, &len),
              CKR_DEVICE_MEMORY);
}

TEST(MechParam, OtherMechanismsKeepTheirBytes)
{
    const CK_MECHANISM_TYPE raw[] = {CKM_AES_CBC, CKM_AES_CBC_PAD, CKM_RSA_PKCS, CKM_SHA256_RSA_PKCS, CKM_AES_CTR};
    for (CK_MECHANISM_TYPE t : raw)
        EXPECT_FALSE(trv_mech_param_is_flattened(t)) << t;
    // Being refused is separate from being flattened: CKM_AES_GCM is flattened and CKM_AES_CBC
    // keeps its bytes, yet neither is refused.
    EXPECT_TRUE(trv_mech_param_refused(CKM_PKCS5_PBKD2));
    EXPECT_TRUE(trv_mech_param_refused(CKM_TLS12_KEY_AND_MAC_DERIVE));
    EXPECT_FALSE(trv_mech_param_refused(CKM_AES_GCM));
    EXPECT_FALSE(trv_mech_param_refused(CKM_AES_CBC));
}


/* A message parameter both ways: the daemon's rebuilt structure has
 * buffers of its own for the IV and the tag, what the module writes there
 * goes back, and the client copies it into the application's buffers,
 * exactly as long as they are. */
TEST(MessageParam, WhatTheModuleWritesComesBack)
{
    // Both start as zeros, so the 0x11 and 0x22 found in them at the end can only have come
    // through the write-back.
    CK_BYTE iv[12] = {}, tag[16] = {};
    // The tag has no length in bytes: 128 bits stand for the 16 bytes of its buffer.
    CK_GCM_MESSAGE_PARAMS app = {iv, sizeof(iv), 32, CKG_GENERATE_COUNTER, tag, 128};
    NibBuffer flat;
    ASSERT_TRUE(nib_buffer_init_full(&flat, 0, nullptr));
    ASSERT_EQ(trv_msg_param_flatten(CKM_AES_GCM, &app, sizeof(app), &flat), CKR_OK);
    Arena arena;
    void *rebuilt = nullptr;
    CK_ULONG rebuilt_len = 0;
    ASSERT_EQ(trv_msg_param_unflatten(CKM_AES_GCM, flat.data, flat.length, Arena::alloc, &arena, &rebuilt,
                                      &rebuilt_len),
              CKR_OK);
    ASSERT_EQ(rebuilt_len, sizeof(CK_GCM_MESSAGE_PARAMS));
    auto *module = static_cast<CK_GCM_MESSAGE_PARAMS *>(rebuilt);
    EXPECT_EQ(module->ulIvLen, 12u);
    EXPECT_EQ(module->ulIvFixedBits, 32u);
    EXPECT_EQ(module->ivGenerator, CKG_GENERATE_COUNTER);
    EXPECT_EQ(module->ulTagBits, 128u);
    /* Buffers of the daemon's, outside the received bytes. */
    for (const CK_BYTE *p : {module->pIv, module->pTag}) {
        // Unlike the arrays of a mechanism parameter, these are written to, so they may lie
        // neither in the received bytes nor in the application's buffers.
        EXPECT_TRUE(p < flat.data || p >= flat.data + flat.length);
        EXPECT_NE(p, iv);
        EXPECT_NE(p, tag);
    }
    // Plays the module's part. The 12 and 16 bytes written are the lengths checked above.
    memset(module->pIv, 0x11, 12);
    memset(module->pTag, 0x22, 16);

    NibBuffer back;
    ASSERT_TRUE(nib_buffer_init_full(&back, 0, nullptr));
    ASSERT_EQ(trv_msg_param_write_back(CKM_AES_GCM, module, &back), CKR_OK);
    // Only the IV and the tag travel back, each behind a 4-byte length, 36 bytes in all; the other
    // fields are not returned.
    EXPECT_EQ(back.length, 4u + 12 + 4 + 16);
    // Takes the application's own structure, whose pointers say where the bytes go and whose
    // lengths say how many are accepted.
    ASSERT_EQ(trv_msg_param_read_back(CKM_AES_GCM, &app, sizeof(app), back.data, back.length), CKR_OK);
    EXPECT_EQ(std::vector<CK_BYTE>(iv, iv + 12), std::vector<CK_BYTE>(12, 0x11));
    EXPECT_EQ(std::vector<CK_BYTE>(tag, tag + 16), std::vector<CK_BYTE>(16, 0x22));

    /* An answer that does not fit the application's buffers exactly is
     * refused, and writes nothing past them. */
    CK_BYTE short_tag[12] = {};
    // 96 bits make a tag of 12 bytes, while the answer carries 16.
    CK_GCM_MESSAGE_PARAMS shorter = {iv, sizeof(iv), 0, CKG_NO_GENERATE, short_tag, 96};
    EXPECT_EQ(trv_msg_param_read_back(CKM_AES_GCM, &shorter, sizeof(shorter), back.data, back.length),
              CKR_DEVICE_ERROR);
    // One byte short, 35 instead of 36, so the tag's length reaches past the end of the answer
    // although the buffers would fit.
    EXPECT_EQ(trv_msg_param_read_back(CKM_AES_GCM, &app, sizeof(app), back.data, back.length - 1), CKR_DEVICE_ERROR);
    nib_buffer_uninit(&back);
    nib_buffer_uninit(&flat);
}

/* A tag whose bytes disagree with its length in bits would let the module
 * write past the buffer the daemon made: refused. */
TEST(MessageParam, TagOfAnotherLengthIsRefused)
{
    CK_BYTE iv[12] = {}, tag[16] = {};
    CK_GCM_MESSAGE_PARAMS p = {iv, sizeof(iv), 0, CKG_NO_GENERATE, tag, 128};
    NibBuffer flat;
    ASSERT_TRUE(nib_buffer_init_full(&flat, 0, nullptr));
    // The message is flattened from a consistent structure, 16 tag bytes and 128 bits, so the byte
    // changed afterwards is the only fault in it.
    ASSERT_EQ(trv_msg_param_flatten(CKM_AES_GCM, &p, sizeof(p), &flat), CKR_OK);
    /* ulTagBits is the last field: 128 bits said as 256. */
    flat.data[flat.length - 2] = 0x01;
    Arena arena;
    void *rebuilt = nullptr;
    CK_ULONG len = 0;
    EXPECT_EQ(trv_msg_param_unflatten(CKM_AES_GCM, flat.data, flat.length, Arena::alloc, &arena, &rebuilt, &len),
              CKR_MECHANISM_PARAM_INVALID);
    nib_buffer_uninit(&flat);
    // Message parameters have a predicate of their own, apart from the one for mechanism
    // parameters.
    EXPECT_TRUE(trv_msg_param_is_flattened(CKM_CHACHA20_POLY1305));
    EXPECT_TRUE(trv_msg_param_is_flattened(CKM_AES_CCM));
    EXPECT_FALSE(trv_msg_param_is_flattened(CKM_SHA256_HMAC));
}

} // namespace
