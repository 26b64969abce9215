/* The request builder: the header and every request field code's bytes. */
#include "trv-wire.h"

#include <cstring>

#include "trv-rpc.h"

namespace trv_wire {

namespace {
void append(Bytes &to, const Bytes &bytes)
{
    to.insert(to.end(), bytes.begin(), bytes.end());
}

const char *table_signature(uint32_t call_id)
{
    // Id 0 and ids past the table get an empty signature, which keeps the index in range and still
    // lets a test build a request for a call that does not exist.
    if (call_id == 0 || call_id >= TRV_RPC_CALL_MAX)
        return "";
    return trv_rpc_calls[call_id].request;
}
} // namespace

Attribute Attribute::value(uint32_t type, Bytes bytes)
{
    Attribute a;
    a.type = type;
    // Must come before the move, after which bytes no longer has its size.
    a.length = (uint32_t)bytes.size();
    a.data = std::move(bytes);
    return a;
}

Attribute Attribute::ulong_value(uint32_t type, uint64_t v)
{
    Bytes bytes(sizeof v);
    // The value keeps the host's byte order, unlike the big-endian field written by Request::u. On
    // a little-endian host 3 becomes 03 00 00 00 00 00 00 00.
    memcpy(bytes.data(), &v, sizeof v);
    return value(type, std::move(bytes));
}

Attribute Attribute::without_value(uint32_t type)
{
    Attribute a;
    a.type = type;
    // attribute_array then writes only the type and a 0 byte, with no length or data.
    a.valid = false;
    return a;
}

Attribute Attribute::no_data(uint32_t type, uint32_t length)
{
    Attribute a;
    a.type = type;
    // data stays unset, so the length is followed by the absent array: a size without the value.
    a.length = length;
    return a;
}

Attribute Attribute::nested(uint32_t type, const std::vector<Attribute> &inner)
{
    // The inner entries are encoded as an array of their own, and its byte size becomes the
    // length. One inner entry with an 8-byte value gives 4 + 4 + 1 + 4 + 4 + 8 = 25.
    Attribute a = value(type, attribute_array(inner));
    a.flattened = true;
    return a;
}

Attribute Attribute::nested_count(uint32_t type, uint32_t entries)
{
    // Here the length holds a number of entries, not a size in bytes, and no data follows.
    Attribute a = no_data(type, entries);
    a.flattened = true;
    return a;
}

Bytes attribute_array(const std::vector<Attribute> &attrs)
{
    Bytes out = be32((uint32_t)attrs.size());
    for (const Attribute &a : attrs) {
        append(out, be32(a.type));
        // 0 is no value, 1 a plain value and 2 a flattened template.
        out.push_back(!a.valid ? 0 : a.flattened ? 2 : 1);
        if (!a.valid)
            continue;
        append(out, be32(a.length));
        // With data present the length appears twice, once from a.length and once as the array's
        // own prefix: 00000008 00000008 for 8 bytes.
        append(out, a.data ? byte_array(*a.data) : absent_array());
    }
    return out;
}

AttributeRequest AttributeRequest::buffer_of(uint32_t type, std::vector<AttributeRequest> inner)
{
    // The all-ones length is the marker that tells the reader that nested entries follow.
    AttributeRequest a(type, 0xffffffffU);
    a.inner = std::move(inner);
    a.template_buffer = true;
    return a;
}

namespace {
void append_buffers(Bytes &to, const std::vector<AttributeRequest> &attrs)
{
    append(to, be32((uint32_t)attrs.size()));
    for (const AttributeRequest &a : attrs) {
        append(to, be32(a.type));
        append(to, be32(a.length));
        // The nested count and entries come straight after their marker, before the next entry of
        // this level. An empty inner list still writes its count of 0.
        if (a.template_buffer)
            append_buffers(to, a.inner);
    }
}
} // namespace

Request::Request(uint32_t call_id) : Request(call_id, table_signature(call_id)) {}

Request::Request(uint32_t call_id, std::string_view signature) : call_id_(call_id)
{
    append(bytes_, be32(call_id));
    append(bytes_, byte_array(text_bytes(signature)));
}

Request Request::without_signature(uint32_t call_id)
{
    Request r;
    r.call_id_ = call_id;
    append(r.bytes_, be32(call_id));
    return r;
}

Request Request::with_absent_signature(uint32_t call_id)
{
    Request r = without_signature(call_id);
    append(r.bytes_, absent_array());
    return r;
}

// Like the other field methods, this appends without looking at the signature, so the caller must
// add the fields in the signature's order. Returning the request allows chaining.
Request &Request::u(uint64_t value)
{
    append(bytes_, be64(value));
    return *this;
}

Request &Request::y(uint8_t value)
{
    bytes_.push_back(value);
    return *this;
}

Request &Request::ay(const Bytes &data)
{
    bytes_.push_back(1);
    append(bytes_, byte_array(data));
    return *this;
}

Request &Request::ay_absent()
{
    // The flag byte 0 is the whole field. ay_absent_array differs: it writes flag 1 and then an
    // absent array.
    bytes_.push_back(0);
    return *this;
}

Request &Request::ay_absent_array()
{
    bytes_.push_back(1);
    append(bytes_, absent_array());
    return *this;
}

Request &Request::fy(uint32_t capacity)
{
    append(bytes_, be32(capacity));
    return *this;
}

Request &Request::fu(uint32_t count)
{
    append(bytes_, be32(count));
    return *this;
}

Request &Request::z(std::string_view text)
{
    append(bytes_, byte_array(text_bytes(text)));
    return *this;
}

Request &Request::z_absent()
{
    append(bytes_, absent_array());
    return *this;
}

Request &Request::M(uint32_t type)
{
    append(bytes_, be32(type));
    append(bytes_, absent_array());
    return *this;
}

Request &Request::M(uint32_t type, const Bytes &param)
{
    append(bytes_, be32(type));
    append(bytes_, byte_array(param));
    return *this;
}

Request &Request::aA(const std::vector<Attribute> &attrs)
{
    append(bytes_, attribute_array(attrs));
    return *this;
}

Request &Request::aA_absent()
{
    append(bytes_, absent_array());
    return *this;
}

Request &Request::fA_absent()
{
    return aA_absent();
}

Request &Request::fA(const std::vector<AttributeRequest> &attrs)
{
    append_buffers(bytes_, attrs);
    return *this;
}

Request &Request::raw(const Bytes &bytes)
{
    append(bytes_, bytes);
    return *this;
}

Bytes Request::frame() const
{
    // The qualifier is needed because the member frame hides the free function of the same name.
    return trv_wire::frame(bytes_);
}

Request handshake_request()
{
    return Request(TRV_RPC_CALL_C_Initialize).ay(handshake_bytes());
}

} // namespace trv_wire
