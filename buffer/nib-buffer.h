/*
 * NibBuffer: the growable byte array under every protocol message.
 *
 * Writers append the protocol's primitive forms (byte, big-endian uint32 and
 * uint64, length-prefixed byte array); readers take the same forms back at an
 * offset the caller keeps, never reading past `length`.  Every failed
 * operation adds one to `fail_count`, so a sequence of operations is checked
 * once at its end.  The module prints nothing and knows nothing of messages.
 */
#ifndef NIB_BUFFER_H
#define NIB_BUFFER_H

#include <stddef.h>
#include <stdint.h>

/*
 * One function that allocates (null, n), resizes (block, n > 0) and releases
 * (block, 0).  A failed resize returns null and leaves the block intact.
 * The buffer itself only allocates and releases: it clears what it wrote in
 * a block before it gives the block back (when it grows, and at uninit).
 */
typedef void *(*NibAllocator)(void *block, size_t size);

typedef struct NibBuffer {
    unsigned char *data;
    uint32_t length;
    uint32_t capacity;
    int32_t fail_count;
    NibAllocator allocator;
    /* Bytes from `dirty` to `capacity` are known to be zero; reset only has
     * to clear the ones below it.  Growth marks the whole allocation dirty. */
    uint32_t dirty;
} NibBuffer;

/* Longest byte array the wire form allows; 0x7fffffff..0xfffffffe are never
 * valid lengths and 0xffffffff marks an absent array. */
#define NIB_BUFFER_MAX_ARRAY 0x7ffffffeU
#define NIB_BUFFER_ABSENT_ARRAY 0xffffffffU

/* The standard realloc, with releasing on size 0 guaranteed. */
void *nib_buffer_std_realloc(void *block, size_t size);

int nib_buffer_init_full(NibBuffer *buffer, uint32_t initial, NibAllocator allocator);
void nib_buffer_reset(NibBuffer *buffer);
void nib_buffer_uninit(NibBuffer *buffer);
int nib_buffer_reserve(NibBuffer *buffer, uint32_t needed);
unsigned char *nib_buffer_add_empty(NibBuffer *buffer, uint32_t n);
int nib_buffer_append(NibBuffer *buffer, const unsigned char *bytes, uint32_t n);
int nib_buffer_add_byte(NibBuffer *buffer, unsigned char value);
int nib_buffer_add_uint32(NibBuffer *buffer, uint32_t value);
int nib_buffer_set_uint32(NibBuffer *buffer, uint32_t offset, uint32_t value);
int nib_buffer_add_uint64(NibBuffer *buffer, uint64_t value);
int nib_buffer_add_byte_array(NibBuffer *buffer, const unsigned char *bytes, uint32_t n);

int nib_buffer_get_byte(NibBuffer *buffer, uint32_t offset, uint32_t *next, unsigned char *value);
int nib_buffer_get_uint32(NibBuffer *buffer, uint32_t offset, uint32_t *next, uint32_t *value);
int nib_buffer_get_uint64(NibBuffer *buffer, uint32_t offset, uint32_t *next, uint64_t *value);
int nib_buffer_get_byte_array(NibBuffer *buffer, uint32_t offset, uint32_t *next,
                              const unsigned char **bytes, uint32_t *n);

void nib_buffer_encode_uint32(unsigned char *address, uint32_t value);
uint32_t nib_buffer_decode_uint32(const unsigned char *address);

int nib_buffer_failed(const NibBuffer *buffer);

#endif /* NIB_BUFFER_H */
