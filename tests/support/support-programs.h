/*
 * Child processes of a test: the environment they get, and programs run to
 * their end with their output collected.  Children are started with fork
 * and exec, and nothing but plain system calls runs between the two, so a
 * test process with threads may start them.
 */
#ifndef TRV_SUPPORT_PROGRAMS_H
#define TRV_SUPPORT_PROGRAMS_H

#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace trv_test {

using Env = std::map<std::string, std::string>;

/* This process's environment without the variables whose names start
 * with one of `drop`, and with `extra` laid over it. */
std::vector<std::string> environment_with(const Env &extra, const std::vector<std::string> &drop = {});

/* How a child is started: its program and arguments, environment, working
 * directory (empty: the test's), and where its standard output and error
 * go (-1: /dev/null). */
struct ChildLaunch {
    std::vector<std::string> argv;
    std::vector<std::string> env;
    std::string dir;
    int out_fd = -1;
    int err_fd = -1;
    /* SIGTERM to the child when the test process ends, so that a test
     * that dies leaves no daemon behind. */
    bool end_with_parent = true;
    /* A process group of its own, led by the child: the child and all it
     * starts can then be killed at once, and nothing else with them. */
    bool own_group = false;
};

/* The child's pid, or -1 with errno set. */
pid_t start_child(const ChildLaunch &launch);

/* Waits up to `timeout_ms` for the child to end: its exit status, 128 +
 * the signal for a signal, -1 when it did not end in time (it is then
 * killed). */
int wait_child(pid_t pid, int timeout_ms);

enum class Output { Stdout, StdoutAndStderr };

/* Runs `argv` with `extra` in its environment to its end, within
 * `limit_ms`; its output in `*output`; the exit status as wait_child
 * gives it.  Standard error goes to the test's own unless collected. */
int run_program(const std::vector<std::string> &argv, const Env &extra, std::string *output, int limit_ms = 60000,
                Output what = Output::Stdout);

/* The pids of the live (not zombie) processes whose parent is `parent`:
 * a daemon's workers. */
std::vector<pid_t> child_processes(pid_t parent);

} // namespace trv_test

#endif
