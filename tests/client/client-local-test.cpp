/* What the client module answers without a daemon: before C_Initialize,
 * and when C_Initialize cannot reach one. */
#include "client-rig.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <functional>
#include <sys/socket.h>
#include <unistd.h>

using namespace client_rig;

namespace {

// The module's initialised state and the daemon address it is pointed at outlive the fixture
// object gtest builds for each test, so TearDown has to put both back or a later test would start
// from what an earlier one left.
class ClientWithoutDaemon : public ::testing::Test {
protected:
    CK_FUNCTION_LIST_PTR p11 = client();
    void TearDown() override
    {
        // The result is not checked, because after a refused C_Initialize it is
        // CKR_CRYPTOKI_NOT_INITIALIZED. The call matters when a C_Initialize succeeded against
        // expectation.
        p11->C_Finalize(nullptr);
        point_client_at(nullptr);
    }
};

TEST_F(ClientWithoutDaemon, FunctionListIsVersion240WithEveryEntrySet)
{
    EXPECT_EQ(p11->version.major, 2);
    EXPECT_EQ(p11->version.minor, 40);
    /* The list is its version followed by the entries, all pointers. */
    const char *first = reinterpret_cast<const char *>(&p11->C_Initialize);
    // One past the whole structure. The walk starts at C_Initialize because the two version bytes
    // are padded to pointer alignment: with 8-byte pointers the entries begin at offset 8 and 68
    // of them end at 552.
    const char *end = reinterpret_cast<const char *>(p11) + sizeof(*p11);
    size_t entries = 0;
    for (const char *at = first; at < end; at += sizeof(void *), ++entries) {
        void *entry;
        memcpy(&entry, at, sizeof(entry));
        EXPECT_NE(entry, nullptr) << "entry " << entries;
    }
    // The count comes from the structure's size, so a header declaring more or fewer entries fails
    // here even when each pointer is set.
    EXPECT_EQ(entries, 68u);
    CK_FUNCTION_LIST_PTR again = nullptr;
    EXPECT_EQ(p11->C_GetFunctionList(&again), CKR_OK);
    EXPECT_EQ(again, p11);
    EXPECT_EQ(p11->C_GetFunctionList(nullptr), CKR_ARGUMENTS_BAD);
}

/* Before C_Initialize every function but C_GetFunctionList says so, also
 * when its arguments are bad and would be refused later. */
TEST_F(ClientWithoutDaemon, EveryCallBeforeInitializeIsNotInitialized)
{
    CK_BYTE buf[8];
    CK_ULONG len = sizeof(buf);
    CK_ULONG slot = 0;
    CK_MECHANISM mech{CKM_SHA256, nullptr, 0};
    CK_ATTRIBUTE attr{CKA_LABEL, buf, sizeof(buf)};
    CK_SESSION_HANDLE h;
    CK_INFO info;
    // The rows with a null argument fix the order of the checks: C_GetInfo(nullptr) must find the
    // module uninitialised before it looks at the pointer. C_WaitForSlotEvent with flags 0 is a
    // blocking wait, which has to return at once here instead of holding up the test.
    const std::vector<std::pair<const char *, std::function<CK_RV()>>> calls = {
        {"C_Finalize", [&] { return p11->C_Finalize(nullptr); }},
        {"C_GetInfo", [&] { return p11->C_GetInfo(&info); }},
        {"C_GetInfo(null)", [&] { return p11->C_GetInfo(nullptr); }},
        {"C_GetSlotList", [&] { return p11->C_GetSlotList(CK_TRUE, nullptr, &len); }},
        {"C_GetSlotList(null count)", [&] { return p11->C_GetSlotList(CK_TRUE, nullptr, nullptr); }},
        {"C_OpenSession", [&] { return p11->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h); }},
        {"C_CloseSession", [&] { return p11->C_CloseSession(1); }},
        {"C_CloseAllSessions", [&] { return p11->C_CloseAllSessions(1); }},
        {"C_WaitForSlotEvent", [&] { return p11->C_WaitForSlotEvent(0, &slot, nullptr); }},
        {"C_WaitForSlotEvent(dont block)", [&] { return p11->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr); }},
        {"C_Login", [&] { return p11->C_Login(1, CKU_USER, buf, 4); }},
        {"C_SignInit", [&] { return p11->C_SignInit(1, &mech, 2); }},
        {"C_Sign", [&] { return p11->C_Sign(1, buf, 1, buf, &len); }},
        {"C_Sign(null length)", [&] { return p11->C_Sign(1, buf, 1, buf, nullptr); }},
        {"C_EncryptFinal", [&] { return p11->C_EncryptFinal(1, buf, &len); }},
        {"C_GetAttributeValue", [&] { return p11->C_GetAttributeValue(1, 2, &attr, 1); }},
        {"C_FindObjects", [&] { return p11->C_FindObjects(1, &slot, 1, &len); }},
        {"C_GenerateKey", [&] { return p11->C_GenerateKey(1, &mech, nullptr, 0, nullptr); }},
        {"C_GenerateRandom", [&] { return p11->C_GenerateRandom(1, buf, sizeof(buf)); }},
        {"C_GetFunctionStatus", [&] { return p11->C_GetFunctionStatus(1); }},
        {"C_CancelFunction", [&] { return p11->C_CancelFunction(1); }},
    };
    for (const auto &call : calls)
        EXPECT_EQ(call.second(), CKR_CRYPTOKI_NOT_INITIALIZED) << call.first;
}

/* A configuration string from the application is refused before any
 * daemon is looked for: the module the daemon serves got its own at the
 * daemon's start. */
TEST_F(ClientWithoutDaemon, InitializeRefusesAConfigurationString)
{
    char text[] = "configdir='sql:/tmp' flags=readOnly";
    // Zeroed first, so the mutex callbacks are null, which goes with CKF_OS_LOCKING_OK. That
    // leaves pReserved as the one argument to refuse.
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    args.pReserved = text;
    CK_RV rv = CKR_OK;
    std::string err = capture_stderr([&] { rv = p11->C_Initialize(&args); });
    EXPECT_EQ(rv, CKR_ARGUMENTS_BAD);
    // Silence tells this refusal from that of an unusable address, which prints one line.
    EXPECT_EQ(err, "");
    CK_INFO info;
    EXPECT_EQ(p11->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
}

/* A closed TCP port on this machine: bound once, then released. */
std::string closed_tcp_address()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in `addr` is 0 from the zeroing, so the kernel picks a free one and getsockname
    // reads back which. Without a listen call, nothing accepts connections there.
    bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    close(fd);
    // sin_port is in network byte order. Port 40000 is 0x9C40; unconverted on a little-endian
    // machine it would read as 0x409C, 16540.
    return "tcp://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

// One value of the address setting and what C_Initialize must give for it. The code also picks the
// message to check: CKR_GENERAL_ERROR marks a value refused for its form, CKR_DEVICE_ERROR an
// address where no daemon is reached.
struct AddressCase {
    const char *name;
    const char *address; /* null: unset */
    CK_RV expected;
};

/* Each refused address gives its code and exactly one line on standard
 * error; the line names the variable (bad form) or the address (nothing
 * listening there). */
TEST_F(ClientWithoutDaemon, UnusableAddressesAreRefusedWithOneLine)
{
    TempDir empty;
    std::string closed = closed_tcp_address();
    // The last colon is the one before the port; the first follows the scheme. The name and IPv6
    // rows thus try the same port number.
    std::string closed_port = closed.substr(closed.rfind(':') + 1);
    std::string closed_by_name = "tcp://localhost:" + closed_port;
    std::string closed_v6 = "tcp://[::1]:" + closed_port;
    // 125 characters, past the 108 bytes sun_path has on Linux. The path in `long_unix` is as
    // long, not counting its prefix.
    std::string long_dir = "/tmp/" + std::string(120, 'd');
    std::string absent_file = empty.path() + "/socket.pkcs11";
    std::string absent_unix = "unix:path=" + empty.path() + "/daemon.sock";
    std::string long_unix = "unix:path=/tmp/" + std::string(120, 's');
    const AddressCase cases[] = {
        /* Unset: the packaged daemon's socket, where none listens here. */
        {"unset", nullptr, CKR_DEVICE_ERROR},
        {"empty", "", CKR_GENERAL_ERROR},
        {"tcp without port", "tcp://127.0.0.1", CKR_GENERAL_ERROR},
        {"tcp port 0", "tcp://127.0.0.1:0", CKR_GENERAL_ERROR},
        {"tcp port too large", "tcp://127.0.0.1:65536", CKR_GENERAL_ERROR},
        {"tcp port far too large", "tcp://127.0.0.1:70000", CKR_GENERAL_ERROR},
        {"tcp port not a number", "tcp://127.0.0.1:12x", CKR_GENERAL_ERROR},
        {"tcp signed port", "tcp://127.0.0.1:+80", CKR_GENERAL_ERROR},
        {"tcp short address", "tcp://127.1:5000", CKR_GENERAL_ERROR},
        {"tcp IPv6 without brackets", "tcp://::1:5000", CKR_GENERAL_ERROR},
        {"tcp IPv6 bracket not closed", "tcp://[::1:5000", CKR_GENERAL_ERROR},
        {"tcp IPv6 without port", "tcp://[::1]", CKR_GENERAL_ERROR},
        {"tcp brackets around no IPv6", "tcp://[127.0.0.1]:5000", CKR_GENERAL_ERROR},
        {"tcp host name with a blank", "tcp://my host:5000", CKR_GENERAL_ERROR},
        {"tls port too large", "tls://127.0.0.1:70000", CKR_GENERAL_ERROR},
        {"tls without host", "tls://:5000", CKR_GENERAL_ERROR},
        {"other scheme", "http://127.0.0.1:80", CKR_GENERAL_ERROR},
        {"directory path too long", long_dir.c_str(), CKR_GENERAL_ERROR},
        {"nothing on the port", closed.c_str(), CKR_DEVICE_ERROR},
        {"nothing on the port, by name", closed_by_name.c_str(), CKR_DEVICE_ERROR},
        {"nothing on the IPv6 port", closed_v6.c_str(), CKR_DEVICE_ERROR},
        {"host name not found", "tcp://no-such-host.invalid:5000", CKR_DEVICE_ERROR},
        {"directory without socket", empty.path().c_str(), CKR_DEVICE_ERROR},
        {"socket file that is not there", absent_file.c_str(), CKR_DEVICE_ERROR},
        {"unix: socket file that is not there", absent_unix.c_str(), CKR_DEVICE_ERROR},
        {"unix: without a path", "unix:path=", CKR_GENERAL_ERROR},
        {"unix: other than a path", "unix:abstract=trv", CKR_GENERAL_ERROR},
        {"unix: socket path too long", long_unix.c_str(), CKR_GENERAL_ERROR},
    };
    for (const AddressCase &c : cases) {
        // All rows run in one process, so they pass only if the module takes the setting anew at
        // every C_Initialize.
        point_client_at(c.address);
        CK_RV rv = CKR_OK;
        std::string err = capture_stderr([&] { rv = p11->C_Initialize(nullptr); });
        EXPECT_EQ(rv, c.expected) << c.name;
        std::vector<std::string> lines = split_lines(err);
        // ASSERT and not EXPECT, because lines[0] is read below and would be out of range if
        // nothing was printed.
        ASSERT_EQ(lines.size(), 1u) << c.name << ": " << err;
        if (c.expected == CKR_GENERAL_ERROR) {
            EXPECT_NE(lines[0].find("PKCS11_DAEMON_SOCKET"), std::string::npos) << c.name << ": " << err;
        }
        /* The whole value, never a part of it; without one, the address
         * tried and where another comes from. */
        if (!c.address) {
            EXPECT_NE(lines[0].find(" at /run/trv-rpc (the packaged daemon's socket; PKCS11_DAEMON_SOCKET "),
                      std::string::npos)
                << err;
        } else if (*c.address) {
            // The characters around the value pin both its ends: a refused form must stand between
            // quotes after an equals sign, an unreachable address between " at " and a colon, so a
            // shortened value does not match. The empty value is left to the check on the
            // variable's name.
            std::string shown = c.expected == CKR_GENERAL_ERROR ? std::string("=\"") + c.address + "\""
                                                                : std::string(" at ") + c.address + ": ";
            EXPECT_NE(lines[0].find(shown), std::string::npos) << c.name << ": " << err;
        }
        /* A failed C_Initialize leaves the module uninitialised. */
        CK_INFO info;
        // The next row relies on this too: a module still initialised would answer
        // CKR_CRYPTOKI_ALREADY_INITIALIZED instead of that row's code.
        EXPECT_EQ(p11->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED) << c.name;
    }
}

} // namespace
