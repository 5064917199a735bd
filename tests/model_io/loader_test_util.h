// Helpers of the loader tests: small safetensors files built from tensor lists, log capture
// text for failure messages, file touching and host tensors in a tensor-library context.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "api/sd_api.h"
#include "ggml.h"
#include "model_io_test_util.h"
#include "support/log_capture.h"

namespace loader_test {

struct StTensor {
    std::string name;
    std::string dtype;           // safetensors dtype text
    std::vector<int64_t> shape;  // outermost first
    std::vector<uint8_t> bytes;
};

inline std::vector<uint8_t> f32_bytes(const std::vector<float>& v) {
    std::vector<uint8_t> out(v.size() * 4);
    std::memcpy(out.data(), v.data(), out.size());
    return out;
}

template <typename T>
std::vector<uint8_t> raw_bytes(const std::vector<T>& v) {
    std::vector<uint8_t> out(v.size() * sizeof(T));
    std::memcpy(out.data(), v.data(), out.size());
    return out;
}

inline std::vector<float> ramp(size_t n, float scale = 0.25f, float base = -1.0f) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; i++) v[i] = base + scale * static_cast<float>((i * 7919) % 97) / 8.0f;
    return v;
}

// A safetensors file; the header lists the tensors in the given order, data back to back. With
// `align` above 1 the header is padded with spaces so that the data starts at a multiple of it.
inline void write_safetensors(const std::string& path, const std::vector<StTensor>& tensors, size_t align = 1) {
    std::string header = "{";
    std::vector<uint8_t> data;
    for (size_t i = 0; i < tensors.size(); i++) {
        const auto& t = tensors[i];
        if (i) header += ",";
        header += "\"" + t.name + "\":{\"dtype\":\"" + t.dtype + "\",\"shape\":[";
        for (size_t d = 0; d < t.shape.size(); d++) {
            if (d) header += ",";
            header += std::to_string(t.shape[d]);
        }
        header += "],\"data_offsets\":[" + std::to_string(data.size()) + "," + std::to_string(data.size() + t.bytes.size()) + "]}";
        data.insert(data.end(), t.bytes.begin(), t.bytes.end());
    }
    header += "}";
    while (align > 1 && (8 + header.size()) % align != 0) header += ' ';
    mio_test::write_bytes(path, mio_test::safetensors_bytes(header, data));
}

inline StTensor f32_tensor(const std::string& name, std::vector<int64_t> shape, float base = 0.0f) {
    size_t n = 1;
    for (auto e : shape) n *= static_cast<size_t>(e);
    return {name, "F32", shape, f32_bytes(ramp(n, 0.25f, base))};
}

// Moves the last-write time forward so that the file counts as changed with the same size.
inline void touch(const std::string& path) {
    auto t = std::filesystem::last_write_time(path);
    std::filesystem::last_write_time(path, t + std::chrono::seconds(5));
}

// Every captured line with its level, for failure messages.
inline std::string joined(const LogCapture& logs) {
    std::string out;
    for (const auto& l : logs.lines()) out += std::to_string(static_cast<int>(l.level)) + ": " + l.text;
    return out;
}

// A context holding host tensors with their own data.
class HostTensors {
public:
    explicit HostTensors(size_t bytes = 64 << 20) {
        ggml_init_params p{bytes, nullptr, false};
        ctx_ = ggml_init(p);
    }
    ~HostTensors() { ggml_free(ctx_); }
    HostTensors(const HostTensors&)            = delete;
    HostTensors& operator=(const HostTensors&) = delete;
    ggml_tensor* make(ggml_type type, int n_dims, const int64_t* ne) {
        ggml_tensor* t = ggml_new_tensor(ctx_, type, n_dims, ne);
        std::memset(t->data, 0, ggml_nbytes(t));
        return t;
    }

private:
    ggml_context* ctx_;
};

}  // namespace loader_test
