/*
 * The body of every connection thread: the application identifier, then
 * length-framed requests answered one at a time by framed responses, until
 * the client goes away or anything fails.
 */
#include "trv-rpc-dispatch.h"

#include <errno.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

int read_all(int sock, unsigned char *data, size_t len)
{
    TRV_ASSERT(sock >= 0);
    TRV_ASSERT(data);
    TRV_ASSERT(len > 0);
    while (len > 0) {
        ssize_t r = recv(sock, data, len, 0);
        if (r == 0)
            return 0;
        if (r < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            trv_rpc_warn("couldn't receive data: %s", strerror(errno));
            return 0;
        }
        data += r;
        len -= (size_t)r;
    }
    return 1;
}

/* Sends every byte of the pieces; a vanished peer fails with EPIPE and never
 * raises SIGPIPE. */
static int send_all(int sock, struct iovec *iov, int n_iov)
{
    while (n_iov > 0) {
        struct msghdr msg = {};
        msg.msg_iov = iov;
        msg.msg_iovlen = (size_t)n_iov;
        ssize_t w = sendmsg(sock, &msg, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EPIPE)
                return 0;
            if (errno == EAGAIN || errno == EINTR)
                continue;
            trv_rpc_warn("couldn't send data: %s", strerror(errno));
            return 0;
        }
        size_t sent = (size_t)w;
        while (n_iov > 0 && sent >= iov->iov_len) {
            sent -= iov->iov_len;
            ++iov;
            --n_iov;
        }
        if (n_iov > 0) {
            iov->iov_base = static_cast<char *>(iov->iov_base) + sent;
            iov->iov_len -= sent;
        }
    }
    return 1;
}

int write_all(int sock, const unsigned char *data, size_t len)
{
    TRV_ASSERT(sock >= 0);
    TRV_ASSERT(data);
    TRV_ASSERT(len > 0);
    struct iovec iov = {const_cast<unsigned char *>(data), len};
    return send_all(sock, &iov, 1);
}

/* The length field and the message go out in one gather write. */
static int write_frame(int sock, TrvRpcMessage *resp)
{
    unsigned char header[4];
    nib_buffer_encode_uint32(header, resp->buffer.length);
    struct iovec iov[2] = {{header, 4}, {resp->buffer.data, resp->buffer.length}};
    return send_all(sock, iov, resp->buffer.length ? 2 : 1);
}

static DispatchState *entry_of(CallState *cs)
{
    return reinterpret_cast<DispatchState *>(reinterpret_cast<char *>(cs) - offsetof(DispatchState, cs));
}

/* Other threads read a connection's identifier and its request under the
 * registry lock (C_Finalize looks for the same application's waiting
 * connections), so both are published and withdrawn under that lock. */
static int publish_connection(CallState *cs, uint64_t appid)
{
    pthread_mutex_lock(&pkcs11_dispatchers_mutex);
    cs->appid = appid;
    int ok = call_init(cs);
    pthread_mutex_unlock(&pkcs11_dispatchers_mutex);
    return ok;
}

static void withdraw_connection(CallState *cs)
{
    pthread_mutex_lock(&pkcs11_dispatchers_mutex);
    call_uninit(cs);
    pthread_mutex_unlock(&pkcs11_dispatchers_mutex);
}

/* Reads one frame into the request message; 0 ends the connection. */
static int read_request(CallState *cs)
{
    unsigned char header[4];
    if (!read_all(cs->sock, header, 4))
        return 0;
    uint32_t n = nib_buffer_decode_uint32(header);
    if (n > TRV_RPC_MAX_REQUEST) {
        trv_rpc_warn("invalid message size from module: %u bytes", n);
        return 0;
    }
    NibBuffer *buffer = &cs->req->buffer;
    nib_buffer_reserve(buffer, buffer->length + n);
    if (nib_buffer_failed(buffer)) {
        trv_rpc_warn("error allocating buffer for message");
        return 0;
    }
    if (n && !read_all(cs->sock, buffer->data + buffer->length, n))
        return 0;
    nib_buffer_add_empty(buffer, n);
    return 1;
}

void run_dispatch_loop(CallState *cs)
{
    TRV_ASSERT(cs);
    TRV_ASSERT(cs->sock != -1);

    uint64_t appid;
    if (!read_all(cs->sock, reinterpret_cast<unsigned char *>(&appid), sizeof(appid))) {
        trv_rpc_warn("Can't read appid\n");
        return;
    }
    trv_rpc_log("New session %d-%d\n", (int32_t)(appid >> 32), (int32_t)(uint32_t)appid);

    if (!publish_connection(cs, appid)) {
        trv_rpc_warn("out of memory");
        return;
    }
    for (;;) {
        call_reset(cs);
        if (!read_request(cs))
            break;
        if (!trv_rpc_message_parse(cs->req, TRV_RPC_REQUEST))
            break;
        if (!dispatch_call(cs))
            break;
        if (!write_frame(cs->sock, cs->resp))
            break;
    }
    withdraw_connection(cs);
}

/* True when no other connection is open.  Called under the registry lock. */
static bool no_other_connection(const DispatchState *self)
{
    for (const DispatchState *ds = pkcs11_dispatchers; ds; ds = ds->next)
        if (ds != self && ds->socket != -1)
            return false;
    return true;
}

void *run_dispatch_thread(void *arg)
{
    CallState *cs = static_cast<CallState *>(arg);
    TRV_ASSERT(cs);
    TRV_ASSERT(cs->sock != -1);
    run_dispatch_loop(cs);

    /* The descriptor is closed and the entry marked finished in one step
     * under the registry lock: nobody may shut down a descriptor number that
     * has been closed and perhaps reused. */
    DispatchState *ds = entry_of(cs);
    pthread_mutex_lock(&pkcs11_dispatchers_mutex);
    close(cs->sock);
    cs->sock = -1;
    ds->socket = -1;
    /* All the module's sessions belong to the daemon's clients.  When the
     * last connection has gone, no application is left to own one: sessions
     * that an application left behind (it ended without C_Finalize, or
     * crashed) are closed, and with them the token's login, which would
     * otherwise let the next client use private keys without a PIN.  The
     * registry lock is held so that no new connection opens a session
     * meanwhile. */
    if (!pkcs11_layer_closing && no_other_connection(ds))
        trv_rpc_close_all_sessions();
    pthread_mutex_unlock(&pkcs11_dispatchers_mutex);
    return nullptr;
}
