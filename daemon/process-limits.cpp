#include "process-limits.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const uint64_t kUnbounded = UINT64_MAX;

/* The first number in a file ("max" and anything unreadable: none). */
uint64_t read_number(const std::string &path)
{
    std::ifstream in(path);
    std::string word;
    if (!(in >> word) || word.empty() || word[0] < '0' || word[0] > '9')
        return kUnbounded;
    return strtoull(word.c_str(), nullptr, 10);
}

bool is_octal(char c)
{
    return c >= '0' && c <= '7';
}

/* A path field of mountinfo, whose blanks and backslashes the kernel
 * writes as octal escapes ("\040"). */
std::string unescape(const std::string &field)
{
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && is_octal(field[i + 1]) && is_octal(field[i + 2]) &&
            is_octal(field[i + 3])) {
            out += (char)((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

/* One cgroup hierarchy that holds a pids controller: version 2, or the
 * version 1 hierarchy that names "pids" among its controllers. */
struct Hierarchy {
    bool v2;
    /* This process's cgroup in it, from /proc/self/cgroup. */
    std::string cgroup;
};

bool lists_pids(const std::string &controllers)
{
    std::stringstream in(controllers);
    std::string one;
    while (std::getline(in, one, ','))
        if (one == "pids")
            return true;
    return false;
}

/* Where the cgroup `h.cgroup` is seen in the file tree: the mount of its
 * hierarchy whose root holds it, and the directory there; false when
 * none is mounted. */
bool find_mount(const std::string &root, const Hierarchy &h, std::string *mount, std::string *dir)
{
    std::ifstream in(root + "/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        /* ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER-OPTIONS */
        std::istringstream fields(line);
        std::string id, parent, device, mount_root, point, word, type, source, super;
        if (!(fields >> id >> parent >> device >> mount_root >> point))
            continue;
        while (fields >> word && word != "-") {
        }
        if (!(fields >> type >> source >> super))
            continue;
        if (h.v2 ? type != "cgroup2" : type != "cgroup" || !lists_pids(super))
            continue;
        mount_root = unescape(mount_root);
        if (mount_root == "/")
            mount_root.clear();
        const std::string &path = h.cgroup;
        if (path.compare(0, mount_root.size(), mount_root) != 0 ||
            (path.size() > mount_root.size() && path[mount_root.size()] != '/'))
            continue;
        *mount = root + unescape(point);
        *dir = *mount + path.substr(mount_root.size());
        while (dir->size() > 1 && dir->back() == '/')
            dir->pop_back();
        return true;
    }
    return false;
}

/* What the pids limits from `dir` up to the mount point `mount` leave:
 * each level's pids.max less its pids.current (which counts the tasks of
 * every cgroup below it), the least of them. */
uint64_t tasks_left_along(const std::string &mount, std::string dir)
{
    uint64_t left = kUnbounded;
    for (;;) {
        uint64_t max = read_number(dir + "/pids.max");
        if (max != kUnbounded) {
            uint64_t current = read_number(dir + "/pids.current");
            uint64_t here = current == kUnbounded || current >= max ? 0 : max - current;
            if (here < left)
                left = here;
        }
        if (dir.size() <= mount.size())
            return left;
        dir.erase(dir.rfind('/'));
    }
}

} // namespace

uint64_t daemon_cgroup_tasks_left(const std::string &root)
{
    std::vector<Hierarchy> hierarchies;
    std::ifstream in(root + "/proc/self/cgroup");
    std::string line;
    while (std::getline(in, line)) {
        /* ID:CONTROLLERS:PATH; version 2's is 0::PATH. */
        size_t first = line.find(':'), second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos)
            continue;
        std::string controllers = line.substr(first + 1, second - first - 1);
        bool v2 = line.compare(0, first, "0") == 0 && controllers.empty();
        if (v2 || lists_pids(controllers))
            hierarchies.push_back({v2, line.substr(second + 1)});
    }
    uint64_t left = kUnbounded;
    for (const Hierarchy &h : hierarchies) {
        std::string mount, dir;
        if (!find_mount(root, h, &mount, &dir))
            continue;
        uint64_t here = tasks_left_along(mount, dir);
        if (here < left)
            left = here;
    }
    return left;
}

ProcessLimits daemon_fit_process_limits(void)
{
    ProcessLimits out = {kUnbounded, kUnbounded};
    struct rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        if (files.rlim_cur < files.rlim_max) {
            files.rlim_cur = files.rlim_max;
            setrlimit(RLIMIT_NOFILE, &files);
            getrlimit(RLIMIT_NOFILE, &files);
        }
        if (files.rlim_cur != RLIM_INFINITY)
            out.descriptors = files.rlim_cur;
    }
    uint64_t tasks = daemon_cgroup_tasks_left("");
    struct rlimit nproc;
    if (getrlimit(RLIMIT_NPROC, &nproc) == 0 && nproc.rlim_cur != RLIM_INFINITY && nproc.rlim_cur < tasks)
        tasks = nproc.rlim_cur;
    for (const char *file : {"/proc/sys/kernel/threads-max", "/proc/sys/kernel/pid_max"}) {
        uint64_t n = read_number(file);
        if (n < tasks)
            tasks = n;
    }
    out.tasks = tasks;
    return out;
}
