/*
 * Builds and reads the messages of the RPC protocol: a call id, the call's signature string, then
 * the fields that the signature names. A writer starts with prep, which resets the message and
 * writes this header; a reader fills the buffer and calls parse, which checks the header. From
 * then on both sides must handle the fields in signature order, since each read or write claims
 * its code from the shared signature cursor, while reads also advance a shared offset. Failures of
 * the buffer accumulate in its fail count, so a writer may make several appends and check once.
 * Templates nest, so attributes are written recursively down to a fixed depth.
 */
#include "trv-rpc.h"

#include <stdlib.h>
#include <string.h>

/* Every field operation checks its code against the signature cursor and, in
 * doing so, advances it; the check is the operation, so it stays active in
 * every build. */
TrvRpcMessage *trv_rpc_message_new(NibAllocator allocator)
{
    TRV_ASSERT(allocator);
    TrvRpcMessage *msg = static_cast<TrvRpcMessage *>(allocator(nullptr, sizeof(TrvRpcMessage)));
    if (!msg)
        return nullptr;
    // The reset below does not touch every member, so the whole structure is zeroed first.
    memset(static_cast<void *>(msg), 0, sizeof(*msg));
    if (!nib_buffer_init_full(&msg->buffer, 64, allocator)) {
        // Calling the allocator with size 0 frees the block, as in trv_rpc_message_free.
        allocator(msg, 0);
        return nullptr;
    }
    trv_rpc_message_reset(msg);
    return msg;
}

void trv_rpc_message_free(TrvRpcMessage *msg)
{
    if (!msg)
        return;
    TRV_ASSERT_TEXT(msg->buffer.allocator, "msg->buffer.allocator");
    // Copied out first, because the allocator is stored inside the very message it is about to
    // free.
    NibAllocator allocator = msg->buffer.allocator;
    nib_buffer_uninit(&msg->buffer);
    allocator(msg, 0);
}

// Also empties the buffer, so bytes meant for trv_rpc_message_parse must be put in after a reset,
// not before. The signature is only dropped, not freed, as it belongs to the call table.
void trv_rpc_message_reset(TrvRpcMessage *msg)
{
    TRV_ASSERT(msg);
    // Relaxed order makes the id itself atomic for other threads, but does not order the other
    // members with it.
    msg->call_id.store(0, std::memory_order_relaxed);
    msg->call_type = 0;
    msg->signature = nullptr;
    msg->sig_cursor = nullptr;
    msg->read_offset = 0;
    nib_buffer_reset(&msg->buffer);
}

int trv_rpc_message_prep(TrvRpcMessage *msg, int call_id, int type)
{
    TRV_ASSERT(msg);
    TRV_ASSERT(type);
    TRV_ASSERT(call_id >= TRV_RPC_CALL_ERROR);
    TRV_ASSERT(call_id < TRV_RPC_CALL_MAX);

    trv_rpc_message_reset(msg);
    // An error message carries no signature. Its cursor stays null, which makes
    // trv_rpc_message_verify_part accept any field.
    if (call_id != TRV_RPC_CALL_ERROR) {
        if (type == TRV_RPC_REQUEST)
            msg->signature = trv_rpc_calls[call_id].request;
        else if (type == TRV_RPC_RESPONSE)
            msg->signature = trv_rpc_calls[call_id].response;
        else
            TRV_ASSERT(0 && "invalid message type");
        TRV_ASSERT(msg->signature);
        msg->sig_cursor = msg->signature;
    }
    msg->call_id.store(call_id, std::memory_order_relaxed);
    msg->call_type = type;

    // The header must match trv_rpc_message_header_size: 4 bytes of id, then the signature as a
    // byte array with its own 4-byte length.
    nib_buffer_add_uint32(&msg->buffer, (uint32_t)call_id);
    if (msg->signature)
        nib_buffer_add_byte_array(&msg->buffer, reinterpret_cast<const unsigned char *>(msg->signature),
                                  (uint32_t)strlen(msg->signature));
    msg->read_offset = 0;
    return !nib_buffer_failed(&msg->buffer);
}

// Reads the header from the start of the buffer and leaves `read_offset` at the first field. When
// the signature check fails, the call id and cursor are already set, so callers must go by the
// return value and not by those members.
int trv_rpc_message_parse(TrvRpcMessage *msg, int type)
{
    TRV_ASSERT(msg);
    msg->read_offset = 0;

    uint32_t call_id;
    if (!nib_buffer_get_uint32(&msg->buffer, msg->read_offset, &msg->read_offset, &call_id)) {
        trv_rpc_warn("invalid message: couldn't read call identifier");
        return 0;
    }
    msg->signature = nullptr;
    msg->sig_cursor = nullptr;

    // Handled before the table lookup, since nothing follows the id that could be compared with a
    // signature. Only a response may be an error.
    if (call_id == TRV_RPC_CALL_ERROR) {
        if (type == TRV_RPC_REQUEST) {
            trv_rpc_warn("invalid message: error code in request");
            return 0;
        }
        msg->call_id.store(0, std::memory_order_relaxed);
        msg->call_type = type;
        return 1;
    }
    // The id comes from the peer and indexes `trv_rpc_calls` below, so it has to be bounded first.
    if (call_id >= TRV_RPC_CALL_MAX) {
        trv_rpc_warn("invalid message: bad call id: %d", (int32_t)call_id);
        return 0;
    }

    const char *signature = nullptr;
    if (type == TRV_RPC_REQUEST)
        signature = trv_rpc_calls[call_id].request;
    else if (type == TRV_RPC_RESPONSE)
        signature = trv_rpc_calls[call_id].response;
    else
        TRV_ASSERT(0 && "invalid message type");
    msg->signature = signature;
    msg->call_id.store((int32_t)call_id, std::memory_order_relaxed);
    msg->call_type = type;
    msg->sig_cursor = signature;

    const unsigned char *received;
    uint32_t n;
    if (!nib_buffer_get_byte_array(&msg->buffer, msg->read_offset, &msg->read_offset, &received, &n)) {
        trv_rpc_warn("invalid message: couldn't read signature");
        return 0;
    }
    // Both sides must agree on the exact field list. A peer whose table differs for this call is
    // turned away here, before any field is misread.
    if (n != strlen(signature) || (n && memcmp(received, signature, n) != 0)) {
        trv_rpc_warn("invalid message: signature doesn't match");
        return 0;
    }
    return 1;
}

// Matches `part` at the cursor and steps over it. With the signature "ayu", claiming "ay" moves
// the cursor by 2, then "u" brings it to the terminator and trv_rpc_message_is_verified returns
// true. On a mismatch the cursor stays where it was.
int trv_rpc_message_verify_part(TrvRpcMessage *msg, const char *part)
{
    TRV_ASSERT(msg);
    if (!msg->sig_cursor)
        return 1;
    size_t n = strlen(part);
    if (strncmp(msg->sig_cursor, part, n) != 0)
        return 0;
    msg->sig_cursor += n;
    return 1;
}

int trv_rpc_message_is_verified(TrvRpcMessage *msg)
{
    TRV_ASSERT(msg);
    return !msg->sig_cursor || msg->sig_cursor[0] == '\0';
}

// This and the other `get` functions move only the read offset and claim nothing from the
// signature. They serve the parts of a field whose code has been claimed once as a whole, such as
// the entries of an "aA".
int trv_rpc_message_get_byte(TrvRpcMessage *msg, unsigned char *value)
{
    return nib_buffer_get_byte(&msg->buffer, msg->read_offset, &msg->read_offset, value);
}

int trv_rpc_message_get_uint32(TrvRpcMessage *msg, uint32_t *value)
{
    return nib_buffer_get_uint32(&msg->buffer, msg->read_offset, &msg->read_offset, value);
}

int trv_rpc_message_get_uint64(TrvRpcMessage *msg, uint64_t *value)
{
    return nib_buffer_get_uint64(&msg->buffer, msg->read_offset, &msg->read_offset, value);
}

int trv_rpc_message_get_byte_array(TrvRpcMessage *msg, const unsigned char **data, uint32_t *n)
{
    return nib_buffer_get_byte_array(&msg->buffer, msg->read_offset, &msg->read_offset, data, n);
}

uint32_t trv_rpc_message_remaining(const TrvRpcMessage *msg)
{
    // The comparison keeps the unsigned subtraction from wrapping when the offset is at or past
    // the end.
    return msg->read_offset < msg->buffer.length ? msg->buffer.length - msg->read_offset : 0;
}

// Hands out a pointer into the message's buffer, not a copy, so it holds only as long as the
// buffer keeps its contents in place.
int trv_rpc_message_get_bytes(TrvRpcMessage *msg, uint32_t n, const unsigned char **data)
{
    if (n > trv_rpc_message_remaining(msg)) {
        msg->buffer.fail_count++;
        return 0;
    }
    *data = msg->buffer.data + msg->read_offset;
    msg->read_offset += n;
    return 1;
}

// Gives the size of what trv_rpc_message_prep writes: a 5-character signature makes 4 + 4 + 5 = 13
// bytes, an error message just 4.
uint32_t trv_rpc_message_header_size(int call_id, int type)
{
    TRV_ASSERT(call_id >= TRV_RPC_CALL_ERROR && call_id < TRV_RPC_CALL_MAX);
    if (call_id == TRV_RPC_CALL_ERROR)
        return 4;
    const char *signature = type == TRV_RPC_REQUEST ? trv_rpc_calls[call_id].request : trv_rpc_calls[call_id].response;
    return 4 + 4 + (uint32_t)strlen(signature);
}

// Null data is sent as the flag 0 alone, with no length behind it. This differs from
// trv_rpc_message_write_byte_array, which sends the length in that case too, so the two need their
// own readers.
int trv_rpc_message_write_request_bytes(TrvRpcMessage *msg, const CK_BYTE *data, CK_ULONG len)
{
    TRV_ASSERT(msg);
    TRV_RPC_CLAIM(msg, "ay");
    if (!data)
        return nib_buffer_add_byte(&msg->buffer, 0);
    if (len > NIB_BUFFER_MAX_ARRAY) {
        msg->buffer.fail_count++;
        return 0;
    }
    nib_buffer_add_byte(&msg->buffer, 1);
    return nib_buffer_add_byte_array(&msg->buffer, data, (uint32_t)len);
}

// Writes just the flag and length of what trv_rpc_message_write_request_bytes would send. Exactly
// `len` bytes of data must follow on the wire, or the reader takes the next field from the wrong
// place.
int trv_rpc_message_write_request_bytes_head(TrvRpcMessage *msg, CK_ULONG len)
{
    TRV_ASSERT(msg);
    TRV_RPC_CLAIM(msg, "ay");
    if (len > NIB_BUFFER_MAX_ARRAY) {
        msg->buffer.fail_count++;
        return 0;
    }
    nib_buffer_add_byte(&msg->buffer, 1);
    return nib_buffer_add_uint32(&msg->buffer, (uint32_t)len);
}

int trv_rpc_message_read_request_bytes(TrvRpcMessage *msg, const unsigned char **data, uint32_t *len)
{
    TRV_ASSERT(msg);
    TRV_RPC_CLAIM(msg, "ay");
    unsigned char present;
    if (!trv_rpc_message_get_byte(msg, &present))
        return 0;
    if (!present) {
        *data = nullptr;
        *len = 0;
        return 1;
    }
    return trv_rpc_message_get_byte_array(msg, data, len);
}

// Counterpart of trv_rpc_message_write_byte_array up to the data, which stays unread. Without
// data, `len` still carries the length that the writer gave, so a bare length can be reported.
int trv_rpc_message_read_byte_array_head(TrvRpcMessage *msg, int *present, uint32_t *len)
{
    TRV_ASSERT(msg);
    TRV_RPC_CLAIM(msg, "ay");
    unsigned char flag;
    if (!trv_rpc_message_get_byte(msg, &flag) || !trv_rpc_message_get_uint32(msg, len))
        return 0;
    *present = flag != 0;
    /* Data is never sent as the absent array. */
    return !*present || *len <= NIB_BUFFER_MAX_ARRAY;
}

// The values, 8 bytes each, stay unread, and `count` is passed on as received, with or without
// values behind it.
int trv_rpc_message_read_ulong_array_head(TrvRpcMessage *msg, int *present, uint32_t *count)
{
    TRV_ASSERT(msg);
    TRV_RPC_CLAIM(msg, "au");
    unsigned char flag;
    if (!trv_rpc_message_get_byte(msg, &flag) || !trv_rpc_message_get_uint32(msg, count))
        return 0;
    *present = flag != 0;
    return 1;
}

int trv_rpc_message_read_version(TrvRpcMessage *msg, CK_VERSION *version)
{
    TRV_ASSERT(msg);
    TRV_ASSERT(version);
    TRV_RPC_CLAIM(msg, "v");
    return trv_rpc_message_get_byte(msg, &version->major) && trv_rpc_message_get_byte(msg, &version->minor);
}

// The text has a fixed width and no terminator. A length other than `width` fails and leaves
// `field` untouched.
int trv_rpc_message_read_space_string(TrvRpcMessage *msg, CK_UTF8CHAR *field, CK_ULONG width)
{
    TRV_ASSERT(msg);
    TRV_ASSERT(field);
    TRV_RPC_CLAIM(msg, "s");
    const unsigned char *data;
    uint32_t n;
    if (!trv_rpc_message_get_byte_array(msg, &data, &n) || !data || n != width)
        return 0;
    memcpy(field, data, width);
    return 1;
}

// Reads an attribute's head and sorts it into one of four forms: absent, a bare entry count,
// nested entries, or a plain value. Except for nested entries, the attribute is consumed whole.
// `depth` counts the templates around it and must grow by one for each level the caller enters.
int trv_rpc_message_get_attribute(TrvRpcMessage *msg, int depth, TrvRpcAttributeHead *head)
{
    TRV_ASSERT(msg);
    TRV_ASSERT(head);
    unsigned char validity;
    head->length = 0;
    head->data = nullptr;
    head->data_len = 0;
    if (!trv_rpc_message_get_uint32(msg, &head->type) || !trv_rpc_message_get_byte(msg, &validity))
        return 0;
    if (validity == TRV_RPC_ATTRIBUTE_ABSENT) {
        head->form = TRV_RPC_FORM_ABSENT;
        return 1;
    }
    uint32_t n;
    if (!trv_rpc_message_get_uint32(msg, &head->length))
        return 0;
    // The wire's mark alone is not enough: the type must also be one that holds a template,
    // otherwise the content is read as a plain value.
    if (validity == TRV_RPC_ATTRIBUTE_TEMPLATE && trv_rpc_is_template_attribute(head->type)) {
        uint32_t at = msg->read_offset;
        if (!trv_rpc_message_get_uint32(msg, &n))
            return 0;
        // The writer had no entries to send, so `length` is here a number of entries and not of
        // bytes.
        if (n == NIB_BUFFER_ABSENT_ARRAY) {
            head->form = TRV_RPC_FORM_COUNT;
            return 1;
        }
        if (depth < TRV_RPC_TEMPLATE_DEPTH) {
            if (n != head->length) {
                trv_rpc_warn("attribute length and data do not match");
                return 0;
            }
            if (n > trv_rpc_message_remaining(msg)) {
                msg->buffer.fail_count++;
                return 0;
            }
            head->form = TRV_RPC_FORM_ENTRIES;
            // The offset is left at the start of the entries, so the caller's next reads take the
            // inner count and attributes from the same message.
            head->data = msg->buffer.data + msg->read_offset;
            head->data_len = n;
            return 1;
        }
        // Steps back over the 4-byte length just read, because trv_rpc_message_get_byte_array
        // reads it again itself.
        msg->read_offset = at; /* too deep: its bytes are read as a value */
    }
    head->form = TRV_RPC_FORM_VALUE;
    if (!trv_rpc_message_get_byte_array(msg, &head->data, &head->data_len))
        return 0;
    // An absent array is let through with any length: that is how an attribute without a value
    // reports its size.
    if (head->data && head->data_len != head->length) {
        trv_rpc_warn("attribute length and data do not match");
        return 0;
    }
    return 1;
}

int trv_rpc_message_read_byte(TrvRpcMessage *msg, CK_BYTE *val)
{
    TRV_ASSERT(msg);
    TRV_RPC_CLAIM(msg, "y");
    return trv_rpc_message_get_byte(msg, val);
}

// `val` may be null, in which case the 8 bytes are still consumed and the next field is read from
// the right place.
int trv_rpc_message_read_ulong(TrvRpcMessage *msg, CK_ULONG *val)
{
    TRV_ASSERT(msg);
    TRV_RPC_CLAIM(msg, "u");
    uint64_t v;
    if (!trv_rpc_message_get_uint64(msg, &v))
        return 0;
    if (val)
        *val = (CK_ULONG)v;
    return 1;
}

int trv_rpc_message_write_ulong(TrvRpcMessage *msg, CK_ULONG val)
{
    TRV_ASSERT(msg);
    TRV_RPC_CLAIM(msg, "u");
    return nib_buffer_add_uint64(&msg->buffer, (uint64_t)val);
}

/* Lengths and counts travel as 32 bits; a larger one cannot be told to the
 * client, and cutting it would tell a wrong one, so the response fails. */
static bool fits_uint32(TrvRpcMessage *msg, CK_ULONG value)
{
    if ((uint64_t)value <= UINT32_MAX)
        return true;
    msg->buffer.fail_count++;
    return false;
}

int trv_rpc_message_write_byte_array(TrvRpcMessage *msg, const CK_BYTE *arr, CK_ULONG num)
{
    TRV_ASSERT(msg);
    TRV_RPC_CLAIM(msg, "ay");
    if (!fits_uint32(msg, num))
        return 0;
    if (arr) {
        nib_buffer_add_byte(&msg->buffer, 1);
        /* A length beyond what the wire form can carry is a failure, never a
         * silently shortened array. */
        if (num > NIB_BUFFER_MAX_ARRAY)
            msg->buffer.fail_count++;
        else
            nib_buffer_add_byte_array(&msg->buffer, arr, (uint32_t)num);
    } else {
        nib_buffer_add_byte(&msg->buffer, 0);
        // The length goes out even without data, and trv_rpc_message_read_byte_array_head expects
        // it there.
        nib_buffer_add_uint32(&msg->buffer, (uint32_t)num);
    }
    return !nib_buffer_failed(&msg->buffer);
}

int trv_rpc_message_write_ulong_array(TrvRpcMessage *msg, const CK_ULONG *arr, CK_ULONG num)
{
    TRV_ASSERT(msg);
    TRV_RPC_CLAIM(msg, "au");
    if (!fits_uint32(msg, num))
        return 0;
    nib_buffer_add_byte(&msg->buffer, arr ? 1 : 0);
    nib_buffer_add_uint32(&msg->buffer, (uint32_t)num);
    if (arr) {
        /* One reservation for the whole array instead of one per value. */
        if ((uint64_t)num * 8 > UINT32_MAX)
            msg->buffer.fail_count++;
        else if (unsigned char *out = nib_buffer_add_empty(&msg->buffer, (uint32_t)(num * 8)))
            for (CK_ULONG i = 0; i < num; ++i) {
                // Each value takes 8 bytes, high word first, whatever the width of CK_ULONG: the
                // value 1 becomes seven zero bytes and a 1.
                uint64_t v = arr[i];
                nib_buffer_encode_uint32(out + 8 * i, (uint32_t)(v >> 32));
                nib_buffer_encode_uint32(out + 8 * i + 4, (uint32_t)v);
            }
    }
    return !nib_buffer_failed(&msg->buffer);
}

static void write_attributes(TrvRpcMessage *msg, const CK_ATTRIBUTE *arr, CK_ULONG num, int depth);

/* A template-valued attribute's value in its flattened form (see
 * trv-rpc.h); only its number of entries when there is no value to send or
 * the templates around it are as deep as the wire carries. */
static void write_template_value(TrvRpcMessage *msg, const CK_ATTRIBUTE *attr, int depth)
{
    NibBuffer *buffer = &msg->buffer;
    nib_buffer_add_byte(buffer, TRV_RPC_ATTRIBUTE_TEMPLATE);
    if (!attr->pValue || depth >= TRV_RPC_TEMPLATE_DEPTH) {
        // Rounds up, so with 24-byte entries a length of 48 gives 2 and 49 gives 3.
        CK_ULONG entries = trv_rpc_template_entries(attr->ulValueLen);
        if (!fits_uint32(msg, entries))
            return;
        nib_buffer_add_uint32(buffer, (uint32_t)entries);
        nib_buffer_add_uint32(buffer, NIB_BUFFER_ABSENT_ARRAY);
        return;
    }
    /* The declared length and the array's, known once the inner template
     * is written. */
    uint32_t at = buffer->length;
    nib_buffer_add_uint32(buffer, 0);
    nib_buffer_add_uint32(buffer, 0);
    write_attributes(msg, static_cast<const CK_ATTRIBUTE *>(attr->pValue), attr->ulValueLen / sizeof(CK_ATTRIBUTE),
                     depth + 1);
    if (nib_buffer_failed(buffer))
        return;
    // The 8 bytes are the two placeholders. An inner template with one plain 4-byte value takes 4
    // for the count, 4 for the type, 1 for the mark, 4 for the length and 4 + 4 for the array, so
    // n is 21.
    uint32_t n = buffer->length - at - 8;
    if (n > NIB_BUFFER_MAX_ARRAY) {
        buffer->fail_count++;
        return;
    }
    // Both words get the same number; trv_rpc_message_get_attribute refuses nested entries where
    // they differ.
    nib_buffer_set_uint32(buffer, at, n);
    nib_buffer_set_uint32(buffer, at + 4, n);
}

/* The count and entries of a template, `depth` templates below a call's. */
static void write_attributes(TrvRpcMessage *msg, const CK_ATTRIBUTE *arr, CK_ULONG num, int depth)
{
    if (!fits_uint32(msg, num))
        return;
    nib_buffer_add_uint32(&msg->buffer, (uint32_t)num);
    for (CK_ULONG i = 0; i < num; ++i) {
        const CK_ATTRIBUTE *attr = &arr[i];
        nib_buffer_add_uint32(&msg->buffer, (uint32_t)attr->type);
        // A length of all one bits is how PKCS #11 marks an unavailable value, so only the type
        // and the absent mark are sent.
        int valid = attr->ulValueLen != (CK_ULONG)-1;
        if (!valid) {
            nib_buffer_add_byte(&msg->buffer, TRV_RPC_ATTRIBUTE_ABSENT);
            continue;
        }
        if (trv_rpc_is_template_attribute(attr->type)) {
            write_template_value(msg, attr, depth);
            continue;
        }
        nib_buffer_add_byte(&msg->buffer, TRV_RPC_ATTRIBUTE_VALUE);
        if (!fits_uint32(msg, attr->ulValueLen))
            return;
        if (trv_rpc_has_bad_sized_ulong_parameter(attr)) {
            uint64_t wide = *static_cast<const CK_ULONG *>(attr->pValue);
            nib_buffer_add_uint32(&msg->buffer, 8);
            nib_buffer_add_byte_array(&msg->buffer, reinterpret_cast<const unsigned char *>(&wide), 8);
        } else {
            // The length is written apart from the array, so it reaches the reader even when
            // `pValue` is null and the array is sent as absent.
            nib_buffer_add_uint32(&msg->buffer, (uint32_t)attr->ulValueLen);
            nib_buffer_add_byte_array(&msg->buffer, static_cast<const unsigned char *>(attr->pValue),
                                      (uint32_t)attr->ulValueLen);
        }
    }
}

// A null `arr` puts a marker in place of the count, which keeps a missing template distinct from
// an empty one, sent as count 0.
int trv_rpc_message_write_attribute_array(TrvRpcMessage *msg, const CK_ATTRIBUTE *arr, CK_ULONG num)
{
    TRV_ASSERT(msg);
    TRV_ASSERT(!num || arr);
    TRV_RPC_CLAIM(msg, "aA");
    if (!arr)
        nib_buffer_add_uint32(&msg->buffer, TRV_RPC_ABSENT_TEMPLATE);
    else
        write_attributes(msg, arr, num, 0);
    return !nib_buffer_failed(&msg->buffer);
}

int trv_rpc_message_write_version(TrvRpcMessage *msg, const CK_VERSION *version)
{
    TRV_ASSERT(msg);
    TRV_ASSERT(version);
    TRV_RPC_CLAIM(msg, "v");
    nib_buffer_add_byte(&msg->buffer, version->major);
    nib_buffer_add_byte(&msg->buffer, version->minor);
    return !nib_buffer_failed(&msg->buffer);
}

// `length` must be the field's full width, because trv_rpc_message_read_space_string accepts no
// other.
int trv_rpc_message_write_space_string(TrvRpcMessage *msg, const CK_UTF8CHAR *buffer, CK_ULONG length)
{
    TRV_ASSERT(msg);
    TRV_ASSERT(buffer);
    TRV_ASSERT(length);
    TRV_RPC_CLAIM(msg, "s");
    return nib_buffer_add_byte_array(&msg->buffer, buffer, (uint32_t)length);
}
