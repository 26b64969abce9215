/*
 * Stream sockets for the floor and the idle-connection test: listening and
 * connecting on TCP loopback or a Unix-domain socket, and the framed
 * exchange done with the same system calls as the client module and the
 * daemon (one gather send per frame; the receiver takes the length field
 * and the message in two receives, the client in one readv for a response
 * that fits its first read).
 */
#ifndef TRV_BENCH_SOCKET_H
#define TRV_BENCH_SOCKET_H

#include "spin.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace trv_bench {

enum class SocketKind { Tcp, Unix };

struct Endpoint {
    SocketKind kind = SocketKind::Tcp;
    uint16_t port = 0;     /* Tcp: on 127.0.0.1 */
    std::string path;      /* Unix: the socket file */
    bool tls = false;      /* Tcp: the daemon serves tls:// there */
};

/* A listening socket on `where` (a Tcp port 0 is chosen by the system and
 * written back).  Throws SetupError. */
int listen_on(Endpoint *where);
/* Turns Nagle's delay off: every request waits for its answer. */
void set_tcp_nodelay(int fd);
/* A connected socket, TCP_NODELAY on TCP.  Throws SetupError. */
int connect_to(const Endpoint &where);

bool send_frame(int fd, const uint8_t *msg, uint32_t len);
/* A connection's first write, as the client module makes it: the 8-byte
 * application id and the first frame in one gather send. */
bool send_first_frame(int fd, uint64_t appid, const uint8_t *msg, uint32_t len);
bool send_bytes(int fd, const void *data, size_t len);
/* `flags` as recv takes them: the daemon passes none, the client module
 * MSG_WAITALL for the rest of a large response. */
bool recv_exact(int fd, void *data, size_t len, int flags = 0);
/* Receives one frame's message into `buf` as the client module does; its
 * length goes to `*len`. */
/* With `spin`, the first receive spins before it blocks, as the client
 * module's does. */
bool recv_frame_like_client(int fd, std::vector<uint8_t> *buf, uint32_t *len, TrvSpin *spin = nullptr);

/* Raises the open-file limit to its hard maximum (for 1,000 connections on
 * each side); returns the new soft limit. */
long raise_file_limit();

} // namespace trv_bench

#endif
