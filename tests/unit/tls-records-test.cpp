/*
 * The worker's TLS record layer against a client written here from the
 * standard's record rules (its own sealing, opening and key updates on
 * OpenSSL's AEADs), over a socket pair: records beyond TLS's sizes and
 * messages the layer does not take end the connection at once with their
 * alert and a warning; key updates from the client are taken and answered;
 * the layer updates its own keys before they protect too many records.
 */
#include "tls-records.h"
#include "unit-support.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace unit {
namespace {

struct Suite {
    uint16_t code;
    const char *cipher;
    const char *digest;
    size_t key_len, secret_len;
};
const Suite kSuites[] = {
    {0x1301, "AES-128-GCM", "SHA256", 16, 32},
    {0x1302, "AES-256-GCM", "SHA384", 32, 48},
    {0x1303, "ChaCha20-Poly1305", "SHA256", 32, 32},
};

/* One direction of the test client's records: a traffic secret, its
 * generation's key and IV, and the next sequence number. */
struct Keys {
    const Suite *suite;
    Bytes secret;
    uint64_t seq = 0;

    Bytes derive(const char *label, size_t n) const
    {
        Bytes out(n);
        EXPECT_TRUE(trv_tls_expand_label(suite->digest, secret.data(), secret.size(), label, out.data(), n));
        return out;
    }
    void update()
    {
        secret = derive("traffic upd", secret.size());
        seq = 0;
    }
    Bytes nonce() const
    {
        Bytes n = derive("iv", 12);
        for (int i = 0; i < 8; ++i)
            n[11 - i] ^= (uint8_t)(seq >> (8 * i));
        return n;
    }
};

/* AEAD over `in` with the record header `aad`; the tag is the last 16
 * bytes of a sealed body.  False when opening fails. */
bool aead(const Keys &k, bool seal, const Bytes &aad, const Bytes &in, Bytes *out)
{
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, k.suite->cipher, nullptr);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    Bytes key = k.derive("key", k.suite->key_len), nonce = k.nonce();
    size_t n = seal ? in.size() : in.size() - 16;
    out->assign(n + (seal ? 16 : 0), 0);
    int len;
    bool ok = EVP_CipherInit_ex(ctx, cipher, nullptr, nullptr, nullptr, seal) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) == 1 &&
              EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data(), seal) == 1 &&
              EVP_CipherUpdate(ctx, nullptr, &len, aad.data(), (int)aad.size()) == 1 &&
              EVP_CipherUpdate(ctx, out->data(), &len, in.data(), (int)n) == 1;
    if (ok && !seal)
        ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<uint8_t *>(in.data() + n)) == 1;
    ok = ok && EVP_CipherFinal_ex(ctx, out->data() + n, &len) == 1;
    if (ok && seal)
        ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out->data() + n) == 1;
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    return ok;
}

Bytes header(size_t body)
{
    return {23, 3, 3, (uint8_t)(body >> 8), (uint8_t)body};
}

/* A protected record of `type` with `content` and `padding` zeros. */
Bytes seal(Keys &k, uint8_t type, const Bytes &content, size_t padding = 0)
{
    Bytes inner = content;
    inner.push_back(type);
    inner.insert(inner.end(), padding, 0);
    Bytes body;
    EXPECT_TRUE(aead(k, true, header(inner.size() + 16), inner, &body));
    k.seq++;
    return concat({header(body.size()), body});
}

const uint8_t kHandshake = 22, kAlert = 21, kData = 23;

Bytes key_update(bool requested)
{
    return {24, 0, 0, 1, (uint8_t)(requested ? 1 : 0)};
}

int64_t in_ms(int ms)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000000000 + now.tv_nsec + (int64_t)ms * 1000000;
}

/* The daemon's record layer on one end of a socket pair, the test client
 * on the other. */
class Records : public ::testing::Test {
  protected:
    void start(const Suite &suite, uint64_t write_seq = 0)
    {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
        TrvTlsKeys keys = {};
        keys.suite = suite.code;
        keys.secret_len = (uint8_t)suite.secret_len;
        keys.write_seq = write_seq;
        for (size_t i = 0; i < suite.secret_len; ++i) {
            keys.read_secret[i] = (unsigned char)(0x40 + i);
            keys.write_secret[i] = (unsigned char)(0x80 + i);
        }
        to_daemon_ = {&suite, Bytes(keys.read_secret, keys.read_secret + suite.secret_len), 0};
        from_daemon_ = {&suite, Bytes(keys.write_secret, keys.write_secret + suite.secret_len), write_seq};
        records_ = trv_tls_records_new(fds_[0], keys);
        ASSERT_NE(records_, nullptr);
    }
    void TearDown() override
    {
        trv_tls_records_free(records_);
        for (int fd : fds_)
            if (fd >= 0)
                close(fd);
    }

    void send(const Bytes &bytes) { ASSERT_EQ(::send(fds_[1], bytes.data(), bytes.size(), 0), (ssize_t)bytes.size()); }
    /* What the daemon's side reads, `n` bytes within a second: the bytes,
     * or nullopt (with `result` its result, `late` whether it timed out)
     * and the warnings it wrote. */
    std::optional<Bytes> read(size_t n, std::string *warnings = nullptr, bool *late_out = nullptr)
    {
        Bytes data(n);
        bool late = false;
        int ok = 0;
        std::string out = capture_stdout([&] { ok = trv_tls_records_read(records_, data.data(), n, in_ms(1000), &late); });
        if (warnings)
            *warnings = out;
        if (late_out)
            *late_out = late;
        if (ok != 1)
            return std::nullopt;
        return data;
    }
    bool write(const Bytes &data)
    {
        struct iovec iov = {const_cast<uint8_t *>(data.data()), data.size()};
        return trv_tls_records_write(records_, &iov, 1, 1000) == 1;
    }
    /* The next record from the daemon's side, opened: its type and content. */
    bool receive(uint8_t *type, Bytes *content)
    {
        Bytes h(5);
        if (!read_exact(h))
            return false;
        Bytes body(((size_t)h[3] << 8) | h[4]);
        if (!read_exact(body))
            return false;
        Bytes inner;
        if (!aead(from_daemon_, false, h, body, &inner))
            return false;
        from_daemon_.seq++;
        while (!inner.empty() && inner.back() == 0)
            inner.pop_back();
        if (inner.empty())
            return false;
        *type = inner.back();
        inner.pop_back();
        *content = inner;
        return true;
    }
    bool read_exact(Bytes &into)
    {
        size_t got = 0;
        while (got < into.size()) {
            struct timeval tv = {1, 0};
            setsockopt(fds_[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            ssize_t n = recv(fds_[1], into.data() + got, into.size() - got, 0);
            if (n <= 0)
                return false;
            got += (size_t)n;
        }
        return true;
    }

    int fds_[2] = {-1, -1};
    TrvTlsRecords *records_ = nullptr;
    Keys to_daemon_, from_daemon_;
};

/* Records that break the record layer's rules end the connection at once,
 * with a warning and the alert the standard names; a record at the
 * largest sizes allowed is read. */
TEST_F(Records, RecordsBeyondTheRulesEndTheConnectionWithTheirAlert)
{
    struct Case {
        const char *name;
        std::function<Bytes(Keys &)> sent;
        const char *warning; /* nullptr: read */
        uint8_t alert;
    };
    const Case cases[] = {
        {"16384 bytes of data, padded to 16640", [](Keys &k) { return seal(k, kData, Bytes(16384, 7), 239); },
         nullptr, 0},
        {"16385 bytes of data", [](Keys &k) { return seal(k, kData, Bytes(16385, 7)); },
         "record of 16385 bytes of plaintext, beyond the 16384 that TLS allows (record_overflow)", 22},
        {"16623 bytes of data", [](Keys &k) { return seal(k, kData, Bytes(16623, 7)); },
         "record of 16623 bytes of plaintext, beyond the 16384 that TLS allows (record_overflow)", 22},
        /* Only the header is sent: the layer must not wait for the body. */
        {"a header of 65535 bytes", [](Keys &) { return header(65535); },
         "record of 65535 bytes, beyond the 16640 that TLS allows (record_overflow)", 22},
        {"a header of 16641 bytes", [](Keys &) { return header(16641); },
         "record of 16641 bytes, beyond the 16640 that TLS allows (record_overflow)", 22},
        {"a record that does not decrypt", [](Keys &k) { Bytes r = seal(k, kData, Bytes(10, 7)); r[7] ^= 1; return r; },
         "does not decrypt (bad record mac)", 20},
        {"a KeyUpdate asking for update 2",
         [](Keys &k) { return seal(k, kHandshake, {24, 0, 0, 1, 2}); }, "KeyUpdate that asks for update 2", 47},
        {"a KeyUpdate with data after it in its record",
         [](Keys &k) { return seal(k, kHandshake, concat({key_update(false), Bytes{1}})); },
         "KeyUpdate of 6 bytes, or not alone in its record", 10},
        {"another handshake message", [](Keys &k) { return seal(k, kHandshake, {4, 0, 0, 0}); },
         "record the daemon does not take here (a handshake message)", 10},
    };
    for (const Suite &suite : kSuites) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(suite.cipher) + ", " + c.name);
            TearDown();
            fds_[0] = fds_[1] = -1;
            start(suite);
            send(c.sent(to_daemon_));
            std::string warnings;
            bool late = false;
            auto got = read(c.warning ? 1 : 16384, &warnings, &late);
            if (!c.warning) {
                EXPECT_TRUE(got) << warnings;
                EXPECT_EQ(warnings, "");
                continue;
            }
            EXPECT_FALSE(got) << "the layer took it";
            EXPECT_FALSE(late) << "the layer waited for more";
            EXPECT_NE(warnings.find("WARNING: "), std::string::npos) << warnings;
            EXPECT_NE(warnings.find(c.warning), std::string::npos) << warnings;
            uint8_t type = 0;
            Bytes alert;
            ASSERT_TRUE(receive(&type, &alert)) << "no alert";
            EXPECT_EQ(type, kAlert);
            EXPECT_EQ(alert, (Bytes{2, c.alert}));
        }
    }
}

/* A KeyUpdate from the client: its later records come under its next keys;
 * asked for one, the layer sends its own KeyUpdate before its next data,
 * and its data after that comes under its own next keys. */
TEST_F(Records, KeyUpdatesFromTheClientAreTakenAndAnswered)
{
    for (const Suite &suite : kSuites) {
        SCOPED_TRACE(suite.cipher);
        TearDown();
        fds_[0] = fds_[1] = -1;
        start(suite);
        send(seal(to_daemon_, kData, text("one")));
        send(seal(to_daemon_, kHandshake, key_update(false)));
        to_daemon_.update();
        send(seal(to_daemon_, kData, text("two")));
        std::string warnings;
        auto got = read(6, &warnings);
        ASSERT_TRUE(got) << warnings;
        EXPECT_EQ(*got, text("onetwo"));

        /* Not asked: no KeyUpdate of its own. */
        ASSERT_TRUE(write(text("first")));
        uint8_t type;
        Bytes content;
        ASSERT_TRUE(receive(&type, &content));
        EXPECT_EQ(type, kData);
        EXPECT_EQ(content, text("first"));

        send(seal(to_daemon_, kHandshake, key_update(true)));
        to_daemon_.update();
        send(seal(to_daemon_, kData, text("three")));
        got = read(5, &warnings);
        ASSERT_TRUE(got) << warnings;
        EXPECT_EQ(*got, text("three"));
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(write(text("answer")));
            if (i == 0) {
                ASSERT_TRUE(receive(&type, &content));
                EXPECT_EQ(type, kHandshake);
                EXPECT_EQ(content, key_update(false));
                from_daemon_.update();
            }
            ASSERT_TRUE(receive(&type, &content)) << "the answer is not under the next keys";
            EXPECT_EQ(type, kData);
            EXPECT_EQ(content, text("answer"));
        }
    }
}

/* The layer's own keys protect at most TRV_TLS_RECORDS_PER_KEY records, its
 * KeyUpdate the last of them; the data after it comes under the next keys,
 * in one write and across writes. */
TEST_F(Records, OwnKeysAreUpdatedBeforeTheirRecordLimit)
{
    for (const Suite &suite : kSuites) {
        SCOPED_TRACE(suite.cipher);
        TearDown();
        fds_[0] = fds_[1] = -1;
        start(suite, TRV_TLS_RECORDS_PER_KEY - 3);
        ASSERT_TRUE(write(text("a")));
        /* Three records in one write: two, the KeyUpdate, and one. */
        ASSERT_TRUE(write(Bytes(2 * 16384 + 1, 'b')));
        ASSERT_TRUE(write(text("c")));
        const struct {
            uint8_t type;
            Bytes content;
        } expected[] = {{kData, text("a")}, {kData, Bytes(16384, 'b')}, {kHandshake, key_update(false)},
                        {kData, Bytes(16384, 'b')}, {kData, Bytes(1, 'b')}, {kData, text("c")}};
        for (const auto &e : expected) {
            uint8_t type;
            Bytes content;
            uint64_t seq = from_daemon_.seq;
            ASSERT_TRUE(receive(&type, &content)) << "record " << seq << " does not open";
            EXPECT_EQ(type, e.type) << seq;
            EXPECT_EQ(content, e.content) << seq;
            if (type == kHandshake) {
                EXPECT_EQ(seq, TRV_TLS_RECORDS_PER_KEY - 1);
                from_daemon_.update();
            }
        }
    }
}

} // namespace
} // namespace unit
