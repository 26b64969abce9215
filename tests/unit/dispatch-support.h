/*
 * A call state set up in-process, without a socket: requests are built
 * straight into its request message and parsed as the connection loop would.
 */
#ifndef TRV_UNIT_DISPATCH_SUPPORT_H
#define TRV_UNIT_DISPATCH_SUPPORT_H

#include "unit-support.h"
#include "marshal.h"

#include <gtest/gtest.h>

namespace unit {

/* The message bytes of a request: call id, the call's request signature
 * and the given field bytes. */
Bytes request(int call_id, const Bytes &fields);

/* An allocator that releases but never hands out memory: a message given
 * it after it was made cannot take more than its first 64 bytes. */
void *no_more_memory(void *block, size_t size);

struct CallStateTest : ::testing::Test {
    CallState cs{};
    void SetUp() override
    {
        cs.sock = -1;
        ASSERT_TRUE(call_init(&cs));
    }
    void TearDown() override { call_uninit(&cs); }

    /* Puts `bytes` into the request as a received frame and parses it. */
    void receive(const Bytes &bytes);
    /*
     * Loads a request of `call_id` whose fields begin with those of the
     * codes in front of `code` in its signature (zeros for "u", an absent
     * "ay"), reads those, and leaves the request at `code`, followed by
     * `fields`.
     */
    void at(int call_id, const char *code, const Bytes &fields);
    /* Prepares the response of `call_id`. */
    void respond(int call_id);
    /* The response's fields after its header. */
    std::string response_fields() const;
    bool points_into_request(const void *p) const;
};

} // namespace unit

#endif /* TRV_UNIT_DISPATCH_SUPPORT_H */
