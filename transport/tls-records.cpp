#include "tls-records.h"

#include "socket.h"
#include "trv-log.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <errno.h>
#include <new>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>

namespace {

constexpr size_t kHeader = 5, kTag = 16, kMaxPlain = 16384;
/* A record's body: the plaintext, its content type and the tag; a peer may
 * pad up to 255 bytes more, which the standard allows. */
constexpr size_t kMaxBody = kMaxPlain + 256;
constexpr size_t kFullRecord = kHeader + kMaxPlain + 1 + kTag;
constexpr unsigned char kApplicationData = 23, kAlert = 21, kHandshake = 22;
/* The one handshake message a client may send after the handshake. */
constexpr unsigned char kKeyUpdate = 24;
constexpr size_t kKeyUpdateLen = 5;
/* A record of this side's own: a KeyUpdate (the longest) or an alert. */
constexpr size_t kControlRecord = kHeader + kKeyUpdateLen + 1 + kTag;
/* Alerts this side ends a connection with. */
constexpr unsigned char kUnexpectedMessage = 10, kBadRecordMac = 20, kRecordOverflow = 22, kDecodeError = 50,
                        kIllegalParameter = 47;
/* Records written with one system call. */
constexpr size_t kRecordsPerWrite = 4;

struct Direction {
    EVP_CIPHER_CTX *ctx = nullptr;
    /* The traffic secret of this generation: the next one is derived from
     * it at a key update. */
    unsigned char secret[48];
    unsigned char iv[12];
    uint64_t seq = 0;
};

struct Suite {
    uint16_t code;
    const char *cipher;
    const char *digest;
    size_t key_len;
};

// The digest drives the key derivation and the cipher seals the records. `key_len` may not exceed
// the 32-byte key buffer in set_up.
constexpr Suite kSuites[] = {
    {0x1301, "AES-128-GCM", "SHA256", 16},
    {0x1302, "AES-256-GCM", "SHA384", 32},
    {0x1303, "ChaCha20-Poly1305", "SHA256", 32},
};

} // namespace

struct TrvTlsRecords {
    int fd = -1;
    const Suite *suite = nullptr;
    size_t secret_len = 0;
    Direction in, out;
    /* The client asked for this side's key update: a KeyUpdate goes out
     * before the next record of data. */
    bool update_owed = false;
    /* Bytes received: [start, end); the plaintext of the record being read
     * lies in it, decrypted in place, at [plain, plain + plain_len). */
    size_t start = 0, end = 0;
    size_t plain = 0, plain_len = 0;
    unsigned char received[2 * (kHeader + kMaxBody)];
    unsigned char sending[kRecordsPerWrite * kFullRecord + kControlRecord];
};

bool trv_tls_expand_label(const char *digest, const unsigned char *secret, size_t secret_len, const char *label,
                          unsigned char *out, size_t out_len)
{
    /* HkdfLabel: the length, "tls13 " and the label, an empty context. */
    unsigned char info[2 + 1 + 255 + 1];
    size_t label_len = 6 + strlen(label);
    // The label's length has one byte in `info` and the output's length two, so anything larger
    // could not be encoded; the first limit also keeps the copies below inside `info`.
    if (label_len > 255 || out_len > 0xFFFF)
        return false;
    info[0] = (unsigned char)(out_len >> 8);
    info[1] = (unsigned char)out_len;
    info[2] = (unsigned char)label_len;
    memcpy(info + 3, "tls13 ", 6);
    memcpy(info + 9, label, label_len - 6);
    // The zero is the length of the empty context. For "key" with 16 bytes of output, `info` is 00
    // 10 09, "tls13 key", 00: 13 bytes, which is 4 + label_len.
    info[3 + label_len] = 0;
    EVP_KDF *kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX *kctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
    // The context holds its own reference to the KDF, so this one can go at once, also when making
    // the context failed.
    EVP_KDF_free(kdf);
    if (!kctx)
        return false;
    // Expand only: the traffic secret is already a pseudorandom key, and an extract step would
    // give keys that differ from the peer's.
    int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char *>(digest), 0),
        OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char *>(secret), secret_len),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, 4 + label_len),
        OSSL_PARAM_construct_end(),
    };
    bool ok = EVP_KDF_derive(kctx, out, out_len, params) == 1;
    EVP_KDF_CTX_free(kctx);
    return ok;
}

namespace {

/* The key and IV of `d`'s secret, for records from number `seq` on. */
bool set_up(Direction *d, const Suite &suite, size_t secret_len, uint64_t seq, bool encrypt)
{
    unsigned char key[32];
    bool ok = trv_tls_expand_label(suite.digest, d->secret, secret_len, "key", key, suite.key_len) &&
              trv_tls_expand_label(suite.digest, d->secret, secret_len, "iv", d->iv, sizeof(d->iv));
    if (ok && !d->ctx) {
        EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, suite.cipher, nullptr);
        d->ctx = EVP_CIPHER_CTX_new();
        ok = cipher && d->ctx && EVP_CipherInit_ex(d->ctx, cipher, nullptr, nullptr, nullptr, encrypt) == 1 &&
             EVP_CIPHER_CTX_ctrl(d->ctx, EVP_CTRL_AEAD_SET_IVLEN, sizeof(d->iv), nullptr) == 1;
        EVP_CIPHER_free(cipher);
    }
    ok = ok && EVP_CipherInit_ex(d->ctx, nullptr, nullptr, key, nullptr, encrypt) == 1;
    OPENSSL_cleanse(key, sizeof(key));
    d->seq = seq;
    return ok;
}

/* The next generation of `d`'s keys, as a KeyUpdate makes it: the secret
 * from the one before, whose copy is gone, and numbers from 0 again. */
bool update(Direction *d, const Suite &suite, size_t secret_len, bool encrypt)
{
    unsigned char next[sizeof(d->secret)];
    bool ok = trv_tls_expand_label(suite.digest, d->secret, secret_len, "traffic upd", next, secret_len);
    memcpy(d->secret, next, secret_len);
    OPENSSL_cleanse(next, sizeof(next));
    return ok && set_up(d, suite, secret_len, 0, encrypt);
}

/* The record's nonce: the IV with the sequence number in its last bytes. */
void nonce_of(const Direction &d, unsigned char nonce[12])
{
    // The number is XORed in big-endian order: with seq 258 (0x0102), nonce[11] is XORed with 2
    // and nonce[10] with 1. The IV's first four bytes stay as they are.
    memcpy(nonce, d.iv, 12);
    for (int i = 0; i < 8; ++i)
        nonce[11 - i] ^= (unsigned char)(d.seq >> (8 * i));
}

/* Some bytes from the socket into the buffer; 1 when some came, 0 at the
 * end of the stream or after a warning, -1 when none are there yet (with
 * `dontwait`) or the blocking socket's receive time-out passed. */
int receive(TrvTlsRecords *r, bool dontwait)
{
    if (r->end == sizeof(r->received)) {
        memmove(r->received, r->received + r->start, r->end - r->start);
        r->end -= r->start;
        r->start = 0;
    }
    for (;;) {
        ssize_t n = recv(r->fd, r->received + r->end, sizeof(r->received) - r->end, dontwait ? MSG_DONTWAIT : 0);
        if (n > 0) {
            r->end += (size_t)n;
            return 1;
        }
        if (n == 0)
            return 0;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return -1;
        if (errno != ECONNRESET && errno != EPIPE)
            trv_rpc_warn("couldn't receive data: %s", strerror(errno));
        return 0;
    }
}

/* Seals a record of `type` with the plaintext `data` at `into` (room for
 * kHeader + len + 1 + kTag bytes) under this side's current keys; its
 * size, or 0 when the cipher failed. */
size_t seal(TrvTlsRecords *r, unsigned char *into, unsigned char type, const unsigned char *data, size_t len)
{
    size_t body_len = len + 1 + kTag;
    unsigned char *h = into, *body = into + kHeader;
    h[0] = kApplicationData;
    h[1] = 3;
    h[2] = 3;
    h[3] = (unsigned char)(body_len >> 8);
    h[4] = (unsigned char)body_len;
    unsigned char nonce[12];
    nonce_of(r->out, nonce);
    int n;
    bool ok = EVP_EncryptInit_ex(r->out.ctx, nullptr, nullptr, nullptr, nonce) == 1 &&
              EVP_EncryptUpdate(r->out.ctx, nullptr, &n, h, (int)kHeader) == 1 &&
              (len == 0 || EVP_EncryptUpdate(r->out.ctx, body, &n, data, (int)len) == 1) &&
              EVP_EncryptUpdate(r->out.ctx, body + len, &n, &type, 1) == 1 &&
              EVP_EncryptFinal_ex(r->out.ctx, body + len + 1, &n) == 1 &&
              EVP_CIPHER_CTX_ctrl(r->out.ctx, EVP_CTRL_AEAD_GET_TAG, (int)kTag, body + len + 1) == 1;
    if (!ok)
        return 0;
    r->out.seq++;
    return kHeader + body_len;
}

/* Ends the connection with the fatal alert `description`, as the standard
 * asks of a peer that broke the record layer's rules: sent if the socket
 * takes it at once, since the connection ends either way. */
void fatal_alert(TrvTlsRecords *r, unsigned char description)
{
    const unsigned char alert[2] = {2, description};
    unsigned char record[kControlRecord];
    size_t size = seal(r, record, kAlert, alert, sizeof(alert));
    if (size) {
        struct iovec iov = {record, size};
        trv_rpc_send_all_within(r->fd, &iov, 1, 0);
    }
    OPENSSL_cleanse(record, sizeof(record));
}

/* This side's KeyUpdate at `into` (kControlRecord bytes), and its next
 * sending keys; false when the keys could not be made. */
size_t seal_key_update(TrvTlsRecords *r, unsigned char *into)
{
    const unsigned char message[kKeyUpdateLen] = {kKeyUpdate, 0, 0, 1, 0 /* update_not_requested */};
    size_t size = seal(r, into, kHandshake, message, sizeof(message));
    if (!size || !update(&r->out, *r->suite, r->secret_len, true))
        return 0;
    r->update_owed = false;
    return size;
}

/* The record at the buffer's start: 1 when it is all there, 0 when more
 * of it is to come, -1 (after a warning and an alert) when its header
 * already breaks the rules, which is known before its body arrives. */
int whole_record(TrvTlsRecords *r, size_t *size)
{
    size_t have = r->end - r->start;
    if (have < kHeader)
        return 0;
    const unsigned char *h = r->received + r->start;
    size_t body = ((size_t)h[3] << 8) | h[4];
    if (body > kMaxBody) {
        trv_rpc_warn("closing a TLS connection on a record of %zu bytes, beyond the %zu that TLS allows "
                     "(record_overflow)",
                     body, kMaxBody);
        fatal_alert(r, kRecordOverflow);
        return -1;
    }
    if (h[0] != kApplicationData || body < kTag + 1) {
        trv_rpc_warn("couldn't receive data: a TLS record that is no protected record (type %u, %zu bytes)", h[0],
                     body);
        fatal_alert(r, h[0] != kApplicationData ? kUnexpectedMessage : kBadRecordMac);
        return -1;
    }
    *size = kHeader + body;
    return have >= *size ? 1 : 0;
}

/* A handshake message after the handshake: a KeyUpdate, alone in its
 * record, updates the keys the client's records come under, and asks for
 * this side's own update when the client says so.  False (after a warning
 * and an alert) for anything else. */
bool take_handshake(TrvTlsRecords *r, const unsigned char *data, size_t n)
{
    if (n == 0 || data[0] != kKeyUpdate) {
        trv_rpc_warn("closing a TLS connection on a record the daemon does not take here (%s)",
                     "a handshake message");
        fatal_alert(r, kUnexpectedMessage);
        return false;
    }
    size_t length = n >= 4 ? ((size_t)data[1] << 16) | ((size_t)data[2] << 8) | data[3] : 0;
    if (n != kKeyUpdateLen || length != 1) {
        trv_rpc_warn("closing a TLS connection on a KeyUpdate of %zu bytes, or not alone in its record", n);
        /* A whole KeyUpdate with more after it breaks the rule that key
         * changes end a record; anything else is malformed. */
        fatal_alert(r, length == 1 && n > kKeyUpdateLen ? kUnexpectedMessage : kDecodeError);
        return false;
    }
    if (data[4] > 1) {
        trv_rpc_warn("closing a TLS connection on a KeyUpdate that asks for update %u", data[4]);
        fatal_alert(r, kIllegalParameter);
        return false;
    }
    if (!update(&r->in, *r->suite, r->secret_len, false)) {
        trv_rpc_warn("couldn't set up the TLS connection's keys");
        return false;
    }
    if (data[4] == 1)
        r->update_owed = true;
    return true;
}

/* Opens the whole record at the buffer's start: its plaintext becomes the
 * one to read.  False (after a warning, except for the client's
 * close_notify) when the connection is to end. */
bool open_record(TrvTlsRecords *r, size_t size)
{
    unsigned char *h = r->received + r->start;
    size_t body = size - kHeader;
    unsigned char nonce[12];
    nonce_of(r->in, nonce);
    unsigned char *data = h + kHeader;
    size_t n = body - kTag;
    int len;
    bool ok = EVP_DecryptInit_ex(r->in.ctx, nullptr, nullptr, nullptr, nonce) == 1 &&
              EVP_DecryptUpdate(r->in.ctx, nullptr, &len, h, (int)kHeader) == 1 &&
              EVP_DecryptUpdate(r->in.ctx, data, &len, data, (int)n) == 1 &&
              EVP_CIPHER_CTX_ctrl(r->in.ctx, EVP_CTRL_AEAD_SET_TAG, (int)kTag, data + n) == 1 &&
              EVP_DecryptFinal_ex(r->in.ctx, data + n, &len) == 1;
    if (!ok) {
        OPENSSL_cleanse(data, n);
        trv_rpc_warn("couldn't receive data: a TLS record that does not decrypt (bad record mac)");
        fatal_alert(r, kBadRecordMac);
        return false;
    }
    r->in.seq++;
    /* The content type is the last byte that is not padding. */
    while (n > 0 && data[n - 1] == 0)
        --n;
    if (n == 0) {
        trv_rpc_warn("couldn't receive data: a TLS record without a content type");
        fatal_alert(r, kUnexpectedMessage);
        return false;
    }
    unsigned char type = data[--n];
    r->start += size;
    if (n > kMaxPlain) {
        OPENSSL_cleanse(data, body);
        trv_rpc_warn("closing a TLS connection on a record of %zu bytes of plaintext, beyond the %zu that TLS "
                     "allows (record_overflow)",
                     n, kMaxPlain);
        fatal_alert(r, kRecordOverflow);
        return false;
    }
    if (type == kApplicationData) {
        r->plain = (size_t)(data - r->received);
        r->plain_len = n;
        return true;
    }
    if (type == kHandshake) {
        bool taken = take_handshake(r, data, n);
        OPENSSL_cleanse(data, body);
        return taken;
    }
    bool close_notify = type == kAlert && n == 2 && data[1] == 0;
    if (!close_notify) {
        trv_rpc_warn("closing a TLS connection on a record the daemon does not take here (%s)",
                     type == kAlert ? "an alert" : "an unknown type");
        if (type != kAlert)
            fatal_alert(r, kUnexpectedMessage);
    }
    OPENSSL_cleanse(data, body);
    return false;
}

/* After the plaintext has all been read: it is cleared, and the bytes
 * received after it move to the buffer's start when little room is left. */
void consumed(TrvTlsRecords *r)
{
    if (r->start == r->end) {
        r->start = r->end = 0;
    } else if (r->start > sizeof(r->received) / 2) {
        // Half the buffer is one record of the largest size, so a start at or below it still
        // leaves room for any record that is accepted.
        memmove(r->received, r->received + r->start, r->end - r->start);
        r->end -= r->start;
        r->start = 0;
    }
}

} // namespace

TrvTlsRecords *trv_tls_records_new(int fd, const TrvTlsKeys &keys)
{
    const Suite *suite = nullptr;
    for (const Suite &s : kSuites)
        if (s.code == keys.suite)
            suite = &s;
    if (!suite || keys.secret_len == 0 || keys.secret_len > sizeof(keys.read_secret)) {
        trv_rpc_warn("closing a TLS connection of an unknown cipher suite (0x%04x)", keys.suite);
        return nullptr;
    }
    TrvTlsRecords *r = new (std::nothrow) TrvTlsRecords;
    if (!r) {
        trv_rpc_warn("out of memory");
        return nullptr;
    }
    r->fd = fd;
    r->suite = suite;
    r->secret_len = keys.secret_len;
    memcpy(r->in.secret, keys.read_secret, keys.secret_len);
    memcpy(r->out.secret, keys.write_secret, keys.secret_len);
    if (!set_up(&r->in, *suite, keys.secret_len, keys.read_seq, false) ||
        !set_up(&r->out, *suite, keys.secret_len, keys.write_seq, true)) {
        trv_rpc_warn("couldn't set up the TLS connection's keys");
        trv_tls_records_free(r);
        return nullptr;
    }
    return r;
}

void trv_tls_records_free(TrvTlsRecords *r)
{
    if (!r)
        return;
    EVP_CIPHER_CTX_free(r->in.ctx);
    EVP_CIPHER_CTX_free(r->out.ctx);
    OPENSSL_cleanse(r->received, sizeof(r->received));
    OPENSSL_cleanse(&r->in, sizeof(r->in));
    OPENSSL_cleanse(&r->out, sizeof(r->out));
    delete r;
}

bool trv_tls_records_buffered(const TrvTlsRecords *r)
{
    size_t have = r->end - r->start;
    if (r->plain_len > 0)
        return true;
    if (have < kHeader)
        return false;
    /* A header that ends the connection is something to read too. */
    size_t body = ((size_t)r->received[r->start + 3] << 8) | r->received[r->start + 4];
    return body > kMaxBody || have >= kHeader + body;
}

bool trv_tls_records_fill_now(TrvTlsRecords *r)
{
    // The end of the stream and a failure also give false here; the next read meets them again.
    return receive(r, true) > 0;
}

int trv_tls_records_read(TrvTlsRecords *r, unsigned char *data, size_t len, int64_t deadline, bool *late)
{
    const size_t asked = len;
    while (len > 0) {
        if (r->plain_len > 0) {
            size_t take = len < r->plain_len ? len : r->plain_len;
            memcpy(data, r->received + r->plain, take);
            /* What a request carried (a PIN) does not stay here once read. */
            OPENSSL_cleanse(r->received + r->plain, take);
            r->plain += take;
            r->plain_len -= take;
            data += take;
            len -= take;
            if (r->plain_len == 0)
                consumed(r);
            continue;
        }
        size_t size;
        int whole = whole_record(r, &size);
        if (whole < 0)
            return 0;
        if (whole) {
            if (!open_record(r, size))
                return 0;
            continue;
        }
        int got = receive(r, deadline != 0);
        if (got == 0)
            return 0;
        /* Without a deadline the socket blocks, and its receive time-out is
         * the idle time-out: before the bytes began, the caller's to judge;
         * within them, waited through as on a plain socket. */
        if (got < 0 && !deadline && len == asked)
            return -1;
        if (got < 0 && deadline && !trv_rpc_wait_for(r->fd, POLLIN, deadline)) {
            *late = true;
            return 0;
        }
    }
    return 1;
}

int trv_tls_records_write(TrvTlsRecords *r, const struct iovec *iov, int count, int stall_ms)
{
    size_t used = 0;
    int piece = 0;
    size_t at = 0; /* into the current piece */
    while (piece < count && iov[piece].iov_len == 0)
        ++piece;
    while (piece < count) {
        /* This side's key update, before data: when the client asked for
         * it, and as the last record its keys protect. */
        if (r->update_owed || r->out.seq >= TRV_TLS_RECORDS_PER_KEY - 1) {
            size_t size = seal_key_update(r, r->sending + used);
            if (!size) {
                trv_rpc_warn("couldn't send data: the TLS connection's keys could not be updated");
                errno = EPROTO;
                return 0;
            }
            used += size;
        }
        unsigned char *h = r->sending + used;
        unsigned char *body = h + kHeader;
        unsigned char nonce[12];
        nonce_of(r->out, nonce);
        /* The record's plaintext: as much of the pieces as fits. */
        size_t plain = 0;
        for (int p = piece; p < count && plain < kMaxPlain; ++p)
            plain += (p == piece ? iov[p].iov_len - at : iov[p].iov_len);
        if (plain > kMaxPlain)
            plain = kMaxPlain;
        size_t body_len = plain + 1 + kTag;
        h[0] = kApplicationData;
        h[1] = 3;
        h[2] = 3;
        h[3] = (unsigned char)(body_len >> 8);
        h[4] = (unsigned char)body_len;
        int len;
        bool ok = EVP_EncryptInit_ex(r->out.ctx, nullptr, nullptr, nullptr, nonce) == 1 &&
                  EVP_EncryptUpdate(r->out.ctx, nullptr, &len, h, (int)kHeader) == 1;
        size_t written = 0;
        while (ok && written < plain) {
            size_t take = iov[piece].iov_len - at;
            if (take > plain - written)
                take = plain - written;
            ok = EVP_EncryptUpdate(r->out.ctx, body + written, &len,
                                   static_cast<const unsigned char *>(iov[piece].iov_base) + at, (int)take) == 1;
            written += take;
            at += take;
            while (piece < count && at == iov[piece].iov_len) {
                ++piece;
                at = 0;
            }
        }
        const unsigned char type = kApplicationData;
        ok = ok && EVP_EncryptUpdate(r->out.ctx, body + plain, &len, &type, 1) == 1 &&
             EVP_EncryptFinal_ex(r->out.ctx, body + plain + 1, &len) == 1 &&
             EVP_CIPHER_CTX_ctrl(r->out.ctx, EVP_CTRL_AEAD_GET_TAG, (int)kTag, body + plain + 1) == 1;
        if (!ok) {
            trv_rpc_warn("couldn't send data: a TLS record could not be sealed");
            errno = EPROTO;
            return 0;
        }
        r->out.seq++;
        used += kHeader + body_len;
        if (piece == count || used + kControlRecord + kFullRecord > sizeof(r->sending)) {
            struct iovec out = {r->sending, used};
            if (!trv_rpc_send_all_within(r->fd, &out, 1, stall_ms))
                return 0;
            used = 0;
        }
    }
    return 1;
}
