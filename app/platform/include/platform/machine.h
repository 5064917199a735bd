// Facts about the machine that the engine driver and the model installs weigh: memory the drawing
// engine can use, memory in use, free disk space. The Linux implementation reads /proc/meminfo and
// statvfs; tests install a fake with set values.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace talvora::platform {

class Machine {
public:
    virtual ~Machine() = default;
    // Whether the drawing engine can run on this processor at all.
    virtual bool can_draw() const = 0;
    // Bytes of the memory the engine draws in that are in use now; none when unknown.
    virtual std::optional<double> gpu_allocated() const = 0;
    // Physical memory in bytes.
    virtual double physical_memory() const = 0;
    // A fixed limit, in MiB, on the memory the engine may wire for drawing; none when there is none.
    virtual std::optional<int64_t> wired_limit_mb() const = 0;
    // Bytes available to an ordinary user on the volume of `path`; none when it cannot be had.
    virtual std::optional<uint64_t> free_bytes(const std::filesystem::path& path) const = 0;
};

// The installed machine; the Linux one unless a test installed another (nullptr restores it).
void install_machine(Machine* machine);
Machine& machine();

}  // namespace talvora::platform
