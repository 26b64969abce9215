/*
 * A daemon started for the benchmark (with the test support library's
 * DaemonProcess): trv-rpc-daemon-standalone serving the token's module on
 * one address, its standard output and error going to a log file as an
 * operator's would, and the figures /proc keeps about it.
 */
#ifndef TRV_BENCH_DAEMON_H
#define TRV_BENCH_DAEMON_H

#include "bench-socket.h"

#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace trv_test {
class DaemonProcess;
}

namespace trv_bench {

struct ProcStats {
    long rss_kb = 0;   /* VmRSS */
    long hwm_kb = 0;   /* VmHWM: the peak resident size */
    long threads = 0;
    double cpu_s = 0;  /* utime + stime */
};

/* Reads /proc/<pid>/status and /proc/<pid>/stat; zeros when they are gone. */
ProcStats read_proc_stats(pid_t pid);

class DaemonProcess {
public:
    /* Starts the daemon on `where` (a Tcp port 0 lets it choose) and waits
     * until its log says it listens.  `extra_env` entries are NAME=VALUE. */
    DaemonProcess(const std::string &daemon_path, const std::string &module_path, Endpoint where,
                  const std::string &log_path, const std::vector<std::string> &extra_env = {});
    /* SIGTERM (the daemon's clean shutdown), then waits for it. */
    ~DaemonProcess();
    DaemonProcess(const DaemonProcess &) = delete;
    DaemonProcess &operator=(const DaemonProcess &) = delete;

    pid_t pid() const;
    const Endpoint &endpoint() const { return where_; }
    /* The value of PKCS11_DAEMON_SOCKET that reaches it. */
    std::string client_address() const;
    ProcStats stats() const { return read_proc_stats(pid()); }

private:
    void stop();

    Endpoint where_;
    std::string log_path_;
    std::unique_ptr<trv_test::DaemonProcess> process_;
};

} // namespace trv_bench

#endif
