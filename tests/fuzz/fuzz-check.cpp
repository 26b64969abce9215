#include "fuzz-check.h"

#include "fuzz-module.h"
#include "trv-rpc.h"
#include "trv-wire.h"

#include <string.h>

namespace trv_fuzz {

void check_response(const uint8_t *message, size_t n, uint32_t request_call_id)
{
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
