/*
 * Answers benchmark requests with zero-filled frames of the right length, and provides the client
 * that replays them. Both ends take their data from wire_calls: the server keeps a table of
 * response sizes per operation and call id, while the client sends the stored requests and checks
 * the answers' lengths. An accept thread gives each connection a detached thread, which reads an
 * 8-byte greeting naming the operation and then serves frames until the client closes or sends
 * something unexpected.
 */
#include "bench-floor.h"

#include "bench-ops.h"
#include "bench-pkcs11.h"
#include "trv-rpc.h"

#include <algorithm>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace trv_bench {

namespace {

// Big-endian: 00 00 01 00 gives 256. The casts keep a first byte of 0x80 or more from being
// shifted into the sign bit of an int.
uint32_t be32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

/* The next request's length field as the daemon's connection thread
 * receives it, spinning first. */
bool recv_head_spinning(int fd, uint8_t head[4], TrvSpin *estimate)
{
    TrvSpinWait wait(*estimate);
    size_t got = 0;
    // A stream socket may deliver the four bytes in pieces. A closed connection and an error both
    // end the attempt.
    while (got < 4) {
        iovec iov = {head + got, 4 - got};
        ssize_t n = trv_spin_recv(wait, fd, &iov, 1);
        if (n <= 0)
            return false;
        got += (size_t)n;
    }
    return true;
}

} // namespace

FloorServer::FloorServer(Endpoint where) : where_(std::move(where))
{
    size_t largest = 0;
    response_sizes_.resize(all_operations().size());
    for (const Operation &op : all_operations()) {
        std::vector<uint32_t> &sizes = response_sizes_.at((size_t)op.id);
        // Zero marks a call id that does not belong to the operation; serve hangs up on those.
        sizes.assign(TRV_RPC_CALL_MAX, 0);
        for (const WireCall &call : wire_calls(op.id)) {
            sizes[call.call_id] = call.response_size;
            largest = std::max<size_t>(largest, call.response_size);
        }
    }
    zeros_.assign(largest, 0);
    listen_fd_ = listen_on(&where_);
    // Started last, as connection threads read the size table and the zeros without a lock.
    acceptor_ = std::thread(&FloorServer::accept_loop, this);
}

// The shutdown wakes a blocked accept4, and the join precedes the close so that the accept thread
// never uses a closed descriptor. After the join no connection can be added, so the final wait
// ends once the clients have disconnected; a FloorClient still open keeps it waiting.
FloorServer::~FloorServer()
{
    stopping_ = true;
    shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    close(listen_fd_);
    if (where_.kind == SocketKind::Unix)
        unlink(where_.path.c_str());
    std::unique_lock<std::mutex> lock(active_mutex_);
    all_done_.wait(lock, [this] { return active_ == 0; });
}

void FloorServer::accept_loop()
{
    while (!stopping_) {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;
        }
        /* Linux hands the listener's TCP_NODELAY on to accepted sockets;
         * set it anyway rather than rely on that. */
        if (where_.kind == SocketKind::Tcp) {
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        }
        {
            std::lock_guard<std::mutex> lock(active_mutex_);
            // Counted before the thread exists; otherwise the destructor could see zero while a
            // connection is about to be served.
            ++active_;
        }
        std::thread(&FloorServer::serve, this, fd).detach();
    }
}

/* The daemon's loop without the daemon: identifier, then length field,
 * message, and one gather send of the answer. */
void FloorServer::serve(int fd)
{
    uint64_t hello = 0;
    std::vector<uint8_t> request;
    /* The identifier: the operation, and whether to spin (bit 32). */
    bool spin = false;
    uint64_t op_index = 0;
    if (recv_exact(fd, &hello, sizeof(hello))) {
        // 0x100000003 means operation 3 with spinning. The greeting is in host byte order, unlike
        // the big-endian frame lengths.
        spin = (hello >> 32) & 1;
        op_index = hello & 0xffffffffu;
    }
    TrvSpin estimate;
    if (op_index < response_sizes_.size()) {
        const std::vector<uint32_t> &sizes = response_sizes_[op_index];
        for (;;) {
            uint8_t head[4];
            if (!(spin ? recv_head_spinning(fd, head, &estimate) : recv_exact(fd, head, 4)))
                break;
            TrvSpinBusy busy;
            uint32_t len = be32(head);
            // A message must at least hold its 4-byte call id, and the upper bound is checked
            // before the buffer grows.
            if (len < 4 || len > TRV_RPC_MAX_REQUEST)
                break;
            if (request.size() < len)
                request.resize(len);
            if (!recv_exact(fd, request.data(), len))
                break;
            uint32_t id = be32(request.data());
            if (id >= sizes.size() || sizes[id] == 0)
                break;
            if (!send_frame(fd, zeros_.data(), sizes[id]))
                break;
        }
    }
    close(fd);
    // Notifying under the lock keeps the destructor from waking and destroying the condition
    // variable during the call.
    std::lock_guard<std::mutex> lock(active_mutex_);
    if (--active_ == 0)
        all_done_.notify_all();
}

FloorClient::FloorClient(const Endpoint &where, OpId op, bool spin)
    : fd_(connect_to(where)), spin_(spin), calls_(wire_calls(op))
{
    uint64_t hello = (uint64_t)op | (spin ? 1ull << 32 : 0);
    if (!send_bytes(fd_, &hello, sizeof(hello))) {
        close(fd_);
        throw SetupError("cannot reach the floor server");
    }
}

FloorClient::~FloorClient()
{
    close(fd_);
}

// Only one request is outstanding at a time. After false the stream may stop in the middle of an
// exchange, so the connection should not be reused.
bool FloorClient::run_once()
{
    for (const WireCall &call : calls_) {
        TrvSpinBusy busy;
        if (!send_frame(fd_, call.request.data(), (uint32_t)call.request.size()))
            return false;
        uint32_t len;
        if (!recv_frame_like_client(fd_, &buffer_, &len, spin_ ? &estimate_ : nullptr) || len != call.response_size)
            return false;
    }
    return true;
}

} // namespace trv_bench
