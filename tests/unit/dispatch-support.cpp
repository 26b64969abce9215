/*
 * Builds request frames and moves a CallState to the point a test wants to start from. A frame
 * from request() goes through receive(), which resets the state, fills the request buffer and
 * parses the header; at() then also reads the leading fields. On the other side, respond() writes
 * a response header that response_fields() later skips.
 */
#include "dispatch-support.h"

#include <stdlib.h>
#include <string.h>

namespace unit {

Bytes request(int call_id, const Bytes &fields)
{
    return concat({u32((uint32_t)call_id), array(text(trv_rpc_calls[call_id].request)), fields});
}

// Like a failed realloc, a refusal leaves the old block alone, so the buffer's existing data stays
// valid.
void *no_more_memory(void *block, size_t size)
{
    if (size == 0)
        free(block);
    return nullptr;
}

void CallStateTest::receive(const Bytes &bytes)
{
    call_reset(&cs);
    ASSERT_TRUE(nib_buffer_append(&cs.req->buffer, bytes.data(), (uint32_t)bytes.size()));
    ASSERT_TRUE(trv_rpc_message_parse(cs.req, TRV_RPC_REQUEST));
}

void CallStateTest::at(int call_id, const char *code, const Bytes &fields)
{
    const char *sig = trv_rpc_calls[call_id].request;
    // This finds the first match only, so a code that occurs twice in a signature cannot be
    // reached at its second place.
    const char *stop = strstr(sig, code);
    ASSERT_NE(stop, nullptr) << code << " not in " << sig;
    Bytes lead;
    for (const char *c = sig; c < stop; ++c) {
        if (*c == 'u') {
            lead = concat({lead, u64(0)});
        } else if (*c == 'a' && c[1] == 'y') {
            lead.push_back(0);
            ++c;
        } else {
            FAIL() << "no lead for " << sig;
        }
    }
    receive(concat({request(call_id, {}), lead, fields}));
    for (const char *c = sig; c < stop; ++c) {
        if (*c == 'u') {
            ASSERT_TRUE(trv_rpc_message_read_ulong(cs.req, nullptr));
        } else {
            CK_BYTE_PTR data;
            CK_ULONG n;
            ASSERT_EQ(proto_read_byte_array(&cs, &data, &n), CKR_OK);
            ++c;
        }
    }
}

void CallStateTest::respond(int call_id)
{
    ASSERT_TRUE(trv_rpc_message_prep(cs.resp, call_id, TRV_RPC_RESPONSE));
}

std::string CallStateTest::response_fields() const
{
    // The header is the call id, then the signature's length and text: 4 + 4 + 5 = 13 bytes for a
    // five-character signature.
    uint32_t header = 4;
    if (cs.resp->signature)
        header += 4 + (uint32_t)strlen(cs.resp->signature);
    return to_hex(cs.resp->buffer.data + header, cs.resp->buffer.length - header);
}

bool CallStateTest::points_into_request(const void *p) const
{
    const unsigned char *b = static_cast<const unsigned char *>(p);
    // The end itself counts as inside, as an empty value at the end of the message points there.
    return b >= cs.req->buffer.data && b <= cs.req->buffer.data + cs.req->buffer.length;
}

} // namespace unit
