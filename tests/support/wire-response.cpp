/* The response reader: the header and every response field code's bytes. */
#include "trv-wire.h"

#include "trv-rpc.h"

namespace trv_wire {

namespace {
// Reads a response message field by field, moving one position through a copy of the bytes.
// parse() takes the call id, then the error code or the signature, and leaves the position at the
// first field. A caller reads on with the method named after each field code, or lets
// read_all_fields() follow the signature. The bytes come through take(), whose failure sticks:
// later reads give zeros or empty values, so ok() can be checked once after several reads.
constexpr uint32_t kAbsent = 0xffffffffU;
}

std::optional<Response> Response::parse(const Bytes &message)
{
    Response r;
    r.bytes_ = message;
    r.call_id_ = r.u32();
    if (!r.ok())
        return std::nullopt;
    // Call id 0 marks an error: an 8-byte code follows in place of the signature.
    if (r.call_id_ == 0) {
        r.error_code_ = r.u();
        if (!r.ok())
            return std::nullopt;
        return r;
    }
    std::optional<Bytes> sig;
    if (!r.array(&sig))
        return std::nullopt;
    // An absent signature is no failure; it leaves the string empty, as one of length 0 does.
    if (sig)
        r.signature_.assign(sig->begin(), sig->end());
    return r;
}

bool Response::take(size_t n, const uint8_t **out)
{
    // Comparing n with what remains, instead of adding it to pos_, keeps a huge length from
    // wrapping around.
    if (failed_ || remaining() < n) {
        failed_ = true;
        return false;
    }
    *out = bytes_.data() + pos_;
    pos_ += n;
    return true;
}

uint32_t Response::u32()
{
    const uint8_t *p;
    return take(4, &p) ? get_be32(p) : 0;
}

/* A byte array; the absent form gives nullopt. */
bool Response::array(std::optional<Bytes> *out)
{
    uint32_t n = u32();
    if (failed_)
        return false;
    if (n == kAbsent) {
        out->reset();
        return true;
    }
    const uint8_t *p;
    if (!take(n, &p))
        return false;
    *out = Bytes(p, p + n);
    return true;
}

uint64_t Response::u()
{
    const uint8_t *p;
    return take(8, &p) ? get_be64(p) : 0;
}

uint8_t Response::y()
{
    const uint8_t *p;
    return take(1, &p) ? *p : 0;
}

Version Response::v()
{
    Version version;
    version.major = y();
    version.minor = y();
    return version;
}

Bytes Response::s()
{
    std::optional<Bytes> field;
    if (!array(&field) || !field)
        return {};
    return *field;
}

ByteArrayOut Response::ay()
{
    ByteArrayOut out;
    out.has_data = y() != 0;
    if (!out.has_data) {
        out.length = u32();
        return out;
    }
    std::optional<Bytes> data;
    if (array(&data) && data) {
        out.length = (uint32_t)data->size();
        out.data = std::move(*data);
    }
    return out;
}

UlongArrayOut Response::au()
{
    UlongArrayOut out;
    out.has_data = y() != 0;
    out.count = u32();
    if (!out.has_data || failed_)
        return out;
    // A value takes 8 bytes, so with 20 bytes left a count of 3 fails here (20 / 8 = 2), before a
    // false count can fill the vector with zeros.
    if (remaining() / 8 < out.count) {
        failed_ = true;
        return out;
    }
    for (uint32_t i = 0; i < out.count; ++i)
        out.values.push_back(u());
    return out;
}

std::optional<std::vector<AttributeOut>> template_entries(const Bytes &flat)
{
    /* Read as the only field of a message without a signature. */
    Bytes message = concat({be32(0), be64(0), flat});
    // Call id 0 sends parse() down the error path, which uses up 4 + 8 bytes and stops at the
    // first byte of flat.
    std::optional<Response> r = Response::parse(message);
    if (!r)
        return std::nullopt;
    std::vector<AttributeOut> entries = r->aA();
    if (!r->ok() || !r->at_end())
        return std::nullopt;
    return entries;
}

std::vector<AttributeOut> Response::aA()
{
    return aA_or_absent().value_or(std::vector<AttributeOut>{});
}

std::optional<std::vector<AttributeOut>> Response::aA_or_absent()
{
    std::vector<AttributeOut> out;
    uint32_t n = u32();
    if (n == 0xffffffffu)
        return std::nullopt;
    // Testing ok() ends the loop soon after the bytes run out, however large the count is.
    for (uint32_t i = 0; i < n && ok(); ++i) {
        AttributeOut a;
        a.type = u32();
        a.validity = y();
        a.valid = a.validity != 0;
        // An entry with validity 0 ends here; no length or value follows it in the message.
        if (a.valid) {
            a.length = u32();
            array(&a.data);
        }
        out.push_back(std::move(a));
    }
    return out;
}

bool Response::read_all_fields()
{
    if (is_error())
        return ok() && at_end();
    const std::string &sig = signature_;
    for (size_t i = 0; i < sig.size() && ok(); ++i) {
        switch (sig[i]) {
        case 'u':
            u();
            break;
        case 'y':
            y();
            break;
        case 'v':
            v();
            break;
        case 's':
            s();
            break;
        case 'a':
            // Steps over the second letter of the code; an 'a' that ends the signature yields 0
            // and fails below.
            switch (i + 1 < sig.size() ? sig[++i] : 0) {
            case 'y':
                ay();
                break;
            case 'u':
                au();
                break;
            case 'A':
                aA();
                break;
            default:
                failed_ = true;
            }
            break;
        default:
            failed_ = true; /* no other code appears in a response */
        }
    }
    /* The handshake's answer may carry the features agreed on after it. */
    if (call_id_ == TRV_RPC_CALL_C_Initialize && ok() && remaining() == 8 &&
        get_be32(bytes_.data() + pos_) == TRV_RPC_EXTENSION_MAGIC)
        pos_ += 8;
    return ok() && at_end();
}

} // namespace trv_wire
