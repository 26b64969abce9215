/*
 * Brings a PKCS#11 token to the state the benchmark needs and turns the labels of its keys back
 * into handles. ensure_fixture searches by class and label and creates just what it does not find,
 * so a second run on a complete token creates nothing. find_keys repeats the search for the keys
 * and throws unless exactly one carries each label, so ensure_fixture has to have run on the token
 * first.
 */
#include "bench-fixture.h"

#include "bench-pkcs11.h"

#include <cstdio>
#include <string>

namespace trv_bench {

const char kDataLabel[] = "trv-bench-data";

namespace {

const char kEcLabel[] = "trv-bench-ec";
const char kRsaLabel[] = "trv-bench-rsa";
const char kAesLabel[] = "trv-bench-aes";

/* DER of the named curve prime256v1 (1.2.840.10045.3.1.7). */
const CK_BYTE kP256Params[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
const CK_BYTE kRsaExponent[] = {0x01, 0x00, 0x01};

// Not const, because CK_ATTRIBUTE holds a plain void pointer. The templates below share them by
// address, so their values must stay as they are.
CK_BBOOL yes = CK_TRUE;
CK_BBOOL no = CK_FALSE;

// The attribute points at the caller's string, which must outlive the template. The length leaves
// out the terminating NUL: "trv-bench-ec" gives 12.
CK_ATTRIBUTE label_attr(const char *label)
{
    return {CKA_LABEL, const_cast<char *>(label), (CK_ULONG)strlen(label)};
}

std::vector<CK_OBJECT_HANDLE> find_by_class_and_label(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s,
                                                      CK_OBJECT_CLASS cls, const char *label, CK_ULONG max)
{
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof(cls)}, label_attr(label)};
    return find_objects(f, s, tmpl, 2, max);
}

// The private key stands for its whole pair, and one match is enough; the_key is what rejects
// duplicates.
bool has_object(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s, CK_OBJECT_CLASS cls, const char *label)
{
    return !find_by_class_and_label(f, s, cls, label, 1).empty();
}

void generate_pair(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s, CK_MECHANISM_TYPE type, CK_ATTRIBUTE *pub,
                   CK_ULONG n_pub, CK_ATTRIBUTE *priv, CK_ULONG n_priv)
{
    CK_MECHANISM mech = {type, nullptr, 0};
    // C_GenerateKeyPair has to store both handles somewhere, but they are dropped: find_keys gets
    // them again by label.
    CK_OBJECT_HANDLE pub_key, priv_key;
    check_rv(f->C_GenerateKeyPair(s, &mech, pub, n_pub, priv, n_priv, &pub_key, &priv_key),
             "C_GenerateKeyPair");
}

void create_ec_pair(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s)
{
    CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &yes, 1}, label_attr(kEcLabel), {CKA_VERIFY, &yes, 1},
                          {CKA_EC_PARAMS, const_cast<CK_BYTE *>(kP256Params), sizeof(kP256Params)}};
    CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}, label_attr(kEcLabel),
                           {CKA_SIGN, &yes, 1}, {CKA_SENSITIVE, &yes, 1}};
    // The counts are kept by hand and must follow the templates above.
    generate_pair(f, s, CKM_EC_KEY_PAIR_GEN, pub, 4, priv, 5);
}

void create_rsa_pair(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s)
{
    // The template holds the address of this local, so it must live until the call returns. The
    // size also fixes the 256-byte signature that wire_calls expects.
    CK_ULONG bits = 2048;
    CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &yes, 1}, label_attr(kRsaLabel), {CKA_VERIFY, &yes, 1},
                          {CKA_MODULUS_BITS, &bits, sizeof(bits)},
                          {CKA_PUBLIC_EXPONENT, const_cast<CK_BYTE *>(kRsaExponent), sizeof(kRsaExponent)}};
    CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}, label_attr(kRsaLabel),
                           {CKA_SIGN, &yes, 1}, {CKA_SENSITIVE, &yes, 1}};
    generate_pair(f, s, CKM_RSA_PKCS_KEY_PAIR_GEN, pub, 5, priv, 5);
}

void create_aes_key(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s)
{
    // CKA_VALUE_LEN counts bytes, unlike CKA_MODULUS_BITS: 32 makes an AES-256 key.
    CK_ULONG len = 32;
    CK_ATTRIBUTE tmpl[] = {{CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}, label_attr(kAesLabel),
                           {CKA_ENCRYPT, &yes, 1}, {CKA_DECRYPT, &yes, 1}, {CKA_VALUE_LEN, &len, sizeof(len)}};
    CK_MECHANISM mech = {CKM_AES_KEY_GEN, nullptr, 0};
    CK_OBJECT_HANDLE key;
    check_rv(f->C_GenerateKey(s, &mech, tmpl, 6, &key), "C_GenerateKey");
}

void create_data_object(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s, CK_ULONG index)
{
    CK_OBJECT_CLASS cls = CKO_DATA;
    // Kept in a named string because the template points into its storage.
    std::string value = "object " + std::to_string(index);
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof(cls)}, {CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &no, 1},
                           label_attr(kDataLabel), {CKA_VALUE, value.data(), (CK_ULONG)value.size()}};
    CK_OBJECT_HANDLE obj;
    check_rv(f->C_CreateObject(s, tmpl, 5, &obj), "C_CreateObject");
}

CK_OBJECT_HANDLE the_key(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s, CK_OBJECT_CLASS cls, const char *label)
{
    // A limit of 2 is enough to tell a single key from a duplicate.
    std::vector<CK_OBJECT_HANDLE> found = find_by_class_and_label(f, s, cls, label, 2);
    if (found.size() != 1)
        throw SetupError(std::string("expected one key labelled ") + label + ", found " +
                         std::to_string(found.size()));
    return found[0];
}

} // namespace

// On an empty token this returns 2 + 2 + 1 + 1000 = 1005, since each pair counts as two objects.
int ensure_fixture(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s)
{
    int created = 0;
    if (!has_object(f, s, CKO_PRIVATE_KEY, kEcLabel)) {
        create_ec_pair(f, s);
        created += 2;
    }
    if (!has_object(f, s, CKO_PRIVATE_KEY, kRsaLabel)) {
        create_rsa_pair(f, s);
        created += 2;
    }
    if (!has_object(f, s, CKO_SECRET_KEY, kAesLabel)) {
        create_aes_key(f, s);
        created += 1;
    }
    // Searching for one more than wanted makes a surplus visible; with a limit of 1000, a token
    // with 1001 objects would look right.
    CK_ULONG have = find_by_class_and_label(f, s, CKO_DATA, kDataLabel, kDataObjects + 1).size();
    if (have > kDataObjects)
        throw SetupError("the token holds more than 1000 objects labelled trv-bench-data");
    // Continues after an interrupted run: with 400 objects present it creates "object 400" to
    // "object 999" and adds 600 to the result.
    for (CK_ULONG i = have; i < kDataObjects; ++i, ++created)
        create_data_object(f, s, i);
    return created;
}

Keys find_keys(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s)
{
    Keys keys;
    keys.ec_private = the_key(f, s, CKO_PRIVATE_KEY, kEcLabel);
    keys.rsa_private = the_key(f, s, CKO_PRIVATE_KEY, kRsaLabel);
    keys.aes = the_key(f, s, CKO_SECRET_KEY, kAesLabel);
    return keys;
}

} // namespace trv_bench
