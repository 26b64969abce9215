/*
 * What /proc shows of a process: its state and CPU time, its descriptors
 * and threads, lines of its status and limits.  Every reader answers for a
 * process that is gone (empty, -1 or 0) instead of failing, since a
 * daemon's worker may end while a test looks at it.
 */
#ifndef TRV_PROC_VIEW_H
#define TRV_PROC_VIEW_H

#include <ostream>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace trv_test {

/* "/proc/<pid>/<name>". */
std::string proc_path(pid_t pid, const std::string &name);

/* The fields of /proc/<pid>/stat after the command, which may hold blanks
 * and parentheses: [0] is the state, [1] the parent, [2] the process group,
 * [11] and [12] the user and system time.  Empty when the process is gone. */
std::vector<std::string> stat_fields(pid_t pid);
/* The state letter ('R', 'S', 'T', 'Z' ...); 0 when the process is gone. */
char process_state(pid_t pid);
/* True once every thread of the process is stopped (SIGSTOP). */
bool all_threads_stopped(pid_t pid);
/* The CPU time (user and system) used so far, in clock ticks; -1 when the
 * process is gone. */
long cpu_ticks(pid_t pid);
/* The same in seconds; 0 when the process is gone. */
double cpu_seconds(pid_t pid);

/* Where the kernel has thread `tid` of the process wait: "waits in
 * <wchan>, system call <number>", "?" for what cannot be read. */
std::string kernel_wait_of(pid_t pid, pid_t tid);

/* The numbers of the descriptors the process holds. */
std::vector<int> descriptors_of(pid_t pid);
/* What descriptor `fd` of the process refers to; empty when unknown. */
std::string descriptor_target(pid_t pid, int fd);
/* The ids of the process's threads. */
std::vector<pid_t> threads_of(pid_t pid);

/* The number of a "Key: value" line of /proc/<pid>/status ("VmRSS" and
 * "VmHWM" in kB); -1 when it is not there. */
long status_number(pid_t pid, const std::string &key);
/* The soft and hard value of one resource of /proc/<pid>/limits ("Max
 * open files"); empty when it is not there. */
std::pair<std::string, std::string> resource_limit(pid_t pid, const std::string &name);
/* The command name ("comm"). */
std::string command_name(pid_t pid);
/* The command line, its arguments joined by blanks. */
std::string command_line(pid_t pid);

/* The daemon's descriptors, threads and resident memory; -1 where /proc
 * could not be read. */
struct ProcessStats {
    int descriptors = -1;
    int threads = -1;
    long rss_kb = -1;
};
ProcessStats process_stats(pid_t pid);
std::ostream &operator<<(std::ostream &out, const ProcessStats &stats);

} // namespace trv_test

#endif
