/*
 * The floor servers in a process of their own, as the daemon is: a reply
 * from another process costs a wake-up across address spaces, which a
 * thread of the benchmark itself would not pay, and the floor must not be
 * cheaper than any RPC could be for that reason alone.
 *
 * The process is forked from the benchmark before it starts any thread or
 * loads any module, and ends when the benchmark closes its end of the
 * control pipe (or dies).
 */
#ifndef TRV_BENCH_FLOOR_PROCESS_H
#define TRV_BENCH_FLOOR_PROCESS_H

#include "bench-socket.h"

#include <sys/types.h>

namespace trv_bench {

class FloorProcess {
public:
    /* Forks; the child serves a TCP floor on 127.0.0.1 (a port it
     * chooses) and a Unix-domain floor at `unix_path`. */
    explicit FloorProcess(const std::string &unix_path);
    ~FloorProcess();
    FloorProcess(const FloorProcess &) = delete;
    FloorProcess &operator=(const FloorProcess &) = delete;

    const Endpoint &tcp() const { return tcp_; }
    const Endpoint &unix_socket() const { return unix_; }
    pid_t pid() const { return pid_; }

private:
    void stop();

    Endpoint tcp_;
    Endpoint unix_;
    pid_t pid_ = -1;
    int control_fd_ = -1;
};

} // namespace trv_bench

#endif
