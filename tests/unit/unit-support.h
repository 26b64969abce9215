/*
 * Helpers shared by the in-process unit tests: byte strings written as hex,
 * capture of the diagnostic lines on standard output, and allocators that
 * fail on demand or count what they hand out.
 */
#ifndef TRV_UNIT_SUPPORT_H
#define TRV_UNIT_SUPPORT_H

#include "trv-rpc.h"

#include <functional>
#include <string>
#include <vector>

namespace unit {

using Bytes = std::vector<unsigned char>;

/* "00 00 00 02 ff" (spaces and '|' optional) as bytes. */
Bytes hex(const char *text);
/* Bytes as lower-case hex pairs separated by one blank: the form in which
 * tests compare wire bytes, so a mismatch shows readably. */
std::string to_hex(const unsigned char *data, size_t n);
std::string to_hex(const Bytes &bytes);
/* The same hex text in the canonical form of to_hex. */
std::string canon(const char *text);

Bytes concat(std::initializer_list<Bytes> parts);
/* Wire forms, for building requests. */
Bytes u32(uint32_t value);
Bytes u64(uint64_t value);
Bytes array(const Bytes &bytes);
Bytes text(const char *s);

/* The bytes in use of a buffer or a message. */
Bytes contents(const NibBuffer &buffer);
Bytes contents(const TrvRpcMessage *msg);

/* Everything `fn` writes to standard output (file descriptor 1). */
std::string capture_stdout(const std::function<void()> &fn);

/*
 * An allocator with the NibAllocator contract whose allocations and resizes
 * fail once `failing` is set, and which counts live blocks.  Growth fills the
 * new part with 0xAA, so nothing relies on fresh memory reading zero.  A
 * block released (or resized) that holds any byte but 0 and that fill is
 * counted: buffers must clear what they wrote before they give memory back.
 */
struct TestAllocator {
    static int live;          /* blocks handed out and not yet released */
    static int calls;         /* allocate and resize requests seen */
    static int fail_from;     /* requests numbered from here on fail (1-based); 0: never */
    static int released_unwiped; /* blocks released or replaced while a byte was not zero */
    static void *allocate(void *block, size_t size);
    static void reset(int fail_from_call = 0);
};

} // namespace unit

#endif /* TRV_UNIT_SUPPORT_H */
