#include "client-call.h"

namespace trv_client {

Call::~Call()
{
    if (conn_)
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
    if (!trv_rpc_message_prep(conn_->req, id_, TRV_RPC_REQUEST))
        return CKR_HOST_MEMORY;
    return CKR_OK;
}

CK_RV Call::exchange()
{
    TrvRpcMessage *req = conn_->req;
    if (nib_buffer_failed(&req->buffer))
        return CKR_HOST_MEMORY;
    TRV_ASSERT_TEXT(trv_rpc_message_is_verified(req), "client request complete");
    /* The daemon ends a connection on a larger frame; such a request is
     * refused before anything is sent. */
    if (req->buffer.length > TRV_RPC_MAX_REQUEST)
        return CKR_DEVICE_MEMORY;
    if (!connection_exchange(conn_)) {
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
