/*
 * Writes the fuzz targets' seed corpus: valid requests of every call with
 * real field values (handles, mechanisms with their flattened parameters,
 * templates, attribute buffers, output capacities), each behind a module
 * profile byte (fuzz-module.h).
 *
 *   trv-fuzz-corpus-gen DIR     writes DIR/frame/ and DIR/connection/
 *
 * The repository's corpus is tests/fuzz/corpus; inputs whose names start
 * with "crash-" are regression inputs kept by hand and never overwritten.
 */
#include "fuzz-module.h"
#include "mechparam.h"
#include "trv-wire.h"

#include <stdio.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using trv_wire::Attribute;
using trv_wire::AttributeRequest;
using trv_wire::Bytes;
using trv_wire::Request;
using namespace trv_fuzz;

namespace fs = std::filesystem;

namespace {

// A seed is written out whole before anything runs, so a later request cannot pick up a handle
// from an earlier reply. These fixed numbers take that place in every builder below, which keeps
// the requests of a flow referring to the same session.
const CK_SLOT_ID slot = 1;
const CK_SESSION_HANDLE session = 1;
// The four handles differ from each other, so a request that carries two of them, such as WrapKey
// with key and object, shows if they arrive in the wrong order.
const CK_OBJECT_HANDLE object = 100, key = 101, public_key = 102, private_key = 103;

Bytes text(const char *s)
{
    return trv_wire::text_bytes(s);
}

// Fills n bytes that count up from start, so a regenerated corpus has the same contents. The cast
// wraps at 256: pattern(4, 1) gives 01 02 03 04, and pattern(256, 0x80) runs from 80 to ff and
// then from 00 to 7f.
Bytes pattern(size_t n, uint8_t start)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = (uint8_t)(start + i);
    return b;
}

/* The flattened form of a parameter structure, as the client sends it. */
template <typename Param> Bytes flat(CK_MECHANISM_TYPE type, const Param &param)
{
    // The compiler does not check that Param is the structure belonging to type, as only its
    // address and size are passed on; the caller has to pair them. Pointers inside param must
    // still be valid here, because the flattening reads through them.
    NibBuffer out;
    nib_buffer_init_full(&out, 64, nib_buffer_std_realloc);
    // A failure ends the program. write_frames builds its whole seed list before its first write,
    // so a parameter that cannot be flattened leaves no half-written set of frame seeds.
    if (trv_mech_param_flatten(type, &param, sizeof(param), &out) != CKR_OK) {
        fprintf(stderr, "cannot flatten mechanism 0x%lx\n", (unsigned long)type);
        exit(1);
    }
    // The bytes are copied out while the buffer still holds them; the result owns its storage and
    // outlives both the buffer and the structure it came from.
    Bytes bytes(out.data, out.data + out.length);
    nib_buffer_uninit(&out);
    return bytes;
}

// The parameter has three distinct states: no parameter (nullopt, as for "sha256"), a present
// parameter of zero bytes (Bytes{}, as for "rsa"), and a parameter with content. The optional
// keeps the first two apart, and with() depends on that to choose the form it sends.
struct Mech {
    const char *name;
    CK_MECHANISM_TYPE type;
    std::optional<Bytes> param; /* nullopt: the absent parameter */
};

/* Storage the flattened structures point into while they are flattened. */
Bytes iv12 = pattern(12, 0x10), iv16 = pattern(16, 0x20), aad = pattern(16, 0x30), label = text("label"),
      ec_point = pattern(65, 0x04), derive_data = pattern(32, 0x40), context = text("ctx");

// Builds the whole table anew at each call and returns it by value. The names serve twice: mech()
// looks entries up by them, and variants() puts them into file names, so they have to be unique
// and fit for a path.
std::vector<Mech> mechanisms()
{
    // GCM counts the IV and the tag in bits as well as bytes: 12 bytes of IV are the 96 here, and
    // 128 means a tag of 16 bytes. CCM below gives its MAC length in bytes, hence 16.
    CK_GCM_PARAMS gcm = {iv12.data(), iv12.size(), 96, aad.data(), aad.size(), 128};
    // The leading 64 is the length of the data to be processed, which CCM needs in advance; the
    // nonce reuses the 12 bytes of the GCM IV.
    CK_CCM_PARAMS ccm = {64, iv12.data(), iv12.size(), aad.data(), aad.size(), 16};
    CK_RSA_PKCS_OAEP_PARAMS oaep = {CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, label.data(), label.size()};
    // CKD_NULL applies no key derivation function, so the shared data is left out with length 0
    // and a null pointer.
    CK_ECDH1_DERIVE_PARAMS ecdh = {CKD_NULL, 0, nullptr, ec_point.size(), ec_point.data()};
    CK_KEY_DERIVATION_STRING_DATA concat = {derive_data.data(), derive_data.size()};
    CK_AES_CBC_ENCRYPT_DATA_PARAMS cbc_data = {};
    // The IV is an array inside this structure, unlike the data, which is only pointed to, so its
    // 16 bytes have to be copied in. iv16 must keep at least that length.
    memcpy(cbc_data.iv, iv16.data(), 16);
    cbc_data.pData = derive_data.data();
    cbc_data.length = derive_data.size();
    CK_EDDSA_PARAMS eddsa = {CK_FALSE, context.size(), context.data()};
    // The local structures may go out of scope after this, since each entry holds flattened bytes
    // of its own. The "cbc" entry uses the bare 16-byte IV, because that mechanism's parameter is
    // no structure with pointers to flatten.
    return {
        {"gcm", CKM_AES_GCM, flat(CKM_AES_GCM, gcm)},
        {"ccm", CKM_AES_CCM, flat(CKM_AES_CCM, ccm)},
        {"oaep", CKM_RSA_PKCS_OAEP, flat(CKM_RSA_PKCS_OAEP, oaep)},
        {"ecdh", CKM_ECDH1_DERIVE, flat(CKM_ECDH1_DERIVE, ecdh)},
        {"concat", CKM_CONCATENATE_BASE_AND_DATA, flat(CKM_CONCATENATE_BASE_AND_DATA, concat)},
        {"cbcdata", CKM_AES_CBC_ENCRYPT_DATA, flat(CKM_AES_CBC_ENCRYPT_DATA, cbc_data)},
        {"eddsa", CKM_EDDSA, flat(CKM_EDDSA, eddsa)},
        {"cbc", CKM_AES_CBC_PAD, iv16},
        {"sha256", CKM_SHA256, std::nullopt},
        {"rsa", CKM_RSA_PKCS, Bytes{}},
    };
}

/* A message parameter of AES-GCM, flattened as the client sends it: an IV
 * the module is to generate and room for the tag. */
Bytes gcm_message()
{
    static Bytes iv(12), tag(16);
    // The last field is the tag length in bits and has to agree with the storage: 16 bytes are 128
    // bits. No bits of the IV are fixed, which leaves all 12 bytes to the generator.
    CK_GCM_MESSAGE_PARAMS p = {iv.data(), iv.size(), 0, CKG_GENERATE, tag.data(), 128};
    NibBuffer out;
    nib_buffer_init_full(&out, 64, nib_buffer_std_realloc);
    if (trv_msg_param_flatten(CKM_AES_GCM, &p, sizeof(p), &out) != CKR_OK) {
        fprintf(stderr, "cannot flatten a GCM message parameter\n");
        exit(1);
    }
    Bytes bytes(out.data, out.data + out.length);
    nib_buffer_uninit(&out);
    return bytes;
}

// Looks a mechanism up by its table name and returns a copy, since the table is a temporary that
// lives only as long as the loop. An unknown name stops the program, so a misspelled one cannot
// silently produce a seed without its mechanism.
Mech mech(const char *name)
{
    for (Mech &m : mechanisms())
        if (std::string(m.name) == name)
            return m;
    fprintf(stderr, "no mechanism %s\n", name);
    exit(1);
}

// Adds the mechanism to r and hands the same request back, so that a chain can go on with the
// arguments that follow. The session has to be added before this call and the key after it,
// because arguments go out in the order they are added.
Request &with(Request &r, const Mech &m)
{
    return m.param ? r.M((uint32_t)m.type, *m.param) : r.M((uint32_t)m.type);
}

/* A CK_ULONG attribute value as this host's client holds it. */
Attribute ulong_attr(CK_ATTRIBUTE_TYPE type, CK_ULONG v)
{
    return Attribute::ulong_value((uint32_t)type, v);
}

// CK_BBOOL is a single byte, so the value is one byte of 0 or 1 and needs none of the conversion a
// CK_ULONG gets.
Attribute bool_attr(CK_ATTRIBUTE_TYPE type, bool v)
{
    return Attribute::value((uint32_t)type, Bytes{(uint8_t)(v ? 1 : 0)});
}

// Shared by the requests that generate, unwrap and derive a key. It mixes CK_ULONG, boolean, text
// and binary values in one template; the value length of 32 bytes asks for a 256-bit AES key.
std::vector<Attribute> secret_key_template()
{
    return {ulong_attr(CKA_CLASS, CKO_SECRET_KEY), ulong_attr(CKA_KEY_TYPE, CKK_AES),
            ulong_attr(CKA_VALUE_LEN, 32),         bool_attr(CKA_TOKEN, false),
            bool_attr(CKA_ENCRYPT, true),          Attribute::value(CKA_LABEL, text("fuzz key")),
            Attribute::value(CKA_ID, pattern(4, 1))};
}

// Covers attributes that carry bytes, one without a value and one given only a size of 8, so a
// single CreateObject reaches the different forms of an entry. The 20 bytes from 0x61 are the
// letters a to t.
std::vector<Attribute> data_object_template()
{
    return {ulong_attr(CKA_CLASS, CKO_DATA), Attribute::value(CKA_APPLICATION, text("trv")),
            Attribute::value(CKA_VALUE, pattern(20, 0x61)), Attribute::without_value(CKA_OBJECT_ID),
            Attribute::no_data(CKA_LABEL, 8)};
}

// The exponent is a big-endian integer: the bytes 1, 0, 1 are 0x010001, or 65537. The modulus of
// 2048 bits is 256 bytes, the capacity the RSA requests below ask for.
std::vector<Attribute> public_template()
{
    return {ulong_attr(CKA_CLASS, CKO_PUBLIC_KEY), ulong_attr(CKA_MODULUS_BITS, 2048),
            Attribute::value(CKA_PUBLIC_EXPONENT, Bytes{1, 0, 1}), bool_attr(CKA_VERIFY, true)};
}

std::vector<Attribute> private_template()
{
    return {ulong_attr(CKA_CLASS, CKO_PRIVATE_KEY), bool_attr(CKA_SIGN, true), bool_attr(CKA_SENSITIVE, true),
            Attribute::value(CKA_ID, pattern(4, 1))};
}

// Each pair is an attribute type and the room offered for its value. 0 asks for the length alone,
// and 2 is too small for the 4-byte CKA_ID the templates here use. The value room adds up to 8 +
// 32 + 0 + 256 + 2 + 64 = 362 bytes, far below request_budget; a seed above that budget would be
// skipped by the targets.
std::vector<AttributeRequest> attribute_buffers()
{
    return {{CKA_CLASS, 8}, {CKA_LABEL, 32}, {CKA_VALUE, 0}, {CKA_MODULUS, 256}, {CKA_ID, 2}, {CKA_WRAP_TEMPLATE, 64}};
}

// InitPIN, the old PIN of SetPIN and the user logins share this value, so the requests agree with
// each other when they are sent over one connection.
Bytes pin()
{
    return text("123456");
}

/* One valid request of each call id, in call id order. */
std::vector<Request> one_of_each()
{
    std::vector<Request> r;
    // The reference points into the vector and is good only until the next add, which may move the
    // elements. Each request is therefore finished in the statement that adds it.
    auto add = [&r](int id) -> Request & { return r.emplace_back(id); };
    r.push_back(trv_wire::handshake_request());
    add(TRV_RPC_CALL_C_Finalize);
    add(TRV_RPC_CALL_C_GetInfo);
    // The 8 counts slot ids, not bytes: requested_memory multiplies it by the size of a CK_ULONG,
    // which makes 64 bytes where that is 8 bytes wide.
    add(TRV_RPC_CALL_C_GetSlotList).y(CK_TRUE).fu(8);
    add(TRV_RPC_CALL_C_GetSlotInfo).u(slot);
    add(TRV_RPC_CALL_C_GetTokenInfo).u(slot);
    add(TRV_RPC_CALL_C_GetMechanismList).u(slot).fu(16);
    add(TRV_RPC_CALL_C_GetMechanismInfo).u(slot).u(CKM_AES_GCM);
    add(TRV_RPC_CALL_C_InitToken).u(slot).ay(text("12345678")).z("fuzz token");
    // Without this flag the call may wait for a slot event; variants() has the waiting form with
    // flags 0.
    add(TRV_RPC_CALL_C_WaitForSlotEvent).u(CKF_DONT_BLOCK);
    add(TRV_RPC_CALL_C_OpenSession).u(slot).u(CKF_SERIAL_SESSION | CKF_RW_SESSION);
    add(TRV_RPC_CALL_C_CloseSession).u(session);
    add(TRV_RPC_CALL_C_CloseAllSessions).u(slot);
    add(TRV_RPC_CALL_C_GetFunctionStatus).u(session);
    add(TRV_RPC_CALL_C_CancelFunction).u(session);
    add(TRV_RPC_CALL_C_GetSessionInfo).u(session);
    add(TRV_RPC_CALL_C_InitPIN).u(session).ay(pin());
    add(TRV_RPC_CALL_C_SetPIN).u(session).ay(pin()).ay(text("654321"));
    add(TRV_RPC_CALL_C_GetOperationState).u(session).fy(64);
    // The last two arguments are the encryption key and the authentication key; 0 is the invalid
    // handle and means that no authentication key is given.
    add(TRV_RPC_CALL_C_SetOperationState).u(session).ay(pattern(16, 0xa5)).u(key).u(0);
    add(TRV_RPC_CALL_C_Login).u(session).u(CKU_USER).ay(pin());
    add(TRV_RPC_CALL_C_Logout).u(session);
    add(TRV_RPC_CALL_C_CreateObject).u(session).aA(data_object_template());
    add(TRV_RPC_CALL_C_CopyObject).u(session).u(object).aA({Attribute::value(CKA_LABEL, text("copy"))});
    add(TRV_RPC_CALL_C_DestroyObject).u(session).u(object);
    add(TRV_RPC_CALL_C_GetObjectSize).u(session).u(object);
    add(TRV_RPC_CALL_C_GetAttributeValue).u(session).u(object).fA(attribute_buffers());
    add(TRV_RPC_CALL_C_SetAttributeValue).u(session).u(object).aA({Attribute::value(CKA_LABEL, text("renamed"))});
    add(TRV_RPC_CALL_C_FindObjectsInit).u(session).aA({ulong_attr(CKA_CLASS, CKO_SECRET_KEY)});
    add(TRV_RPC_CALL_C_FindObjects).u(session).fu(10);
    add(TRV_RPC_CALL_C_FindObjectsFinal).u(session);
    with(add(TRV_RPC_CALL_C_EncryptInit).u(session), mech("gcm")).u(key);
    // 48 is the 32 bytes of input and the 16-byte tag that the GCM parameters above ask for, since
    // C_Encrypt appends the tag to the ciphertext.
    add(TRV_RPC_CALL_C_Encrypt).u(session).ay(pattern(32, 0)).fy(48);
    add(TRV_RPC_CALL_C_EncryptUpdate).u(session).ay(pattern(16, 0)).fy(16);
    add(TRV_RPC_CALL_C_EncryptFinal).u(session).fy(16);
    with(add(TRV_RPC_CALL_C_DecryptInit).u(session), mech("oaep")).u(private_key);
    add(TRV_RPC_CALL_C_Decrypt).u(session).ay(pattern(256, 0x80)).fy(256);
    add(TRV_RPC_CALL_C_DecryptUpdate).u(session).ay(pattern(16, 0x90)).fy(16);
    add(TRV_RPC_CALL_C_DecryptFinal).u(session).fy(16);
    with(add(TRV_RPC_CALL_C_DigestInit).u(session), mech("sha256"));
    add(TRV_RPC_CALL_C_Digest).u(session).ay(text("abc")).fy(32);
    add(TRV_RPC_CALL_C_DigestUpdate).u(session).ay(text("abc"));
    add(TRV_RPC_CALL_C_DigestKey).u(session).u(key);
    add(TRV_RPC_CALL_C_DigestFinal).u(session).fy(32);
    with(add(TRV_RPC_CALL_C_SignInit).u(session), mech("rsa")).u(private_key);
    add(TRV_RPC_CALL_C_Sign).u(session).ay(pattern(32, 0x11)).fy(256);
    add(TRV_RPC_CALL_C_SignUpdate).u(session).ay(pattern(32, 0x11));
    add(TRV_RPC_CALL_C_SignFinal).u(session).fy(256);
    with(add(TRV_RPC_CALL_C_SignRecoverInit).u(session), mech("rsa")).u(private_key);
    add(TRV_RPC_CALL_C_SignRecover).u(session).ay(pattern(20, 0x22)).fy(256);
    with(add(TRV_RPC_CALL_C_VerifyInit).u(session), mech("eddsa")).u(public_key);
    add(TRV_RPC_CALL_C_Verify).u(session).ay(pattern(32, 0x11)).ay(pattern(64, 0x33));
    add(TRV_RPC_CALL_C_VerifyUpdate).u(session).ay(pattern(32, 0x11));
    add(TRV_RPC_CALL_C_VerifyFinal).u(session).ay(pattern(64, 0x33));
    with(add(TRV_RPC_CALL_C_VerifyRecoverInit).u(session), mech("rsa")).u(public_key);
    add(TRV_RPC_CALL_C_VerifyRecover).u(session).ay(pattern(256, 0x44)).fy(256);
    add(TRV_RPC_CALL_C_DigestEncryptUpdate).u(session).ay(pattern(16, 0x55)).fy(16);
    add(TRV_RPC_CALL_C_DecryptDigestUpdate).u(session).ay(pattern(16, 0x66)).fy(16);
    add(TRV_RPC_CALL_C_SignEncryptUpdate).u(session).ay(pattern(16, 0x77)).fy(16);
    add(TRV_RPC_CALL_C_DecryptVerifyUpdate).u(session).ay(pattern(16, 0x88)).fy(16);
    add(TRV_RPC_CALL_C_GenerateKey).u(session).M(CKM_AES_KEY_GEN).aA(secret_key_template());
    // The public template comes before the private one, as in the arguments of C_GenerateKeyPair.
    // Both have the same form, so swapping them would still give a message that parses.
    add(TRV_RPC_CALL_C_GenerateKeyPair)
        .u(session)
        .M(CKM_RSA_PKCS_KEY_PAIR_GEN)
        .aA(public_template())
        .aA(private_template());
    // AES key wrap adds 8 bytes to what it wraps, so a 32-byte key needs the 40 bytes of room
    // asked for here.
    add(TRV_RPC_CALL_C_WrapKey).u(session).M(CKM_AES_KEY_WRAP).u(key).u(object).fy(40);
    with(add(TRV_RPC_CALL_C_UnwrapKey).u(session), mech("ccm"))
        .u(key)
        .ay(pattern(40, 0x99))
        .aA(secret_key_template());
    with(add(TRV_RPC_CALL_C_DeriveKey).u(session), mech("ecdh")).u(private_key).aA(secret_key_template());
    add(TRV_RPC_CALL_C_SeedRandom).u(session).ay(pattern(32, 0xaa));
    add(TRV_RPC_CALL_C_GenerateRandom).u(session).fy(32);
    add(TRV_RPC_CALL_C_LoginUser).u(session).u(CKU_USER).ay(pin()).ay(text("alice"));
    add(TRV_RPC_CALL_C_SessionCancel).u(session).u(CKF_MESSAGE_ENCRYPT);
    add(TRV_RPC_CALL_C_MessageEncryptInit).u(session).M(CKM_AES_GCM).u(key);
    // The message calls return the tag through the message parameter and not behind the
    // ciphertext, so 32 bytes of output are enough for 32 bytes of input, where C_Encrypt above
    // needs 48.
    add(TRV_RPC_CALL_C_EncryptMessage).u(session).ay(gcm_message()).ay(aad).ay(pattern(32, 0)).fy(32);
    add(TRV_RPC_CALL_C_EncryptMessageBegin).u(session).ay(gcm_message()).ay(aad);
    add(TRV_RPC_CALL_C_EncryptMessageNext).u(session).ay(gcm_message()).ay(pattern(16, 0)).fy(16).u(CKF_END_OF_MESSAGE);
    add(TRV_RPC_CALL_C_MessageEncryptFinal).u(session);
    add(TRV_RPC_CALL_C_MessageDecryptInit).u(session).M(CKM_AES_GCM).u(key);
    add(TRV_RPC_CALL_C_DecryptMessage).u(session).ay(gcm_message()).ay(aad).ay(pattern(32, 0x10)).fy(32);
    add(TRV_RPC_CALL_C_DecryptMessageBegin).u(session).ay(gcm_message()).ay(aad);
    add(TRV_RPC_CALL_C_DecryptMessageNext).u(session).ay(gcm_message()).ay(pattern(16, 0x10)).fy(16).u(CKF_END_OF_MESSAGE);
    add(TRV_RPC_CALL_C_MessageDecryptFinal).u(session);
    add(TRV_RPC_CALL_C_MessageSignInit).u(session).M(CKM_SHA256_HMAC).u(key);
    // HMAC takes no message parameter, so that argument is sent as absent throughout the sign and
    // verify message calls. The room of 64 bytes is more than the 32 of a SHA-256 HMAC.
    add(TRV_RPC_CALL_C_SignMessage).u(session).ay_absent().ay(pattern(32, 0x11)).fy(64);
    add(TRV_RPC_CALL_C_SignMessageBegin).u(session).ay_absent();
    // The 1 marks the last part, for which a signature is wanted; the variant
    // "SignMessageNext-not-last" sends 0 and asks for no output.
    add(TRV_RPC_CALL_C_SignMessageNext).u(session).ay_absent().ay(pattern(32, 0x11)).y(1).fy(64);
    add(TRV_RPC_CALL_C_MessageSignFinal).u(session);
    add(TRV_RPC_CALL_C_MessageVerifyInit).u(session).M(CKM_SHA256_HMAC).u(key);
    add(TRV_RPC_CALL_C_VerifyMessage).u(session).ay_absent().ay(pattern(32, 0x11)).ay(pattern(32, 0x33));
    add(TRV_RPC_CALL_C_VerifyMessageBegin).u(session).ay_absent();
    add(TRV_RPC_CALL_C_VerifyMessageNext).u(session).ay_absent().ay(pattern(32, 0x11)).ay(pattern(32, 0x33));
    add(TRV_RPC_CALL_C_MessageVerifyFinal).u(session);
    return r;
}

/* The handshake of a client of this version, with the features it offers. */
Request extended_handshake()
{
    // The extension is eight bytes behind the call's ordinary argument: the magic first, then the
    // feature bits, each as a big-endian 32-bit number.
    return Request(TRV_RPC_CALL_C_Initialize)
        .ay(text(TRV_RPC_HANDSHAKE))
        .raw(trv_wire::concat({trv_wire::be32(TRV_RPC_EXTENSION_MAGIC), trv_wire::be32(TRV_RPC_FEATURES_OFFERED)}));
}

/* Requests beside one_of_each: other mechanisms, length queries, the
 * absent forms. */
struct Named {
    std::string name;
    Request request;
};

std::vector<Named> variants()
{
    std::vector<Named> v;
    // Every mechanism goes through both calls, whether or not it can encrypt or derive, so that
    // each parameter form is read in two different signatures. Ten mechanisms give 20 requests
    // here.
    for (const Mech &m : mechanisms()) {
        Request init(TRV_RPC_CALL_C_EncryptInit);
        // The builder calls change init itself, so the returned reference can be dropped; the
        // finished request is copied into the list on the next line.
        with(init.u(session), m).u(key);
        v.push_back({std::string("EncryptInit-") + m.name, init});
        Request derive(TRV_RPC_CALL_C_DeriveKey);
        with(derive.u(session), m).u(private_key).aA(secret_key_template());
        v.push_back({std::string("DeriveKey-") + m.name, derive});
    }
    // A capacity of 0 is the query for the number of entries alone; the "-short" variant below
    // offers room for one entry instead.
    v.push_back({"GetSlotList-count", Request(TRV_RPC_CALL_C_GetSlotList).y(CK_FALSE).fu(0)});
    v.push_back({"GetMechanismList-count", Request(TRV_RPC_CALL_C_GetMechanismList).u(slot).fu(0)});
    v.push_back({"GetMechanismList-short", Request(TRV_RPC_CALL_C_GetMechanismList).u(slot).fu(1)});
    v.push_back({"Encrypt-length", Request(TRV_RPC_CALL_C_Encrypt).u(session).ay(pattern(32, 0)).fy(0)});
    v.push_back({"Encrypt-short", Request(TRV_RPC_CALL_C_Encrypt).u(session).ay(pattern(32, 0)).fy(8)});
    v.push_back({"Encrypt-absent", Request(TRV_RPC_CALL_C_Encrypt).u(session).ay_absent().fy(16)});
    // A byte array can be missing in two ways, as code_cost in the budget code shows: a zero flag
    // byte ends the argument, or a set flag is followed by the length NIB_BUFFER_ABSENT_ARRAY and
    // no bytes. This seed and "Encrypt-absent" keep the two apart.
    v.push_back({"Sign-absent-array", Request(TRV_RPC_CALL_C_Sign).u(session).ay_absent_array().fy(0)});
    v.push_back({"InitToken-absent-label", Request(TRV_RPC_CALL_C_InitToken).u(slot).ay(pin()).z_absent()});
    // A null PIN is a legal argument in PKCS #11: it asks the token to take the PIN by its own
    // means, such as a keypad.
    v.push_back({"Login-so-absent-pin", Request(TRV_RPC_CALL_C_Login).u(session).u(CKU_SO).ay_absent()});
    v.push_back({"GetAttributeValue-lengths",
                 Request(TRV_RPC_CALL_C_GetAttributeValue).u(session).u(object).fA({{CKA_VALUE, 0}, {CKA_LABEL, 0}})});
    v.push_back({"GetAttributeValue-sensitive",
                 Request(TRV_RPC_CALL_C_GetAttributeValue).u(session).u(key).fA({{CKA_VALUE, 32}, {CKA_CLASS, 8}})});
    // A template of zero entries differs on the wire from an absent one, which has the count
    // TRV_RPC_ABSENT_TEMPLATE. template_count turns that marker into 0 for a call's own template,
    // so neither form adds to the budget.
    v.push_back({"GetAttributeValue-empty", Request(TRV_RPC_CALL_C_GetAttributeValue).u(session).u(object).fA({})});
    v.push_back({"CreateObject-empty", Request(TRV_RPC_CALL_C_CreateObject).u(session).aA({})});
    /* Null templates: the absent form. */
    v.push_back({"GetAttributeValue-absent", Request(TRV_RPC_CALL_C_GetAttributeValue).u(session).u(object).fA_absent()});
    v.push_back({"CopyObject-absent", Request(TRV_RPC_CALL_C_CopyObject).u(session).u(object).aA_absent()});
    // Pairs an absent public template with an empty private one, so both forms occur in the same
    // message.
    v.push_back({"GenerateKeyPair-absent",
                 Request(TRV_RPC_CALL_C_GenerateKeyPair).u(session).M(CKM_EC_KEY_PAIR_GEN).aA_absent().aA({})});
    v.push_back({"FindObjects-none", Request(TRV_RPC_CALL_C_FindObjects).u(session).fu(0)});
    v.push_back({"WaitForSlotEvent-blocking", Request(TRV_RPC_CALL_C_WaitForSlotEvent).u(0)});
    v.push_back({"GenerateRandom-none", Request(TRV_RPC_CALL_C_GenerateRandom).u(session).fy(0)});
    v.push_back({"Initialize-bad-handshake", Request(TRV_RPC_CALL_C_Initialize).ay(text("PRIVATE-"))});
    /* The handshake's extension, and what it makes a connection read. */
    v.push_back({"Initialize-extension", extended_handshake()});
    // This marker stands for a real buffer of 0 bytes, whereas a capacity of 0 is a length query.
    // code_cost counts it as nothing instead of taking it for a huge size, which keeps the seed
    // within the budget.
    v.push_back({"EncryptFinal-empty-buffer", Request(TRV_RPC_CALL_C_EncryptFinal).u(session).fy(TRV_RPC_EMPTY_BUFFER)});
    // The parameter is 48 plain zero bytes in place of the flattened structure that gcm_message()
    // builds, to reach the handling of parameters in another form.
    v.push_back({"EncryptMessage-raw-parameter",
                 Request(TRV_RPC_CALL_C_EncryptMessage).u(session).ay(pattern(48, 0)).ay_absent().ay(pattern(8, 0)).fy(0)});
    v.push_back({"SignMessageNext-not-last",
                 Request(TRV_RPC_CALL_C_SignMessageNext).u(session).ay_absent().ay(pattern(8, 0x11)).y(0).fy(0)});
    /* Template-valued attributes in their flattened form, both ways. */
    const Attribute wrap = Attribute::nested(
        CKA_WRAP_TEMPLATE,
        {bool_attr(CKA_ENCRYPT, true), Attribute::nested(CKA_DERIVE_TEMPLATE, {Attribute::value(CKA_LABEL, text("in"))}),
         Attribute::nested_count(CKA_UNWRAP_TEMPLATE, 2)});
    // The value holds a template inside a template: a boolean, a nested template with one label,
    // and an attribute that gives only the count 2. The next seed puts the same value beside an
    // ordinary attribute.
    v.push_back({"CreateObject-template-values", Request(TRV_RPC_CALL_C_CreateObject).u(session).aA({wrap})});
    v.push_back({"GenerateKey-template-values",
                 Request(TRV_RPC_CALL_C_GenerateKey).u(session).M(CKM_AES_KEY_GEN).aA({ulong_attr(CKA_VALUE_LEN, 16), wrap})});
    // Asks for room in nested templates. If both nestings lie within TRV_RPC_TEMPLATE_DEPTH,
    // attribute_buffer_cost counts 3 + 2 + 1 = 6 entries and 8 + 4 + 0 + 16 = 28 bytes of value
    // room.
    v.push_back({"GetAttributeValue-template-buffer",
                 Request(TRV_RPC_CALL_C_GetAttributeValue)
                     .u(session)
                     .u(key)
                     .fA({AttributeRequest::buffer_of(CKA_WRAP_TEMPLATE,
                                                      {{CKA_TOKEN, 8}, AttributeRequest::buffer_of(CKA_DERIVE_TEMPLATE, {{0, 4}})}),
                          {CKA_UNWRAP_TEMPLATE, 0}, {CKA_LABEL, 16}})});
    return v;
}

/* The profiles every frame seed is written with. */
const uint8_t frame_profiles[] = {
    PROFILE_PLAIN,
    PROFILE_BUFFER_TOO_SMALL,
    PROFILE_ATTRIBUTE_SENSITIVE | PROFILE_ATTRIBUTES,
    PROFILE_FORCED_OK | PROFILE_OUTLEN,
    PROFILE_OUTLEN | PROFILE_OVERSTATE,
    PROFILE_NULL_ENTRIES,
    PROFILE_SLOTS | PROFILE_ATTRIBUTES,
    PROFILE_SERIALIZED,
};

// Writes the profile byte first and the input after it. An existing file of that name is replaced
// without a check, so the hand-kept "crash-" inputs depend on no seed name starting that way.
// Nothing deletes old files: the output of a renamed or removed seed stays in the directory.
void write_file(const fs::path &path, uint8_t profile, const Bytes &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.put((char)profile);
    out.write(reinterpret_cast<const char *>(bytes.data()), (std::streamsize)bytes.size());
    // A failed open shows up here too, because the stream keeps its error state through the calls
    // in between.
    if (!out) {
        fprintf(stderr, "cannot write %s\n", path.c_str());
        exit(1);
    }
}

// Two hex digits hold any profile byte, so the text is at most four characters and its terminator:
// 0x0a gives "-p0a".
std::string profile_suffix(uint8_t profile)
{
    char s[8];
    snprintf(s, sizeof s, "-p%02x", profile);
    return s;
}

// Collects the seeds of one_of_each() and variants() and writes each once per entry of
// frame_profiles, so one more variant adds eight files.
void write_frames(const fs::path &dir)
{
    std::vector<Named> seeds;
    for (const Request &r : one_of_each()) {
        char id[4];
        snprintf(id, sizeof id, "%02u", r.call_id());
        // Skips the first two characters of the table's name, the "C_" of the PKCS #11 functions:
        // a call with id 7 and the name C_GetX would give "07-GetX". The padded id makes the files
        // sort in call id order. The id indexes trv_rpc_calls directly and so has to be below
        // TRV_RPC_CALL_MAX.
        seeds.push_back({std::string(id) + "-" + (trv_rpc_calls[r.call_id()].name + 2), r});
    }
    for (Named &n : variants())
        seeds.push_back(n);
    // A frame seed holds the message alone, with neither identifier nor length prefix; those
    // appear only in the connection seeds.
    for (const Named &seed : seeds)
        for (uint8_t profile : frame_profiles)
            write_file(dir / (seed.name + profile_suffix(profile)), profile, seed.request.message());
}

/* A client's bytes: the identifier, then the frames. */
Bytes connection(uint64_t appid, const std::vector<Request> &requests)
{
    // The identifier is sent once per connection and takes 8 bytes, which connection_within_budget
    // skips before it reads the first length.
    Bytes bytes = trv_wire::appid_bytes(appid);
    for (const Request &r : requests) {
        Bytes f = r.frame();
        bytes.insert(bytes.end(), f.begin(), f.end());
    }
    return bytes;
}

// A client's usual session from handshake to Finalize. Calls with variable output come in pairs,
// first with capacity 0 to learn the size and then with room: GetSlotList 0 and 4, Encrypt 0 and
// 48. A length query leaves the operation active, so the second Encrypt needs no new EncryptInit.
std::vector<Request> session_flow()
{
    return {trv_wire::handshake_request(),
            Request(TRV_RPC_CALL_C_GetSlotList).y(CK_TRUE).fu(0),
            Request(TRV_RPC_CALL_C_GetSlotList).y(CK_TRUE).fu(4),
            Request(TRV_RPC_CALL_C_GetTokenInfo).u(slot),
            Request(TRV_RPC_CALL_C_OpenSession).u(slot).u(CKF_SERIAL_SESSION | CKF_RW_SESSION),
            Request(TRV_RPC_CALL_C_Login).u(session).u(CKU_USER).ay(pin()),
            Request(TRV_RPC_CALL_C_FindObjectsInit).u(session).aA({ulong_attr(CKA_CLASS, CKO_SECRET_KEY)}),
            Request(TRV_RPC_CALL_C_FindObjects).u(session).fu(4),
            Request(TRV_RPC_CALL_C_FindObjectsFinal).u(session),
            Request(TRV_RPC_CALL_C_GetAttributeValue).u(session).u(object).fA({{CKA_LABEL, 0}, {CKA_VALUE, 0}}),
            Request(TRV_RPC_CALL_C_GetAttributeValue).u(session).u(object).fA({{CKA_LABEL, 32}, {CKA_VALUE, 64}}),
            with(Request(TRV_RPC_CALL_C_EncryptInit).u(session), mech("gcm")).u(key),
            Request(TRV_RPC_CALL_C_Encrypt).u(session).ay(pattern(32, 0)).fy(0),
            Request(TRV_RPC_CALL_C_Encrypt).u(session).ay(pattern(32, 0)).fy(48),
            Request(TRV_RPC_CALL_C_GetSessionInfo).u(session),
            Request(TRV_RPC_CALL_C_Logout).u(session),
            Request(TRV_RPC_CALL_C_CloseSession).u(session),
            Request(TRV_RPC_CALL_C_Finalize)};
}

// Covers the key calls in one session, again with a length query before the real WrapKey and
// SignFinal. It ends by closing the sessions and sends no Finalize, so the input stops while the
// client is still initialized.
std::vector<Request> key_flow()
{
    return {trv_wire::handshake_request(),
            Request(TRV_RPC_CALL_C_OpenSession).u(slot).u(CKF_SERIAL_SESSION | CKF_RW_SESSION),
            Request(TRV_RPC_CALL_C_GenerateKey).u(session).M(CKM_AES_KEY_GEN).aA(secret_key_template()),
            Request(TRV_RPC_CALL_C_GenerateKeyPair)
                .u(session)
                .M(CKM_RSA_PKCS_KEY_PAIR_GEN)
                .aA(public_template())
                .aA(private_template()),
            Request(TRV_RPC_CALL_C_WrapKey).u(session).M(CKM_AES_KEY_WRAP).u(key).u(object).fy(0),
            Request(TRV_RPC_CALL_C_WrapKey).u(session).M(CKM_AES_KEY_WRAP).u(key).u(object).fy(40),
            with(Request(TRV_RPC_CALL_C_UnwrapKey).u(session), mech("ccm"))
                .u(key)
                .ay(pattern(40, 0x99))
                .aA(secret_key_template()),
            with(Request(TRV_RPC_CALL_C_DeriveKey).u(session), mech("concat")).u(key).aA(secret_key_template()),
            with(Request(TRV_RPC_CALL_C_SignInit).u(session), mech("rsa")).u(private_key),
            Request(TRV_RPC_CALL_C_SignUpdate).u(session).ay(pattern(32, 0x11)),
            Request(TRV_RPC_CALL_C_SignFinal).u(session).fy(0),
            Request(TRV_RPC_CALL_C_SignFinal).u(session).fy(64),
            with(Request(TRV_RPC_CALL_C_DigestInit).u(session), mech("sha256")),
            Request(TRV_RPC_CALL_C_Digest).u(session).ay(text("abc")).fy(32),
            Request(TRV_RPC_CALL_C_GenerateRandom).u(session).fy(16),
            Request(TRV_RPC_CALL_C_DestroyObject).u(session).u(key),
            Request(TRV_RPC_CALL_C_CloseAllSessions).u(slot)};
}

/* A frame of the raw bytes given. */
Bytes raw_frame(const Bytes &message)
{
    return trv_wire::frame(message);
}

void write_connections(const fs::path &dir)
{
    const uint64_t appid = 0x0000000200000001ULL;
    // Each connection seed names its own profile, unlike the frame seeds, which are multiplied by
    // frame_profiles.
    struct Seed {
        const char *name;
        uint8_t profile;
        Bytes bytes;
    };
    // The malformed seeds start with this valid opening, so that their odd bytes are read after a
    // completed handshake and not in its place.
    Bytes handshake = connection(appid, {trv_wire::handshake_request()});
    // Takes head by value, so the shared handshake stays unchanged and can begin several seeds.
    auto then = [](Bytes head, const Bytes &tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    // The broken tails differ in their length field. "truncated-frame" claims 0x40 = 64 bytes and
    // delivers 4, "oversize-length" claims 0x0fffffff = 268435455, and "zero-length-frame" claims
    // none. connection_within_budget lets a length above request_budget pass only if it also
    // exceeds TRV_RPC_MAX_REQUEST, so the oversize value has to stay above that limit.
    // "signature-mismatch" sends two arguments where GetSlotInfo takes one, and "error-then-more"
    // starts without a handshake.
    std::vector<Seed> seeds = {
        {"all-calls", PROFILE_PLAIN, connection(appid, one_of_each())},
        {"all-calls-forced-ok", PROFILE_FORCED_OK | PROFILE_OUTLEN, connection(appid, one_of_each())},
        {"all-calls-overstate", PROFILE_OUTLEN | PROFILE_OVERSTATE | PROFILE_LONG_OUTLEN,
         connection(appid, one_of_each())},
        {"all-calls-null-entries", PROFILE_NULL_ENTRIES, connection(appid, one_of_each())},
        {"session-flow", PROFILE_PLAIN, connection(appid, session_flow())},
        {"session-flow-too-small", PROFILE_BUFFER_TOO_SMALL, connection(appid, session_flow())},
        {"session-flow-attributes", PROFILE_ATTRIBUTE_TYPE_INVALID | PROFILE_ATTRIBUTES,
         connection(appid, session_flow())},
        {"key-flow", PROFILE_PLAIN, connection(appid, key_flow())},
        {"key-flow-slots", PROFILE_SLOTS | PROFILE_OUTLEN, connection(appid, key_flow())},
        {"all-calls-serialized", PROFILE_SERIALIZED, connection(appid, one_of_each())},
        {"appid-only", PROFILE_PLAIN, trv_wire::appid_bytes(appid)},
        {"short-appid", PROFILE_PLAIN, Bytes{1, 0, 0}},
        {"zero-length-frame", PROFILE_PLAIN, then(handshake, trv_wire::be32(0))},
        /* Buffers of 0 bytes and messages, after the handshake's extension. */
        {"extension-messages", PROFILE_PLAIN,
         connection(appid, {extended_handshake(), Request(TRV_RPC_CALL_C_EncryptFinal).u(session).fy(TRV_RPC_EMPTY_BUFFER),
                            Request(TRV_RPC_CALL_C_MessageEncryptInit).u(session).M(CKM_AES_GCM).u(key),
                            Request(TRV_RPC_CALL_C_EncryptMessage)
                                .u(session)
                                .ay(gcm_message())
                                .ay_absent()
                                .ay(pattern(16, 0))
                                .fy(TRV_RPC_EMPTY_BUFFER)})},
        {"oversize-length", PROFILE_PLAIN, then(handshake, trv_wire::from_hex("0f ff ff ff 00 00 00 03"))},
        {"truncated-frame", PROFILE_PLAIN, then(handshake, trv_wire::from_hex("00 00 00 40 00 00 00 03"))},
        {"signature-mismatch", PROFILE_PLAIN,
         then(handshake, Request(TRV_RPC_CALL_C_GetSlotInfo, "uu").u(slot).u(slot).frame())},
        {"error-then-more", PROFILE_FUNCTION_FAILED,
         connection(appid, {Request(TRV_RPC_CALL_C_GetSlotInfo).u(slot), Request(TRV_RPC_CALL_C_GetInfo)})},
        {"call-id-zero", PROFILE_PLAIN, then(handshake, raw_frame(trv_wire::be32(0)))},
    };
    // The file name is the seed's name alone, without a profile suffix, so the same requests under
    // another profile need a name of their own in the list.
    for (const Seed &s : seeds)
        write_file(dir / s.name, s.profile, s.bytes);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s CORPUS-DIR\n", argv[0]);
        return 2;
    }
    fs::path root = argv[1];
    // Creates missing parent directories as well and accepts ones that exist, so the program can
    // run again over an old corpus. This has to come before the writes, since opening a file does
    // not create its directory.
    fs::create_directories(root / "frame");
    fs::create_directories(root / "connection");
    write_frames(root / "frame");
    write_connections(root / "connection");
    return 0;
}
