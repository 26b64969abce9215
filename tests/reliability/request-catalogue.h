/*
 * Requests made from the call table alone: for every call id a complete
 * request whose fields follow its signature, each field with a value of
 * its code's form that a reader can take apart completely (arrays and
 * templates hold something, so that every byte of them matters).
 */
#ifndef TRV_RELIABILITY_REQUEST_CATALOGUE_H
#define TRV_RELIABILITY_REQUEST_CATALOGUE_H

#include "trv-wire.h"

#include <cstddef>
#include <cstdint>

namespace trv_reliability {

/* Every field of call `call_id`'s request signature, in order. */
trv_wire::Request complete_request(uint32_t call_id);
/* The bytes of the call's message header: call id and signature. */
size_t header_size(uint32_t call_id);
/* The message of an error response carrying `code`: 12 bytes. */
trv_wire::Bytes error_message(uint64_t code);
/* Whether the call's request signature holds an output buffer ("f"
 * codes), whose sizes the daemon allocates as announced. */
bool has_output_buffer(uint32_t call_id);

} // namespace trv_reliability

#endif /* TRV_RELIABILITY_REQUEST_CATALOGUE_H */
