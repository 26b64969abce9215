/*
 * Forks a child that runs a TCP and a Unix-domain FloorServer, and gives the parent their
 * endpoints. Two pipes join the processes: the child reports its TCP port once both servers are
 * constructed, and the parent ends the child by closing the control pipe. The constructor waits
 * for that port before it returns.
 */
#include "bench-floor-process.h"

#include "bench-floor.h"
#include "bench-pkcs11.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace trv_bench {

namespace {

/* The child: serve both floors, tell the parent the TCP port, and wait
 * for the control pipe to close. */
[[noreturn]] void serve_floors(const std::string &unix_path, int report_fd, int control_fd)
{
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    int status = 0;
    try {
        FloorServer tcp(Endpoint{SocketKind::Tcp, 0, ""});
        FloorServer local(Endpoint{SocketKind::Unix, 0, unix_path});
        uint16_t port = tcp.endpoint().port;
        if (write(report_fd, &port, sizeof(port)) != (ssize_t)sizeof(port))
            _exit(1);
        close(report_fd);
        char byte;
        // Nothing is ever written to this pipe; the read returns 0 once the parent's end is
        // closed. Leaving the block then runs both servers' destructors, which _exit would skip.
        while (read(control_fd, &byte, 1) < 0 && errno == EINTR) {
        }
    } catch (const std::exception &e) {
        fprintf(stderr, "trv-bench floor: %s\n", e.what());
        status = 1;
    }
    _exit(status);
}

} // namespace

FloorProcess::FloorProcess(const std::string &unix_path)
{
    int report[2], control[2];
    /* Close-on-exec: the daemons started later must not hold the control
     * pipe open, or the floor would never see it close. */
    if (pipe2(report, O_CLOEXEC) != 0 || pipe2(control, O_CLOEXEC) != 0)
        throw SetupError("cannot create the floor's pipes");
    pid_ = fork();
    if (pid_ < 0)
        throw SetupError(std::string("cannot fork the floor: ") + strerror(errno));
    if (pid_ == 0) {
        close(report[0]);
        // Without this the child would hold the write end itself and never see the pipe close.
        close(control[1]);
        serve_floors(unix_path, report[1], control[0]);
    }
    // With the parent's copy closed, the read below returns 0 if the child dies before it reports.
    close(report[1]);
    close(control[0]);
    control_fd_ = control[1];
    uint16_t port = 0;
    ssize_t n = read(report[0], &port, sizeof(port));
    close(report[0]);
    if (n != (ssize_t)sizeof(port)) {
        // A throwing constructor gets no destructor call, so the child is reaped here.
        stop();
        throw SetupError("the floor process did not start");
    }
    tcp_ = Endpoint{SocketKind::Tcp, port, ""};
    unix_ = Endpoint{SocketKind::Unix, 0, unix_path};
}

FloorProcess::~FloorProcess()
{
    stop();
}

// The pipe must close before waitpid, or both processes would wait for each other. Resetting both
// members makes a second call do nothing.
void FloorProcess::stop()
{
    if (control_fd_ >= 0) {
        close(control_fd_);
        control_fd_ = -1;
    }
    if (pid_ > 0) {
        int status;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
}

} // namespace trv_bench
