#include "client-call.h"

namespace trv_client {

Call::~Call()
{
    if (!conn_)
        return;
    /* The request may hold secrets (a PIN, a key's value) and the answer
     * too (random bytes, plaintext); an idle connection keeps none of them,
     * whether the call was answered, refused by the daemon, or refused here
     * while its request was being written or before it was sent.  The next
     * call would clear the same bytes, so this costs nothing extra. */
    trv_rpc_message_reset(conn_->req);
    trv_rpc_message_reset(conn_->resp);
    if (end_wait())
        pool_release(conn_);
}

void Call::drop()
{
    pool_discard(conn_);
    conn_ = nullptr;
}

CK_RV Call::start()
{
    CK_RV rv = pool_borrow(&conn_);
    if (rv != CKR_OK) {
        conn_ = nullptr;
        return rv;
    }
    connection_start_call(conn_);
    /* The functions of 3.0 reach only a daemon that knows them and serves
     * a module that has them; for any other the module has none. */
    const uint32_t v3 = TRV_RPC_FEATURE_V3_CALLS | TRV_RPC_FEATURE_MODULE_V3;
    if (id_ >= TRV_RPC_CALL_FIRST_V3 && (conn_->features & v3) != v3)
        return CKR_FUNCTION_NOT_SUPPORTED;
    if (!trv_rpc_message_prep(conn_->req, id_, TRV_RPC_REQUEST))
        return CKR_HOST_MEMORY;
    return CKR_OK;
}

/* Below this size an array is copied: the copy costs less than its own
 * gather entry, and small arrays (PINs) are cleared with the message. */
static const CK_ULONG kLendFrom = 2048;

void Call::receive_in_place(CK_BYTE_PTR dest, uint32_t room)
{
    conn_->in_place.dest = dest;
    conn_->in_place.room = room;
}

CK_RV Call::put_bytes(const CK_BYTE *data, CK_ULONG len)
{
    if (!data || len < kLendFrom || conn_->n_lent == kMaxLentBytes)
        return trv_client::put_bytes(conn_->req, data, len);
    CK_RV rv = put_bytes_header(conn_->req, len);
    if (rv != CKR_OK)
        return rv;
    conn_->lent[conn_->n_lent++] = {conn_->req->buffer.length, data, (uint32_t)len};
    conn_->lent_total += len;
    return CKR_OK;
}

/* A blocking wait may rightly last longer than PKCS11_DAEMON_TIMEOUT: its
 * connection waits unbounded until the answer comes. */
bool Call::wait_interruptibly()
{
    waiting_ = waiter_register(conn_);
    if (waiting_)
        connection_wait_unbounded(conn_, true);
    return waiting_;
}

/* Ends a wait before anything may free the connection.  False when
 * C_Finalize interrupted it: the connection then belongs to no
 * initialisation and is closed. */
bool Call::end_wait()
{
    if (!waiting_)
        return true;
    waiting_ = false;
    if (waiter_unregister(conn_)) {
        connection_wait_unbounded(conn_, false);
        return true;
    }
    connection_close(conn_);
    conn_ = nullptr;
    return false;
}

CK_RV Call::exchange()
{
    TrvRpcMessage *req = conn_->req;
    if (nib_buffer_failed(&req->buffer))
        return CKR_HOST_MEMORY;
    TRV_ASSERT_TEXT(trv_rpc_message_is_verified(req), "client request complete");
    /* The daemon ends a connection on a larger frame; such a request is
     * refused before anything is sent. */
    if (req->buffer.length + conn_->lent_total > TRV_RPC_MAX_REQUEST)
        return CKR_DEVICE_MEMORY;
    bool transferred = connection_exchange(conn_);
    /* A PIN or plaintext sent is not kept while the answer is awaited or
     * read. */
    trv_rpc_message_reset(req);
    if (!end_wait())
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!transferred) {
        drop();
        return CKR_DEVICE_ERROR;
    }
    TrvRpcMessage *resp = conn_->resp;
    if (!trv_rpc_message_parse(resp, TRV_RPC_RESPONSE)) {
        drop();
        return CKR_DEVICE_ERROR;
    }
    if (resp->call_id == TRV_RPC_CALL_ERROR) {
        CK_ULONG rv;
        if (!trv_rpc_message_read_ulong(resp, &rv) || rv == CKR_OK) {
            drop();
            return CKR_DEVICE_ERROR;
        }
        return rv;
    }
    if (resp->call_id != id_) {
        drop();
        return CKR_DEVICE_ERROR;
    }
    return CKR_OK;
}

CK_RV Call::finish(CK_RV rv)
{
    if (rv == CKR_DEVICE_ERROR && conn_)
        drop();
    return rv;
}

} // namespace trv_client
