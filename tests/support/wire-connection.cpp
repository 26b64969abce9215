/* The connection: connect with a time limit, raw and framed sends, bounded
 * receives, and detection of the daemon closing the connection. */
#include "trv-wire.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace trv_wire {

namespace {

using Clock = std::chrono::steady_clock;

/* Milliseconds left until `deadline`, never negative. */
int remaining_ms(Clock::time_point deadline)
{
    // A passed deadline gives 0, which makes poll return at once. A negative value would make it
    // wait without limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? (int)left : 0;
}

bool set_nonblocking(int fd, bool on)
{
    // The current flags are read first so that only O_NONBLOCK changes and the others stay as they
    // are.
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0)
        return false;
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return fcntl(fd, F_SETFL, flags) == 0;
}

/* "a.b.c.d:port" or "[v6]:port" with a numeric host: the TCP forms the
 * daemon prints. */
bool split_host_port(const std::string &text, std::string *host, int *port)
{
    // The last colon is the one before the port, since an IPv6 host has colons of its own:
    // "[::1]:2345" splits into "[::1]" and "2345".
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
        return false;
    std::string h = text.substr(0, colon);
    // The brackets must go, because inet_pton takes the bare address.
    if (h.size() > 2 && h.front() == '[' && h.back() == ']')
        h = h.substr(1, h.size() - 2);
    // inet_pton needs somewhere to write. The larger of the two address sizes fits both families,
    // and the bytes are not used afterwards.
    unsigned char probe[sizeof(in6_addr)];
    if (inet_pton(AF_INET, h.c_str(), probe) != 1 && inet_pton(AF_INET6, h.c_str(), probe) != 1)
        return false;
    char *end = nullptr;
    long p = strtol(text.c_str() + colon + 1, &end, 10);
    // Text after the digits leaves end short of the terminator, so "80x" is refused, as is a port
    // above 65535. On failure host and port stay untouched.
    if (*end != '\0' || p < 0 || p > 65535)
        return false;
    *host = h;
    *port = (int)p;
    return true;
}

bool is_socket_file(const std::string &path)
{
    struct stat st;
    // stat follows symbolic links, so a link to a socket counts as a socket file.
    return stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

} // namespace

Connection::~Connection()
{
    close();
}

Connection::Connection(Connection &&other) noexcept
    : fd_(other.fd_), ssl_(other.ssl_), error_(std::move(other.error_))
{
    // The descriptor and the TLS state now belong to this object. Without the reset, the
    // destructor of the moved-from one would close them as well.
    other.fd_ = -1;
    other.ssl_ = nullptr;
}

Connection &Connection::operator=(Connection &&other) noexcept
{
    // Assigning to itself must do nothing, since close() would drop the very socket that is to be
    // kept.
    if (this != &other) {
        close();
        fd_ = other.fd_;
        ssl_ = other.ssl_;
        error_ = std::move(other.error_);
        other.fd_ = -1;
        other.ssl_ = nullptr;
    }
    return *this;
}

bool Connection::fail(const std::string &why)
{
    // Keeps the reason for error(). The false result lets callers write "return fail(...)" in one
    // step.
    error_ = why;
    return false;
}

bool Connection::connect(const std::string &address, int timeout_ms)
{
    // Connecting again drops the earlier connection, so fd_ is not overwritten while it is still
    // open.
    close();
    std::string rest = address;
    if (rest.rfind("tcp://", 0) == 0)
        rest = rest.substr(6);
    std::string host;
    int port = 0;
    if (split_host_port(rest, &host, &port))
        return connect_tcp(host, port, timeout_ms);
    // With the prefix the address cannot be a path, so a host name or a bad port fails here and is
    // not tried as a socket file.
    if (address.rfind("tcp://", 0) == 0)
        return fail("not a numeric tcp address: " + address);
    // An address that is no socket file itself is taken as the directory that holds one: "/run/x"
    // becomes "/run/x/socket.pkcs11".
    std::string path = is_socket_file(address) ? address : address + "/socket.pkcs11";
    return connect_unix(path, timeout_ms);
}

bool Connection::open(const std::string &address, uint64_t appid, int timeout_ms)
{
    // The application id is sent only after a successful connect, and before any frame.
    return connect(address, timeout_ms) && send_appid(appid);
}

bool Connection::connect_tcp(const std::string &host, int port, int timeout_ms)
{
    sockaddr_storage ss{};
    socklen_t len;
    // connect() passes only hosts that inet_pton has accepted, so a colon is enough to tell IPv6
    // from IPv4.
    if (host.find(':') == std::string::npos) {
        auto *sa = reinterpret_cast<sockaddr_in *>(&ss);
        sa->sin_family = AF_INET;
        sa->sin_port = htons((uint16_t)port);
        inet_pton(AF_INET, host.c_str(), &sa->sin_addr);
        len = sizeof(*sa);
    } else {
        auto *sa = reinterpret_cast<sockaddr_in6 *>(&ss);
        sa->sin6_family = AF_INET6;
        sa->sin6_port = htons((uint16_t)port);
        inet_pton(AF_INET6, host.c_str(), &sa->sin6_addr);
        len = sizeof(*sa);
    }
    fd_ = socket(ss.ss_family, SOCK_STREAM, IPPROTO_TCP);
    if (fd_ < 0)
        return fail(std::string("socket: ") + strerror(errno));
    int one = 1;
    // Small writes leave at once and do not wait to be merged, which matters for send_bytewise.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!source_ip_.empty()) {
        // Zeroed, so the port is 0 and the system picks a free one. The source address can only be
        // IPv4, and an IPv6 target is refused when one is set.
        sockaddr_in from{};
        from.sin_family = AF_INET;
        if (ss.ss_family != AF_INET || inet_pton(AF_INET, source_ip_.c_str(), &from.sin_addr) != 1 ||
            bind(fd_, (sockaddr *)&from, sizeof from) != 0)
            return fail("cannot leave from " + source_ip_ + ": " + strerror(errno));
    }
    // Must come before connect, which would otherwise block for as long as the system likes and
    // ignore timeout_ms.
    set_nonblocking(fd_, true);
    int rc = ::connect(fd_, (sockaddr *)&ss, len);
    return finish_connect(rc, timeout_ms);
}

bool Connection::connect_unix(const std::string &path, int timeout_ms)
{
    sockaddr_un sa{};
    // A path as long as sun_path is refused too, because the memcpy below also copies the
    // terminating zero.
    if (path.size() >= sizeof sa.sun_path)
        return fail("socket path too long: " + path);
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd_ < 0)
        return fail(std::string("socket: ") + strerror(errno));
    sa.sun_family = AF_UNIX;
    memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    set_nonblocking(fd_, true);
    int rc = ::connect(fd_, (sockaddr *)&sa, sizeof sa);
    return finish_connect(rc, timeout_ms);
}

/* Waits for a non-blocking connect to complete, then makes the socket
 * blocking again: every later wait goes through poll with its own limit. */
bool Connection::finish_connect(int rc, int timeout_ms)
{
    if (rc != 0 && errno != EINPROGRESS && errno != EAGAIN) {
        // The text is built before close(), which may change errno.
        std::string why = std::string("connect: ") + strerror(errno);
        close();
        return fail(why);
    }
    if (rc != 0) {
        pollfd p{fd_, POLLOUT, 0};
        int n = poll(&p, 1, timeout_ms);
        int err = 0;
        socklen_t len = sizeof err;
        // A socket also turns writable when the connect has failed, so poll alone proves nothing.
        // SO_ERROR holds the real outcome, and 0 means connected.
        if (n <= 0 || getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
            std::string why = n <= 0 ? "connect: timed out" : std::string("connect: ") + strerror(err);
            close();
            return fail(why);
        }
    }
    set_nonblocking(fd_, false);
    return true;
}

bool Connection::send_raw(const Bytes &bytes)
{
    if (fd_ < 0)
        return fail("not connected");
    if (ssl_)
        return tls_send(bytes);
    size_t done = 0;
    while (done < bytes.size()) {
        // send may take only part of the bytes, so the loop goes on from done. MSG_NOSIGNAL turns
        // a closed peer into an EPIPE error; without it SIGPIPE would end the test process.
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(std::string("send: ") + strerror(errno));
        done += (size_t)n;
    }
    return true;
}

bool Connection::send_bytewise(const Bytes &bytes)
{
    // Each byte gets a send call of its own, and the first failure stops the rest.
    for (uint8_t b : bytes)
        if (!send_raw(Bytes{b}))
            return false;
    return true;
}

bool Connection::send_appid(uint64_t appid)
{
    return send_raw(appid_bytes(appid));
}

bool Connection::send_frame(const Bytes &message)
{
    return send_raw(frame(message));
}

bool Connection::send(const Request &request)
{
    return send_frame(request.message());
}

std::optional<Bytes> Connection::recv_exact(size_t n, int timeout_ms)
{
    if (fd_ < 0) {
        fail("not connected");
        return std::nullopt;
    }
    // One deadline covers all n bytes, so a peer that sends them one at a time cannot stretch the
    // wait.
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    if (ssl_) {
        Bytes out;
        while (out.size() < n) {
            int got = tls_recv_some(&out, n - out.size(), remaining_ms(deadline));
            if (got <= 0) {
                // Zero means the peer closed. For a negative result error_ is left as it is and
                // only the empty optional is returned.
                if (got == 0)
                    fail("receive: connection closed");
                return std::nullopt;
            }
        }
        return out;
    }
    Bytes out(n);
    size_t done = 0;
    while (done < n) {
        pollfd p{fd_, POLLIN, 0};
        // The time left is worked out anew in each round, so signals and partial reads do not
        // restart the limit.
        int ready = poll(&p, 1, remaining_ms(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            fail(ready == 0 ? "receive: timed out" : std::string("poll: ") + strerror(errno));
            return std::nullopt;
        }
        // At most the missing bytes are asked for, so the start of a following frame stays in the
        // socket for the next call.
        ssize_t got = recv(fd_, out.data() + done, n - done, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            fail(got == 0 ? "receive: connection closed" : std::string("recv: ") + strerror(errno));
            return std::nullopt;
        }
        done += (size_t)got;
    }
    return out;
}

std::optional<Bytes> Connection::recv_frame(int timeout_ms)
{
    // Length and body share one limit: if the length takes 300 of 1000 ms, the body has about 700
    // left.
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    auto length = recv_exact(4, timeout_ms);
    if (!length)
        return std::nullopt;
    uint32_t n = get_be32(length->data());
    // A frame of length 0 is a valid empty message, not a failure. recv_response then rejects it
    // as too short for a header.
    if (n == 0)
        return Bytes{};
    return recv_exact(n, remaining_ms(deadline));
}

std::optional<Response> Connection::recv_response(int timeout_ms)
{
    auto message = recv_frame(timeout_ms);
    if (!message)
        return std::nullopt;
    auto response = Response::parse(*message);
    // The bytes go into the error text, since the message itself is dropped here.
    if (!response)
        fail("response too short for its header: " + to_hex(*message));
    return response;
}

std::optional<Response> Connection::call(const Request &request, int timeout_ms)
{
    if (!send(request))
        return std::nullopt;
    // Takes the next frame as the answer without comparing call ids, so earlier responses must
    // have been read first. CheckedCalls::answer does the comparison.
    return recv_response(timeout_ms);
}

bool Connection::wait_closed(int timeout_ms, Bytes *received)
{
    if (fd_ < 0)
        return fail("not connected");
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    if (ssl_) {
        Bytes got;
        for (;;) {
            int n = tls_recv_some(&got, 4096, remaining_ms(deadline));
            // Any TLS failure other than the timeout counts as closed. The test compares error
            // text, so this string must stay equal to the one set for a TLS timeout.
            if (n == 0 || (n < 0 && error_ != "receive: timed out")) {
                if (received)
                    received->insert(received->end(), got.begin(), got.end());
                return true;
            }
            if (n < 0)
                return fail("still open after the timeout");
        }
    }
    uint8_t chunk[4096];
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        int ready = poll(&p, 1, remaining_ms(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return fail("still open after the timeout");
        // Data still waiting has to be read off, because the end of the stream is reported only
        // after it.
        ssize_t got = recv(fd_, chunk, sizeof chunk, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return true; /* EOF, or a reset: either way the daemon closed it */
        // Appended as it arrives, so the caller has these bytes even if the wait then times out.
        // Earlier content of received is kept.
        if (received)
            received->insert(received->end(), chunk, chunk + got);
    }
}

void Connection::shutdown_write()
{
    // Ends only the sending direction. The descriptor stays open, and answers can still be
    // received.
    if (fd_ >= 0)
        ::shutdown(fd_, SHUT_WR);
}

void Connection::close()
{
    tls_free();
    if (fd_ >= 0)
        ::close(fd_);
    // Makes a second close() harmless. The system may already have given the old number to another
    // file.
    fd_ = -1;
}

} // namespace trv_wire
