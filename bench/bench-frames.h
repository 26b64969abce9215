/*
 * The frames of each operation's calls as the client module sends them and
 * the daemon answers them: requests built with the wire client (and checked
 * against their call's signature), answers with the protocol's own codec.  The
 * floor replays them: the same request bytes, and a response frame of the
 * same size as the daemon's.
 */
#ifndef TRV_BENCH_FRAMES_H
#define TRV_BENCH_FRAMES_H

#include "bench-ops.h"

#include <cstdint>
#include <vector>

namespace trv_bench {

struct WireCall {
    int call_id;
    std::vector<uint8_t> request; /* the message, without its length field */
    uint32_t response_size;       /* the response message's length */
};

/* The calls of one operation, in order. */
std::vector<WireCall> wire_calls(OpId op);

/* The first request of every connection, as the client module sends it
 * after the application id: C_Initialize carrying the protocol's string. */
std::vector<uint8_t> handshake_request();
/* A request without arguments (C_GetInfo, C_Finalize, ...). */
std::vector<uint8_t> plain_request(int call_id);

} // namespace trv_bench

#endif
