/*
 * Table-driven checks of how the usable processor count is found from cgroup and scheduler data,
 * all fed as text so no real system files are read. One group of cases covers the cgroup v2
 * cpu.max quota and another the v1 CFS quota and period. A third finds the process's cgroup for
 * each hierarchy from /proc/self/cgroup and mountinfo text. The last combines the online count,
 * the affinity mask and the quota. Each failure message names the case that failed.
 */
#include "support/usable_processors.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace korvel::control {
namespace {

struct CpuMaxCase {
    // The file's contents, with or without a trailing newline.
    std::string_view text;
    // The expected whole-processor limit, or no limit at all.
    std::optional<unsigned> limit;
};

TEST(UsableProcessorsTest, CgroupV2CpuMaxGivesItsQuotaRoundedUp) {
    // Quota divided by period, rounded up: 150000/100000 is 1.5, giving 2, and 300000/50000 gives
    // 6. "max", a zero on either side, a missing, non-numeric or extra field, or empty text all
    // give no limit.
    const CpuMaxCase cases[] = {
        {"max 100000\n", std::nullopt},
        {"100000 100000\n", 1},
        {"150000 100000\n", 2},
        {"400000 100000", 4},
        {"50000 100000\n", 1},
        // The smallest quota the kernel takes still keeps one processor.
        {"1000 100000\n", 1},
        {"300000 50000\n", 6},
        {"", std::nullopt},
        {"max", std::nullopt},
        {"150000\n", std::nullopt},
        {"0 100000\n", std::nullopt},
        {"150000 0\n", std::nullopt},
        {"lots 100000\n", std::nullopt},
        {"150000 100000 1\n", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cpu_max_limit(c.text), c.limit) << "cpu.max \"" << c.text << "\"";
}

struct CfsCase {
    std::string_view quota;
    std::string_view period;
    std::optional<unsigned> limit;
};

TEST(UsableProcessorsTest, CgroupV1CfsQuotaGivesItsShareRoundedUp) {
    // A quota of -1 means no limit, and 250000/100000 rounds up to 3. An empty file, a zero period
    // or a fractional number gives no limit.
    const CfsCase cases[] = {
        {"-1\n", "100000\n", std::nullopt}, {"100000\n", "100000\n", 1},
        {"250000\n", "100000\n", 3},        {"200000", "100000", 2},
        {"20000\n", "100000\n", 1},         {"", "100000\n", std::nullopt},
        {"250000\n", "", std::nullopt},     {"250000\n", "0\n", std::nullopt},
        {"2.5\n", "1\n", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cfs_quota_limit(c.quota, c.period), c.limit)
            << "quota \"" << c.quota << "\", period \"" << c.period << "\"";
}

struct CgroupCase {
    std::string_view name;
    std::string_view proc_cgroup;
    std::string_view mountinfo;
    // The place of the cgroup v2 hierarchy: its mount point and the process's path under it.
    CgroupPlace unified;
    // The place of the v1 hierarchy that holds the cpu controller.
    CgroupPlace cpu;
};

// One mountinfo line: IDs, device, root within the hierarchy, mount point, options, optional
// fields, "-", filesystem type, source and super options.
constexpr std::string_view unified_mount =
    "29 23 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 "
    "rw,nsdelegate\n";
// A hybrid system: a tmpfs holding a v2 mount and v1 mounts, where only one v1 mount's super
// options include cpu.
constexpr std::string_view hybrid_mounts =
    "32 23 0:29 / /sys/fs/cgroup ro,nosuid - tmpfs tmpfs ro,mode=755\n"
    "33 32 0:30 / /sys/fs/cgroup/unified rw,relatime shared:5 - cgroup2 cgroup2 rw\n"
    "34 32 0:31 / /sys/fs/cgroup/cpu,cpuacct rw,relatime shared:6 - cgroup cgroup "
    "rw,cpu,cpuacct\n"
    "35 32 0:32 / /sys/fs/cgroup/cpuset rw,relatime shared:7 - cgroup cgroup rw,cpuset\n";

TEST(UsableProcessorsTest, FindsTheProcessCgroupUnderEachHierarchysMount) {
    // Expected rules. The path is relative to the mount's root, so "/" becomes "" and a trailing
    // slash is dropped. A path outside the root, or one that only shares a name prefix with it,
    // gives "". Only the first two colons split a line. A hierarchy with no matching line or mount
    // gives an empty place.
    const CgroupCase cases[] = {
        {"v2 only",
         "0::/user.slice/session-2.scope\n",
         unified_mount,
         {"/sys/fs/cgroup", "/user.slice/session-2.scope"},
         {}},
        {"v2 at its root", "0::/\n", unified_mount, {"/sys/fs/cgroup", ""}, {}},
        {"hybrid: v1's cpu beside cpuset and cpuacct, both with paths",
         "12:cpuset:/a\n4:cpu,cpuacct:/docker/abc\n2:cpuacct:/b\n1:name=systemd:/c\n0::/d/\n",
         hybrid_mounts,
         {"/sys/fs/cgroup/unified", "/d"},
         {"/sys/fs/cgroup/cpu,cpuacct", "/docker/abc"}},
        {"a container's mount whose root is its own cgroup",
         "0::/system.slice/docker-1.scope\n",
         "40 30 0:26 /system.slice/docker-1.scope /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
         {"/sys/fs/cgroup", ""},
         {}},
        {"below a mount with a root of its own",
         "0::/system.slice/docker-1.scope/inner\n",
         "40 30 0:26 /system.slice/docker-1.scope /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
         {"/sys/fs/cgroup", "/inner"},
         {}},
        {"a path outside the mount's root, from another namespace, is the mount",
         "0::/elsewhere\n",
         "40 30 0:26 /system.slice/docker-1.scope /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
         {"/sys/fs/cgroup", ""},
         {}},
        {"a root that only starts the path's name is not its parent",
         "0::/system.slice/docker-12.scope\n",
         "40 30 0:26 /system.slice/docker-1 /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
         {"/sys/fs/cgroup", ""},
         {}},
        {"a path with colons of its own",
         "3:cpu:/odd:name\n",
         "34 32 0:31 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n",
         {},
         {"/sys/fs/cgroup/cpu", "/odd:name"}},
        {"a mount with optional fields before the separator",
         "0::/x\n",
         "29 23 0:26 / /sys/fs/cgroup rw shared:4 master:1 - cgroup2 cgroup2 rw\n",
         {"/sys/fs/cgroup", "/x"},
         {}},
        {"no cgroup line for a mounted hierarchy", "1:cpu:/x\n", unified_mount, {}, {}},
        {"no mount for a listed cgroup",
         "0::/x\n4:cpu:/y\n",
         "35 32 0:32 / /sys/fs/cgroup/cpuset rw - cgroup cgroup rw,cpuset\n",
         {},
         {}},
        {"nothing to read", "", "", {}, {}},
    };
    for (const auto& c : cases) {
        const auto found = cpu_cgroups(c.proc_cgroup, c.mountinfo);
        EXPECT_EQ(found.unified, c.unified) << c.name;
        EXPECT_EQ(found.cpu, c.cpu) << c.name;
    }
}

// Zero for `online` or `affinity` stands for a count that could not be read.
struct CountCase {
    unsigned online;
    unsigned affinity;
    std::optional<unsigned> quota;
    unsigned count;
};

TEST(UsableProcessorsTest, TakesTheFewestOfOnlineAffinityAndQuotaAndAtLeastOne) {
    // The result is the smallest of the known values, so (8, 4, 3) gives 3, and zeros are ignored,
    // so (8, 0) gives 8. With nothing known it is still 1.
    const CountCase cases[] = {
        {8, 8, std::nullopt, 8},
        {8, 4, std::nullopt, 4},
        {8, 8, 2, 2},
        {8, 4, 6, 4},
        {8, 4, 3, 3},
        {8, 16, std::nullopt, 8},
        {4, 8, 6, 4},
        {8, 0, std::nullopt, 8},
        {0, 4, std::nullopt, 4},
        {0, 0, 3, 3},
        {0, 0, std::nullopt, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(usable_processor_count(c.online, c.affinity, c.quota), c.count)
            << c.online << " online, " << c.affinity << " in the mask, quota "
            << (c.quota ? std::to_string(*c.quota) : "none");
}

}  // namespace
}  // namespace korvel::control
