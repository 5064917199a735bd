/*
 * Reports the computer's memory use and free disk space. Memory figures are read afresh from
 * /proc/meminfo at each call, and a missing entry gives no value or zero. machine() returns the
 * installed object if there is one, else a built-in one for Linux.
 */
#include "platform/machine.h"

#include <sys/statvfs.h>

#include <atomic>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace talvora::platform {

namespace {

// Values of /proc/meminfo in bytes, by name.
std::map<std::string, double> meminfo() {
    std::map<std::string, double> values;
    std::ifstream in("/proc/meminfo");
    std::string line;
    while (std::getline(in, line)) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::istringstream rest(line.substr(colon + 1));
        double kib = 0;
        // The kernel counts in units of 1024 bytes: an entry of 16000 kB is stored as 16384000.
        if (rest >> kib) values[line.substr(0, colon)] = kib * 1024.0;
    }
    return values;
}

// The engine draws on the processor, in ordinary memory: memory in use is what the kernel does not
// count as available.
class LinuxMachine : public Machine {
public:
    bool can_draw() const override { return true; }
    std::optional<double> gpu_allocated() const override {
        const auto m = meminfo();
        const auto total = m.find("MemTotal"), avail = m.find("MemAvailable");
        if (total == m.end() || avail == m.end()) return std::nullopt;
        return total->second > avail->second ? total->second - avail->second : 0.0;
    }
    double physical_memory() const override {
        const auto m = meminfo();
        const auto total = m.find("MemTotal");
        return total == m.end() ? 0.0 : total->second;
    }
    std::optional<int64_t> wired_limit_mb() const override { return std::nullopt; }
    std::optional<uint64_t> free_bytes(const std::filesystem::path& path) const override {
        struct statvfs st {};
        if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
        // Counts the blocks open to ordinary users, in units of f_frsize: 1000 blocks of 4096
        // bytes give 4096000. Both are widened before the product.
        return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
    }
};

std::atomic<Machine*> g_installed{nullptr};

}  // namespace

// The pointer is not owned, so the object must outlive its use; null brings back the built-in
// machine.
void install_machine(Machine* m) { g_installed = m; }

Machine& machine() {
    static LinuxMachine linux_machine;
    Machine* m = g_installed.load();
    return m ? *m : linux_machine;
}

}  // namespace talvora::platform
