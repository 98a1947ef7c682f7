/*
 * Works out how many processors the process can use from the online count, the CPU affinity mask
 * and cgroup CPU quotas. cpu_cgroups reads /proc/self/cgroup and /proc/self/mountinfo to place the
 * process in the cgroup v2 and v1 cpu hierarchies. quota_of walks from that cgroup up to the
 * mount, reading cpu.max or the cfs quota and period files at each level, and keeps the smallest
 * limit. usable_processor_count combines the three sources, and any source that cannot be read
 * drops out rather than failing.
 */
#include "support/usable_processors.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

namespace korvel::control {

namespace {

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\n");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\n") - first + 1);
}

// Always yields at least one part: empty text gives one empty part, and "a,,b" gives an empty
// middle part.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto end = text.find(separator);
        parts.push_back(text.substr(0, end));
        if (end == std::string_view::npos) return parts;
        text.remove_prefix(end + 1);
    }
}

std::optional<std::int64_t> whole_number(std::string_view text) {
    std::int64_t value = 0;
    const auto* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    // Trailing characters or empty text give nothing, so callers trim first.
    if (error != std::errc() || stop != end || text.empty()) return std::nullopt;
    return value;
}

std::optional<unsigned> quota_limit(std::optional<std::int64_t> quota,
                                    std::optional<std::int64_t> period) {
    // A quota of zero or below, such as v1's -1, sets no limit.
    if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
    // The count is rounded up: quota 150000 over period 100000 gives 1 + 1 = 2 processors. The
    // result is capped at the largest unsigned.
    const std::int64_t processors = *quota / *period + (*quota % *period != 0 ? 1 : 0);
    return static_cast<unsigned>(
        std::min<std::int64_t>(processors, std::numeric_limits<unsigned>::max()));
}

bool lists(std::string_view comma_separated, std::string_view name) {
    const auto names = split(comma_separated, ',');
    return std::ranges::find(names, name) != names.end();
}

// The place of `path` (as /proc/self/cgroup gives it) under a mount of the hierarchy at
// `mount` whose own root is `root`. A path outside that root belongs to a cgroup namespace
// other than the mount's: the mount is the nearest the process can see.
CgroupPlace place_below(std::string_view mount, std::string_view root, std::string_view path) {
    if (root == "/") root = {};
    std::string_view below;
    // The root must end at a path boundary, so root "/a" does not hold "/ab". A path outside the
    // root leaves below empty, which means the mount itself.
    if (path.starts_with(root) && (path.size() == root.size() || path[root.size()] == '/'))
        below = path.substr(root.size());
    while (below.ends_with('/')) below.remove_suffix(1);
    return CgroupPlace{std::string(mount), std::string(below)};
}

std::optional<std::string> file_text(const std::string& path) {
    std::ifstream file(path);
    if (!file) return std::nullopt;
    std::ostringstream text;
    text << file.rdbuf();
    return std::move(text).str();
}

std::optional<unsigned> tightest(std::optional<unsigned> a, std::optional<unsigned> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

// A quota set on any cgroup from the process's up to the mount applies to the process.
template <class LimitAt>
std::optional<unsigned> tightest_on_the_way_up(const CgroupPlace& place, LimitAt limit_at) {
    if (place.mount.empty()) return std::nullopt;
    std::optional<unsigned> found;
    std::string below = place.below;
    for (;;) {
        // With below "/a/b", this checks the mount plus "/a/b", then "/a", then the mount itself.
        // A missing file at any level adds no limit.
        found = tightest(found, limit_at(place.mount + below));
        if (below.empty()) return found;
        below.erase(below.rfind('/'));
    }
}

std::optional<unsigned> quota_of(const CpuCgroups& cgroups) {
    auto unified = tightest_on_the_way_up(cgroups.unified, [](const std::string& directory) {
        auto text = file_text(directory + "/cpu.max");
        return text ? cpu_max_limit(*text) : std::nullopt;
    });
    auto cpu = tightest_on_the_way_up(cgroups.cpu, [](const std::string& directory) {
        auto quota = file_text(directory + "/cpu.cfs_quota_us");
        auto period = file_text(directory + "/cpu.cfs_period_us");
        return quota && period ? cfs_quota_limit(*quota, *period) : std::nullopt;
    });
    // When both hierarchies give a limit, the smaller one wins.
    return tightest(unified, cpu);
}

struct FreeCpuSet {
    void operator()(cpu_set_t* set) const { CPU_FREE(set); }
};

// 0 when the mask cannot be read.
unsigned affinity_cpu_count() {
    // A mask too small for the machine's CPU numbers fails with EINVAL.
    for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
        // Each pass tries a mask twice as large, from 1024 up to 1,048,576 CPUs. An allocation
        // failure, or any error other than EINVAL, gives 0.
        std::unique_ptr<cpu_set_t, FreeCpuSet> set(CPU_ALLOC(cpus));
        if (!set) return 0;
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        if (::sched_getaffinity(0, size, set.get()) == 0)
            return static_cast<unsigned>(CPU_COUNT_S(size, set.get()));
        if (errno != EINVAL) return 0;
    }
    return 0;
}

}  // namespace

std::optional<unsigned> cpu_max_limit(std::string_view cpu_max) {
    const auto fields = split(trimmed(cpu_max), ' ');
    // "max 100000" sets no limit, and text without exactly two fields gives nothing.
    if (fields.size() != 2 || fields[0] == "max") return std::nullopt;
    return quota_limit(whole_number(fields[0]), whole_number(fields[1]));
}

std::optional<unsigned> cfs_quota_limit(std::string_view quota_us, std::string_view period_us) {
    return quota_limit(whole_number(trimmed(quota_us)), whole_number(trimmed(period_us)));
}

CpuCgroups cpu_cgroups(std::string_view proc_cgroup, std::string_view mountinfo) {
    // Lines of "hierarchy:controllers:path"; v2's has hierarchy 0 and no controllers.
    std::optional<std::string_view> unified_path;
    std::optional<std::string_view> cpu_path;
    for (auto line : split(proc_cgroup, '\n')) {
        const auto fields = split(line, ':');
        if (fields.size() < 3) continue;
        // A path may hold colons of its own.
        const auto path = line.substr(fields[0].size() + fields[1].size() + 2);
        // lists compares whole names, so "cpu,cpuacct" matches and "cpuset" does not. When several
        // lines match, the last one wins.
        if (fields[0] == "0" && fields[1].empty())
            unified_path = path;
        else if (lists(fields[1], "cpu"))
            cpu_path = path;
    }
    // Lines of "id parent major:minor root mount options [optional...] - type source
    // super-options".
    CpuCgroups found;
    for (auto line : split(mountinfo, '\n')) {
        const auto fields = split(line, ' ');
        const auto separator = std::ranges::find(fields, "-");
        // Fields 3 and 4 are the mount's root and mount point. The type and super-options are the
        // first and third fields after the "-".
        if (fields.size() < 5 || std::distance(separator, fields.end()) < 4) continue;
        const auto type = separator[1];
        const auto options = separator[3];
        // Only the first matching mount of each kind is kept.
        if (type == "cgroup2" && unified_path && found.unified.mount.empty())
            found.unified = place_below(fields[4], fields[3], *unified_path);
        else if (type == "cgroup" && cpu_path && lists(options, "cpu") && found.cpu.mount.empty())
            found.cpu = place_below(fields[4], fields[3], *cpu_path);
    }
    return found;
}

unsigned usable_processor_count(unsigned online, unsigned affinity, std::optional<unsigned> quota) {
    unsigned count = online;
    // An unknown value of 0 never lowers the count: online 16, affinity 4 and quota 2 give 2, and
    // all three unknown gives 1.
    if (affinity != 0 && (count == 0 || affinity < count)) count = affinity;
    if (quota && (count == 0 || *quota < count)) count = *quota;
    return std::max(1u, count);
}

unsigned usable_processor_count() {
    const auto proc_cgroup = file_text("/proc/self/cgroup");
    const auto mountinfo = file_text("/proc/self/mountinfo");
    std::optional<unsigned> quota;
    // Without either file, no quota is applied.
    if (proc_cgroup && mountinfo) quota = quota_of(cpu_cgroups(*proc_cgroup, *mountinfo));
    return usable_processor_count(std::thread::hardware_concurrency(), affinity_cpu_count(), quota);
}

}  // namespace korvel::control
