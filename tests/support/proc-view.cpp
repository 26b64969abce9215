/*
 * Reads /proc anew on each call, either by listing a directory of numbers (fd, task) or by parsing
 * a text file (stat, status, limits). Nothing is cached, so two calls in a row may describe
 * different moments, and a pid that has been reused answers for its new process. The stat readers
 * share one parser, which numbers the fields from the state onwards.
 */
#include "proc-view.h"

#include "support-files.h"

#include <cstdlib>
#include <dirent.h>
#include <sstream>
#include <unistd.h>

namespace trv_test {

namespace {

/* The names in /proc/<pid>/<dir> that are numbers, as descriptors and
 * thread ids are. */
std::vector<long> numbered_entries(pid_t pid, const char *dir)
{
    std::vector<long> out;
    DIR *d = opendir(proc_path(pid, dir).c_str());
    if (!d)
        return out;
    while (dirent *e = readdir(d)) {
        char *end;
        long n = strtol(e->d_name, &end, 10);
        if (e->d_name[0] != '.' && !*end)
            out.push_back(n);
    }
    closedir(d);
    return out;
}

/* The count of /proc/<pid>/<dir>, -1 when it cannot be read. */
int count_entries(pid_t pid, const char *dir)
{
    // For the calling process itself, the count of "fd" includes the descriptor this opendir
    // holds.
    DIR *d = opendir(proc_path(pid, dir).c_str());
    if (!d)
        return -1;
    int n = 0;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            ++n;
    closedir(d);
    return n;
}

/* The fields of a stat file after the command's last ')'. */
std::vector<std::string> fields_after_command(const std::string &path)
{
    std::string text = read_text(path);
    // The command may itself contain ')': in "42 (a) b) S 1 42" the last one leaves S, 1, 42,
    // while the first would make "b)" the state.
    size_t close = text.rfind(')');
    std::vector<std::string> fields;
    if (close == std::string::npos)
        return fields;
    std::istringstream in(text.substr(close + 1));
    for (std::string field; in >> field;)
        fields.push_back(field);
    return fields;
}

/* The first word of a file, "?" when there is none. */
std::string first_word(const std::string &path)
{
    std::istringstream in(read_text(path));
    std::string word;
    return in >> word ? word : "?";
}

} // namespace

std::string proc_path(pid_t pid, const std::string &name)
{
    return "/proc/" + std::to_string(pid) + "/" + name;
}

std::vector<std::string> stat_fields(pid_t pid)
{
    return fields_after_command(proc_path(pid, "stat"));
}

char process_state(pid_t pid)
{
    std::vector<std::string> fields = stat_fields(pid);
    // Fields are split at blanks and so never empty, which makes the first character of fields[0]
    // valid.
    return fields.empty() ? 0 : fields[0][0];
}

bool all_threads_stopped(pid_t pid)
{
    std::vector<pid_t> threads = threads_of(pid);
    // Without this a process that is gone would pass, as the loop below would find no thread that
    // runs.
    if (threads.empty())
        return false;
    for (pid_t tid : threads) {
        // Each thread has a stat file of its own. One that ends during the loop has no fields and
        // makes the answer false, so a caller that polls simply asks again.
        std::vector<std::string> fields = fields_after_command(proc_path(pid, "task/" + std::to_string(tid) + "/stat"));
        if (fields.empty() || fields[0] != "T")
            return false;
    }
    return true;
}

long cpu_ticks(pid_t pid)
{
    std::vector<std::string> fields = stat_fields(pid);
    // Index 0 is the third field of the stat line, so user and system time, the 14th and 15th, are
    // at 11 and 12, and 13 fields must be there.
    if (fields.size() < 13)
        return -1;
    return std::stol(fields[11]) + std::stol(fields[12]);
}

double cpu_seconds(pid_t pid)
{
    long ticks = cpu_ticks(pid);
    // With 100 ticks a second, 250 ticks are 2.5 seconds.
    return ticks < 0 ? 0 : (double)ticks / (double)sysconf(_SC_CLK_TCK);
}

std::string kernel_wait_of(pid_t pid, pid_t tid)
{
    const std::string task = "task/" + std::to_string(tid) + "/";
    return "waits in " + first_word(proc_path(pid, task + "wchan")) + ", system call " +
           first_word(proc_path(pid, task + "syscall"));
}

std::vector<int> descriptors_of(pid_t pid)
{
    std::vector<int> out;
    for (long n : numbered_entries(pid, "fd"))
        out.push_back((int)n);
    return out;
}

std::string descriptor_target(pid_t pid, int fd)
{
    char target[4096];
    // readlink adds no terminating zero, so the string is built from the length returned; a target
    // longer than 4095 bytes is cut.
    ssize_t n = readlink(proc_path(pid, "fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, (size_t)n) : std::string();
}

std::vector<pid_t> threads_of(pid_t pid)
{
    std::vector<pid_t> out;
    for (long n : numbered_entries(pid, "task"))
        out.push_back((pid_t)n);
    return out;
}

long status_number(pid_t pid, const std::string &key)
{
    std::istringstream status(read_text(proc_path(pid, "status")));
    // The colon keeps "Cpus_allowed" from matching the Cpus_allowed_list line.
    const std::string prefix = key + ":";
    for (std::string line; std::getline(status, line);)
        if (line.rfind(prefix, 0) == 0)
            return std::stol(line.substr(prefix.size()));
    return -1;
}

std::pair<std::string, std::string> resource_limit(pid_t pid, const std::string &name)
{
    std::istringstream limits(read_text(proc_path(pid, "limits")));
    for (std::string line; std::getline(limits, line);)
        if (line.rfind(name, 0) == 0) {
            // The name holds blanks itself, so it is cut off by its length before splitting: "Max
            // open files  1024  4096  files" gives 1024 and 4096. They stay strings because a
            // limit can also read "unlimited".
            std::istringstream fields(line.substr(name.size()));
            std::string soft, hard;
            fields >> soft >> hard;
            return {soft, hard};
        }
    return {};
}

std::string command_name(pid_t pid)
{
    std::string text = read_text(proc_path(pid, "comm"));
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

std::string command_line(pid_t pid)
{
    std::string text = read_text(proc_path(pid, "cmdline"));
    // The kernel ends each argument with a zero byte, so the last one would leave a blank, which
    // is removed below. A zombie has no command line and gives an empty string.
    for (char &c : text)
        if (c == '\0')
            c = ' ';
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

ProcessStats process_stats(pid_t pid)
{
    ProcessStats stats;
    if (pid <= 0)
        return stats;
    stats.descriptors = count_entries(pid, "fd");
    stats.threads = count_entries(pid, "task");
    // A zombie has no memory left and no VmRSS line, so this stays -1 while the process is still
    // listed.
    stats.rss_kb = status_number(pid, "VmRSS");
    return stats;
}

std::ostream &operator<<(std::ostream &out, const ProcessStats &stats)
{
    return out << "{descriptors " << stats.descriptors << ", threads " << stats.threads << ", VmRSS "
               << stats.rss_kb << " kB}";
}

} // namespace trv_test
