// PuLID in whole text-to-image requests on the small Flux model file: a context given a PuLID
// weights file (the two cross-attention blocks of the small network, added to the diffusion
// model's tensors) keeps the extension and calls it per request and per network call. Without an
// embedding, with weight 0 or with an unusable file the picture is the plain model's bit for bit;
// with an embedding it changes, the same way on every request; a context without PuLID weights
// never reads the embedding file, and a model of another family reads it but never uses it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "api/sd_api.h"
#include "flux_model_files.h"
#include "support/draw_test_util.h"
#include "support/log_capture.h"
#include "support/sd1_model_set.h"
#include "support/temp_dir.h"

namespace {

struct Picture {
    bool ok = false;
    std::vector<uint8_t> bytes;
};

Picture draw(sd_ctx_t* ctx, const char* embedding, float weight) {
    sd_img_gen_params_t req;
    sd_img_gen_params_init(&req);
    req.prompt                          = "a red house";
    req.width                           = 64;
    req.height                          = 64;
    req.seed                            = 11;
    req.sample_params.sample_steps      = 2;
    req.pulid_params.id_embedding_path  = embedding;
    req.pulid_params.weight             = weight;
    sd_image_t* images = nullptr;
    int count          = 0;
    Picture p;
    p.ok = generate_image(ctx, &req, &images, &count) && count == 1;
    if (p.ok) p.bytes.assign(images[0].data, images[0].data + images[0].width * images[0].height * images[0].channel);
    free_sd_images(images, count);
    return p;
}

sd_ctx_t* open(const std::string& model, const std::string& pulid) {
    sd_ctx_params_t p = sd_test::small_context_params(model.c_str());
    p.pulid_weights_path = pulid.empty() ? nullptr : pulid.c_str();
    return new_sd_ctx(&p);
}

TEST(PulidGeneration, ExtensionChangesThePictureOnlyWithAnEmbedding) {
    const auto dir          = sd_test::temp_dir("pulid-generation");
    const std::string model = (dir / "flux.gguf").string();
    const std::string pulid = (dir / "pulid.gguf").string();
    const std::string id    = (dir / "id.gguf").string();
    const std::string bad   = (dir / "bad.gguf").string();

    std::vector<sd1_set::TensorSpec> specs = flux_files::flux_tensors();
    for (const auto& v : flux_files::flux_vae_tensors()) specs.push_back(v);
    for (const auto& v : flux_files::t5_tensors()) specs.push_back(v);
    ASSERT_TRUE(sd1_set::write_single_file(model, specs));
    // The PuLID file names its blocks below the diffusion model ("pulid_ca.0.to_q.weight", ...).
    std::vector<sd1_set::TensorSpec> blocks;
    const std::string head = "model.diffusion_model.pulid_ca.";
    for (auto t : flux_files::flux_tensors(true)) {
        if (t.name.compare(0, head.size(), head) != 0) continue;
        t.name = t.name.substr(std::string("model.diffusion_model.").size());
        blocks.push_back(t);
    }
    ASSERT_EQ(blocks.size(), 14u);  // two blocks of two norms (weight, bias) and three matrices
    ASSERT_TRUE(sd1_set::write_single_file(pulid, blocks, 3));
    ASSERT_TRUE(sd1_set::write_single_file(id, {{"pulid_id", {2048, 4}, GGML_TYPE_F16}}, 5));
    ASSERT_TRUE(sd1_set::write_single_file(bad, {{"id_embedding", {2048, 4}, GGML_TYPE_F16}}, 5));

    LogCapture log;
    sd_ctx_t* plain_ctx = open(model, "");
    ASSERT_NE(plain_ctx, nullptr);
    const Picture plain = draw(plain_ctx, nullptr, 1.0f);
    ASSERT_TRUE(plain.ok);
    // Without PuLID weights the extension is not kept: the embedding file is never read.
    const Picture unread = draw(plain_ctx, id.c_str(), 1.0f);
    EXPECT_EQ(unread.bytes, plain.bytes);
    EXPECT_FALSE(log.contains("PuLID id-embedding"));
    free_sd_ctx(plain_ctx);

    sd_ctx_t* ctx = open(model, pulid);
    ASSERT_NE(ctx, nullptr);
    EXPECT_TRUE(log.contains("loading PuLID weights from '" + pulid + "'", SD_LOG_INFO));

    EXPECT_EQ(draw(ctx, nullptr, 1.0f).bytes, plain.bytes);
    EXPECT_FALSE(log.contains("PuLID id-embedding"));

    log.clear();
    const Picture with = draw(ctx, id.c_str(), 1.0f);
    ASSERT_TRUE(with.ok);
    EXPECT_EQ(log.count("PuLID id-embedding: loaded [2048, 4] type=f16 from '" + id + "'", SD_LOG_INFO), 1);
    EXPECT_NE(with.bytes, plain.bytes);
    EXPECT_GE(log.count("flux executing"), 2);

    EXPECT_EQ(draw(ctx, id.c_str(), 0.0f).bytes, plain.bytes);

    log.clear();
    EXPECT_EQ(draw(ctx, bad.c_str(), 1.0f).bytes, plain.bytes);
    EXPECT_TRUE(log.contains("PuLID id-embedding: no 'pulid_id' tensor in '" + bad + "'", SD_LOG_WARN));

    EXPECT_EQ(draw(ctx, id.c_str(), 1.0f).bytes, with.bytes);
    free_sd_ctx(ctx);
    EXPECT_EQ(log.count("failed", SD_LOG_ERROR), 0);
    std::filesystem::remove_all(dir);
}

// PuLID weights configured for a model of another family: the embedding is read per request but
// never reaches the network, so the picture is the plain model's.
TEST(PulidGeneration, OtherFamiliesReadTheEmbeddingButNeverUseIt) {
    const auto dir          = sd_test::temp_dir("pulid-sd1");
    const std::string model = sd1_set::cached_single_file("sd1");
    const std::string pulid = (dir / "pulid.gguf").string();
    const std::string id    = (dir / "id.gguf").string();
    ASSERT_TRUE(sd1_set::write_single_file(pulid, {{"pulid_ca.0.norm1.weight", {2048}, GGML_TYPE_F32}}, 3));
    ASSERT_TRUE(sd1_set::write_single_file(id, {{"pulid_id", {2048, 4}, GGML_TYPE_F16}}, 5));

    sd_ctx_t* plain_ctx = open(model, "");
    ASSERT_NE(plain_ctx, nullptr);
    const Picture plain = draw(plain_ctx, nullptr, 1.0f);
    free_sd_ctx(plain_ctx);
    ASSERT_TRUE(plain.ok);

    sd_ctx_t* ctx = open(model, pulid);
    ASSERT_NE(ctx, nullptr);
    LogCapture log;
    const Picture with = draw(ctx, id.c_str(), 1.0f);
    free_sd_ctx(ctx);
    ASSERT_TRUE(with.ok);
    EXPECT_EQ(log.count("PuLID id-embedding: loaded [2048, 4] type=f16 from '" + id + "'", SD_LOG_INFO), 1);
    EXPECT_EQ(with.bytes, plain.bytes);
    std::filesystem::remove_all(dir);
}

}  // namespace
