/*
 * Counts what one operation costs in heap calls and in system calls, by running it a fixed number
 * of times between two measuring points. count_allocations compares two snapshots of counters that
 * a preloaded library keeps in a mapped file. count_syscalls attaches strace to the daemon and to
 * this process, then parses the summaries strace leaves behind. Both use session 0 of the target
 * from the calling thread and do 50 unmeasured operations first. A failed operation or a probe
 * that cannot start ends the measurement through an exception.
 */
#include "bench-probes.h"

#include "alloc-count.h"
#include "bench-frames.h"

#include <chrono>
#include <memory>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace trv_bench {

namespace {

// Throws at the first failure with the operation's name, so a count divided by n rests on n good
// results.
void run_ops(OpContext &ctx, const Operation &op, int n)
{
    for (int i = 0; i < n; ++i) {
        CK_RV rv = op.run(ctx);
        if (rv != CKR_OK)
            check_rv(rv, op.name);
    }
}

/* The counters as the preloaded library keeps them, mapped read-only. */
class CounterView {
public:
    explicit CounterView(const std::string &path)
    {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            throw SetupError("no heap counters at " + path + " (was the library preloaded?)");
        // The mapping must be shared for later updates by the other process to show up here. It
        // outlives the descriptor, which can be closed at once.
        void *area = mmap(nullptr, sizeof(AllocCounters), PROT_READ, MAP_SHARED, fd, 0);
        close(fd);
        if (area == MAP_FAILED)
            throw SetupError("cannot map " + path);
        counters_ = static_cast<const AllocCounters *>(area);
        // The magic value is compared before a counter is read, so that an unrelated file is not
        // taken for counts.
        if (counters_->magic != kAllocCountMagic)
            throw SetupError(path + " does not hold heap counters");
    }
    ~CounterView() { munmap(const_cast<AllocCounters *>(counters_), sizeof(AllocCounters)); }

    struct Calls {
        uint64_t allocs, reallocs, frees, bytes;
    };
    // The figures in all include those in own; count_allocations relies on this when it subtracts
    // one from the other.
    struct Snapshot {
        Calls all, own;
    };
    // The counters are loaded one after another, not as a single instant. The snapshots are
    // therefore taken between runs, when this thread has no operation under way.
    Snapshot take() const { return {read(counters_->all), read(counters_->own)}; }

    /* (after - before) / ops for each counter. */
    static HeapRate rate(const Calls &before, const Calls &after, int ops)
    {
        HeapRate r;
        // The subtraction is done on integers before the conversion, so large totals keep their
        // precision. Going from 1000 to 5000 allocations over 2000 operations gives 2.0. The
        // divisor ops must not be zero.
        r.allocs = (double)(after.allocs - before.allocs) / ops;
        r.reallocs = (double)(after.reallocs - before.reallocs) / ops;
        r.frees = (double)(after.frees - before.frees) / ops;
        r.bytes = (double)(after.bytes - before.bytes) / ops;
        return r;
    }

private:
    static Calls read(const HeapCalls &c)
    {
        return {c.allocs.load(), c.reallocs.load(), c.frees.load(), c.bytes.load()};
    }
    const AllocCounters *counters_;
};

/* strace is attached once every thread of the daemon shows a tracer. */
bool all_threads_traced(pid_t pid)
{
    // Linux lists each thread of a process as a directory here. If the list cannot be opened the
    // answer is false, and wait_attached tries again.
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (!d)
        return false;
    bool all = true;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream status(dir + "/" + e->d_name + "/status");
        std::string line;
        // "TracerPid:" has 10 characters and the number follows it; 0 means that no tracer is
        // attached. A thread that ends before its status is opened yields no lines and does not
        // count against the result.
        while (std::getline(status, line))
            if (line.rfind("TracerPid:", 0) == 0 && atol(line.c_str() + 10) == 0)
                all = false;
    }
    closedir(d);
    return all;
}

/* One strace attached to some processes for the span of the object; its
 * summary adds their calls up. */
class Tracer {
public:
    Tracer(const std::string &strace_path, std::vector<pid_t> targets, std::string summary_path)
        : targets_(std::move(targets)), summary_(std::move(summary_path))
    {
        // With -f strace attaches to the existing threads of each target and follows new ones, -c
        // asks for the table of totals, and -o keeps that table out of the benchmark's own output.
        std::vector<std::string> args = {strace_path, "-f", "-c", "-q", "-o", summary_};
        for (pid_t target : targets_) {
            args.push_back("-p");
            args.push_back(std::to_string(target));
        }
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // posix_spawn returns the error number itself, so the message uses rc, not errno. Success
        // means that strace was started, not that it is attached yet.
        int rc = posix_spawn(&pid_, strace_path.c_str(), nullptr, nullptr, argv.data(), environ);
        if (rc != 0)
            throw SetupError("cannot start " + strace_path + ": " + strerror(rc));
    }
    // Covers the case where an operation throws while traced: strace is still stopped and reaped.
    ~Tracer() { stop(); }
    Tracer(const Tracer &) = delete;
    Tracer &operator=(const Tracer &) = delete;

    /* Waits (at most 5 s) until every thread of the targets is traced. */
    void wait_attached() const
    {
        // The 200 tries of 25 ms apply to each target in turn, so two targets that fail to attach
        // take about 10 s. Running out of tries raises no error.
        for (pid_t target : targets_)
            for (int tries = 0; tries < 200 && !all_threads_traced(target); ++tries)
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    /* Detaches; strace writes its summary as it goes. */
    void stop()
    {
        // Makes a second call harmless, as happens when the destructor follows an explicit stop.
        if (pid_ <= 0)
            return;
        kill(pid_, SIGINT);
        int status;
        // strace writes the table while it exits, so the file is complete only after this wait.
        // Parsing earlier could find it empty or cut short.
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    const std::string &summary() const { return summary_; }

private:
    std::vector<pid_t> targets_;
    std::string summary_;
    pid_t pid_ = -1;
};

/* The rows of strace's summary table: "% time  seconds  usecs/call  calls
 * [errors]  syscall", between the dashed lines. */
std::vector<SyscallCount> parse_summary(const std::string &path)
{
    std::vector<SyscallCount> counts;
    std::ifstream in(path);
    std::string line;
    bool in_table = false;
    while (std::getline(in, line)) {
        // The first dashed line opens the table and the second closes it, which leaves out the
        // heading and the total row.
        if (line.rfind("------", 0) == 0) {
            if (in_table)
                break;
            in_table = true;
            continue;
        }
        if (!in_table)
            continue;
        std::istringstream row(line);
        std::vector<std::string> cells;
        std::string cell;
        while (row >> cell)
            cells.push_back(cell);
        if (cells.size() < 5)
            continue;
        // The errors column is blank when there were none, so the number of cells decides. "50.00
        // 0.001 10 100 read" has five and gives 100 calls and 0 errors; "50.00 0.001 10 100 3
        // futex" has six and gives 3 errors.
        counts.push_back({cells.back(), std::stoull(cells[3]), cells.size() > 5 ? std::stoull(cells[4]) : 0});
    }
    return counts;
}

} // namespace

AllocSample count_allocations(Pkcs11Target &target, const std::string &counter_file, const Operation &op,
                              int ops)
{
    OpContext ctx(target.f(), target.session(0), target.keys());
    CounterView counters(counter_file);
    /* The warm-up lets every buffer reach the size this request needs. */
    run_ops(ctx, op, 50);
    CounterView::Snapshot before = counters.take();
    run_ops(ctx, op, ops);
    CounterView::Snapshot after = counters.take();
    AllocSample s;
    s.op = op.name;
    s.calls_per_op = wire_calls(op.id).size();
    s.ops = ops;
    s.own = CounterView::rate(before.own, after.own, ops);
    HeapRate all = CounterView::rate(before.all, after.all, ops);
    // What remains after the daemon's own calls is put down to the module: 7 allocations in total
    // with 2 of its own leave 5.
    s.module = {all.allocs - s.own.allocs, all.reallocs - s.own.reallocs, all.frees - s.own.frees,
                all.bytes - s.own.bytes};
    return s;
}

SyscallSample count_syscalls(const std::string &strace_path, const std::vector<pid_t> &daemon, Pkcs11Target &target,
                             const Operation &op, int ops, const std::string &summary_prefix)
{
    OpContext ctx(target.f(), target.session(0), target.keys());
    // Done before strace is attached, so first-use work stays out of the counts.
    run_ops(ctx, op, 50);
    std::unique_ptr<Tracer> of_daemon;
    // With no daemon processes to trace, the daemon's list in the sample stays empty.
    if (!daemon.empty())
        of_daemon = std::make_unique<Tracer>(strace_path, daemon, summary_prefix + "-daemon.txt");
    Tracer of_app(strace_path, {getpid()}, summary_prefix + "-app.txt");
    // Both tracers must be attached before the counted run, or its first calls would be missed.
    if (of_daemon)
        of_daemon->wait_attached();
    of_app.wait_attached();
    auto begin = std::chrono::steady_clock::now();
    run_ops(ctx, op, ops);
    auto end = std::chrono::steady_clock::now();
    of_app.stop();
    if (of_daemon)
        of_daemon->stop();

    SyscallSample s;
    s.op = op.name;
    s.calls_per_op = wire_calls(op.id).size();
    s.ops = ops;
    // This time was taken under strace and includes the slowdown it causes, so it is not
    // comparable with an untraced run.
    s.seconds = std::chrono::duration<double>(end - begin).count();
    if (of_daemon)
        s.daemon = parse_summary(of_daemon->summary());
    s.app = parse_summary(of_app.summary());
    return s;
}

} // namespace trv_bench
