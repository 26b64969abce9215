/* NSS's softoken through the daemon, which gives it its configuration
 * string: its slots, tokens and mechanisms, keys it generates, ECDSA, and
 * AES-CBC and AES-GCM, every answer the same as softoken's own when it is
 * loaded directly on the same database. */
#include "client-softoken-rig.h"

#include <cstring>

using namespace client_rig;

namespace {

// PKCS#11 pads these fields with blanks and does not end them with a null byte, so the length
// comes from the array's type and the padding is compared too.
template <size_t N> std::string text(const CK_UTF8CHAR (&field)[N])
{
    return std::string(reinterpret_cast<const char *>(field), N);
}

// Asks both sides the same questions through the 2.40 function list and compares the answers field
// by field. The slot lists must match first, since the loop uses the client's slot numbers on the
// direct side.
TEST_F(ClientOnSoftoken, SlotsTokensAndMechanismsAreSoftokensOwn)
{
    auto slots = [](CK_FUNCTION_LIST_PTR f) {
        // Asks for the count with a null list, then for the slots themselves; the second call
        // rewrites `n`, and the list is cut to that.
        CK_ULONG n = 0;
        EXPECT_EQ(f->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
        std::vector<CK_SLOT_ID> list(n);
        EXPECT_EQ(f->C_GetSlotList(CK_TRUE, list.data(), &n), CKR_OK);
        list.resize(n);
        return list;
    };
    CK_FUNCTION_LIST_PTR d = direct_side().p11;
    std::vector<CK_SLOT_ID> list = slots(p11);
    // Compares order as well as content. Fatal, because a slot number unknown to the other side
    // would make the later checks meaningless.
    ASSERT_EQ(list, slots(d));
    EXPECT_EQ(list.size(), 2u) << "softoken's crypto services and its database's token";
    for (CK_SLOT_ID id : list) {
        SCOPED_TRACE("slot " + std::to_string(id));
        CK_SLOT_INFO cs, ds;
        ASSERT_EQ(p11->C_GetSlotInfo(id, &cs), CKR_OK);
        ASSERT_EQ(d->C_GetSlotInfo(id, &ds), CKR_OK);
        EXPECT_EQ(text(cs.slotDescription), text(ds.slotDescription));
        EXPECT_EQ(cs.flags, ds.flags);
        CK_TOKEN_INFO ct, dt;
        ASSERT_EQ(p11->C_GetTokenInfo(id, &ct), CKR_OK);
        ASSERT_EQ(d->C_GetTokenInfo(id, &dt), CKR_OK);
        EXPECT_EQ(text(ct.label), text(dt.label));
        EXPECT_EQ(text(ct.manufacturerID), text(dt.manufacturerID));
        EXPECT_EQ(text(ct.model), text(dt.model));
        EXPECT_EQ(ct.flags, dt.flags);
        EXPECT_EQ(ct.ulMaxPinLen, dt.ulMaxPinLen);
        EXPECT_EQ(ct.ulMinPinLen, dt.ulMinPinLen);
        // Each side gets its own count, so a mechanism missing on one side appears as a difference
        // between the vectors and not as a short buffer.
        CK_ULONG n = 0, m = 0;
        ASSERT_EQ(p11->C_GetMechanismList(id, nullptr, &n), CKR_OK);
        ASSERT_EQ(d->C_GetMechanismList(id, nullptr, &m), CKR_OK);
        std::vector<CK_MECHANISM_TYPE> cm(n), dm(m);
        ASSERT_EQ(p11->C_GetMechanismList(id, cm.data(), &n), CKR_OK);
        ASSERT_EQ(d->C_GetMechanismList(id, dm.data(), &m), CKR_OK);
        EXPECT_EQ(cm, dm);
        // These three are asked of both slots, so the crypto services slot must offer them as well
        // as the database's token.
        for (CK_MECHANISM_TYPE mech : {CKM_AES_CBC, CKM_AES_GCM, CKM_ECDSA}) {
            CK_MECHANISM_INFO ci, di;
            ASSERT_EQ(p11->C_GetMechanismInfo(id, mech, &ci), CKR_OK) << mech;
            ASSERT_EQ(d->C_GetMechanismInfo(id, mech, &di), CKR_OK) << mech;
            EXPECT_EQ(ci.ulMinKeySize, di.ulMinKeySize) << mech;
            EXPECT_EQ(ci.ulMaxKeySize, di.ulMaxKeySize) << mech;
            /* The client's 2.40 list answers as softoken's does: without
             * the message-based flags of the 3.0 interface that the
             * daemon holds. */
            EXPECT_EQ(ci.flags, di.flags) << mech;
        }
    }
}

/* Keys that softoken generates through the daemon are in the database:
 * softoken loaded directly finds them, and its outputs with them are the
 * client's (AES) or accepted by the client (ECDSA) and the other way
 * round. */
TEST_F(ClientOnSoftoken, GeneratedKeysServeBothSides)
{
    CK_BBOOL yes = CK_TRUE;
    // The length is in bytes: 32 makes an AES-256 key.
    CK_ULONG aes_len = 32;
    const std::string aes_label = "trv-aes", ec_label = "trv-ec";
    // CKA_TOKEN is what puts the key into the database. A session object would belong to the
    // daemon's softoken, and the lookup on the direct side would not find it.
    CK_ATTRIBUTE aes_tmpl[] = {{CKA_TOKEN, &yes, sizeof yes},
                               {CKA_VALUE_LEN, &aes_len, sizeof aes_len},
                               {CKA_ENCRYPT, &yes, sizeof yes},
                               {CKA_DECRYPT, &yes, sizeof yes},
                               {CKA_LABEL, (void *)aes_label.data(), aes_label.size()}};
    CK_MECHANISM aes_gen{CKM_AES_KEY_GEN, nullptr, 0};
    CK_OBJECT_HANDLE aes = CK_INVALID_HANDLE;
    ASSERT_EQ(p11->C_GenerateKey(session, &aes_gen, aes_tmpl, 5, &aes), CKR_OK);

    /* P-256's object identifier, DER. */
    const Bytes p256 = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
    // Both halves of the pair carry the same label; the object class given to find() tells them
    // apart.
    CK_ATTRIBUTE pub_tmpl[] = {{CKA_TOKEN, &yes, sizeof yes},
                               {CKA_VERIFY, &yes, sizeof yes},
                               {CKA_EC_PARAMS, (void *)p256.data(), p256.size()},
                               {CKA_LABEL, (void *)ec_label.data(), ec_label.size()}};
    CK_ATTRIBUTE priv_tmpl[] = {{CKA_TOKEN, &yes, sizeof yes},
                                {CKA_SIGN, &yes, sizeof yes},
                                {CKA_SENSITIVE, &yes, sizeof yes},
                                {CKA_LABEL, (void *)ec_label.data(), ec_label.size()}};
    CK_MECHANISM ec_gen{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE pub = CK_INVALID_HANDLE, priv = CK_INVALID_HANDLE;
    ASSERT_EQ(p11->C_GenerateKeyPair(session, &ec_gen, pub_tmpl, 4, priv_tmpl, 4, &pub, &priv), CKR_OK);

    Side c = client_side(), d = direct_side();
    // Handles belong to the module instance that gave them out, so the direct side looks the keys
    // up by class and label instead of reusing the client's handles.
    CK_OBJECT_HANDLE d_aes = find(d, CKO_SECRET_KEY, aes_label);
    CK_OBJECT_HANDLE d_pub = find(d, CKO_PUBLIC_KEY, ec_label);
    CK_OBJECT_HANDLE d_priv = find(d, CKO_PRIVATE_KEY, ec_label);
    // On the client's side the search must lead back to the very handle that C_GenerateKey
    // returned.
    ASSERT_EQ(find(c, CKO_SECRET_KEY, aes_label), aes);

    // 64 bytes are four whole AES blocks, as CKM_AES_CBC needs: it adds no padding and takes no
    // partial block.
    Bytes iv = counting(16, 0x40), data = counting(64);
    CK_MECHANISM cbc{CKM_AES_CBC, iv.data(), iv.size()};
    CK_RV crv, drv;
    Bytes through = encrypt(c, cbc, aes, data, &crv);
    Bytes directly = encrypt(d, cbc, d_aes, data, &drv);
    ASSERT_EQ(crv, CKR_OK);
    ASSERT_EQ(drv, CKR_OK);
    EXPECT_EQ(through, directly);
    // Equal outputs alone would also be met by two sides that handed the data back unchanged.
    EXPECT_NE(through, data);

    CK_MECHANISM ecdsa{CKM_ECDSA_SHA256, nullptr, 0};
    Bytes message = counting(100, 7);
    // ECDSA uses a fresh random value for a signature, so two signatures of one message normally
    // differ. They are checked by verifying each on the opposite side, not by comparing bytes.
    Bytes signed_through = sign(c, ecdsa, priv, message);
    Bytes signed_directly = sign(d, ecdsa, d_priv, message);
    // PKCS#11 gives an ECDSA signature as r and s side by side, without DER: 32 + 32 bytes for
    // P-256.
    EXPECT_EQ(signed_through.size(), 64u);
    EXPECT_EQ(verify(d, ecdsa, d_pub, message, signed_through), CKR_OK);
    EXPECT_EQ(verify(c, ecdsa, pub, message, signed_directly), CKR_OK);
    Bytes tampered = signed_through;
    // Byte 10 lies in r, which takes bytes 0 to 31. The length stays 64, so the refusal is about
    // the signature's value and not its size.
    tampered[10] ^= 0xff;
    EXPECT_EQ(verify(c, ecdsa, pub, message, tampered), CKR_SIGNATURE_INVALID);
    EXPECT_EQ(verify(d, ecdsa, d_pub, message, tampered), CKR_SIGNATURE_INVALID);
}

/* AES-CBC and AES-GCM with one key on both sides: the same ciphertexts
 * (GCM's tag included), each side decrypts the other's, and a ciphertext
 * that does not authenticate fails the same way on both. */
TEST_F(ClientOnSoftoken, AesCbcAndGcmAsDirectly)
{
    Side c = client_side(), d = direct_side();
    const Bytes value = counting(32, 0x80);
    // A handle is good for its own side alone, hence one import for each from the same 32 bytes.
    CK_OBJECT_HANDLE ck = import_aes(c, value), dk = import_aes(d, value);
    Bytes iv16 = counting(16, 0x10), iv12 = counting(12, 0x20), aad = counting(20, 0x30);
    // The IV's length is given in bytes and again in bits (12 and 96), the tag's in bits alone.
    // The mechanisms in `cases` point at these structs, so they have to outlive the loop.
    CK_GCM_PARAMS gcm128{iv12.data(), iv12.size(), 96, aad.data(), aad.size(), 128};
    CK_GCM_PARAMS gcm96{iv12.data(), iv12.size(), 96, nullptr, 0, 96};
    // The growth follows from the mode. CBC on 48 bytes, three whole blocks, adds nothing; CBC_PAD
    // fills 37 up to 48, which is 11 more; GCM keeps the data's length and appends the tag, 128 /
    // 8 = 16 or 96 / 8 = 12 bytes.
    struct Case {
        const char *name;
        CK_MECHANISM mech;
        size_t data_len;
        size_t grows_by; /* the ciphertext's length beyond the data's */
    } cases[] = {
        {"CBC", {CKM_AES_CBC, iv16.data(), iv16.size()}, 48, 0},
        {"CBC_PAD", {CKM_AES_CBC_PAD, iv16.data(), iv16.size()}, 37, 11},
        {"GCM, AAD, 128-bit tag", {CKM_AES_GCM, &gcm128, sizeof gcm128}, 45, 16},
        {"GCM, 96-bit tag", {CKM_AES_GCM, &gcm96, sizeof gcm96}, 1000, 12},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Bytes data = counting(k.data_len, 3);
        CK_RV crv, drv;
        Bytes through = encrypt(c, k.mech, ck, data, &crv);
        Bytes directly = encrypt(d, k.mech, dk, data, &drv);
        ASSERT_EQ(crv, CKR_OK);
        ASSERT_EQ(drv, CKR_OK);
        EXPECT_EQ(through.size(), data.size() + k.grows_by);
        EXPECT_EQ(through, directly);
        // The ciphertexts are swapped: the client decrypts what softoken made directly, and the
        // reverse.
        EXPECT_EQ(decrypt(c, k.mech, ck, directly, &crv), data);
        EXPECT_EQ(crv, CKR_OK);
        EXPECT_EQ(decrypt(d, k.mech, dk, through, &drv), data);
        EXPECT_EQ(drv, CKR_OK);
        // Plain CBC carries no tag, so altering its ciphertext would not reliably give an error to
        // compare.
        if (k.mech.mechanism == CKM_AES_GCM) {
            Bytes forged = through;
            // The tag stands at the end of the output, so this flips one bit of the tag and leaves
            // the encrypted data as it was.
            forged.back() ^= 1;
            // The returned bytes are dropped; the codes matter here. Both must be errors, and the
            // same error.
            decrypt(c, k.mech, ck, forged, &crv);
            decrypt(d, k.mech, dk, forged, &drv);
            EXPECT_NE(crv, CKR_OK);
            EXPECT_EQ(crv, drv);
        }
    }
}

/* Softoken's 3.0 interface through the client: one-shot message
 * encryption with AES-GCM, whose IV softoken generates and writes into the
 * application's parameter with the tag, gives the bytes softoken gives
 * directly for that IV; each side decrypts the other's messages; and
 * C_SessionCancel ends an operation as it does directly. */
TEST_F(ClientOnSoftoken, MessageEncryptionAndSessionCancelAsDirectly)
{
    CK_FUNCTION_LIST_3_0 *c3 = client_v3(), *d3 = direct->v3();
    ASSERT_TRUE(d3) << "softoken exports its interface 3.0";
    Side c = client_side(), d = direct_side();
    const Bytes value = counting(16, 0x40);
    CK_OBJECT_HANDLE ck = import_aes(c, value), dk = import_aes(d, value);
    CK_INFO info;
    ASSERT_EQ(c3->C_GetInfo(&info), CKR_OK);
    EXPECT_EQ(info.cryptokiVersion.major, 3);
    // No parameter at init: in the message interface the IV and tag belong to the single message
    // and come with C_EncryptMessage or C_DecryptMessage.
    CK_MECHANISM gcm{CKM_AES_GCM, nullptr, 0};
    const Bytes aad = counting(20, 0x30), data = counting(45, 3);

    /* A message encrypted by `from`, with the IV it generates, and
     * decrypted by `to`. */
    struct Message {
        // The sizes are fixed beforehand because the module writes through raw pointers into these
        // vectors: 12 bytes for the IV, 16 for a 128-bit tag.
        Bytes iv = Bytes(12), tag = Bytes(16), cipher;
    };
    auto encrypt_message = [&](CK_FUNCTION_LIST_3_0 *f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key, Message *m) {
        // The pointers lead into `m`, so the generated IV and the tag arrive in the caller's
        // Message. With 0 fixed bits the whole IV is the generator's.
        CK_GCM_MESSAGE_PARAMS p{m->iv.data(), 12, 0, CKG_GENERATE_RANDOM, m->tag.data(), 128};
        EXPECT_EQ(f->C_MessageEncryptInit(s, &gcm, key), CKR_OK);
        // Just the data's length, as the tag has its own buffer and is not appended to the
        // ciphertext.
        m->cipher.resize(data.size());
        CK_ULONG n = m->cipher.size();
        CK_RV rv = f->C_EncryptMessage(s, &p, sizeof p, const_cast<CK_BYTE *>(aad.data()), aad.size(),
                                       const_cast<CK_BYTE *>(data.data()), data.size(), m->cipher.data(), &n);
        m->cipher.resize(n);
        // Ends the message operation even when the encryption failed, so that the session can
        // begin another one.
        EXPECT_EQ(f->C_MessageEncryptFinal(s), CKR_OK);
        return rv;
    };
    // Takes the message by value: the parameter struct wants non-const pointers, and the caller's
    // IV and tag stay untouched.
    auto decrypt_message = [&](CK_FUNCTION_LIST_3_0 *f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key, Message m,
                               Bytes *out) {
        // CKG_NO_GENERATE makes the module use the IV it is given, the one the encrypting side
        // generated.
        CK_GCM_MESSAGE_PARAMS p{m.iv.data(), 12, 0, CKG_NO_GENERATE, m.tag.data(), 128};
        EXPECT_EQ(f->C_MessageDecryptInit(s, &gcm, key), CKR_OK);
        out->resize(m.cipher.size());
        CK_ULONG n = out->size();
        CK_RV rv = f->C_DecryptMessage(s, &p, sizeof p, const_cast<CK_BYTE *>(aad.data()), aad.size(),
                                       m.cipher.data(), m.cipher.size(), out->data(), &n);
        out->resize(n);
        EXPECT_EQ(f->C_MessageDecryptFinal(s), CKR_OK);
        return rv;
    };

    Message through, directly;
    ASSERT_EQ(encrypt_message(c3, c.session, ck, &through), CKR_OK);
    ASSERT_EQ(encrypt_message(d3, d.session, dk, &directly), CKR_OK);
    // The vector began as twelve zero bytes, so a change shows that the IV came all the way back
    // through the daemon to the application.
    EXPECT_NE(through.iv, Bytes(12)) << "softoken wrote the IV it generated";
    // The sides generate their IVs independently. Their ciphertexts therefore cannot be compared
    // with each other, and the client's is computed again below under its own IV.
    EXPECT_NE(through.iv, directly.iv);
    /* The same message under the client's IV, by softoken's own one-shot
     * AES-GCM: ciphertext and tag. */
    CK_GCM_PARAMS same{through.iv.data(), 12, 96, const_cast<CK_BYTE *>(aad.data()), aad.size(), 128};
    CK_RV rv;
    Bytes expected = encrypt(d, {CKM_AES_GCM, &same, sizeof same}, dk, data, &rv);
    ASSERT_EQ(rv, CKR_OK);
    Bytes got = through.cipher;
    // The one-shot mechanism returns ciphertext and tag in one piece, so the two parts are joined
    // in that order: 45 + 16 = 61 bytes.
    got.insert(got.end(), through.tag.begin(), through.tag.end());
    EXPECT_EQ(got, expected);

    Bytes plain;
    EXPECT_EQ(decrypt_message(c3, c.session, ck, directly, &plain), CKR_OK);
    EXPECT_EQ(plain, data);
    EXPECT_EQ(decrypt_message(d3, d.session, dk, through, &plain), CKR_OK);
    EXPECT_EQ(plain, data);
    Message forged = through;
    // Only the tag changes, by one bit; IV, additional data and ciphertext stay valid, so the
    // failure comes from authentication.
    forged.tag[0] ^= 1;
    CK_RV crv = decrypt_message(c3, c.session, ck, forged, &plain);
    CK_RV drv = decrypt_message(d3, d.session, dk, forged, &plain);
    EXPECT_NE(crv, CKR_OK);
    EXPECT_EQ(crv, drv);

    /* C_SessionCancel on both sides, and what the cancelled operation
     * answers then. */
    auto cancel = [&](CK_FUNCTION_LIST_3_0 *f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key) {
        // Starts an operation, cancels it, then tries to use it. Both codes are returned, the
        // cancel's and the later call's, so that the sides can be compared as pairs.
        EXPECT_EQ(f->C_MessageEncryptInit(s, &gcm, key), CKR_OK);
        CK_RV cancelled = f->C_SessionCancel(s, CKF_MESSAGE_ENCRYPT);
        Message m;
        CK_GCM_MESSAGE_PARAMS p{m.iv.data(), 12, 0, CKG_GENERATE_RANDOM, m.tag.data(), 128};
        // More than the 45 bytes needed, so a short buffer cannot be the reason for the error
        // expected afterwards.
        Bytes out(64);
        CK_ULONG n = out.size();
        CK_RV after = f->C_EncryptMessage(s, &p, sizeof p, nullptr, 0, const_cast<CK_BYTE *>(data.data()),
                                          data.size(), out.data(), &n);
        return std::make_pair(cancelled, after);
    };
    auto client_cancel = cancel(c3, c.session, ck);
    auto direct_cancel = cancel(d3, d.session, dk);
    EXPECT_EQ(client_cancel.first, CKR_OK);
    EXPECT_EQ(client_cancel, direct_cancel);
    // Equality with the direct side would also hold if neither had cancelled anything; this
    // demands that the operation is really gone.
    EXPECT_NE(client_cancel.second, CKR_OK);
}

/* The "PKCS 11" interfaces of a C_GetInterfaceList, in its order, as
 * their versions ("3.0"). */
std::vector<std::string> pkcs11_interfaces(void *get_interface_list)
{
    auto get = reinterpret_cast<CK_C_GetInterfaceList>(get_interface_list);
    CK_ULONG n = 0;
    // A failure becomes a one-entry list of text, which shows up readably in the comparison. Two
    // sides failing alike would still be caught, as the test also compares with a literal list.
    if (!get || get(nullptr, &n) != CKR_OK)
        return {"no C_GetInterfaceList"};
    std::vector<CK_INTERFACE> list(n);
    if (get(list.data(), &n) != CKR_OK)
        return {"C_GetInterfaceList failed"};
    std::vector<std::string> out;
    for (CK_ULONG i = 0; i < n; ++i) {
        // A module may list interfaces of other names, whose function lists need not have this
        // layout; they are passed over before the cast below.
        if (strcmp(reinterpret_cast<const char *>(list[i].pInterfaceName), TRV_PKCS11_INTERFACE_NAME) != 0)
            continue;
        // Function lists of the 2.40 and 3.0 interfaces both begin with their CK_VERSION, so the
        // 2.40 type serves to read it from either.
        const CK_VERSION &v = static_cast<CK_FUNCTION_LIST *>(list[i].pFunctionList)->version;
        out.push_back(std::to_string(v.major) + "." + std::to_string(v.minor));
    }
    return out;
}

/* The client lists softoken's "PKCS 11" interfaces, and through the 3.0
 * ones a mechanism's information is softoken's own, the message-based
 * flags included. */
TEST_F(ClientOnSoftoken, InterfacesAndTheirMechanismsAsDirectly)
{
    std::vector<std::string> through = pkcs11_interfaces(client_symbol("C_GetInterfaceList"));
    // The order counts too. The minor version is printed as a plain number, so 2 and 40 give
    // "2.40".
    EXPECT_EQ(through, (std::vector<std::string>{"3.0", "2.40"}));
    EXPECT_EQ(through, pkcs11_interfaces(direct->symbol("C_GetInterfaceList")));
    CK_FUNCTION_LIST_3_0 *c3 = client_v3(), *d3 = direct->v3();
    ASSERT_TRUE(d3) << "softoken exports its interface 3.0";
    for (CK_MECHANISM_TYPE mech : {CKM_AES_GCM, CKM_AES_CBC, CKM_ECDSA}) {
        CK_MECHANISM_INFO cm, dm;
        ASSERT_EQ(c3->C_GetMechanismInfo(slot, mech, &cm), CKR_OK) << mech;
        ASSERT_EQ(d3->C_GetMechanismInfo(slot, mech, &dm), CKR_OK) << mech;
        // Unlike the 2.40 list in the first test, this one is expected to carry the message-based
        // flags.
        EXPECT_EQ(cm.flags, dm.flags) << mech;
        EXPECT_EQ(cm.ulMinKeySize, dm.ulMinKeySize) << mech;
        EXPECT_EQ(cm.ulMaxKeySize, dm.ulMaxKeySize) << mech;
    }
    CK_MECHANISM_INFO gcm;
    ASSERT_EQ(c3->C_GetMechanismInfo(slot, CKM_AES_GCM, &gcm), CKR_OK);
    // Checks the flag itself, since the comparison above would also pass if both sides left it
    // out.
    EXPECT_TRUE(gcm.flags & CKF_MESSAGE_ENCRYPT) << "softoken's GCM has message-based encryption";
}

/* C_EncryptFinal into a real buffer of 0 bytes is one module call: where
 * no output is due the operation ends, where a padding block is due
 * softoken refuses the buffer (and ends the operation, as it does
 * directly); a 1-byte buffer for comparison. */
TEST_F(ClientOnSoftoken, EncryptFinalIntoZeroBytesAsDirectly)
{
    const Bytes value = counting(16, 0x44);
    Side sides[] = {client_side(), direct_side()};
    CK_OBJECT_HANDLE keys[] = {import_aes(sides[0], value), import_aes(sides[1], value)};
    // 32 bytes are two whole blocks. Plain CBC then has nothing left for the final call, while
    // CBC_PAD owes a full 16-byte padding block.
    Bytes iv = counting(16, 0x50), data = counting(32, 0x60);
    struct Case {
        const char *name;
        CK_MECHANISM_TYPE mech;
        CK_ULONG room; /* the buffer C_EncryptFinal gets */
    } cases[] = {{"CBC, nothing due, 0 bytes", CKM_AES_CBC, 0},
                 {"CBC_PAD, a block due, 0 bytes", CKM_AES_CBC_PAD, 0},
                 {"CBC_PAD, a block due, 1 byte", CKM_AES_CBC_PAD, 1}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // One transcript for each side, every step as text with its code and length; a mismatch
        // prints the whole sequence.
        std::vector<std::string> seen[2];
        for (int i = 0; i < 2; ++i) {
            const Side &s = sides[i];
            CK_MECHANISM m{k.mech, iv.data(), iv.size()};
            CK_BYTE out[64];
            CK_ULONG n = sizeof out;
            // `n` is captured by reference and read in the body, after the call in the argument
            // has run, so the text shows the length that call left behind.
            auto note = [&](const char *what, CK_RV rv) {
                seen[i].push_back(std::string(what) + " rv=" + std::to_string(rv) + " len=" + std::to_string(n));
            };
            note("init", s.p11->C_EncryptInit(s.session, &m, keys[i]));
            note("update", s.p11->C_EncryptUpdate(s.session, data.data(), data.size(), out, &n));
            // Only the stated length shrinks. `out` remains a non-null pointer, which sets this
            // apart from a length query, where the buffer is null.
            n = k.room;
            note("final", s.p11->C_EncryptFinal(s.session, out, &n));
            n = sizeof out;
            // Shows whether the first final ended the operation: if it did, there is none left to
            // finish.
            note("final again", s.p11->C_EncryptFinal(s.session, out, &n));
            n = sizeof out;
            // A second view of the same state, as C_EncryptInit is refused while an encryption is
            // still active on the session.
            note("next init", s.p11->C_EncryptInit(s.session, &m, keys[i]));
            n = sizeof out;
            // Finishes what the init above began, so the next case finds the session free. Its
            // result is not part of the transcript.
            s.p11->C_EncryptFinal(s.session, out, &n);
        }
        EXPECT_EQ(seen[0], seen[1]);
    }
}

/* Multi-part CBC: the same pieces give the same bytes, the final's
 * padding block included. */
TEST_F(ClientOnSoftoken, MultiPartCbcAsDirectly)
{
    Side c = client_side(), d = direct_side();
    const Bytes value = counting(16, 0x55);
    CK_OBJECT_HANDLE ck = import_aes(c, value), dk = import_aes(d, value);
    Bytes iv = counting(16, 0x66);
    CK_MECHANISM pad{CKM_AES_CBC_PAD, iv.data(), iv.size()};
    Bytes data = counting(77, 1);
    auto parts = [&](const Side &s, CK_OBJECT_HANDLE key) {
        Bytes out;
        CK_MECHANISM m = pad;
        EXPECT_EQ(s.p11->C_EncryptInit(s.session, &m, key), CKR_OK) << s.name;
        // Feeds 77 bytes as 20, 20, 20 and 17. None is a multiple of 16, so softoken has to carry
        // a partial block from one call to the next.
        for (size_t at = 0; at < data.size(); at += 20) {
            CK_BYTE piece[64];
            // Set anew on every pass, because the call replaces the buffer's size with the number
            // of bytes it wrote.
            CK_ULONG n = sizeof piece;
            EXPECT_EQ(s.p11->C_EncryptUpdate(s.session, data.data() + at, std::min<size_t>(20, data.size() - at),
                                             piece, &n),
                      CKR_OK)
                << s.name;
            // An update may give more or fewer bytes than it took, so `n` decides what is
            // appended.
            out.insert(out.end(), piece, piece + n);
        }
        CK_BYTE last[32];
        CK_ULONG n = sizeof last;
        EXPECT_EQ(s.p11->C_EncryptFinal(s.session, last, &n), CKR_OK) << s.name;
        out.insert(out.end(), last, last + n);
        return out;
    };
    Bytes through = parts(c, ck);
    // 77 bytes are padded to the next multiple of 16, which is 80; the last three bytes before
    // encryption are padding.
    EXPECT_EQ(through.size(), 80u);
    EXPECT_EQ(through, parts(d, dk));
    CK_RV rv;
    // The code is not checked separately: on failure encrypt() returns no bytes, which cannot
    // equal the 80 expected.
    EXPECT_EQ(encrypt(d, pad, dk, data, &rv), through) << "one-shot directly";
}

/* Without its string softoken refuses to initialise, and the daemon says
 * which setting gives it. */
TEST(SoftokenWithoutItsString, DaemonStopsWithAHintThatNamesTheSetting)
{
    if (!*trv_test::softoken_module())
        GTEST_SKIP() << "NSS's softoken (libsoftokn3.so, package libnss3) is not installed";
    // Declared before the daemon and so destroyed after it, as the daemon's socket setting names
    // this directory.
    TempDir dir;
    trv_test::DaemonProcess daemon(dir.path());
    // The environment passed here holds the socket setting and no module arguments, which is the
    // condition under test.
    ASSERT_TRUE(daemon.start({trv_test::softoken_module()}, {{"PKCS11_DAEMON_SOCKET", dir.path()}}));
    // Both a daemon that is still running (an empty optional) and one that exits with another
    // status fail this comparison.
    EXPECT_EQ(daemon.wait_exit(10000), std::optional<int>(1));
    std::string err = daemon.stderr_text();
    // Matches the message to the end of its line, with the numeric code and its name, so changing
    // the daemon's wording or number format breaks this test.
    EXPECT_NE(err.find(std::string("couldn't initialize module: ") + trv_test::softoken_module() +
                       ": 0x00000007 (CKR_ARGUMENTS_BAD)\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("hint: the module may need a configuration string at C_Initialize; give it in "
                       "PKCS11_DAEMON_MODULE_ARGS"),
              std::string::npos)
        << err;
}

} // namespace
