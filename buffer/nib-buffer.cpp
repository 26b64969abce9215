#include "nib-buffer.h"

#include <stdlib.h>
#include <string.h>

void *nib_buffer_std_realloc(void *block, size_t size)
{
    if (size == 0) {
        free(block);
        return nullptr;
    }
    return realloc(block, size);
}

static int fail(NibBuffer *buffer)
{
    buffer->fail_count++;
    return 0;
}

int nib_buffer_init_full(NibBuffer *buffer, uint32_t initial, NibAllocator allocator)
{
    memset(buffer, 0, sizeof(*buffer));
    if (!allocator)
        allocator = nib_buffer_std_realloc;
    if (initial == 0)
        initial = 64;
    unsigned char *data = static_cast<unsigned char *>(allocator(nullptr, initial));
    if (!data) {
        buffer->fail_count = 1;
        return 0;
    }
    /* A fresh block reads zero everywhere, as after a reset. */
    memset(data, 0, initial);
    buffer->data = data;
    buffer->capacity = initial;
    buffer->allocator = allocator;
    return 1;
}

void nib_buffer_reset(NibBuffer *buffer)
{
    /* Everything at or above `dirty` is still zero from the last reset or
     * growth, so only the written part is cleared: a connection that once
     * carried a large message does not pay for it on every later request. */
    if (buffer->data && buffer->dirty)
        memset(buffer->data, 0, buffer->dirty);
    buffer->dirty = 0;
    buffer->length = 0;
    buffer->fail_count = 0;
}

/* A buffer may hold secrets (PINs, keys, plaintext): a block goes back to
 * the allocator only after the bytes that were ever written in it are
 * cleared, in a way the compiler cannot drop as a dead store. */
static void release_block(NibAllocator allocator, unsigned char *data, uint32_t written)
{
    if (written)
        explicit_bzero(data, written);
    allocator(data, 0);
}

void nib_buffer_uninit(NibBuffer *buffer)
{
    if (!buffer)
        return;
    if (buffer->data && buffer->allocator)
        release_block(buffer->allocator, buffer->data, buffer->dirty);
    memset(buffer, 0, sizeof(*buffer));
}

int nib_buffer_reserve(NibBuffer *buffer, uint32_t needed)
{
    if (buffer->capacity <= needed) {
        uint64_t grown = 2 * (uint64_t)buffer->capacity;
        if (needed > grown)
            grown += needed;
        if (grown > UINT32_MAX || !buffer->allocator)
            return fail(buffer);
        /* A new block rather than a resize: a resize may move the bytes and
         * leave a copy behind in memory that is no longer the buffer's. */
        unsigned char *data = static_cast<unsigned char *>(buffer->allocator(nullptr, grown));
        if (!data)
            return fail(buffer);
        if (buffer->data) {
            if (buffer->dirty)
                memcpy(data, buffer->data, buffer->dirty);
            release_block(buffer->allocator, buffer->data, buffer->dirty);
        }
        buffer->data = data;
        buffer->capacity = (uint32_t)grown;
        /* The grown part holds whatever the allocator left there: the next
         * reset clears it.  It is not touched now, so a large reservation
         * costs memory only as its bytes are written. */
        buffer->dirty = buffer->capacity;
    }
    /* The caller may write up to `needed` bytes (the connection layer
     * receives straight into the reserved area). */
    if (needed > buffer->dirty)
        buffer->dirty = needed;
    return 1;
}

/* `length + n` as a reservation, refused when it leaves 32 bits. */
static int reserve_more(NibBuffer *buffer, uint32_t n)
{
    if ((uint64_t)buffer->length + n > UINT32_MAX)
        return fail(buffer);
    return nib_buffer_reserve(buffer, buffer->length + n);
}

unsigned char *nib_buffer_add_empty(NibBuffer *buffer, uint32_t n)
{
    if (!reserve_more(buffer, n))
        return nullptr;
    unsigned char *at = buffer->data + buffer->length;
    buffer->length += n;
    return at;
}

int nib_buffer_append(NibBuffer *buffer, const unsigned char *bytes, uint32_t n)
{
    if (!reserve_more(buffer, n))
        return 0;
    if (n)
        memcpy(buffer->data + buffer->length, bytes, n);
    buffer->length += n;
    return 1;
}

int nib_buffer_add_byte(NibBuffer *buffer, unsigned char value)
{
    if (!reserve_more(buffer, 1))
        return 0;
    buffer->data[buffer->length++] = value;
    return 1;
}

int nib_buffer_add_uint32(NibBuffer *buffer, uint32_t value)
{
    if (!reserve_more(buffer, 4))
        return 0;
    buffer->length += 4;
    return nib_buffer_set_uint32(buffer, buffer->length - 4, value);
}

int nib_buffer_set_uint32(NibBuffer *buffer, uint32_t offset, uint32_t value)
{
    if (buffer->length < 4 || offset > buffer->length - 4)
        return fail(buffer);
    nib_buffer_encode_uint32(buffer->data + offset, value);
    return 1;
}

int nib_buffer_add_uint64(NibBuffer *buffer, uint64_t value)
{
    if (!nib_buffer_add_uint32(buffer, (uint32_t)(value >> 32)))
        return 0;
    return nib_buffer_add_uint32(buffer, (uint32_t)value);
}

int nib_buffer_add_byte_array(NibBuffer *buffer, const unsigned char *bytes, uint32_t n)
{
    if (!bytes)
        return nib_buffer_add_uint32(buffer, NIB_BUFFER_ABSENT_ARRAY);
    if (n > NIB_BUFFER_MAX_ARRAY)
        return fail(buffer);
    /* One reservation for prefix and bytes: nothing is left half-written
     * when memory runs out. */
    if ((uint64_t)buffer->length + 4 + n > UINT32_MAX)
        return fail(buffer);
    if (!nib_buffer_reserve(buffer, buffer->length + 4 + n))
        return 0;
    if (!nib_buffer_add_uint32(buffer, n))
        return 0;
    return nib_buffer_append(buffer, bytes, n);
}

int nib_buffer_get_byte(NibBuffer *buffer, uint32_t offset, uint32_t *next, unsigned char *value)
{
    if (offset >= buffer->length)
        return fail(buffer);
    if (value)
        *value = buffer->data[offset];
    if (next)
        *next = offset + 1;
    return 1;
}

int nib_buffer_get_uint32(NibBuffer *buffer, uint32_t offset, uint32_t *next, uint32_t *value)
{
    if (buffer->length < 4 || offset > buffer->length - 4)
        return fail(buffer);
    if (value)
        *value = nib_buffer_decode_uint32(buffer->data + offset);
    if (next)
        *next = offset + 4;
    return 1;
}

int nib_buffer_get_uint64(NibBuffer *buffer, uint32_t offset, uint32_t *next, uint64_t *value)
{
    uint32_t high, low;
    if (!nib_buffer_get_uint32(buffer, offset, &offset, &high))
        return 0;
    if (!nib_buffer_get_uint32(buffer, offset, &offset, &low))
        return 0;
    if (value)
        *value = ((uint64_t)high << 32) | low;
    if (next)
        *next = offset;
    return 1;
}

int nib_buffer_get_byte_array(NibBuffer *buffer, uint32_t offset, uint32_t *next,
                              const unsigned char **bytes, uint32_t *n)
{
    uint32_t prefix;
    if (!nib_buffer_get_uint32(buffer, offset, &offset, &prefix))
        return 0;
    if (prefix == NIB_BUFFER_ABSENT_ARRAY) {
        if (bytes)
            *bytes = nullptr;
        if (n)
            *n = 0;
        if (next)
            *next = offset;
        return 1;
    }
    if (prefix > NIB_BUFFER_MAX_ARRAY)
        return fail(buffer);
    if (prefix > buffer->length || offset > buffer->length - prefix)
        return fail(buffer);
    if (bytes)
        *bytes = buffer->data + offset;
    if (n)
        *n = prefix;
    if (next)
        *next = offset + prefix;
    return 1;
}

void nib_buffer_encode_uint32(unsigned char *address, uint32_t value)
{
    address[0] = (unsigned char)(value >> 24);
    address[1] = (unsigned char)(value >> 16);
    address[2] = (unsigned char)(value >> 8);
    address[3] = (unsigned char)value;
}

uint32_t nib_buffer_decode_uint32(const unsigned char *address)
{
    return ((uint32_t)address[0] << 24) | ((uint32_t)address[1] << 16) |
           ((uint32_t)address[2] << 8) | (uint32_t)address[3];
}

int nib_buffer_failed(const NibBuffer *buffer)
{
    return buffer->fail_count > 0;
}
