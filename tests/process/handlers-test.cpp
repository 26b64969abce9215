/*
 * The handlers against the test module: what the module receives for each
 * request, what the client receives for each of the module's answers, and
 * the requests the daemon refuses without calling the module.
 */
#include "daemon-fixture.h"

#include <fstream>
#include <functional>
#include <regex>

namespace trv_test {
namespace {

using trv_wire::Bytes;
using trv_wire::hex;
using trv_wire::Attribute;
using trv_wire::Connection;
using trv_wire::from_hex;
using trv_wire::Request;
using trv_wire::Response;
using trv_wire::text_bytes;
using trv_wire::to_hex;

// Sends single requests to a daemon started by the test and compares the raw answer with expected
// bytes, or the test module's record of calls with an expected line. A test has to start the
// daemon before its first call(), because the connection is opened on demand. Requests sent
// through call() go out one at a time on the shared connection; tests that need blocked or
// competing clients open connections of their own.
class Handlers : public DaemonTest {
  protected:
    /* The response to `request` on the fixture's connection. */
    Response call(const Request &request)
    {
        // Connecting here rather than in a set-up step lets each test start the daemon with its
        // own environment first. The connection is then kept, so later requests of the same test
        // meet whatever state the earlier ones left.
        if (!conn_.is_open())
            conn_ = connect(1);
        auto r = conn_.call(request);
        EXPECT_TRUE(r) << "no response to " << to_hex(request.message()) << ": " << conn_.error();
        // A missing answer is turned into an error response, id 0 followed by a 64-bit code of all
        // ones, so callers can go on reading a Response. No test here expects that code, so
        // comparisons with it fail as well, beside the failure already reported.
        return r ? *r : *Response::parse(from_hex("00000000 ffffffffffffffff"));
    }

    /* The error code of an error response; fails for a regular one. */
    uint64_t error_of(const Request &request)
    {
        // A regular response fails the test but does not stop it, so a loop over many requests
        // still tries the remaining ones. The message prints both request and answer in hex, which
        // is enough to find the failing case.
        Response r = call(request);
        EXPECT_TRUE(r.is_error()) << to_hex(request.message()) << " answered " << to_hex(r.bytes());
        return r.error_code();
    }

    /* The last record line of `function`, or "" when it was not called. */
    std::string last_call(const std::string &function) const
    {
        // The record grows for the whole life of the test, so an empty result means the function
        // has not been called since the daemon started, not merely that the latest request left it
        // alone. A test that expects "" must not have made a successful call to that function
        // earlier.
        auto lines = record_of(function);
        return lines.empty() ? "" : lines.back();
    }

    // Stays closed until the first call(), which makes it possible to use the fixture without this
    // connection at all, as the tests with several clients do.
    Connection conn_;
};

TEST_F(Handlers, NullEntryIsAGeneralErrorWithoutReadingTheRequest)
{
    // The variable takes a comma-separated list of functions that the module leaves without an
    // entry. The rest of its function list stays usable, which the last check of the test relies
    // on.
    ASSERT_TRUE(start_daemon({{"TRV_TESTMOD_NULL", "C_GetTokenInfo,C_DecryptVerifyUpdate"}}));
    EXPECT_EQ(error_of(Request(TRV_RPC_CALL_C_GetTokenInfo).u(1)), CKR_GENERAL_ERROR);
    EXPECT_EQ(error_of(Request(TRV_RPC_CALL_C_DecryptVerifyUpdate).u(1).ay(text_bytes("x")).fy(8)),
              CKR_GENERAL_ERROR);
    // This request has no fields and the next one breaks off in the middle of one. Decoding either
    // would give CKR_DEVICE_ERROR, as the test after this one shows for such input, so
    // CKR_GENERAL_ERROR here proves that the missing entry is noticed before the fields are read.
    EXPECT_EQ(error_of(Request(TRV_RPC_CALL_C_DecryptVerifyUpdate)), CKR_GENERAL_ERROR);
    EXPECT_EQ(error_of(Request(TRV_RPC_CALL_C_DecryptVerifyUpdate).raw(from_hex("01ffff"))), CKR_GENERAL_ERROR);
    EXPECT_EQ(last_call("C_GetTokenInfo"), "");
    EXPECT_EQ(last_call("C_DecryptVerifyUpdate"), "");
    // A function that does have an entry is still answered normally after the four refusals, so
    // the error belongs to the function asked for and not to the daemon as a whole.
    EXPECT_FALSE(call(Request(TRV_RPC_CALL_C_GetSlotInfo).u(1)).is_error());
}

TEST_F(Handlers, RequestThatCannotBeDecodedNeverReachesTheModule)
{
    ASSERT_TRUE(start_daemon());
    struct Case {
        const char *function;
        Request request;
        // Two codes are kept apart. Fields that end too early give CKR_DEVICE_ERROR: "01 00000010
        // 6162" announces 16 bytes and supplies 2, and a number needs 8 bytes where C_Logout gets
        // 4. Counts or capacities such as 0xfffffffe that would need an enormous allocation give
        // CKR_DEVICE_MEMORY instead.
        CK_RV rv;
    } cases[] = {
        {"C_Logout", Request(TRV_RPC_CALL_C_Logout).raw(from_hex("00000001")), CKR_DEVICE_ERROR},
        {"C_Sign", Request(TRV_RPC_CALL_C_Sign).u(1), CKR_DEVICE_ERROR},
        {"C_Encrypt", Request(TRV_RPC_CALL_C_Encrypt).u(1).raw(from_hex("01 00000010 6162")), CKR_DEVICE_ERROR},
        {"C_Encrypt", Request(TRV_RPC_CALL_C_Encrypt).u(1).ay(text_bytes("ab")).raw(from_hex("0000")), CKR_DEVICE_ERROR},
        {"C_CreateObject", Request(TRV_RPC_CALL_C_CreateObject).u(1).raw(from_hex("00000001")), CKR_DEVICE_ERROR},
        {"C_GetAttributeValue", Request(TRV_RPC_CALL_C_GetAttributeValue).u(1).u(2).raw(from_hex("00000002 00000003")),
         CKR_DEVICE_ERROR},
        {"C_EncryptInit", Request(TRV_RPC_CALL_C_EncryptInit).u(1).raw(from_hex("00001082 00000010 00")), CKR_DEVICE_ERROR},
        {"C_InitToken", Request(TRV_RPC_CALL_C_InitToken).u(1).ay(text_bytes("0000")).raw(from_hex("00000005 61")),
         CKR_DEVICE_ERROR},
        /* Counts whose memory no request could justify (ff ff ff ff is a
         * null template). */
        {"C_CreateObject", Request(TRV_RPC_CALL_C_CreateObject).u(1).raw(from_hex("fffffffe")), CKR_DEVICE_MEMORY},
        {"C_GetAttributeValue", Request(TRV_RPC_CALL_C_GetAttributeValue).u(1).u(2).raw(from_hex("fffffffe")),
         CKR_DEVICE_MEMORY},
        {"C_FindObjects", Request(TRV_RPC_CALL_C_FindObjects).u(1).fu(0xffffffff), CKR_DEVICE_MEMORY},
        {"C_Sign", Request(TRV_RPC_CALL_C_Sign).u(1).ay(text_bytes("d")).fy(0xffffffff), CKR_DEVICE_MEMORY},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(error_of(c.request), c.rv) << c.function << " " << to_hex(c.request.message());
        // The check looks at the whole record of the function, which works because none of the
        // functions in the table is called successfully anywhere in this test.
        EXPECT_EQ(last_call(c.function), "") << c.function;
    }

    /* A value whose bytes disagree with its declared length. */
    Attribute wrong = Attribute::value(CKA_LABEL, text_bytes("abcde"));
    // The framing of the message stays intact: five bytes are sent, and only the separate length
    // field says 4. The request therefore gets past the plain reading of fields and is stopped by
    // the comparison of the two lengths, which also logs the warning expected below.
    wrong.length = 4;
    EXPECT_EQ(error_of(Request(TRV_RPC_CALL_C_CreateObject).u(1).aA({wrong})), CKR_DEVICE_ERROR);
    EXPECT_TRUE(daemon().wait_stdout("WARNING: attribute length and data do not match\n"));
    EXPECT_EQ(last_call("C_CreateObject"), "");
}

TEST_F(Handlers, BufferTooSmallIsARegularLengthOnlyResponse)
{
    // Three slots are configured so that the slot list request further down, with room for two, is
    // too small by one.
    ASSERT_TRUE(start_daemon({{"TRV_TESTMOD_SLOTS", "1,2,3"}}));
    Response sign = call(Request(TRV_RPC_CALL_C_Sign).u(1).ay(text_bytes("data")).fy(10));
    ASSERT_FALSE(sign.is_error()) << std::hex << sign.error_code();
    EXPECT_EQ(sign.call_id(), (uint32_t)TRV_RPC_CALL_C_Sign);
    // The answer is the call id 0x2e, the signature length 2, the signature "ay", a flag byte 00
    // for "no data", and the length needed. The client offered 10 bytes and learns that it needs
    // 0x40, that is 64. An error response could carry only a code, so the needed length would be
    // lost.
    EXPECT_EQ(to_hex(sign.bytes()), hex("0000002e 00000002 6179 00 00000040"));

    Response state = call(Request(TRV_RPC_CALL_C_GetOperationState).u(1).fy(4));
    ASSERT_FALSE(state.is_error()) << std::hex << state.error_code();
    // The same form for the operation state: 4 bytes offered, 0x10 needed, so the client can
    // repeat the call with 16.
    EXPECT_EQ(to_hex(state.bytes()), hex("00000013 00000002 6179 00 00000010"));

    Response slots = call(Request(TRV_RPC_CALL_C_GetSlotList).y(1).fu(2));
    ASSERT_FALSE(slots.is_error()) << std::hex << slots.error_code();
    // For arrays of numbers the length counts elements, not bytes: 3 slots, although each would
    // take 8 bytes on the wire.
    EXPECT_EQ(to_hex(slots.bytes()), hex("00000004 00000002 6175 00 00000003"));
}

TEST_F(Handlers, AttributeSensitiveComesBackWithTheTemplate)
{
    // Attribute 0x11 is CKA_VALUE, which the module is told to withhold, and 0x3 is CKA_LABEL,
    // which gets the bytes 6b6579. One request thus has an attribute that fails and one that
    // succeeds.
    ASSERT_TRUE(start_daemon({{"TRV_TESTMOD_SENSITIVE", "0x11"}, {"TRV_TESTMOD_ATTR_VALUES", "0x3=6b6579"}}));
    Response r = call(Request(TRV_RPC_CALL_C_GetAttributeValue).u(1).u(2).fA({{CKA_VALUE, 32}, {CKA_LABEL, 16}}));
    ASSERT_FALSE(r.is_error()) << std::hex << r.error_code();
    // The signature is "aAu": the template, then the module's return value as an ordinary number.
    // CKA_VALUE comes back with flag 00 and no length, CKA_LABEL with flag 01, length 3 and its
    // bytes, and the final 0x11 is CKR_ATTRIBUTE_SENSITIVE. Sent as an error response, the label
    // that was read successfully would not reach the client.
    EXPECT_EQ(to_hex(r.bytes()), hex("0000001b 00000003 614175 00000002"
                                     " 00000011 00"
                                     " 00000003 01 00000003 00000003 6b6579"
                                     " 0000000000000011"));

    /* A buffer too small for its value: the value's length becomes -1. */
    Response small = call(Request(TRV_RPC_CALL_C_GetAttributeValue).u(1).u(2).fA({{CKA_LABEL, 2}}));
    ASSERT_FALSE(small.is_error()) << std::hex << small.error_code();
    // Flag 00 stands for the length of -1, so the size needed is not reported here, unlike for
    // C_Sign. The trailing 0x150 is CKR_BUFFER_TOO_SMALL.
    EXPECT_EQ(to_hex(small.bytes()), hex("0000001b 00000003 614175 00000001 00000003 00 0000000000000150"));
}

TEST_F(Handlers, HandshakeAcceptsOnlyTheExactString)
{
    /* One spare: the module instances are counted below. */
    ASSERT_TRUE(start_daemon({{"PKCS11_DAEMON_SPARE_WORKERS", "1"}}));
    Response ok = call(trv_wire::handshake_request());
    // Call id 1 with an empty signature: success without any output fields.
    EXPECT_EQ(to_hex(ok.bytes()), hex("00000001 00000000"));

    Bytes changed = trv_wire::handshake_bytes();
    // One bit is flipped in a string of unchanged length, so a check of the length alone would
    // accept it. The two strings after it have the opposite fault, the right content with one byte
    // missing or one added.
    changed[20] ^= 1;
    Bytes shorter = trv_wire::handshake_bytes();
    shorter.pop_back();
    Bytes longer = trv_wire::handshake_bytes();
    longer.push_back(0);
    // The last two entries send no string at all, in the two forms the wire has for an absent byte
    // array. Both must be refused like a wrong string rather than treated as an empty one or as a
    // missing optional argument.
    const Request refused[] = {
        Request(TRV_RPC_CALL_C_Initialize).ay(shorter),
        Request(TRV_RPC_CALL_C_Initialize).ay(changed),
        Request(TRV_RPC_CALL_C_Initialize).ay(longer),
        Request(TRV_RPC_CALL_C_Initialize).ay_absent(),
        Request(TRV_RPC_CALL_C_Initialize).ay_absent_array(),
    };
    for (const Request &request : refused)
        EXPECT_EQ(error_of(request), CKR_GENERAL_ERROR) << to_hex(request.message());
    /* The log is written by a thread of its own: the lines may trail the
     * answers a little. */
    EXPECT_TRUE(wait_stdout_count("WARNING: invalid handshake received from connecting module\n", std::size(refused)));
    // The exact count ties one warning to each refused request, five in total, and shows that the
    // accepted handshake at the start logged none.
    EXPECT_EQ(stdout_count("WARNING: invalid handshake received from connecting module\n"), std::size(refused));
    /* Only workers starting initialise the module (the spare, and the
     * spare that replaces it), with the daemon's own arguments. */
    for (const std::string &line : record_of("C_Initialize"))
        EXPECT_NE(line.find("flags=0x2;"), std::string::npos) << "a client initialised the module: " << line;
    EXPECT_LE(record_of("C_Initialize").size(), 2u) << "the module was initialised again";
}

/* Run once with a module that locks for itself and once with one the daemon
 * serialises, whose slot waits are the daemon's own loop of short calls. */
class FinalizeInterruption : public Handlers, public ::testing::WithParamInterface<bool> {};

// The parameter becomes part of the test's name, so a failure shows directly which locking mode
// was in use.
INSTANTIATE_TEST_SUITE_P(Locking, FinalizeInterruption, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Serialised" : "Concurrent"; });

TEST_P(FinalizeInterruption, OnlyTheSameApplicationsSlotWaitsAreInterrupted)
{
    // The module's slot waits end when this file appears. It does not exist yet, so the waits
    // below stay blocked until the test creates it or the daemon interrupts them.
    const std::string event = path("event");
    std::map<std::string, std::string> env = {{"TRV_TESTMOD_EVENT_FILE", event}, {"TRV_TESTMOD_SLOTS", "1,2"}};
    if (GetParam())
        env["TRV_TESTMOD_CANT_LOCK"] = "1";
    ASSERT_TRUE(start_daemon(env));
    // The number given to connect() identifies the application. 0x11 is used by a waiting
    // connection, an idle one and later the finalizing one, while 0x22 is a stranger that waits in
    // the same way. Together they cover the connection to interrupt and the kinds that must be
    // left alone.
    Connection waiting_same = connect(0x11), waiting_other = connect(0x22), idle_same = connect(0x11);
    // A completed call makes sure that this connection is really being served, and sits idle
    // between requests, when the finalizing client arrives.
    ASSERT_TRUE(idle_same.call(Request(TRV_RPC_CALL_C_GetInfo)));
    // The flags are 0, without CKF_DONT_BLOCK, so no answer is due yet. The request is therefore
    // sent without waiting for a response; call() would block here.
    ASSERT_TRUE(waiting_same.send(Request(TRV_RPC_CALL_C_WaitForSlotEvent).u(0)));
    ASSERT_TRUE(waiting_other.send(Request(TRV_RPC_CALL_C_WaitForSlotEvent).u(0)));
    /* Both are inside their wait (a serialised module sees many short calls). */
    ASSERT_TRUE(wait_stdout_count("DEBUG: C_WaitForSlotEvent: enter", 2));
    ASSERT_TRUE(wait_record("C_WaitForSlotEvent", 2));

    Connection finalizer = connect(0x11);
    auto done = finalizer.call(Request(TRV_RPC_CALL_C_Finalize));
    ASSERT_TRUE(done) << finalizer.error();
    EXPECT_EQ(to_hex(done->bytes()), hex("00000002 00000000"));
    // The client's C_Finalize shows up at the module as one C_CloseAllSessions for each configured
    // slot, in the order of the slot list. The module is shared with other clients in this respect
    // only by its slots, and the connections are checked separately below.
    EXPECT_EQ(record_of("C_CloseAllSessions"),
              (std::vector<std::string>{"C_CloseAllSessions slot=0x1", "C_CloseAllSessions slot=0x2"}));

    Bytes received;
    // The interrupted client sees its connection close and gets no bytes first. Even part of an
    // answer would be wrong, since the client could take it for the start of a response to its
    // wait.
    EXPECT_TRUE(waiting_same.wait_closed(3000, &received)) << waiting_same.error();
    EXPECT_TRUE(received.empty()) << to_hex(received);
    /* The log's writer thread may write the line a moment later. */
    EXPECT_TRUE(wait_stdout_count("Sending interuption signal to ", 1));
    std::string out = daemon().stdout_text();
    /* One line, not followed by a blank one. */
    std::regex signal_line("Sending interuption signal to \\d+\n(?!\n)");
    // Exactly one signal may be sent. The idle connection and the finalizing one belong to the
    // same application but are not in a slot wait, and the other waiting connection belongs to a
    // different application.
    EXPECT_EQ(std::distance(std::sregex_iterator(out.begin(), out.end(), signal_line), std::sregex_iterator()), 1)
        << out;

    // The other application must still be waiting at this point; the event file is created only
    // afterwards, so that its later answer cannot be confused with an interruption.
    EXPECT_FALSE(waiting_other.wait_closed(100));
    auto idle = idle_same.call(Request(TRV_RPC_CALL_C_GetInfo));
    ASSERT_TRUE(idle) << idle_same.error();
    EXPECT_FALSE(idle->is_error());
    // The temporary stream creates the file, writes one byte and closes it at the end of the
    // statement, which is the event the remaining wait is looking for.
    std::ofstream(event).put('x');
    auto other = waiting_other.recv_response();
    ASSERT_TRUE(other) << waiting_other.error();
    // The untouched wait now ends normally: call id 0x0a, signature "u", and slot 1 as a 64-bit
    // number.
    EXPECT_EQ(to_hex(other->bytes()), hex("0000000a 00000001 75 0000000000000001"));
    // Finalizing does not end the client's own connection, which can go on sending requests.
    EXPECT_TRUE(finalizer.call(Request(TRV_RPC_CALL_C_GetInfo)));
}

TEST_F(Handlers, FinalizeWalksTheConnectionsEvenWhenTheSlotListFails)
{
    // C_GetSlotList is made to return 6, which is CKR_FUNCTION_FAILED. Without the list the daemon
    // has no slots whose sessions it could close, but interrupting waiting connections does not
    // depend on it.
    ASSERT_TRUE(start_daemon({{"TRV_TESTMOD_EVENT_FILE", path("never")}, {"TRV_TESTMOD_RV", "C_GetSlotList=0x6"}}));
    Connection waiting = connect(0x11);
    ASSERT_TRUE(waiting.send(Request(TRV_RPC_CALL_C_WaitForSlotEvent).u(0)));
    ASSERT_TRUE(wait_record("C_WaitForSlotEvent", 1));
    Connection finalizer = connect(0x11);
    auto done = finalizer.call(Request(TRV_RPC_CALL_C_Finalize));
    ASSERT_TRUE(done) << finalizer.error();
    // An error response has id 0 followed directly by the 64-bit code, with no signature between
    // them. The module's 6 is passed to the client although the rest of the work was still done.
    EXPECT_EQ(to_hex(done->bytes()), hex("00000000 00000000 00000006"));
    EXPECT_TRUE(record_of("C_CloseAllSessions").empty());
    // This is the point of the test: returning as soon as the slot list failed would leave this
    // client blocked in its wait.
    EXPECT_TRUE(waiting.wait_closed()) << waiting.error();
    // The event file is created after the checks, so it cannot be the reason why the waiting
    // connection closed. A wait still running in the module can end on it.
    std::ofstream(path("never")).put('x');
}

TEST_F(Handlers, ModuleReceivesTheArgumentsAsSent)
{
    ASSERT_TRUE(start_daemon());
    const Bytes iv = from_hex("000102030405060708090a0b0c0d0e0f");
    struct Case {
        const char *function;
        Request request;
        // The record tells apart what a module could tell apart: "null" is a null pointer,
        // "len:0:" a valid pointer with length 0, "buf:8" an output buffer of 8 bytes and "null:0"
        // a length query. Numbers keep their full width: session 0x123456789a must appear as
        // 78187493530, which does not fit in 32 bits.
        std::string line;
    } cases[] = {
        {"C_Login", Request(TRV_RPC_CALL_C_Login).u(1).u(1).ay_absent(), "C_Login session=1 user=1 pin=null"},
        {"C_Login", Request(TRV_RPC_CALL_C_Login).u(1).u(1).ay_absent_array(), "C_Login session=1 user=1 pin=null"},
        {"C_Login", Request(TRV_RPC_CALL_C_Login).u(1).u(1).ay({}), "C_Login session=1 user=1 pin=" + pin_field("")},
        {"C_Login", Request(TRV_RPC_CALL_C_Login).u(0x123456789a).u(0).ay(text_bytes("1234")),
         "C_Login session=78187493530 user=0 pin=" + pin_field("1234")},
        {"C_SetPIN", Request(TRV_RPC_CALL_C_SetPIN).u(1).ay_absent().ay(text_bytes("5678")),
         "C_SetPIN session=1 old=null new=" + pin_field("5678")},
        {"C_InitToken", Request(TRV_RPC_CALL_C_InitToken).u(1).ay(text_bytes("0000")).z_absent(),
         "C_InitToken slot=0x1 pin=" + pin_field("0000") + " label=str:"},
        {"C_InitToken", Request(TRV_RPC_CALL_C_InitToken).u(1).ay(text_bytes("0000")).z("my token"),
         "C_InitToken slot=0x1 pin=" + pin_field("0000") + " label=str:6d7920746f6b656e"},
        {"C_OpenSession", Request(TRV_RPC_CALL_C_OpenSession).u(1).u(CKF_SERIAL_SESSION | CKF_RW_SESSION),
         "C_OpenSession slot=0x1 flags=0x6 app=null notify=null session=set"},
        {"C_Encrypt", Request(TRV_RPC_CALL_C_Encrypt).u(1).ay(text_bytes("abc")).fy(0),
         "C_Encrypt session=1 in=len:3:616263 out=null:0"},
        {"C_Encrypt", Request(TRV_RPC_CALL_C_Encrypt).u(1).ay_absent().fy(8), "C_Encrypt session=1 in=null out=buf:8"},
        {"C_GetSlotList", Request(TRV_RPC_CALL_C_GetSlotList).y(1).fu(0), "C_GetSlotList present=1 list=null:0"},
        {"C_GetSlotList", Request(TRV_RPC_CALL_C_GetSlotList).y(0).fu(4), "C_GetSlotList present=0 list=buf:4"},
        {"C_CreateObject",
         Request(TRV_RPC_CALL_C_CreateObject)
             .u(1)
             .aA({Attribute::value(CKA_CLASS, from_hex("0300000000000000")), Attribute::without_value(CKA_LABEL),
                  Attribute::no_data(CKA_KEY_TYPE, 8), Attribute::value(CKA_VALUE_LEN, from_hex("1000000000000000"))}),
         "C_CreateObject session=1 tmpl=4{0x0=len:8:0300000000000000;0x3=null:len:-1;0x100=null:len:8;"
         "0x161=len:8:1000000000000000}"},
        {"C_CreateObject", Request(TRV_RPC_CALL_C_CreateObject).u(1).aA({}), "C_CreateObject session=1 tmpl=0{}"},
        {"C_EncryptInit", Request(TRV_RPC_CALL_C_EncryptInit).u(1).M(CKM_AES_CBC, iv).u(5),
         "C_EncryptInit session=1 mech=0x1082 param=len:16:" + to_hex(iv) + " key=5"},
        {"C_DigestInit", Request(TRV_RPC_CALL_C_DigestInit).u(1).M(CKM_SHA256), "C_DigestInit session=1 mech=0x250 param=null"},
        {"C_DigestInit", Request(TRV_RPC_CALL_C_DigestInit).u(1).M(CKM_SHA256, {}),
         "C_DigestInit session=1 mech=0x250 param=len:0:"},
        {"C_WaitForSlotEvent", Request(TRV_RPC_CALL_C_WaitForSlotEvent).u(CKF_DONT_BLOCK),
         "C_WaitForSlotEvent flags=0x1 slot=set reserved=null"},
        {"C_GetAttributeValue", Request(TRV_RPC_CALL_C_GetAttributeValue).u(1).u(2).fA({{CKA_LABEL, 0}, {CKA_VALUE, 16}}),
         "C_GetAttributeValue session=1 object=2 tmpl=2{0x3=null:0;0x11=buf:16}"},
        {"C_FindObjects", Request(TRV_RPC_CALL_C_FindObjects).u(1).fu(0), "C_FindObjects session=1 objects=null:0"},
        {"C_SetOperationState", Request(TRV_RPC_CALL_C_SetOperationState).u(1).ay(text_bytes("st")).u(7).u(8),
         "C_SetOperationState session=1 state=len:2:7374 enckey=7 authkey=8"},
        {"C_Verify", Request(TRV_RPC_CALL_C_Verify).u(1).ay(text_bytes("data")).ay_absent(),
         "C_Verify session=1 data=len:4:64617461 sig=null"},
        {"C_WrapKey", Request(TRV_RPC_CALL_C_WrapKey).u(1).M(CKM_RSA_PKCS).u(3).u(4).fy(0),
         "C_WrapKey session=1 mech=0x1 param=null wrapping=3 key=4 wrapped=null:0"},
        {"C_UnwrapKey", Request(TRV_RPC_CALL_C_UnwrapKey).u(1).M(CKM_RSA_PKCS).u(3).ay(text_bytes("ab")).aA({}),
         "C_UnwrapKey session=1 mech=0x1 param=null unwrapping=3 wrapped=len:2:6162 tmpl=0{}"},
        {"C_GenerateKeyPair",
         Request(TRV_RPC_CALL_C_GenerateKeyPair).u(1).M(CKM_EC_KEY_PAIR_GEN).aA({}).aA({Attribute::value(CKA_LABEL, text_bytes("k"))}),
         "C_GenerateKeyPair session=1 mech=0x1040 param=null public=0{} private=1{0x3=len:1:6b}"},
        {"C_GetMechanismInfo", Request(TRV_RPC_CALL_C_GetMechanismInfo).u(1).u(CKM_AES_GCM),
         "C_GetMechanismInfo slot=0x1 type=0x1087 info=set"},
        {"C_SeedRandom", Request(TRV_RPC_CALL_C_SeedRandom).u(1).ay(from_hex("00ff")), "C_SeedRandom session=1 in=len:2:00ff"},
    };
    // Several cases use the same function, so each line is compared right after its own request,
    // while it is still the last one recorded. The answer is ignored on purpose: the module may
    // refuse such arguments, and this test is only about what it was given.
    for (const Case &c : cases) {
        call(c.request);
        EXPECT_EQ(last_call(c.function), c.line) << to_hex(c.request.message());
    }
}

/* A null template and an empty one are different arguments to a module
 * (one that checks them answers CKR_ARGUMENTS_BAD for null): each call
 * that takes a template gives the module exactly the one the client sent,
 * and the answer for a null template of C_GetAttributeValue has no array
 * either. */
TEST_F(Handlers, NullAndEmptyTemplatesReachTheModuleAsSent)
{
    ASSERT_TRUE(start_daemon());
    using Build = std::function<Request(bool absent)>;
    // Appends the template to a request in one of its two forms and returns the result, so it can
    // wrap a partly built request. For C_GenerateKeyPair it is applied twice, which gives the
    // public and the private template the same form.
    auto tmpl = [](Request r, bool absent) { return absent ? r.aA_absent() : r.aA({}); };
    struct Case {
        const char *function;
        // A function rather than a finished request, because each case is built and sent twice,
        // once per form.
        Build request;
        std::vector<std::string> fields; /* the record's fields that hold the templates */
    } cases[] = {
        {"C_CreateObject", [&](bool a) { return tmpl(Request(TRV_RPC_CALL_C_CreateObject).u(1), a); }, {"tmpl"}},
        {"C_CopyObject", [&](bool a) { return tmpl(Request(TRV_RPC_CALL_C_CopyObject).u(1).u(2), a); }, {"tmpl"}},
        {"C_SetAttributeValue", [&](bool a) { return tmpl(Request(TRV_RPC_CALL_C_SetAttributeValue).u(1).u(2), a); },
         {"tmpl"}},
        {"C_FindObjectsInit", [&](bool a) { return tmpl(Request(TRV_RPC_CALL_C_FindObjectsInit).u(1), a); }, {"tmpl"}},
        {"C_GetAttributeValue",
         [&](bool a) {
             // This call sends types and buffer sizes instead of values, which is a different
             // field on the wire, so the helper above cannot be used for it.
             Request r = Request(TRV_RPC_CALL_C_GetAttributeValue).u(1).u(2);
             return a ? r.fA_absent() : r.fA({});
         },
         {"tmpl"}},
        {"C_GenerateKey", [&](bool a) { return tmpl(Request(TRV_RPC_CALL_C_GenerateKey).u(1).M(CKM_AES_KEY_GEN), a); },
         {"tmpl"}},
        {"C_GenerateKeyPair",
         [&](bool a) { return tmpl(tmpl(Request(TRV_RPC_CALL_C_GenerateKeyPair).u(1).M(CKM_EC_KEY_PAIR_GEN), a), a); },
         {"public", "private"}},
        {"C_UnwrapKey",
         [&](bool a) {
             return tmpl(Request(TRV_RPC_CALL_C_UnwrapKey).u(1).M(CKM_RSA_PKCS).u(3).ay(text_bytes("ab")), a);
         },
         {"tmpl"}},
        {"C_DeriveKey",
         [&](bool a) { return tmpl(Request(TRV_RPC_CALL_C_DeriveKey).u(1).M(CKM_SHA256_KEY_DERIVATION).u(4), a); },
         {"tmpl"}},
    };
    for (const Case &c : cases) {
        for (bool absent : {true, false}) {
            Response r = call(c.request(absent));
            EXPECT_FALSE(r.is_error()) << c.function << " answered " << to_hex(r.bytes());
            std::string line = last_call(c.function);
            // The space in front of the name makes the search match a whole field, and the
            // expected text is " tmpl=null:0" or " tmpl=0{}". C_GenerateKeyPair has two fields to
            // check, so mixing up its templates would show here too if their forms differed from
            // the one sent.
            for (const std::string &field : c.fields)
                EXPECT_NE(line.find(" " + field + "=" + (absent ? "null:0" : "0{}")), std::string::npos)
                    << c.function << (absent ? " with a null template: " : " with an empty template: ") << line;
            // The function is a plain character pointer, so it is converted to a string to compare
            // the text and not the address.
            if (c.function == std::string("C_GetAttributeValue")) {
                // Reading consumes the response field by field, so the order matters: first the
                // template, absent or present like the one sent, then the module's return value,
                // then nothing more.
                EXPECT_EQ(r.aA_or_absent().has_value(), !absent) << to_hex(r.bytes());
                EXPECT_EQ(r.u(), CKR_OK);
                EXPECT_TRUE(r.ok() && r.at_end()) << to_hex(r.bytes());
            }
        }
    }
    /* Only the call's own template has the absent form: a count of
     * ff ff ff ff for a template inside one is refused. */
    Attribute inner = Attribute::value(CKA_WRAP_TEMPLATE, from_hex("ffffffff"));
    // Marks the four bytes as an already flattened template, so they are read as its count and not
    // as an ordinary value. At the top level ff ff ff ff would mean a null template.
    inner.flattened = true;
    // C_CreateObject has already been called twice by the loop, so an empty record cannot serve as
    // proof here; the number of calls before and after is compared instead.
    size_t created = record_of("C_CreateObject").size();
    EXPECT_TRUE(call(Request(TRV_RPC_CALL_C_CreateObject).u(1).aA({inner})).is_error());
    EXPECT_EQ(record_of("C_CreateObject").size(), created) << "the module was called";
}

TEST_F(Handlers, SlotIdsPassUnchanged)
{
    // Both ids are far from a small running number, so a daemon that renumbered slots or used them
    // as an index would return something else.
    ASSERT_TRUE(start_daemon({{"TRV_TESTMOD_SLOTS", "0x401,0x6facd482"}, {"TRV_TESTMOD_EVENT_SLOT", "0x401"}}));
    Response event = call(Request(TRV_RPC_CALL_C_WaitForSlotEvent).u(CKF_DONT_BLOCK));
    ASSERT_FALSE(event.is_error()) << std::hex << event.error_code();
    EXPECT_EQ(event.u(), 0x401u);
    // Each slot is followed through a full round trip: the id goes in with C_OpenSession, and
    // C_GetSessionInfo on the resulting session must give the same id back.
    for (CK_SLOT_ID slot : {0x401UL, 0x6facd482UL}) {
        Response opened = call(Request(TRV_RPC_CALL_C_OpenSession).u(slot).u(CKF_SERIAL_SESSION));
        ASSERT_FALSE(opened.is_error()) << std::hex << opened.error_code();
        Response info = call(Request(TRV_RPC_CALL_C_GetSessionInfo).u(opened.u()));
        ASSERT_FALSE(info.is_error()) << std::hex << info.error_code();
        // Each u() takes the next number of the response, in the order slot, state, flags and
        // device error. The session was opened without CKF_RW_SESSION and nobody logged in, hence
        // the read-only public state.
        EXPECT_EQ(info.u(), slot);
        EXPECT_EQ(info.u(), (uint64_t)CKS_RO_PUBLIC_SESSION);
        EXPECT_EQ(info.u(), (uint64_t)CKF_SERIAL_SESSION);
        EXPECT_EQ(info.u(), 0u);
        EXPECT_TRUE(info.at_end());
    }
}

TEST_F(Handlers, ZeroCapacityAsksForTheLengthOnly)
{
    ASSERT_TRUE(start_daemon({{"TRV_TESTMOD_SLOTS", "1,2,3"}}));
    struct Case {
        Request request;
        // These are regular responses with flag 00 and the length that a second call would need: 4
        // bytes for encrypting "abcd", 0x40 for a signature, 3 slots, 4 mechanisms.
        // C_GenerateRandom has nothing to ask for, since the client chooses the amount, so its
        // length is simply the 0 that was requested.
        const char *response;
    } cases[] = {
        {Request(TRV_RPC_CALL_C_Encrypt).u(1).ay(text_bytes("abcd")).fy(0), "00000021 00000002 6179 00 00000004"},
        {Request(TRV_RPC_CALL_C_Sign).u(1).ay(text_bytes("abcd")).fy(0), "0000002e 00000002 6179 00 00000040"},
        {Request(TRV_RPC_CALL_C_GetSlotList).y(1).fu(0), "00000004 00000002 6175 00 00000003"},
        {Request(TRV_RPC_CALL_C_GetMechanismList).u(1).fu(0), "00000007 00000002 6175 00 00000004"},
        {Request(TRV_RPC_CALL_C_GenerateRandom).u(1).fy(0), "00000043 00000002 6179 00 00000000"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(to_hex(call(c.request).bytes()), hex(c.response)) << to_hex(c.request.message());
    // The module is still called for a request of zero random bytes, with a null buffer, and the
    // daemon does not answer on its own.
    EXPECT_EQ(last_call("C_GenerateRandom"), "C_GenerateRandom session=1 out=null:0");
}

TEST_F(Handlers, GenerateRandomPassesItsCountByValue)
{
    ASSERT_TRUE(start_daemon({{"TRV_TESTMOD_FILL", "0x5c"}}));
    // C_GenerateRandom takes its length by value and cannot report another one, so the 16 in the
    // answer is the count the client asked for, followed by 16 bytes of the configured filler.
    Response r = call(Request(TRV_RPC_CALL_C_GenerateRandom).u(1).fy(16));
    EXPECT_EQ(to_hex(r.bytes()), hex("00000043 00000002 6179 01 00000010 5c5c5c5c5c5c5c5c 5c5c5c5c5c5c5c5c"));
    EXPECT_EQ(last_call("C_GenerateRandom"), "C_GenerateRandom session=1 out=buf:16");
}

TEST_F(Handlers, FlattenedMechanismParametersAreRebuilt)
{
    ASSERT_TRUE(start_daemon());
    struct Case {
        const char *function;
        Request request;
        // The flat form replaces each pointer by a 4-byte length and the bytes themselves. In the
        // first case 0000000c introduces a 12-byte iv, 0x60 gives 96 iv bits, 00000003 introduces
        // 616263, and 0x80 gives 128 tag bits. A length of ffffffff becomes a null pointer and
        // 00000000 an empty but non-null one, and the second case has both.
        std::string line;
    } cases[] = {
        {"C_EncryptInit",
         Request(TRV_RPC_CALL_C_EncryptInit)
             .u(1)
             .M(CKM_AES_GCM, from_hex("0000000c 000102030405060708090a0b 0000000000000060"
                                      " 00000003 616263 0000000000000080"))
             .u(9),
         "C_EncryptInit session=1 mech=0x1087 gcm{iv=len:12:000102030405060708090a0b;ivbits=96;"
         "aad=len:3:616263;tagbits=128} key=9"},
        {"C_DecryptInit",
         Request(TRV_RPC_CALL_C_DecryptInit)
             .u(1)
             .M(CKM_AES_GCM, from_hex("00000000 0000000000000000 ffffffff 0000000000000060"))
             .u(9),
         "C_DecryptInit session=1 mech=0x1087 gcm{iv=len:0:;ivbits=0;aad=null;tagbits=96} key=9"},
        {"C_DeriveKey",
         Request(TRV_RPC_CALL_C_DeriveKey)
             .u(1)
             .M(CKM_ECDH1_DERIVE, from_hex("0000000000000001 ffffffff 00000003 040102"))
             .u(4)
             .aA({}),
         "C_DeriveKey session=1 mech=0x1050 ecdh1{kdf=0x1;shared=null;public=len:3:040102} base=4 tmpl=0{}"},
        {"C_SignInit", Request(TRV_RPC_CALL_C_SignInit).u(1).M(CKM_EDDSA, from_hex("01 00000002 6378")).u(6),
         "C_SignInit session=1 mech=0x1057 eddsa{ph=1;context=len:2:6378} key=6"},
    };
    for (const Case &c : cases) {
        // The response is checked as well as the record, because a parameter the daemon could not
        // rebuild would be refused with an error before the module saw it.
        Response r = call(c.request);
        EXPECT_FALSE(r.is_error()) << c.function << std::hex << " 0x" << r.error_code();
        EXPECT_EQ(last_call(c.function), c.line);
    }
}

TEST_F(Handlers, UndecodableFlattenedParameterIsRefusedBeforeTheModule)
{
    ASSERT_TRUE(start_daemon());
    /* What a careless client sends: the structure itself, pointers and all. */
    unsigned char iv[12] = {}, aad[3] = {};
    CK_GCM_PARAMS raw = {iv, sizeof iv, 96, aad, sizeof aad, 128};
    // Copies the structure as it lies in memory, so the bytes contain two addresses that mean
    // something only in this process. Following them in the daemon would read unrelated memory, so
    // the value has to fail as a flat form.
    Bytes raw_bytes((const uint8_t *)&raw, (const uint8_t *)&raw + sizeof raw);
    // A valid parameter with a 12-byte iv and no additional data. It is the base for the next two
    // values, which differ from it by one byte too many and one too few, so only an exact fit is
    // accepted.
    const Bytes flat = from_hex("0000000c 000102030405060708090a0b 0000000000000060 00000000 0000000000000080");
    Bytes trailing = flat;
    trailing.push_back(0);
    const Bytes short_by_one(flat.begin(), flat.end() - 1);
    // The code differs from the CKR_DEVICE_ERROR for broken requests, because here the request
    // itself can be read and only the content of the mechanism parameter is wrong. The empty value
    // at the end is present but too short, and is not taken as "no parameter".
    for (const Bytes &param : {raw_bytes, trailing, short_by_one, Bytes{}}) {
        EXPECT_EQ(error_of(Request(TRV_RPC_CALL_C_EncryptInit).u(1).M(CKM_AES_GCM, param).u(9)),
                  CKR_MECHANISM_PARAM_INVALID)
            << to_hex(param);
    }
    EXPECT_EQ(last_call("C_EncryptInit"), "");
    EXPECT_FALSE(call(Request(TRV_RPC_CALL_C_GetInfo)).is_error());
}

/* Raw bytes for a template-valued attribute would be pointers of the
 * sender's process: refused in a template, and a plain buffer for one is
 * answered as a value that cannot be returned. */
TEST_F(Handlers, RawTemplateValuesAreRefusedAndPlainBuffersForThemUnavailable)
{
    ASSERT_TRUE(start_daemon());
    const Attribute label = Attribute::value(CKA_LABEL, text_bytes("x"));
    // The offending attribute stands last, alone and first, and its sizes are 16, 8 and 24 bytes.
    // The refusal must depend neither on its position nor on whether the size is a whole number of
    // attribute structures.
    struct Case {
        const char *function;
        Request request;
    } cases[] = {
        {"C_CreateObject",
         Request(TRV_RPC_CALL_C_CreateObject).u(1).aA({label, Attribute::value(CKA_WRAP_TEMPLATE, Bytes(16, 1))})},
        {"C_GenerateKey",
         Request(TRV_RPC_CALL_C_GenerateKey).u(1).M(CKM_AES_KEY_GEN).aA({Attribute::value(CKA_UNWRAP_TEMPLATE, Bytes(8, 2))})},
        {"C_FindObjectsInit",
         Request(TRV_RPC_CALL_C_FindObjectsInit).u(1).aA({Attribute::value(CKA_DERIVE_TEMPLATE, Bytes(24, 3)), label})},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(error_of(c.request), CKR_ATTRIBUTE_VALUE_INVALID) << c.function;
        EXPECT_EQ(last_call(c.function), "") << c.function;
    }

    // The 64 bytes offered for the wrap template are not passed on: the module sees a length query
    // for that entry, while the label next to it gets its real buffer. The label's value is
    // returned in full, the template comes back with flag 00, and the return value becomes 0x11,
    // CKR_ATTRIBUTE_SENSITIVE.
    Response r = call(Request(TRV_RPC_CALL_C_GetAttributeValue).u(1).u(2).fA({{CKA_WRAP_TEMPLATE, 64}, {CKA_LABEL, 8}}));
    EXPECT_EQ(last_call("C_GetAttributeValue"), "C_GetAttributeValue session=1 object=2 tmpl=2{0x40000211=null:0;0x3=buf:8}");
    EXPECT_EQ(to_hex(r.bytes()), hex("0000001b 00000003 614175 00000002"
                                     " 40000211 00"
                                     " 00000003 01 00000008 00000008 a5a5a5a5a5a5a5a5"
                                     " 0000000000000011"));
}

/* Template-valued attributes in their flattened form reach the module as
 * arrays of its own, and its answer comes back the same way. */
TEST_F(Handlers, TemplateValuesTravelFlattened)
{
    ASSERT_TRUE(start_daemon());
    // Two levels of nesting, a derive template inside a wrap template, so that the rebuilding has
    // to work for templates within templates.
    const Attribute wrap = Attribute::nested(
        CKA_WRAP_TEMPLATE, {Attribute::value(CKA_ENCRYPT, {1}),
                            Attribute::nested(CKA_DERIVE_TEMPLATE, {Attribute::value(CKA_LABEL, text_bytes("in"))})});
    EXPECT_FALSE(call(Request(TRV_RPC_CALL_C_CreateObject).u(1).aA({Attribute::value(CKA_LABEL, text_bytes("x")), wrap,
                                                                    Attribute::nested_count(CKA_UNWRAP_TEMPLATE, 3)}))
                     .is_error());
    // The nested entries appear as arrays with their own counts, tmpl:2 and tmpl:1. The third
    // attribute was sent as a count of 3 without entries, and reaches the module as a null pointer
    // whose length is the size in bytes of three attribute structures.
    EXPECT_EQ(last_call("C_CreateObject"),
              "C_CreateObject session=1 tmpl=3{0x3=len:1:78;0x40000211=tmpl:2{0x104=len:1:01;"
              "0x40000213=tmpl:1{0x3=len:2:696e}};0x40000212=null:len:" +
                  std::to_string(3 * sizeof(CK_ATTRIBUTE)) + "}");

    struct Case {
        const char *what;
        std::vector<trv_wire::AttributeRequest> buffers;
        // What the module was given: a null pointer for the length query, otherwise an array with
        // as many entries as the client described. Their types are 0, since the client cannot know
        // them before the module fills them in.
        const char *module_saw;
        // Flag 02 marks a flattened template. In the second case 0x26 is its size, 38 bytes: 4 for
        // the count, 21 for the entry with data and 13 for the one with only a length. The module
        // has replaced the types 0 by 0x1 and 0x161. With too few entries the flag is 00 and the
        // return value 0x150, CKR_BUFFER_TOO_SMALL.
        const char *answer;
    } cases[] = {
        {"length query", {{CKA_WRAP_TEMPLATE, 0}}, "1{0x40000211=null:0}",
         "00000001 40000211 02 00000002 ffffffff 0000000000000000"},
        {"entries with buffers and a length query",
         {trv_wire::AttributeRequest::buffer_of(CKA_WRAP_TEMPLATE, {{0, 8}, {0, 0}})},
         "1{0x40000211=tmpl:2{0x0=buf:8;0x0=null:0}}",
         "00000001 40000211 02 00000026 00000026"
         " 00000002 00000001 01 00000008 00000008 a5a5a5a5a5a5a5a5 00000161 01 00000008 ffffffff"
         " 0000000000000000"},
        {"too few entries", {trv_wire::AttributeRequest::buffer_of(CKA_WRAP_TEMPLATE, {{0, 8}})},
         "1{0x40000211=tmpl:1{0x0=buf:8}}", "00000001 40000211 00 0000000000000150"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Response r = call(Request(TRV_RPC_CALL_C_GetAttributeValue).u(1).u(2).fA(c.buffers));
        EXPECT_EQ(last_call("C_GetAttributeValue"), std::string("C_GetAttributeValue session=1 object=2 tmpl=") +
                                                        c.module_saw);
        EXPECT_EQ(to_hex(r.bytes()), hex("0000001b 00000003 614175") + hex(c.answer));
    }
}

TEST_F(Handlers, OutputLongerThanItsBufferTravelsAsLengthOnly)
{
    // The module is made to report success together with a length greater than the buffer it was
    // given, for example 300 bytes of signature in a buffer of 100. Trusting that length when
    // copying the data out would read past the end of the buffer.
    ASSERT_TRUE(start_daemon({{"TRV_TESTMOD_OUTLEN", "C_Sign=300,C_GetAttributeValue=300,C_FindObjects=10,C_GetSlotList=5"},
                              {"TRV_TESTMOD_OVERSTATE", "C_Sign,C_GetAttributeValue,C_FindObjects,C_GetSlotList"}}));
    struct Case {
        const char *what;
        std::function<Request()> request;
        // The stated length is kept but no data follows: 0x12c is 300. For C_GetAttributeValue the
        // attribute has flag 01 and its length, then ffffffff in place of the data, and the return
        // value stays 0 because the module reported success.
        const char *response;
    } cases[] = {
        {"C_Sign", [] { return Request(TRV_RPC_CALL_C_Sign).u(1).ay(text_bytes("d")).fy(100); },
         "0000002e 00000002 6179 00 0000012c"},
        {"C_GetAttributeValue", [] { return Request(TRV_RPC_CALL_C_GetAttributeValue).u(1).u(2).fA({{CKA_LABEL, 16}}); },
         "0000001b 00000003 614175 00000001 00000003 01 0000012c ffffffff 0000000000000000"},
        {"C_FindObjects", [] { return Request(TRV_RPC_CALL_C_FindObjects).u(1).fu(4); }, "0000001e 00000002 6175 00 0000000a"},
        {"C_GetSlotList", [] { return Request(TRV_RPC_CALL_C_GetSlotList).y(1).fu(2); }, "00000004 00000002 6175 00 00000005"},
    };
    for (const Case &c : cases) {
        // A search has to be started before objects can be fetched, otherwise the answer would be
        // an error instead of the overstated count.
        if (std::string(c.what) == "C_FindObjects")
            call(Request(TRV_RPC_CALL_C_FindObjectsInit).u(1).aA({}));
        Response r = call(c.request());
        EXPECT_EQ(to_hex(r.bytes()), hex(c.response)) << c.what;
    }
    /* With room enough the same answers carry their data. */
    Response sign = call(Request(TRV_RPC_CALL_C_Sign).u(1).ay(text_bytes("d")).fy(400));
    ASSERT_FALSE(sign.is_error());
    trv_wire::ByteArrayOut out = sign.ay();
    EXPECT_EQ(out.data, Bytes(300, 0xa5));
    EXPECT_TRUE(sign.at_end());
}

/* One well-formed request of each call, built from its request signature;
 * a few calls get the argument that makes the test module succeed. */
Request well_formed(int id, uint64_t session)
{
    Request r(id);
    // The signature is a row of type codes: "u", "y", "z" and "M" are single letters, while "a"
    // and "f" are followed by a second letter. The inner switches advance the index for that
    // second letter, so it is not read again as a code of its own.
    const std::string sig = trv_rpc_calls[id].request;
    for (size_t i = 0; i < sig.size(); ++i) {
        switch (sig[i]) {
        case 'u':
            // The value 1 serves as slot, session, key and similar arguments. The exceptions are
            // those where 1 would fail: the flags of C_OpenSession, which must contain
            // CKF_SERIAL_SESSION, the mechanism type of C_GetMechanismInfo, and the session of the
            // two calls that need one really open. The test on i skips the slot, which comes
            // first.
            r.u(id == TRV_RPC_CALL_C_OpenSession && i > 0 ? CKF_SERIAL_SESSION
                : id == TRV_RPC_CALL_C_GetSessionInfo || id == TRV_RPC_CALL_C_CloseSession ? session
                : id == TRV_RPC_CALL_C_GetMechanismInfo && i > 0 ? CKM_SHA256
                : 1);
            break;
        case 'y':
            r.y(1);
            break;
        case 'z':
            r.z("label");
            break;
        case 'M':
            r.M(CKM_SHA256);
            break;
        case 'a':
            switch (sig[++i]) {
            case 'y':
                // C_Initialize accepts nothing but the handshake string; any other byte array
                // would be refused.
                r.ay(id == TRV_RPC_CALL_C_Initialize ? trv_wire::handshake_bytes() : text_bytes("bytes"));
                break;
            case 'A':
                r.aA({Attribute::value(CKA_LABEL, text_bytes("x"))});
                break;
            }
            break;
        case 'f':
            switch (sig[++i]) {
            case 'y':
                r.fy(128);
                break;
            case 'u':
                r.fu(8);
                break;
            case 'A':
                r.fA({{CKA_LABEL, 32}});
                break;
            }
            break;
        }
    }
    return r;
}

TEST_F(Handlers, EveryCallIsServedWithItsResponseSignature)
{
    ASSERT_TRUE(start_daemon());
    // Ids start at 1, since 0 marks an error response, and TRV_RPC_CALL_MAX is one past the last
    // call.
    for (int id = 1; id < TRV_RPC_CALL_MAX; ++id) {
        const std::string name = trv_rpc_calls[id].name;
        uint64_t session = 0;
        // These two calls get a session opened just for them. Sharing one would not do, since
        // C_CloseSession ends the session it is given.
        if (id == TRV_RPC_CALL_C_GetSessionInfo || id == TRV_RPC_CALL_C_CloseSession) {
            Response opened = call(Request(TRV_RPC_CALL_C_OpenSession).u(1).u(CKF_SERIAL_SESSION));
            session = opened.u();
        }
        Request request = well_formed(id, session);
        Response r = call(request);
        // Stops at the first failing call, because the checks below read fields that an error
        // response does not have.
        ASSERT_FALSE(r.is_error()) << name << " failed with 0x" << std::hex << r.error_code();
        EXPECT_EQ(r.call_id(), (uint32_t)id) << name;
        // The table that describes a call's request also names its response signature. The
        // signature is compared first and then the body is read to its end with it, so a handler
        // that writes a field too many or too few is noticed as well.
        EXPECT_EQ(r.signature(), trv_rpc_calls[id].response) << name;
        EXPECT_TRUE(r.read_all_fields()) << name << ": " << to_hex(r.bytes());
        // The first two ids, C_Initialize and C_Finalize, are left out because the daemon handles
        // them itself: the first is a handshake check and the second becomes C_CloseAllSessions
        // for the slots.
        if (id > TRV_RPC_CALL_C_Finalize) {
            EXPECT_NE(last_call(name), "") << name << " did not reach the module";
        }
    }
}

/*
 * Sessions an application left in the shared module (it ended without
 * C_Finalize) are closed when the daemon's last connection ends, not while
 * any other connection is still open.
 */
TEST_F(Handlers, LastConnectionToEndClosesTheSessionsLeftBehindInSharedMode)
{
    ASSERT_TRUE(start_daemon({{"TRV_TESTMOD_SLOTS", "0x401"}, {"PKCS11_DAEMON_ISOLATION", "shared"}}));
    // Two different applications are connected. The one that opens a session leaves first, so the
    // closing of sessions cannot be triggered by the connection that owned them.
    Connection staying = connect(1);
    Connection leaving = connect(2);
    auto opened = leaving.call(Request(TRV_RPC_CALL_C_OpenSession).u(0x401).u(CKF_SERIAL_SESSION));
    ASSERT_TRUE(opened && !opened->is_error());
    leaving.close();
    // A completed request shows that the remaining client is still being served after the other
    // one has left.
    ASSERT_TRUE(staying.call(Request(TRV_RPC_CALL_C_GetInfo)));
    // The absence of a call can only be tested by waiting for it in vain, so this step normally
    // takes its full, deliberately short, time.
    EXPECT_FALSE(wait_record("C_CloseAllSessions", 1, 300)) << "another connection is still open";

    staying.close();
    // The client that leaves last never opened a session, yet its departure closes the one left on
    // slot 0x401.
    ASSERT_TRUE(wait_record("C_CloseAllSessions", 1));
    EXPECT_EQ(record_of("C_CloseAllSessions").back(), "C_CloseAllSessions slot=0x401");
}

/*
 * In shared mode one module serves every application: another
 * application's C_CloseAllSessions ends the message operations of the
 * sessions it closed, those of its slot, and no other.
 */
TEST_F(Handlers, ClosingAllSessionsOfASlotForgetsOnlyItsMessageOperations)
{
    ASSERT_TRUE(start_daemon({{"TRV_TESTMOD_SLOTS", "1,2"}, {"PKCS11_DAEMON_ISOLATION", "shared"}}));
    Connection a = connect(1), b = connect(2);
    // The session is on slot 2, while the first C_CloseAllSessions below names slot 1. With both
    // on the same slot the test could not tell a targeted clean-up from a general one.
    auto opened = a.call(Request(TRV_RPC_CALL_C_OpenSession).u(2).u(CKF_SERIAL_SESSION));
    ASSERT_TRUE(opened && !opened->is_error());
    uint64_t session = opened->u();
    auto started = a.call(Request(TRV_RPC_CALL_C_MessageEncryptInit).u(session).M(CKM_AES_GCM).u(7));
    ASSERT_TRUE(started && !started->is_error());
    // Sends one message in the operation begun above, without a parameter or associated data. The
    // same request is used before and after the session is closed, so a different outcome can come
    // only from what happened in between.
    auto message = [&] {
        return a.call(Request(TRV_RPC_CALL_C_EncryptMessage).u(session).ay_absent().ay_absent().ay(text_bytes("m")).fy(16));
    };

    auto closed = b.call(Request(TRV_RPC_CALL_C_CloseAllSessions).u(1));
    ASSERT_TRUE(closed && !closed->is_error());
    auto sent = message();
    ASSERT_TRUE(sent);
    // Other errors are accepted, since the module may object to the missing parameter. What
    // matters is that the daemon still knows the operation, and the single recorded
    // C_EncryptMessage proves that the message was passed on.
    EXPECT_NE(sent->error_code(), CKR_OPERATION_NOT_INITIALIZED) << "the session on slot 2 lost its operation";
    EXPECT_EQ(record_of("C_EncryptMessage").size(), 1u);

    closed = b.call(Request(TRV_RPC_CALL_C_CloseAllSessions).u(2));
    ASSERT_TRUE(closed && !closed->is_error());
    sent = message();
    ASSERT_TRUE(sent);
    // The daemon has to forget the operation although another application closed the session. The
    // record still holds one C_EncryptMessage, so the refusal comes from the daemon's own
    // bookkeeping and the module never sees the second message.
    EXPECT_EQ(sent->error_code(), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(record_of("C_EncryptMessage").size(), 1u) << "a closed session's message reached the module";
}

} // namespace
} // namespace trv_test
