// Block numbers read from tensor names: the reader's own rules, then every builder that counts its
// blocks from a file's names, each given a tiny file whose names carry block 999999999. Each builder
// runs in a child process so that its time and its peak resident memory (the child's own
// high-water mark, reset before the build) are its own: it must refuse the file with a sentence
// naming the tensor, within a second and 300 MB.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "model/common/block_numbers.h"
#include "model/diffusion/anima.h"
#include "model/diffusion/boogu.h"
#include "model/diffusion/ernie_image.h"
#include "model/diffusion/flux.h"
#include "model/diffusion/hunyuan_video.h"
#include "model/diffusion/ideogram4.h"
#include "model/diffusion/krea2.h"
#include "model/diffusion/lens.h"
#include "model/diffusion/lingbot_video.h"
#include "model/diffusion/llada_image.h"
#include "model/diffusion/ltxav.h"
#include "model/diffusion/ming_image.h"
#include "model/diffusion/minimax_h3.h"
#include "model/diffusion/minit2i.h"
#include "model/diffusion/mmdit.h"
#include "model/diffusion/pid.h"
#include "model/diffusion/pixart.h"
#include "model/diffusion/qwen_image.h"
#include "model/diffusion/qwen_image_2_1.h"
#include "model/diffusion/sensenova.h"
#include "model/diffusion/wan.h"
#include "model/diffusion/z_image.h"
#include "model/te/clip_vision.h"
#include "model/te/llada_image_te.h"
#include "model/te/llm.h"
#include "model/te/t5.h"
#include "model/upscaler/esrgan.h"
#include "model/upscaler/ltx_latent_upscaler.h"
#include "model_io/model_loader.h"
#include "pipeline/model_builders.h"
#include "support/temp_dir.h"

namespace {

TEST(BlockNumbers, ReadAgainstTheLimit) {
    struct Row {
        const char* name;
        size_t from;
        int64_t want;       // -2: refused
        const char* shown;  // the digits the refusal names
    };
    const Row rows[] = {
        {"blocks.0.w", 7, 0, ""},
        {"blocks.47.w", 7, 47, ""},
        {"blocks.007.w", 7, 7, ""},
        {"blocks.12", 7, 12, ""},
        {"blocks.x.w", 7, -1, ""},
        {"blocks.", 7, -1, ""},
        {"blocks.-3.w", 7, -1, ""},
        {"blocks.48.w", 7, -2, "48"},
        {"blocks.999999999.w", 7, -2, "999999999"},
        {"blocks.99999999999999999999999999999999.w", 7, -2, "99999999999999999999999999999999"},
        {"blocks.000000000000000000000000000047.w", 7, 47, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            EXPECT_EQ(read_block_number(row.name, row.from, "test block", 48), row.want);
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(row.want, -2);
            EXPECT_EQ(std::string(e.what()), std::string("tensor '") + row.name + "' names test block " + row.shown +
                                                 ", but the family has at most 48 test blocks");
        }
    }

}

String2TensorStorage catalogue(const std::vector<std::string>& names) {
    String2TensorStorage out;
    for (const std::string& n : names) {
        TensorStorage ts;
        ts.name        = n;
        out[ts.name]   = ts;
    }
    return out;
}

// Only "<key><digits>." after the prefix names a block; the count is the highest number plus one,
// and a number at the limit (however many digits) or, when asked, a gap below the highest is
// refused with a sentence naming a tensor.
TEST(BlockNumbers, CountsAndRefusals) {
    struct Row {
        std::vector<std::string> names;
        bool dense;
        int64_t count;  // -1: refused
        const char* message;
    };
    const Row rows[] = {
        {{}, false, 0, ""},
        {{"net.blocks.3.w", "net.blocks.1.w", "net.head.w", "other.blocks.40.w", "net.x.blocks.5.w"}, false, 6, ""},
        {{"net.blocks.0.w", "net.blocks.1.w", "net.blocks.1.b", "net.blocks.2.w"}, true, 3, ""},
        {{"net.blocks.2.w", "net.blocks.0.w", "net.blocks.1.w"}, true, 3, ""},
        {{"net.blocks.0.w", "net.blocks.007.w", "net.blocks.1.w", "net.blocks.2.w", "net.blocks.3.w",
          "net.blocks.4.w", "net.blocks.5.w", "net.blocks.6.w"},
         true, 8, ""},
        // No block number: passed over, never read as block 0.
        {{"net.blocks.x1.w", "net.blocks.1x.w", "net.blocks.1", "net.blocks.", "net.blocks..w", "net.blocks.-3.w"},
         false, 0, ""},
        {{"net.blocks.0.w", "net.blocks.2.w"}, false, 3, ""},
        {{"net.blocks.0.w", "net.blocks.2.w"}, true, -1,
         "tensor 'net.blocks.2.w' names test block 2, but the file has no tensor of test block 1"},
        {{"net.blocks.48.w"}, false, -1,
         "tensor 'net.blocks.48.w' names test block 48, but the family has at most 48 test blocks"},
        {{"net.blocks.18446744073709551617.w"}, false, -1,
         "tensor 'net.blocks.18446744073709551617.w' names test block 18446744073709551617, but the family has at "
         "most 48 test blocks"},
        {{"net.blocks.1234567890123456789012345.w"}, false, -1,
         "tensor 'net.blocks.1234567890123456789012345.w' names test block 1234567890123456789012345, but the family "
         "has at most 48 test blocks"},
        {{"net.blocks.000000000000000000000000000049.w"}, true, -1, "names test block 000000000000000000000000000049"},
        {{"net.blocks.000000000000000000000000000001.w", "net.blocks.0.w"}, true, 2, ""},
        {{"other.blocks.99999.w"}, false, 0, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.names.empty() ? std::string("nothing") : row.names.front());
        try {
            EXPECT_EQ(count_named_blocks(catalogue(row.names), {"net.", "blocks.", "test block", 48}, row.dense),
                      row.count);
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(row.count, -1) << e.what();
            EXPECT_NE(std::string(e.what()).find(row.message), std::string::npos) << e.what();
        }
    }
}

TEST(BlockNumbers, NumbersOfTheNamesThatCarryAPart) {
    const String2TensorStorage names = catalogue({"m.blocks.0.ffn.w", "m.blocks.3.ffn.experts.w1.weight",
                                                  "m.blocks.1.ffn.experts.w1.weight", "m.blocks.1.attn.w",
                                                  "m.blocks.5.attn.experts.w1x", "n.blocks.7.ffn.experts.w1.weight"});
    const BlockStack stack{"m.", "blocks.", "test block", 48};
    EXPECT_EQ(named_block_numbers(names, stack), (std::vector<int64_t>{0, 1, 3, 5}));
    EXPECT_EQ(named_block_numbers(names, stack, ".ffn.experts.w1"), (std::vector<int64_t>{1, 3}));
    EXPECT_EQ(named_block_numbers(names, stack, "experts.w1"), (std::vector<int64_t>{1, 3, 5}));
    // A number at the limit is refused even in a name without the part.
    EXPECT_THROW(named_block_numbers(catalogue({"m.blocks.48.w"}), stack, "experts"), std::runtime_error);
}

// A safetensors file of one-value tensors under the given names.
void write_tiny_safetensors(const std::string& path, const std::vector<std::string>& names) {
    nlohmann::json header = nlohmann::json::object();
    for (size_t i = 0; i < names.size(); ++i) {
        header[names[i]] = {{"dtype", "F32"}, {"shape", {1}}, {"data_offsets", {4 * i, 4 * i + 4}}};
    }
    const std::string text = header.dump();
    std::ofstream out(path, std::ios::binary);
    const uint64_t size = text.size();
    out.write(reinterpret_cast<const char*>(&size), 8);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    const std::string zeros(4 * names.size(), '\0');
    out.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
}

using Build = std::function<void(ggml_backend_t, const String2TensorStorage&)>;

struct Family {
    const char* what;
    std::string deep;                // the tensor that names block 999999999
    std::vector<std::string> other;  // the file's other tensors
    Build build;
};

const std::string dm = "model.diffusion_model.";

template <typename Runner, typename... Extra>
Build runner(const std::string& prefix, Extra... extra) {
    return [=](ggml_backend_t b, const String2TensorStorage& m) { Runner r(b, m, prefix, extra...); };
}

template <typename Runner, typename... Extra>
Build versioned(const std::string& prefix, SDVersion version, Extra... extra) {
    return [=](ggml_backend_t b, const String2TensorStorage& m) { Runner r(b, m, prefix, version, nullptr, extra...); };
}

std::vector<Family> families() {
    const std::string mdm = "model.diffusion_model";
    return {
        {"Qwen Image", dm + "transformer_blocks.999999999.img_mod.1.weight", {dm + "img_in.weight"},
         versioned<Qwen::QwenImageRunner>(mdm, VERSION_QWEN_IMAGE)},
        {"Qwen Image 2.1", dm + "transformer_blocks.999999999.img_mod.1.weight", {dm + "txt_in.text_norm.weight"},
         runner<Qwen::QwenImage21Runner>(mdm, nullptr)},
        {"LLaDA-Image", dm + "layers.999999999.attention.to_q.weight", {dm + "sigvq_embedder.1.weight"},
         runner<LLaDAImage::LLaDAImageRunner>(mdm, nullptr)},
        {"Ming-Image", dm + "layers.999999999.attention.to_q.weight", {dm + "cap_embedder.0.weight"},
         runner<MingImage::MingImageRunner>(mdm, nullptr)},
        {"Z-Image", dm + "layers.999999999.attention.qkv.weight", {dm + "cap_embedder.0.weight"},
         runner<ZImage::ZImageRunner>(mdm, nullptr)},
        {"LTX", dm + "transformer_blocks.999999999.attn1.to_q.weight", {dm + "audio_patchify_proj.weight"},
         runner<LTXV::LTXAVRunner>(mdm, nullptr)},
        {"LTX connector", dm + "video_embeddings_connector.transformer_1d_blocks.999999999.attn1.to_q.weight",
         {dm + "video_embeddings_connector.transformer_1d_blocks.0.attn1.to_q.weight"},
         runner<LTXV::LTXAVRunner>(mdm, nullptr)},
        {"Wan", dm + "blocks.999999999.self_attn.q.weight", {dm + "patch_embedding.weight"},
         versioned<WAN::WanRunner>(mdm, VERSION_WAN2)},
        {"Wan VACE", dm + "vace_blocks.999999999.self_attn.q.weight", {dm + "blocks.0.self_attn.q.weight"},
         versioned<WAN::WanRunner>(mdm, VERSION_WAN2)},
        {"LingBot", dm + "blocks.999999999.attn.to_q.weight", {dm + "patch_embedder.weight"},
         runner<LingBotVideo::LingBotVideoRunner>(mdm, nullptr, std::string())},
        {"MiniMax-H3", dm + "blocks.999999999.attn.qkv_proj.weight", {dm + "video_patch_proj.weight"},
         runner<MiniMaxH3::MiniMaxH3Runner>(mdm, nullptr)},
        {"Krea 2", dm + "blocks.999999999.attn.qkv.weight", {dm + "text_fusion.projector.weight"},
         runner<Krea2::Krea2Runner>(mdm, nullptr)},
        {"Anima", dm + "net.blocks.999999999.self_attn.q_proj.weight", {dm + "llm_adapter.blocks.0.cross_attn.q_proj.weight"},
         runner<Anima::AnimaRunner>(mdm, nullptr)},
        {"Boogu", dm + "single_stream_layers.999999999.attn.to_k.weight",
         {dm + "double_stream_layers.0.img_instruct_attn.processor.img_to_q.weight"},
         versioned<Boogu::BooguImageRunner>(mdm, VERSION_BOOGU_IMAGE)},
        {"ERNIE-Image", dm + "layers.999999999.adaLN_sa_ln.weight", {dm + "layers.0.adaLN_sa_ln.weight"},
         runner<ErnieImage::ErnieImageRunner>(mdm, nullptr)},
        {"Lens", dm + "transformer_blocks.999999999.attn.norm_q.weight", {dm + "proj_out.weight"},
         runner<Lens::LensRunner>(mdm, nullptr)},
        {"PiD", dm + "net.patch_blocks.999999999.mlp_x.w1.weight", {dm + "net.lq_proj.latent_proj.0.weight"},
         runner<Pid::PiDRunner>(mdm + ".net", nullptr, Pid::PiDConfig{})},
        {"MiniT2I", dm + "model.net.double_blocks.999999999.img_attn.qkv.weight", {dm + "model.net.img_embedder.proj1.weight"},
         runner<MiniT2I::MiniT2IRunner>(mdm + ".model.net", nullptr)},
        {"SenseNova", "language_model.model.layers.999999999.self_attn.q_proj_mot_gen.weight",
         {"language_model.model.layers.0.self_attn.q_proj_mot_gen.weight"}, runner<SenseNovaU1::SenseNovaU1Runner>("", nullptr)},
        {"Ideogram 4", dm + "layers.999999999.attn.to_q.weight", {dm + "embed_image_indicator.weight"},
         runner<Ideogram4::Ideogram4Runner>(mdm, nullptr, Ideogram4::Ideogram4Config{})},
        {"Flux", dm + "double_blocks.999999999.img_attn.qkv.weight", {dm + "img_in.weight"},
         versioned<Flux::FluxRunner>(mdm, VERSION_FLUX)},
        {"Flux single", dm + "single_blocks.999999999.linear1.weight", {dm + "double_blocks.0.img_attn.qkv.weight"},
         versioned<Flux::FluxRunner>(mdm, VERSION_FLUX)},
        {"SD3", dm + "joint_blocks.999999999.x_block.attn.qkv.weight", {dm + "joint_blocks.0.x_block.attn.qkv.weight"},
         runner<MMDiTRunner>(mdm, nullptr)},
        {"PixArt", dm + "blocks.999999999.attn.qkv.weight", {dm + "x_embedder.proj.weight"},
         runner<PixArt::PixArtRunner>(mdm, std::string(), nullptr)},
        {"Hunyuan Video", dm + "double_blocks.999999999.img_attn.qkv.weight",
         {dm + "txt_in.individual_token_refiner.blocks.0.adaLN_modulation.1.weight"},
         versioned<Hunyuan::HunyuanVideoRunner>(mdm, VERSION_HUNYUAN_VIDEO)},
        {"LLM text encoder", "text_encoders.llm.model.layers.999999999.self_attn.q_proj.weight",
         {"text_encoders.llm.model.embed_tokens.weight"},
         [](ggml_backend_t b, const String2TensorStorage& m) {
             LLM::LLMRunner r(LLM::LLMArch::QWEN2_5_VL, b, m, "text_encoders.llm", false, nullptr);
         }},
        {"LLM vision tower", "text_encoders.llm.visual.blocks.999999999.attn.qkv.weight",
         {"text_encoders.llm.model.layers.0.self_attn.q_proj.weight"},
         [](ggml_backend_t b, const String2TensorStorage& m) {
             LLM::LLMRunner r(LLM::LLMArch::QWEN2_5_VL, b, m, "text_encoders.llm", true, nullptr);
         }},
        {"T5", "text_encoders.t5xxl.transformer.encoder.block.999999999.layer.0.SelfAttention.q.weight",
         {"text_encoders.t5xxl.transformer.shared.weight"},
         [](ggml_backend_t b, const String2TensorStorage& m) {
             T5Runner r(b, nullptr, m, "text_encoders.t5xxl.transformer");
         }},
        {"CLIP text", "cond_stage_model.transformer.text_model.encoder.layers.999999999.mlp.fc1.weight",
         {"cond_stage_model.transformer.text_model.embeddings.token_embedding.weight"},
         [](ggml_backend_t, const String2TensorStorage& m) {
             sd::model_builders::detect_clip_text_config(m, "cond_stage_model.transformer.text_model", clip_text_config(VIT_L_14));
         }},
        {"CLIP vision", "cond_stage_model.transformer.vision_model.encoder.layers.999999999.mlp.fc1.weight",
         {"cond_stage_model.transformer.vision_model.embeddings.patch_embedding.weight"},
         [](ggml_backend_t b, const String2TensorStorage& m) { FrozenCLIPVisionEmbedder r(b, m, nullptr); }},
        {"LLaDA-Image query former", "queryformer.query_blocks.999999999.mlp.fc1.weight", {"queryformer.meta_queries"},
         runner<LLaDAImageTE::QueryFormerRunner>("queryformer", nullptr)},
        {"ESRGAN", "body.999999999.rdb1.conv1.weight", {"conv_first.weight"},
         [](ggml_backend_t b, const String2TensorStorage& m) { ESRGAN r(b, m, nullptr); }},
        {"LTX latent upsampler", "res_blocks.999999999.conv1.weight", {"initial_norm.weight"},
         runner<LTXVUpsampler::LatentUpsamplerRunner>("", nullptr)},
    };
}

uint64_t status_kb(const char* key) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(key, 0) == 0) return std::stoull(line.substr(std::string(key).size()));
    }
    return 0;
}

// What the child reports: the refusal's text (or "built"), its milliseconds and its peak kB.
struct Outcome {
    std::string text;
    int64_t ms     = -1;
    uint64_t hwm_kb = 0;
    bool ended     = false;
};

Outcome build_in_child(const Family& f, const std::string& path) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        // A builder that grows without bound fails here at 3 GiB instead of taking the machine.
        const rlimit cap{rlim_t{3} << 30, rlim_t{3} << 30};
        ::setrlimit(RLIMIT_AS, &cap);
        nlohmann::json report;
        try {
            ModelLoader loader;
            if (!loader.init_from_file(path)) throw std::runtime_error("the file was not read");
            ggml_backend_t backend = ggml_backend_cpu_init();
            // The peak from here on is the build's own.
            if (std::ofstream clear("/proc/self/clear_refs"); clear) clear << "5";
            const auto start = std::chrono::steady_clock::now();
            try {
                f.build(backend, loader.tensor_storage_map);
                report["text"] = "built";
            } catch (const std::exception& e) {
                report["text"] = e.what();
            }
            report["ms"] =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
            report["hwm"] = status_kb("VmHWM:");
            ggml_backend_free(backend);
        } catch (const std::exception& e) {
            report["text"] = std::string("outside the build: ") + e.what();
        }
        const std::string text = report.dump();
        [[maybe_unused]] const ssize_t n = ::write(fds[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    Outcome out;
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd p{fds[0], POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
        char chunk[4096];
        const ssize_t n = ::read(fds[0], chunk, sizeof(chunk));
        if (n <= 0) {
            out.ended = true;
            break;
        }
        text.append(chunk, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    if (!out.ended) ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    const nlohmann::json report = nlohmann::json::parse(text, nullptr, false);
    if (report.is_object()) {
        out.text   = report.value("text", "");
        out.ms     = report.value("ms", int64_t{-1});
        out.hwm_kb = report.value("hwm", uint64_t{0});
    }
    return out;
}

// 999999999 and a number of 25 digits, past what any integer type holds: every family refuses
// both with the one sentence, naming the tensor, the block kind and its limit.
TEST(BlockNumbers, EveryFamilyRefusesAHugeBlockNumber) {
    const auto dir = sd_test::temp_dir("block-numbers");
    int n          = 0;
    for (const std::string number : {"999999999", "1234567890123456789012345"}) {
        for (const Family& f : families()) {
            SCOPED_TRACE(std::string(f.what) + " " + number);
            const std::string path = (dir / ("f" + std::to_string(n++) + ".safetensors")).string();
            std::string deep       = f.deep;
            deep.replace(deep.find("999999999"), 9, number);
            std::vector<std::string> names = f.other;
            names.push_back(deep);
            write_tiny_safetensors(path, names);
            const Outcome got = build_in_child(f, path);
            ASSERT_TRUE(got.ended) << "no answer within 30 s";
            const std::regex sentence("^tensor '" + std::regex_replace(deep, std::regex(R"([.\[\]])"), R"(\$&)") +
                                      "' names (.+) " + number + ", but the (family|encoder) has at most [0-9]+ \\1s$");
            EXPECT_TRUE(std::regex_search(got.text, sentence)) << got.text;
            EXPECT_GE(got.ms, 0);
            EXPECT_LT(got.ms, 1000);
            EXPECT_GT(got.hwm_kb, 0u);
            EXPECT_LT(got.hwm_kb, 300u * 1024) << "peak resident kB";
        }
    }
}

}  // namespace
