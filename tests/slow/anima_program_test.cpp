// The engine program on a small Anima set at the kind's fixed widths: the network with one block
// and the adapter in the original file naming (no "net." level, 4-bit matrices), a one-layer Qwen3
// text model at the context width 1024 (4-bit, narrow MLP, every row of the published vocabulary),
// the standard 16-channel Wan autoencoder (tests/support/qwen_image_model_set.h). The prompt's T5
// target ids come from the built-in T5 vocabulary. The set loads as Anima and draws 64x64 in two
// steps; a prompt beyond the text encoder's token limit ends its job with an error before any
// step, and the engine goes on to draw the next job.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "model/diffusion/anima.h"
#include "support/block_test_util.h"
#include "support/engine_process.h"
#include "support/qwen_image_model_set.h"
#include "support/temp_dir.h"

namespace {

using nlohmann::json;
using sd1_set::TensorSpec;

std::vector<TensorSpec> anima_network_tensors() {
    Anima::AnimaConfig c;
    c.num_layers = 1;
    Anima::AnimaNet net(c);
    std::vector<TensorSpec> out;
    for (const auto& [name, ts] : bt::block_catalogue(net, "")) {
        TensorSpec t{name, std::vector<int64_t>(ts.ne, ts.ne + ts.n_dims), GGML_TYPE_F32};
        if (t.ne.size() >= 2) t.type = t.ne[0] % 32 == 0 ? GGML_TYPE_Q4_0 : GGML_TYPE_F16;
        out.push_back(t);
    }
    return out;
}

json anima_engine() {
    return {{"diffusion_model", qwen_set::cached_file("anima.gguf", anima_network_tensors())},
            {"llm", qwen_set::cached_file("anima-qwen3.gguf",
                                          qwen_set::llm_text_tensors(LLM::LLMArch::QWEN3, 1, 1024, 256,
                                                                     GGML_TYPE_Q4_0, GGML_TYPE_Q4_0))},
            {"vae", qwen_set::cached_wan_vae(false)},
            {"threads", 2}};
}

// The events of one job up to its last ("done", "error" or "stopped"); the kinds seen on the way
// are appended to seen.
json anima_job_end(sd_test::Engine& e, std::vector<std::string>& seen) {
    json ev;
    for (std::string l; !(l = e.line()).empty();) {
        ev                     = json::parse(l);
        const std::string kind = ev.value("ev", "");
        seen.push_back(kind);
        if (kind == "done" || kind == "error" || kind == "stopped") return ev;
    }
    return ev;
}

TEST(AnimaProgram, DrawsWithTheSmallSet) {
    const std::string out = (sd_test::temp_dir("anima-program") / "o.png").string();
    sd_test::Engine e({"--config", anima_engine().dump()});
    json job = sd_test::draw_job("a", out, 64, 64);
    job["prompt"] = "a (red:1.2) circle";
    e.write(job.dump() + "\n");
    sd_test::expect_drawn(e, "a", "Anima", out, 64, 64);

    // A prompt the text encoder does not take: an error, no step; the next job draws.
    std::string prompt;
    for (int i = 0; i < 5000; ++i) prompt += "cat ";
    json bad      = sd_test::draw_job("long", out, 64, 64);
    bad["prompt"] = prompt;
    e.write(bad.dump() + "\n");
    std::vector<std::string> seen;
    const json end = anima_job_end(e, seen);
    EXPECT_EQ(end.value("ev", ""), "error") << end.dump() << e.errors();
    EXPECT_EQ(end.value("id", ""), "long");
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "step"), 0);
    EXPECT_EQ(end.value("msg", ""), "nothing was drawn: the prompt is too long: 5001 tokens for the Anima language "
                                    "model, at most 4096 are encoded");

    e.write(sd_test::draw_job("b", out, 64, 64).dump() + "\n");
    sd_test::expect_drawn(e, "b", "", out, 64, 64);
    e.close_input();
    EXPECT_EQ(e.wait(), 0);
}

}  // namespace
