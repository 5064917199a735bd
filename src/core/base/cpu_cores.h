// Processor facts for the engine's default thread count.
#pragma once

#include <set>
#include <string>

// Cores that compute threads should use by default: the performance cores of a hybrid processor,
// else the physical cores available to this process, else a guess from the hardware thread count.
int sd_get_num_physical_cores();

namespace sd::system_detail {

// The guess from the hardware thread count: 0 (unknown) gives 4, above 4 is halved, 1 to 4 unchanged.
int cores_from_hardware_threads(unsigned hardware_threads);

// Distinct (physical id, core id) pairs of the processors listed in /proc/cpuinfo text, counting only
// processors in `cpus` when it is not empty. 0 when the text names no core ids.
int count_physical_cores(const std::string& cpuinfo, const std::set<int>& cpus);

// Parses a kernel CPU list such as "0-3,8,10-11"; an unreadable list gives an empty set.
std::set<int> parse_cpu_list(const std::string& text);

}  // namespace sd::system_detail
