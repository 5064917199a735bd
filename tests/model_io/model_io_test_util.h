// Helpers of the model-file tests: scratch folders, file writing, fixture paths, a small
// safetensors builder and decoding of stored elements.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace mio_test {

// SD_TEST_DATA_DIR has to be defined by the build as a string literal; the name is appended
// unchecked, so a misspelt fixture only shows up when the file is opened.
inline std::string data_path(const std::string& name) {
    return std::string(SD_TEST_DATA_DIR) + "/model_io/" + name;
}

// The file is parsed anew on each call, and nlohmann's parse throws when expected.json is missing
// or malformed, so a broken fixture stops the test instead of yielding an empty object.
inline nlohmann::json expected() {
    std::ifstream f(data_path("expected.json"));
    return nlohmann::json::parse(f);
}

// A fresh folder per test, removed afterwards.
class TempDir {
public:
    TempDir() {
        // GoogleTest returns null here outside a running test; the folder name then falls back to
        // "t_x".
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info ? info->test_suite_name() : "t") + "_" + (info ? info->name() : "x");
        // Names of parameterized tests contain '/', which would otherwise turn one folder name
        // into nested folders.
        for (char& c : name) {
            if (c == '/') c = '_';
        }
        // The process id keeps test processes running at the same time apart. Within one test the
        // path is the same each time, so a second TempDir must not be created while the first is
        // still in use: its constructor empties the shared folder.
        path_ = std::filesystem::temp_directory_path() / ("model_io_" + std::to_string(::getpid()) + "_" + name);
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        // The error_code overload reports failure without throwing; an exception leaving a
        // destructor would end the whole test program.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::string file(const std::string& name) const { return (path_ / name).string(); }
    std::string path() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

inline void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void write_text(const std::string& path, const std::string& text) {
    write_bytes(path, std::vector<uint8_t>(text.begin(), text.end()));
}

// A file that can't be opened reads as an empty vector, the same as an empty file.
inline std::vector<uint8_t> read_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Writes the lowest byte first whatever the host's byte order: 0x0102 becomes 02 01 followed by
// six zero bytes.
inline void put_u64(std::vector<uint8_t>& out, uint64_t v) {
    for (int i = 0; i < 8; i++) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; i++) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A safetensors file from a header text and a data section.
inline std::vector<uint8_t> safetensors_bytes(const std::string& header, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> out;
    // The prefix counts header bytes only. Neither it nor the offsets in the header are compared
    // with the data, which lets tests build files whose header and data disagree.
    put_u64(out, header.size());
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

inline float half_to_float(uint16_t h) {
    uint32_t sign = (h >> 15) & 1, exp = (h >> 10) & 0x1F, man = h & 0x3FF;
    float v;
    if (exp == 0) {
        // Zero and subnormals have no implicit leading bit: mantissa 1 gives 2^-24, mantissa 0
        // gives 0.
        v = std::ldexp(static_cast<float>(man), -24);
    } else if (exp == 31) {
        v = man ? NAN : INFINITY;
    } else {
        // Adds the implicit bit and scales in one step: 0x3C00 has exponent 15 and mantissa 0, so
        // 1024 * 2^(15-25) = 1.
        v = std::ldexp(static_cast<float>(man | 0x400), static_cast<int>(exp) - 25);
    }
    return sign ? -v : v;
}

// Decodes `count` stored elements of a fixture type name into doubles.
inline std::vector<double> decode(const std::string& type, const uint8_t* p, size_t count) {
    std::vector<double> out;
    for (size_t i = 0; i < count; i++) {
        if (type == "f32") {
            float f;
            // memcpy lets p have any alignment, which stored elements at arbitrary file offsets
            // need.
            std::memcpy(&f, p + 4 * i, 4);
            out.push_back(f);
        } else if (type == "f16") {
            uint16_t h;
            std::memcpy(&h, p + 2 * i, 2);
            out.push_back(half_to_float(h));
        } else if (type == "bf16") {
            uint16_t h;
            std::memcpy(&h, p + 2 * i, 2);
            // A bf16 value is the upper half of an f32: 0x3F80 becomes 0x3F800000, which is 1.0.
            uint32_t u = static_cast<uint32_t>(h) << 16;
            float f;
            std::memcpy(&f, &u, 4);
            out.push_back(f);
        } else if (type == "f64") {
            double d;
            std::memcpy(&d, p + 8 * i, 8);
            out.push_back(d);
        } else if (type == "i64") {
            int64_t v;
            std::memcpy(&v, p + 8 * i, 8);
            out.push_back(static_cast<double>(v));
        } else if (type == "i32") {
            int32_t v;
            std::memcpy(&v, p + 4 * i, 4);
            out.push_back(v);
        } else if (type == "i8") {
            out.push_back(static_cast<int8_t>(p[i]));
        } else if (type == "q8_0") {
            // Each block of 32 elements takes 34 bytes, a half-float scale and then 32 signed
            // bytes. Element 33 is in the block at p + 34, at byte 2 + 1 of it.
            const uint8_t* blk = p + (i / 32) * 34;
            uint16_t d;
            std::memcpy(&d, blk, 2);
            out.push_back(static_cast<double>(half_to_float(d) * static_cast<float>(static_cast<int8_t>(blk[2 + i % 32]))));
        } else {
            ADD_FAILURE() << "unknown fixture type " << type;
            return out;
        }
    }
    return out;
}

inline size_t stored_size(const std::string& type, size_t count) {
    if (type == "f32" || type == "i32") return 4 * count;
    if (type == "f16" || type == "bf16") return 2 * count;
    if (type == "f64" || type == "i64") return 8 * count;
    if (type == "i8") return count;
    // Counts whole blocks only, so 64 elements give 68 bytes; the division comes first on purpose
    // of rounding down to full blocks.
    if (type == "q8_0") return count / 32 * 34;
    return 0;
}

// The ASSERT leaves only this helper, not the calling test. Both sides are narrowed to float, so
// f64 and i64 values are compared with float precision.
inline void expect_values(const nlohmann::json& want, const std::vector<double>& got, const std::string& what) {
    ASSERT_EQ(want.size(), got.size()) << what;
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_FLOAT_EQ(static_cast<float>(want[i].get<double>()), static_cast<float>(got[i])) << what << " element " << i;
    }
}

}  // namespace mio_test
