/*
 * Checks the bytes of daemon responses and folds them into a running digest. check_response_stream
 * cuts a stream into frames and hands each one to check_response, which adds it to the digest
 * before parsing it and ends the process through fault at the first broken rule. The digest is one
 * unsynchronised variable of the process, and take_answers_digest both reads and resets it.
 */
#include "fuzz-check.h"

#include "fuzz-module.h"
#include "trv-rpc.h"
#include "trv-wire.h"

#include <string.h>

namespace trv_fuzz {

namespace {

/* FNV-1a, 64 bits, over each response's length and bytes. */
const uint64_t kDigestStart = 0xcbf29ce484222325ULL;
uint64_t answers_digest = kDigestStart;

void add_to_digest(const uint8_t *bytes, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        answers_digest ^= bytes[i];
        answers_digest *= 0x100000001b3ULL;
    }
}

} // namespace

uint64_t take_answers_digest()
{
    uint64_t digest = answers_digest;
    answers_digest = kDigestStart;
    return digest;
}

void check_response(const uint8_t *message, size_t n, uint32_t request_call_id)
{
    uint8_t length[4];
    // The length goes in before the bytes, so that responses "ab" and "c" do not give the same
    // digest as "a" and "bc".
    nib_buffer_encode_uint32(length, (uint32_t)n);
    add_to_digest(length, sizeof(length));
    add_to_digest(message, n);
    auto response = trv_wire::Response::parse(trv_wire::Bytes(message, message + n));
    if (!response)
        fault("a response too short for its header");
    uint32_t id = response->call_id();
    if (response->is_error()) {
        if (response->error_code() == CKR_OK)
            fault("an error response carrying CKR_OK");
    } else {
        if (id >= TRV_RPC_CALL_MAX)
            fault("a response with a call id outside the table");
        if (request_call_id && id != request_call_id)
            fault("a response for another call than the request's");
        if (response->signature() != trv_rpc_calls[id].response)
            fault("a response whose signature is not its call's");
    }
    if (!response->read_all_fields())
        fault("a response whose fields do not match its signature");
}

void check_response_stream(const uint8_t *bytes, size_t n)
{
    size_t pos = 0;
    while (pos < n) {
        // The test uses the bytes that remain: n - pos cannot wrap because pos never passes n.
        if (n - pos < 4)
            fault("a response stream ending inside a length field");
        uint32_t len = nib_buffer_decode_uint32(bytes + pos);
        pos += 4;
        if (n - pos < len)
            fault("a response stream ending inside a frame");
        check_response(bytes + pos, len, 0);
        pos += len;
    }
}

} // namespace trv_fuzz
