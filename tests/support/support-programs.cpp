/*
 * Runs child programs by fork and execve, and turns how they end into one integer. run_program
 * chains the rest: environment_with builds the variables, start_child launches with a pipe as
 * output, and wait_child reaps. A pid from start_child stays a zombie after its end until someone
 * waits for it, so each start needs a matching wait.
 */
#include "support-programs.h"

#include "descendants.h"
#include "support-files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace trv_test {

namespace {

// An entry shorter than a prefix does not match, and an empty prefix matches every entry. The
// whole NAME=value text is compared, so "HOME=" drops that one variable.
bool starts_with_any(const std::string &entry, const std::vector<std::string> &prefixes)
{
    for (const std::string &p : prefixes)
        if (entry.compare(0, p.size(), p) == 0)
            return true;
    return false;
}

// The pointers lead into the strings' own buffers, so `strings` must outlive the result unchanged.
// execve needs the null at the end.
std::vector<char *> pointers(std::vector<std::string> &strings)
{
    std::vector<char *> out;
    for (std::string &s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

} // namespace

std::vector<std::string> environment_with(const Env &extra, const std::vector<std::string> &drop)
{
    std::vector<std::string> out;
    for (char **e = environ; *e; ++e) {
        std::string entry(*e);
        std::string name = entry.substr(0, entry.find('='));
        // `drop` filters inherited entries only; a variable in `extra` is added even if its name
        // has a dropped prefix. Inherited A=0 with A set to 1 in `extra` leaves the single entry
        // A=1.
        if (!extra.count(name) && !starts_with_any(entry, drop))
            out.push_back(entry);
    }
    for (const auto &[name, value] : extra)
        out.push_back(name + "=" + value);
    return out;
}

pid_t start_child(const ChildLaunch &launch)
{
    /* Everything is built before the fork. */
    std::vector<std::string> argv_strings = launch.argv, env_strings = launch.env;
    // Allocating after the fork could hang on a heap lock that another thread held at that moment.
    std::vector<char *> argv = pointers(argv_strings), envp = pointers(env_strings);
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid != 0) {
        /* Here as well as in the child, so that the group exists whichever
         * runs first. */
        if (pid > 0 && launch.own_group)
            setpgid(pid, pid);
        if (null_fd >= 0)
            close(null_fd);
        return pid;
    }
    /* The program starts with no signal blocked, whatever the test's
     * thread (or a sanitizer's fork) had blocked: a daemon must see its
     * SIGTERM. */
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (launch.own_group)
        setpgid(0, 0);
    if (launch.end_with_parent) {
        // The signal covers only a parent that ends after this call. If it ended earlier, getppid
        // no longer gives the pid saved before the fork, and the child quits.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            _exit(127);
    }
    if (dup2(null_fd, 0) < 0 || dup2(launch.out_fd >= 0 ? launch.out_fd : null_fd, 1) < 0 ||
        dup2(launch.err_fd >= 0 ? launch.err_fd : null_fd, 2) < 0)
        _exit(127);
    if (!launch.dir.empty() && chdir(launch.dir.c_str()) != 0)
        _exit(127);
    /* Only the three standard descriptors, as a service manager or a shell
     * starts a program: nothing of the test process leaks in. */
    syscall(SYS_close_range, 3U, ~0U, 0U);
    execve(argv[0], argv.data(), envp.data());
    // Reached only when execve fails. _exit skips the exit handlers and stdio buffers copied from
    // the test process.
    _exit(127);
}

int wait_child(pid_t pid, int timeout_ms)
{
    int status = 0;
    bool ended = eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout_ms, 2);
    if (!ended) {
        kill(pid, SIGKILL);
        // SIGKILL cannot be caught, so this blocking wait reaps the child.
        waitpid(pid, &status, 0);
        return -1;
    }
    // Exit status 3 gives 3; death by SIGTERM (15) gives 143.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int run_program(const std::vector<std::string> &argv, const Env &extra, std::string *output, int limit_ms,
                Output what)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) < 0)
        return -1;
    ChildLaunch launch;
    launch.argv = argv;
    launch.env = environment_with(extra);
    launch.out_fd = fds[1];
    /* Not collected: the test's own standard error, so complaints are seen. */
    launch.err_fd = what == Output::StdoutAndStderr ? fds[1] : dup(2);
    pid_t pid = start_child(launch);
    // While this process holds a write end, the read below would never see the end of the output.
    close(fds[1]);
    if (what == Output::Stdout)
        close(launch.err_fd);
    if (pid < 0) {
        close(fds[0]);
        return -1;
    }
    output->clear();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    for (;;) {
        // Recomputed on each pass, so `limit_ms` bounds the whole collection and not each read.
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                            std::chrono::steady_clock::now())
                       .count();
        pollfd p{fds[0], POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0)
            break;
        char buf[4096];
        ssize_t n = read(fds[0], buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        output->append(buf, (size_t)n);
    }
    close(fds[0]);
    // The child gets one more second after its output ends or the limit passes. What was read
    // stays in `*output` even when the result is -1.
    return wait_child(pid, 1000);
}

std::vector<pid_t> child_processes(pid_t parent)
{
    std::vector<pid_t> found;
    for (const auto &[pid, entry] : process_table())
        if (entry.parent == parent && !entry.zombie)
            found.push_back(pid);
    return found;
}

} // namespace trv_test
