// The high-water mark of resident memory of this process and the processes it started, for checks that
// a piece of work stays within a memory bound. `reset_peak` starts a new measure from the memory in use
// now; `peak_tree_mb` adds this process's peak since then to the peaks of its live descendants, and
// `resident_tree_mb` gives what they hold now.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>

namespace sd_test {

// A "Vm…:" figure of one process's status in MB (0 when it is gone).
inline double process_status_mb(const std::string& pid, const std::string& key) {
    std::ifstream in("/proc/" + pid + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;
    return 0;
}

// VmHWM of one process in MB (0 when it is gone).
inline double process_peak_mb(const std::string& pid) { return process_status_mb(pid, "VmHWM"); }

inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// This process and its live descendants, by process id.
inline std::set<long> process_tree() {
    std::map<long, long> parent;
    if (DIR* d = ::opendir("/proc")) {
        while (const dirent* e = ::readdir(d)) {
            const long pid = std::strtol(e->d_name, nullptr, 10);
            if (pid <= 0) continue;
            std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
            std::string stat;
            std::getline(in, stat);
            const size_t close = stat.rfind(')');
            if (close == std::string::npos || close + 4 > stat.size()) continue;
            parent[pid] = std::strtol(stat.c_str() + close + 4, nullptr, 10);  // after ") S "
        }
        ::closedir(d);
    }
    std::set<long> tree{static_cast<long>(::getpid())};
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, ppid] : parent)
            if (tree.count(ppid) && tree.insert(pid).second) grew = true;
    }
    return tree;
}

inline double peak_tree_mb() {
    double mb = 0;
    for (long pid : process_tree()) mb += process_peak_mb(std::to_string(pid));
    return mb;
}

// The resident memory of the tree now (VmRSS), in MB.
inline double resident_tree_mb() {
    double mb = 0;
    for (long pid : process_tree()) mb += process_status_mb(std::to_string(pid), "VmRSS");
    return mb;
}

}  // namespace sd_test
