/*
 * Turns PKCS #11 parameter structures that hold pointers into a flat byte string and back, driven
 * by two constant tables that describe a structure field by field. The public functions look up a
 * row by mechanism type, in the table for operation parameters or the one for message parameters,
 * and hand it to flatten or unflatten. Both walk the row's fields in the same order, so the rows
 * are the wire format. A message parameter makes a round trip: flatten, unflatten, the module's
 * call, write_back, then read_back, where the last two visit just the in-out buffers. No state is
 * kept between calls.
 */
#include "mechparam.h"

#include <stddef.h>

namespace {

/* How one field of a parameter structure travels. */
enum class Field : unsigned char {
    Ulong, /* CK_ULONG at `at`: 8 bytes big-endian */
    Array, /* pointer at `at`, its CK_ULONG length at `len`: a byte array */
    Bool,  /* CK_BBOOL at `at`: one byte */
    Fixed, /* `len` bytes held in the structure at `at` */
    /* A buffer the module may write into (a message parameter's IV, nonce
     * or tag): its bytes travel to the daemon as a byte array, and back
     * after the call.  Its length: */
    Inout,      /* the CK_ULONG at `len`, set from the array's length */
    InoutBits,  /* the CK_ULONG at `len` in bits, rounded up to bytes; that
                 * field travels on its own */
    InoutFixed, /* `len` bytes */
};

// The meaning of `len` depends on `kind`. For Array, Inout and InoutBits it is the offset of the
// length member; for Fixed and InoutFixed it is a byte count; Ulong and Bool leave it 0.
struct FieldLayout {
    Field kind;
    size_t at;
    size_t len;
};

// `n_fields` is counted by hand. Unused entries of `fields` are zero, which reads as a Ulong at
// offset 0, so a count too high would send the structure's first bytes again, and one too low
// would drop the last fields. The capacity of 8 is also that of `arrived` in unflatten; raise both
// together.
struct MechLayout {
    CK_MECHANISM_TYPE type;
    size_t size; /* sizeof the structure */
    FieldLayout fields[8];
    int n_fields;
};

#define U(s, f) {Field::Ulong, offsetof(s, f), 0}
#define A(s, p, l) {Field::Array, offsetof(s, p), offsetof(s, l)}
#define B(s, f) {Field::Bool, offsetof(s, f), 0}
// The null pointer is never followed: sizeof does not evaluate its operand, it just takes the
// member's type.
#define F(s, f) {Field::Fixed, offsetof(s, f), sizeof(((s *)nullptr)->f)}
#define IO(s, p, l) {Field::Inout, offsetof(s, p), offsetof(s, l)}
// `len` is the offset of a count in bits. The row must also list that member as a U field, because
// the array does not carry it.
#define IO_BITS(s, p, bits) {Field::InoutBits, offsetof(s, p), offsetof(s, bits)}
#define IO_FIXED(s, p, n) {Field::InoutFixed, offsetof(s, p), n}

// The order of fields in a row is their order on the wire, so changing a row changes the protocol
// for client and daemon alike. It need not be the structure's own order, since offsets come from
// member names. An A entry covers both the pointer and its length member; the length needs no U
// entry.
constexpr MechLayout mech_layouts[] = {
    {CKM_AES_GCM, sizeof(CK_GCM_PARAMS),
     {A(CK_GCM_PARAMS, pIv, ulIvLen), U(CK_GCM_PARAMS, ulIvBits), A(CK_GCM_PARAMS, pAAD, ulAADLen),
      U(CK_GCM_PARAMS, ulTagBits)},
     4},
    {CKM_AES_CCM, sizeof(CK_CCM_PARAMS),
     {U(CK_CCM_PARAMS, ulDataLen), A(CK_CCM_PARAMS, pNonce, ulNonceLen), A(CK_CCM_PARAMS, pAAD, ulAADLen),
      U(CK_CCM_PARAMS, ulMACLen)},
     4},
    {CKM_RSA_PKCS_OAEP, sizeof(CK_RSA_PKCS_OAEP_PARAMS),
     {U(CK_RSA_PKCS_OAEP_PARAMS, hashAlg), U(CK_RSA_PKCS_OAEP_PARAMS, mgf), U(CK_RSA_PKCS_OAEP_PARAMS, source),
      A(CK_RSA_PKCS_OAEP_PARAMS, pSourceData, ulSourceDataLen)},
     4},
    {CKM_ECDH1_DERIVE, sizeof(CK_ECDH1_DERIVE_PARAMS),
     {U(CK_ECDH1_DERIVE_PARAMS, kdf), A(CK_ECDH1_DERIVE_PARAMS, pSharedData, ulSharedDataLen),
      A(CK_ECDH1_DERIVE_PARAMS, pPublicData, ulPublicDataLen)},
     3},
    {CKM_ECDH1_COFACTOR_DERIVE, sizeof(CK_ECDH1_DERIVE_PARAMS),
     {U(CK_ECDH1_DERIVE_PARAMS, kdf), A(CK_ECDH1_DERIVE_PARAMS, pSharedData, ulSharedDataLen),
      A(CK_ECDH1_DERIVE_PARAMS, pPublicData, ulPublicDataLen)},
     3},
    {CKM_CONCATENATE_BASE_AND_DATA, sizeof(CK_KEY_DERIVATION_STRING_DATA),
     {A(CK_KEY_DERIVATION_STRING_DATA, pData, ulLen)}, 1},
    {CKM_CONCATENATE_DATA_AND_BASE, sizeof(CK_KEY_DERIVATION_STRING_DATA),
     {A(CK_KEY_DERIVATION_STRING_DATA, pData, ulLen)}, 1},
    {CKM_XOR_BASE_AND_DATA, sizeof(CK_KEY_DERIVATION_STRING_DATA),
     {A(CK_KEY_DERIVATION_STRING_DATA, pData, ulLen)}, 1},
    {CKM_DES_ECB_ENCRYPT_DATA, sizeof(CK_KEY_DERIVATION_STRING_DATA),
     {A(CK_KEY_DERIVATION_STRING_DATA, pData, ulLen)}, 1},
    {CKM_DES3_ECB_ENCRYPT_DATA, sizeof(CK_KEY_DERIVATION_STRING_DATA),
     {A(CK_KEY_DERIVATION_STRING_DATA, pData, ulLen)}, 1},
    {CKM_AES_ECB_ENCRYPT_DATA, sizeof(CK_KEY_DERIVATION_STRING_DATA),
     {A(CK_KEY_DERIVATION_STRING_DATA, pData, ulLen)}, 1},
    {CKM_AES_CBC_ENCRYPT_DATA, sizeof(CK_AES_CBC_ENCRYPT_DATA_PARAMS),
     {F(CK_AES_CBC_ENCRYPT_DATA_PARAMS, iv), A(CK_AES_CBC_ENCRYPT_DATA_PARAMS, pData, length)}, 2},
    {CKM_DES3_CBC_ENCRYPT_DATA, sizeof(CK_DES_CBC_ENCRYPT_DATA_PARAMS),
     {F(CK_DES_CBC_ENCRYPT_DATA_PARAMS, iv), A(CK_DES_CBC_ENCRYPT_DATA_PARAMS, pData, length)}, 2},
    {CKM_EDDSA, sizeof(CK_EDDSA_PARAMS),
     {B(CK_EDDSA_PARAMS, phFlag), A(CK_EDDSA_PARAMS, pContextData, ulContextDataLen)}, 2},
    {CKM_HKDF_DERIVE, sizeof(CK_HKDF_PARAMS),
     {B(CK_HKDF_PARAMS, bExtract), B(CK_HKDF_PARAMS, bExpand), U(CK_HKDF_PARAMS, prfHashMechanism),
      U(CK_HKDF_PARAMS, ulSaltType), A(CK_HKDF_PARAMS, pSalt, ulSaltLen), U(CK_HKDF_PARAMS, hSaltKey),
      A(CK_HKDF_PARAMS, pInfo, ulInfoLen)},
     7},
    {CKM_HKDF_DATA, sizeof(CK_HKDF_PARAMS),
     {B(CK_HKDF_PARAMS, bExtract), B(CK_HKDF_PARAMS, bExpand), U(CK_HKDF_PARAMS, prfHashMechanism),
      U(CK_HKDF_PARAMS, ulSaltType), A(CK_HKDF_PARAMS, pSalt, ulSaltLen), U(CK_HKDF_PARAMS, hSaltKey),
      A(CK_HKDF_PARAMS, pInfo, ulInfoLen)},
     7},
};

/* The parameters of each message of a message-based operation, by the
 * operation's mechanism.  The module writes a generated IV or nonce and
 * an encryption's tag into their buffers. */
constexpr MechLayout message_layouts[] = {
    {CKM_AES_GCM, sizeof(CK_GCM_MESSAGE_PARAMS),
     {IO(CK_GCM_MESSAGE_PARAMS, pIv, ulIvLen), U(CK_GCM_MESSAGE_PARAMS, ulIvFixedBits),
      U(CK_GCM_MESSAGE_PARAMS, ivGenerator), IO_BITS(CK_GCM_MESSAGE_PARAMS, pTag, ulTagBits),
      U(CK_GCM_MESSAGE_PARAMS, ulTagBits)},
     5},
    {CKM_AES_CCM, sizeof(CK_CCM_MESSAGE_PARAMS),
     {U(CK_CCM_MESSAGE_PARAMS, ulDataLen), IO(CK_CCM_MESSAGE_PARAMS, pNonce, ulNonceLen),
      U(CK_CCM_MESSAGE_PARAMS, ulNonceFixedBits), U(CK_CCM_MESSAGE_PARAMS, nonceGenerator),
      IO(CK_CCM_MESSAGE_PARAMS, pMAC, ulMACLen)},
     5},
    /* Poly1305's tag is 16 bytes. */
    {CKM_CHACHA20_POLY1305, sizeof(CK_SALSA20_CHACHA20_POLY1305_MSG_PARAMS),
     {IO(CK_SALSA20_CHACHA20_POLY1305_MSG_PARAMS, pNonce, ulNonceLen),
      IO_FIXED(CK_SALSA20_CHACHA20_POLY1305_MSG_PARAMS, pTag, 16)},
     2},
    {CKM_SALSA20_POLY1305, sizeof(CK_SALSA20_CHACHA20_POLY1305_MSG_PARAMS),
     {IO(CK_SALSA20_CHACHA20_POLY1305_MSG_PARAMS, pNonce, ulNonceLen),
      IO_FIXED(CK_SALSA20_CHACHA20_POLY1305_MSG_PARAMS, pTag, 16)},
     2},
};

#undef U
#undef A
#undef B
#undef F
#undef IO
#undef IO_BITS
#undef IO_FIXED

// Taking the array by reference lets N be deduced, so one search serves both tables whatever their
// number of rows.
template <size_t N> const MechLayout *find_in(const MechLayout (&layouts)[N], CK_MECHANISM_TYPE type)
{
    for (const MechLayout &layout : layouts)
        if (layout.type == type)
            return &layout;
    return nullptr;
}

const MechLayout *find_layout(CK_MECHANISM_TYPE type)
{
    return find_in(mech_layouts, type);
}

// CKM_AES_GCM and CKM_AES_CCM are in both tables with different structures: CK_GCM_PARAMS to start
// an operation, CK_GCM_MESSAGE_PARAMS for a message. The wrong lookup would apply offsets of the
// wrong structure.
const MechLayout *find_message_layout(CK_MECHANISM_TYPE type)
{
    return find_in(message_layouts, type);
}

// Decides which buffers unflatten copies and which ones write_back and read_back visit. A new
// in-out kind has to be added here, or its bytes would not come back to the client.
bool is_inout(Field kind)
{
    return kind == Field::Inout || kind == Field::InoutBits || kind == Field::InoutFixed;
}

// Copies with memcpy because the row gives just an offset, not a typed member. T must be the
// member's exact type, as nothing else fixes how many bytes are read.
template <typename T> T load(const void *base, size_t at)
{
    T value;
    memcpy(&value, static_cast<const unsigned char *>(base) + at, sizeof(T));
    return value;
}

// Callers name T explicitly. Storing a uint32_t length with a deduced T would write 4 bytes and
// leave half of an 8-byte CK_ULONG untouched.
template <typename T> void store(void *base, size_t at, T value)
{
    memcpy(static_cast<unsigned char *>(base) + at, &value, sizeof(T));
}

/* Reads flattened fields from bytes the caller holds, bounded by their end. */
struct Reader {
    const unsigned char *at;
    const unsigned char *end;

    // Hands out a pointer into the source bytes without copying. On failure neither the position
    // nor `*out` changes.
    bool take(size_t n, const unsigned char **out)
    {
        // Compares with what is left instead of computing `at + n`, which for a huge `n` would
        // pass the end of the buffer or wrap.
        if ((size_t)(end - at) < n)
            return false;
        *out = at;
        at += n;
        return true;
    }
    bool u32(uint32_t *value)
    {
        const unsigned char *p;
        if (!take(4, &p))
            return false;
        *value = nib_buffer_decode_uint32(p);
        return true;
    }
    // The high half comes first: the bytes 00 00 00 01 00 00 00 02 give high 1 and low 2, so
    // 0x100000002. If just the high half is there, its 4 bytes stay consumed, so a caller has to
    // stop on failure.
    bool u64(uint64_t *value)
    {
        uint32_t high, low;
        if (!u32(&high) || !u32(&low))
            return false;
        *value = ((uint64_t)high << 32) | low;
        return true;
    }
};

} // namespace

namespace {

/* The bytes an in-out buffer of `param` holds, by its field's rule. */
CK_ULONG inout_length(const FieldLayout &f, const void *param)
{
    switch (f.kind) {
    case Field::Inout:
        return load<CK_ULONG>(param, f.len);
    case Field::InoutBits:
        // Rounds up to whole bytes: 128 bits give 135 / 8 = 16 bytes, and 100 bits give 107 / 8 =
        // 13.
        return (load<CK_ULONG>(param, f.len) + 7) / 8;
    // InoutFixed: `len` is the byte count itself. Callers pass in-out kinds alone, so no other
    // kind arrives here.
    default:
        return f.len;
    }
}

// Appends the fields in row order. An error can come after some fields were appended, so on any
// result but CKR_OK the caller must discard what `out` holds.
CK_RV flatten(const MechLayout *layout, const void *param, CK_ULONG len, NibBuffer *out)
{
    // The exact size makes the offsets of the row valid for `param`. A mechanism without a row
    // arrives as a null `layout` and ends here too.
    if (!layout || !param || len != layout->size)
        return CKR_MECHANISM_PARAM_INVALID;
    for (int i = 0; i < layout->n_fields; ++i) {
        const FieldLayout &f = layout->fields[i];
        switch (f.kind) {
        case Field::Ulong:
            // Sent as 64 bits whatever the width of CK_ULONG here, so hosts of different widths
            // share one form.
            nib_buffer_add_uint64(out, load<CK_ULONG>(param, f.at));
            break;
        case Field::Bool:
            nib_buffer_add_byte(out, load<CK_BBOOL>(param, f.at));
            break;
        case Field::Fixed:
            nib_buffer_append(out, static_cast<const unsigned char *>(param) + f.at, (uint32_t)f.len);
            break;
        case Field::Array:
        case Field::Inout:
        case Field::InoutBits:
        case Field::InoutFixed: {
            const unsigned char *data = load<const unsigned char *>(param, f.at);
            CK_ULONG n = f.kind == Field::Array ? load<CK_ULONG>(param, f.len) : inout_length(f, param);
            // Must come before the cast to uint32_t below, which would cut a larger length short.
            // A null pointer is exempt because it goes out as the absent array, without its
            // length.
            if (data && n > NIB_BUFFER_MAX_ARRAY)
                return CKR_MECHANISM_PARAM_INVALID;
            nib_buffer_add_byte_array(out, data, (uint32_t)n);
            break;
        }
        }
    }
    // The calls that append are not checked one by one; a failure in any of them is picked up
    // here.
    return nib_buffer_failed(out) ? CKR_HOST_MEMORY : CKR_OK;
}

// Array pointers in the result aim into `bytes`, so `bytes` must outlive the structure. Nothing is
// freed on an error path: memory from `alloc` belongs to whoever owns `ctx`. `*param` and
// `*param_len` are set on success alone.
CK_RV unflatten(const MechLayout *layout, const unsigned char *bytes, uint32_t len, TrvMechParamAlloc alloc,
                void *ctx, void **param, CK_ULONG *param_len)
{
    if (!layout || !bytes)
        return CKR_MECHANISM_PARAM_INVALID;
    void *st = alloc(ctx, layout->size);
    if (!st)
        return CKR_DEVICE_MEMORY;
    // Bytes that no field covers, such as the padding after bExpand in CK_HKDF_PARAMS, reach the
    // module as zero instead of leftover memory.
    memset(st, 0, layout->size);

    Reader in{bytes, bytes + len};
    /* The lengths in-out buffers arrived with, checked against their
     * rules once every field is in. */
    uint32_t arrived[8] = {};
    for (int i = 0; i < layout->n_fields; ++i) {
        const FieldLayout &f = layout->fields[i];
        switch (f.kind) {
        case Field::Ulong: {
            uint64_t value;
            if (!in.u64(&value))
                return CKR_MECHANISM_PARAM_INVALID;
            store<CK_ULONG>(st, f.at, (CK_ULONG)value);
            break;
        }
        case Field::Bool: {
            const unsigned char *p;
            if (!in.take(1, &p))
                return CKR_MECHANISM_PARAM_INVALID;
            store<CK_BBOOL>(st, f.at, *p);
            break;
        }
        case Field::Fixed: {
            const unsigned char *p;
            if (!in.take(f.len, &p))
                return CKR_MECHANISM_PARAM_INVALID;
            memcpy(static_cast<unsigned char *>(st) + f.at, p, f.len);
            break;
        }
        case Field::Array:
        case Field::Inout:
        case Field::InoutBits:
        case Field::InoutFixed: {
            uint32_t n;
            if (!in.u32(&n))
                return CKR_MECHANISM_PARAM_INVALID;
            const unsigned char *data = nullptr;
            // The absent marker is a length value with no bytes behind it, so it is tested before
            // the limit. It keeps null and empty apart: absent gives a null pointer, a sent length
            // of 0 gives a non-null pointer with length 0.
            if (n == NIB_BUFFER_ABSENT_ARRAY) {
                n = 0;
            } else if (n > NIB_BUFFER_MAX_ARRAY || !in.take(n, &data)) {
                return CKR_MECHANISM_PARAM_INVALID;
            }
            unsigned char *at = const_cast<unsigned char *>(data);
            /* The module may write into an in-out buffer: it gets a copy
             * of its own, which the answer sends back. */
            if (data && is_inout(f.kind)) {
                // Asks for at least one byte, so that an empty buffer still gets a pointer of its
                // own and does not turn into an absent one.
                at = static_cast<unsigned char *>(alloc(ctx, n ? n : 1));
                if (!at)
                    return CKR_DEVICE_MEMORY;
                memcpy(at, data, n);
            }
            store<unsigned char *>(st, f.at, at);
            // The other two kinds must not be stored. InoutBits has its bit count in a separate
            // field, and the `len` of InoutFixed is no offset: for the Poly1305 tag it is 16,
            // which with 8-byte pointers is where pTag itself lies.
            if (f.kind == Field::Array || f.kind == Field::Inout)
                store<CK_ULONG>(st, f.len, n);
            arrived[i] = n;
            break;
        }
        }
    }
    // Leftover bytes mean the sender used a different layout, so the values read may not be what
    // they seem.
    if (in.at != in.end)
        return CKR_MECHANISM_PARAM_INVALID;
    for (int i = 0; i < layout->n_fields; ++i) {
        const FieldLayout &f = layout->fields[i];
        // Needs a second pass because the bit count can come after its buffer: in the GCM message
        // row pTag precedes ulTagBits. With ulTagBits 128 the tag must have arrived with 16 bytes;
        // a 12-byte copy would let the module write past its end. Null buffers have nothing to
        // check.
        if ((f.kind == Field::InoutBits || f.kind == Field::InoutFixed) && load<unsigned char *>(st, f.at) &&
            arrived[i] != inout_length(f, st))
            return CKR_MECHANISM_PARAM_INVALID;
    }
    *param = st;
    *param_len = layout->size;
    return CKR_OK;
}

} // namespace

int trv_mech_param_is_flattened(CK_MECHANISM_TYPE type)
{
    return find_layout(type) != nullptr;
}

CK_RV trv_mech_param_flatten(CK_MECHANISM_TYPE type, const void *param, CK_ULONG len, NibBuffer *out)
{
    return flatten(find_layout(type), param, len, out);
}

CK_RV trv_mech_param_unflatten(CK_MECHANISM_TYPE type, const unsigned char *bytes, uint32_t len,
                               TrvMechParamAlloc alloc, void *ctx, void **param, CK_ULONG *param_len)
{
    return unflatten(find_layout(type), bytes, len, alloc, ctx, param, param_len);
}

int trv_msg_param_is_flattened(CK_MECHANISM_TYPE type)
{
    return find_message_layout(type) != nullptr;
}

CK_RV trv_msg_param_flatten(CK_MECHANISM_TYPE type, const void *param, CK_ULONG len, NibBuffer *out)
{
    return flatten(find_message_layout(type), param, len, out);
}

CK_RV trv_msg_param_unflatten(CK_MECHANISM_TYPE type, const unsigned char *bytes, uint32_t len,
                              TrvMechParamAlloc alloc, void *ctx, void **param, CK_ULONG *param_len)
{
    return unflatten(find_message_layout(type), bytes, len, alloc, ctx, param, param_len);
}

// Run after the module's call on the structure unflatten built, so it picks up what the module
// wrote into the copies. Just the arrays go out, in row order: for GCM the IV, then the tag.
CK_RV trv_msg_param_write_back(CK_MECHANISM_TYPE type, const void *param, NibBuffer *out)
{
    const MechLayout *layout = find_message_layout(type);
    TRV_ASSERT(layout && param);
    for (int i = 0; i < layout->n_fields; ++i) {
        const FieldLayout &f = layout->fields[i];
        if (is_inout(f.kind))
            nib_buffer_add_byte_array(out, load<const unsigned char *>(param, f.at),
                                      (uint32_t)inout_length(f, param));
    }
    // The daemon is what ran out of memory here, hence the device code where flatten reports
    // CKR_HOST_MEMORY.
    return nib_buffer_failed(out) ? CKR_DEVICE_MEMORY : CKR_OK;
}

// Walks the same row as write_back and skips the same fields, so the arrays pair up without names
// or tags. `param` must be the structure that was flattened, with its lengths unchanged. Buffers
// are filled one at a time, so an error in a later field leaves earlier ones already overwritten.
CK_RV trv_msg_param_read_back(CK_MECHANISM_TYPE type, void *param, CK_ULONG len, const unsigned char *bytes,
                              uint32_t n)
{
    const MechLayout *layout = find_message_layout(type);
    if (!layout || !param || len != layout->size)
        return CKR_DEVICE_ERROR;
    Reader in{bytes, bytes + n};
    for (int i = 0; i < layout->n_fields; ++i) {
        const FieldLayout &f = layout->fields[i];
        if (!is_inout(f.kind))
            continue;
        uint32_t got;
        if (!in.u32(&got))
            return CKR_DEVICE_ERROR;
        unsigned char *dest = load<unsigned char *>(param, f.at);
        // An absent array is accepted just where the application's pointer is null as well.
        if (got == NIB_BUFFER_ABSENT_ARRAY) {
            if (dest)
                return CKR_DEVICE_ERROR;
            continue;
        }
        /* Exactly the bytes the application's buffer holds, never more. */
        const unsigned char *data;
        // The length is compared before any bytes are taken: with ulTagBits 128 an array of 16
        // passes, while 12 or 17 is an error and nothing is copied for that field.
        if (!dest || got != inout_length(f, param) || !in.take(got, &data))
            return CKR_DEVICE_ERROR;
        if (got)
            memcpy(dest, data, got);
    }
    return in.at == in.end ? CKR_OK : CKR_DEVICE_ERROR;
}

// No mechanism listed here has a row in mech_layouts. Whoever adds a row for one must take its
// case out, or the two answers contradict each other.
int trv_mech_param_refused(CK_MECHANISM_TYPE type)
{
    switch (type) {
    /* password-based derivation and encryption */
    case CKM_PKCS5_PBKD2:
    case CKM_PBE_MD2_DES_CBC:
    case CKM_PBE_MD5_DES_CBC:
    case CKM_PBE_MD5_CAST_CBC:
    case CKM_PBE_MD5_CAST3_CBC:
    case CKM_PBE_MD5_CAST128_CBC:
    case CKM_PBE_SHA1_CAST128_CBC:
    case CKM_PBE_SHA1_RC4_128:
    case CKM_PBE_SHA1_RC4_40:
    case CKM_PBE_SHA1_DES3_EDE_CBC:
    case CKM_PBE_SHA1_DES2_EDE_CBC:
    case CKM_PBE_SHA1_RC2_128_CBC:
    case CKM_PBE_SHA1_RC2_40_CBC:
    case CKM_PBA_SHA1_WITH_SHA1_HMAC:
    /* SSL, TLS and WTLS key derivation */
    case CKM_SSL3_PRE_MASTER_KEY_GEN:
    case CKM_SSL3_MASTER_KEY_DERIVE:
    case CKM_SSL3_KEY_AND_MAC_DERIVE:
    case CKM_SSL3_MASTER_KEY_DERIVE_DH:
    case CKM_TLS_PRE_MASTER_KEY_GEN:
    case CKM_TLS_MASTER_KEY_DERIVE:
    case CKM_TLS_KEY_AND_MAC_DERIVE:
    case CKM_TLS_MASTER_KEY_DERIVE_DH:
    case CKM_TLS_PRF:
    case CKM_TLS12_MASTER_KEY_DERIVE:
    case CKM_TLS12_KEY_AND_MAC_DERIVE:
    case CKM_TLS12_MASTER_KEY_DERIVE_DH:
    case CKM_TLS12_KEY_SAFE_DERIVE:
    case CKM_TLS12_KDF:
    case CKM_TLS_KDF:
    case CKM_WTLS_PRE_MASTER_KEY_GEN:
    case CKM_WTLS_MASTER_KEY_DERIVE:
    case CKM_WTLS_MASTER_KEY_DERIVE_DH_ECC:
    case CKM_WTLS_PRF:
    case CKM_WTLS_SERVER_KEY_AND_MAC_DERIVE:
    case CKM_WTLS_CLIENT_KEY_AND_MAC_DERIVE:
    /* other key agreement and derivation with pointer-holding parameters */
    case CKM_X9_42_DH_DERIVE:
    case CKM_X9_42_DH_HYBRID_DERIVE:
    case CKM_X9_42_MQV_DERIVE:
    case CKM_ECMQV_DERIVE:
    case CKM_KEA_KEY_DERIVE:
    case CKM_GOSTR3410_DERIVE:
    case CKM_GOSTR3410_KEY_WRAP:
    // Refused although the DES3 and AES forms have rows above: the choice goes by mechanism, not
    // by the kind of structure.
    case CKM_DES_CBC_ENCRYPT_DATA:
    case CKM_ARIA_CBC_ENCRYPT_DATA:
    case CKM_SEED_CBC_ENCRYPT_DATA:
    case CKM_CAMELLIA_CBC_ENCRYPT_DATA:
    case CKM_KIP_DERIVE:
    case CKM_KIP_WRAP:
    case CKM_KIP_MAC:
    case CKM_CMS_SIG:
    case CKM_KEY_WRAP_SET_OAEP:
    case CKM_ECDH_AES_KEY_WRAP:
    case CKM_RSA_AES_KEY_WRAP:
    case CKM_SKIPJACK_PRIVATE_WRAP:
    case CKM_SKIPJACK_RELAYX:
        return 1;
    // Zero covers flattened mechanisms as well as those sent raw, so a caller also needs
    // trv_mech_param_is_flattened to tell them apart.
    default:
        return 0;
    }
}
