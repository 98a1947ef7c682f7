#pragma once
// How many processors the process may keep busy: the CPUs of its affinity mask, limited by
// a cgroup CPU quota rounded up, never more than the processors online and at least one.
// The runtime sizes its worker pool and its connection lanes by it, so that under taskset
// or in a container with a CPU quota it runs no more threads than it has CPUs.

#include <optional>
#include <string>
#include <string_view>

namespace korvel::control {

// The count for this process, read from the system now.
unsigned usable_processor_count();

// The parts, each from the text of what it reads.

// The processors that cgroup v2's cpu.max ("max 100000", "150000 100000") allows, rounded
// up; nothing when it sets no limit or cannot be read.
std::optional<unsigned> cpu_max_limit(std::string_view cpu_max);
// The same from cgroup v1's cpu.cfs_quota_us and cpu.cfs_period_us; a quota of -1 sets no
// limit.
std::optional<unsigned> cfs_quota_limit(std::string_view quota_us, std::string_view period_us);

// Where a cgroup hierarchy is mounted and the process's cgroup below that mount ("" for the
// mount itself, else "/a/b"). An empty mount: the hierarchy is not there.
struct CgroupPlace {
    std::string mount;
    std::string below;

    bool operator==(const CgroupPlace&) const = default;
};

// The process's places in cgroup v2 and in v1's cpu hierarchy.
struct CpuCgroups {
    CgroupPlace unified;
    CgroupPlace cpu;
};
// From the text of /proc/self/cgroup and /proc/self/mountinfo.
CpuCgroups cpu_cgroups(std::string_view proc_cgroup, std::string_view mountinfo);

// `online` processors and `affinity` CPUs in the mask (each 0 when unknown), under the
// tightest `quota` found.
unsigned usable_processor_count(unsigned online, unsigned affinity, std::optional<unsigned> quota);

}  // namespace korvel::control
