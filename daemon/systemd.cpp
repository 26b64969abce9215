/*
 * Connects the daemon to systemd through the environment variables and descriptors a service
 * starts with. The listener function goes first: it checks the passed socket, has its address
 * turned into text, and returns either the descriptor or a negative result. Ready and stopping
 * messages follow later in the daemon's life. Without libsystemd the two notifications do nothing
 * and the listener can only decline or fail, while the journal test is the same in both builds.
 */
#include "systemd.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#ifdef TRV_HAVE_LIBSYSTEMD
#include <systemd/sd-daemon.h>

namespace {

/* The address of a listening socket as "Listening on:" shows it; false for
 * a family the daemon does not serve. */
bool address_of(int fd, std::string *address)
{
    struct sockaddr_storage ss = {};
    socklen_t len = sizeof(ss);
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&ss), &len) != 0)
        return false;
    if (ss.ss_family == AF_INET) {
        const auto *in = reinterpret_cast<const struct sockaddr_in *>(&ss);
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
        *address = std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
        return true;
    }
    if (ss.ss_family == AF_UNIX) {
        const auto *un = reinterpret_cast<const struct sockaddr_un *>(&ss);
        // The length counts from the start of the structure, so the family field is taken off.
        // With the path at offset 2, "/run/a" and its NUL give 9 - 2 = 7, and strnlen then yields
        // 6 characters. An unnamed socket leaves 0 and an empty address.
        size_t n = len > offsetof(struct sockaddr_un, sun_path) ? len - offsetof(struct sockaddr_un, sun_path) : 0;
        if (n > 0 && un->sun_path[0] == '\0') /* abstract */
            *address = "@" + std::string(un->sun_path + 1, n - 1);
        else
            *address = std::string(un->sun_path, strnlen(un->sun_path, n));
        return true;
    }
    return false;
}

} // namespace

int daemon_systemd_listener(std::string *address, std::string *why)
{
    /* Removes LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES and marks the
     * descriptors close-on-exec. */
    int n = sd_listen_fds(1);
    if (n == 0)
        return DAEMON_SYSTEMD_NONE;
    if (n < 0) {
        *why = std::string("socket activation: ") + strerror(-n);
        return DAEMON_SYSTEMD_FAILED;
    }
    if (n != 1) {
        *why = "socket activation passed " + std::to_string(n) + " sockets; the daemon takes exactly one";
        return DAEMON_SYSTEMD_FAILED;
    }
    int fd = SD_LISTEN_FDS_START;
    // Zero means a mismatch and a negative value an error, so both are refused. AF_UNSPEC admits
    // every family here; address_of then narrows them.
    if (sd_is_socket(fd, AF_UNSPEC, SOCK_STREAM, 1) <= 0 || !address_of(fd, address)) {
        *why = "socket activation passed a descriptor that is not a listening stream socket on TCP over IPv4 "
               "or a Unix-domain socket";
        return DAEMON_SYSTEMD_FAILED;
    }
    // Descriptor 3, so it can't be confused with the negative results.
    return fd;
}

void daemon_systemd_ready(const std::string &status)
{
    // The 0 keeps NOTIFY_SOCKET in the environment, which the later stopping message needs.
    sd_notifyf(0, "READY=1\nSTATUS=%s\nMAINPID=%lu", status.c_str(), (unsigned long)getpid());
}

void daemon_systemd_stopping()
{
    sd_notify(0, "STOPPING=1");
}

#else /* without libsystemd */

int daemon_systemd_listener(std::string *, std::string *why)
{
    const char *pid = getenv("LISTEN_PID");
    // The variable may be inherited from a parent that was itself activated; only a match with
    // this process's own pid counts.
    if (!pid || strtol(pid, nullptr, 10) != (long)getpid())
        return DAEMON_SYSTEMD_NONE;
    *why = "started by socket activation, but this daemon was built without libsystemd";
    return DAEMON_SYSTEMD_FAILED;
}

void daemon_systemd_ready(const std::string &) {}

void daemon_systemd_stopping() {}

#endif

bool daemon_systemd_journal_output()
{
    /* systemd sets JOURNAL_STREAM to the device and inode of the stream it
     * connected; a standard output redirected since is not the journal. */
    const char *stream = getenv("JOURNAL_STREAM");
    unsigned long long dev = 0, ino = 0;
    if (!stream || sscanf(stream, "%llu:%llu", &dev, &ino) != 2)
        return false;
    struct stat st;
    return fstat(STDOUT_FILENO, &st) == 0 && (unsigned long long)st.st_dev == dev &&
           (unsigned long long)st.st_ino == ino;
}
