/*
 * Opens a connection as a chosen application and makes plain calls on it. connect_as_application
 * comes first, since it sends the id and handshake; its descriptor then serves call_get_info, and
 * the caller closes it. Both read the answer into the caller's buffer and accept it only when its
 * leading call id is the request's own.
 */
#include "bench-wire.h"

#include "bench-frames.h"
#include "trv-rpc.h"

#include <unistd.h>

namespace trv_bench {

namespace {

/* The call id an answer starts with: the request's own, or
 * TRV_RPC_CALL_ERROR with a return code. */
bool answers(const std::vector<uint8_t> &msg, uint32_t len, int call_id)
{
    // The received length decides, not the size of the vector, which is reused between calls.
    if (len < 4)
        return false;
    uint32_t id = (uint32_t)msg[0] << 24 | (uint32_t)msg[1] << 16 | (uint32_t)msg[2] << 8 | msg[3];
    return id == (uint32_t)call_id;
}

} // namespace

int connect_as_application(const Endpoint &where, uint64_t appid, std::vector<uint8_t> *buf)
{
    static const std::vector<uint8_t> handshake = handshake_request();
    int fd = connect_to(where);
    uint32_t len = 0;
    if (!send_first_frame(fd, appid, handshake.data(), (uint32_t)handshake.size()) ||
        !recv_frame_like_client(fd, buf, &len) || !answers(*buf, len, TRV_RPC_CALL_C_Initialize)) {
        close(fd);
        return -1;
    }
    return fd;
}

bool call_get_info(int fd, std::vector<uint8_t> *buf)
{
    static const std::vector<uint8_t> get_info = plain_request(TRV_RPC_CALL_C_GetInfo);
    uint32_t len = 0;
    return send_frame(fd, get_info.data(), (uint32_t)get_info.size()) && recv_frame_like_client(fd, buf, &len) &&
           answers(*buf, len, TRV_RPC_CALL_C_GetInfo);
}

} // namespace trv_bench
