/*
 * Every one of the client module's carried entry points (the 67 of 2.40 and
 * the 22 of 3.0, the latter through its 3.0 interface), called once
 * against the daemon serving the test module, with a relay between the two
 * that keeps every frame: each call sends the requests it should (its own
 * call, or the ones it is made of), each request carries its call's request
 * signature with every field of it and nothing after, and each answer has
 * the request's call and its response signature, field for field.
 */
#include <atomic>
#include "client-rig.h"
#include "trv-wire.h"

#include "trv-rpc.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace client_rig;
using trv_wire::Bytes;

namespace {

/* One request and its answer as they passed the relay. */
struct Exchange {
    // Both messages are kept without the four-byte length that goes before them on the wire:
    // read_frame strips it, and frame_of puts it back when the relay sends them on.
    Bytes request;
    Bytes response;
};

// recv may hand over fewer bytes than asked for, so the loop goes on until n are in. False stands
// for the end of the stream as well as for an error, and the bytes read up to then stay in the
// buffer. With n at 0 it returns true without touching the socket.
bool read_exactly(int fd, uint8_t *at, size_t n)
{
    while (n > 0) {
        ssize_t got = recv(fd, at, n, 0);
        if (got <= 0)
            return false;
        at += got;
        n -= (size_t)got;
    }
    return true;
}

// The counterpart of read_exactly: send may take only a part, and the rest goes out in the next
// rounds.
bool write_exactly(int fd, const uint8_t *at, size_t n)
{
    while (n > 0) {
        // Without MSG_NOSIGNAL, writing to a peer that has closed its end would raise SIGPIPE and
        // by default end the whole test process; this way send returns an error and the relay just
        // stops.
        ssize_t put = send(fd, at, n, MSG_NOSIGNAL);
        if (put <= 0)
            return false;
        at += put;
        n -= (size_t)put;
    }
    return true;
}

/* A frame's message, or false at the end of the stream. */
bool read_frame(int fd, Bytes *message)
{
    // The head is the message's length, big-endian and without the head itself: 00 00 00 05 means
    // that five more bytes follow.
    uint8_t head[4];
    if (!read_exactly(fd, head, 4))
        return false;
    message->resize(trv_wire::get_be32(head));
    // A length of 0 is a whole frame with an empty message, not the end of the stream.
    return message->empty() || read_exactly(fd, message->data(), message->size());
}

// Makes a stream socket bound to and listening on the path, or connected to it. The caller owns
// the descriptor returned; -1 means that nothing was left open.
int unix_socket_at(const std::string &path, bool listening)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    int rc = listening ? bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr))
                       : connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
    // A failed socket() needs no test of its own: bind or connect on descriptor -1 fails too and
    // ends up here.
    if (rc != 0 || (listening && listen(fd, 16) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

/*
 * Listens where the client is pointed, and relays each of its connections
 * to the daemon, one request and one answer at a time, as the client
 * speaks.  What passed is kept until taken.
 */
class Relay {
public:
    // The socket already listens when the constructor returns, so a client may connect at once,
    // even before the acceptor thread runs; the backlog holds it. The daemon is not contacted
    // until a client has connected.
    explicit Relay(std::string daemon_socket) : daemon_socket_(std::move(daemon_socket))
    {
        listener_ = unix_socket_at(dir_.path() + "/socket.pkcs11", true);
        // Thrown before acceptor_ is started: no joinable thread is left behind, which would end
        // the process when destroyed.
        if (listener_ < 0)
            throw std::runtime_error("the relay cannot listen");
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    // The order matters. The acceptor goes first, so that open_ and relays_ grow no more; then the
    // clients' connections are shut down, which ends the relays' reads from them; then the relays
    // are joined.
    ~Relay()
    {
        // Shutting the listener down wakes the accept4 that accept_loop is blocked in. It is
        // closed only at the very end, so that its number cannot pass to another file while the
        // acceptor still uses it.
        shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        {
            // Held for this loop only: a relay thread may need mu_ to store its last exchange, and
            // joining it with the lock held would deadlock.
            std::lock_guard<std::mutex> hold(mu_);
            for (int fd : open_)
                shutdown(fd, SHUT_RDWR);
        }
        for (std::thread &t : relays_)
            t.join();
        close(listener_);
    }
    /* The client's PKCS11_DAEMON_SOCKET. */
    const std::string &address() const { return dir_.path(); }
    /* From now on answers (after a connection's first, its handshake's)
     * reach the client one byte every `ms` milliseconds. */
    void trickle_answers(int ms) { trickle_ms_ = ms; }
    /* The next answer's length field says `length`, its message as it was. */
    void announce_next_length(uint32_t length) { announced_ = length; }
    // Empties the store as it reads it, so each call gets just the exchanges since the one before.
    // The test calls it once before an entry point, to drop what came earlier, and once after.
    std::vector<Exchange> take()
    {
        std::lock_guard<std::mutex> hold(mu_);
        std::vector<Exchange> out;
        out.swap(seen_);
        return out;
    }

private:
    void accept_loop()
    {
        for (;;) {
            // Fails once the destructor has shut the listener down, which is how this thread ends.
            int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                return;
            // Covers both lists, so the connection's descriptor and its thread are entered
            // together. The new thread may start at once, but waits for this lock before storing
            // an exchange.
            std::lock_guard<std::mutex> hold(mu_);
            open_.push_back(client);
            relays_.emplace_back([this, client] { relay(client); });
        }
    }
    // Runs in a thread of its own for each connection. It opens a connection to the daemon for it,
    // passes on the eight bytes the client sends first, which get no answer, and then alternates
    // strictly: one request there, one answer back.
    void relay(int client)
    {
        int daemon = unix_socket_at(daemon_socket_, false);
        uint8_t appid[8];
        if (daemon >= 0 && read_exactly(client, appid, 8) && write_exactly(daemon, appid, 8)) {
            Exchange e;
            bool first = true;
            // Frames are taken apart and put together again on the way, so the size sent is the
            // message's plus its head: a message of 10 bytes goes on as 14. The end of either
            // stream leaves the loop.
            while (read_frame(client, &e.request) && write_exactly(daemon, frame_of(e.request).data(), e.request.size() + 4) &&
                   read_frame(daemon, &e.response)) {
                {
                    // Stored before the answer is passed on: when the client's call returns, its
                    // exchange is already there for take(). The lock is released before answering,
                    // which may take long when trickling.
                    std::lock_guard<std::mutex> hold(mu_);
                    seen_.push_back(e);
                }
                // A client that has given up and closed its connection ends the relay here.
                if (!answer(client, frame_of(e.response), first))
                    break;
                first = false;
            }
        }
        if (daemon >= 0)
            close(daemon);
        // Shut down rather than closed, as the number stays in open_ and the destructor shuts it
        // down once more; after a close, that number could belong to some other file by then.
        shutdown(client, SHUT_RDWR);
    }
    static Bytes frame_of(const Bytes &message) { return trv_wire::frame(message); }
    // Sends one answer in one of three ways: with a false length, whole, or byte by byte. A
    // connection's first answer goes out whole and unchanged, so that the handshake succeeds
    // whatever the test has set.
    bool answer(int client, const Bytes &frame, bool first)
    {
        int ms = trickle_ms_;
        // exchange(0) reads and clears in one step, so a false length is used for a single answer.
        // A first answer does not use it up: it waits for the next one. 0 means that none is set.
        uint32_t announced = first ? 0 : announced_.exchange(0);
        if (announced) {
            Bytes told = frame;
            Bytes field = trv_wire::be32(announced);
            // Only the four bytes of the head are replaced: 0xFFFFFFF0 goes out as FF FF FF F0,
            // followed by the message with its real size.
            std::copy(field.begin(), field.end(), told.begin());
            return write_exactly(client, told.data(), told.size());
        }
        if (first || ms == 0)
            return write_exactly(client, frame.data(), frame.size());
        // The head trickles like the rest. The delays add up over the frame: at 100 ms a byte, a
        // frame of 50 bytes takes about five seconds.
        for (unsigned char byte : frame) {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            if (!write_exactly(client, &byte, 1))
                return false;
        }
        return true;
    }
    // Atomic because the test's thread sets these two while relay threads read them, outside mu_.
    std::atomic<int> trickle_ms_{0};
    std::atomic<uint32_t> announced_{0};

    TempDir dir_;
    std::string daemon_socket_;
    int listener_ = -1;
    std::thread acceptor_;
    // Guards open_, relays_ and seen_. The destructor walks relays_ without it, once the acceptor,
    // the only thread that adds to it, has been joined.
    std::mutex mu_;
    std::vector<int> open_;
    std::vector<std::thread> relays_;
    std::vector<Exchange> seen_;
};

/* The call ids of the requests one entry point sends. */
using Calls = std::vector<int>;

// One row of the table: the entry point's name, the requests expected from it in their order, and
// the call itself, which must return CKR_OK.
struct EntryCase {
    const char *entry;
    Calls sends;
    std::function<CK_RV()> call;
    std::function<void()> before = nullptr; /* set-up whose requests are not looked at */
};

/* The client module pointed at a relay before the daemon serving the test
 * module, with PKCS11_DAEMON_TIMEOUT set, and initialised. */
class ClientDeadline : public ::testing::Test {
protected:
    // The daemon comes first, since the relay's target is made from its address. Both environment
    // settings are in place before C_Initialize, the first call the client makes.
    void start(const char *timeout)
    {
        daemon_.reset(new TestDaemon(TRV_TESTMOD_PATH, {}, Transport::Unix));
        daemon_->start();
        relay_.reset(new Relay(daemon_->client_address() + "/socket.pkcs11"));
        point_client_at(relay_->address().c_str());
        setenv("PKCS11_DAEMON_TIMEOUT", timeout, 1);
        ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    }
    void TearDown() override
    {
        // Back to whole answers, or the one to C_Finalize would trickle too and run into the
        // time-out. relay_ is null when start() did not get as far as making it.
        if (relay_)
            relay_->trickle_answers(0);
        p11->C_Finalize(nullptr);
        unsetenv("PKCS11_DAEMON_TIMEOUT");
        point_client_at(nullptr);
    }

    // Members are destroyed in reverse order, so the relay goes before the daemon it is connected
    // to.
    CK_FUNCTION_LIST_PTR p11 = client();
    std::unique_ptr<TestDaemon> daemon_;
    std::unique_ptr<Relay> relay_;
};

/* PKCS11_DAEMON_TIMEOUT bounds a call as a whole: an answer that trickles
 * in, a byte well within the time-out each, fails the call in about the
 * time-out all the same. */
TEST_F(ClientDeadline, OneDeadlineForTheWholeCall)
{
    start("1");
    CK_INFO info;
    // An undisturbed call first shows that the path through the relay works, so the failure below
    // comes from the trickling.
    ASSERT_EQ(p11->C_GetInfo(&info), CKR_OK);
    relay_->trickle_answers(100);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(p11->C_GetInfo(&info), CKR_DEVICE_ERROR);
    auto took = std::chrono::steady_clock::now() - started;
    // The time-out given is one second, which leaves one second of slack. If it began anew with
    // every byte, bytes 100 ms apart would not reach it, and the call would last as long as the
    // answer does.
    EXPECT_LT(took, std::chrono::milliseconds(2000)) << "the time-out restarted with every byte";
}

/* An answer whose length field is past what any frame may be ends the call
 * at once with CKR_DEVICE_ERROR: nothing is reserved for it and nothing
 * more is waited for; the application's next call goes on. */
TEST_F(ClientDeadline, AnAnswerLongerThanTheWireAllowsIsNotWaitedFor)
{
    // Long against the two seconds allowed below: a client that waited for the announced bytes
    // would stay until the time-out and fail the check on the time taken.
    start("10");
    CK_INFO info;
    // The smallest length that is too long, and one just 16 short of what the 32-bit field can
    // hold.
    for (uint32_t length : {TRV_RPC_MAX_REQUEST + 1, 0xFFFFFFF0U}) {
        relay_->announce_next_length(length);
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(p11->C_GetInfo(&info), CKR_DEVICE_ERROR) << length;
        auto took = std::chrono::steady_clock::now() - started;
        EXPECT_LT(took, std::chrono::milliseconds(2000)) << length << ": waited for the bytes announced";
        // The false length was cleared when it was used, so this answer comes as the daemon sent
        // it.
        EXPECT_EQ(p11->C_GetInfo(&info), CKR_OK) << length;
    }
}

// Unlike ClientDeadline, the set-up does not initialise the client, because C_Initialize is itself
// the first row of the table.
class EveryEntryPoint : public ::testing::Test {
protected:
    CK_FUNCTION_LIST_PTR p11 = client();
    TempDir work;
    std::unique_ptr<TestDaemon> daemon;
    std::unique_ptr<Relay> relay;

    void SetUp() override
    {
        // Two slots: the session used throughout the table is on slot 1, and C_CloseAllSessions is
        // tried on slot 2, where it cannot end that one.
        daemon.reset(new TestDaemon(TRV_TESTMOD_PATH, {{"TRV_TESTMOD_SLOTS", "1,2"}}, Transport::Unix));
        daemon->start();
        relay.reset(new Relay(daemon->client_address() + "/socket.pkcs11"));
        point_client_at(relay->address().c_str());
    }
    void TearDown() override
    {
        // Also reached when the test stopped early; after a full run the table has finalised
        // already, and the result here is not looked at.
        p11->C_Finalize(nullptr);
        point_client_at(nullptr);
        relay.reset();
        daemon.reset();
    }

    /* Every request is its call's, whole; every answer the request's. */
    void check(const EntryCase &c, const std::vector<Exchange> &seen)
    {
        Calls sent;
        for (const Exchange &e : seen) {
            // A request that cannot be read at all ends check() here, as ASSERT returns from it,
            // and the comparison of the calls at the end is not made.
            std::optional<trv_wire::RequestFields> request = trv_wire::read_request(e.request);
            ASSERT_TRUE(request) << trv_wire::to_hex(e.request);
            sent.push_back((int)request->call_id);
            // The id comes off the wire, so the remainder keeps the index within the table; ids
            // below TRV_RPC_CALL_MAX stay as they are.
            EXPECT_TRUE(request->complete) << trv_rpc_calls[request->call_id % TRV_RPC_CALL_MAX].name << " sent "
                                           << trv_wire::to_hex(e.request);
            std::optional<trv_wire::Response> response = trv_wire::Response::parse(e.response);
            ASSERT_TRUE(response) << trv_wire::to_hex(e.response);
            // An error response is reported as a failure and skipped, since the comparisons below
            // are for answers that carry a call's fields; the remaining exchanges are still
            // checked.
            if (response->is_error()) {
                ADD_FAILURE() << "error response " << response->error_code() << " to "
                              << trv_wire::to_hex(e.request);
                continue;
            }
            EXPECT_EQ(response->call_id(), request->call_id);
            EXPECT_EQ(response->signature(), trv_rpc_calls[response->call_id() % TRV_RPC_CALL_MAX].response);
            EXPECT_TRUE(response->read_all_fields()) << trv_wire::to_hex(e.response);
        }
        // Compares number and order too: a request sent twice, left out or sent in another order
        // fails here.
        EXPECT_EQ(sent, c.sends);
    }
};

// Pastes the name onto the prefix: ID(C_Login) becomes TRV_RPC_CALL_C_Login.
#define ID(name) TRV_RPC_CALL_##name

TEST_F(EveryEntryPoint, SendsAndTakesItsCallsSignatures)
{
    // The rows capture these variables by reference and hand results on through them, so their
    // order counts. C_OpenSession sets s for nearly all that follow; C_CreateObject sets h;
    // C_CopyObject sets h2, which C_DestroyObject then uses up and C_GenerateKey sets anew;
    // C_GenerateKeyPair replaces both before C_WrapKey takes them.
    CK_SESSION_HANDLE s = 0, other = 0;
    // Stands in for every kind of input: plain text, the 16-byte IV of aes, an 8-byte signature
    // and the 24-byte wrapped key. The bytes after the twelfth are zero.
    CK_BYTE data[24] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    CK_BYTE out[256];
    CK_ULONG n = sizeof(out);
    // Serves for slots, mechanisms and object handles alike, which are all CK_ULONG in PKCS #11.
    CK_ULONG list[8];
    CK_ULONG count = 8;
    CK_UTF8CHAR pin[] = "4711", new_pin[] = "0815";
    CK_UTF8CHAR label[32];
    // A token label is 32 characters padded with blanks, without a terminating zero.
    memset(label, ' ', sizeof(label));
    CK_INFO info;
    CK_SLOT_INFO slot_info;
    CK_TOKEN_INFO token_info;
    CK_MECHANISM_INFO mech_info;
    CK_SESSION_INFO session_info;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE inner[] = {{CKA_ENCRYPT, &yes, sizeof(yes)}};
    // The second attribute's value is itself an array of attributes, so requests with both carry a
    // nested template. Calls that pass a count of 1 send CKA_TOKEN alone.
    CK_ATTRIBUTE tmpl[] = {{CKA_TOKEN, &yes, sizeof(yes)}, {CKA_WRAP_TEMPLATE, inner, sizeof(inner)}};
    CK_BYTE value[16];
    CK_ATTRIBUTE entries[2] = {};
    // The null pointer for CKA_LABEL asks for its length only, while CKA_VALUE has a buffer: one
    // call covers both forms.
    CK_ATTRIBUTE read[] = {{CKA_VALUE, value, sizeof(value)}, {CKA_LABEL, nullptr, 0}};
    CK_ATTRIBUTE read_template[] = {{CKA_WRAP_TEMPLATE, entries, sizeof(entries)}};
    CK_MECHANISM sha{CKM_SHA256, nullptr, 0};
    CK_MECHANISM aes{CKM_AES_CBC, data, 16};
    CK_MECHANISM gen{CKM_AES_KEY_GEN, nullptr, 0};
    CK_MECHANISM pair{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    CK_MECHANISM wrap{CKM_AES_KEY_WRAP, nullptr, 0};
    CK_BYTE iv[12] = {};
    // The IV's length is given twice, as 12 bytes and as 96 bits; there is no additional data, and
    // the tag has 128 bits.
    CK_GCM_PARAMS gcm{iv, sizeof(iv), 96, nullptr, 0, 128};
    CK_MECHANISM aes_gcm{CKM_AES_GCM, &gcm, sizeof(gcm)};
    CK_OBJECT_HANDLE h = 0, h2 = 0;
    CK_SLOT_ID event_slot;
    CK_FUNCTION_LIST_3_0 *v3 = client_v3();
    CK_UTF8CHAR user[] = "alice";
    CK_BYTE msg_iv[12] = {}, tag[16] = {};
    CK_GCM_MESSAGE_PARAMS msg{msg_iv, sizeof(msg_iv), 0, CKG_GENERATE, tag, 128};
    // No parameter here: in the message calls, each message brings its own through msg.
    CK_MECHANISM gcm_msg{CKM_AES_GCM, nullptr, 0};
    auto reset = [&] { n = sizeof(out); };
    // Wraps a call that writes to out, so that n holds the full buffer size each time; the call
    // before left its own output length there. fn is captured by value, because the parameter is
    // gone when the returned lambda runs.
    auto fill = [&](auto fn) {
        return [&, fn] {
            reset();
            return fn();
        };
    };

    // Runs from top to bottom as one application's life, from C_Initialize to C_Finalize. Rows
    // that end sessions before the last one work on a session their set-up opened, so s stays
    // usable. C_CloseAllSessions is expected to send a single C_CloseSession, for the one session
    // open on slot 2.
    const EntryCase cases[] = {
        {"C_Initialize", {ID(C_Initialize)}, [&] { return p11->C_Initialize(nullptr); }},
        {"C_GetInfo", {ID(C_GetInfo)}, [&] { return p11->C_GetInfo(&info); }},
        {"C_GetSlotList", {ID(C_GetSlotList)}, [&] { return p11->C_GetSlotList(CK_TRUE, list, &count); }},
        {"C_GetSlotInfo", {ID(C_GetSlotInfo)}, [&] { return p11->C_GetSlotInfo(1, &slot_info); }},
        {"C_GetTokenInfo", {ID(C_GetTokenInfo)}, [&] { return p11->C_GetTokenInfo(1, &token_info); }},
        {"C_GetMechanismList", {ID(C_GetMechanismList)},
         [&] {
             // C_GetSlotList has left the number of slots in count; the room in list must be
             // stated again.
             count = 8;
             return p11->C_GetMechanismList(1, list, &count);
         }},
        {"C_GetMechanismInfo", {ID(C_GetMechanismInfo)},
         [&] { return p11->C_GetMechanismInfo(1, CKM_SHA256, &mech_info); }},
        {"C_InitToken", {ID(C_InitToken)}, [&] { return p11->C_InitToken(1, pin, 4, label); }},
        {"C_WaitForSlotEvent", {ID(C_WaitForSlotEvent)},
         [&] { return p11->C_WaitForSlotEvent(0, &event_slot, nullptr); }},
        {"C_OpenSession", {ID(C_OpenSession)},
         [&] { return p11->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s); }},
        {"C_CloseSession", {ID(C_CloseSession)}, [&] { return p11->C_CloseSession(other); },
         [&] { p11->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &other); }},
        {"C_CloseAllSessions", {ID(C_CloseSession)}, [&] { return p11->C_CloseAllSessions(2); },
         [&] { p11->C_OpenSession(2, CKF_SERIAL_SESSION, nullptr, nullptr, &other); }},
        {"C_GetFunctionStatus", {ID(C_GetFunctionStatus)}, [&] { return p11->C_GetFunctionStatus(s); }},
        {"C_CancelFunction", {ID(C_CancelFunction)}, [&] { return p11->C_CancelFunction(s); }},
        {"C_GetSessionInfo", {ID(C_GetSessionInfo)}, [&] { return p11->C_GetSessionInfo(s, &session_info); }},
        {"C_InitPIN", {ID(C_InitPIN)}, [&] { return p11->C_InitPIN(s, pin, 4); }},
        {"C_SetPIN", {ID(C_SetPIN)}, [&] { return p11->C_SetPIN(s, pin, 4, new_pin, 4); }},
        {"C_GetOperationState", {ID(C_GetOperationState)},
         fill([&] { return p11->C_GetOperationState(s, out, &n); })},
        {"C_SetOperationState", {ID(C_SetOperationState)},
         [&] { return p11->C_SetOperationState(s, data, 16, 0, 0); }},
        {"C_Login", {ID(C_Login)}, [&] { return p11->C_Login(s, CKU_USER, pin, 4); }},
        {"C_Logout", {ID(C_Logout)}, [&] { return p11->C_Logout(s); }},
        {"C_CreateObject", {ID(C_CreateObject)}, [&] { return p11->C_CreateObject(s, tmpl, 2, &h); }},
        {"C_CopyObject", {ID(C_CopyObject)}, [&] { return p11->C_CopyObject(s, h, tmpl, 2, &h2); }},
        {"C_DestroyObject", {ID(C_DestroyObject)}, [&] { return p11->C_DestroyObject(s, h2); }},
        {"C_GetObjectSize", {ID(C_GetObjectSize)}, [&] { return p11->C_GetObjectSize(s, h, &n); }},
        /* A template buffer is measured first (see C_GetAttributeValue). */
        {"C_GetAttributeValue", {ID(C_GetAttributeValue), ID(C_GetAttributeValue), ID(C_GetAttributeValue)},
         [&] {
             // One request for the plain attributes, then two for the template, one to measure and
             // one to read: three in all. If the first call fails, the second is not made and its
             // result is what the row returns.
             CK_RV rv = p11->C_GetAttributeValue(s, h, read, 2);
             return rv != CKR_OK ? rv : p11->C_GetAttributeValue(s, h, read_template, 1);
         }},
        {"C_SetAttributeValue", {ID(C_SetAttributeValue)}, [&] { return p11->C_SetAttributeValue(s, h, tmpl, 2); }},
        {"C_FindObjectsInit", {ID(C_FindObjectsInit)}, [&] { return p11->C_FindObjectsInit(s, tmpl, 2); }},
        {"C_FindObjects", {ID(C_FindObjects)}, [&] { return p11->C_FindObjects(s, list, 8, &count); }},
        {"C_FindObjectsFinal", {ID(C_FindObjectsFinal)}, [&] { return p11->C_FindObjectsFinal(s); }},
        {"C_EncryptInit", {ID(C_EncryptInit)}, [&] { return p11->C_EncryptInit(s, &aes_gcm, h); }},
        {"C_Encrypt", {ID(C_Encrypt)}, fill([&] { return p11->C_Encrypt(s, data, 16, out, &n); })},
        {"C_EncryptUpdate", {ID(C_EncryptUpdate)}, fill([&] { return p11->C_EncryptUpdate(s, data, 16, out, &n); })},
        {"C_EncryptFinal", {ID(C_EncryptFinal)}, fill([&] { return p11->C_EncryptFinal(s, out, &n); })},
        {"C_DecryptInit", {ID(C_DecryptInit)}, [&] { return p11->C_DecryptInit(s, &aes, h); }},
        {"C_Decrypt", {ID(C_Decrypt)}, fill([&] { return p11->C_Decrypt(s, data, 16, out, &n); })},
        {"C_DecryptUpdate", {ID(C_DecryptUpdate)}, fill([&] { return p11->C_DecryptUpdate(s, data, 16, out, &n); })},
        {"C_DecryptFinal", {ID(C_DecryptFinal)}, fill([&] { return p11->C_DecryptFinal(s, out, &n); })},
        {"C_DigestInit", {ID(C_DigestInit)}, [&] { return p11->C_DigestInit(s, &sha); }},
        {"C_Digest", {ID(C_Digest)}, fill([&] { return p11->C_Digest(s, data, 16, out, &n); })},
        {"C_DigestUpdate", {ID(C_DigestUpdate)}, [&] { return p11->C_DigestUpdate(s, data, 16); }},
        {"C_DigestKey", {ID(C_DigestKey)}, [&] { return p11->C_DigestKey(s, h); }},
        {"C_DigestFinal", {ID(C_DigestFinal)}, fill([&] { return p11->C_DigestFinal(s, out, &n); })},
        {"C_SignInit", {ID(C_SignInit)}, [&] { return p11->C_SignInit(s, &sha, h); }},
        {"C_Sign", {ID(C_Sign)}, fill([&] { return p11->C_Sign(s, data, 16, out, &n); })},
        {"C_SignUpdate", {ID(C_SignUpdate)}, [&] { return p11->C_SignUpdate(s, data, 16); }},
        {"C_SignFinal", {ID(C_SignFinal)}, fill([&] { return p11->C_SignFinal(s, out, &n); })},
        {"C_SignRecoverInit", {ID(C_SignRecoverInit)}, [&] { return p11->C_SignRecoverInit(s, &sha, h); }},
        {"C_SignRecover", {ID(C_SignRecover)}, fill([&] { return p11->C_SignRecover(s, data, 16, out, &n); })},
        {"C_VerifyInit", {ID(C_VerifyInit)}, [&] { return p11->C_VerifyInit(s, &sha, h); }},
        {"C_Verify", {ID(C_Verify)}, [&] { return p11->C_Verify(s, data, 16, data, 8); }},
        {"C_VerifyUpdate", {ID(C_VerifyUpdate)}, [&] { return p11->C_VerifyUpdate(s, data, 16); }},
        {"C_VerifyFinal", {ID(C_VerifyFinal)}, [&] { return p11->C_VerifyFinal(s, data, 8); }},
        {"C_VerifyRecoverInit", {ID(C_VerifyRecoverInit)}, [&] { return p11->C_VerifyRecoverInit(s, &sha, h); }},
        {"C_VerifyRecover", {ID(C_VerifyRecover)},
         fill([&] { return p11->C_VerifyRecover(s, data, 16, out, &n); })},
        {"C_DigestEncryptUpdate", {ID(C_DigestEncryptUpdate)},
         fill([&] { return p11->C_DigestEncryptUpdate(s, data, 16, out, &n); })},
        {"C_DecryptDigestUpdate", {ID(C_DecryptDigestUpdate)},
         fill([&] { return p11->C_DecryptDigestUpdate(s, data, 16, out, &n); })},
        {"C_SignEncryptUpdate", {ID(C_SignEncryptUpdate)},
         fill([&] { return p11->C_SignEncryptUpdate(s, data, 16, out, &n); })},
        {"C_DecryptVerifyUpdate", {ID(C_DecryptVerifyUpdate)},
         fill([&] { return p11->C_DecryptVerifyUpdate(s, data, 16, out, &n); })},
        {"C_GenerateKey", {ID(C_GenerateKey)}, [&] { return p11->C_GenerateKey(s, &gen, tmpl, 2, &h2); }},
        {"C_GenerateKeyPair", {ID(C_GenerateKeyPair)},
         [&] { return p11->C_GenerateKeyPair(s, &pair, tmpl, 2, tmpl, 1, &h, &h2); }},
        {"C_WrapKey", {ID(C_WrapKey)}, fill([&] { return p11->C_WrapKey(s, &wrap, h, h2, out, &n); })},
        {"C_UnwrapKey", {ID(C_UnwrapKey)}, [&] { return p11->C_UnwrapKey(s, &wrap, h, data, 24, tmpl, 2, &h2); }},
        {"C_DeriveKey", {ID(C_DeriveKey)},
         [&] {
             CK_MECHANISM derive{CKM_SHA256_KEY_DERIVATION, nullptr, 0};
             return p11->C_DeriveKey(s, &derive, h, tmpl, 2, &h2);
         }},
        {"C_SeedRandom", {ID(C_SeedRandom)}, [&] { return p11->C_SeedRandom(s, data, 16); }},
        {"C_GenerateRandom", {ID(C_GenerateRandom)}, [&] { return p11->C_GenerateRandom(s, out, 32); }},
        {"C_LoginUser", {ID(C_LoginUser)}, [&] { return v3->C_LoginUser(s, CKU_USER, pin, 4, user, 5); }},
        {"C_SessionCancel", {ID(C_SessionCancel)}, [&] { return v3->C_SessionCancel(s, CKF_MESSAGE_SIGN); }},
        {"C_MessageEncryptInit", {ID(C_MessageEncryptInit)}, [&] { return v3->C_MessageEncryptInit(s, &gcm_msg, h); }},
        {"C_EncryptMessage", {ID(C_EncryptMessage)},
         fill([&] { return v3->C_EncryptMessage(s, &msg, sizeof(msg), data, 4, data, 16, out, &n); })},
        {"C_EncryptMessageBegin", {ID(C_EncryptMessageBegin)},
         [&] { return v3->C_EncryptMessageBegin(s, &msg, sizeof(msg), data, 4); }},
        {"C_EncryptMessageNext", {ID(C_EncryptMessageNext)},
         fill([&] { return v3->C_EncryptMessageNext(s, &msg, sizeof(msg), data, 16, out, &n, CKF_END_OF_MESSAGE); })},
        {"C_MessageEncryptFinal", {ID(C_MessageEncryptFinal)}, [&] { return v3->C_MessageEncryptFinal(s); }},
        {"C_MessageDecryptInit", {ID(C_MessageDecryptInit)}, [&] { return v3->C_MessageDecryptInit(s, &gcm_msg, h); }},
        {"C_DecryptMessage", {ID(C_DecryptMessage)},
         fill([&] { return v3->C_DecryptMessage(s, &msg, sizeof(msg), data, 4, data, 16, out, &n); })},
        {"C_DecryptMessageBegin", {ID(C_DecryptMessageBegin)},
         [&] { return v3->C_DecryptMessageBegin(s, &msg, sizeof(msg), data, 4); }},
        {"C_DecryptMessageNext", {ID(C_DecryptMessageNext)},
         fill([&] { return v3->C_DecryptMessageNext(s, &msg, sizeof(msg), data, 16, out, &n, CKF_END_OF_MESSAGE); })},
        {"C_MessageDecryptFinal", {ID(C_MessageDecryptFinal)}, [&] { return v3->C_MessageDecryptFinal(s); }},
        {"C_MessageSignInit", {ID(C_MessageSignInit)}, [&] { return v3->C_MessageSignInit(s, &sha, h); }},
        {"C_SignMessage", {ID(C_SignMessage)}, fill([&] { return v3->C_SignMessage(s, nullptr, 0, data, 16, out, &n); })},
        {"C_SignMessageBegin", {ID(C_SignMessageBegin)}, [&] { return v3->C_SignMessageBegin(s, nullptr, 0); }},
        /* A part before the last asks for no signature. */
        {"C_SignMessageNext", {ID(C_SignMessageNext), ID(C_SignMessageNext)},
         fill([&] {
             // Null for both the signature and its length marks a part that is not the last, so n
             // still holds the buffer's size for the call after it.
             CK_RV rv = v3->C_SignMessageNext(s, nullptr, 0, data, 16, nullptr, nullptr);
             return rv != CKR_OK ? rv : v3->C_SignMessageNext(s, nullptr, 0, data, 8, out, &n);
         })},
        {"C_MessageSignFinal", {ID(C_MessageSignFinal)}, [&] { return v3->C_MessageSignFinal(s); }},
        {"C_MessageVerifyInit", {ID(C_MessageVerifyInit)}, [&] { return v3->C_MessageVerifyInit(s, &sha, h); }},
        {"C_VerifyMessage", {ID(C_VerifyMessage)},
         [&] { return v3->C_VerifyMessage(s, nullptr, 0, data, 16, data, 8); }},
        {"C_VerifyMessageBegin", {ID(C_VerifyMessageBegin)}, [&] { return v3->C_VerifyMessageBegin(s, nullptr, 0); }},
        {"C_VerifyMessageNext", {ID(C_VerifyMessageNext)},
         [&] { return v3->C_VerifyMessageNext(s, nullptr, 0, data, 16, data, 8); }},
        {"C_MessageVerifyFinal", {ID(C_MessageVerifyFinal)}, [&] { return v3->C_MessageVerifyFinal(s); }},
        /* The application's worker agreed to TRV_RPC_FEATURE_REINIT: the
         * client's C_Finalize is its module's own, which ends the sessions
         * (to any other daemon it closes them one by one). */
        {"C_Finalize", {ID(C_Finalize)}, [&] { return p11->C_Finalize(nullptr); }},
    };

    std::set<std::string> called;
    for (const EntryCase &c : cases) {
        SCOPED_TRACE(c.entry);
        if (c.before)
            c.before();
        // Throws away what the set-up sent, so that check() sees the requests of the entry point
        // alone.
        relay->take();
        // EXPECT rather than ASSERT: a failing entry point is reported under its name and the rows
        // after it still run.
        EXPECT_EQ(c.call(), CKR_OK);
        check(c, relay->take());
        called.insert(c.entry);
    }
    std::set<std::string> carried;
    // Ids are counted from 1, so entry 0 of the table is left out.
    for (int id = 1; id < TRV_RPC_CALL_MAX; ++id)
        carried.insert(trv_rpc_calls[id].name);
    // Equality of the sets works both ways: a carried call without a row fails, and so does a row
    // whose name is not carried.
    EXPECT_EQ(called, carried) << "every carried entry point is called";
    // 67 and 22 make 89. The fixed number also notices a call that has gone from both the table of
    // calls and the rows, which the comparison above would let pass.
    EXPECT_EQ(called.size(), 89u);
}

} // namespace
