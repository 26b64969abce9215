/*
 * trv-wire: a client of the daemon's protocol at the byte level, for tests,
 * fuzz seeds and benchmarks; part of the test support library.
 *
 * It knows the framing (8-byte application identifier, then frames of a
 * 4-byte big-endian length and a message), the message header (call id as a
 * uint32, the signature as a byte array) and the bytes of every field code,
 * and nothing else: it never checks that a request is well formed, so a test
 * can send exactly the malformed bytes it wants.  Every wait is bounded by a
 * timeout, so a daemon that does not answer fails a test instead of hanging it.
 *
 *   trv_wire::Connection c;
 *   c.open("tcp://127.0.0.1:4000", 0x0102);          // connect + appid
 *   auto r = c.call(trv_wire::Request(TRV_RPC_CALL_C_GetSlotInfo).u(1));
 *   if (r && !r->is_error()) { auto desc = r->s(); ... }
 */
#ifndef TRV_WIRE_H
#define TRV_WIRE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ssl_st;
struct ssl_ctx_st;
struct ssl_session_st;

namespace trv_wire {

using Bytes = std::vector<uint8_t>;

/* ------------------------------------------------------------------ bytes */

/* "00 00 00 02 ff" as bytes; blanks, newlines, '|' and ':' between pairs are
 * ignored.  Throws std::invalid_argument for anything else or an odd count. */
Bytes from_hex(std::string_view hex);
/* Lower-case hex pairs without separators. */
std::string to_hex(const uint8_t *data, size_t n);
std::string to_hex(const Bytes &bytes);
/* The same pairs with a blank between them, for comparisons whose
 * mismatch a reader has to find. */
std::string to_spaced_hex(const uint8_t *data, size_t n);
std::string to_spaced_hex(const Bytes &bytes);
/* Hex text with any of the separators above, as to_hex (or to_spaced_hex)
 * writes it: the form expected bytes are written in tests. */
std::string hex(std::string_view text);
std::string spaced_hex(std::string_view text);

Bytes be32(uint32_t value);
Bytes be64(uint64_t value);
uint32_t get_be32(const uint8_t *p);
uint64_t get_be64(const uint8_t *p);
Bytes concat(std::initializer_list<Bytes> parts);
/* The characters of `text`, without a terminating zero. */
Bytes text_bytes(std::string_view text);
Bytes repeat(uint8_t byte, size_t n);
/* A byte array's wire form: uint32 length, then the bytes. */
Bytes byte_array(const Bytes &bytes);
/* The absent byte array: ff ff ff ff. */
Bytes absent_array();

/* A frame: the message's length as 4 big-endian bytes, then the message. */
Bytes frame(const Bytes &message);
/* The 8 bytes of an application identifier as the daemon stores them: the
 * integer's bytes in this host's order, no swapping. */
Bytes appid_bytes(uint64_t appid);

/* The 41 bytes a client's C_Initialize carries. */
Bytes handshake_bytes();

/* ---------------------------------------------------------------- request */

/* One attribute of an "aA" template. */
struct Attribute {
    uint32_t type = 0;
    bool valid = true;         /* the validity byte; false sends type and 00 only */
    bool flattened = false;    /* validity byte 02: a template-valued attribute */
    uint32_t length = 0;       /* the declared value length */
    std::optional<Bytes> data; /* the value bytes; nullopt sends the absent array */

    /* A value: validity 1, declared length = size of the bytes. */
    static Attribute value(uint32_t type, Bytes bytes);
    /* A CK_ULONG value as a 64-bit client holds it: 8 bytes in host order. */
    static Attribute ulong_value(uint32_t type, uint64_t v);
    /* Validity byte 0: no length, no value. */
    static Attribute without_value(uint32_t type);
    /* Validity 1 and a declared length, but the absent array for the bytes. */
    static Attribute no_data(uint32_t type, uint32_t length);
    /* A template-valued attribute in the flattened form: validity 02, and
     * the inner template's "aA" bytes as the value. */
    static Attribute nested(uint32_t type, const std::vector<Attribute> &inner);
    /* Validity 02 without a value: the number of entries alone. */
    static Attribute nested_count(uint32_t type, uint32_t entries);
};

/* An "aA" template's bytes: the count, then each attribute. */
Bytes attribute_array(const std::vector<Attribute> &attrs);

/* One entry of an "fA" attribute buffer: the type and the client's room,
 * or, for a template buffer, the length ff ff ff ff followed by an "fA" of
 * its entries. */
struct AttributeRequest {
    AttributeRequest(uint32_t type_ = 0, uint32_t length_ = 0) : type(type_), length(length_) {}
    static AttributeRequest buffer_of(uint32_t type, std::vector<AttributeRequest> inner);

    uint32_t type;
    uint32_t length;
    std::vector<AttributeRequest> inner;
    bool template_buffer = false;
};

/*
 * Builds one request message.  Fields are appended in the order of the calls,
 * each in its code's form; the builder does not compare them with the
 * signature, so a wrong order or a missing field is the test's choice.
 */
class Request {
  public:
    /* The header with the call's request signature from the call table (ids
     * outside 1..67 get the empty signature). */
    explicit Request(uint32_t call_id);
    /* The header with any signature text. */
    Request(uint32_t call_id, std::string_view signature);
    /* A header of the call id alone, no signature array at all. */
    static Request without_signature(uint32_t call_id);
    /* The header with the absent array (ff ff ff ff) as the signature. */
    static Request with_absent_signature(uint32_t call_id);

    Request &u(uint64_t value);             /* 8 bytes big-endian */
    Request &y(uint8_t value);              /* one byte */
    Request &ay(const Bytes &data);         /* 01, then the byte array */
    Request &ay_absent();                   /* 00 */
    Request &ay_absent_array();             /* 01 ff ff ff ff */
    Request &fy(uint32_t capacity);         /* uint32 */
    Request &fu(uint32_t count);            /* uint32 */
    Request &z(std::string_view text);      /* byte array of the characters */
    Request &z_absent();                    /* ff ff ff ff */
    Request &M(uint32_t type);              /* uint32 type, absent parameter */
    Request &M(uint32_t type, const Bytes &param);
    Request &aA(const std::vector<Attribute> &attrs);
    Request &aA_absent();                   /* ff ff ff ff: a null template */
    Request &fA(const std::vector<AttributeRequest> &attrs);
    Request &fA_absent();                   /* ff ff ff ff: a null template */
    Request &raw(const Bytes &bytes);       /* any bytes, as they are */

    uint32_t call_id() const { return call_id_; }
    const Bytes &message() const { return bytes_; }
    Bytes frame() const;

  private:
    Request() = default;
    uint32_t call_id_ = 0;
    Bytes bytes_;
};

/* C_Initialize carrying the 41 handshake bytes. */
Request handshake_request();

/* --------------------------------------------------------------- response */

struct Version {
    uint8_t major = 0;
    uint8_t minor = 0;
};

/* An "ay" of a response: the bytes, or only the length they need. */
struct ByteArrayOut {
    bool has_data = false;
    uint32_t length = 0;
    Bytes data;
};

/* An "au" of a response: the values, or only the count they need. */
struct UlongArrayOut {
    bool has_data = false;
    uint32_t count = 0;
    std::vector<uint64_t> values;
};

/* One attribute of an "aA" of a response. */
struct AttributeOut {
    uint32_t type = 0;
    bool valid = false;        /* validity byte: 0 means ulValueLen was -1 */
    uint8_t validity = 0;      /* the byte itself: 02 for a flattened template */
    uint32_t length = 0;       /* ulValueLen, when valid (entries, for a template) */
    std::optional<Bytes> data; /* nullopt: absent array (null pValue) */
};

/* The entries of a flattened template value; nullopt when the bytes are
 * not exactly one "aA". */
std::optional<std::vector<AttributeOut>> template_entries(const Bytes &flat);

/*
 * Reads one received message.  The header is decoded by parse(); the fields
 * are read in order by the code readers.  A read that runs past the end marks
 * the response failed (ok() false) and gives zero values; nothing throws.
 */
class Response {
  public:
    /* nullopt when the message is too short for its header. */
    static std::optional<Response> parse(const Bytes &message);

    uint32_t call_id() const { return call_id_; }
    const std::string &signature() const { return signature_; }
    /* Call id 0: an error response, one "u" with the PKCS #11 code. */
    bool is_error() const { return call_id_ == 0; }
    /* The code of an error response (read on parse); 0 for a regular one. */
    uint64_t error_code() const { return error_code_; }

    uint64_t u();
    uint8_t y();
    Version v();
    Bytes s(); /* a space-padded text field: its byte array */
    ByteArrayOut ay();
    UlongArrayOut au();
    std::vector<AttributeOut> aA();
    /* An "aA" that may have the absent form (nullopt): the answer for a
     * null template. */
    std::optional<std::vector<AttributeOut>> aA_or_absent();

    /* Reads every field of the response's signature; true when they were
     * all there and nothing follows them. */
    bool read_all_fields();

    bool ok() const { return !failed_; }
    bool at_end() const { return pos_ == bytes_.size(); }
    size_t remaining() const { return bytes_.size() - pos_; }
    const Bytes &bytes() const { return bytes_; }

  private:
    bool take(size_t n, const uint8_t **out);
    uint32_t u32();
    bool array(std::optional<Bytes> *out);

    Bytes bytes_;
    size_t pos_ = 0;
    bool failed_ = false;
    uint32_t call_id_ = 0;
    uint64_t error_code_ = 0;
    std::string signature_;
};

/* -------------------------------------------------------- request reader */

/* What a received request message holds, read by the request signature of
 * its call in the call table (for tests that watch what a client sends). */
struct RequestFields {
    uint32_t call_id = 0;
    std::string signature; /* as sent */
    /* The signature is the table's, every field of it is there, and
     * nothing follows the last one (but the handshake's extension). */
    bool complete = false;
    /* C_Initialize: the features offered after the handshake string. */
    std::optional<uint32_t> features;
};
std::optional<RequestFields> read_request(const Bytes &message);

/* ------------------------------------------------------------- connection */

/*
 * What a tls:// connection presents and trusts: PEM files (a client
 * certificate and its key, empty for none; the CA of the daemon's
 * certificate, which must name the numeric host dialled), and the
 * session each connection leaves for the next one to resume.
 */
class TlsClient {
  public:
    TlsClient(const std::string &cert, const std::string &key, const std::string &ca);
    ~TlsClient();
    TlsClient(const TlsClient &) = delete;
    TlsClient &operator=(const TlsClient &) = delete;
    /* False, with the reason in error(), when the files did not load. */
    bool ok() const { return ctx_ != nullptr; }
    const std::string &error() const { return error_; }
    /* Whether a new connection offers the last session (on by default). */
    void resume_sessions(bool on) { resume_ = on; }
    /* From now on the connections' key log lines (NSS's format, as
     * SSLKEYLOGFILE has them) are kept, for key_log(). */
    void keep_key_log();
    const std::vector<std::string> &key_log() const { return key_log_; }
    /* Offers only the TLS 1.3 cipher suite `name` (OpenSSL's name, such as
     * "TLS_AES_256_GCM_SHA384"); false when OpenSSL does not know it. */
    bool only_suite(const std::string &name);

  private:
    friend class Connection;
    static int keep_session(ssl_st *ssl, ssl_session_st *session);
    ssl_ctx_st *ctx_ = nullptr;
    ssl_session_st *session_ = nullptr;
    bool resume_ = true;
    std::vector<std::string> key_log_;
    std::string error_;
};

/*
 * One connection to the daemon.  The address is "tcp://a.b.c.d:port", the
 * "a.b.c.d:port" that the daemon prints, a directory holding the socket file
 * "socket.pkcs11", or the path of a socket file itself.  Sends never raise
 * SIGPIPE; every wait is bounded by its timeout in milliseconds.  Failures
 * return false or nullopt and leave their reason in error().
 */
class Connection {
  public:
    Connection() = default;
    ~Connection();
    Connection(Connection &&other) noexcept;
    Connection &operator=(Connection &&other) noexcept;
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    bool connect(const std::string &address, int timeout_ms = 3000);
    /* Before connect: TCP connections leave from this local address (any
     * of 127.0.0.0/8 makes another peer on one host). */
    void bind_source(const std::string &ip) { source_ip_ = ip; }
    /* connect, then send the application identifier. */
    bool open(const std::string &address, uint64_t appid = 0, int timeout_ms = 3000);
    /* open, then the TLS handshake; every later byte goes through TLS.
     * The address may begin with "tls://". */
    bool open_tls(const std::string &address, uint64_t appid, TlsClient &tls, int timeout_ms = 3000);
    /* After open_tls: whether the daemon took the session offered. */
    bool tls_resumed() const;
    /* After open_tls: the cipher suite agreed, by OpenSSL's name. */
    std::string tls_suite() const;
    /* After open_tls: a KeyUpdate goes out before the next bytes, asking
     * the daemon for its own when `ask_peer`; from now on the daemon's
     * KeyUpdates are counted (the connection must then stay where it is). */
    bool tls_update_keys(bool ask_peer);
    int tls_key_updates_received() const { return key_updates_received_; }

    bool send_appid(uint64_t appid);
    bool send_raw(const Bytes &bytes);
    /* The bytes one at a time, one send each. */
    bool send_bytewise(const Bytes &bytes);
    bool send_frame(const Bytes &message);
    bool send(const Request &request);

    /* Exactly n bytes, or nullopt after the timeout or on EOF. */
    std::optional<Bytes> recv_exact(size_t n, int timeout_ms = 3000);
    /* The message of the next frame. */
    std::optional<Bytes> recv_frame(int timeout_ms = 3000);
    std::optional<Response> recv_response(int timeout_ms = 3000);
    /* send, then recv_response. */
    std::optional<Response> call(const Request &request, int timeout_ms = 3000);

    /* True when the peer closes (EOF or reset) within the timeout; bytes that
     * arrive before that are appended to `received` when given. */
    bool wait_closed(int timeout_ms = 3000, Bytes *received = nullptr);

    void shutdown_write();
    void close();
    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    const std::string &error() const { return error_; }

  private:
    bool fail(const std::string &why);
    bool connect_tcp(const std::string &host, int port, int timeout_ms);
    bool connect_unix(const std::string &path, int timeout_ms);
    bool finish_connect(int rc, int timeout_ms);
    /* The TLS forms of the raw transfers: the socket is non-blocking and
     * every wait goes through poll with the caller's limit. */
    bool tls_handshake(TlsClient &tls, const std::string &host, int timeout_ms);
    bool tls_send(const Bytes &bytes);
    /* Some bytes into `out` (appended), by `deadline_ms` from now; 0 at
     * the end of the stream, -1 on a failure or the timeout. */
    int tls_recv_some(Bytes *out, size_t max, int timeout_ms);
    void tls_free();

    int fd_ = -1;
    ssl_st *ssl_ = nullptr;
    int key_updates_received_ = 0;
    std::string error_;
    std::string source_ip_;
};

/* --------------------------------------------------------- checked calls */

/*
 * Calls over one connection for tests that walk a session: a call whose
 * answer is an error, or that gets no answer within `answer_ms`, throws
 * std::runtime_error naming the call and the code, so a test reads as the
 * session it exercises.
 */
class CheckedCalls {
  public:
    explicit CheckedCalls(Connection &connection, int answer_ms = 3000)
        : connection_(connection), answer_ms_(answer_ms)
    {
    }

    /* The regular response to `request`. */
    Response ok(const Request &request);
    /* The code of an error response, CKR_OK (0) for a regular one. */
    uint64_t rv(const Request &request);

    /*
     * An output the way applications ask for it: a length query (capacity
     * 0), then the call with a buffer of the length it gave.  A length of 0
     * still gets a buffer of one byte: with none the module would take the
     * second call for another query and not finish the operation.
     */
    Bytes fetch(const std::function<Request(uint32_t capacity)> &make);

  protected:
    Response answer(const Request &request);

    Connection &connection_;
    int answer_ms_;
};

} // namespace trv_wire

#endif /* TRV_WIRE_H */
