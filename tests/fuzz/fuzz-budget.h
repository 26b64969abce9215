/*
 * The memory a request makes the daemon set aside before the module runs.
 *
 * Every "fy", "fu" and "fA" of a request gets a buffer of the size the
 * client names, up to 2 GiB each, and one request may name many: a few
 * KiB of request can ask for far more memory than a machine has.  That is
 * a property of the protocol, not a fault a fuzzer should rediscover at
 * every run, so the targets skip inputs whose requests ask for more than
 * `request_budget` bytes in all and spend their time on the rest.
 */
#ifndef TRV_FUZZ_BUDGET_H
#define TRV_FUZZ_BUDGET_H

#include <cstddef>
#include <cstdint>

namespace trv_fuzz {

const uint64_t request_budget = 1u << 20;

/* The bytes of output buffers and templates that the request message asks
 * for, read the way the daemon reads it; a message that does not parse
 * asks for nothing. */
uint64_t requested_memory(const uint8_t *message, size_t n);

/* True when every frame of a connection's bytes (after the 8-byte
 * identifier) stays within the budget, its claimed length included: the
 * connection loop reserves that much before it reads the frame. */
bool connection_within_budget(const uint8_t *bytes, size_t n);

} // namespace trv_fuzz

#endif /* TRV_FUZZ_BUDGET_H */
