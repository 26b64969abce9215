/*
 * tls:// seen from the wire: mutual authentication with certificates made
 * by the test, the refusals and their warnings, the client certificate as
 * part of an application's identity, session resumption across workers,
 * the wrong peer on either kind of port, and the start-up checks.
 */
#include "daemon-fixture.h"
#include "tls-common.h"
#include "test-pki.h"
#include "descendants.h"

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <string_view>
#include <unistd.h>
#include <vector>
#include <csignal>
#include <memory>
#include <regex>
#include <sys/stat.h>
#include <thread>

namespace trv_test {
namespace {

using trv_wire::Bytes;
using trv_test_pki::Credential;
using trv_wire::Connection;
using trv_wire::Request;
using trv_wire::TlsClient;
using Clock = std::chrono::steady_clock;

bool serves_get_info(Connection &c)
{
    auto r = c.call(Request(TRV_RPC_CALL_C_GetInfo));
    return r && !r->is_error() && r->call_id() == TRV_RPC_CALL_C_GetInfo;
}

class DaemonTls : public DaemonTest {
  protected:
    trv_test_pki::Pki pki = trv_test_pki::make_pki(dir_.path());

    std::map<std::string, std::string> tls_env(const std::string &socket = "tls://127.0.0.1:0")
    {
        return {{"PKCS11_DAEMON_SOCKET", socket},
                {"PKCS11_DAEMON_TLS_CERT", pki.daemon.cert},
                {"PKCS11_DAEMON_TLS_KEY", pki.daemon.key},
                {"PKCS11_DAEMON_TLS_CA", pki.ca}};
    }
    bool start_tls(std::map<std::string, std::string> extra = {}, const std::string &socket = "tls://127.0.0.1:0")
    {
        std::map<std::string, std::string> env = tls_env(socket);
        for (const auto &kv : extra)
            env[kv.first] = kv.second;
        return start_daemon(env);
    }
    std::unique_ptr<TlsClient> client_of(const Credential &c)
    {
        auto tls = std::make_unique<TlsClient>(c.cert, c.key, pki.ca);
        EXPECT_TRUE(tls->ok()) << tls->error();
        return tls;
    }
    std::string out() const { return daemon_->stdout_text(); }
};

/* Every form of host tls:// takes, in either isolation: the client is
 * served inside TLS, and the connection's log line names the certificate
 * it presented. */
TEST_F(DaemonTls, ServesMutuallyAuthenticatedClientsAndNamesTheirCertificate)
{
    const std::pair<std::string, std::string> cases[] = {
        {"tls://127.0.0.1:0", "application"},
        {"tls://[::1]:0", "application"},
        {"tls://localhost:0", "application"},
        {"tls://127.0.0.1:0", "shared"},
    };
    auto tls = client_of(pki.client);
    for (const auto &[socket, isolation] : cases) {
        ASSERT_TRUE(start_tls({{"PKCS11_DAEMON_ISOLATION", isolation}}, socket)) << socket;
        EXPECT_EQ(address().rfind("tls://", 0), 0u) << address();
        Connection c;
        ASSERT_TRUE(c.open_tls(address(), 7, *tls)) << socket << ": " << c.error();
        EXPECT_TRUE(serves_get_info(c)) << socket << ": " << c.error();
        ASSERT_TRUE(wait_stdout_count("TLS connection from ", 1)) << out();
        EXPECT_TRUE(std::regex_search(out(), std::regex("TLS connection from [^ ]+: certificate CN=client one "
                                                        "\\(sha256 [0-9a-f]{64}\\)")))
            << out();
        EXPECT_EQ(out().find("WARNING"), std::string::npos) << out();
        c.close();
        EXPECT_EQ(daemon().stop(SIGTERM), std::optional<int>(0)) << socket;
    }
}

/* A client without a certificate, with one from another CA, expired or not
 * valid yet, never gets an answer; the daemon says why, naming the
 * client's address. */
TEST_F(DaemonTls, RefusesClientCertificatesItCannotTrust)
{
    /* One spare: the module instances are counted below. */
    ASSERT_TRUE(start_tls({{"PKCS11_DAEMON_SPARE_WORKERS", "1"}}));
    struct Case {
        const char *name;
        Credential credential;
        const char *reason;
    };
    const Case cases[] = {
        {"no certificate", {"", ""}, "peer did not return a certificate"},
        {"another CA", pki.foreign, "unable to get local issuer certificate"},
        {"expired", pki.expired, "certificate has expired"},
        {"not valid yet", pki.future, "certificate is not yet valid"},
    };
    size_t warned = 0;
    for (const Case &c : cases) {
        TlsClient tls(c.credential.cert, c.credential.key, pki.ca);
        ASSERT_TRUE(tls.ok()) << tls.error();
        Connection conn;
        bool served = conn.open_tls(address(), 9, tls) && serves_get_info(conn);
        EXPECT_FALSE(served) << c.name;
        ASSERT_TRUE(wait_stdout_count("WARNING: TLS handshake with 127.0.0.1:", ++warned)) << c.name << "\n" << out();
        EXPECT_TRUE(std::regex_search(out(), std::regex(std::string("WARNING: TLS handshake with 127\\.0\\.0\\.1:\\d+ "
                                                                    "failed: ") +
                                                        c.reason)))
            << c.name << "\n"
            << out();
    }
    EXPECT_EQ(stdout_count("TLS connection from "), 0u) << out();
    /* Nothing was started for them: the spare is the one module instance. */
    EXPECT_EQ(stdout_count("Application "), 0u) << out();
    EXPECT_EQ(record_of("C_Initialize").size(), 1u);
}

/* Peers without a certificate that send 8 bytes and then nothing (or
 * bytes that are no TLS) get no worker, no module instance and no
 * application slot, even with a served application's id (it travels in
 * clear): with room for one application of two connections, the client
 * with a valid certificate gets both while they wait for their deadline,
 * and its worker ends when it leaves. */
TEST_F(DaemonTls, NothingIsStartedForAClientBeforeItsCertificateIsVerified)
{
    ASSERT_TRUE(start_tls({{"PKCS11_DAEMON_MAX_APPLICATIONS", "1"},
                           {"PKCS11_DAEMON_SPARE_WORKERS", "1"},
                           {"PKCS11_DAEMON_MAX_CONNECTIONS", "2"},
                           {"PKCS11_DAEMON_FIRST_REQUEST_TIMEOUT", "3"}}));
    ASSERT_TRUE(wait_record("C_Initialize", 1));
    const uint64_t appid = 7;
    std::vector<Connection> unauthenticated;
    for (int i = 0; i < 24; ++i) {
        Connection c;
        ASSERT_TRUE(c.open(address().substr(6), i % 3 ? appid : 0x5000 + i)) << c.error();
        if (i % 2) {
            ASSERT_TRUE(c.send_raw(trv_wire::Bytes(64, 0x16)));
        }
        unauthenticated.push_back(std::move(c));
    }
    auto tls = client_of(pki.client);
    {
        Connection valid, second;
        ASSERT_TRUE(valid.open_tls(address(), appid, *tls)) << valid.error();
        ASSERT_TRUE(second.open_tls(address(), appid, *tls)) << second.error();
        EXPECT_TRUE(serves_get_info(valid)) << out();
        EXPECT_TRUE(serves_get_info(second)) << out();
        /* The main process's log line comes in its own time. */
        EXPECT_TRUE(wait_stdout_count("Application ", 1)) << out();
        EXPECT_EQ(stdout_count("Application "), 1u) << out();
        /* The spare, and the spare started after it went to the application. */
        EXPECT_LE(record_of("C_Initialize").size(), 2u);
    }
    EXPECT_TRUE(wait_record("C_Finalize", 1)) << "the application's worker outlived it\n" << out();
    for (Connection &c : unauthenticated)
        EXPECT_TRUE(c.wait_closed(6000)) << "a connection without a handshake was kept";
}

/* Handshakes beyond the daemon's threads for them wait for one rather
 * than fail: with every handshake thread held by a peer that sent its id
 * and the start of a ClientHello, and then nothing, a valid client is served once they reach their
 * deadline, before its own. */
TEST_F(DaemonTls, AConnectionBeyondTheHandshakeThreadsWaitsForOne)
{
    ASSERT_TRUE(start_tls({{"PKCS11_DAEMON_FIRST_REQUEST_TIMEOUT", "4"}}));
    std::vector<Connection> silent;
    for (int i = 0; i < 64; ++i) {
        Connection c;
        ASSERT_TRUE(c.open(address().substr(6), 0x6000 + i)) << c.error();
        /* A record header that promises a ClientHello of 512 bytes. */
        ASSERT_TRUE(c.send_raw(trv_wire::Bytes{0x16, 0x03, 0x01, 0x02, 0x00}));
        silent.push_back(std::move(c));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    auto tls = client_of(pki.client);
    Connection valid;
    ASSERT_TRUE(valid.open_tls(address(), 0x7000, *tls)) << valid.error() << "\n" << out();
    EXPECT_TRUE(serves_get_info(valid)) << out();
    EXPECT_EQ(out().find("refusing a TLS connection"), std::string::npos) << out();
}

/* The certificate is part of the application: a second client with
 * another certificate that sends the first one's application id is
 * another application, with a worker of its own, so it never reaches the
 * first one's sessions, while the first client's own further connections
 * do.  Its certificate is checked before anything is started for it. */
TEST_F(DaemonTls, AnotherCertificateNeverJoinsAnApplication)
{
    ASSERT_TRUE(start_tls());
    auto one = client_of(pki.client);
    auto two = client_of(pki.client2);
    const uint64_t appid = 0x1234;
    Connection first;
    ASSERT_TRUE(first.open_tls(address(), appid, *one)) << first.error();
    uint64_t session = open_session(first);
    ASSERT_NE(session, 0u);

    Connection intruder;
    ASSERT_TRUE(intruder.open_tls(address(), appid, *two)) << intruder.error();
    auto r = intruder.call(Request(TRV_RPC_CALL_C_GetSessionInfo).u(session));
    ASSERT_TRUE(r) << intruder.error();
    EXPECT_TRUE(r->is_error());
    EXPECT_EQ(r->error_code(), CKR_SESSION_HANDLE_INVALID) << "the other certificate reached the session";
    EXPECT_TRUE(wait_stdout_count("Application ip 127.0.0.1 uid ", 2)) << out();
    EXPECT_NE(out().find("TLS connection from 127.0.0.1:"), std::string::npos) << out();
    EXPECT_NE(out().find("certificate CN=client two (sha256 "), std::string::npos) << out();

    Connection again;
    ASSERT_TRUE(again.open_tls(address(), appid, *one)) << again.error();
    auto info = again.call(Request(TRV_RPC_CALL_C_GetSessionInfo).u(session));
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->is_error()) << std::hex << info->error_code();
    EXPECT_EQ(stdout_count("Application ip 127.0.0.1 uid "), 2u) << out();
}

/* A client's later connections resume its session instead of a full
 * handshake, also after the connection that got the session has gone.
 * The sessions are the handshake process's: a session, and with it the
 * certificate it was made with, resumes for any application of the
 * client, each still an application of its own. */
TEST_F(DaemonTls, SessionsResumeWithinTheirApplication)
{
    ASSERT_TRUE(start_tls());
    auto tls = client_of(pki.client);
    struct Step {
        const char *what;
        uint64_t appid;
        bool offered; /* the client offers the session it holds */
        bool resumed;
        bool closed;  /* closed before the next step */
    } steps[] = {
        {"the first connection", 1, true, false, false},
        {"another of the same application", 1, true, true, true},
        {"one after that one has gone", 1, true, true, false},
        {"another application's", 2, true, true, false},
        {"one that offers no session", 1, false, false, false},
    };
    std::vector<Connection> open;
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        tls->resume_sessions(step.offered);
        Connection c;
        ASSERT_TRUE(c.open_tls(address(), step.appid, *tls)) << c.error();
        ASSERT_TRUE(serves_get_info(c));
        EXPECT_EQ(c.tls_resumed(), step.resumed);
        if (!step.closed)
            open.push_back(std::move(c));
    }
    EXPECT_TRUE(wait_stdout_count("Application ip 127.0.0.1 uid ", 2)) << out();
    EXPECT_EQ(stdout_count("Application ip 127.0.0.1 uid "), 2u) << out();
    ASSERT_TRUE(wait_stdout_count("TLS connection from ", 5)) << out();
    EXPECT_EQ(stdout_count(", session resumed"), 3u) << out();
}

/* The worker's own record layer, under each TLS 1.3 cipher suite a client
 * may pick: requests and answers of one byte, of about a record, of a few
 * records and of more than one write's worth of records come back to the
 * byte (the test module's C_Encrypt returns its input). */
TEST_F(DaemonTls, AdoptedConnectionsCarryFramesOfEverySizeUnderEverySuite)
{
    ASSERT_TRUE(start_tls());
    const char *suites[] = {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256"};
    const size_t sizes[] = {1, 16300, 16384, 16385, 70000, 300000};
    uint64_t appid = 0x5100;
    for (const char *suite : suites) {
        SCOPED_TRACE(suite);
        auto tls = client_of(pki.client);
        ASSERT_TRUE(tls->only_suite(suite));
        Connection c;
        ASSERT_TRUE(c.open_tls(address(), ++appid, *tls)) << c.error();
        ASSERT_EQ(c.tls_suite(), suite);
        uint64_t s = open_session(c);
        ASSERT_NE(s, 0u) << c.error() << "\n" << out();
        for (size_t size : sizes) {
            trv_wire::Bytes data(size);
            for (size_t i = 0; i < size; ++i)
                data[i] = (uint8_t)(i * 7 + size);
            auto r = c.call(Request(TRV_RPC_CALL_C_Encrypt).u(s).ay(data).fy((uint32_t)size), 10000);
            ASSERT_TRUE(r) << size << ": " << c.error() << "\n" << out();
            ASSERT_FALSE(r->is_error()) << size << ": " << std::hex << r->error_code();
            trv_wire::ByteArrayOut echoed = r->ay();
            EXPECT_TRUE(r->ok() && echoed.has_data) << size;
            EXPECT_TRUE(echoed.data == data) << size << ": the answer differs from what was sent";
        }
    }
    EXPECT_EQ(out().find("WARNING"), std::string::npos) << out();
}

/* KeyUpdates of an OpenSSL client in the middle of a connection, in either
 * isolation (the worker's own records, or OpenSSL in shared mode): the
 * calls after them are served, and asked for one, the daemon sends its
 * own. */
TEST_F(DaemonTls, KeyUpdatesOfTheClientAreTakenAndAnswered)
{
    auto tls = client_of(pki.client);
    for (const char *isolation : {"application", "shared"}) {
        SCOPED_TRACE(isolation);
        ASSERT_TRUE(start_tls({{"PKCS11_DAEMON_ISOLATION", isolation}}));
        Connection c;
        ASSERT_TRUE(c.open_tls(address(), 0x78, *tls)) << c.error();
        ASSERT_TRUE(serves_get_info(c)) << c.error();
        ASSERT_TRUE(c.tls_update_keys(false)) << c.error();
        EXPECT_TRUE(serves_get_info(c)) << c.error() << "\n" << out();
        EXPECT_EQ(c.tls_key_updates_received(), 0);
        for (int i = 1; i <= 2; ++i) {
            ASSERT_TRUE(c.tls_update_keys(true)) << c.error();
            EXPECT_TRUE(serves_get_info(c)) << c.error() << "\n" << out();
            EXPECT_EQ(c.tls_key_updates_received(), i);
        }
        EXPECT_EQ(out().find("WARNING"), std::string::npos) << out();
        c.close();
        EXPECT_EQ(daemon().stop(SIGTERM), std::optional<int>(0));
    }
}

/* A connection that OpenSSL carries (shared mode's, and the client
 * module's) updates its own sending keys after TRV_TLS_KEY_UPDATE_BYTES:
 * the client sees a KeyUpdate it did not ask for once that much came. */
TEST_F(DaemonTls, ALongConnectionOfSharedModeUpdatesItsSendingKeys)
{
    ASSERT_TRUE(start_tls({{"PKCS11_DAEMON_ISOLATION", "shared"}}));
    auto tls = client_of(pki.client);
    Connection c;
    ASSERT_TRUE(c.open_tls(address(), 0x79, *tls)) << c.error();
    uint64_t s = open_session(c);
    ASSERT_NE(s, 0u) << c.error() << "\n" << out();
    /* The client's own update, which counts the daemon's from then on. */
    ASSERT_TRUE(c.tls_update_keys(false)) << c.error();
    ASSERT_TRUE(serves_get_info(c)) << c.error();
    EXPECT_EQ(c.tls_key_updates_received(), 0);
    const size_t size = 1 << 20;
    trv_wire::Bytes data(size, 0x5a);
    uint64_t answered = 0;
    while (answered < TRV_TLS_KEY_UPDATE_BYTES + size) {
        auto r = c.call(Request(TRV_RPC_CALL_C_Encrypt).u(s).ay(data).fy((uint32_t)size), 10000);
        ASSERT_TRUE(r && r->ok()) << answered << ": " << c.error() << "\n" << out();
        answered += size;
    }
    EXPECT_EQ(c.tls_key_updates_received(), 1) << "after " << answered << " bytes";
    EXPECT_TRUE(serves_get_info(c)) << c.error();
}

/* PKCS11_DAEMON_WRITE_TIMEOUT over tls:// in either isolation: an answer
 * its client does not read is dropped after the bound with the warning,
 * and the application's other connection is served. */
TEST_F(DaemonTls, AnAnswerNobodyReadsIsDroppedAfterTheWriteTimeout)
{
    auto tls = client_of(pki.client);
    for (const char *isolation : {"application", "shared"}) {
        SCOPED_TRACE(isolation);
        ASSERT_TRUE(start_tls({{"PKCS11_DAEMON_ISOLATION", isolation}, {"PKCS11_DAEMON_WRITE_TIMEOUT", "1"}}));
        Connection reader, sleeper;
        ASSERT_TRUE(reader.open_tls(address(), 0x7a, *tls)) << reader.error();
        ASSERT_TRUE(sleeper.open_tls(address(), 0x7a, *tls)) << sleeper.error();
        uint64_t s = open_session(reader);
        ASSERT_NE(s, 0u) << reader.error() << "\n" << out();
        /* Far more than the sockets' buffers hold. */
        ASSERT_TRUE(sleeper.send(Request(TRV_RPC_CALL_C_GenerateRandom).u(s).fy(32 << 20)));
        EXPECT_TRUE(daemon().wait_stdout("has not read for 1 s (PKCS11_DAEMON_WRITE_TIMEOUT)", 8000)) << out();
        EXPECT_TRUE(serves_get_info(reader)) << reader.error() << "\n" << out();
        sleeper.close();
        reader.close();
        EXPECT_EQ(daemon().stop(SIGTERM), std::optional<int>(0));
    }
}

/* The idle time-out over tls:// is the one of tcp://, in either
 * isolation: an application's only connection, idle for twice the time-out,
 * keeps its session; beside a second one, one of the two is closed after
 * the time-out with the warning and the other goes on. */
TEST_F(DaemonTls, IdleTimeOutSparesTheLastConnectionAndEndsTheOthers)
{
    auto tls = client_of(pki.client);
    for (const char *isolation : {"application", "shared"}) {
        SCOPED_TRACE(isolation);
        ASSERT_TRUE(start_tls({{"PKCS11_DAEMON_ISOLATION", isolation}, {"PKCS11_DAEMON_IDLE_TIMEOUT", "1"}}));
        Connection solo;
        ASSERT_TRUE(solo.open_tls(address(), 0x77, *tls)) << solo.error();
        uint64_t s = open_session(solo);
        ASSERT_NE(s, 0u) << solo.error();
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        auto info = solo.call(Request(TRV_RPC_CALL_C_GetSessionInfo).u(s));
        ASSERT_TRUE(info) << "the only connection was closed for idleness: " << solo.error() << "\n" << out();
        EXPECT_FALSE(info->is_error()) << std::hex << info->error_code();
        EXPECT_EQ(stdout_count("sent no request for"), 0u) << out();

        Connection second;
        ASSERT_TRUE(second.open_tls(address(), 0x77, *tls)) << second.error();
        ASSERT_TRUE(serves_get_info(second));
        EXPECT_TRUE(wait_stdout_count("WARNING: closing a connection that sent no request for 1 s "
                                      "(PKCS11_DAEMON_IDLE_TIMEOUT)",
                                      1, 5000))
            << out();
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_EQ((int)serves_get_info(solo) + (int)serves_get_info(second), 1) << out();
        EXPECT_EQ(stdout_count("sent no request for"), 1u) << out();
        solo.close();
        second.close();
        EXPECT_EQ(daemon().stop(SIGTERM), std::optional<int>(0));
    }
}

/* A client of plain tcp:// on a TLS port is closed with a warning. */
TEST_F(DaemonTls, PlainClientOnATlsPortIsClosedWithAWarning)
{
    ASSERT_TRUE(start_tls());
    Connection c;
    ASSERT_TRUE(c.open(address().substr(6), 3)) << c.error();
    ASSERT_TRUE(c.send(Request(TRV_RPC_CALL_C_GetInfo)));
    trv_wire::Bytes received;
    EXPECT_TRUE(c.wait_closed(3000, &received));
    EXPECT_TRUE(received.empty());
    EXPECT_TRUE(wait_stdout_count("WARNING: closing the connection from 127.0.0.1:", 1)) << out();
    EXPECT_NE(out().find("it does not begin TLS, and this daemon serves tls:// only"), std::string::npos) << out();
}

/* A TLS client on a plain port learns from its TLS library that the daemon
 * does not speak TLS there; the daemon warns. */
TEST_F(DaemonTls, TlsClientOnAPlainPortIsToldTheDaemonSpeaksNoTls)
{
    ASSERT_TRUE(start_daemon({{"PKCS11_DAEMON_SOCKET", "tcp://127.0.0.1:0"}}));
    auto tls = client_of(pki.client);
    Connection c;
    EXPECT_FALSE(c.open_tls(address(), 4, *tls));
    EXPECT_NE(c.error().find("alert protocol version"), std::string::npos) << c.error();
    EXPECT_TRUE(wait_stdout_count("WARNING: closing the connection from 127.0.0.1:", 1)) << out();
    EXPECT_NE(out().find("it begins a TLS handshake, and this daemon serves plain tcp:// here"), std::string::npos)
        << out();
}

/* The handshake is part of the first request's time: a client that sends
 * its id and then nothing, or a piece of a ClientHello, is closed. */
TEST_F(DaemonTls, StalledHandshakeEndsAtTheFirstRequestDeadline)
{
    ASSERT_TRUE(start_tls({{"PKCS11_DAEMON_FIRST_REQUEST_TIMEOUT", "1"}}));
    const trv_wire::Bytes stalls[] = {{}, {0x16, 0x03, 0x01, 0x00}};
    size_t closed = 0;
    for (const trv_wire::Bytes &sent : stalls) {
        Connection c;
        ASSERT_TRUE(c.open(address().substr(6), 5)) << c.error();
        if (!sent.empty()) {
            ASSERT_TRUE(c.send_raw(sent));
        }
        auto start = Clock::now();
        EXPECT_TRUE(c.wait_closed(3000));
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
        EXPECT_TRUE(wait_stdout_count("closing a connection that sent no application identifier and first "
                                      "request within 1 s",
                                      ++closed))
            << out();
    }
}

/* tls:// without its files, or with files that do not fit, ends the daemon
 * at start-up with the reason; a key file that every user may read, or
 * TLS settings beside a plain address, get a warning. */
TEST_F(DaemonTls, StartUpChecksTheFilesAndWarnsOfAReadableKey)
{
    struct Case {
        const char *name;
        std::map<std::string, std::string> change;
        const char *message;
    };
    const Case refused[] = {
        {"no certificate", {{"PKCS11_DAEMON_TLS_CERT", ""}}, "tls:// needs PKCS11_DAEMON_TLS_CERT"},
        {"no CA", {{"PKCS11_DAEMON_TLS_CA", ""}}, "tls:// needs PKCS11_DAEMON_TLS_CA"},
        {"another certificate's key", {{"PKCS11_DAEMON_TLS_KEY", pki.client.key}}, "does not belong to the certificate"},
        {"missing file", {{"PKCS11_DAEMON_TLS_CA", path("absent.pem")}}, "absent.pem"},
    };
    for (const Case &c : refused) {
        std::map<std::string, std::string> env = tls_env();
        env.emplace("TRV_TESTMOD_RECORD", record_path());
        for (const auto &kv : c.change) {
            if (kv.second.empty())
                env.erase(kv.first);
            else
                env[kv.first] = kv.second;
        }
        spawn({TRV_TESTMOD_PATH}, env);
        EXPECT_EQ(daemon().wait_exit(), std::optional<int>(1)) << c.name;
        EXPECT_NE(daemon().stderr_text().find(c.message), std::string::npos) << c.name << ": " << daemon().stderr_text();
        EXPECT_EQ(out().find("Listening on"), std::string::npos) << c.name;
    }

    chmod(pki.daemon.key.c_str(), 0644);
    ASSERT_TRUE(start_tls());
    EXPECT_TRUE(wait_stdout_count("WARNING: the TLS key file " + pki.daemon.key + " can be read by every user", 1))
        << out();
    EXPECT_EQ(daemon().stop(SIGTERM), std::optional<int>(0));

    std::map<std::string, std::string> plain = tls_env("tcp://127.0.0.1:0");
    ASSERT_TRUE(start_daemon(plain));
    EXPECT_TRUE(wait_stdout_count("WARNING: the TLS settings are ignored: tcp://127.0.0.1:0 is not a tls:// address",
                                  1))
        << out();
}

/* Regions above this size are not the process's own data. */
constexpr unsigned long long kLargestScannedRegion = 4ULL << 30;

/* How often `needle` appears in the readable memory of process `pid`. */
size_t copies_in_memory(pid_t pid, const std::string &needle)
{
    std::ifstream maps(proc_path(pid, "maps"));
    int mem = ::open(proc_path(pid, "mem").c_str(), O_RDONLY);
    if (mem < 0)
        return (size_t)-1;
    size_t found = 0;
    std::vector<char> chunk;
    for (std::string line; std::getline(maps, line);) {
        unsigned long long from, to;
        char perms[5] = "";
        if (sscanf(line.c_str(), "%llx-%llx %4s", &from, &to, perms) != 3 || perms[0] != 'r')
            continue;
        /* The kernel's own pages, not the process's. */
        if (line.find("[vvar]") != std::string::npos || line.find("[vsyscall]") != std::string::npos)
            continue;
        /* A sanitizer's shadow memory is mapped readable and spans
         * terabytes; what the process itself holds is far smaller. */
        if (to - from > kLargestScannedRegion)
            continue;
        /* In windows that overlap by the needle's length less one, so that a
         * copy across a window's edge is still seen once. */
        const size_t window = 1 << 20;
        chunk.resize(window + needle.size());
        for (unsigned long long at = from; at < to; at += window) {
            size_t want = (size_t)std::min<unsigned long long>(to - at, window + needle.size() - 1);
            ssize_t n = pread(mem, chunk.data(), want, (off_t)at);
            if (n <= 0)
                break;
            std::string_view text(chunk.data(), (size_t)n);
            for (size_t hit = text.find(needle); hit != std::string_view::npos; hit = text.find(needle, hit + 1))
                if (hit < window)
                    ++found;
        }
    }
    ::close(mem);
    return found;
}

/* After a login and logout the PIN is nowhere in the daemon's memory, the
 * worker's or the main process's, on either kind of TCP; the worker leaves
 * no core file. */
TEST_F(DaemonTls, NoCopyOfThePinStaysInTheDaemonAfterLogout)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to read a non-dumpable worker's memory";
    /* Built here, so that no constant in the test's own image holds it. */
    std::string pin = "scan";
    for (int i = 0; i < 3; ++i)
        pin += "-" + std::to_string(48611 + 977 * i);
    auto tls = client_of(pki.client);
    for (bool over_tls : {false, true}) {
        SCOPED_TRACE(over_tls ? "tls" : "tcp");
        ASSERT_TRUE(over_tls ? start_tls() : start_daemon());
        Connection c;
        ASSERT_TRUE(over_tls ? c.open_tls(address(), 5, *tls) : c.open(address(), 5)) << c.error();
        uint64_t s = open_session(c);
        ASSERT_NE(s, 0u);
        auto login = c.call(Request(TRV_RPC_CALL_C_Login).u(s).u(CKU_USER).ay(trv_wire::Bytes(pin.begin(), pin.end())));
        ASSERT_TRUE(login && !login->is_error());
        ASSERT_TRUE(daemon().wait_stdout(": worker ")) << out();
        pid_t worker = logged_worker(out());
        ASSERT_GT(worker, 0) << out();
        /* The connection stays open, idle after its login and then after
         * the logout: its buffers are what is looked at. */
        EXPECT_EQ(copies_in_memory(worker, pin), 0u) << "in the worker, logged in";
        auto logout = c.call(Request(TRV_RPC_CALL_C_Logout).u(s));
        ASSERT_TRUE(logout && !logout->is_error()) << c.error() << "\n" << out();
        EXPECT_EQ(copies_in_memory(worker, pin), 0u) << "in the worker";
        EXPECT_EQ(copies_in_memory(daemon().pid(), pin), 0u) << "in the main process";
        EXPECT_EQ(resource_limit(worker, "Max core file size"), std::make_pair(std::string("0"), std::string("0")));
        c.close();
        daemon_.reset();
    }
}

/* The handshake process's pid: the daemon's child named trv-rpc-tls. */
pid_t handshake_process_of(pid_t daemon_pid)
{
    for (const auto &[pid, entry] : trv_test::process_table()) {
        if (entry.parent != daemon_pid)
            continue;
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        if (std::getline(comm, name) && name == "trv-rpc-tls")
            return pid;
    }
    return -1;
}

/* Once a connection's handshake is handed on, its traffic secrets are
 * nowhere in the handshake process's memory, as bytes or in the hex of
 * OpenSSL's key log: that process makes every later handshake with
 * untrusted peers, and keeps only the sessions for resumption. */
TEST_F(DaemonTls, TrafficSecretsLeaveTheHandshakeProcessWithTheConnection)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to read a non-dumpable process's memory";
    ASSERT_TRUE(start_tls());
    auto tls = client_of(pki.client);
    tls->keep_key_log();
    std::vector<Connection> served;
    for (int i = 0; i < 3; ++i) {
        served.emplace_back();
        ASSERT_TRUE(served.back().open_tls(address(), 0x90 + i, *tls)) << served.back().error();
        ASSERT_TRUE(serves_get_info(served.back())) << out();
    }
    pid_t handshakes = handshake_process_of(daemon().pid());
    ASSERT_GT(handshakes, 0);
    size_t secrets = 0;
    for (const std::string &line : tls->key_log()) {
        if (line.find("_TRAFFIC_SECRET_0 ") == std::string::npos)
            continue;
        std::string hex = line.substr(line.rfind(' ') + 1);
        trv_wire::Bytes secret = trv_wire::from_hex(hex);
        ASSERT_GE(secret.size(), 32u) << line;
        ++secrets;
        EXPECT_EQ(copies_in_memory(handshakes, std::string(secret.begin(), secret.end())), 0u)
            << line.substr(0, line.find(' '));
        EXPECT_EQ(copies_in_memory(handshakes, hex), 0u) << line.substr(0, line.find(' ')) << " in hex";
    }
    EXPECT_EQ(secrets, 6u);
    EXPECT_EQ(out().find("WARNING"), std::string::npos) << out();
}

} // namespace
} // namespace trv_test
