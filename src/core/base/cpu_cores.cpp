/*
 * Works out how many compute threads suit this machine by counting distinct physical cores instead
 * of hardware threads. sd_get_num_physical_cores reads the CPU affinity mask and the kernel's text
 * files, hands the text to the parsers in sd::system_detail, and goes through three answers in
 * order: allowed performance cores, allowed physical cores, then a guess from the thread count. An
 * unreadable file becomes empty text and a failed affinity call an empty set, so each failure
 * leads on to the next answer and not to an error.
 */
#include "core/base/cpu_cores.h"

#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

namespace sd::system_detail {

int cores_from_hardware_threads(unsigned hardware_threads) {
    if (hardware_threads == 0) {
        return 4;
    }
    if (hardware_threads > 4) {
        return static_cast<int>(hardware_threads / 2);
    }
    return static_cast<int>(hardware_threads);
}

namespace {

std::string trim_blank(const std::string& s) {
    const char* ws = " \t\r\n";
    size_t b       = s.find_first_not_of(ws);
    if (b == std::string::npos) {
        return "";
    }
    size_t e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

// The whole text must be one number: "12" passes, while "12a", "-1" and "" fail and leave `out`
// untouched.
bool parse_nonneg(const std::string& s, long& out) {
    if (s.empty()) {
        return false;
    }
    char* end = nullptr;
    long v    = std::strtol(s.c_str(), &end, 10);
    if (end == s.c_str() || *end != '\0' || v < 0) {
        return false;
    }
    out = v;
    return true;
}

}  // namespace

int count_physical_cores(const std::string& cpuinfo, const std::set<int>& cpus) {
    std::set<std::pair<long, long>> cores;
    long processor = -1, package = 0, core = -1;
    // Closes one processor's record. Hardware threads of one core share the same pair, so the set
    // counts them once: four processors in package 0 with core ids 0, 0, 1, 1 give 2.
    auto flush     = [&]() {
        if (processor >= 0 && core >= 0 && (cpus.empty() || cpus.count(static_cast<int>(processor)))) {
            cores.insert({package, core});
        }
        processor = -1;
        package   = 0;
        core      = -1;
    };
    std::istringstream in(cpuinfo);
    std::string line;
    while (std::getline(in, line)) {
        size_t colon = line.find(':');
        if (colon == std::string::npos) {
            if (trim_blank(line).empty()) {
                flush();
            }
            continue;
        }
        std::string key = trim_blank(line.substr(0, colon));
        std::string val = trim_blank(line.substr(colon + 1));
        long v          = 0;
        if (key == "processor") {
            // A new processor line also ends the previous record, so records are kept apart even
            // without a blank line between them.
            flush();
            if (parse_nonneg(val, v)) {
                processor = v;
            }
        } else if (key == "physical id" && parse_nonneg(val, v)) {
            package = v;
        } else if (key == "core id" && parse_nonneg(val, v)) {
            core = v;
        }
    }
    // The last record may have no blank line after it.
    flush();
    return static_cast<int>(cores.size());
}

std::set<int> parse_cpu_list(const std::string& text) {
    std::set<int> out;
    std::stringstream in(trim_blank(text));
    std::string item;
    while (std::getline(in, item, ',')) {
        item       = trim_blank(item);
        size_t dash = item.find('-');
        long lo = 0, hi = 0;
        if (dash == std::string::npos) {
            if (!parse_nonneg(item, lo)) {
                return {};
            }
            // A single number is a range of one, so "0-2,5" yields 0, 1, 2 and 5.
            hi = lo;
        } else if (!parse_nonneg(item.substr(0, dash), lo) || !parse_nonneg(item.substr(dash + 1), hi) || hi < lo ||
                   hi - lo > 65536) {
            // One bad item discards the whole list, so callers never work with half of it. The
            // span limit keeps a garbled range from filling the set with a huge run of numbers.
            return {};
        }
        for (long c = lo; c <= hi; ++c) {
            out.insert(static_cast<int>(c));
        }
    }
    return out;
}

}  // namespace sd::system_detail

namespace {

std::string read_text_file(const char* path) {
    std::ifstream f(path);
    if (!f) {
        return "";
    }
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::set<int> affinity_cpus() {
    std::set<int> out;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        for (int c = 0; c < CPU_SETSIZE; ++c) {
            if (CPU_ISSET(c, &set)) {
                out.insert(c);
            }
        }
    }
    return out;
}

std::set<int> intersect(const std::set<int>& a, const std::set<int>& b) {
    // An empty `b` means no known restriction, not that nothing is allowed; this matches how
    // count_physical_cores treats an empty set.
    if (b.empty()) {
        return a;
    }
    std::set<int> out;
    for (int c : a) {
        if (b.count(c)) {
            out.insert(c);
        }
    }
    return out;
}

}  // namespace

int sd_get_num_physical_cores() {
    using namespace sd::system_detail;
    const std::set<int> allowed = affinity_cpus();
    const std::string cpuinfo   = read_text_file("/proc/cpuinfo");

    // Hybrid processors list their performance cores here.
    std::set<int> perf = parse_cpu_list(read_text_file("/sys/devices/cpu_core/cpus"));
    if (!perf.empty()) {
        std::set<int> usable = intersect(perf, allowed);
        if (!usable.empty()) {
            int n = count_physical_cores(cpuinfo, usable);
            if (n > 0) {
                return n;
            }
        }
    }

    // Reached when there is no performance core list, when none of its cores is allowed, or when
    // the text gives no core ids for them.
    int n = count_physical_cores(cpuinfo, allowed);
    if (n > 0) {
        return n;
    }

    // Without core ids only thread counts are left: 8 allowed processors give a guess of 4 cores.
    unsigned threads = static_cast<unsigned>(allowed.size());
    if (threads == 0) {
        long online = sysconf(_SC_NPROCESSORS_ONLN);
        threads     = online > 0 ? static_cast<unsigned>(online) : std::thread::hardware_concurrency();
    }
    return cores_from_hardware_threads(threads);
}
