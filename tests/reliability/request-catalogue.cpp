/* Complete requests built from each call's request signature. */
#include "request-catalogue.h"

#include "trv-rpc.h"

#include <cstring>
#include <stdexcept>

using namespace trv_wire;

namespace trv_reliability {

namespace {

/* Appends one field of `code` (one or two characters). */
void append_field(Request &r, const std::string &code)
{
    if (code == "y")
        r.y(1);
    else if (code == "u")
        r.u(1);
    else if (code == "z")
        r.z("label");
    else if (code == "M")
        r.M(CKM_AES_CBC, repeat(0x11, 16)); /* an IV: raw bytes, no pointers */
    else if (code == "ay")
        r.ay(text_bytes("some data"));
    else if (code == "aA")
        r.aA({Attribute::value(CKA_LABEL, text_bytes("abcd")), Attribute::without_value(CKA_ID)});
    else if (code == "fy")
        r.fy(16);
    else if (code == "fu")
        r.fu(4);
    else if (code == "fA")
        r.fA({{CKA_LABEL, 32}, {CKA_ID, 0}});
    else
        throw std::logic_error("no request field of code " + code);
}

} // namespace

// `call_id` indexes the call table unchecked, so it must be an id the table holds.
Request complete_request(uint32_t call_id)
{
    Request r(call_id);
    const char *sig = trv_rpc_calls[call_id].request;
    for (size_t i = 0; sig[i];) {
        // Codes starting with 'a' or 'f' take two characters, others one: "uayfy" splits into u,
        // ay and fy. A lone 'a' at the end would match no code, so append_field throws before i
        // can step past the terminator.
        size_t n = (sig[i] == 'a' || sig[i] == 'f') ? 2 : 1;
        append_field(r, std::string(sig + i, n));
        i += n;
    }
    return r;
}

size_t header_size(uint32_t call_id)
{
    return 8 + strlen(trv_rpc_calls[call_id].request);
}

Bytes error_message(uint64_t code)
{
    return concat({be32(0), be64(code)});
}

bool has_output_buffer(uint32_t call_id)
{
    // Among the codes append_field knows, 'f' occurs only as the first letter of the output buffer
    // codes, so finding it anywhere is enough.
    return strchr(trv_rpc_calls[call_id].request, 'f') != nullptr;
}

} // namespace trv_reliability
