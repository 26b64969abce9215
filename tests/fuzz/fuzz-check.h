/*
 * What every response the daemon sends must be, whatever the request: an
 * error response carrying a code other than CKR_OK, or a response of the
 * request's call with the call's response signature whose fields are all
 * there and nothing after them.  A response that breaks this would leave a
 * client reading garbage, so the fuzzers stop on it.
 */
#ifndef TRV_FUZZ_CHECK_H
#define TRV_FUZZ_CHECK_H

#include <cstddef>
#include <cstdint>

namespace trv_fuzz {

/* `request_call_id` 0 when the request is not known: then any call id of
 * the table is accepted. */
void check_response(const uint8_t *message, size_t n, uint32_t request_call_id);

/* A stream of response frames, as the connection loop writes them: whole
 * frames only, each checked as above. */
void check_response_stream(const uint8_t *bytes, size_t n);

/* A digest of every response checked since the last call, and a fresh
 * start: the corpus replay compares each input's with the digest recorded
 * for it, so that a change of the code that changes an answer by a byte is
 * seen. */
uint64_t take_answers_digest();

} // namespace trv_fuzz

#endif /* TRV_FUZZ_CHECK_H */
