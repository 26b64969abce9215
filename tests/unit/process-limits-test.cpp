/*
 * The task budget the cgroup pids limits leave, read from a made-up /proc
 * and /sys tree: the version 1 "pids" hierarchy and version 2 wherever
 * mountinfo puts them (a hybrid host, a container that sees its own
 * cgroup as the root), and the least along the chain of parent cgroups.
 */
#include "process-limits.h"
#include "support-files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <sys/stat.h>

namespace {

/* A host's files: path (under the tree's root) to content. */
using Tree = std::map<std::string, std::string>;

// Writes the files below root, making their directories on the way. Paths must start with a slash,
// and root must already exist.
void make_tree(const std::string &root, const Tree &tree)
{
    for (const auto &entry : tree) {
        std::string path = root + entry.first;
        // The search starts behind the entry's leading slash, so each later slash ends one parent
        // directory: "/proc/self/cgroup" makes proc, then proc/self. The last part has no slash
        // after it and stays a file name. mkdir's result is ignored because earlier entries may
        // have made the same directory.
        for (size_t slash = root.size() + 1; (slash = path.find('/', slash)) != std::string::npos; ++slash)
            mkdir(path.substr(0, slash).c_str(), 0755);
        // The temporary stream closes at the end of the statement, so the content is on disk
        // before anything reads it.
        std::ofstream(path) << entry.second;
    }
}

// The fourth field is the cgroup shown at the mount's root, the fifth the mount point. The type
// and the controllers follow the dash. Here the reader must pick the "pids" line and the cgroup2
// line and pass over tmpfs, memory and systemd.
const char kHybridMounts[] =
    "36 27 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "40 36 0:36 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
    "44 36 0:40 / /sys/fs/cgroup/pids rw,relatime shared:20 - cgroup cgroup rw,pids\n"
    "45 36 0:41 / /sys/fs/cgroup/systemd rw,relatime - cgroup cgroup rw,name=systemd\n"
    "46 36 0:42 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";

// A single version 2 mount directly at /sys/fs/cgroup, without a "pids" option to look for.
const char kUnifiedMount[] = "30 25 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";

TEST(CgroupTasks, EveryPidsLimitAlongEveryHierarchyCounts)
{
    // The result when no limit applies; being the largest value, it also loses against any real
    // limit when the least is taken.
    const uint64_t none = UINT64_MAX;
    // Each cgroup leaves pids.max minus pids.current, "max" sets no limit, and the least result
    // wins. In the first case the parent leaves 4915 - 915 = 4000; in the second the cgroup's own
    // 100 - 30 = 70 is less. With both versions limiting, 400 and 250 give 250. The container's
    // mount shows /docker/abc, so /docker/abc/app is found as /app below the mount point, whose
    // \040 is a blank. A count above its limit, 12 of 10, must give 0 and not wrap around.
    struct Case {
        const char *what;
        Tree tree;
        uint64_t left;
    } cases[] = {
        {"hybrid: the v1 pids controller's limit, set on a parent cgroup",
         {{"/proc/self/cgroup", "8:pids:/svc/daemon\n4:memory:/svc\n0::/svc/daemon\n"},
          {"/proc/self/mountinfo", kHybridMounts},
          {"/sys/fs/cgroup/pids/svc/pids.max", "4915\n"},
          {"/sys/fs/cgroup/pids/svc/pids.current", "915\n"},
          {"/sys/fs/cgroup/pids/svc/daemon/pids.max", "max\n"},
          {"/sys/fs/cgroup/pids/svc/daemon/pids.current", "12\n"},
          {"/sys/fs/cgroup/unified/svc/daemon/cgroup.procs", ""}},
         4000},
        {"hybrid: the least of the chain (the cgroup's own here)",
         {{"/proc/self/cgroup", "8:pids:/svc/daemon\n0::/\n"},
          {"/proc/self/mountinfo", kHybridMounts},
          {"/sys/fs/cgroup/pids/svc/pids.max", "4915\n"},
          {"/sys/fs/cgroup/pids/svc/pids.current", "915\n"},
          {"/sys/fs/cgroup/pids/svc/daemon/pids.max", "100\n"},
          {"/sys/fs/cgroup/pids/svc/daemon/pids.current", "30\n"}},
         70},
        {"hybrid: v1 and v2 both limit; the smaller holds",
         {{"/proc/self/cgroup", "8:pids:/a\n0::/b\n"},
          {"/proc/self/mountinfo", kHybridMounts},
          {"/sys/fs/cgroup/pids/a/pids.max", "500\n"},
          {"/sys/fs/cgroup/pids/a/pids.current", "100\n"},
          {"/sys/fs/cgroup/unified/b/pids.max", "300\n"},
          {"/sys/fs/cgroup/unified/b/pids.current", "50\n"}},
         250},
        {"unified: a parent's limit under the root, which has none",
         {{"/proc/self/cgroup", "0::/system.slice/trv-rpc.service\n"},
          {"/proc/self/mountinfo", kUnifiedMount},
          {"/sys/fs/cgroup/system.slice/pids.max", "1000\n"},
          {"/sys/fs/cgroup/system.slice/pids.current", "200\n"},
          {"/sys/fs/cgroup/system.slice/trv-rpc.service/pids.max", "max\n"},
          {"/sys/fs/cgroup/system.slice/trv-rpc.service/pids.current", "5\n"}},
         800},
        {"a container: the mount's root is the container's cgroup, and a "
         "mount point with a blank",
         {{"/proc/self/cgroup", "5:cpu,pids:/docker/abc/app\n"},
          {"/proc/self/mountinfo",
           "50 40 0:40 /docker/abc /cg\\040pids rw - cgroup cgroup rw,cpu,pids\n"},
          {"/cg pids/pids.max", "64\n"},
          {"/cg pids/pids.current", "60\n"},
          {"/cg pids/app/pids.max", "max\n"},
          {"/cg pids/app/pids.current", "1\n"}},
         4},
        {"a cgroup at its limit leaves nothing",
         {{"/proc/self/cgroup", "0::/full\n"},
          {"/proc/self/mountinfo", kUnifiedMount},
          {"/sys/fs/cgroup/full/pids.max", "10\n"},
          {"/sys/fs/cgroup/full/pids.current", "12\n"}},
         0},
        {"pids on v1 but not mounted: no limit is seen",
         {{"/proc/self/cgroup", "8:pids:/a\n"},
          {"/proc/self/mountinfo", "36 27 0:32 / /sys/fs/cgroup rw - tmpfs tmpfs rw\n"},
          {"/sys/fs/cgroup/pids/a/pids.max", "5\n"}},
         none},
        {"a mount of another cgroup than this process's is not it",
         {{"/proc/self/cgroup", "8:pids:/mine\n"},
          {"/proc/self/mountinfo", "44 36 0:40 /other /sys/fs/cgroup/pids rw - cgroup cgroup rw,pids\n"},
          {"/sys/fs/cgroup/pids/pids.max", "5\n"}},
         none},
        {"no pids controller anywhere",
         {{"/proc/self/cgroup", "4:memory:/x\n0::/\n"}, {"/proc/self/mountinfo", kHybridMounts}},
         none},
    };
    for (const Case &c : cases) {
        // A fresh directory for each case, so that no limit file of an earlier case can be found
        // by a later one.
        trv_test::TempDir dir("trv-cgroup");
        make_tree(dir.path(), c.tree);
        // The directory takes the place of "/", so the host's own cgroups have no part in the
        // result.
        EXPECT_EQ(daemon_cgroup_tasks_left(dir.path()), c.left) << c.what;
    }
}

} // namespace
