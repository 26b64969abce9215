/* The client module on tls://: an application served over mutual TLS,
 * each refusal with CKR_DEVICE_ERROR and its line on standard error, the
 * wrong kind of port either way, and a relay that records the traffic. */
#include "client-rig.h"
#include "test-pki.h"

#include <arpa/inet.h>
#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace client_rig;
using trv_test_pki::Credential;

namespace {

const char *const kTlsVariables[] = {"PKCS11_DAEMON_TLS_CERT", "PKCS11_DAEMON_TLS_KEY", "PKCS11_DAEMON_TLS_CA"};

class ClientTls : public ::testing::Test {
protected:
    CK_FUNCTION_LIST_PTR p11 = client();
    TempDir work;
    trv_test_pki::Pki pki = trv_test_pki::make_pki(work.path());
    std::unique_ptr<TestDaemon> daemon;

    /* The daemon on tls://127.0.0.1 with `cert` as its own. */
    void start_tls(const Credential &cert, Env env = {})
    {
        env["TRV_TESTMOD_RECORD"] = work.path() + "/record";
        env["PKCS11_DAEMON_TLS_CERT"] = cert.cert;
        env["PKCS11_DAEMON_TLS_KEY"] = cert.key;
        env["PKCS11_DAEMON_TLS_CA"] = pki.ca;
        daemon.reset(new TestDaemon(TRV_TESTMOD_PATH, env, Transport::Tls));
        daemon->start();
        point_client_at(daemon->client_address().c_str());
    }
    void start_plain()
    {
        daemon.reset(new TestDaemon(TRV_TESTMOD_PATH, {{"TRV_TESTMOD_RECORD", work.path() + "/record"}}, Transport::Tcp));
        daemon->start();
    }
    /* The client's credentials; an empty field leaves its variable unset. */
    void present(const Credential &cert, const std::string &ca)
    {
        const std::string values[] = {cert.cert, cert.key, ca};
        for (size_t i = 0; i < 3; ++i) {
            if (values[i].empty())
                unsetenv(kTlsVariables[i]);
            else
                setenv(kTlsVariables[i], values[i].c_str(), 1);
        }
    }
    std::string tls_address(const std::string &host) const
    {
        return "tls://" + host + ":" + std::to_string(daemon->port());
    }
    /* C_Initialize that must fail: its code and the one line it wrote. */
    CK_RV failing_initialize(std::string *line)
    {
        CK_RV rv = CKR_OK;
        std::string err = capture_stderr([&] { rv = p11->C_Initialize(nullptr); });
        std::vector<std::string> lines = split_lines(err);
        EXPECT_EQ(lines.size(), 1u) << err;
        *line = lines.empty() ? "" : lines[0];
        if (rv == CKR_OK)
            p11->C_Finalize(nullptr);
        return rv;
    }
    void TearDown() override
    {
        p11->C_Finalize(nullptr);
        point_client_at(nullptr);
        for (const char *name : kTlsVariables)
            unsetenv(name);
        daemon.reset();
    }
};

CK_RV login(CK_FUNCTION_LIST_PTR p11, const std::string &pin)
{
    CK_SESSION_HANDLE session;
    CK_RV rv = p11->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
    if (rv != CKR_OK)
        return rv;
    return p11->C_Login(session, CKU_USER, (CK_UTF8CHAR_PTR)pin.data(), pin.size());
}

/* An application on tls://localhost, whose name the daemon's certificate
 * carries: its calls from several threads at once open more connections,
 * and those resume the first one's session. */
TEST_F(ClientTls, ServesAnApplicationOverMutualTls)
{
    start_tls(pki.daemon);
    present(pki.client, pki.ca);
    std::string address = tls_address("localhost");
    point_client_at(address.c_str());
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(login(p11, "1234"), CKR_OK);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                CK_INFO info;
                if (p11->C_GetInfo(&info) != CKR_OK)
                    ++failures;
            }
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(eventually([&] { return daemon->count_in_log(", session resumed") >= 1; })) << daemon->log_tail();
    EXPECT_EQ(daemon->count_in_log("WARNING: TLS"), 0u) << daemon->log_tail();
    EXPECT_EQ(daemon->count_in_log("WARNING: refused"), 0u) << daemon->log_tail();
}

struct Refusal {
    const char *name;
    Credential daemon_cert;
    std::string host;
    Credential client_cert;
    std::string client_ca;
    /* In the client's line, and in the daemon's warning (empty: none). */
    const char *client_says;
    const char *daemon_says;
};

/* Every refusal of the handshake fails C_Initialize with
 * CKR_DEVICE_ERROR and one line that says why; where the daemon refused,
 * its warning says why too. */
TEST_F(ClientTls, RefusalsFailWithDeviceErrorAndSayWhy)
{
    const Refusal cases[] = {
        {"no client certificate", pki.daemon, "127.0.0.1", {"", ""}, pki.ca, "certificate required",
         "peer did not return a certificate"},
        {"client of another CA", pki.daemon, "127.0.0.1", pki.foreign, pki.ca, "unknown ca",
         "unable to get local issuer certificate"},
        {"expired client", pki.daemon, "127.0.0.1", pki.expired, pki.ca, "certificate expired",
         "certificate has expired"},
        {"client not valid yet", pki.daemon, "127.0.0.1", pki.future, pki.ca, "bad certificate",
         "certificate is not yet valid"},
        {"daemon named otherwise, by IP", pki.daemon_elsewhere, "127.0.0.1", pki.client, pki.ca,
         "its certificate is not accepted: IP address mismatch", ""},
        {"daemon named otherwise, by name", pki.daemon_elsewhere, "localhost", pki.client, pki.ca,
         "its certificate is not accepted: hostname mismatch", ""},
        {"daemon of another CA", pki.daemon, "127.0.0.1", pki.client, pki.other_ca,
         "its certificate is not accepted: self-signed certificate in certificate chain", ""},
    };
    for (const Refusal &c : cases) {
        start_tls(c.daemon_cert);
        present(c.client_cert, c.client_ca);
        std::string address = tls_address(c.host);
        point_client_at(address.c_str());
        std::string line;
        EXPECT_EQ(failing_initialize(&line), CKR_DEVICE_ERROR) << c.name;
        EXPECT_NE(line.find("trv-rpc-client: no TLS connection to the PKCS #11 daemon at " + address + ": "),
                  std::string::npos)
            << c.name << ": " << line;
        EXPECT_NE(line.find(c.client_says), std::string::npos) << c.name << ": " << line;
        if (*c.daemon_says) {
            EXPECT_TRUE(eventually([&] { return daemon->count_in_log(c.daemon_says) == 1; })) << c.name << "\n"
                                                                                             << daemon->log_tail();
            EXPECT_EQ(daemon->count_in_log("WARNING: TLS handshake with 127.0.0.1:"), 1u) << daemon->log_tail();
        }
        EXPECT_EQ(daemon->count_in_log("TLS connection from "), 0u) << c.name << "\n" << daemon->log_tail();
    }
}

TEST_F(ClientTls, UnreadableSettingsAreRefusedWithOneLine)
{
    start_tls(pki.daemon);
    const std::pair<Credential, std::string> cases[] = {
        {{work.path() + "/absent.pem", pki.client.key}, pki.ca},
        {pki.client, work.path() + "/absent-ca.pem"},
        {{pki.client.cert, pki.client2.key}, pki.ca},
        {{"", pki.client.key}, pki.ca},
    };
    for (const auto &[cert, ca] : cases) {
        present(cert, ca);
        std::string line;
        EXPECT_EQ(failing_initialize(&line), CKR_GENERAL_ERROR) << line;
        EXPECT_EQ(line.rfind("trv-rpc-client: tls://: ", 0), 0u) << line;
    }
}

/* The wrong kind of port, either way: a clear line on the client, and the
 * daemon's warning. */
TEST_F(ClientTls, WrongKindOfPortSaysSo)
{
    start_plain();
    present(pki.client, pki.ca);
    std::string address = tls_address("127.0.0.1");
    point_client_at(address.c_str());
    std::string line;
    EXPECT_EQ(failing_initialize(&line), CKR_DEVICE_ERROR);
    EXPECT_NE(line.find("it does not speak TLS at this address"), std::string::npos) << line;
    EXPECT_TRUE(eventually([&] { return daemon->count_in_log("it begins a TLS handshake") == 1; })) << daemon->log_tail();

    start_tls(pki.daemon);
    std::string plain = "tcp://127.0.0.1:" + std::to_string(daemon->port());
    point_client_at(plain.c_str());
    EXPECT_EQ(failing_initialize(&line), CKR_DEVICE_ERROR);
    EXPECT_NE(line.find(plain), std::string::npos) << line;
    EXPECT_TRUE(eventually([&] { return daemon->count_in_log("it does not begin TLS") == 1; })) << daemon->log_tail();
}

/* An application that exits without C_Finalize has its sessions closed
 * over TLS at exit, before OpenSSL cleans itself up (after that, a TLS
 * connection could neither be used nor freed), and exits with its own
 * status.  In shared mode, where the daemon would otherwise keep the
 * sessions while other applications are connected. */
TEST_F(ClientTls, ApplicationThatExitsWithoutFinalizeClosesItsSessions)
{
    start_tls(pki.daemon, {{"PKCS11_DAEMON_ISOLATION", "shared"}});
    present(pki.client, pki.ca);
    std::string output;
    EXPECT_EQ(run_app({"init", "open", "open"}, &output), 0) << output;
    EXPECT_EQ(output.find("trv-rpc-client"), std::string::npos) << output;
    std::string record = read_text(work.path() + "/record");
    size_t closed = 0;
    for (const std::string &line : split_lines(record))
        closed += line.rfind("C_CloseSession ", 0) == 0;
    EXPECT_EQ(closed, 2u) << record;
}

/* Between the client and the daemon: every connection it accepts is
 * forwarded to `upstream_port`, and every byte in either direction is
 * kept. */
class RecordingRelay {
public:
    explicit RecordingRelay(int upstream_port) : upstream_(upstream_port)
    {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = loopback(0);
        socklen_t len = sizeof(addr);
        if (bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 || listen(listener_, 16) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
            throw std::runtime_error("relay: cannot listen");
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { accept_all(); });
    }
    ~RecordingRelay()
    {
        stop_ = true;
        shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        for (std::thread &t : pumps_)
            t.join();
        close(listener_);
    }
    int port() const { return port_; }
    std::string captured()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return captured_;
    }

private:
    static sockaddr_in loopback(int port)
    {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons((uint16_t)port);
        return addr;
    }
    void accept_all()
    {
        for (;;) {
            int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0 || stop_) {
                if (client >= 0)
                    close(client);
                return;
            }
            int up = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr = loopback(upstream_);
            if (connect(up, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
                close(up);
                close(client);
                continue;
            }
            pumps_.emplace_back([this, client, up] { pump(client, up); });
        }
    }
    /* Copies both ways until either side closes. */
    void pump(int a, int b)
    {
        char buf[65536];
        for (bool open = true; open && !stop_;) {
            pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
            if (poll(fds, 2, 100) <= 0)
                continue;
            for (int i = 0; i < 2 && open; ++i) {
                if (!fds[i].revents)
                    continue;
                ssize_t n = read(fds[i].fd, buf, sizeof(buf));
                open = n > 0 && send(fds[1 - i].fd, buf, (size_t)n, MSG_NOSIGNAL) == n;
                if (n > 0) {
                    std::lock_guard<std::mutex> lock(mu_);
                    captured_.append(buf, (size_t)n);
                }
            }
        }
        close(a);
        close(b);
    }

    int upstream_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::vector<std::thread> pumps_;
    std::mutex mu_;
    std::string captured_;
};

/* The same session through a relay that records the traffic: over
 * tcp:// the PIN's bytes are in the capture, over tls:// they are not. */
TEST_F(ClientTls, RecordingRelaySeesThePinOverTcpAndNotOverTls)
{
    const std::string pin = "Relay-PIN-7319";
    for (bool tls : {false, true}) {
        if (tls) {
            start_tls(pki.daemon);
            present(pki.client, pki.ca);
        } else {
            start_plain();
        }
        RecordingRelay relay(daemon->port());
        std::string address = std::string(tls ? "tls" : "tcp") + "://127.0.0.1:" + std::to_string(relay.port());
        point_client_at(address.c_str());
        ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK) << address;
        EXPECT_EQ(login(p11, pin), CKR_OK) << address;
        EXPECT_EQ(p11->C_Finalize(nullptr), CKR_OK);
        std::string traffic = relay.captured();
        EXPECT_GT(traffic.size(), 100u);
        EXPECT_EQ(traffic.find(pin) != std::string::npos, !tls) << address;
    }
}

} // namespace
