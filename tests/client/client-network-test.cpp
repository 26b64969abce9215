/* The client module across a network: IPv6 and host names, keepalive on
 * its sockets, and PKCS11_DAEMON_TIMEOUT against a daemon that stopped. */
#include "client-rig.h"
#include "test-pki.h"

#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace client_rig;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class ClientOverNetwork : public ::testing::Test {
protected:
    CK_FUNCTION_LIST_PTR p11 = client();
    TempDir work;
    std::unique_ptr<TestDaemon> daemon;

    void start(Transport transport, Env env = {})
    {
        env["TRV_TESTMOD_RECORD"] = work.path() + "/record";
        daemon.reset(new TestDaemon(TRV_TESTMOD_PATH, env, transport));
        daemon->start();
        point_client_at(daemon->client_address().c_str());
    }
    void TearDown() override
    {
        if (daemon)
            daemon->signal_all(SIGCONT);
        p11->C_Finalize(nullptr);
        point_client_at(nullptr);
        unsetenv("PKCS11_DAEMON_TIMEOUT");
        daemon.reset();
    }
    CK_RV get_info()
    {
        CK_INFO info;
        return p11->C_GetInfo(&info);
    }
};

TEST_F(ClientOverNetwork, Ipv6LoopbackAndHostNamesReachTheDaemon)
{
    start(Transport::Tcp6);
    EXPECT_EQ(daemon->client_address(), "tcp://[::1]:" + std::to_string(daemon->port()));
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(get_info(), CKR_OK);
    ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);

    start(Transport::Tcp);
    std::string by_name = "tcp://localhost:" + std::to_string(daemon->port());
    point_client_at(by_name.c_str());
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(get_info(), CKR_OK);
}

/* A Unix-domain daemon is reached by its directory, by its socket file as
 * "Listening on:" shows it, as unix:path=FILE, and by any path that names
 * the socket. */
TEST_F(ClientOverNetwork, EveryFormOfAUnixAddressReachesTheDaemon)
{
    start(Transport::Unix);
    std::string log = daemon->log_tail();
    size_t at = log.find("Listening on: ");
    ASSERT_NE(at, std::string::npos) << log;
    at += strlen("Listening on: ");
    std::string shown = log.substr(at, log.find('\n', at) - at);
    EXPECT_EQ(shown, daemon->client_address() + "/socket.pkcs11");
    std::string link = work.path() + "/daemon.sock";
    ASSERT_EQ(symlink(shown.c_str(), link.c_str()), 0);
    for (const std::string &address :
         {daemon->client_address(), daemon->client_address() + "/", shown, "unix:path=" + shown, link, "unix:path=" + link}) {
        point_client_at(address.c_str());
        ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK) << address;
        EXPECT_EQ(get_info(), CKR_OK) << address;
        ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK) << address;
    }
}

/* The sockets of this process connected to `port`. */
std::vector<int> sockets_to(int port)
{
    std::vector<int> found;
    for (int fd : trv_test::descriptors_of(getpid())) {
        sockaddr_storage ss{};
        socklen_t len = sizeof(ss);
        if (fd <= 2 || getpeername(fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0 || ss.ss_family != AF_INET)
            continue;
        if (ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port) == port)
            found.push_back(fd);
    }
    return found;
}

/* A host that vanishes sends nothing: the connection to it must end by
 * keepalive and the user timeout, which every TCP socket of the client
 * has. */
TEST_F(ClientOverNetwork, TcpConnectionsProbeTheirPeer)
{
    start(Transport::Tcp);
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    std::vector<int> fds = sockets_to(daemon->port());
    ASSERT_FALSE(fds.empty());
    for (int fd : fds) {
        int keepalive = 0;
        unsigned user_timeout = 0;
        socklen_t len = sizeof(keepalive);
        ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &keepalive, &len), 0);
        len = sizeof(user_timeout);
        ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, &len), 0);
        EXPECT_EQ(keepalive, 1);
        EXPECT_GT(user_timeout, 0u);
        EXPECT_LE(user_timeout, 60000u);
    }
}

/* With PKCS11_DAEMON_TIMEOUT=2, a daemon that is stopped (every process of
 * it) fails a call and a new initialisation within 3 s with
 * CKR_DEVICE_ERROR; once it runs again the next call works.  On plain TCP
 * and inside TLS, whose handshake the time-out bounds too. */
TEST_F(ClientOverNetwork, TimeOutBoundsEveryCallOfAStoppedDaemon)
{
    setenv("PKCS11_DAEMON_TIMEOUT", "2", 1);
    trv_test_pki::Pki pki = trv_test_pki::make_pki(work.path());
    for (Transport transport : {Transport::Tcp, Transport::Tls}) {
        Env env;
        if (transport == Transport::Tls) {
            env = {{"PKCS11_DAEMON_TLS_CERT", pki.daemon.cert},
                   {"PKCS11_DAEMON_TLS_KEY", pki.daemon.key},
                   {"PKCS11_DAEMON_TLS_CA", pki.ca}};
            setenv("PKCS11_DAEMON_TLS_CERT", pki.client.cert.c_str(), 1);
            setenv("PKCS11_DAEMON_TLS_KEY", pki.client.key.c_str(), 1);
            setenv("PKCS11_DAEMON_TLS_CA", pki.ca.c_str(), 1);
        }
        start(transport, env);
        ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK) << daemon->client_address();
        CK_SESSION_HANDLE session;
        ASSERT_EQ(p11->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);

        daemon->signal_all(SIGSTOP);
        auto start = Clock::now();
        CK_SESSION_INFO info;
        EXPECT_EQ(p11->C_GetSessionInfo(session, &info), CKR_DEVICE_ERROR) << daemon->client_address();
        double took = seconds_since(start);
        EXPECT_GE(took, 1.5);
        EXPECT_LT(took, 3.0);
        daemon->signal_all(SIGCONT);
        EXPECT_EQ(get_info(), CKR_OK) << daemon->client_address();

        ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
        daemon->signal_all(SIGSTOP);
        start = Clock::now();
        CK_RV rv = CKR_OK;
        std::string err = capture_stderr([&] { rv = p11->C_Initialize(nullptr); });
        took = seconds_since(start);
        EXPECT_EQ(rv, CKR_DEVICE_ERROR);
        EXPECT_LT(took, 3.0);
        EXPECT_EQ(split_lines(err).size(), 1u) << err;
        EXPECT_NE(err.find(daemon->client_address()), std::string::npos) << err;
        daemon->signal_all(SIGCONT);
        EXPECT_EQ(p11->C_Initialize(nullptr), CKR_OK) << daemon->client_address();
        EXPECT_EQ(get_info(), CKR_OK);
        EXPECT_EQ(p11->C_Finalize(nullptr), CKR_OK);
    }
    for (const char *name : {"PKCS11_DAEMON_TLS_CERT", "PKCS11_DAEMON_TLS_KEY", "PKCS11_DAEMON_TLS_CA"})
        unsetenv(name);
}

/* A blocking slot wait may rightly outlast the time-out. */
TEST_F(ClientOverNetwork, BlockingSlotWaitOutlastsTheTimeOut)
{
    setenv("PKCS11_DAEMON_TIMEOUT", "1", 1);
    std::string event = work.path() + "/event";
    start(Transport::Unix, {{"TRV_TESTMOD_EVENT_FILE", event}, {"TRV_TESTMOD_EVENT_TIMEOUT_MS", "20000"}});
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    std::thread release([&] {
        sleep_ms(2500);
        FILE *f = fopen(event.c_str(), "w");
        if (f)
            fclose(f);
    });
    CK_SLOT_ID slot = 0;
    EXPECT_EQ(p11->C_WaitForSlotEvent(0, &slot, nullptr), CKR_OK);
    release.join();
    /* The connection went back to the pool with its time-out: later calls
     * are bounded again, and work. */
    EXPECT_EQ(get_info(), CKR_OK);
}

TEST_F(ClientOverNetwork, MalformedTimeOutIsRefusedWithOneLine)
{
    start(Transport::Unix);
    for (const char *value : {"", "0", "-1", "1.5", "2s", "86401", "99999999"}) {
        setenv("PKCS11_DAEMON_TIMEOUT", value, 1);
        CK_RV rv = CKR_OK;
        std::string err = capture_stderr([&] { rv = p11->C_Initialize(nullptr); });
        EXPECT_EQ(rv, CKR_GENERAL_ERROR) << value;
        ASSERT_EQ(split_lines(err).size(), 1u) << value << ": " << err;
        EXPECT_NE(err.find(std::string("PKCS11_DAEMON_TIMEOUT=\"") + value + "\""), std::string::npos) << err;
    }
}

/* Spinning (on by default on both ends) is for waits that end within
 * microseconds: once the calls stop, neither the daemon's connection
 * threads nor the application's may go on using the CPU.  Quick calls
 * first teach both ends' estimates to spin; then both sit idle with the
 * connection open.  On a Unix-domain socket and inside TLS, whose spin
 * looks at TLS's buffer too.  The bound is generous, a tenth of what a
 * thread that went on spinning would use; idle, both use about 1 ms a
 * second. */
TEST_F(ClientOverNetwork, IdleDaemonAndApplicationUseNoCpuAfterSpinningCalls)
{
    trv_test_pki::Pki pki = trv_test_pki::make_pki(work.path());
    for (Transport transport : {Transport::Unix, Transport::Tls}) {
        SCOPED_TRACE(transport == Transport::Tls ? "tls" : "unix");
        Env env = {{"PKCS11_DAEMON_SPIN", "50"}};
        if (transport == Transport::Tls) {
            env.insert({{"PKCS11_DAEMON_TLS_CERT", pki.daemon.cert},
                        {"PKCS11_DAEMON_TLS_KEY", pki.daemon.key},
                        {"PKCS11_DAEMON_TLS_CA", pki.ca}});
            setenv("PKCS11_DAEMON_TLS_CERT", pki.client.cert.c_str(), 1);
            setenv("PKCS11_DAEMON_TLS_KEY", pki.client.key.c_str(), 1);
            setenv("PKCS11_DAEMON_TLS_CA", pki.ca.c_str(), 1);
        }
        start(transport, env);
        ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK) << daemon->client_address();
        for (int i = 0; i < 2000; ++i)
            ASSERT_EQ(get_info(), CKR_OK);
        const double idle_s = 2.0;
        double daemon_before = daemon->cpu_seconds();
        double self_before = trv_test::cpu_seconds(getpid());
        sleep_ms((int)(idle_s * 1000));
        double daemon_used = daemon->cpu_seconds() - daemon_before;
        double self_used = trv_test::cpu_seconds(getpid()) - self_before;
        EXPECT_LT(daemon_used, idle_s / 10) << "the daemon's processes";
        EXPECT_LT(self_used, idle_s / 10) << "the application";
        EXPECT_EQ(get_info(), CKR_OK) << "the connection still serves";
        TearDown();
    }
}

} // namespace
