/*
 * The RPC layer's shared definitions: the call table with its signatures,
 * the message record and its codec and the attribute-type predicates.  The
 * daemon, the client module and the tests all speak the protocol through
 * this header.
 */
#ifndef TRV_RPC_H
#define TRV_RPC_H

#include "trv-pkcs11.h"
#include "nib-buffer.h"
#include "trv-assert.h"
#include "trv-log.h"

#include <stdarg.h>
#include <sys/uio.h>

#include <initializer_list>

/* ---------------------------------------------------------------- calls */

#define TRV_RPC_CALL_ERROR 0
/* Call ids 1 to 67 carry the 2.40 functions; 68 to 89 the functions PKCS
 * #11 3.0 adds, which a client sends only to a daemon that said it knows
 * them (see the handshake's extension below). */
#define TRV_RPC_CALL_MAX 90
#define TRV_RPC_CALL_FIRST_V3 68
#define TRV_RPC_REQUEST 1
#define TRV_RPC_RESPONSE 2

/* A request frame's message may be at most this long; anything above ends
 * the connection. */
#define TRV_RPC_MAX_REQUEST 0x0FFFFFFEU

/* The string a client's C_Initialize carries to prove it speaks this
 * protocol (41 bytes, sent without a terminating zero). */
#define TRV_RPC_HANDSHAKE "PRIVATE-QUELLMARVISTO-PKCS11-PROTOCOL-V-1"
#define TRV_RPC_HANDSHAKE_LEN 41

typedef struct TrvRpcCall {
    int32_t call_id;
    const char *name;
    const char *request;
    const char *response;
} TrvRpcCall;

/* The carried PKCS #11 functions of 2.40 in call id order (ids 1 to 67). */
#define TRV_RPC_FUNCTIONS_2(X) \
    X(C_Initialize) \
    X(C_Finalize) \
    X(C_GetInfo) \
    X(C_GetSlotList) \
    X(C_GetSlotInfo) \
    X(C_GetTokenInfo) \
    X(C_GetMechanismList) \
    X(C_GetMechanismInfo) \
    X(C_InitToken) \
    X(C_WaitForSlotEvent) \
    X(C_OpenSession) \
    X(C_CloseSession) \
    X(C_CloseAllSessions) \
    X(C_GetFunctionStatus) \
    X(C_CancelFunction) \
    X(C_GetSessionInfo) \
    X(C_InitPIN) \
    X(C_SetPIN) \
    X(C_GetOperationState) \
    X(C_SetOperationState) \
    X(C_Login) \
    X(C_Logout) \
    X(C_CreateObject) \
    X(C_CopyObject) \
    X(C_DestroyObject) \
    X(C_GetObjectSize) \
    X(C_GetAttributeValue) \
    X(C_SetAttributeValue) \
    X(C_FindObjectsInit) \
    X(C_FindObjects) \
    X(C_FindObjectsFinal) \
    X(C_EncryptInit) \
    X(C_Encrypt) \
    X(C_EncryptUpdate) \
    X(C_EncryptFinal) \
    X(C_DecryptInit) \
    X(C_Decrypt) \
    X(C_DecryptUpdate) \
    X(C_DecryptFinal) \
    X(C_DigestInit) \
    X(C_Digest) \
    X(C_DigestUpdate) \
    X(C_DigestKey) \
    X(C_DigestFinal) \
    X(C_SignInit) \
    X(C_Sign) \
    X(C_SignUpdate) \
    X(C_SignFinal) \
    X(C_SignRecoverInit) \
    X(C_SignRecover) \
    X(C_VerifyInit) \
    X(C_Verify) \
    X(C_VerifyUpdate) \
    X(C_VerifyFinal) \
    X(C_VerifyRecoverInit) \
    X(C_VerifyRecover) \
    X(C_DigestEncryptUpdate) \
    X(C_DecryptDigestUpdate) \
    X(C_SignEncryptUpdate) \
    X(C_DecryptVerifyUpdate) \
    X(C_GenerateKey) \
    X(C_GenerateKeyPair) \
    X(C_WrapKey) \
    X(C_UnwrapKey) \
    X(C_DeriveKey) \
    X(C_SeedRandom) \
    X(C_GenerateRandom)

/* The functions of 3.0 (ids 68 to 89); C_GetInterfaceList and
 * C_GetInterface, like C_GetFunctionList, are not carried. */
#define TRV_RPC_FUNCTIONS_3(X) \
    X(C_LoginUser) \
    X(C_SessionCancel) \
    X(C_MessageEncryptInit) \
    X(C_EncryptMessage) \
    X(C_EncryptMessageBegin) \
    X(C_EncryptMessageNext) \
    X(C_MessageEncryptFinal) \
    X(C_MessageDecryptInit) \
    X(C_DecryptMessage) \
    X(C_DecryptMessageBegin) \
    X(C_DecryptMessageNext) \
    X(C_MessageDecryptFinal) \
    X(C_MessageSignInit) \
    X(C_SignMessage) \
    X(C_SignMessageBegin) \
    X(C_SignMessageNext) \
    X(C_MessageSignFinal) \
    X(C_MessageVerifyInit) \
    X(C_VerifyMessage) \
    X(C_VerifyMessageBegin) \
    X(C_VerifyMessageNext) \
    X(C_MessageVerifyFinal)

/* Every carried function, in call id order. */
#define TRV_RPC_FUNCTIONS(X) TRV_RPC_FUNCTIONS_2(X) TRV_RPC_FUNCTIONS_3(X)

/* Call ids by PKCS #11 function name, for code that builds requests. */
enum TrvRpcCallId {
    TRV_RPC_CALL_BEFORE_FIRST = 0,
#define TRV_RPC_CALL_ID(name) TRV_RPC_CALL_##name,
    TRV_RPC_FUNCTIONS(TRV_RPC_CALL_ID)
#undef TRV_RPC_CALL_ID
};

inline constexpr TrvRpcCall trv_rpc_calls[TRV_RPC_CALL_MAX] = {
    {0, "ERROR", nullptr, nullptr},
    {1, "C_Initialize", "ay", ""},
    {2, "C_Finalize", "", ""},
    {3, "C_GetInfo", "", "vsusv"},
    {4, "C_GetSlotList", "yfu", "au"},
    {5, "C_GetSlotInfo", "u", "ssuvv"},
    {6, "C_GetTokenInfo", "u", "ssssuuuuuuuuuuuvvs"},
    {7, "C_GetMechanismList", "ufu", "au"},
    {8, "C_GetMechanismInfo", "uu", "uuu"},
    {9, "C_InitToken", "uayz", ""},
    {10, "C_WaitForSlotEvent", "u", "u"},
    {11, "C_OpenSession", "uu", "u"},
    {12, "C_CloseSession", "u", ""},
    {13, "C_CloseAllSessions", "u", ""},
    {14, "C_GetFunctionStatus", "u", ""},
    {15, "C_CancelFunction", "u", ""},
    {16, "C_GetSessionInfo", "u", "uuuu"},
    {17, "C_InitPIN", "uay", ""},
    {18, "C_SetPIN", "uayay", ""},
    {19, "C_GetOperationState", "ufy", "ay"},
    {20, "C_SetOperationState", "uayuu", ""},
    {21, "C_Login", "uuay", ""},
    {22, "C_Logout", "u", ""},
    {23, "C_CreateObject", "uaA", "u"},
    {24, "C_CopyObject", "uuaA", "u"},
    {25, "C_DestroyObject", "uu", ""},
    {26, "C_GetObjectSize", "uu", "u"},
    {27, "C_GetAttributeValue", "uufA", "aAu"},
    {28, "C_SetAttributeValue", "uuaA", ""},
    {29, "C_FindObjectsInit", "uaA", ""},
    {30, "C_FindObjects", "ufu", "au"},
    {31, "C_FindObjectsFinal", "u", ""},
    {32, "C_EncryptInit", "uMu", ""},
    {33, "C_Encrypt", "uayfy", "ay"},
    {34, "C_EncryptUpdate", "uayfy", "ay"},
    {35, "C_EncryptFinal", "ufy", "ay"},
    {36, "C_DecryptInit", "uMu", ""},
    {37, "C_Decrypt", "uayfy", "ay"},
    {38, "C_DecryptUpdate", "uayfy", "ay"},
    {39, "C_DecryptFinal", "ufy", "ay"},
    {40, "C_DigestInit", "uM", ""},
    {41, "C_Digest", "uayfy", "ay"},
    {42, "C_DigestUpdate", "uay", ""},
    {43, "C_DigestKey", "uu", ""},
    {44, "C_DigestFinal", "ufy", "ay"},
    {45, "C_SignInit", "uMu", ""},
    {46, "C_Sign", "uayfy", "ay"},
    {47, "C_SignUpdate", "uay", ""},
    {48, "C_SignFinal", "ufy", "ay"},
    {49, "C_SignRecoverInit", "uMu", ""},
    {50, "C_SignRecover", "uayfy", "ay"},
    {51, "C_VerifyInit", "uMu", ""},
    {52, "C_Verify", "uayay", ""},
    {53, "C_VerifyUpdate", "uay", ""},
    {54, "C_VerifyFinal", "uay", ""},
    {55, "C_VerifyRecoverInit", "uMu", ""},
    {56, "C_VerifyRecover", "uayfy", "ay"},
    {57, "C_DigestEncryptUpdate", "uayfy", "ay"},
    {58, "C_DecryptDigestUpdate", "uayfy", "ay"},
    {59, "C_SignEncryptUpdate", "uayfy", "ay"},
    {60, "C_DecryptVerifyUpdate", "uayfy", "ay"},
    {61, "C_GenerateKey", "uMaA", "u"},
    {62, "C_GenerateKeyPair", "uMaAaA", "uu"},
    {63, "C_WrapKey", "uMuufy", "ay"},
    {64, "C_UnwrapKey", "uMuayaA", "u"},
    {65, "C_DeriveKey", "uMuaA", "u"},
    {66, "C_SeedRandom", "uay", ""},
    {67, "C_GenerateRandom", "ufy", "ay"},
    /* A message parameter travels as an "ay" both ways: in the request its
     * fields flattened (mechparam.h), in the response the bytes the
     * module wrote into its buffers (a generated IV, a tag), before the
     * call's own output. */
    {68, "C_LoginUser", "uuayay", ""},
    {69, "C_SessionCancel", "uu", ""},
    {70, "C_MessageEncryptInit", "uMu", ""},
    {71, "C_EncryptMessage", "uayayayfy", "ayay"},
    {72, "C_EncryptMessageBegin", "uayay", "ay"},
    {73, "C_EncryptMessageNext", "uayayfyu", "ayay"},
    {74, "C_MessageEncryptFinal", "u", ""},
    {75, "C_MessageDecryptInit", "uMu", ""},
    {76, "C_DecryptMessage", "uayayayfy", "ayay"},
    {77, "C_DecryptMessageBegin", "uayay", "ay"},
    {78, "C_DecryptMessageNext", "uayayfyu", "ayay"},
    {79, "C_MessageDecryptFinal", "u", ""},
    {80, "C_MessageSignInit", "uMu", ""},
    {81, "C_SignMessage", "uayayfy", "ayay"},
    {82, "C_SignMessageBegin", "uay", "ay"},
    /* "y": whether the application asked for the signature (the last
     * part) at all; without it the signature's "fy" is 0. */
    {83, "C_SignMessageNext", "uayayyfy", "ayay"},
    {84, "C_MessageSignFinal", "u", ""},
    {85, "C_MessageVerifyInit", "uMu", ""},
    {86, "C_VerifyMessage", "uayayay", "ay"},
    {87, "C_VerifyMessageBegin", "uay", "ay"},
    {88, "C_VerifyMessageNext", "uayayay", "ay"},
    {89, "C_MessageVerifyFinal", "u", ""},
};

/* Every call's name is shorter than this. */
#define TRV_RPC_MAX_NAME 48

namespace trv_rpc_detail {
constexpr bool same_text(const char *a, const char *b)
{
    while (*a && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

/* A signature is a run of the twelve codes: y u v s z M, or a/f followed by
 * y u A. */
constexpr bool valid_signature(const char *s)
{
    for (; *s; ++s) {
        char c = *s;
        if (c == 'a' || c == 'f') {
            char t = *++s;
            if (t != 'y' && t != 'u' && t != 'A')
                return false;
        } else if (c != 'y' && c != 'u' && c != 'v' && c != 's' && c != 'z' && c != 'M') {
            return false;
        }
    }
    return true;
}

constexpr bool call_table_is_consistent()
{
    if (trv_rpc_calls[0].request || trv_rpc_calls[0].response)
        return false;
    for (int i = 0; i < TRV_RPC_CALL_MAX; ++i) {
        const TrvRpcCall &row = trv_rpc_calls[i];
        if (row.call_id != i)
            return false;
        /* The handlers' debug lines are built in small fixed buffers. */
        size_t name_len = 0;
        while (row.name[name_len])
            ++name_len;
        if (name_len >= TRV_RPC_MAX_NAME)
            return false;
        if (i == 0)
            continue;
        if (!row.request || !row.response)
            return false;
        if (!valid_signature(row.request) || !valid_signature(row.response))
            return false;
    }
    return true;
}
} // namespace trv_rpc_detail

static_assert(trv_rpc_detail::call_table_is_consistent(),
              "every row i of trv_rpc_calls has call id i and well-formed signatures");
#define TRV_RPC_CHECK_NAME(fn)                                                       \
    static_assert(trv_rpc_detail::same_text(trv_rpc_calls[TRV_RPC_CALL_##fn].name, #fn), \
                  "call id of " #fn " matches its row");
TRV_RPC_FUNCTIONS(TRV_RPC_CHECK_NAME)
#undef TRV_RPC_CHECK_NAME
static_assert(sizeof(TRV_RPC_HANDSHAKE) - 1 == TRV_RPC_HANDSHAKE_LEN, "handshake is 41 bytes");
static_assert(trv_rpc_detail::same_text(trv_rpc_calls[TRV_RPC_CALL_FIRST_V3].name, "C_LoginUser") &&
                  TRV_RPC_CALL_C_MessageVerifyFinal == TRV_RPC_CALL_MAX - 1,
              "the 3.0 calls follow the 2.40 calls and end the table");

/*
 * The handshake's extension: what a client and a daemon of this version
 * tell each other beyond the 67 calls, so that either keeps working with a
 * peer that knows only those.
 *
 * A client appends to its C_Initialize request, after the handshake
 * string, TRV_RPC_EXTENSION_MAGIC and the features it speaks (two uint32).
 * A daemon of an earlier version reads the string alone, never the bytes
 * after the last field, and answers as always; this daemon answers with
 * the same two uint32 after the response's header, giving the features of
 * the client's that it speaks too.  An earlier client never reads them.
 * A response without them is an earlier daemon's: no feature at all.
 */
#define TRV_RPC_EXTENSION_MAGIC 0x54525658U /* "TRVX" */
/* Call ids 68 to 89 are known. */
#define TRV_RPC_FEATURE_V3_CALLS 0x1U
/* A "fy" of TRV_RPC_EMPTY_BUFFER is a real output buffer of 0 bytes,
 * where 0 is no buffer (a length query). */
#define TRV_RPC_FEATURE_EMPTY_BUFFERS 0x2U
/* From the daemon only: its module serves its 3.0 function list. */
#define TRV_RPC_FEATURE_MODULE_V3 0x4U
#define TRV_RPC_FEATURES_OFFERED (TRV_RPC_FEATURE_V3_CALLS | TRV_RPC_FEATURE_EMPTY_BUFFERS)
/* The module is the application's alone (a worker's), and a C_Finalize on
 * the connection finalises it: the answer comes once the module's own
 * C_Finalize has returned, and the connection stays open, the module
 * finalised, for a short while (the daemon's bound, a second), in which a
 * C_Initialize (the handshake) on that same connection initialises the
 * module again for the application, which goes on as before; every other
 * request meanwhile is answered CKR_CRYPTOKI_NOT_INITIALIZED, on any
 * connection.  Offered by a client that sends its C_Finalize only then,
 * agreed by a daemon only where it serves the application a module of its
 * own. */
#define TRV_RPC_FEATURE_REINIT 0x8U
/* No client of an earlier version sends it: its buffers are at most
 * NIB_BUFFER_MAX_ARRAY bytes. */
#define TRV_RPC_EMPTY_BUFFER 0xFFFFFFFFU

/*
 * The call table's signatures are the one description of what each call
 * carries.  The daemon's handlers and the client's entry points name the
 * kind of each field they read or write, and every kind states the codes it
 * stands for: `trv_rpc_codes_spell` holds when the kinds, in their order,
 * spell a signature exactly, and both sides static_assert it for every
 * call, so a field that disagrees with the table does not compile.
 */
namespace trv_rpc_detail {
constexpr bool codes_spell(const char *signature, std::initializer_list<const char *> codes)
{
    for (const char *code : codes)
        for (; *code; ++code, ++signature)
            if (*signature != *code)
                return false;
    return *signature == '\0';
}
} // namespace trv_rpc_detail

template <typename... Kinds> constexpr bool trv_rpc_requests_spell(int call_id)
{
    return trv_rpc_detail::codes_spell(trv_rpc_calls[call_id].request, {Kinds::request...});
}

template <typename... Kinds> constexpr bool trv_rpc_responses_spell(int call_id)
{
    return trv_rpc_detail::codes_spell(trv_rpc_calls[call_id].response, {Kinds::response...});
}

/* The attribute types whose value is a single CK_ULONG. */
int trv_rpc_has_ulong_parameter(CK_ATTRIBUTE_TYPE type);
/* True for a value of such a type held in 8 bytes on a host whose CK_ULONG
 * is narrower (never on a 64-bit host). */
int trv_rpc_has_bad_sized_ulong_parameter(const CK_ATTRIBUTE *attr);

/* ------------------------------------------------- template attributes */

/*
 * Attributes whose value is itself a template (CKA_WRAP_TEMPLATE,
 * CKA_UNWRAP_TEMPLATE, CKA_DERIVE_TEMPLATE): an array of CK_ATTRIBUTE, whose
 * pointers mean nothing in another process.  Such a value travels flattened:
 *
 * - In an "aA" entry the validity byte is TRV_RPC_ATTRIBUTE_TEMPLATE.  With
 *   a value, the declared length and the byte array's length are the size
 *   of the flattened form, and the array holds the inner template as an
 *   "aA" itself (count, then its entries, recursively); the receiver
 *   rebuilds the array with its own pointers and sets ulValueLen to the
 *   count times its own sizeof(CK_ATTRIBUTE).  Without a value (a null
 *   pointer, or only the length of an answer), the declared length is the
 *   number of entries and the array is absent.  A sender's raw value under
 *   validity 1 is never taken for a template.
 * - In an "fA" entry, the length TRV_RPC_TEMPLATE_BUFFER says that the
 *   client holds an array of attributes for the value, described by an
 *   "fA" of its own that follows (count, then type and size of each).
 *
 * Templates inside templates are carried down to TRV_RPC_TEMPLATE_DEPTH
 * levels below a call's own template.
 */
int trv_rpc_is_template_attribute(CK_ATTRIBUTE_TYPE type);
#define TRV_RPC_ATTRIBUTE_ABSENT 0
#define TRV_RPC_ATTRIBUTE_VALUE 1
#define TRV_RPC_ATTRIBUTE_TEMPLATE 2
#define TRV_RPC_TEMPLATE_BUFFER 0xFFFFFFFFU
#define TRV_RPC_TEMPLATE_DEPTH 3
/* The count of a call's own "aA" or "fA" that stands for no array at all:
 * the application passed a null template (with a count of 0), and the
 * module gets a null pointer, apart from an empty array of its own.  Only
 * a call's own template has this form; a template inside one without an
 * array is the count form above. */
#define TRV_RPC_ABSENT_TEMPLATE 0xFFFFFFFFU
/* The entries a template value of `value_len` bytes holds (a partial entry
 * counts as one). */
CK_ULONG trv_rpc_template_entries(CK_ULONG value_len);

/*
 * The width of CK_ULONG-valued attributes between hosts of different
 * CK_ULONG widths.  A value always travels in its sender's width; the
 * codec's writer widens a 4-byte host's value to 8 bytes
 * (trv_rpc_has_bad_sized_ulong_parameter), and a receiver takes what
 * arrives into its own:
 * - a daemon with a 4-byte CK_ULONG narrows the 8 bytes of a 64-bit
 *   client's value in place; the result is the value's new length;
 * - a client with an 8-byte CK_ULONG widens the 4 bytes of a 32-bit
 *   daemon's answer into the application's buffer of `room` bytes.
 */
CK_ULONG trv_rpc_narrow_ulong_value(CK_ATTRIBUTE_TYPE type, unsigned char *data, CK_ULONG len);
int trv_rpc_ulong_value_needs_widening(CK_ATTRIBUTE_TYPE type, const unsigned char *data, uint32_t len,
                                       CK_ULONG room);
/* The 4 bytes at `data` as this host's CK_ULONG at `out`. */
void trv_rpc_widen_ulong_value(const unsigned char *data, void *out);

/* -------------------------------------------------------------- message */

typedef struct TrvRpcMessage {
    /* Written by the owning connection thread, read by another
     * connection's C_Finalize while it walks the registry; hence atomic. */
    std::atomic<int32_t> call_id;
    int32_t call_type;
    const char *signature;
    NibBuffer buffer;
    uint32_t read_offset;
    const char *sig_cursor;
} TrvRpcMessage;

TrvRpcMessage *trv_rpc_message_new(NibAllocator allocator);
void trv_rpc_message_free(TrvRpcMessage *msg);
void trv_rpc_message_reset(TrvRpcMessage *msg);
int trv_rpc_message_prep(TrvRpcMessage *msg, int call_id, int type);
int trv_rpc_message_parse(TrvRpcMessage *msg, int type);
int trv_rpc_message_verify_part(TrvRpcMessage *msg, const char *part);
int trv_rpc_message_is_verified(TrvRpcMessage *msg);

/* Claims `code` (a string literal) at the signature cursor, as every field
 * operation does first; a code out of order is a programming error. */
#define TRV_RPC_CLAIM(msg, code)                                                                                     \
    TRV_ASSERT_TEXT(!(msg)->signature || trv_rpc_message_verify_part((msg), code),                                 \
                    "!msg->signature || trv_rpc_message_verify_part(msg, \"" code "\")")

/* The size of a message's header: the call id and the signature array. */
uint32_t trv_rpc_message_header_size(int call_id, int type);

/* The wire's primitive forms at the read position, advancing it; no code
 * is taken from the signature (the caller has claimed its code). */
int trv_rpc_message_get_byte(TrvRpcMessage *msg, unsigned char *value);
int trv_rpc_message_get_uint32(TrvRpcMessage *msg, uint32_t *value);
int trv_rpc_message_get_uint64(TrvRpcMessage *msg, uint64_t *value);
/* A byte array in place; `data` null for the absent form. */
int trv_rpc_message_get_byte_array(TrvRpcMessage *msg, const unsigned char **data, uint32_t *n);
/* The bytes left after the read position. */
uint32_t trv_rpc_message_remaining(const TrvRpcMessage *msg);
/* `n` bytes in place. */
int trv_rpc_message_get_bytes(TrvRpcMessage *msg, uint32_t n, const unsigned char **data);

/* "ay" in a request: a presence byte (0: no array), then a byte array.
 * The head alone is the presence byte and the length, for bytes that the
 * sender puts into the frame itself. */
int trv_rpc_message_write_request_bytes(TrvRpcMessage *msg, const CK_BYTE *data, CK_ULONG len);
int trv_rpc_message_write_request_bytes_head(TrvRpcMessage *msg, CK_ULONG len);
int trv_rpc_message_read_request_bytes(TrvRpcMessage *msg, const unsigned char **data, uint32_t *len);

/* "ay" and "au" in a response (trv_rpc_message_write_byte_array and
 * _ulong_array write them): the presence byte and the length or count;
 * the bytes (or 8-byte values) follow when present. */
int trv_rpc_message_read_byte_array_head(TrvRpcMessage *msg, int *present, uint32_t *len);
int trv_rpc_message_read_ulong_array_head(TrvRpcMessage *msg, int *present, uint32_t *count);
/* "v" and "s" in a response; "s" must have exactly `width` bytes. */
int trv_rpc_message_read_version(TrvRpcMessage *msg, CK_VERSION *version);
int trv_rpc_message_read_space_string(TrvRpcMessage *msg, CK_UTF8CHAR *field, CK_ULONG width);

/* One entry of an "aA" as it arrives, `depth` templates below the call's. */
enum TrvRpcAttributeForm {
    TRV_RPC_FORM_ABSENT,  /* validity 0: ulValueLen was CK_UNAVAILABLE_INFORMATION */
    TRV_RPC_FORM_VALUE,   /* `length`, and the bytes at `data` (null: absent array) */
    TRV_RPC_FORM_COUNT,   /* a template's number of entries (`length`) alone */
    TRV_RPC_FORM_ENTRIES, /* a template whose `data_len` bytes of entries follow */
};
typedef struct TrvRpcAttributeHead {
    uint32_t type;
    enum TrvRpcAttributeForm form;
    uint32_t length;
    const unsigned char *data;
    uint32_t data_len;
} TrvRpcAttributeHead;
/* 0 when the entry is cut short, or when its declared length and its data
 * disagree (with the warning "attribute length and data do not match").
 * A flattened template deeper than the wire carries arrives as a value, of
 * a template type, which no receiver takes. */
int trv_rpc_message_get_attribute(TrvRpcMessage *msg, int depth, TrvRpcAttributeHead *head);

int trv_rpc_message_read_byte(TrvRpcMessage *msg, CK_BYTE *val);
int trv_rpc_message_read_ulong(TrvRpcMessage *msg, CK_ULONG *val);
int trv_rpc_message_write_ulong(TrvRpcMessage *msg, CK_ULONG val);
int trv_rpc_message_write_byte_array(TrvRpcMessage *msg, const CK_BYTE *arr, CK_ULONG num);
int trv_rpc_message_write_ulong_array(TrvRpcMessage *msg, const CK_ULONG *arr, CK_ULONG num);
int trv_rpc_message_write_attribute_array(TrvRpcMessage *msg, const CK_ATTRIBUTE *arr, CK_ULONG num);
int trv_rpc_message_write_version(TrvRpcMessage *msg, const CK_VERSION *version);
int trv_rpc_message_write_space_string(TrvRpcMessage *msg, const CK_UTF8CHAR *buffer, CK_ULONG length);

#endif /* TRV_RPC_H */
