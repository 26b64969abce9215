#include "client-connection.h"

#include "client-dial.h"
#include "client-tls.h"
#include "socket.h"
#include "spin.h"
#include "tls-common.h"

#include <errno.h>
#include <mutex>
#include <new>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace trv_client {

namespace {

/* The first receive of a response takes the length field and up to this
 * many message bytes in one system call; larger responses need a second
 * one.  Kept modest because every byte made writable here is cleared again
 * when the message is reset for the next call. */
const uint32_t kFirstReceive = 4096;

bool send_all(Connection *c, iovec *iov, int count)
{
    return c->ssl ? trv_tls_write_pieces(c->ssl, iov, count, c->tls_out) : trv_rpc_send_all(c->fd, iov, count) != 0;
}

/* The frame in one gather write: the identifier when the connection is new
 * (on plain sockets; TLS sends it before its handshake), the length field,
 * and the message with each lent byte array in its place, so that a large
 * input goes from the application's buffer straight into the socket. */
bool send_frame(Connection *c, const uint64_t *appid, TrvRpcMessage *req, const LentBytes *lent, int n_lent,
                uint64_t lent_total)
{
    unsigned char head[4];
    nib_buffer_encode_uint32(head, (uint32_t)(req->buffer.length + lent_total));
    iovec iov[3 + 2 * kMaxLentBytes];
    int count = 0;
    if (appid)
        iov[count++] = {const_cast<uint64_t *>(appid), sizeof(*appid)};
    iov[count++] = {head, sizeof(head)};
    uint32_t from = 0;
    for (int i = 0; i < n_lent; ++i) {
        if (lent[i].offset > from)
            iov[count++] = {req->buffer.data + from, lent[i].offset - from};
        iov[count++] = {const_cast<unsigned char *>(lent[i].data), lent[i].len};
        from = lent[i].offset;
    }
    if (req->buffer.length > from)
        iov[count++] = {req->buffer.data + from, req->buffer.length - from};
    return send_all(c, iov, count);
}

/* read_two on TLS: the length field, then what the same record holds of
 * the message, without waiting for more. */
ssize_t read_two_tls(Connection *c, TrvSpin &spin, unsigned char *head, size_t head_got, unsigned char *body,
                     size_t body_room)
{
    SSL *ssl = c->ssl;
    TrvSpinWait wait(spin, true);
    trv_tls_spin_for_data(ssl, wait);
    size_t n = 0;
    if (head_got < 4 && SSL_read_ex(ssl, head + head_got, 4 - head_got, &n) != 1)
        return -1;
    wait.arrived();
    size_t pending = (size_t)SSL_pending(ssl);
    size_t more = 0;
    if (head_got + n == 4 && pending > 0 &&
        SSL_read_ex(ssl, body, pending < body_room ? pending : body_room, &more) != 1)
        return -1;
    return (ssize_t)(n + more);
}

/* One deadline for the whole call (PKCS11_DAEMON_TIMEOUT), though the
 * socket's own time-out restarts with every system call: before each wait
 * after the first, the socket gets what is left, lowered once that has
 * shrunk by a twentieth of the time-out (so a quick call costs no system
 * call for it).  False once the deadline has passed. */
bool time_left(Connection *c)
{
    if (!c->deadline_ns)
        return true;
    int64_t left_ns = c->deadline_ns - trv_rpc_monotonic_ns();
    if (left_ns <= 0) {
        errno = ETIMEDOUT;
        return false;
    }
    unsigned left_ms = (unsigned)((left_ns + 999999) / 1000000);
    unsigned slack = c->timeout_ms / 20 > 5 ? c->timeout_ms / 20 : 5;
    if (left_ms + slack < c->armed_ms) {
        set_socket_timeout(c->fd, left_ms);
        c->armed_ms = left_ms;
    }
    return true;
}

/* The deadline of a call that starts now, and the socket's whole
 * time-out again after a call that lowered it. */
void start_deadline(Connection *c)
{
    if (!c->timeout_ms || c->unbounded) {
        c->deadline_ns = 0;
        return;
    }
    c->deadline_ns = trv_rpc_monotonic_ns() + (int64_t)c->timeout_ms * 1000000;
    if (c->armed_ms != c->timeout_ms) {
        set_socket_timeout(c->fd, c->timeout_ms);
        c->armed_ms = c->timeout_ms;
    }
}

/* Reads into two areas: the frame's length field and the start of the
 * message.  Returns the bytes read, or -1 on failure or end of stream. */
ssize_t read_two(Connection *c, int32_t call_id, unsigned char *head, size_t head_got, unsigned char *body,
                 size_t body_room)
{
    /* Each function's answers take their own time: a signature's some
     * 50 us must not stop the spinning for its quick C_SignInit. */
    TrvSpin &spin = c->spin[call_id > 0 && call_id < TRV_RPC_CALL_MAX ? call_id : 0];
    if (c->ssl)
        return read_two_tls(c, spin, head, head_got, body, body_room);
    iovec iov[2];
    int count = 0;
    if (head_got < 4)
        iov[count++] = {head + head_got, 4 - head_got};
    iov[count++] = {body, body_room};
    TrvSpinWait wait(spin, true);
    ssize_t n = trv_spin_recv(wait, c->fd, iov, count);
    return n > 0 ? n : -1;
}

bool read_exact(Connection *c, unsigned char *at, size_t n)
{
    if (c->ssl)
        return time_left(c) && trv_tls_read_exact(c->ssl, at, n);
    while (n > 0) {
        if (!time_left(c))
            return false;
        ssize_t got = recv(c->fd, at, n, MSG_WAITALL);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        at += got;
        n -= (size_t)got;
    }
    return true;
}

/* The fields before the bytes of an "ay" answer to `call_id`: the header,
 * the presence byte and the length. */
uint32_t in_place_head(int32_t call_id)
{
    return trv_rpc_message_header_size(call_id, TRV_RPC_RESPONSE) + 1 + 4;
}

/* True when the first `got` bytes of a `length`-byte message begin an
 * answer to `call_id` whose only field is present bytes that fill the rest
 * of the frame and fit in `room`; their number in `*n`. */
bool is_in_place_answer(const unsigned char *m, size_t got, uint32_t length, int32_t call_id, uint32_t room,
                        uint32_t *n)
{
    if (call_id <= 0 || call_id >= TRV_RPC_CALL_MAX)
        return false;
    const char *signature = trv_rpc_calls[call_id].response;
    uint32_t head = in_place_head(call_id);
    if (got < head || strcmp(signature, "ay") != 0)
        return false;
    /* The header as the codec writes it: the call id, then the signature
     * as a byte array; then the presence byte. */
    uint32_t sig_len = (uint32_t)strlen(signature);
    if (nib_buffer_decode_uint32(m) != (uint32_t)call_id || nib_buffer_decode_uint32(m + 4) != sig_len ||
        memcmp(m + 8, signature, sig_len) != 0 || m[8 + sig_len] != 1)
        return false;
    *n = nib_buffer_decode_uint32(m + 8 + sig_len + 1);
    return *n == length - head && *n <= room;
}

/* Receives one response frame straight into the response's buffer: one
 * readv takes the length field and, for an ordinary answer, the whole
 * message.  A large answer of bytes for `in_place` (when given) goes there
 * instead, past its first few KiB, with no copy through the message. */
bool receive_frame(Connection *c, TrvRpcMessage *resp, InPlaceOutput *in_place, int32_t call_id)
{
    trv_rpc_message_reset(resp);
    NibBuffer *buf = &resp->buffer;
    uint32_t room = buf->capacity > kFirstReceive ? kFirstReceive : buf->capacity - 1;
    if (!nib_buffer_reserve(buf, room))
        return false;

    unsigned char head[4];
    size_t got = 0;
    while (got < 4) {
        if (got > 0 && !time_left(c))
            return false;
        ssize_t n = read_two(c, call_id, head, got, buf->data, room);
        if (n < 0)
            return false;
        got += (size_t)n;
    }
    uint32_t length = nib_buffer_decode_uint32(head);
    /* The wire's limit holds both ways: an answer announced longer than
     * any frame may be is a stream out of step (or a peer that would have
     * the application reserve 4 GiB and wait for them), never waited for. */
    if (length > TRV_RPC_MAX_REQUEST)
        return false;
    size_t body_got = got - 4;
    /* The daemon answers each request with exactly one frame; anything
     * beyond it means the stream is out of step. */
    if (body_got > length)
        return false;
    uint32_t n;
    if (in_place && in_place->dest && length > room &&
        is_in_place_answer(buf->data, body_got, length, call_id, in_place->room, &n)) {
        uint32_t head = in_place_head(call_id);
        size_t early = body_got - head;
        memcpy(in_place->dest, buf->data + head, early);
        if (!read_exact(c, in_place->dest + early, n - early))
            return false;
        in_place->delivered = true;
        in_place->delivered_len = n;
        return nib_buffer_add_empty(buf, head) != nullptr;
    }
    if (length > room && !nib_buffer_reserve(buf, length))
        return false;
    if (!read_exact(c, buf->data + body_got, length - body_got))
        return false;
    return nib_buffer_add_empty(buf, length) != nullptr;
}

/* A test of peers of different versions has this client speak as one
 * that knows only the 67 calls (TRV_RPC_TEST_AS_V1 set, to anything),
 * looked at for every connection, as a test may change it. */
bool speaks_as_v1()
{
    return secure_getenv("TRV_RPC_TEST_AS_V1") != nullptr;
}

/* What this client speaks beyond the 67 calls: it sends its C_Finalize
 * only to a daemon that agreed to TRV_RPC_FEATURE_REINIT. */
const uint32_t kFeaturesOffered = TRV_RPC_FEATURES_OFFERED | TRV_RPC_FEATURE_REINIT;

/* The handshake string, and the features this client offers after it
 * (the handshake's extension, trv-rpc.h). */
bool build_handshake(TrvRpcMessage *req)
{
    if (!trv_rpc_message_prep(req, TRV_RPC_CALL_C_Initialize, TRV_RPC_REQUEST))
        return false;
    trv_rpc_message_write_request_bytes(req, reinterpret_cast<const unsigned char *>(TRV_RPC_HANDSHAKE),
                                        TRV_RPC_HANDSHAKE_LEN);
    if (!speaks_as_v1()) {
        nib_buffer_add_uint32(&req->buffer, TRV_RPC_EXTENSION_MAGIC);
        nib_buffer_add_uint32(&req->buffer, kFeaturesOffered);
    }
    return !nib_buffer_failed(&req->buffer);
}

/* The daemon's answer to the handshake: CKR_OK for an empty C_Initialize
 * response, with the features it agreed to when it names any, its code
 * for an error response, CKR_DEVICE_ERROR for anything else. */
CK_RV handshake_answer(TrvRpcMessage *resp, uint32_t *features)
{
    *features = 0;
    if (!trv_rpc_message_parse(resp, TRV_RPC_RESPONSE))
        return CKR_DEVICE_ERROR;
    if (resp->call_id == TRV_RPC_CALL_C_Initialize) {
        uint32_t magic, agreed;
        if (trv_rpc_message_remaining(resp) >= 8 && trv_rpc_message_get_uint32(resp, &magic) &&
            magic == TRV_RPC_EXTENSION_MAGIC && trv_rpc_message_get_uint32(resp, &agreed))
            *features = agreed & (kFeaturesOffered | TRV_RPC_FEATURE_MODULE_V3);
        return CKR_OK;
    }
    CK_ULONG rv;
    if (resp->call_id == TRV_RPC_CALL_ERROR && trv_rpc_message_read_ulong(resp, &rv))
        return rv == CKR_OK ? CKR_DEVICE_ERROR : rv;
    return CKR_DEVICE_ERROR;
}

std::mutex open_lock;
Connection *open_head = nullptr;

void list_open(Connection *c)
{
    std::lock_guard<std::mutex> hold(open_lock);
    c->next_open = open_head;
    if (open_head)
        open_head->prev_open = c;
    open_head = c;
}

void unlist_open(Connection *c)
{
    std::lock_guard<std::mutex> hold(open_lock);
    if (c->prev_open)
        c->prev_open->next_open = c->next_open;
    else if (open_head == c)
        open_head = c->next_open;
    if (c->next_open)
        c->next_open->prev_open = c->prev_open;
    c->prev_open = c->next_open = nullptr;
}

Connection *new_connection()
{
    Connection *c = new (std::nothrow) Connection;
    if (!c)
        return nullptr;
    list_open(c);
    c->req = trv_rpc_message_new(nib_buffer_std_realloc);
    c->resp = trv_rpc_message_new(nib_buffer_std_realloc);
    /* Room for an ordinary answer from the first call on. */
    if (!c->req || !c->resp || !nib_buffer_reserve(&c->resp->buffer, kFirstReceive)) {
        connection_close(c);
        return nullptr;
    }
    return c;
}

/* tls://: the identifier in clear and the handshake; false with the
 * reason in `result`. */
bool begin_tls(Connection *c, const DaemonAddress &address, uint64_t appid, OpenResult *result)
{
    c->tls = address.tls;
    c->tls_out = new (std::nothrow) unsigned char[TRV_TLS_SCRATCH];
    if (!c->tls_out) {
        result->failure = OpenFailure::Memory;
        return false;
    }
    c->ssl = client_tls_connect(*c->tls, c->fd, appid, &result->why);
    if (!c->ssl) {
        result->failure = OpenFailure::Tls;
        return false;
    }
    return true;
}

} // namespace

Connection *connection_open(const DaemonAddress &address, uint64_t appid, OpenResult *result)
{
    *result = OpenResult();
    Connection *c = new_connection();
    if (!c || !build_handshake(c->req)) {
        connection_close(c);
        result->failure = OpenFailure::Memory;
        return nullptr;
    }
    c->timeout_ms = address.timeout_ms;
    c->armed_ms = address.timeout_ms;
    c->fd = dial_daemon(address, &result->why);
    if (c->fd < 0) {
        connection_close(c);
        result->failure = OpenFailure::Connect;
        return nullptr;
    }
    if (address.tls && !begin_tls(c, address, appid, result)) {
        connection_close(c);
        return nullptr;
    }
    start_deadline(c);
    /* The identifier (on plain sockets), the frame length and the
     * handshake leave in one write. */
    if (!send_frame(c, c->ssl ? nullptr : &appid, c->req, nullptr, 0, 0) ||
        !receive_frame(c, c->resp, nullptr, 0)) {
        result->failure = c->ssl && client_tls_refused(&result->why) ? OpenFailure::Tls : OpenFailure::Handshake;
        result->daemon_rv = CKR_DEVICE_ERROR;
        connection_close(c);
        return nullptr;
    }
    CK_RV rv = handshake_answer(c->resp, &c->features);
    if (rv != CKR_OK) {
        connection_close(c);
        result->failure = OpenFailure::Handshake;
        result->daemon_rv = rv;
        return nullptr;
    }
    return c;
}

CK_RV connection_handshake_again(Connection *c)
{
    connection_start_call(c);
    if (!build_handshake(c->req))
        return CKR_HOST_MEMORY;
    bool answered = connection_exchange(c);
    trv_rpc_message_reset(c->req);
    return answered ? handshake_answer(c->resp, &c->features) : CKR_DEVICE_ERROR;
}

bool connection_exchange(Connection *c)
{
    start_deadline(c);
    TrvSpinBusy busy;
    return send_frame(c, nullptr, c->req, c->lent, c->n_lent, c->lent_total) &&
           receive_frame(c, c->resp, &c->in_place, c->req->call_id.load(std::memory_order_relaxed));
}

bool connection_out_of_time(const Connection *c)
{
    /* The socket's time-out may end a wait a little before the deadline. */
    int64_t slack_ns = (int64_t)c->timeout_ms * 1000000 / 20;
    return c->deadline_ns && trv_rpc_monotonic_ns() >= c->deadline_ns - slack_ns;
}

void connection_wait_unbounded(Connection *c, bool unbounded)
{
    c->unbounded = unbounded;
    if (c->timeout_ms) {
        c->armed_ms = unbounded ? 0 : c->timeout_ms;
        set_socket_timeout(c->fd, c->armed_ms);
    }
}

void connection_interrupt(int fd)
{
    if (fd >= 0)
        shutdown(fd, SHUT_RDWR);
}

void connections_before_fork()
{
    open_lock.lock();
}

void connections_after_fork_in_parent()
{
    open_lock.unlock();
}

void connections_after_fork_in_child()
{
    for (Connection *c = open_head; c; c = c->next_open)
        if (c->fd >= 0) {
            close(c->fd);
            c->fd = -1;
        }
    open_lock.unlock();
}

void connection_close(Connection *c)
{
    if (!c)
        return;
    unlist_open(c);
    trv_tls_free(c->ssl);
    /* It gathered requests' bytes (a PIN among them). */
    if (c->tls_out)
        explicit_bzero(c->tls_out, TRV_TLS_SCRATCH);
    delete[] c->tls_out;
    if (c->fd >= 0)
        close(c->fd);
    trv_rpc_message_free(c->req);
    trv_rpc_message_free(c->resp);
    delete c;
}

} // namespace trv_client
