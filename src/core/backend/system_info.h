// The engine's self-description: the CPU registry's feature list, the listing of the tensor
// library's compute devices, the about text (version, features, worker-pool size), and the RAM
// the system has free. Loads the back ends when none are registered yet; never throws beyond
// allocation failure.
#pragma once

#include <cstdint>
#include <string>

// "System Info: \n" followed by "   NAME = VALUE | " per CPU feature; computed once. Without the
// registry's feature list a warning is logged and only the heading remains.
const std::string& system_info_text();

// "drelm-gen engine library <version>\n<system info>\nworker pool: <n> threads\n".
std::string about_text(int worker_threads);

// "name\tdescription\n" per compute device of the tensor library.
std::string device_listing();

// Available RAM: MemAvailable of /proc/meminfo, else MemFree + Inactive, but no more than the
// process's own limits leave (sd_process_memory_headroom_bytes); -1 when unknown.
int64_t sd_available_ram_bytes();

// What the process's limits leave it: its address-space limit (RLIMIT_AS) less the address space
// it maps (VmSize), and its memory cgroup's limit (memory.max) less the cgroup's use, the smaller
// of the two; -1 when neither is limited.
int64_t sd_process_memory_headroom_bytes();
