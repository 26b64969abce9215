/*
 * Helpers shared by the in-process unit tests, beside the test support
 * library's bytes and hex: capture of the diagnostic lines on standard
 * output, and allocators that fail on demand or count what they hand out.
 */
#ifndef TRV_UNIT_SUPPORT_H
#define TRV_UNIT_SUPPORT_H

#include "trv-rpc.h"
#include "trv-wire.h"

#include <functional>
#include <string>
#include <vector>

namespace unit {

/* Bytes as the unit tests write them: spaced hex, so that a mismatch shows
 * readably; the support library's helpers under the names these tests use. */
using Bytes = trv_wire::Bytes;
using trv_wire::concat;
inline Bytes hex(const char *text) { return trv_wire::from_hex(text); }
inline std::string to_hex(const unsigned char *data, size_t n) { return trv_wire::to_spaced_hex(data, n); }
inline std::string to_hex(const Bytes &bytes) { return trv_wire::to_spaced_hex(bytes); }
inline std::string canon(const char *text) { return trv_wire::spaced_hex(text); }
/* Wire forms, for building requests. */
inline Bytes u32(uint32_t value) { return trv_wire::be32(value); }
inline Bytes u64(uint64_t value) { return trv_wire::be64(value); }
inline Bytes array(const Bytes &bytes) { return trv_wire::byte_array(bytes); }
inline Bytes text(const char *s) { return trv_wire::text_bytes(s); }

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
