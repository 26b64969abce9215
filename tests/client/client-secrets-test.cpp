/*
 * The client's code in the test process itself, so that a test can look
 * into the connection a call used once the call is over: whatever became of
 * the call, the connection that waits in the pool for the next one holds no
 * byte of the PIN it carried.
 */
#include "client-rig.h"
#include "client-state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

using namespace client_rig;

namespace {

const std::string kPin = "pin-4711-s3cr3t";

CK_UTF8CHAR_PTR pin_bytes()
{
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(kPin.data()));
}

/* Where the PIN's bytes stand anywhere in the allocation of `buffer`, not
 * only in the part in use. */
bool holds_pin(const NibBuffer &buffer)
{
    const unsigned char *begin = buffer.data, *end = buffer.data + buffer.capacity;
    const unsigned char *pin = reinterpret_cast<const unsigned char *>(kPin.data());
    return std::search(begin, end, pin, pin + kPin.size()) != end;
}

class PooledConnection : public ::testing::Test {
protected:
    TempDir work;
    std::unique_ptr<TestDaemon> daemon;

    void SetUp() override
    {
        /* C_InitPIN fails in the module: an error response. */
        daemon.reset(new TestDaemon(TRV_TESTMOD_PATH, {{"TRV_TESTMOD_RV", "C_InitPIN=0xa1"}}, Transport::Unix));
        daemon->start();
        point_client_at(daemon->client_address().c_str());
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    }
    void TearDown() override
    {
        C_Finalize(nullptr);
        point_client_at(nullptr);
    }

    /* The idle connection this thread used last, looked into and given
     * back. */
    void expect_idle_connection_clean()
    {
        trv_client::Connection *c = nullptr;
        ASSERT_EQ(trv_client::pool_borrow(&c), CKR_OK);
        EXPECT_FALSE(holds_pin(c->req->buffer)) << "request buffer";
        EXPECT_FALSE(holds_pin(c->resp->buffer)) << "response buffer";
        trv_client::pool_release(c);
    }
};

TEST_F(PooledConnection, HoldsNoPinAfterAnyOutcome)
{
    CK_SESSION_HANDLE s;
    ASSERT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s), CKR_OK);
    /* Never read: each call that names it is refused before its bytes are
     * sent. */
    CK_UTF8CHAR unread[16] = {};
    struct Case {
        const char *name;
        CK_RV expected;
        std::function<CK_RV()> call;
    } cases[] = {
        {"answered", CKR_OK, [&] { return C_Login(s, CKU_USER, pin_bytes(), kPin.size()); }},
        {"refused by the module", 0xa1, [&] { return C_InitPIN(s, pin_bytes(), kPin.size()); }},
        {"refused while the request was written", CKR_DEVICE_MEMORY,
         [&] { return C_SetPIN(s, pin_bytes(), kPin.size(), unread, 0x80000000UL); }},
        {"refused before sending: larger than a frame may be", CKR_DEVICE_MEMORY,
         [&] { return C_SetPIN(s, pin_bytes(), kPin.size(), unread, 0x0FFFFFF0UL); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), c.expected);
        expect_idle_connection_clean();
    }
}

/* A call whose connection fails drops the connection (its buffers are
 * cleared as they are freed, see the byte buffer's tests); the connection
 * the next call opens starts clean and stays so. */
TEST_F(PooledConnection, HoldsNoPinAfterTheDaemonWentAway)
{
    CK_SESSION_HANDLE s;
    ASSERT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s), CKR_OK);
    daemon->stop();
    daemon->start();
    /* The pooled connection fails the call, or, when the restart took half
     * a second or more, is found closed before use and the login goes to
     * the new daemon on a new connection. */
    CK_RV rv = C_Login(s, CKU_USER, pin_bytes(), kPin.size());
    EXPECT_TRUE(rv == CKR_DEVICE_ERROR || rv == CKR_OK) << rv;
    expect_idle_connection_clean();
    /* The test module knows no sessions of its own: the handle still works
     * on the new daemon. */
    if (rv != CKR_OK) {
        EXPECT_EQ(C_Login(s, CKU_USER, pin_bytes(), kPin.size()), CKR_OK);
    }
    expect_idle_connection_clean();
}

} // namespace
