/*
 * Fuzz target: a whole connection.  Input: one byte choosing the module's
 * behaviour (fuzz-module.h), then the bytes a client sends: the 8-byte
 * application identifier, then frames.  The daemon's connection thread
 * runs on one end of a socket pair, registered as the registry registers
 * it; the bytes go in at the other end, which is then shut down for
 * writing, and the responses are read until the daemon closes.  The
 * thread always ends: the bytes run out, and the module never blocks.
 */
#include "fuzz-budget.h"
#include "fuzz-check.h"
#include "fuzz-module.h"
#include "connection.h"
#include "registry.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace {

/* A daemon that neither reads nor writes for this long has hung. */
const int stall_ms = 10000;

DispatchState *start_connection(int sock)
{
    DispatchState *ds = static_cast<DispatchState *>(calloc(1, sizeof(DispatchState)));
    if (!ds)
        trv_fuzz::fault("no memory for a registry entry");
    ds->socket = sock;
    ds->cs.sock = sock;
    pthread_mutex_lock(&pkcs11_dispatchers_mutex);
    if (pthread_create(&ds->thread, nullptr, run_dispatch_thread, &ds->cs) != 0)
        trv_fuzz::fault("cannot start a connection thread");
    ds->next = pkcs11_dispatchers;
    pkcs11_dispatchers = ds;
    pthread_mutex_unlock(&pkcs11_dispatchers_mutex);
    return ds;
}

void finish_connection(DispatchState *ds)
{
    pthread_join(ds->thread, nullptr);
    pthread_mutex_lock(&pkcs11_dispatchers_mutex);
    for (DispatchState **link = &pkcs11_dispatchers; *link; link = &(*link)->next) {
        if (*link == ds) {
            *link = ds->next;
            break;
        }
    }
    pthread_mutex_unlock(&pkcs11_dispatchers_mutex);
    if (ds->socket != -1)
        trv_fuzz::fault("a finished connection left its entry open");
    free(ds);
}

/* Sends the client's bytes while reading the responses, so that neither
 * side waits for the other to drain; returns what the daemon sent. */
std::vector<uint8_t> talk(int sock, const uint8_t *data, size_t size)
{
    fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) | O_NONBLOCK);
    std::vector<uint8_t> received;
    size_t sent = 0;
    bool writing = true;
    uint8_t chunk[65536];
    for (;;) {
        if (writing && sent == size) {
            shutdown(sock, SHUT_WR);
            writing = false;
        }
        struct pollfd p = {sock, (short)(POLLIN | (writing ? POLLOUT : 0)), 0};
        int ready = poll(&p, 1, stall_ms);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            trv_fuzz::fault("the daemon stopped reading and answering");
        if (writing && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t w = send(sock, data + sent, size - sent, MSG_NOSIGNAL);
            if (w > 0)
                sent += (size_t)w;
            else if (w < 0 && errno != EAGAIN && errno != EINTR)
                writing = false; /* the daemon closed early: the rest is not read */
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t r = recv(sock, chunk, sizeof(chunk), 0);
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR))
                return received;
            if (r > 0)
                received.insert(received.end(), chunk, chunk + r);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    trv_fuzz::setup_daemon_side();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || !trv_fuzz::connection_within_budget(data + 1, size - 1))
        return 0;
    trv_fuzz::start_input(data[0]);
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
        trv_fuzz::fault("cannot make a socket pair");
    DispatchState *ds = start_connection(pair[0]);
    std::vector<uint8_t> responses = talk(pair[1], data + 1, size - 1);
    close(pair[1]);
    finish_connection(ds);
    trv_fuzz::check_response_stream(responses.data(), responses.size());
    return 0;
}
