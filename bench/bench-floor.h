/*
 * The floor: a bare framed ping-pong over the same kind of socket as the
 * daemon's, with nothing behind it.  The server gives each connection a
 * thread, as the daemon does, reads the 8-byte identifier (here: which
 * operation the client replays) and answers each request frame with a
 * response frame as long as the daemon's answer to that call.  No RPC over
 * the socket can be faster than this.
 */
#ifndef TRV_BENCH_FLOOR_H
#define TRV_BENCH_FLOOR_H

#include "bench-frames.h"
#include "bench-socket.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace trv_bench {

class FloorServer {
public:
    /* Listens on `where` (a Tcp port 0 is chosen by the system). */
    explicit FloorServer(Endpoint where);
    ~FloorServer();
    FloorServer(const FloorServer &) = delete;
    FloorServer &operator=(const FloorServer &) = delete;

    const Endpoint &endpoint() const { return where_; }

private:
    void accept_loop();
    void serve(int fd);

    Endpoint where_;
    int listen_fd_ = -1;
    std::atomic<bool> stopping_{false};
    /* Per operation, the response size of each call id. */
    std::vector<std::vector<uint32_t>> response_sizes_;
    std::vector<uint8_t> zeros_;
    std::thread acceptor_;
    /* Connection threads are detached (a run opens thousands of short-lived
     * connections); the destructor waits until none is left. */
    std::mutex active_mutex_;
    std::condition_variable all_done_;
    int active_ = 0;
};

/* One client thread's connection to the floor, replaying one operation. */
class FloorClient {
public:
    /* `spin`: both ends spin before a receive blocks. */
    FloorClient(const Endpoint &where, OpId op, bool spin);
    ~FloorClient();
    FloorClient(const FloorClient &) = delete;
    FloorClient &operator=(const FloorClient &) = delete;

    /* One operation: every call's request and response.  False when the
     * exchange fails or a response has the wrong size. */
    bool run_once();

private:
    int fd_;
    bool spin_;
    TrvSpin estimate_;
    std::vector<WireCall> calls_;
    std::vector<uint8_t> buffer_;
};

} // namespace trv_bench

#endif
