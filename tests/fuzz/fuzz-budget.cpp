#include "fuzz-budget.h"

#include "trv-rpc.h"

#include <string.h>

namespace trv_fuzz {

namespace {

/* Reads the wire forms; a read past the end leaves `ok` false. */
struct Cursor {
    const uint8_t *p;
    size_t left;
    bool ok = true;

    bool take(size_t n)
    {
        if (!ok || left < n)
            return ok = false;
        p += n;
        left -= n;
        return true;
    }
    uint32_t u32()
    {
        const uint8_t *at = p;
        if (!take(4))
            return 0;
        return (uint32_t)at[0] << 24 | (uint32_t)at[1] << 16 | (uint32_t)at[2] << 8 | at[3];
    }
    uint8_t byte()
    {
        const uint8_t *at = p;
        return take(1) ? *at : 0;
    }
    void byte_array()
    {
        uint32_t n = u32();
        // The absent marker stands where a length would, but no bytes follow it, so it must not be
        // consumed as one.
        if (ok && n != NIB_BUFFER_ABSENT_ARRAY)
            take(n);
    }
};

const uint64_t attribute_size = sizeof(CK_ATTRIBUTE) + sizeof(CK_ULONG);

/* A call's own template (`depth` 0) may be the absent form: no array. */
uint32_t template_count(Cursor &in, int depth)
{
    uint32_t count = in.u32();
    return depth == 0 && count == TRV_RPC_ABSENT_TEMPLATE ? 0 : count;
}

uint64_t template_cost(Cursor &in)
{
    uint32_t count = template_count(in, 0);
    // The count is charged before any entry is read, so a short message claiming a huge count
    // still costs the full amount. The cast matters: 0x10000000 entries of 32 bytes make 2^33, too
    // much for 32 bits.
    uint64_t cost = (uint64_t)count * attribute_size;
    for (uint32_t i = 0; in.ok && i < count; ++i) {
        in.u32();
        if (in.byte()) {
            in.u32();
            in.byte_array();
        }
    }
    return cost;
}

/* A template buffer's entries follow its length TRV_RPC_TEMPLATE_BUFFER. */
uint64_t attribute_buffer_cost(Cursor &in, int depth)
{
    uint32_t count = template_count(in, depth);
    // With 32-byte entries, asking for CKA_VALUE with 32 and CKA_CLASS with 8 costs 2 * 32 + 40 =
    // 104.
    uint64_t cost = (uint64_t)count * attribute_size;
    for (uint32_t i = 0; in.ok && i < count; ++i) {
        uint32_t type = in.u32();
        uint32_t length = in.u32();
        if (trv_rpc_is_template_attribute(type) && length == TRV_RPC_TEMPLATE_BUFFER)
            cost += depth < TRV_RPC_TEMPLATE_DEPTH ? attribute_buffer_cost(in, depth + 1) : 0;
        else
            cost += length;
    }
    return cost;
}

/* One code of the signature: its bytes consumed, its memory returned. */
uint64_t code_cost(Cursor &in, const char *&code)
{
    char c = *code++;
    if (c == 'a' || c == 'f') {
        char t = *code++;
        if (c == 'f') {
            if (t == 'A')
                return attribute_buffer_cost(in, 0);
            uint64_t n = in.u32();
            /* A buffer of 0 bytes where the handshake's extension agreed on
             * it, else a size no allocation accepts: nothing either way. */
            if (t == 'y' && n == TRV_RPC_EMPTY_BUFFER)
                return 0;
            return t == 'u' ? n * sizeof(CK_ULONG) : n;
        }
        if (t == 'A')
            return template_cost(in);
        if (in.byte())
            in.byte_array();
        return 0;
    }
    switch (c) {
    case 'y':
        in.take(1);
        break;
    case 'u':
        in.take(8);
        break;
    case 'z':
        in.byte_array();
        break;
    case 'M':
        in.u32();
        in.byte_array();
        break;
    }
    return 0;
}

} // namespace

uint64_t requested_memory(const uint8_t *message, size_t n)
{
    Cursor in{message, n};
    uint32_t call_id = in.u32();
    if (!in.ok || call_id == TRV_RPC_CALL_ERROR || call_id >= TRV_RPC_CALL_MAX)
        return 0;
    const char *signature = trv_rpc_calls[call_id].request;
    uint32_t sig_len = in.u32();
    const uint8_t *sig = in.p;
    if (!in.take(sig_len) || sig_len != strlen(signature) || memcmp(sig, signature, sig_len) != 0)
        return 0;
    uint64_t cost = 0;
    for (const char *code = signature; *code && in.ok;)
        cost += code_cost(in, code);
    return cost;
}

bool connection_within_budget(const uint8_t *bytes, size_t n)
{
    if (n < 8)
        return true;
    Cursor in{bytes + 8, n - 8};
    for (;;) {
        uint32_t len = in.u32();
        if (!in.ok)
            return true;
        /* The daemon makes room for a frame's length before it reads the
         * frame; lengths it refuses outright cost nothing. */
        if (len > request_budget && len <= TRV_RPC_MAX_REQUEST)
            return false;
        const uint8_t *message = in.p;
        // A truncated frame is still priced by the bytes present. Each frame is held to the budget
        // separately; costs are not summed over the connection.
        size_t available = len < in.left ? len : in.left;
        if (requested_memory(message, available) > request_budget)
            return false;
        if (!in.take(len))
            return true;
    }
}

} // namespace trv_fuzz
