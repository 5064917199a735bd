// The engine program on a one-layer SenseNova U1.5 file at the model width its pixel decoder
// requires (4096; 32 query and 8 key/value heads, feed-forward 12288, the published picture
// embedding): it loads as "SenseNova U1.5" (the built-in Qwen2 tokenizer, the identity
// autoencoder) and draws 64x64 in two guided steps (positive and negative prompt prefixes); a
// 40x40 request is drawn at the aligned 64x64; a prompt over the 12288-token limit ends the job
// before sampling with the conditioner's refusal, and the engine keeps serving. The token table
// reaches the tokenizer's last special id and is stored as 4-bit blocks of tiled rows, the layer
// weights as 4-bit blocks, the convolutions in F16.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "conditioning/sensenova_conditioner.h"
#include "model/diffusion/sensenova.h"
#include "model_io/writers/model_writers.h"
#include "support/engine_process.h"
#include "support/sd1_model_set.h"
#include "support/temp_dir.h"

namespace {

using nlohmann::json;

const std::string kTokenTable = "language_model.model.embed_tokens.weight";
constexpr int64_t kWidth      = 4096;
constexpr int64_t kVocab      = 151936;

bool write_sensenova_set(const std::string& path) {
    SenseNovaU1::SenseNovaU1Config c;
    c.num_layers      = 1;
    c.has_noise_scale = true;
    SenseNovaU1::SenseNovaU1Model model(c);
    std::vector<sd1_set::TensorSpec> specs;
    for (auto t : sd1_set::block_tensor_specs(model, "", GGML_TYPE_Q4_0)) {
        if (t.name == kTokenTable) continue;
        if (t.ne.size() == 4) t.type = GGML_TYPE_F16;
        specs.push_back(t);
    }
    sd1_set::TensorBatch batch(sd1_set::TensorBatch::bytes_for(specs));
    std::vector<TensorWriteInfo> infos;
    for (const auto& s : specs) infos.push_back(batch.add(s.name, s, s.ne, 1));

    const size_t row_bytes = ggml_row_size(GGML_TYPE_Q4_0, kWidth);
    ggml_context* ctx      = ggml_init({row_bytes * kVocab + ggml_tensor_overhead() + 1024, nullptr, false});
    infos.push_back(sd1_set::tiled_q4_table(ctx, kTokenTable, kWidth, kVocab, 509, 7));
    std::string err;
    const bool ok = write_gguf_file(path, infos, &err);
    EXPECT_TRUE(ok) << err;
    ggml_free(ctx);
    return ok;
}

// The job's last event after its start and steps (and the load events of a first job).
json finish(sd_test::Engine& e) {
    json ev;
    for (std::string l; !(l = e.line()).empty();) {
        ev = json::parse(l);
        const std::string kind = ev.value("ev", "");
        if (kind != "load" && kind != "start" && kind != "step" && kind != "work" && kind != "ready") break;
    }
    return ev;
}

TEST(SenseNovaDraw, OneLayerFileDrawsThroughTheEngineProgram) {
    const auto dir = sd_test::temp_dir("sensenova-draw");
    const sd_test::RemovedAtExit cleanup{dir};  // the set is some 650 MB
    const std::string model = (dir / "sensenova.gguf").string();
    ASSERT_TRUE(write_sensenova_set(model));

    sd_test::Engine e({"--config", json({{"model", model}, {"threads", 4}, {"verbose", true}}).dump()});
    const std::string out = (dir / "o.png").string();
    e.write(sd_test::draw_job("s", out, 64, 64).dump() + "\n");
    ASSERT_NO_FATAL_FAILURE(sd_test::expect_drawn(e, "s", "SenseNova U1.5", out, 64, 64));
    // The guided run computed two prefixes once each: the full query of the prompt and the short
    // query of the negative prompt.
    SenseNovaU1Conditioner conditioner;
    ConditionerParams prompt, negative;
    prompt.text   = "a red circle";
    negative.text = "blurry";
    const int64_t full_ids  = SenseNovaU1Conditioner::encode_query(conditioner, prompt, false).extra5.numel();
    const int64_t short_ids = SenseNovaU1Conditioner::encode_query(conditioner, negative, true).extra5.numel();
    const std::string log   = e.errors();
    for (int64_t n : {full_ids, short_ids}) {
        const std::string line = "computing the prompt prefix of " + std::to_string(n) + " tokens";
        size_t count = 0;
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
        EXPECT_EQ(count, 1u) << line << "\n" << log;
    }

    // A prompt beyond the token limit: refused before any step, the engine still serves.
    std::string long_prompt;
    for (int i = 0; i < 12300; ++i) long_prompt += "<img>";
    json refused      = sd_test::draw_job("long", (dir / "long.png").string(), 64, 64);
    refused["prompt"] = long_prompt;
    e.write(refused.dump() + "\n");
    const json ev = finish(e);
    EXPECT_EQ(ev.value("ev", ""), "error") << ev.dump();
    EXPECT_EQ(ev.value("id", ""), "long");
    EXPECT_FALSE(std::filesystem::exists(dir / "long.png"));
    e.errors();  // drained so that the program never waits on a full error pipe
    // The system block and the markers add 251 ids to the 12300 of the prompt.
    EXPECT_EQ(ev.value("msg", ""), "nothing was drawn: SenseNova U1.5 prompt token count 12551 is outside [1, 12288]");

    // Sides that are not multiples of 32 are aligned up before sampling.
    const std::string odd = (dir / "odd.png").string();
    e.write(sd_test::draw_job("odd", odd, 40, 40).dump() + "\n");
    ASSERT_NO_FATAL_FAILURE(sd_test::expect_drawn(e, "odd", "", odd, 64, 64));
    e.close_input();
    EXPECT_EQ(e.wait(), 0);
}

}  // namespace
