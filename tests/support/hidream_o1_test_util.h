// Test helpers for HiDream O1: the reduced configuration of tools/gen_hidream_o1_goldens.py, its
// golden records, and runners filled with the LLM goldens' rule (convolution kernels of the patch
// embedding rounded to 16-bit floats, as the script stores them).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/diffusion/hidream_o1.h"
#include "support/clip_test_util.h"
#include "support/graph_test_util.h"
#include "support/llm_test_util.h"

namespace hidream_test {

inline LLM::LLMConfig reduced_config() {
    LLM::LLMConfig c      = HiDreamO1::hidream_o1_config();
    c.num_layers          = 2;
    c.hidden_size         = 64;
    c.intermediate_size   = 96;
    c.num_heads           = 2;
    c.num_kv_heads        = 1;
    c.vocab_size          = 300;
    c.vision.depth        = 1;
    c.vision.hidden_size  = 32;
    c.vision.intermediate_size = 48;
    c.vision.num_heads    = 2;
    c.vision.out_hidden_size = 64;
    c.vision.num_position_embeddings = 16;
    return c;
}

inline std::vector<float> fill_values(const std::string& name, const std::vector<int64_t>& ne) {
    std::vector<float> v = llm_test::weight_values(name, ne);
    if (ne.size() >= 2 && name.find("patch_embed.proj") != std::string::npos) {
        for (float& x : v) x = ggml_fp16_to_fp32(ggml_fp32_to_fp16(x));
    }
    return v;
}

inline const llm_test::Records& records() {
    static const llm_test::Records r = load_golden_records<double>("hidream_o1/network.txt");
    return r;
}

inline const std::vector<double>& record(const std::string& name) { return golden_record(records(), name); }
inline std::vector<float> floats(const std::string& name) { return llm_test::as_float(record(name)); }
inline std::vector<int> ints(const std::string& name) { return llm_test::as_int(record(name)); }

// A runner of the reduced configuration on its own CPU back end, parameters filled.
template <typename Runner>
struct Filled {
    template <typename Collect>
    Filled(const std::string& prefix, Collect&& collect, const LLM::LLMConfig& config = reduced_config())
        : backend(graph_test::make_cpu_backend()),
          manager(std::make_shared<graph_test::RecordingManager>()),
          runner(std::make_shared<Runner>(backend.get(), String2TensorStorage{}, prefix, manager, config)) {
        collect(*runner, tensors);
        params.reset(clip_test::fill_runner(*runner, tensors, manager.get(), fill_values));
    }
    graph_test::BackendPtr backend;
    std::shared_ptr<graph_test::RecordingManager> manager;
    std::shared_ptr<Runner> runner;
    std::map<std::string, ggml_tensor*> tensors;
    clip_test::BufferPtr params;
};

// vocab: the token rows (300 in the goldens; the Qwen2 vocabulary for prompts of the conditioner).
struct FilledNetwork : Filled<HiDreamO1::HiDreamO1Runner> {
    explicit FilledNetwork(int64_t vocab = 300)
        : Filled(
              "model",
              [](HiDreamO1::HiDreamO1Runner& r, std::map<std::string, ggml_tensor*>& t) {
                  r.collect_param_tensors(t, "model");
              },
              with_vocab(vocab)) {}
    static LLM::LLMConfig with_vocab(int64_t vocab) {
        LLM::LLMConfig c = reduced_config();
        c.vocab_size     = vocab;
        return c;
    }
};

struct FilledVision : Filled<HiDreamO1::HiDreamO1VisionRunner> {
    FilledVision()
        : Filled("model.visual", [](HiDreamO1::HiDreamO1VisionRunner& r, std::map<std::string, ggml_tensor*>& t) {
              r.get_param_tensors(t);
          }) {}
};

}  // namespace hidream_test
