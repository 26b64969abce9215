/* Writing the record file and formatting the arguments of a call. */
#include "testmod-record.h"
#include "trv-testmod.h"

#include <cstdio>
#include <mutex>

namespace testmod {

namespace {

// Turns calls into lines of text and appends them to one file. A Line starts with the function
// name and gathers " key=value" fields in text_; write() hands the result to record(), which drops
// it unless record_to has opened a file. Templates and known mechanism parameters are followed
// through their pointers and flattened into the same line, so the caller's memory must be readable
// while the line is built. record_mutex guards record_file, and a Line itself has no lock.
std::mutex record_mutex;
FILE *record_file = nullptr;

/* Longest byte field written in full; longer ones are cut, marked "+N". */
constexpr CK_ULONG kMaxShown = 4096;

// CK_UNAVAILABLE_INFORMATION is the all-ones value, so it is shown as -1 and not as a huge decimal
// number. Line::num goes through here too, so a handle with that value also reads -1.
std::string length_text(CK_ULONG len)
{
    return len == CK_UNAVAILABLE_INFORMATION ? "-1" : std::to_string(len);
}

// Two digits a byte, high half first, so 0x3f gives "3f". The caller must make sure that p has n
// readable bytes.
std::string hex_of(const unsigned char *p, CK_ULONG n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (CK_ULONG i = 0; i < n; ++i) {
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 15]);
    }
    return out;
}

// Copies the structure out of the parameter. Call it only after holds() has said yes for the same
// T, since nothing is checked here.
template <typename T> T at(const CK_MECHANISM *m)
{
    return *static_cast<const T *>(m->pParameter);
}

// The length must match exactly. A parameter of another size is not read as a T, and mech() then
// shows its raw bytes.
template <typename T> bool holds(const CK_MECHANISM *m)
{
    return m->pParameter && m->ulParameterLen == sizeof(T);
}

/* The fields of a pointer-holding parameter; empty when `m` holds none. */
std::string structure_fields(const CK_MECHANISM *m)
{
    // A case whose parameter does not fit its structure breaks out to the empty string at the end,
    // just like a mechanism not listed, and that sends mech() to its raw form.
    switch (m->mechanism) {
    case CKM_AES_GCM:
        if (holds<CK_GCM_PARAMS>(m)) {
            auto p = at<CK_GCM_PARAMS>(m);
            return "gcm{iv=" + byte_field(p.pIv, p.ulIvLen) + ";ivbits=" + std::to_string(p.ulIvBits) +
                   ";aad=" + byte_field(p.pAAD, p.ulAADLen) + ";tagbits=" + std::to_string(p.ulTagBits) + "}";
        }
        break;
    case CKM_AES_CCM:
        if (holds<CK_CCM_PARAMS>(m)) {
            auto p = at<CK_CCM_PARAMS>(m);
            return "ccm{datalen=" + std::to_string(p.ulDataLen) + ";nonce=" + byte_field(p.pNonce, p.ulNonceLen) +
                   ";aad=" + byte_field(p.pAAD, p.ulAADLen) + ";maclen=" + std::to_string(p.ulMACLen) + "}";
        }
        break;
    case CKM_RSA_PKCS_OAEP:
        if (holds<CK_RSA_PKCS_OAEP_PARAMS>(m)) {
            auto p = at<CK_RSA_PKCS_OAEP_PARAMS>(m);
            return "oaep{hash=" + hex_number(p.hashAlg) + ";mgf=" + hex_number(p.mgf) +
                   ";source=" + hex_number(p.source) +
                   ";sourcedata=" + byte_field(p.pSourceData, p.ulSourceDataLen) + "}";
        }
        break;
    case CKM_ECDH1_DERIVE:
    case CKM_ECDH1_COFACTOR_DERIVE:
        if (holds<CK_ECDH1_DERIVE_PARAMS>(m)) {
            auto p = at<CK_ECDH1_DERIVE_PARAMS>(m);
            return "ecdh1{kdf=" + hex_number(p.kdf) + ";shared=" + byte_field(p.pSharedData, p.ulSharedDataLen) +
                   ";public=" + byte_field(p.pPublicData, p.ulPublicDataLen) + "}";
        }
        break;
    case CKM_CONCATENATE_BASE_AND_DATA:
    case CKM_CONCATENATE_DATA_AND_BASE:
    case CKM_XOR_BASE_AND_DATA:
    case CKM_DES_ECB_ENCRYPT_DATA:
    case CKM_DES3_ECB_ENCRYPT_DATA:
    case CKM_AES_ECB_ENCRYPT_DATA:
        if (holds<CK_KEY_DERIVATION_STRING_DATA>(m)) {
            auto p = at<CK_KEY_DERIVATION_STRING_DATA>(m);
            return "string{data=" + byte_field(p.pData, p.ulLen) + "}";
        }
        break;
    case CKM_AES_CBC_ENCRYPT_DATA:
        if (holds<CK_AES_CBC_ENCRYPT_DATA_PARAMS>(m)) {
            auto p = at<CK_AES_CBC_ENCRYPT_DATA_PARAMS>(m);
            // The iv is an array inside the structure, not a pointer with a length, so sizeof
            // gives its size and there is no null case for byte_field to handle.
            return "cbcdata{iv=" + hex_of(p.iv, sizeof p.iv) + ";data=" + byte_field(p.pData, p.length) + "}";
        }
        break;
    case CKM_DES3_CBC_ENCRYPT_DATA:
        if (holds<CK_DES_CBC_ENCRYPT_DATA_PARAMS>(m)) {
            auto p = at<CK_DES_CBC_ENCRYPT_DATA_PARAMS>(m);
            return "cbcdata{iv=" + hex_of(p.iv, sizeof p.iv) + ";data=" + byte_field(p.pData, p.length) + "}";
        }
        break;
    case CKM_EDDSA:
        if (holds<CK_EDDSA_PARAMS>(m)) {
            auto p = at<CK_EDDSA_PARAMS>(m);
            return "eddsa{ph=" + std::to_string(p.phFlag) +
                   ";context=" + byte_field(p.pContextData, p.ulContextDataLen) + "}";
        }
        break;
    }
    return "";
}

} // namespace

void record_to(const std::string &path)
{
    std::lock_guard<std::mutex> hold(record_mutex);
    // The old file is closed under the lock record() takes, so no thread can write to a closed
    // file. If fopen fails, record_file is null and lines are dropped, as with an empty path.
    if (record_file)
        fclose(record_file);
    record_file = path.empty() ? nullptr : fopen(path.c_str(), "a");
}

void record(const std::string &line)
{
    std::lock_guard<std::mutex> hold(record_mutex);
    if (!record_file)
        return;
    // Text, newline and flush happen under one lock, so lines from different threads do not mix,
    // and a line already recorded survives a later crash of the process.
    fputs(line.c_str(), record_file);
    fputc('\n', record_file);
    fflush(record_file);
}

std::string hex_number(CK_ULONG value)
{
    char text[24];
    snprintf(text, sizeof text, "0x%lx", (unsigned long)value);
    return text;
}

std::string byte_field(const void *data, CK_ULONG len)
{
    // A null pointer with a length is kept apart from a plain null: "null:len:5" against "null".
    if (!data)
        return len ? "null:len:" + length_text(len) : "null";
    // Must come before the hex step, which would otherwise take the all-ones length for a real one
    // and read bytes that are not there.
    if (len == CK_UNAVAILABLE_INFORMATION)
        return "len:-1:";
    const auto *p = static_cast<const unsigned char *>(data);
    // The true length is always given, even when the bytes are cut: 5000 bytes give "len:5000:",
    // 8192 digits and "+904".
    std::string out = "len:" + std::to_string(len) + ":" + hex_of(p, len < kMaxShown ? len : kMaxShown);
    if (len > kMaxShown)
        out += "+" + std::to_string(len - kMaxShown);
    return out;
}

// Keys and values are not escaped. A line reads like "C_DestroyObject session=1 object=100".
Line &Line::field(const char *key, const std::string &value)
{
    text_ += ' ';
    text_ += key;
    text_ += '=';
    text_ += value;
    return *this;
}

Line &Line::num(const char *key, CK_ULONG value)
{
    return field(key, length_text(value));
}

Line &Line::hex(const char *key, CK_ULONG value)
{
    return field(key, hex_number(value));
}

Line &Line::bytes(const char *key, const void *data, CK_ULONG len)
{
    return field(key, byte_field(data, len));
}

std::string secret_field(const void *data, CK_ULONG len)
{
    if (!data)
        return byte_field(data, len);
    char digest[17];
    snprintf(digest, sizeof digest, "%016llx",
             (unsigned long long)trv_testmod_digest(static_cast<const unsigned char *>(data), len));
    return "len:" + std::to_string(len) + ":digest:" + digest;
}

Line &Line::secret(const char *key, const void *data, CK_ULONG len)
{
    return field(key, secret_field(data, len));
}

// Shows only whether the buffer is set and how long it is said to be; its contents are not read.
Line &Line::out(const char *key, const void *buffer, CK_ULONG len)
{
    return field(key, std::string(buffer ? "buf:" : "null:") + length_text(len));
}

Line &Line::out(const char *key, const void *buffer, const CK_ULONG *len)
{
    if (!len)
        return field(key, std::string(buffer ? "buf" : "null") + ":nolen");
    return out(key, buffer, *len);
}

Line &Line::ptr(const char *key, const void *p)
{
    return field(key, p ? "set" : "null");
}

Line &Line::text(const char *key, const CK_UTF8CHAR *s)
{
    if (!s)
        return field(key, "null");
    CK_ULONG n = 0;
    // The limit also bounds the scan when no NUL turns up. A longer string is cut without the "+N"
    // mark; "ab" gives "str:6162".
    while (n < kMaxShown && s[n])
        ++n;
    return field(key, "str:" + hex_of(s, n));
}

namespace {

/* Templates inside templates are shown this many levels deep. */
constexpr int kShownDepth = 4;

/* A value that is a template of the module's own type: whole entries. */
bool is_template_value(const CK_ATTRIBUTE &attr, int depth)
{
    // Whole entries only: a length that is not a multiple of the entry size is shown as plain
    // bytes or as a buffer. The depth limit also ends the recursion for a template that points
    // back to itself.
    return trv_rpc_is_template_attribute(attr.type) && attr.pValue && attr.ulValueLen != CK_UNAVAILABLE_INFORMATION &&
           attr.ulValueLen % sizeof(CK_ATTRIBUTE) == 0 && depth < kShownDepth;
}

/* "N{0xT=VAL;...}"; a template-valued entry shows its entries the same way.
 * `buffers` shows output buffers ("buf:N", "null:N") instead of values. */
std::string template_text(const CK_ATTRIBUTE *attrs, CK_ULONG n, bool buffers, int depth)
{
    // For example, a one-byte CKA_TOKEN of 1 and an empty, null CKA_VALUE_LEN give
    // "2{0x1=len:1:01;0x161=null}".
    std::string v = std::to_string(n) + "{";
    for (CK_ULONG i = 0; i < n; ++i) {
        const CK_ATTRIBUTE &a = attrs[i];
        v += (i ? ";" : "") + hex_number(a.type) + "=";
        if (is_template_value(a, depth))
            v += "tmpl:" + template_text(static_cast<const CK_ATTRIBUTE *>(a.pValue), a.ulValueLen / sizeof(CK_ATTRIBUTE),
                                         buffers, depth + 1);
        else if (buffers)
            v += (a.pValue ? "buf:" : "null:") + length_text(a.ulValueLen);
        else
            v += byte_field(a.pValue, a.ulValueLen);
    }
    return v + "}";
}

} // namespace

Line &Line::tmpl(const char *key, const CK_ATTRIBUTE *attrs, CK_ULONG n)
{
    if (!attrs)
        return field(key, "null:" + std::to_string(n));
    return field(key, template_text(attrs, n, false, 0));
}

Line &Line::buffers(const char *key, const CK_ATTRIBUTE *attrs, CK_ULONG n)
{
    if (!attrs)
        return field(key, "null:" + std::to_string(n));
    return field(key, template_text(attrs, n, true, 0));
}

Line &Line::mech(const CK_MECHANISM *m)
{
    if (!m)
        return field("mech", "null");
    hex("mech", m->mechanism);
    std::string fields = structure_fields(m);
    // Decoded fields replace the raw parameter, whose bytes would hold pointer values that say
    // nothing about the data. They carry their own name, so the line reads "mech=0x1087 gcm{...}"
    // without a "param=" key.
    if (!fields.empty()) {
        text_ += ' ';
        text_ += fields;
        return *this;
    }
    return bytes("param", m->pParameter, m->ulParameterLen);
}

} // namespace testmod
