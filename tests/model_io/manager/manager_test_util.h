// Helpers of the model-manager tests: a chain of linear layers (tanh(W x + b)) whose weights come
// from a small GGUF file through a ModelManager, with cut marks after every layer, its host
// reference, and catalogue records built in memory.
#pragma once

#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/graph/ggml_graph_cut.h"
#include "core/graph/ggml_runner.h"
#include "model_io/loader_test_util.h"
#include "model_io/manager/model_manager.h"
#include "model_io/writers/model_writers.h"
#include "support/graph_test_util.h"
#include "support/temp_dir.h"

namespace manager_test {

using graph_test::BackendPtr;
using graph_test::make_cpu_backend;
using graph_test::make_test_gpu_backend;
using graph_test::register_test_gpus;

// Deterministic weights of the chain, written once per test into a GGUF file.
struct ChainWeights {
    int layers = 0;
    int dim    = 0;
    // One flat array of dim * dim values per layer: input i of output o is at o * dim + i.
    std::vector<std::vector<float>> w;  // row o holds the weights of output o
    std::vector<std::vector<float>> b;

    // Values are drawn layer by layer, weights before biases, from a fixed seed. Two objects of
    // the same shape are therefore identical, and changing the order of the draws would change the
    // data.
    ChainWeights(int n_layers, int width) : layers(n_layers), dim(width) {
        uint32_t state = 4242;
        auto next      = [&state]() {
            // Unsigned arithmetic wraps modulo 2^32, which is well defined and gives the same
            // sequence on each platform.
            state = state * 1664525u + 1013904223u;
            // Dropping 8 bits leaves 24, which a float holds exactly. Dividing by 2^24 gives [0,
            // 1), and the shift makes it [-0.5, 0.5).
            return static_cast<float>(state >> 8) / 16777216.0f - 0.5f;
        };
        // Shrinking with the square root of the width keeps the sums from growing with it and
        // saturating tanh. For width 16 the scale is 0.5, so weights lie in [-0.25, 0.25).
        const float scale = 2.0f / std::sqrt(static_cast<float>(width));
        for (int l = 0; l < layers; ++l) {
            w.emplace_back(static_cast<size_t>(dim * dim));
            b.emplace_back(static_cast<size_t>(dim));
            for (float& v : w.back()) v = next() * scale;
            for (float& v : b.back()) v = next() * 0.2f;
        }
    }

    // The file writer and the runner's tensor map both take their names from here, so the two
    // cannot drift apart.
    static std::string weight_name(int l) { return "chain.layers." + std::to_string(l) + ".weight"; }
    static std::string bias_name(int l) { return "chain.layers." + std::to_string(l) + ".bias"; }

    // A GGUF file: its data is aligned, so every tensor can be memory-mapped.
    std::string write(const std::filesystem::path& dir) const {
        // Room for the data and 2 * layers headers, with one header's worth to spare for padding.
        // Three layers of width 16 need 3 * 272 * 4 = 3264 data bytes and 7 overheads.
        const size_t bytes = static_cast<size_t>(layers) * (dim * dim + dim) * sizeof(float) +
                             static_cast<size_t>(2 * layers + 1) * ggml_tensor_overhead();
        // The last value, no_alloc, is false: the tensors' data lives inside the context, so it
        // can be filled directly.
        ggml_init_params params{bytes, nullptr, false};
        ggml_context* ctx = ggml_init(params);
        std::vector<TensorWriteInfo> infos;
        for (int l = 0; l < layers; ++l) {
            ggml_tensor* wt = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, dim, dim);
            ggml_tensor* bt = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, dim);
            ggml_set_name(wt, weight_name(l).c_str());
            ggml_set_name(bt, bias_name(l).c_str());
            // ggml stores the innermost extent contiguously, so row o of the flat array is row o
            // of the tensor and no transpose is needed.
            std::memcpy(wt->data, w[l].data(), ggml_nbytes(wt));
            std::memcpy(bt->data, b[l].data(), ggml_nbytes(bt));
            for (ggml_tensor* t : {wt, bt}) {
                TensorWriteInfo info;
                info.n_dims = ggml_n_dims(t);
                for (int d = 0; d < 4; ++d) info.ne[d] = t->ne[d];
                // The record only points at the tensor, so the context must live until the file
                // has been written.
                info.tensor = t;
                infos.push_back(info);
            }
        }
        const std::string path = (dir / "chain.gguf").string();
        std::string err;
        EXPECT_TRUE(write_gguf_file(path, infos, &err)) << err;
        ggml_free(ctx);
        return path;
    }

    // Computes tanh(W x + b) for each of the batch vectors, layer after layer. The input must hold
    // dim * batch values.
    std::vector<float> reference(const std::vector<float>& input, int batch) const {
        std::vector<float> y = input;
        for (int l = 0; l < layers; ++l) {
            // A separate output is needed because each output value reads the whole input vector
            // of its batch entry.
            std::vector<float> out(y.size());
            for (int c = 0; c < batch; ++c) {
                for (int o = 0; o < dim; ++o) {
                    double acc = b[l][o];
                    for (int i = 0; i < dim; ++i) acc += double(w[l][o * dim + i]) * y[c * dim + i];
                    out[c * dim + o] = static_cast<float>(std::tanh(acc));
                }
            }
            y = std::move(out);
        }
        return y;
    }
};

// The chain as a runner whose parameter headers have no data until the manager provides it.
class ManagedChain : public GGMLRunner {
public:
    // Creates the headers in the runner's parameter context and a fixed sine input of dim * batch
    // values, so that repeated runs and other back ends see the same data.
    ManagedChain(ggml_backend_t backend, const std::shared_ptr<ModelManager>& manager, int layers, int dim, int batch)
        : GGMLRunner(backend, manager), manager_(manager), layers_(layers), dim_(dim), batch_(batch) {
        for (int i = 0; i < layers; ++i) {
            weights.push_back(ggml_new_tensor_2d(params_ctx, GGML_TYPE_F32, dim, dim));
            biases.push_back(ggml_new_tensor_1d(params_ctx, GGML_TYPE_F32, dim));
        }
        input.resize(static_cast<size_t>(dim * batch));
        for (size_t i = 0; i < input.size(); ++i) input[i] = std::sin(0.37f * static_cast<float>(i));
    }
    // The manager must not keep records of tensors that die with this runner.
    ~ManagedChain() override {
        // Ends the runner while the records still exist, since ending it evicts the staged copies;
        // only then are the records removed.
        runner_end();
        // If the manager is already gone there are no records to remove.
        if (auto manager = manager_.lock()) manager->unregister_param_tensors(all_params());
    }

    std::string describe() const override { return "chain"; }

    // Maps the names used in the file to this runner's headers; registering the map tells the
    // manager which data belongs to which tensor.
    ModelManager::TensorMap tensor_map() const {
        ModelManager::TensorMap map;
        for (int i = 0; i < layers_; ++i) {
            map[ChainWeights::weight_name(i)] = weights[i];
            map[ChainWeights::bias_name(i)]   = biases[i];
        }
        return map;
    }

    ggml_cgraph* build() {
        ggml_cgraph* gf = new_graph_custom(4096);
        ggml_tensor* x  = ggml_new_tensor_2d(compute_ctx, GGML_TYPE_F32, dim_, batch_);
        set_backend_tensor_data(x, input.data());
        for (int i = 0; i < layers_; ++i) {
            // ggml_mul_mat contracts the first extents, so the weight comes first and the result
            // is dim by batch. The one-dimensional bias is broadcast over the batch.
            x = ggml_tanh(compute_ctx, ggml_add(compute_ctx, ggml_mul_mat(compute_ctx, weights[i], x), biases[i]));
            // One mark per layer lets a budgeted run be split there: eight layers give eight
            // segments.
            sd::ggml_graph_cut::mark_graph_cut(x, "chain.layers." + std::to_string(i), "x");
        }
        ggml_build_forward_expand(gf, x);
        return gf;
    }

    // Passes a builder and not a finished graph, so compute decides when the graph is built.
    std::optional<sd::Tensor<float>> run(bool release_after = false) {
        return compute([this]() { return build(); }, 2, release_after);
    }

    std::vector<ggml_tensor*> all_params() const {
        std::vector<ggml_tensor*> all;
        for (int i = 0; i < layers_; ++i) {
            all.push_back(weights[i]);
            all.push_back(biases[i]);
        }
        return all;
    }

    int batch() const { return batch_; }

    // The headers belong to the parameter context; these pointers own nothing.
    std::vector<ggml_tensor*> weights;
    std::vector<ggml_tensor*> biases;
    std::vector<float> input;

private:
    // Weak, so that this member does not prolong the manager's life.
    std::weak_ptr<ModelManager> manager_;
    int layers_;
    int dim_;
    int batch_;
};

// Copies the data out, so results can be compared as vectors after the tensor is gone.
inline std::vector<float> values(const sd::Tensor<float>& t) { return std::vector<float>(t.data(), t.data() + t.numel()); }

// A catalogue record of an F32 tensor (extents innermost first).
inline TensorStorage record(const std::string& name, std::vector<int64_t> ne) {
    TensorStorage ts;
    ts.name   = name;
    ts.type   = GGML_TYPE_F32;
    ts.n_dims = static_cast<int32_t>(ne.size());
    // Extents past the given ones keep their defaults. For {16, 4}, ne[0] is 16, ne[1] is 4 and
    // n_dims is 2.
    for (size_t d = 0; d < ne.size(); ++d) ts.ne[d] = ne[d];
    return ts;
}

// Tensor headers without data, as runners' parameter contexts hold them.
class Headers {
public:
    Headers() {
        // With no_alloc set, the context has space for 256 headers and tensors start with a null
        // data pointer.
        ggml_init_params p{256 * ggml_tensor_overhead(), nullptr, true};
        ctx_ = ggml_init(p);
    }
    ~Headers() { ggml_free(ctx_); }
    // A copy would free the same context twice.
    Headers(const Headers&)            = delete;
    Headers& operator=(const Headers&) = delete;
    // The header lives as long as this object, so a manager that has it registered should be
    // destroyed first.
    ggml_tensor* make(std::vector<int64_t> ne, ggml_type type = GGML_TYPE_F32) {
        return ggml_new_tensor(ctx_, type, static_cast<int>(ne.size()), ne.data());
    }
    ggml_context* ctx() const { return ctx_; }

private:
    ggml_context* ctx_;
};

}  // namespace manager_test
