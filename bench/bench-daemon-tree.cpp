#include "bench-daemon-tree.h"

#include "bench-daemon.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace trv_bench {

namespace {

/* The fields of /proc/<pid>/stat from the third (the state) on: counted
 * after the command's closing ')', since the command may hold blanks. */
std::vector<std::string> stat_fields(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    std::vector<std::string> fields;
    size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return fields;
    std::istringstream rest(stat.substr(close + 1));
    std::string field;
    while (rest >> field)
        fields.push_back(field);
    return fields;
}

/* Field `n` of stat (1-based, as proc(5) numbers them) as a number. */
unsigned long long stat_number(const std::vector<std::string> &fields, size_t n)
{
    return n >= 3 && n - 3 < fields.size() ? std::strtoull(fields[n - 3].c_str(), nullptr, 10) : 0;
}

} // namespace

long read_pss_kb(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Pss:", 0) == 0)
            return std::atol(line.c_str() + 4);
    return 0;
}

namespace {

double ticks_to_s(unsigned long long ticks)
{
    return (double)ticks / (double)sysconf(_SC_CLK_TCK);
}

/* A worker waits for its next connection in ppoll on its channel; while it
 * starts, initialises or finalises its module it is anywhere else. */
bool waits_on_channel(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    std::string number;
    return in >> number && number == std::to_string(SYS_ppoll);
}

/* The tls:// daemon's handshake process, which is no worker. */
bool is_handshake_process(pid_t pid)
{
    /* Read through the stream, which turns the failed read of a process
     * that has just ended into the end of its arguments. */
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::string arg;
    while (std::getline(in, arg, '\0'))
        if (arg.rfind("--handshake-fd", 0) == 0)
            return true;
    return false;
}

/* The daemon's workers now; `*ok` tells whether there are `workers` of
 * them and each waits on its channel. */
std::vector<pid_t> settled_workers(pid_t main_pid, int workers, bool *ok)
{
    std::vector<pid_t> now = child_processes(main_pid);
    now.erase(std::remove_if(now.begin(), now.end(), is_handshake_process), now.end());
    std::sort(now.begin(), now.end());
    *ok = (int)now.size() == workers && std::all_of(now.begin(), now.end(), waits_on_channel);
    return now;
}

} // namespace

TreeStats read_tree_stats(pid_t main_pid)
{
    TreeStats t;
    ProcStats main = read_proc_stats(main_pid);
    std::vector<std::string> fields = stat_fields(main_pid);
    t.processes = 1;
    t.rss_kb = t.main_rss_kb = main.rss_kb;
    t.pss_kb = t.main_pss_kb = read_pss_kb(main_pid);
    t.threads = main.threads;
    /* cutime and cstime: the workers this process has reaped. */
    t.cpu_s = main.cpu_s + ticks_to_s(stat_number(fields, 16) + stat_number(fields, 17));
    for (pid_t w : child_processes(main_pid)) {
        ProcStats s = read_proc_stats(w);
        t.processes++;
        t.rss_kb += s.rss_kb;
        t.pss_kb += read_pss_kb(w);
        t.threads += s.threads;
        t.cpu_s += s.cpu_s;
    }
    return t;
}

bool wait_for_settled_workers(pid_t main_pid, int workers, double timeout_s)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    /* The same settled set twice in a row, 5 ms apart: a worker that has
     * just been told to end may not have left ppoll yet at the first look. */
    std::vector<pid_t> before;
    bool was_ok = false;
    for (;;) {
        bool ok;
        std::vector<pid_t> now = settled_workers(main_pid, workers, &ok);
        if (ok && was_ok && now == before)
            break;
        if (std::chrono::steady_clock::now() > end)
            return false;
        before = std::move(now);
        was_ok = ok;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace trv_bench
