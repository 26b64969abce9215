/*
 * Fuzz target: one request message, as a connection thread has it after
 * reading a frame, through the codec's parse and the dispatcher into the
 * test module.  Input: one byte choosing the module's behaviour
 * (fuzz-module.h), then the message.
 */
#include "fuzz-budget.h"
#include "fuzz-check.h"
#include "fuzz-module.h"
#include "callstate.h"

#include <stdint.h>
#include <string.h>

namespace {

/* One call state for the whole run, as one connection keeps its own: the
 * reset before each input is what the connection loop does between
 * requests. */
CallState call_state;

void put_request(CallState *cs, const uint8_t *data, size_t size)
{
    NibBuffer *buffer = &cs->req->buffer;
    nib_buffer_reserve(buffer, (uint32_t)size);
    if (nib_buffer_failed(buffer))
        trv_fuzz::fault("no memory for a request");
    if (size)
        memcpy(buffer->data, data, size);
    nib_buffer_add_empty(buffer, (uint32_t)size);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    trv_fuzz::setup_daemon_side();
    call_state.sock = -1;
    if (!call_init(&call_state))
        trv_fuzz::fault("no memory for the call state");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > TRV_RPC_MAX_REQUEST)
        return 0;
    if (trv_fuzz::requested_memory(data + 1, size - 1) > trv_fuzz::request_budget)
        return 0;
    trv_fuzz::start_input(data[0]);
    call_reset(&call_state);
    put_request(&call_state, data + 1, size - 1);
    if (!trv_rpc_message_parse(call_state.req, TRV_RPC_REQUEST))
        return 0;
    uint32_t call_id = (uint32_t)call_state.req->call_id.load();
    if (!dispatch_call(&call_state))
        return 0;
    trv_fuzz::check_response(call_state.resp->buffer.data, call_state.resp->buffer.length, call_id);
    return 0;
}
