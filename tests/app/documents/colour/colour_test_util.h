// Helpers of the colour tests: peer programs, files and float runs.
#pragma once

#include <gtest/gtest.h>
#include <lcms2.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "documents/colour/colour.h"
#include "shell/base/base64.h"
#include "support/run_peer.h"
#include "support/temp_dir.h"

namespace colour_test {

namespace fs = std::filesystem;
using talvora::Dict;

inline const std::string kPeer = SD_SOURCE_DIR "/tests/app/documents/colour/colour_peer.py";
inline const std::string kGenericCMYK = "/usr/share/color/icc/ghostscript/default_cmyk.icc";
inline const std::string kSRGB = "/usr/share/color/icc/colord/sRGB.icc";

inline std::string run(const std::string& command) { return sd_test::run_peer(command); }

inline std::string peer(const std::string& args) { return run("/usr/bin/python3 '" + kPeer + "' " + args + " 2>&1"); }

inline std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

inline void put(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

inline std::string get(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::string floats(const std::vector<float>& v) {
    std::string s(v.size() * 4, '\0');
    std::memcpy(s.data(), v.data(), s.size());
    return talvora::base64Encode(s);
}

inline std::vector<float> floatsOf(const Dict& reply) {
    const auto b = talvora::base64Decode(reply.at("pixels").get<std::string>());
    std::vector<float> v(b ? b->size() / 4 : 0);
    if (b) std::memcpy(v.data(), b->data(), v.size() * 4);
    return v;
}

inline std::string bytesOf(const Dict& reply, const char* key = "pixels") {
    return talvora::base64Decode(reply.at(key).get<std::string>()).value_or("");
}

// Largest difference of two byte strings of the same length (256 when the lengths differ).
inline int maxDiff(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return 256;
    int m = 0;
    for (size_t i = 0; i < a.size(); ++i)
        m = std::max(m, std::abs(int(static_cast<unsigned char>(a[i])) - int(static_cast<unsigned char>(b[i]))));
    return m;
}

// Share (0–1) of the samples of two byte strings that differ by at most `tolerance`.
inline double shareWithin(const std::string& a, const std::string& b, int tolerance) {
    if (a.size() != b.size() || a.empty()) return 0;
    size_t n = 0;
    for (size_t i = 0; i < a.size(); ++i)
        n += std::abs(int(static_cast<unsigned char>(a[i])) - int(static_cast<unsigned char>(b[i]))) <= tolerance;
    return double(n) / double(a.size());
}

// Test colours: a 16-step RGB cube plus dark greys, as raw RGB bytes of a kW × kH picture.
constexpr int kW = 64, kH = 66;
inline std::string testRGB() {
    std::string rgb;
    for (int r = 0; r < 16; ++r)
        for (int g = 0; g < 16; ++g)
            for (int b = 0; b < 16; ++b)
                for (int v : {r * 17, g * 17, b * 17}) rgb.push_back(char(v));
    for (int i = 0; i < kW * 2; ++i)
        for (int c = 0; c < 3; ++c) rgb.push_back(char(i / 4 + c));
    return rgb;
}

// A profile file written by LittleCMS: an sRGB-like RGB, a grey or a Lab profile, with a description.
inline void writeProfile(const fs::path& file, const char* description, const char* kind = "rgb",
                         cmsProfileClassSignature cls = cmsSigDisplayClass) {
    cmsHPROFILE h = nullptr;
    if (std::string(kind) == "gray") {
        cmsToneCurve* c = cmsBuildGamma(nullptr, 2.2);
        h = cmsCreateGrayProfile(cmsD50_xyY(), c);
        cmsFreeToneCurve(c);
    } else {
        h = cmsCreate_sRGBProfile();
    }
    cmsSetDeviceClass(h, cls);
    if (description) {
        cmsMLU* mlu = cmsMLUalloc(nullptr, 1);
        cmsMLUsetASCII(mlu, "en", "US", description);
        cmsWriteTag(h, cmsSigProfileDescriptionTag, mlu);
        cmsMLUfree(mlu);
    } else {
        cmsWriteTag(h, cmsSigProfileDescriptionTag, nullptr);
    }
    fs::create_directories(file.parent_path());
    cmsSaveProfileToFile(h, file.c_str());
    cmsCloseProfile(h);
}

}  // namespace colour_test
