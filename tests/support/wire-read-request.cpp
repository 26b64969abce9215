/* Reading a request message by its call's request signature, code by code,
 * as the daemon does: what a test sees a client send. */
#include "trv-wire.h"

#include "trv-rpc.h"

namespace trv_wire {

namespace {

/* The fields at `pos` of `bytes`, bounded by `end`; every read that runs
 * past the end fails the reader. */
class FieldReader {
  public:
    FieldReader(const Bytes &bytes, size_t pos, size_t end) : bytes_(bytes), pos_(pos), end_(end) {}

    bool ok() const { return ok_; }
    size_t pos() const { return pos_; }

    bool skip(size_t n)
    {
        if (!ok_ || end_ - pos_ < n)
            return ok_ = false;
        pos_ += n;
        return true;
    }
    uint32_t u32()
    {
        size_t at = pos_;
        return skip(4) ? get_be32(bytes_.data() + at) : 0;
    }
    uint8_t byte()
    {
        size_t at = pos_;
        return skip(1) ? bytes_[at] : 0;
    }
    /* A byte array or the absent form; its length (0xffffffff: absent). */
    uint32_t array()
    {
        uint32_t n = u32();
        if (ok_ && n != 0xffffffffU)
            skip(n);
        return n;
    }
    /* "aA", `depth` templates deep; a flattened template's entries are read
     * as an "aA" of their own. */
    void attributes(int depth)
    {
        uint32_t count = u32();
        for (uint32_t i = 0; i < count && ok_; ++i) {
            uint32_t type = u32();
            uint8_t validity = byte();
            if (!validity)
                continue;
            uint32_t length = u32();
            if (validity == TRV_RPC_ATTRIBUTE_TEMPLATE && trv_rpc_is_template_attribute(type) &&
                depth < TRV_RPC_TEMPLATE_DEPTH) {
                uint32_t n = u32();
                if (!ok_ || n == 0xffffffffU)
                    continue;
                if (n != length || end_ - pos_ < n)
                    return (void)(ok_ = false);
                FieldReader inner(bytes_, pos_, pos_ + n);
                inner.attributes(depth + 1);
                if (!inner.ok_ || inner.pos_ != pos_ + n)
                    return (void)(ok_ = false);
                pos_ += n;
            } else {
                array();
            }
        }
    }
    /* "fA"; a template buffer's entries follow its marker. */
    void buffers(int depth)
    {
        uint32_t count = u32();
        for (uint32_t i = 0; i < count && ok_; ++i) {
            uint32_t type = u32();
            uint32_t length = u32();
            if (length == TRV_RPC_TEMPLATE_BUFFER && trv_rpc_is_template_attribute(type) &&
                depth < TRV_RPC_TEMPLATE_DEPTH)
                buffers(depth + 1);
        }
    }

  private:
    const Bytes &bytes_;
    size_t pos_;
    size_t end_;
    bool ok_ = true;
};

} // namespace

std::optional<RequestFields> read_request(const Bytes &message)
{
    FieldReader in(message, 0, message.size());
    RequestFields out;
    out.call_id = in.u32();
    uint32_t n = in.u32();
    size_t sig_at = in.pos();
    if (!in.ok() || n == 0xffffffffU || !in.skip(n))
        return std::nullopt;
    out.signature.assign(message.begin() + (long)sig_at, message.begin() + (long)(sig_at + n));
    if (out.call_id == 0 || out.call_id >= TRV_RPC_CALL_MAX || out.signature != trv_rpc_calls[out.call_id].request)
        return out;
    const std::string &sig = out.signature;
    for (size_t i = 0; i < sig.size() && in.ok(); ++i) {
        std::string code(1, sig[i]);
        if ((sig[i] == 'a' || sig[i] == 'f') && i + 1 < sig.size())
            code += sig[++i];
        if (code == "u")
            in.skip(8);
        else if (code == "y")
            in.skip(1);
        else if (code == "z")
            in.array();
        else if (code == "M")
            in.u32(), in.array();
        else if (code == "ay") {
            if (in.byte())
                in.array();
        } else if (code == "fy" || code == "fu")
            in.skip(4);
        else if (code == "aA")
            in.attributes(0);
        else if (code == "fA")
            in.buffers(0);
        else
            return out; /* a code no request has */
    }
    if (out.call_id == TRV_RPC_CALL_C_Initialize && in.ok() && message.size() - in.pos() == 8) {
        uint32_t magic = in.u32();
        uint32_t features = in.u32();
        if (magic == TRV_RPC_EXTENSION_MAGIC)
            out.features = features;
        else
            return out;
    }
    out.complete = in.ok() && in.pos() == message.size();
    return out;
}

} // namespace trv_wire
