/*
 * Turns seeds or explicit values into input tensors, computes a ggml graph on the CPU, and hands
 * the result back as a flat float vector that a test can compare with values loaded from a text
 * file. A GraphRunner owns the context, the back end and the allocator. Input tensors are declared
 * first, with their values held on the host side; the test then builds operations on ctx and
 * passes the final tensor to run(). Only there does tensor memory exist, so run() allocates,
 * uploads the inputs, computes and reads back in that order.
 */
#pragma once

// Helpers shared by the tensor-library tests: the deterministic input generator that the golden
// scripts in tools/ mirror, golden-file loading, and running a graph on the CPU back end.

#include "ggml.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace ggml_test {

// Values in [-1, 1), exactly representable as float (same as tools/gen_ggml_goldens.py).
inline std::vector<float> lcg(uint64_t seed, size_t n, float scale = 1.0f, float offset = 0.0f) {
    std::vector<float> out(n);
    uint64_t s = seed;
    for (size_t i = 0; i < n; i++) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        // The shift keeps the top 24 bits, so the value is a whole multiple of 2^-23 and the cast
        // to float loses nothing. Seed 0 first gives s = 1442695040888963407, whose top bits are
        // 1312123, hence about -0.8436. The seed itself is never emitted, and scale and offset are
        // applied in float.
        out[i] = (float) ((double) (s >> 40) / 16777216.0 * 2.0 - 1.0) * scale + offset;
    }
    return out;
}

// "name count v0 v1 ..." per line.
inline std::map<std::string, std::vector<float>> load_floats(const std::string & path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::map<std::string, std::vector<float>> out;
    std::string line;
    // Each line gets its own stream, so a wrong count cannot consume values from the next line.
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string name;
        size_t n = 0;
        ls >> name >> n;
        std::vector<float> v(n);
        for (size_t i = 0; i < n; i++) {
            double d;
            ls >> d;
            v[i] = (float) d;
        }
        // A name that occurs twice keeps the values of its last line.
        out[name] = v;
    }
    return out;
}

inline std::vector<uint8_t> from_hex(const std::string & hex) {
    std::vector<uint8_t> out(hex.size() / 2);
    // Two digits make one byte, so "0aff" gives 10 and 255. std::stoi throws when a pair does not
    // start with a hex digit.
    for (size_t i = 0; i < out.size(); i++) out[i] = (uint8_t) std::stoi(hex.substr(2 * i, 2), nullptr, 16);
    return out;
}

// A no_alloc context plus a CPU back end; tensors are allocated by the graph allocator.
struct GraphRunner {
    ggml_context * ctx = nullptr;
    ggml_backend_t backend = nullptr;
    ggml_gallocr_t galloc = nullptr;
    // Values wait here because the tensors, owned by ctx, have no data until run() allocates the
    // graph.
    std::vector<std::pair<ggml_tensor *, std::vector<float>>> inputs;

    GraphRunner() {
        // Room for 256 tensor headers and three default-size graphs, without tensor data. Every
        // operation or view a test adds takes a header, and each run() takes a graph.
        ggml_init_params p = {ggml_tensor_overhead() * 256 + 3 * ggml_graph_overhead(), nullptr, true};
        ctx = ggml_init(p);
        backend = ggml_backend_cpu_init();
    }
    ~GraphRunner() {
        ggml_gallocr_free(galloc);
        ggml_backend_free(backend);
        ggml_free(ctx);
    }
    GraphRunner(const GraphRunner &) = delete;
    GraphRunner & operator=(const GraphRunner &) = delete;

    // F32 input filled from the generator.
    ggml_tensor * input(std::vector<int64_t> ne, uint64_t seed, float scale = 1.0f, float offset = 0.0f,
                        ggml_type type = GGML_TYPE_F32) {
        while (ne.size() < 4) ne.push_back(1);
        ggml_tensor * t = ggml_new_tensor(ctx, type, 4, ne.data());
        ggml_set_input(t);
        inputs.push_back({t, lcg(seed, (size_t) ggml_nelements(t), scale, offset)});
        return t;
    }

    ggml_tensor * input_values(ggml_type type, std::vector<int64_t> ne, std::vector<float> values) {
        while (ne.size() < 4) ne.push_back(1);
        ggml_tensor * t = ggml_new_tensor(ctx, type, 4, ne.data());
        ggml_set_input(t);
        inputs.push_back({t, values});
        return t;
    }

    // Builds, allocates and computes the graph of out with n_threads; returns out as floats.
    std::vector<float> run(ggml_tensor * out, int n_threads) {
        // The flag must be set before allocation: it stops the allocator from reusing the result's
        // memory for another node.
        ggml_set_output(out);
        ggml_cgraph * gf = ggml_new_graph(ctx);
        ggml_build_forward_expand(gf, out);
        if (!galloc) galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend));
        if (!ggml_gallocr_alloc_graph(galloc, gf)) throw std::runtime_error("allocation failed");
        // All registered inputs are uploaded, so each must be reachable from out to have been
        // given memory.
        for (auto & [t, v] : inputs) {
            std::vector<uint8_t> raw(ggml_nbytes(t));
            const size_t es = ggml_type_size(t->type);
            // Elements are packed at i * es, which fits because ggml_new_tensor lays them out
            // contiguously, ne[0] fastest. I32 values truncate towards zero, so 2.7 becomes 2.
            for (size_t i = 0; i < v.size(); i++) {
                if (t->type == GGML_TYPE_F32) memcpy(raw.data() + i * es, &v[i], 4);
                else if (t->type == GGML_TYPE_F16) { ggml_fp16_t h = ggml_fp32_to_fp16(v[i]); memcpy(raw.data() + i * es, &h, 2); }
                else if (t->type == GGML_TYPE_I32) { int32_t x = (int32_t) v[i]; memcpy(raw.data() + i * es, &x, 4); }
                else throw std::runtime_error("unsupported input type");
            }
            ggml_backend_tensor_set(t, raw.data(), 0, raw.size());
        }
        ggml_backend_cpu_set_n_threads(backend, n_threads);
        if (ggml_backend_graph_compute(backend, gf) != GGML_STATUS_SUCCESS) throw std::runtime_error("compute failed");
        return read_f32(out);
    }

    static std::vector<float> read_f32(const ggml_tensor * t) {
        std::vector<float> out((size_t) ggml_nelements(t));
        std::vector<uint8_t> raw(ggml_nbytes(t));
        ggml_backend_tensor_get(t, raw.data(), 0, raw.size());
        size_t k = 0;
        for (int64_t i3 = 0; i3 < t->ne[3]; i3++)
            for (int64_t i2 = 0; i2 < t->ne[2]; i2++)
                for (int64_t i1 = 0; i1 < t->ne[1]; i1++)
                    for (int64_t i0 = 0; i0 < t->ne[0]; i0++) {
                        // Walking the strides returns elements in logical order even for a
                        // permuted result. A transposed F32 tensor with ne {3, 2} and nb {8, 4}
                        // has its second output value at byte 8, not 4.
                        const uint8_t * p = raw.data() + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
                        float v;
                        switch (t->type) {
                            case GGML_TYPE_F32: memcpy(&v, p, 4); break;
                            case GGML_TYPE_F16: { ggml_fp16_t h; memcpy(&h, p, 2); v = ggml_fp16_to_fp32(h); break; }
                            case GGML_TYPE_BF16: { ggml_bf16_t h; memcpy(&h, p, 2); v = ggml_bf16_to_fp32(h); break; }
                            // Integers beyond 2^24 in magnitude may round here: 16777217 reads
                            // back as 16777216.
                            case GGML_TYPE_I32: { int32_t x; memcpy(&x, p, 4); v = (float) x; break; }
                            default: throw std::runtime_error("unsupported output type");
                        }
                        out[k++] = v;
                    }
        return out;
    }
};

} // namespace ggml_test
