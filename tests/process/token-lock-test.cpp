/*
 * The workers' token lock: a spare's C_Initialize kept apart from the calls
 * that may change the token, without one long call holding every new
 * application back, and without the spares waiting for each other.  The
 * test module's token is files that every worker's instance shares: its
 * C_Initialize reads them and its C_Login writes them, and a read that
 * meets a write of another process is recorded as an OVERLAP.
 */
#include "daemon-fixture.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace trv_test {
namespace {

using trv_wire::Attribute;
using trv_wire::Bytes;
using trv_wire::Connection;
using trv_wire::Request;
using Clock = std::chrono::steady_clock;

/* What the test module's key generation takes here. */
constexpr int kKeyGenerationMs = 4000;

Attribute on_token(bool token)
{
    return Attribute::value(CKA_TOKEN, Bytes{(unsigned char)(token ? 1 : 0)});
}

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

class TokenLock : public DaemonTest {
  protected:
    /* Starts the daemon with a slow key generation and a token of files,
     * and application A with a session once the spare after it has
     * initialised. */
    void start(std::map<std::string, std::string> env = {})
    {
        token_ = path("token");
        ASSERT_EQ(mkdir(token_.c_str(), 0700), 0);
        env["TRV_TESTMOD_TOKEN_DIR"] = token_;
        std::string slow = env["TRV_TESTMOD_SLOW"];
        env["TRV_TESTMOD_SLOW"] = (slow.empty() ? "" : slow + ",") + "C_GenerateKeyPair=" + std::to_string(kKeyGenerationMs);
        /* One spare, whose initialisations are counted. */
        env.emplace("PKCS11_DAEMON_SPARE_WORKERS", "1");
        ASSERT_TRUE(start_daemon(env));
        a_ = connect(0xA);
        session_ = open_session(a_);
        ASSERT_NE(session_, 0u);
        ASSERT_TRUE(wait_record("C_Initialize", 2, 5000)) << daemon().log_tail();
    }

    /* A's key generation with these templates, on a thread of its own,
     * under way when this returns. */
    void generate(std::vector<Attribute> pub, std::vector<Attribute> priv)
    {
        generating_ = std::thread([this, pub, priv] {
            auto r = a_.call(
                Request(TRV_RPC_CALL_C_GenerateKeyPair).u(session_).M(CKM_RSA_PKCS_KEY_PAIR_GEN).aA(pub).aA(priv),
                kKeyGenerationMs + 5000);
            EXPECT_TRUE(r && !r->is_error()) << a_.error();
        });
        ASSERT_TRUE(wait_record("C_GenerateKeyPair", 1)) << daemon().log_tail();
    }

    void TearDown() override
    {
        if (generating_.joinable())
            generating_.join();
        DaemonTest::TearDown();
    }

    std::string token_;
    Connection a_;
    uint64_t session_ = 0;
    std::thread generating_;
};

/* A key generation that makes session objects changes no token: new
 * applications are served while it runs, each by a spare that initialised
 * meanwhile (the first takes the spare that was ready before it began). */
TEST_F(TokenLock, SessionKeyGenerationHoldsNoNewApplicationBack)
{
    const std::vector<std::pair<std::vector<Attribute>, std::vector<Attribute>>> templates = {
        {{}, {}},
        {{on_token(false)}, {on_token(false), Attribute::value(CKA_LABEL, trv_wire::text_bytes("k"))}},
    };
    for (size_t t = 0; t < templates.size(); ++t) {
        SCOPED_TRACE("templates " + std::to_string(t));
        start();
        generate(templates[t].first, templates[t].second);
        auto began = Clock::now();
        for (int i = 0; i < 3; ++i) {
            Connection b = connect(0xB0 + i);
            auto asked = Clock::now();
            EXPECT_TRUE(served(b, kKeyGenerationMs + 2000)) << b.error();
            EXPECT_LT(ms_since(asked), 1500) << "new application " << i << " waited for the key generation";
        }
        EXPECT_LT(ms_since(began), kKeyGenerationMs) << "the key generation ended first: the test proves nothing";
        generating_.join();
        EXPECT_EQ(record_of("OVERLAP"), std::vector<std::string>{});
        a_.close();
        daemon_.reset();
        rmdir(token_.c_str());
        unlink(record_path().c_str());
    }
}

/* Destroying a session object, or changing its attributes, writes no
 * token: the spare started after a new application initialises while the
 * call runs.  On a token object the same call keeps it out until it ends. */
TEST_F(TokenLock, CallsOnSessionObjectsHoldNoSpareBack)
{
    struct Case {
        const char *call;
        bool on_token;
    } cases[] = {{"C_DestroyObject", false}, {"C_SetAttributeValue", false}, {"C_DestroyObject", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.call) + (c.on_token ? " of a token object" : " of a session object"));
        start({{"TRV_TESTMOD_SLOW", std::string(c.call) + "=" + std::to_string(kKeyGenerationMs)},
               {"TRV_TESTMOD_ATTR_VALUES", c.on_token ? "0x1=01" : "0x1=00"}});
        bool destroy = std::string(c.call) == "C_DestroyObject";
        Request request = destroy ? Request(TRV_RPC_CALL_C_DestroyObject).u(session_).u(7)
                                  : Request(TRV_RPC_CALL_C_SetAttributeValue).u(session_).u(7).aA(
                                        {Attribute::value(CKA_LABEL, trv_wire::text_bytes("k"))});
        std::thread calling([&] {
            auto r = a_.call(request, kKeyGenerationMs + 5000);
            EXPECT_TRUE(r && !r->is_error()) << a_.error();
        });
        ASSERT_TRUE(wait_record(c.call, 1)) << daemon().log_tail();
        auto began = Clock::now();
        Connection b = connect(0xB);
        EXPECT_TRUE(served(b)) << b.error();
        bool spare_ready = wait_record("C_Initialize", 3, kKeyGenerationMs / 2);
        EXPECT_LT(ms_since(began), kKeyGenerationMs) << "the call ended first: the test proves nothing";
        EXPECT_EQ(spare_ready, !c.on_token) << daemon().log_tail();
        calling.join();
        EXPECT_TRUE(wait_record("C_Initialize", 3, 3000)) << daemon().log_tail();
        EXPECT_EQ(record_of("OVERLAP"), std::vector<std::string>{});
        a_.close();
        daemon_.reset();
        rmdir(token_.c_str());
        /* The next case counts its own module's calls. */
        unlink(record_path().c_str());
    }
}

/* One that makes a token object keeps the spares out while it runs, for as
 * long as it runs: it may write the token's files.  The others' calls that
 * change the token go on meanwhile (a spare waiting for the lock gives way
 * after a bound), the health endpoint names the hold, and the spare
 * initialises once the call is over. */
TEST_F(TokenLock, TokenKeyGenerationIsNamedAndHoldsOnlyTheSpares)
{
    start({{"PKCS11_DAEMON_HEALTH", "tcp://127.0.0.1:0"}});
    const std::string health = health_address();
    ASSERT_FALSE(health.empty()) << daemon().stdout_text();
    ASSERT_EQ(get_health(health, "/healthz").status, 200);
    Connection b = connect(0xB);
    uint64_t b_session = open_session(b);
    ASSERT_NE(b_session, 0u);
    ASSERT_TRUE(wait_record("C_Initialize", 3, 5000)) << daemon().log_tail();
    generate({}, {on_token(true)});
    auto began = Clock::now();
    /* C takes the spare that was ready; the one started for it waits. */
    Connection c = connect(0xC);
    EXPECT_TRUE(served(c)) << c.error();

    /* B logs in again and again: each login waits at most the bound a
     * spare keeps its turn for. */
    double slowest_login = 0;
    int logins = 0;
    HealthAnswer named, ready;
    while (ms_since(began) < kKeyGenerationMs - 1000) {
        auto asked = Clock::now();
        auto r = b.call(Request(TRV_RPC_CALL_C_Login).u(b_session).u(CKU_USER).ay(trv_wire::text_bytes("1234")), 5000);
        EXPECT_TRUE(r && !r->is_error()) << b.error();
        slowest_login = std::max(slowest_login, ms_since(asked));
        logins++;
        if (ms_since(began) > 2000 && named.status == 0) {
            named = get_health(health, "/healthz");
            ready = get_health(health, "/readyz");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GT(logins, 10);
    EXPECT_LT(slowest_login, 1600);
    for (const HealthAnswer &answer : {named, ready}) {
        EXPECT_EQ(answer.status, 503) << answer.body;
        EXPECT_NE(answer.body.find("the token lock has been held for "), std::string::npos) << answer.body;
        EXPECT_NE(answer.body.find("in C_GenerateKeyPair"), std::string::npos) << answer.body;
        EXPECT_NE(answer.body.find("(application ip 127.0.0.1 uid "), std::string::npos) << answer.body;
    }
    /* No spare has initialised during the call; one does once it is over,
     * and a new application is served. */
    EXPECT_EQ(record_of("C_Initialize").size(), 3u);
    generating_.join();
    EXPECT_TRUE(wait_record("C_Initialize", 4, 3000)) << daemon().log_tail();
    Connection d = connect(0xD);
    EXPECT_TRUE(served(d)) << d.error();
    EXPECT_EQ(get_health(health, "/healthz").status, 200);
    EXPECT_EQ(record_of("OVERLAP"), std::vector<std::string>{});
}

/* Spares initialise side by side when nothing changes the token: the
 * three started after the first are in C_Initialize together. */
TEST_F(TokenLock, SparesInitialiseSideBySide)
{
    const std::string token = path("token");
    ASSERT_EQ(mkdir(token.c_str(), 0700), 0);
    ASSERT_TRUE(start_daemon({{"PKCS11_DAEMON_SPARE_WORKERS", "4"},
                              {"TRV_TESTMOD_TOKEN_DIR", token},
                              {"TRV_TESTMOD_TOKEN_MS", "300"},
                              {"TRV_TESTMOD_RECORD_RV", "1"}}));
    /* Each C_Initialize's line and the line of its return. */
    ASSERT_TRUE(wait_record("C_Initialize", 8, 5000)) << daemon().log_tail();
    EXPECT_GE(most_at_once("C_Initialize"), 3u) << "spares initialised one at a time";
    EXPECT_EQ(record_of("OVERLAP"), std::vector<std::string>{});
}

} // namespace
} // namespace trv_test
