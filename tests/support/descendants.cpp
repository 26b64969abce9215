/*
 * Finds what this process has started by walking one snapshot of /proc down from its own pid, then
 * either collects the process groups of the live descendants or kills and reaps them. A process
 * forked after the snapshot was taken is not seen. Orphans stay in the tree only if
 * become_subreaper succeeded before their parent ended.
 */
#include "descendants.h"

#include "proc-view.h"
#include "support-files.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <map>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace trv_test {

std::map<pid_t, ProcessEntry> process_table()
{
    std::map<pid_t, ProcessEntry> table;
    DIR *d = opendir("/proc");
    if (!d)
        return table;
    while (dirent *e = readdir(d)) {
        char *end;
        long pid = strtol(e->d_name, &end, 10);
        // Only names that are numbers throughout are pids: strtol stops at the first other
        // character, so "self" leaves *end set.
        if (*end || pid <= 0)
            continue;
        std::vector<std::string> fields = stat_fields((pid_t)pid);
        // A process can end between readdir and the read of its stat file; it then has no fields
        // and is left out.
        if (fields.size() >= 3)
            table[(pid_t)pid] = ProcessEntry{(pid_t)atoi(fields[1].c_str()), (pid_t)atoi(fields[2].c_str()),
                                             fields[0] == "Z"};
    }
    closedir(d);
    return table;
}

namespace {

/* This process's descendants, parents before their children. */
std::vector<std::pair<pid_t, ProcessEntry>> descendants()
{
    std::map<pid_t, ProcessEntry> table = process_table();
    std::multimap<pid_t, pid_t> children;
    for (const auto &[pid, entry] : table)
        children.emplace(entry.parent, pid);
    std::vector<std::pair<pid_t, ProcessEntry>> found;
    std::vector<pid_t> parents{getpid()};
    // The list grows while it is walked: with 10 started here and 11 started by 10, parents
    // becomes {self}, {self, 10}, {self, 10, 11}, which puts each parent before its children.
    for (size_t at = 0; at < parents.size(); ++at) {
        auto range = children.equal_range(parents[at]);
        for (auto it = range.first; it != range.second; ++it) {
            found.emplace_back(it->second, table[it->second]);
            parents.push_back(it->second);
        }
    }
    return found;
}

/* True once `pid` is gone: reaped here, or by its own parent. */
bool gone(pid_t pid)
{
    pid_t r = waitpid(pid, nullptr, WNOHANG);
    // ECHILD means the process is not a child of this one, so signal 0 asks whether it exists at
    // all. A zombie still waiting for its own parent exists, and so is not gone yet.
    return r == pid || (r < 0 && errno == ECHILD && kill(pid, 0) < 0 && errno == ESRCH);
}

} // namespace

bool process_alive(pid_t pid)
{
    char state = process_state(pid);
    return state && state != 'Z';
}

bool become_subreaper()
{
    return prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
}

std::set<pid_t> descendant_groups()
{
    std::set<pid_t> groups;
    for (const auto &[pid, entry] : descendants())
        if (!entry.zombie)
            groups.insert(entry.group);
    return groups;
}

std::vector<std::string> end_descendants(const std::set<pid_t> &keep, int timeout_ms)
{
    std::vector<std::string> alive;
    std::vector<pid_t> ending;
    for (const auto &[pid, entry] : descendants()) {
        if (keep.count(entry.group))
            continue;
        if (!entry.zombie) {
            alive.push_back(std::to_string(pid) + " " + command_line(pid));
            kill(pid, SIGKILL);
        }
        ending.push_back(pid);
    }
    /* A grandchild becomes this process's child once its parent is reaped. */
    eventually(
        [&] {
            for (size_t i = 0; i < ending.size();)
                if (gone(ending[i])) {
                    // The last entry takes the place of the one removed, so i stays put to look at
                    // it next.
                    ending[i] = ending.back();
                    ending.pop_back();
                } else {
                    ++i;
                }
            return ending.empty();
        },
        timeout_ms, 1);
    return alive;
}

} // namespace trv_test
