// Small helpers of the layered-document tests.
#pragma once

#include "documents/layered/model.h"

#include <array>
#include <cstdio>
#include <initializer_list>
#include <string>

namespace talvora::PSD::test {

// Bytes written out one by one, as a format's table gives them.
inline Bytes hex(std::initializer_list<int> v) {
    Bytes out;
    for (int b : v) out.push_back(static_cast<uint8_t>(b));
    return out;
}

// Standard output of a shell command; "FAILED" and the exit status when it does not exit with 0.
inline std::string runPeer(const std::string& command) {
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

}  // namespace talvora::PSD::test
