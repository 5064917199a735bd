// A machine with set values for tests; installs itself and uninstalls in its destructor.
#pragma once

#include "platform/machine.h"

namespace talvora::platform {

class FakeMachine : public Machine {
public:
    FakeMachine() { install_machine(this); }
    ~FakeMachine() override { install_machine(nullptr); }

    bool can_draw() const override { return draws; }
    std::optional<double> gpu_allocated() const override { return allocated; }
    double physical_memory() const override { return physical; }
    std::optional<int64_t> wired_limit_mb() const override { return wired_mb; }
    std::optional<uint64_t> free_bytes(const std::filesystem::path& path) const override {
        last_free_path = path;
        return free;
    }

    bool draws = true;
    std::optional<double> allocated;  // none: no check
    double physical = 32e9;
    std::optional<int64_t> wired_mb;
    std::optional<uint64_t> free;     // none: unknown
    mutable std::filesystem::path last_free_path;
};

}  // namespace talvora::platform
