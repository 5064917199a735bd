// Running a peer program of a test through the shell.
#pragma once

#include <array>
#include <cstdio>
#include <string>

namespace sd_test {

// Standard output of a shell command; "FAILED" and the exit status when it does not exit with 0.
inline std::string run_peer(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return "FAILED to start";
    std::array<char, 4096> buf{};
    size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
    const int status = ::pclose(pipe);
    if (status != 0) return "FAILED " + std::to_string(status) + ": " + out;
    return out;
}

}  // namespace sd_test
