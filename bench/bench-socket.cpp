/*
 * Opens loopback TCP and Unix-domain stream sockets and moves frames over them, each a four-byte
 * big-endian length followed by the message. Listening comes first: it writes a system-chosen port
 * back into the endpoint that the connecting side then reads. Failed setup throws SetupError,
 * whereas sends and receives return false. Returned descriptors are the caller's to close.
 */
#include "bench-socket.h"

#include "bench-pkcs11.h"
#include "socket.h"
#include "trv-rpc.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

namespace trv_bench {

namespace {

/* The client module's first receive takes the length field and up to this
 * many message bytes. */
constexpr size_t kFirstReceive = 8192;

// Reads errno, so nothing that may change it can run between the failed call and this one.
[[noreturn]] void fail(const std::string &what)
{
    throw SetupError(what + ": " + strerror(errno));
}

sockaddr_in loopback(uint16_t port)
{
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

sockaddr_un unix_address(const std::string &path)
{
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    // The copy below includes the terminating NUL, so a path exactly as long as sun_path is
    // refused too.
    if (path.size() >= sizeof(a.sun_path))
        throw SetupError("socket path too long: " + path);
    memcpy(a.sun_path, path.c_str(), path.size() + 1);
    return a;
}

} // namespace

void set_tcp_nodelay(int fd)
{
    int one = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0)
        fail("TCP_NODELAY");
}

int listen_on(Endpoint *where)
{
    bool tcp = where->kind == SocketKind::Tcp;
    int fd = socket(tcp ? AF_INET : AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        fail("socket");
    int rc;
    if (tcp) {
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        set_tcp_nodelay(fd);
        sockaddr_in a = loopback(where->port);
        rc = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    } else {
        sockaddr_un a = unix_address(where->path);
        // A socket file left by an earlier run would make bind fail with EADDRINUSE.
        unlink(where->path.c_str());
        rc = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    }
    if (rc != 0 || listen(fd, 1024) != 0)
        fail("bind/listen");
    if (tcp) {
        sockaddr_in a = {};
        socklen_t len = sizeof(a);
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            fail("getsockname");
        where->port = ntohs(a.sin_port);
    }
    return fd;
}

int connect_to(const Endpoint &where)
{
    bool tcp = where.kind == SocketKind::Tcp;
    int fd = socket(tcp ? AF_INET : AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        fail("socket");
    int rc;
    if (tcp) {
        sockaddr_in a = loopback(where.port);
        rc = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    } else {
        sockaddr_un a = unix_address(where.path);
        rc = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    }
    if (rc != 0) {
        // close may overwrite errno, which fail still needs for its message.
        int e = errno;
        close(fd);
        errno = e;
        fail("connect");
    }
    if (tcp)
        set_tcp_nodelay(fd);
    return fd;
}

// A length of 300 goes out as 00 00 01 2C; an empty message sends the length field alone.
bool send_frame(int fd, const uint8_t *msg, uint32_t len)
{
    uint8_t head[4] = {(uint8_t)(len >> 24), (uint8_t)(len >> 16), (uint8_t)(len >> 8), (uint8_t)len};
    iovec iov[2] = {{head, 4}, {const_cast<uint8_t *>(msg), len}};
    return trv_rpc_send_all(fd, iov, len ? 2 : 1) != 0;
}

bool send_first_frame(int fd, uint64_t appid, const uint8_t *msg, uint32_t len)
{
    uint8_t head[4] = {(uint8_t)(len >> 24), (uint8_t)(len >> 16), (uint8_t)(len >> 8), (uint8_t)len};
    // The id is sent in host byte order, unlike the big-endian length after it.
    iovec iov[3] = {{&appid, sizeof(appid)}, {head, 4}, {const_cast<uint8_t *>(msg), len}};
    return trv_rpc_send_all(fd, iov, len ? 3 : 2) != 0;
}

bool send_bytes(int fd, const void *data, size_t len)
{
    iovec iov = {const_cast<void *>(data), len};
    return trv_rpc_send_all(fd, &iov, 1) != 0;
}

bool recv_exact(int fd, void *data, size_t len, int flags)
{
    return trv_rpc_recv_exact(fd, data, len, flags) > 0;
}

bool recv_frame_like_client(int fd, std::vector<uint8_t> *buf, uint32_t *out_len, TrvSpin *spin)
{
    if (buf->size() < kFirstReceive)
        buf->resize(kFirstReceive);
    uint8_t head[4];
    size_t got = 0;
    while (got < 4) {
        iovec iov[2];
        int count = 0;
        // The kernel fills the header before the buffer, so after a short read of 2 bytes the next
        // pass resumes at head + 2 and the message still starts at the buffer's beginning.
        iov[count++] = {head + got, 4 - got};
        iov[count++] = {buf->data(), kFirstReceive};
        ssize_t n;
        if (spin) {
            TrvSpinWait wait(*spin, true);
            n = trv_spin_recv(wait, fd, iov, count);
        } else {
            n = readv(fd, iov, count);
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += (size_t)n;
    }
    uint32_t len = (uint32_t)head[0] << 24 | (uint32_t)head[1] << 16 | (uint32_t)head[2] << 8 | head[3];
    // For a 10000-byte message, a full first read gives got = 8196 and body = 8192, leaving 1808
    // bytes for recv_exact.
    size_t body = got - 4;
    // Bytes past this frame have nowhere to go, so the peer must not send another frame before
    // this one is read.
    if (body > len)
        return false;
    // Growing keeps the bytes already received. The buffer never shrinks, so its size is not the
    // message length; out_len is.
    if (len > buf->size())
        buf->resize(len);
    *out_len = len;
    return recv_exact(fd, buf->data() + body, len - body, MSG_WAITALL);
}

long raise_file_limit()
{
    rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0)
        return -1;
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    // Read back because setrlimit's result is ignored: the return value is the limit actually in
    // force.
    getrlimit(RLIMIT_NOFILE, &lim);
    return (long)lim.rlim_cur;
}

} // namespace trv_bench
