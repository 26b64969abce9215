/*
 * Support for tests that run the daemon as a process of its own: scratch directories, text and
 * /proc helpers, and the DaemonTest fixture. start_daemon launches the daemon with the test
 * module, waits for its listening line and stores the address that connect and call_once use, so
 * it comes before them. Tests then watch two outputs, the module's record file and the daemon's
 * stdout, by counting matches or by polling until enough have appeared. TearDown stops a daemon
 * that still runs and expects exit status 0.
 */
#include "process-fixture.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace trv_process {

TempDir::TempDir()
{
    const char *base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/trv-process-XXXXXX";
    // mkdtemp writes the final name over the X's, so it needs a writable, nul-terminated buffer.
    // If it fails, path_ stays empty and the destructor removes nothing.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()))
        path_ = name.data();
}

TempDir::~TempDir()
{
    // With an error_code, remove_all reports a file system error there instead of throwing out of
    // the destructor.
    std::error_code ignored;
    if (!path_.empty())
        std::filesystem::remove_all(path_, ignored);
}

// A file that cannot be opened reads as empty text, so record() is simply empty until the file
// exists.
std::string read_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

int free_tcp_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // The port stays 0 from the zeroed struct, so the kernel picks a free one and getsockname
    // tells which.
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    int port = -1;
    if (bind(fd, (sockaddr *)&sa, sizeof sa) == 0 && getsockname(fd, (sockaddr *)&sa, &len) == 0)
        port = ntohs(sa.sin_port);
    close(fd);
    return port;
}

std::string hex(const char *spaced)
{
    return trv_wire::to_hex(trv_wire::from_hex(spaced));
}

std::string pin_field(const std::string &pin)
{
    // 16 hex digits and the terminating nul.
    char digest[17];
    snprintf(digest, sizeof digest, "%016llx",
             (unsigned long long)trv_testmod_digest((const unsigned char *)pin.data(), pin.size()));
    return "len:" + std::to_string(pin.size()) + ":digest:" + digest;
}

/* The pids of the processes whose parent is `parent`. */
std::vector<pid_t> children_of(pid_t parent)
{
    std::vector<pid_t> found;
    DIR *d = opendir("/proc");
    if (!d)
        return found;
    while (dirent *e = readdir(d)) {
        // atoi gives 0 for names that are not numbers, such as "self", which the next check skips.
        pid_t pid = (pid_t)atoi(e->d_name);
        if (pid <= 0)
            continue;
        std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The command name stands in parentheses and may itself hold spaces or ')', so fields are
        // counted from the last one: "12 (a) b) S 7" leaves " S 7", state S and parent 7. A
        // process that has gone meanwhile yields no text and is skipped.
        size_t close = text.rfind(')');
        if (close == std::string::npos)
            continue;
        char state;
        int ppid;
        if (sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent && state != 'Z')
            found.push_back(pid);
    }
    closedir(d);
    return found;
}

void DaemonTest::TearDown()
{
    // A test that stopped the daemon itself has already seen its status.
    if (!daemon_ || !daemon_->running())
        return;
    std::optional<int> status = daemon_->stop(SIGTERM);
    EXPECT_EQ(status, std::optional<int>(0)) << "the daemon did not stop cleanly\nstdout:\n"
                                             << daemon_->stdout_text() << "\nstderr:\n"
                                             << daemon_->stderr_text();
}

// Unlike start_daemon, this neither waits for the listening line nor sets address_ or the record
// path, which suits a daemon expected to exit at start-up.
void DaemonTest::spawn(const std::vector<std::string> &args, const std::map<std::string, std::string> &env)
{
    daemon_ = std::make_unique<DaemonProcess>(dir_.path());
    ASSERT_TRUE(daemon_->start(args, env)) << "cannot start " << TRV_DAEMON_PATH;
}

bool DaemonTest::start_daemon(std::map<std::string, std::string> env)
{
    // emplace keeps a value the caller has already given.
    env.emplace("TRV_TESTMOD_RECORD", record_path());
    daemon_ = std::make_unique<DaemonProcess>(dir_.path());
    if (!daemon_->start({TRV_TESTMOD_PATH}, env)) {
        // ASSERT macros need a function returning void, hence ADD_FAILURE and a false result.
        ADD_FAILURE() << "cannot start " << TRV_DAEMON_PATH;
        return false;
    }
    std::optional<std::string> where = daemon_->wait_listening();
    if (!where) {
        ADD_FAILURE() << "no \"Listening on: \" line\nstdout:\n"
                      << daemon_->stdout_text() << "\nstderr:\n"
                      << daemon_->stderr_text();
        return false;
    }
    address_ = *where;
    return true;
}

trv_wire::Connection DaemonTest::connect(uint64_t appid)
{
    trv_wire::Connection c;
    EXPECT_TRUE(c.open(address_, appid)) << c.error();
    return c;
}

std::optional<trv_wire::Response> DaemonTest::call_once(const trv_wire::Request &request)
{
    trv_wire::Connection c = connect();
    auto response = c.call(request);
    EXPECT_TRUE(response) << c.error();
    return response;
}

std::vector<std::string> DaemonTest::record() const
{
    return split_lines(read_text(record_path()));
}

std::vector<std::string> DaemonTest::record_of(const std::string &function) const
{
    std::vector<std::string> out;
    // The name must be the whole line or be followed by a space, so "C_Login" does not match
    // "C_LoginUser 1".
    for (const std::string &line : record())
        if (line == function || line.rfind(function + " ", 0) == 0)
            out.push_back(line);
    return out;
}

// count is a total over the whole record, not new lines: a caller waiting for one more call passes
// the earlier count plus one.
bool DaemonTest::wait_record(const std::string &function, size_t count, int timeout_ms) const
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    do {
        if (record_of(function).size() >= count)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

size_t DaemonTest::stdout_count(const std::string &text) const
{
    std::string out = daemon_->stdout_text();
    size_t n = 0;
    // Matches do not overlap: "aa" is found twice in "aaaa". text must not be empty, or the search
    // would never advance.
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + text.size()))
        ++n;
    return n;
}

bool DaemonTest::wait_stdout_count(const std::string &text, size_t count, int timeout_ms) const
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    do {
        if (stdout_count(text) >= count)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

} // namespace trv_process
