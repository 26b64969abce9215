/*
 * trv-bench: in one run and on one SoftHSM2 token, every operation at every
 * client thread count in seven modes: SoftHSM2 called in-process (direct),
 * the same calls through the client module and a daemon over TCP loopback
 * and over a Unix-domain socket, each daemon once with a worker process per
 * application (its default) and once with one shared module instance, and
 * the bare framed ping-pong floor of each socket type.  The modes of one
 * operation and thread count take turns, round after round, so that a
 * change in the machine's load hits all of them alike.
 * Then the idle-connection, heap-call, system-call and application probes,
 * and the results as JSON, which scripts/bench-report.py turns into the
 * reports and checks against the targets.
 */
#include "bench-applications.h"
#include "bench-daemon-tree.h"
#include "bench-daemon.h"
#include "bench-floor-process.h"
#include "bench-idle.h"
#include "bench-json.h"
#include "bench-options.h"
#include "bench-probes.h"
#include "bench-target.h"
#include "bench-tls-setup.h"
#include "bench-workers.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits.h>
#include <sched.h>
#include <memory>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

using namespace trv_bench;

namespace {

std::string first_line_of(const std::string &path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

std::string cpu_model()
{
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("model name", 0) == 0) {
            size_t colon = line.find(':');
            return colon == std::string::npos ? line : line.substr(colon + 2);
        }
    return "unknown";
}

MachineInfo describe_machine()
{
    MachineInfo m;
    m.cores = sysconf(_SC_NPROCESSORS_ONLN);
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0)
        m.cpus_allowed = CPU_COUNT(&allowed);
    m.cpu_model = cpu_model();
    utsname u;
    if (uname(&u) == 0)
        m.kernel = u.release;
    m.load_before = first_line_of("/proc/loadavg");
    return m;
}

std::string joined(int argc, char **argv)
{
    std::string s;
    for (int i = 0; i < argc; ++i)
        s += (i ? " " : "") + std::string(argv[i]);
    return s;
}

std::string absolute(const std::string &path)
{
    char buf[PATH_MAX];
    if (!realpath(path.c_str(), buf))
        throw SetupError("no such directory: " + path);
    return buf;
}

/* A private directory for the Unix-domain sockets of this run. */
std::string make_socket_dir(const std::string &out_dir)
{
    std::string templ = out_dir + "/sockets-XXXXXX";
    if (!mkdtemp(templ.data()))
        throw SetupError("cannot create a socket directory in " + out_dir);
    return templ;
}

std::vector<const Operation *> selected_ops(const Options &o)
{
    std::vector<const Operation *> ops;
    if (o.ops.empty()) {
        for (const Operation &op : all_operations())
            ops.push_back(&op);
        return ops;
    }
    for (const std::string &name : o.ops) {
        const Operation *op = find_operation(name);
        if (!op)
            throw SetupError("no operation named " + name);
        ops.push_back(op);
    }
    return ops;
}

std::vector<std::string> selected_modes(const Options &o)
{
    if (o.modes.empty())
        return kModes;
    for (const std::string &m : o.modes) {
        bool known = false;
        for (const std::string &k : kModes)
            known = known || k == m;
        if (!known)
            throw SetupError("no mode named " + m);
    }
    return o.modes;
}

bool wanted(const std::vector<std::string> &modes, const char *mode)
{
    for (const std::string &m : modes)
        if (m == mode)
            return true;
    return false;
}

void write_file(const std::string &path, const std::string &content)
{
    std::ofstream out(path);
    out << content;
    if (!out)
        throw SetupError("cannot write " + path);
}

/* This process's CPU time (all its threads) in seconds. */
double own_cpu_s()
{
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return (double)(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (double)(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

/* A server's CPU time over a cell (warm-up included) per operation, in us. */
double cpu_per_op(double cpu_s, const CellStats &stats)
{
    uint64_t all_ops = stats.ops + stats.warm_ops;
    return all_ops ? cpu_s * 1e6 / (double)all_ops : 0;
}

/* A daemon of the matrix and the client module's way to it. */
struct ServedMode {
    std::string mode; /* "tcp", "tls", "unix", "shared-tcp", "shared-unix" */
    WorkerPolicy policy;
    std::unique_ptr<DaemonProcess> daemon;
    std::unique_ptr<Pkcs11Target> target;
};

/* Everything a run keeps alive: the modules, the daemons, the floors. */
struct Bench {
    const Options &o;
    std::string out_dir;
    std::string socket_dir;
    std::vector<std::string> modes;
    std::vector<const Operation *> ops;
    std::unique_ptr<Module> softhsm;
    std::unique_ptr<Pkcs11Target> direct;
    std::vector<ServedMode> served;
    std::unique_ptr<Module> client;
    std::unique_ptr<FloorProcess> floor;
    RunResults results;
    /* Each probe's applications get ids of their own. */
    uint64_t next_appid = 0x6964000000000000ULL;

    explicit Bench(const Options &opts) : o(opts) {}
    ~Bench();

    void start();
    void start_daemon(const std::string &mode, const WorkerPolicy &policy);
    void run_matrix();
    void run_idle_test();
    void run_quiet_probe();
    void run_syscall_probe();
    void run_alloc_probe();
    void run_application_probes();
    void run_tls_setup_probe();
    void write_results();

    CellRecord run_one(const Operation &op, int threads, const std::string &mode);
    ServedMode &served_for(const std::string &mode);
    Pkcs11Target &target_for(const std::string &mode) { return *served_for(mode).target; }
    DaemonProcess &daemon_for(const std::string &mode) { return *served_for(mode).daemon; }
    std::string socket_path(const std::string &subdir);
    uint64_t take_appids(int n);
};

/* Everything down in order (the client before its daemons, the daemons
 * before the module's files go), then the socket directory. */
Bench::~Bench()
{
    for (ServedMode &s : served)
        s.target.reset();
    floor.reset();
    served.clear();
    direct.reset();
    if (!socket_dir.empty()) {
        for (const char *sub : {"alloc", "shared", "nospin", "spare", "no-spare", "spares"})
            rmdir((socket_dir + "/" + sub).c_str());
        rmdir(socket_dir.c_str());
    }
}

ServedMode &Bench::served_for(const std::string &mode)
{
    for (ServedMode &s : served)
        if (s.mode == mode)
            return s;
    throw SetupError("no daemon for mode " + mode);
}

/* The socket file of a daemon: in a directory of its own below the run's,
 * since a daemon's socket is always "socket.pkcs11". */
std::string Bench::socket_path(const std::string &subdir)
{
    std::string dir = subdir.empty() ? socket_dir : socket_dir + "/" + subdir;
    if (!subdir.empty())
        mkdir(dir.c_str(), 0700);
    return dir + "/socket.pkcs11";
}

uint64_t Bench::take_appids(int n)
{
    uint64_t first = next_appid;
    next_appid += (uint64_t)n + 1;
    return first;
}

/* The settings that make a daemon's processes what `policy` says. */
std::vector<std::string> isolation_environment(const WorkerPolicy &policy)
{
    if (!policy.isolated)
        return {"PKCS11_DAEMON_ISOLATION=shared"};
    return {"PKCS11_DAEMON_ISOLATION=application", "PKCS11_DAEMON_SPARE_WORKERS=" + std::to_string(policy.spares)};
}

/* Waits until the daemon runs the workers of `applications` and its spare,
 * each idle: a worker that starts or ends during a cell would charge its
 * module's start or finalisation to whichever mode is measured then. */
void settle(const DaemonProcess &daemon, const WorkerPolicy &policy, int applications)
{
    if (!wait_for_settled_workers(daemon.pid(), policy.workers_for(applications)))
        fprintf(stderr, "trv-bench: the daemon's workers did not settle (%d applications)\n", applications);
}

/* The tls daemon's files, and the client module's, which it reads from
 * this process's environment when it initialises. */
std::vector<std::string> tls_environment(const Options &o)
{
    setenv("PKCS11_DAEMON_TLS_CERT", (o.tls_dir + "/client.pem").c_str(), 1);
    setenv("PKCS11_DAEMON_TLS_KEY", (o.tls_dir + "/client.key").c_str(), 1);
    setenv("PKCS11_DAEMON_TLS_CA", (o.tls_dir + "/ca.pem").c_str(), 1);
    return {"PKCS11_DAEMON_TLS_CERT=" + o.tls_dir + "/daemon.pem", "PKCS11_DAEMON_TLS_KEY=" + o.tls_dir + "/daemon.key",
            "PKCS11_DAEMON_TLS_CA=" + o.tls_dir + "/ca.pem"};
}

/* The cap of the spinning modes, both ends: PKCS11_DAEMON_SPIN as the
 * benchmark found it, else the default.  Read once, before the cells set
 * the variable for the client module. */
const std::string &spinning_cap()
{
    static const std::string cap = [] {
        const char *v = getenv("PKCS11_DAEMON_SPIN");
        return std::string(v && *v ? v : std::to_string(TRV_SPIN_DEFAULT_US));
    }();
    return cap;
}

void Bench::start_daemon(const std::string &mode, const WorkerPolicy &policy)
{
    bool tls = socket_of(mode) == "tls";
    bool tcp = socket_of(mode) == "tcp" || tls;
    std::string subdir = !policy.isolated ? "shared" : is_nospin_mode(mode) ? "nospin" : "";
    Endpoint where = tcp ? Endpoint{SocketKind::Tcp, 0, "", tls} : Endpoint{SocketKind::Unix, 0, socket_path(subdir)};
    std::vector<std::string> env = isolation_environment(policy);
    env.push_back("PKCS11_DAEMON_SPIN=" + (is_nospin_mode(mode) ? std::string("0") : spinning_cap()));
    if (tls) {
        std::vector<std::string> files = tls_environment(o);
        env.insert(env.end(), files.begin(), files.end());
    }
    ServedMode s;
    s.mode = mode;
    s.policy = policy;
    s.daemon = std::make_unique<DaemonProcess>(o.daemon_path, o.module_path, where,
                                               out_dir + "/daemon-" + mode + ".log", env);
    s.target = std::make_unique<Pkcs11Target>(*client, s.daemon->client_address(), o.token_label, o.user_pin);
    served.push_back(std::move(s));
}

void Bench::start()
{
    mkdir(o.out_dir.c_str(), 0755);
    out_dir = absolute(o.out_dir);
    socket_dir = make_socket_dir(out_dir);
    modes = selected_modes(o);
    /* tls needs the certificates that scripts/bench.sh makes. */
    if (o.tls_dir.empty()) {
        if (!o.modes.empty() && (wanted(modes, "tls") || wanted(modes, "nospin-tls")))
            throw SetupError("the tls mode needs --tls-dir");
        modes.erase(std::remove(modes.begin(), modes.end(), "tls"), modes.end());
        modes.erase(std::remove(modes.begin(), modes.end(), "nospin-tls"), modes.end());
    }
    ops = selected_ops(o);
    for (const Operation *op : ops)
        results.ops.push_back(op->name);
    results.threads = o.threads;
    results.warmup_s = o.warmup_s;
    results.duration_s = o.duration_s;
    results.slow_duration_s = o.slow_duration_s;
    results.repeat = o.repeat;
    results.spin_cap_us = spinning_cap();
    results.machine = describe_machine();
    /* First, while this process has no thread and no module yet. */
    floor = std::make_unique<FloorProcess>(socket_dir + "/floor.sock");

    /* The direct target sets the token up before any daemon starts, so
     * every daemon's module finds the fixture when it loads the token. */
    softhsm = std::make_unique<Module>(o.module_path);
    direct = std::make_unique<Pkcs11Target>(*softhsm, "", o.token_label, o.user_pin);
    int created = direct->activate(true);
    if (created)
        fprintf(stderr, "trv-bench: created %d objects on token \"%s\"\n", created, o.token_label.c_str());

    client = std::make_unique<Module>(o.client_path);
    /* Only the daemons of the modes asked for: each holds a spare worker
     * with the module loaded. */
    for (const char *mode : {"tcp", "nospin-tcp", "tls", "nospin-tls", "unix", "nospin-unix"}) {
        bool probed = !strcmp(mode, "tcp") || !strcmp(mode, "unix") || !strcmp(mode, "tls");
        if ((probed || wanted(modes, mode)) && (socket_of(mode) != "tls" || !o.tls_dir.empty()))
            start_daemon(mode, WorkerPolicy{true, 1});
    }
    start_daemon("shared-tcp", WorkerPolicy{false, 0});
    start_daemon("shared-unix", WorkerPolicy{false, 0});
}

CellRecord Bench::run_one(const Operation &op, int threads, const std::string &mode)
{
    CellRecord rec;
    rec.mode = mode;
    rec.op = op.name;
    rec.threads = threads;
    double duration = op.slow ? o.slow_duration_s : o.duration_s;
    /* Runs the cell and charges this process's CPU time over it to the
     * application's side. */
    auto measure = [&](const auto &make) {
        double own_before = own_cpu_s();
        rec.stats = run_cell(threads, make, o.warmup_s, duration);
        rec.client_cpu_us_per_op = cpu_per_op(own_cpu_s() - own_before, rec.stats);
    };
    if (is_floor_mode(mode)) {
        const Endpoint &where = socket_of(mode) == "tcp" ? floor->tcp() : floor->unix_socket();
        bool spin = floor_spins(mode);
        double cpu_before = read_proc_stats(floor->pid()).cpu_s;
        measure([&](int) { return std::make_unique<FloorWorker>(where, op, spin); });
        rec.server_cpu_us_per_op = cpu_per_op(read_proc_stats(floor->pid()).cpu_s - cpu_before, rec.stats);
        return rec;
    }
    if (mode == "direct") {
        direct->activate();
        direct->ensure_sessions((size_t)threads);
        measure([&](int i) {
            return std::make_unique<Pkcs11Worker>(direct->f(), direct->session((size_t)i), direct->keys(), op);
        });
        return rec;
    }
    ServedMode &s = served_for(mode);
    Pkcs11Target &target = *s.target;
    /* The client module is one instance: each daemon's cells initialise it
     * towards their own address, as one application, spinning or not as
     * its daemon does. */
    setenv("PKCS11_DAEMON_SPIN", is_nospin_mode(mode) ? "0" : spinning_cap().c_str(), 1);
    target.activate();
    target.ensure_sessions((size_t)threads);
    settle(*s.daemon, s.policy, 1);
    auto make = [&](int i) {
        return std::make_unique<Pkcs11Worker>(target.f(), target.session((size_t)i), target.keys(), op);
    };
    double cpu_before = read_tree_stats(s.daemon->pid()).cpu_s;
    measure(make);
    rec.server_cpu_us_per_op = cpu_per_op(read_tree_stats(s.daemon->pid()).cpu_s - cpu_before, rec.stats);
    /* The application ends: its worker finalises and a new spare starts,
     * which is done before the next cell begins. */
    target.deactivate();
    settle(*s.daemon, s.policy, 0);
    return rec;
}

/* The run with the median throughput; a failed run stands for the cell. */
CellRecord median_of(std::vector<CellRecord> &runs)
{
    for (const CellRecord &r : runs)
        if (!r.stats.error.empty())
            return r;
    std::sort(runs.begin(), runs.end(),
              [](const CellRecord &a, const CellRecord &b) { return a.stats.ops_per_s < b.stats.ops_per_s; });
    return runs[runs.size() / 2];
}

/* Each operation and thread count runs --repeat rounds of every mode in
 * turn, so that a drift in the machine's speed during a cell's runs hits
 * all modes alike and the ratios between them stay fair. */
void Bench::run_matrix()
{
    for (const Operation *op : ops)
        for (int n : o.threads) {
            std::vector<std::string> cell_modes;
            for (const std::string &mode : kModes)
                if (wanted(modes, mode.c_str()))
                    cell_modes.push_back(mode);
            std::vector<std::vector<CellRecord>> runs(cell_modes.size());
            for (int round = 0; round < o.repeat; ++round)
                for (size_t m = 0; m < cell_modes.size(); ++m)
                    if (runs[m].empty() || runs[m].back().stats.error.empty())
                        runs[m].push_back(run_one(*op, n, cell_modes[m]));
            for (size_t m = 0; m < cell_modes.size(); ++m) {
                CellRecord rec = median_of(runs[m]);
                const std::string &mode = cell_modes[m];
                if (rec.stats.error.empty())
                    fprintf(stderr, "%-15s %3d %-10s %11.0f ops/s  p50 %9.1f us  p99 %9.1f us\n", op->name, n,
                            mode.c_str(), rec.stats.ops_per_s, rec.stats.p50_us, rec.stats.p99_us);
                else
                    fprintf(stderr, "%-15s %3d %-10s failed: %s\n", op->name, n, mode.c_str(),
                            rec.stats.error.c_str());
                results.cells.push_back(rec);
            }
        }
}

void Bench::run_idle_test()
{
    for (ServedMode &s : served) {
        /* Idle connections are plain ones: the tcp daemon's figure stands
         * for the TLS one's too. */
        if (s.mode == "tls" || is_nospin_mode(s.mode))
            continue;
        DaemonRecord d;
        d.name = s.mode;
        if (o.idle_connections > 0) {
            d.idle = hold_idle_connections(*s.daemon, s.policy, o.idle_connections, o.idle_applications,
                                           take_appids(o.idle_applications));
            fprintf(stderr, "idle: %s daemon holds %d connections of %d applications with RSS %.1f MB\n",
                    s.mode.c_str(), d.idle.connections, d.idle.applications, d.idle.held.rss_kb / 1024.0);
        }
        results.daemons.push_back(d);
    }
}

/* Each spinning daemon with application isolation, while it serves
 * nothing after quick calls (which spin where a CPU is idle): no thread of
 * it or of the client module may go on spinning. */
void Bench::run_quiet_probe()
{
    if (o.quiet_seconds <= 0)
        return;
    for (DaemonRecord &d : results.daemons) {
        ServedMode &s = served_for(d.name);
        if (!s.policy.isolated)
            continue;
        setenv("PKCS11_DAEMON_SPIN", spinning_cap().c_str(), 1);
        s.target->activate();
        s.target->ensure_sessions(1);
        settle(*s.daemon, s.policy, 1);
        d.quiet = measure_quiet(*s.daemon, *s.target, 2000, o.quiet_seconds);
        fprintf(stderr, "quiet: %s daemon, %.2f s after %d calls: daemon %.1f ms CPU, application %.1f ms, "
                        "%.1f of %d CPUs idle\n",
                d.name.c_str(), d.quiet.seconds, d.quiet.calls, d.quiet.daemon_cpu_ms, d.quiet.application_cpu_ms,
                d.quiet.machine_idle_cpus, d.quiet.machine_cpus);
        s.target->deactivate();
        settle(*s.daemon, s.policy, 0);
    }
}

/* For each probed operation: the module's own system calls in-process
 * (the baseline), then the daemon's and the client's over each socket. */
void Bench::run_syscall_probe()
{
    if (o.strace_path.empty())
        return;
    for (const char *op_name : {"session-info", "random-32", "sign-ecdsa"}) {
        const Operation *op = find_operation(op_name);
        for (const char *mode : {"direct", "unix", "tcp"}) {
            bool is_direct = !strcmp(mode, "direct");
            Pkcs11Target &target = is_direct ? *direct : target_for(mode);
            target.activate();
            /* The main process, the application's worker and the spare. */
            std::vector<pid_t> daemon;
            if (!is_direct) {
                ServedMode &s = served_for(mode);
                settle(*s.daemon, s.policy, 1);
                daemon = child_processes(s.daemon->pid());
                daemon.insert(daemon.begin(), s.daemon->pid());
            }
            std::string prefix = out_dir + "/strace-" + mode + "-" + op_name;
            SyscallSample s = count_syscalls(o.strace_path, daemon, target, *op, o.strace_requests, prefix);
            s.mode = mode;
            results.syscalls.push_back(s);
            if (!is_direct) {
                target.deactivate();
                settle(daemon_for(mode), served_for(mode).policy, 0);
            }
        }
    }
}

void Bench::run_alloc_probe()
{
    if (o.alloc_lib.empty())
        return;
    std::string counters = out_dir + "/alloc-counters";
    unlink(counters.c_str());
    WorkerPolicy policy{true, 1};
    std::vector<std::string> env = isolation_environment(policy);
    env.push_back("LD_PRELOAD=" + absolute(o.alloc_lib));
    env.push_back("TRV_ALLOC_COUNT_FILE=" + counters);
    DaemonProcess counted(o.daemon_path, o.module_path, Endpoint{SocketKind::Unix, 0, socket_path("alloc")},
                          out_dir + "/daemon-alloc.log", env);
    Pkcs11Target target(*client, counted.client_address(), o.token_label, o.user_pin);
    target.activate();
    /* Every process of the daemon counts into the same file, and one that
     * starts clears it: the new spare has to be up before counting. */
    settle(counted, policy, 1);
    for (const Operation *op : ops)
        results.allocs.push_back(count_allocations(target, counters, *op, o.alloc_requests));
    target.deactivate();
}

/* The spares of the second back-to-back daemon. */
constexpr int kBackToBackSpares = 4;

/* A new application's first call with a spare worker, without one and in
 * shared mode, the memory of many applications, and the module's own in a
 * bare process. */
void Bench::run_application_probes()
{
    if (o.new_applications == 0 && o.held_applications == 0 && (o.starter_path.empty() || o.module_starts == 0))
        return;
    DaemonProcess with_spare(o.daemon_path, o.module_path, Endpoint{SocketKind::Unix, 0, socket_path("spare")},
                             out_dir + "/daemon-spare.log", isolation_environment(WorkerPolicy{true, 1}));
    DaemonProcess without(o.daemon_path, o.module_path, Endpoint{SocketKind::Unix, 0, socket_path("no-spare")},
                          out_dir + "/daemon-no-spare.log", isolation_environment(WorkerPolicy{true, 0}));
    ProbeDaemon spare{"spare", &with_spare, WorkerPolicy{true, 1}};
    ProbeDaemon no_spare{"no-spare", &without, WorkerPolicy{true, 0}};
    /* The same first call in shared mode: a connection thread, no worker. */
    ServedMode &shared = served_for("shared-unix");
    ProbeDaemon shared_unix{"shared", shared.daemon.get(), shared.policy};
    ApplicationsRecord &a = results.applications;
    if (o.new_applications > 0) {
        a.new_apps = measure_new_applications({spare, no_spare, shared_unix}, o.new_applications,
                                              take_appids(3 * o.new_applications + 3));
        a.new_apps.push_back(
            measure_back_to_back(spare, "spare, back to back", o.new_applications, take_appids(o.new_applications)));
        /* The same with applications that stay as long as a short
         * command-line tool does: the spare started for one has
         * initialised by the time the next comes. */
        a.new_apps.push_back(measure_back_to_back(spare, "spare, each staying 100 ms, back to back",
                                                  o.new_applications, take_appids(o.new_applications),
                                                  std::chrono::milliseconds(100)));
        /* Back to back, each application takes a spare and leaves its
         * replacement starting: more spares bridge more of them. */
        DaemonProcess with_spares(o.daemon_path, o.module_path, Endpoint{SocketKind::Unix, 0, socket_path("spares")},
                                  out_dir + "/daemon-spares.log",
                                  isolation_environment(WorkerPolicy{true, kBackToBackSpares}));
        ProbeDaemon spares{"spares", &with_spares, WorkerPolicy{true, kBackToBackSpares}};
        a.new_apps.push_back(measure_back_to_back(spares, "spares, back to back", o.new_applications,
                                                  take_appids(o.new_applications)));
        for (const NewApplicationResult &n : a.new_apps)
            fprintf(stderr, "new application (%s): p50 %.0f us, p99 %.0f us over %d\n", n.daemon.c_str(),
                    n.first_call.p50_us, n.first_call.p99_us, n.first_call.samples);
    }
    if (o.held_applications > 0) {
        a.held = hold_applications(spare, o.held_applications, take_appids(o.held_applications));
        fprintf(stderr, "applications: %d held with RSS %.1f MB over %d processes\n", a.held.applications,
                a.held.held.rss_kb / 1024.0, a.held.held.processes);
    }
    if (!o.footprint_path.empty())
        a.footprint = measure_module_footprint(o.footprint_path, o.module_path);
    if (!o.starter_path.empty() && o.module_starts > 0) {
        /* The daemon as installed: every setting its default, the spare
         * pool's ceiling included.  At rest (what each row waits for) its
         * pool holds one spare. */
        DaemonProcess with_defaults(o.daemon_path, o.module_path,
                                    Endpoint{SocketKind::Unix, 0, socket_path("defaults")},
                                    out_dir + "/daemon-defaults.log", {"PKCS11_DAEMON_ISOLATION=application"});
        ProbeDaemon defaults{"defaults", &with_defaults, WorkerPolicy{true, 1}};
        ModuleStartSetup s{o.starter_path, o.module_path, o.client_path, with_defaults.client_address(), &defaults,
                           o.module_starts};
        results.module_starts = measure_module_starts(s);
        for (const ModuleStartRow &r : results.module_starts)
            fprintf(stderr, "%s (%s): p50 %.0f us, p99 %.0f us over %d (%d failed)\n", r.name.c_str(),
                    r.path.c_str(), r.latency.p50_us, r.latency.p99_us, r.latency.samples, r.failures);
    }
}

/* A connection's set-up with a full TLS handshake and with a resumed one,
 * against the tls daemon. */
void Bench::run_tls_setup_probe()
{
    if (o.tls_dir.empty() || o.tls_setups == 0)
        return;
    ServedMode &s = served_for("tls");
    TrvTlsFiles files{o.tls_dir + "/client.pem", o.tls_dir + "/client.key", o.tls_dir + "/ca.pem"};
    results.tls_setup = measure_tls_setup(s.daemon->endpoint(), files, o.tls_setups, take_appids(1));
    const TlsSetupResult &r = results.tls_setup;
    fprintf(stderr, "tls set-up: full p50 %.0f us, resumed p50 %.0f us over %d each (%d failed, %d not resumed)\n",
            r.full.p50_us, r.resumed.p50_us, r.full.samples, r.failures, r.not_resumed);
    settle(*s.daemon, s.policy, 0);
}

void Bench::write_results()
{
    results.machine.load_after = first_line_of("/proc/loadavg");
    for (DaemonRecord &d : results.daemons) {
        const DaemonProcess &daemon = daemon_for(d.name);
        d.at_end = daemon.stats();
        d.at_end.cpu_s = read_tree_stats(daemon.pid()).cpu_s;
    }
    write_file(out_dir + "/bench-results.json", results_json(results));
    fprintf(stderr, "trv-bench: results in %s/bench-results.json; scripts/bench-report.py makes the reports\n",
            out_dir.c_str());
}

int run(const Options &o, const std::string &command)
{
    signal(SIGPIPE, SIG_IGN);
    /* 1,000 idle connections need as many descriptors here and in the
     * daemons, which inherit the limit. */
    raise_file_limit();
    Bench bench(o);
    bench.results.command = command;
    bench.start();
    bench.run_idle_test();
    bench.run_matrix();
    bench.run_quiet_probe();
    bench.run_syscall_probe();
    bench.run_alloc_probe();
    bench.run_application_probes();
    bench.run_tls_setup_probe();
    bench.write_results();
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    Options o = parse_options(argc, argv);
    try {
        return run(o, joined(argc, argv));
    } catch (const std::exception &e) {
        fprintf(stderr, "trv-bench: %s\n", e.what());
        return 1;
    }
}
