/* The daemon a test runs against, and what /proc shows of it. */
#include "test-daemon.h"

#include "descendants.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <unistd.h>

#include "trv-rpc.h"

namespace trv_test {

namespace {

using Clock = std::chrono::steady_clock;

} // namespace

std::vector<std::string> record_lines(const std::string &path)
{
    return split_lines(read_text(path));
}

std::vector<std::string> record_of(const std::string &path, const std::string &function)
{
    std::vector<std::string> out;
    for (const std::string &line : record_lines(path))
        if (line == function || line.rfind(function + " ", 0) == 0)
            out.push_back(line);
    return out;
}

bool wait_record(const std::string &path, const std::string &function, size_t count, int timeout_ms)
{
    // The file is read again on each look, so the count covers all its lines, including those
    // written before this call.
    return eventually([&] { return record_of(path, function).size() >= count; }, timeout_ms);
}

std::ostream &operator<<(std::ostream &out, Module module)
{
    return out << (module == Module::TestModule ? "TestModule" : "SoftHsm");
}

std::string module_path(Module module)
{
    return module == Module::TestModule ? TRV_TESTMOD_PATH : TRV_SOFTHSM_MODULE;
}

TestDaemon::TestDaemon(Module module, Env env, Transport transport, const std::string &dir)
    : TestDaemon(module_path(module), std::move(env), transport, dir)
{
    // The constructor delegated to has set this to false, so a daemon made from a bare path gets
    // no token store unless use_token is called.
    softhsm_ = module == Module::SoftHsm;
}

TestDaemon::TestDaemon(std::string module_path, Env env, Transport transport, const std::string &dir)
    : module_(std::move(module_path)), softhsm_(false), env_(std::move(env)), transport_(transport)
{
    if (dir.empty()) {
        // A directory made here is removed with this object; one passed in belongs to the caller
        // and stays, so that a second daemon can use it.
        own_dir_ = std::make_unique<TempDir>("trv-daemon");
        dir_ = own_dir_->path();
    } else {
        dir_ = dir;
    }
}

TestDaemon::~TestDaemon()
{
    if (running())
        stop();
}

void TestDaemon::fail(const std::string &why) const
{
    throw std::runtime_error(why);
}

void TestDaemon::use_token(const TokenSettings &settings)
{
    token_settings_ = settings;
}

void TestDaemon::record_calls()
{
    // The daemon gets env_ when it is spawned, so this has no effect on one that already runs.
    env_["TRV_TESTMOD_RECORD"] = record_path();
}

void TestDaemon::run_under(const std::string &program, const std::vector<std::string> &before_module)
{
    program_ = program;
    before_module_ = before_module;
    // spawn builds a DaemonProcess only when there is none, so the old one must go for the new
    // program to be used.
    process_.reset();
}

void TestDaemon::prepare_first_start()
{
    // The token store and the certificates are made once and kept over restarts: SoftHsmToken
    // needs a directory without a store, and a restarted daemon should find the same objects.
    if (prepared_)
        return;
    prepared_ = true;
    // Default settings are filled in only for SoftHSM; a use_token call made after the first start
    // comes too late to matter.
    if (softhsm_ && !token_settings_)
        token_settings_ = TokenSettings{};
    if (token_settings_) {
        token_ = std::make_unique<SoftHsmToken>(path("store"), *token_settings_);
        env_["SOFTHSM2_CONF"] = token_->conf();
    }
    // A test that sets its own certificate gets no generated one; tls_ then stays null and open
    // takes its plain path.
    if (transport_ == Transport::Tls && !env_.count("PKCS11_DAEMON_TLS_CERT")) {
        /* A CA, the daemon's certificate and the client's, in the daemon's
         * directory. */
        pki_ = std::make_unique<trv_test_pki::Pki>(trv_test_pki::make_pki(dir_));
        env_["PKCS11_DAEMON_TLS_CERT"] = pki_->daemon.cert;
        env_["PKCS11_DAEMON_TLS_KEY"] = pki_->daemon.key;
        env_["PKCS11_DAEMON_TLS_CA"] = pki_->ca;
        tls_ = std::make_unique<trv_wire::TlsClient>(pki_->client.cert, pki_->client.key, pki_->ca);
        if (!tls_->ok())
            fail("TLS client: " + tls_->error());
    }
}

bool TestDaemon::spawn(const std::vector<std::string> &args, const Env &extra)
{
    // A test may call spawn without start, so the preparation is asked for here too; after start
    // it returns at once.
    prepare_first_start();
    if (!process_)
        process_ = std::make_unique<DaemonProcess>(dir_, program_);
    Env env = env_;
    // The settings of this one start win over those in env_, which stays unchanged for the next.
    for (const auto &[name, value] : extra)
        env[name] = value;
    return process_->start(args, env);
}

void TestDaemon::start(const Env &extra, int timeout_ms)
{
    prepare_first_start();
    Env env = extra;
    /* A TCP daemon picks its port at the first start and keeps it. */
    if (transport_ == Transport::Unix)
        env["PKCS11_DAEMON_SOCKET"] = dir_;
    else if (transport_ != Transport::Default)
        env["PKCS11_DAEMON_SOCKET"] = !address_.empty()                 ? client_address()
                                      : transport_ == Transport::Tcp6 ? "tcp://[::1]"
                                      : transport_ == Transport::Tls  ? "tls://127.0.0.1"
                                                                      : "tcp://127.0.0.1";
    std::vector<std::string> args = before_module_;
    args.push_back(module_);
    if (!spawn(args, env))
        fail("cannot start " + program_);
    if (!wait_listening(timeout_ms)) {
        // The tail is taken before stop, so it ends with what the daemon had logged when the wait
        // ran out.
        std::string why = "the daemon did not listen: " + log_tail();
        stop();
        fail(why);
    }
}

std::optional<std::string> TestDaemon::wait_listening(int timeout_ms)
{
    std::optional<std::string> where = process_ ? process_->wait_listening(timeout_ms) : std::nullopt;
    // On a timeout address_ and port_ keep the values of the last successful start.
    if (where) {
        address_ = *where;
        size_t colon = address_.rfind(':');
        port_ = address_[0] == '/' || colon == std::string::npos ? 0 : atoi(address_.c_str() + colon + 1);
    }
    return where;
}

int TestDaemon::stop(int sig, int timeout_ms)
{
    if (!running())
        return -1;
    std::optional<int> status = process_->stop(sig, timeout_ms);
    // No status means the daemon outlived the timeout. It is then killed, and the caller gets -1,
    // as for a daemon that was not running, instead of the status of the kill.
    if (!status) {
        process_->stop(SIGKILL, 5000);
        return -1;
    }
    return *status;
}

std::optional<int> TestDaemon::wait_exit(int timeout_ms)
{
    return process_ ? process_->wait_exit(timeout_ms) : std::nullopt;
}

bool TestDaemon::open(trv_wire::Connection &c, uint64_t appid)
{
    // tls_ exists only when prepare_first_start made the certificates, so the choice of client
    // follows from the start and not from transport_ alone.
    return tls_ ? c.open_tls(address_, appid, *tls_) : c.open(address_, appid);
}

trv_wire::Connection TestDaemon::connect(uint64_t appid)
{
    trv_wire::Connection c;
    if (!open(c, appid))
        fail("cannot connect to " + address_ + ": " + c.error());
    return c;
}

std::string TestDaemon::client_address() const
{
    return client_address_of(address_);
}

std::string TestDaemon::stdout_text() const
{
    return process_ ? process_->stdout_text() : std::string();
}

std::string TestDaemon::stderr_text() const
{
    return process_ ? process_->stderr_text() : std::string();
}

std::string TestDaemon::log_tail(size_t max_bytes) const
{
    return process_ ? process_->log_tail(max_bytes) : std::string();
}

size_t TestDaemon::stdout_count(const std::string &text) const
{
    return count_of(stdout_text(), text);
}

size_t TestDaemon::count_in_log(const std::string &text) const
{
    // The streams are searched one by one, so a text split between them is not counted.
    return count_of(stdout_text(), text) + count_of(stderr_text(), text);
}

bool TestDaemon::wait_stdout(const std::string &text, int timeout_ms)
{
    return process_ && process_->wait_stdout(text, timeout_ms);
}

bool TestDaemon::wait_stdout_count(const std::string &text, size_t count, int timeout_ms)
{
    // With no process there is nothing to wait for, and the answer is false at once.
    return process_ && process_->wait_stdout_count(text, count, timeout_ms);
}


void TestDaemon::serve_one_and_close()
{
    trv_wire::Connection c = connect();
    if (!c.call(trv_wire::Request(TRV_RPC_CALL_C_GetInfo)))
        fail("C_GetInfo got no response: " + c.error());
}

ProcessStats TestDaemon::idle_baseline()
{
    serve_one_and_close();
    serve_one_and_close();
    ProcessStats last = stats();
    auto deadline = Clock::now() + std::chrono::seconds(5);
    // Samples are taken 100 ms apart until two in a row agree: 12 descriptors, then 11, then 11
    // returns the third. After 5 seconds the latest sample is returned even if the numbers still
    // move. Resident memory is not compared, as it may change without a leak.
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ProcessStats now = stats();
        if ((now.descriptors == last.descriptors && now.threads == last.threads) || Clock::now() > deadline)
            return now;
        last = now;
    }
}

bool TestDaemon::returns_to(const ProcessStats &baseline, int timeout_ms, ProcessStats *last)
{
    serve_one_and_close();
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        *last = stats();
        // Fewer descriptors or threads than the baseline also pass; only a surplus counts as not
        // returned. The sample is written to *last each round, so last must not be null, and after
        // a failure it holds the numbers to report.
        if (last->descriptors <= baseline.descriptors && last->threads <= baseline.threads)
            return true;
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void TestDaemon::signal_all(int sig)
{
    if (sig == SIGCONT) {
        // Goes to the processes noted when they were stopped, not to the present workers, so they
        // are woken even if the daemon has ended since. Clearing the list makes a second SIGCONT
        // do nothing.
        for (pid_t pid : stopped_)
            kill(pid, SIGCONT);
        stopped_.clear();
        return;
    }
    if (!running())
        return;
    // The workers are listed before any signal is sent: once the daemon is killed they get another
    // parent, and child_processes would not find them.
    std::vector<pid_t> pids{pid()};
    for (pid_t worker : child_processes(pid()))
        pids.push_back(worker);
    for (pid_t p : pids)
        kill(p, sig);
    /* A stop takes effect a moment after kill returns; a thread that runs
     * meanwhile could still answer a call. */
    if (sig != SIGSTOP)
        return;
    stopped_.insert(stopped_.end(), pids.begin(), pids.end());
    // Up to 200 looks 5 ms apart give each process about a second to stop. After that the loop
    // moves on without an error, and a process that has ended uses up its whole second, since it
    // never counts as stopped.
    for (pid_t p : pids)
        for (int i = 0; i < 200 && !all_threads_stopped(p); ++i)
            usleep(5000);
}

double TestDaemon::cpu_seconds() const
{
    if (!running())
        return 0;
    // The qualified name is needed because this method hides the free function of the same name.
    // The sum covers the workers alive now, so it can fall when one ends between two calls.
    double total = trv_test::cpu_seconds(pid());
    for (pid_t worker : child_processes(pid()))
        total += trv_test::cpu_seconds(worker);
    return total;
}

} // namespace trv_test
