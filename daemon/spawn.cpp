/*
 * Starting a process of the daemon with its descriptors, and nothing else
 * of what the main process holds.
 */
#include "spawn.h"

#include "trv-log.h"
#include "unique-fd.h"
#include "reload.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

extern char **environ;

bool daemon_open_self(SelfProgram *self)
{
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0)
        return false;
    path[n] = '\0';
    UniqueFd opened(open(path, O_PATH | O_CLOEXEC));
    if (!opened)
        return false;
    /* Kept clear of the descriptors a new process's channel, the memory
     * ledger and the token lock go to before this descriptor is used to
     * start it. */
    self->fd = fcntl(opened.get(), F_DUPFD_CLOEXEC, kSelfBinaryFloor);
    if (self->fd < 0)
        return false;
    self->path = "/proc/self/fd/" + std::to_string(self->fd);
    return true;
}

namespace {

std::string fd_option(const char *name, int fd)
{
    return std::string(name) + "=" + std::to_string(fd);
}

/* A started process's environment: this process's, with the module's
 * string as this process read it (option, file or variable) in
 * PKCS11_DAEMON_MODULE_ARGS, and for the handshake process, which loads no
 * module, without it.  The string may hold a password, and a command line
 * is there for every user to read; an environment only for the process's
 * own user.  `entry` holds the variable's text for as long as the result
 * is used. */
std::vector<char *> started_environment(bool handshakes, const DaemonSettings &settings, std::string *entry)
{
    static const char kName[] = "PKCS11_DAEMON_MODULE_ARGS=";
    std::vector<char *> env;
    for (char **e = environ; *e; ++e)
        if (strncmp(*e, kName, sizeof kName - 1) != 0)
            env.push_back(*e);
    if (!handshakes && !settings.module_args.empty()) {
        *entry = kName + settings.module_args;
        env.push_back(&(*entry)[0]);
    }
    env.push_back(nullptr);
    return env;
}

} // namespace

bool daemon_start_process(const SelfProgram &self, ProcessRole role, const DaemonSettings &settings,
                          const SharedDescriptors &shared, pid_t *pid_out, int *channel)
{
    bool handshakes = role == ProcessRole::handshake;
    std::string max_request = "--max-request=" + std::to_string(settings.max_request);
    /* Its settings are what this process read, the file's included, and its
     * log level the one SIGHUP last set. */
    std::string log_level = "--log=" + std::string(daemon_log_level_name(settings.log_level));
    std::string timeout = "--first-request-timeout=" + std::to_string(settings.first_request_timeout);
    std::string channel_option = fd_option(handshakes ? "--handshake-fd" : "--worker-fd", kChannelFd);
    std::string ledger_option = fd_option("--memory-ledger-fd", kMemoryLedgerFd);
    std::string lock_option = fd_option("--token-lock-fd", kTokenLockFd);
    std::vector<char *> argv = {const_cast<char *>("trv-rpc-daemon-standalone"), const_cast<char *>(channel_option.c_str()),
                                const_cast<char *>(max_request.c_str()), const_cast<char *>(timeout.c_str())};
    /* The daemon's memory total, and the token lock: a worker's only. */
    bool ledger = shared.memory_ledger >= 0 && !handshakes;
    if (ledger)
        argv.push_back(const_cast<char *>(ledger_option.c_str()));
    bool locked = shared.token_lock >= 0 && !handshakes;
    if (locked)
        argv.push_back(const_cast<char *>(lock_option.c_str()));
    /* The worker runs with the options the daemon was given (its log's,
     * its tokens'); the environment it inherits, the module's string in
     * it (started_environment). */
    for (const std::string &option : settings.options)
        argv.push_back(const_cast<char *>(option.c_str()));
    argv.push_back(const_cast<char *>("--settings-file="));
    argv.push_back(const_cast<char *>(log_level.c_str()));
    argv.push_back(const_cast<char *>(settings.module.c_str()));
    argv.push_back(nullptr);
    std::string module_args;
    std::vector<char *> env = started_environment(handshakes, settings, &module_args);
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) < 0) {
        trv_rpc_warn("couldn't start a worker: %s", strerror(errno));
        return false;
    }
    UniqueFd ours(pair[0]), theirs(pair[1]);
    /* The child's end becomes kChannelFd without close-on-exec; if it is
     * that one already, dup2 would leave the flag set. */
    int moved_errno = 0;
    if (theirs.get() == kChannelFd) {
        int moved = fcntl(kChannelFd, F_DUPFD_CLOEXEC, kChannelFd + 1);
        moved_errno = errno;
        theirs.reset(moved);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, theirs.get(), kChannelFd);
    if (ledger)
        posix_spawn_file_actions_adddup2(&actions, shared.memory_ledger, kMemoryLedgerFd);
    if (locked)
        posix_spawn_file_actions_adddup2(&actions, shared.token_lock, kTokenLockFd);
    /* Nothing else this process holds or inherited (its own parent's
     * stray descriptors included) reaches the worker; the program's own
     * descriptor closes as it runs. */
    for (int fd = kChannelFd + 1; fd < self.fd; ++fd)
        if (!(fd == kMemoryLedgerFd && ledger) && !(fd == kTokenLockFd && locked))
            posix_spawn_file_actions_addclose(&actions, fd);
    posix_spawn_file_actions_addclosefrom_np(&actions, self.fd + 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid;
    int error = !theirs ? moved_errno : posix_spawn(&pid, self.path.c_str(), &actions, &attr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    theirs.reset();
    if (error) {
        trv_rpc_warn("couldn't start a worker: %s", strerror(error));
        return false;
    }
    /* This process never waits for a worker: a full channel queues. */
    fcntl(ours.get(), F_SETFL, fcntl(ours.get(), F_GETFL) | O_NONBLOCK);
    *pid_out = pid;
    *channel = ours.release();
    return true;
}
