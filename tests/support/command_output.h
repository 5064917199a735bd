// What a shell command writes to its standard output (tests that ask a command-line peer).
#pragma once

#include <cstdio>
#include <string>

namespace sd_test {

inline std::string command_output(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

}  // namespace sd_test
