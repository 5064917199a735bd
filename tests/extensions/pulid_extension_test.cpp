// The PuLID extension: enabled by a configured weights file; per request it reads the "pulid_id"
// tensor of the request's GGUF file (F32, F16 and BF16 in file order, the shape bounds, other
// types, missing tensors, unreadable and truncated files, each a warning naming the file and no
// embedding), keeps the request's weight in every case, and hands both to Flux calls only.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "extensions/pulid_extension.h"
#include "ggml.h"
#include "gguf.h"
#include "pipeline/model_builders.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// A GGUF file of one tensor `name` of type `type` holding `values` (converted), extents `ne`.
void write_embedding(const fs::path& path, const std::string& name, ggml_type type, std::vector<int64_t> ne,
                     const std::vector<float>& values, bool with_other = false) {
    // Missing trailing extents become 1, since the product below and the 4-dimensional tensor read
    // all four: {6, 3} becomes {6, 3, 1, 1} and n is 18. The parameter is taken by value, so the
    // caller's vector keeps its length.
    ne.resize(4, 1);
    const int64_t n = ne[0] * ne[1] * ne[2] * ne[3];
    // The pool must hold both tensors' data as well as their headers, because the third field
    // (no_alloc) is false. At most two tensors are made, so the overhead of four leaves room for
    // alignment padding.
    ggml_context* ctx = ggml_init({ggml_row_size(type, n) + ggml_row_size(GGML_TYPE_F32, 64) + 4 * ggml_tensor_overhead(),
                                   nullptr, false});
    ggml_tensor* t = ggml_new_tensor(ctx, type, 4, ne.data());
    ggml_set_name(t, name.c_str());
    if (type == GGML_TYPE_F32) {
        std::copy(values.begin(), values.end(), static_cast<float*>(t->data));
    } else if (type == GGML_TYPE_F16) {
        ggml_fp32_to_fp16_row(values.data(), static_cast<ggml_fp16_t*>(t->data), n);
    } else if (type == GGML_TYPE_BF16) {
        ggml_fp32_to_bf16_row(values.data(), static_cast<ggml_bf16_t*>(t->data), n);
    } else {
        // Block types are converted row by row: n / ne[0] rows of ne[0] values, so ne[0] has to be
        // a multiple of the type's block size.
        ggml_quantize_chunk(type, values.data(), t->data, 0, n / ne[0], ne[0], nullptr);
    }
    gguf_context* g = gguf_init_empty();
    // The extra tensor is added first, which puts "pulid_id" at a non-zero offset in the data
    // section. A reader that ignored the tensor's own offset would return the 0.5 values instead.
    if (with_other) {
        ggml_tensor* o = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 64);
        ggml_set_name(o, "pulid_ca.0.norm1.weight");
        std::fill_n(static_cast<float*>(o->data), 64, 0.5f);
        gguf_add_tensor(g, o);
    }
    gguf_add_tensor(g, t);
    // The data is written along with the description (only_meta is false). The gguf context only
    // points at the tensor data, so ctx must stay alive until this call is done.
    ASSERT_TRUE(gguf_write_to_file(g, path.c_str(), false));
    gguf_free(g);
    ggml_free(ctx);
}

// Gives n values that rise from -7 in steps of `scale` and start again after 97: with 0.25, index
// 0 is -7.0, index 1 is -6.75 and index 96 is 17.0. Quarters in this range need at most seven
// significant bits, so half-precision formats hold them without rounding and the tests can compare
// with ==.
std::vector<float> ramp(int64_t n, float scale = 0.25f) {
    std::vector<float> v(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) v[static_cast<size_t>(i)] = scale * static_cast<float>(i % 97) - 7.0f;
    return v;
}

// Keeps the model configuration and an empty tensor table together for the init contexts built
// from them. All parameters except the PuLID path are zero or null.
struct Configured {
    explicit Configured(const char* weights_path) {
        sd_ctx_params_t p{};
        p.pulid_weights_path = weights_path;
        config               = std::make_unique<ModelConfig>(p);
    }
    // The result tells whether init went through, not whether the extension is on: it is true for
    // a null path too, so tests ask is_enabled() for that.
    bool init(PuLIDExtension& e) {
        GenerationExtensionInitContext c{*config, VERSION_FLUX, storage, false, nullptr, -1, {}, {}, {}};
        return e.init(c);
    }
    std::unique_ptr<ModelConfig> config;
    String2TensorStorage storage;
};

// prepare() with a request naming `path` (may be null) and `weight`.
bool prepare(PuLIDExtension& e, const char* path, float weight) {
    ConditionerParams cp;
    sd_pm_params_t pm{};
    sd_pulid_params_t pulid{path, weight};
    // The conditioner is null: preparing PuLID has to work without a text model. The request's
    // parts are locals of this helper, so tests read the outcome from the extension itself.
    GenerationExtensionRequest r{nullptr, cp, pm, pulid, 1, 20};
    return e.prepare(r);
}

// Only the path string decides: null and "" leave the extension off, any other text turns it on.
// The test creates no file at the named path, so init must succeed without one.
TEST(PulidExtension, EnabledByTheWeightsPath) {
    for (const char* path : {static_cast<const char*>(nullptr), "", "/models/pulid.safetensors"}) {
        PuLIDExtension e;
        Configured c(path);
        EXPECT_TRUE(c.init(e));
        EXPECT_EQ(e.is_enabled(), path != nullptr && *path != '\0');
        EXPECT_EQ(e.component(), ModelComponent::Pulid);
    }
    auto made = create_pulid_extension();
    ASSERT_NE(made, nullptr);
    EXPECT_FALSE(made->is_enabled());  // not initialised yet
}

// The build's list: PuLID in its slot after PhotoMaker's however often it is registered; the
// drawing context keeps the extension only when a PuLID weights file is configured.
TEST(PulidExtension, BuiltInListKeepsItOnlyWhenConfigured) {
    register_pulid_extension();
    register_pulid_extension();
    // A size of 2 after two registrations shows that the second call did not append another entry.
    // The check of index 1 then shows that the slot holds a callable factory.
    ASSERT_EQ(generation_extension_factories().size(), 2u);
    ASSERT_TRUE(generation_extension_factories()[1]);
    for (const char* path : {static_cast<const char*>(nullptr), "", "/models/pulid.safetensors"}) {
        Configured c(path);
        GenerationExtensionInitContext context{*c.config, VERSION_FLUX, c.storage, false, nullptr, -1, {}, {}, {}};
        std::vector<std::shared_ptr<GenerationExtension>> list = {std::make_shared<PuLIDExtension>()};
        // The call initialises the candidates and edits the list in place. Dropping an extension
        // that is not configured is no error, so the result is true for all three paths.
        ASSERT_TRUE(sd::model_builders::build_extension_runners(context, list));
        const bool configured = path != nullptr && *path != '\0';
        ASSERT_EQ(list.size(), configured ? 1u : 0u);
        if (configured) {
            EXPECT_NE(dynamic_cast<PuLIDExtension*>(list[0].get()), nullptr);
            EXPECT_TRUE(list[0]->is_enabled());
        }
    }
}

TEST(PulidExtension, ReadsTheEmbeddingInFileOrder) {
    const fs::path dir = sd_test::temp_dir("pulid-read");
    const std::vector<float> v = ramp(6 * 3);  // exact in F16 and BF16
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_BF16}) {
        SCOPED_TRACE(ggml_type_name(type));
        const fs::path file = dir / (std::string("id_") + ggml_type_name(type) + ".gguf");
        write_embedding(file, "pulid_id", type, {6, 3}, v, /*with_other=*/true);
        PuLIDExtension e;
        Configured c("/models/pulid.safetensors");
        c.init(e);
        // The capture has to exist before prepare() runs, or the message checked below would be
        // missed.
        LogCapture log;
        // False is no sign of failure here: loading succeeds and the result is the same as for an
        // unreadable file. Whether an embedding was found shows only in id_embedding.
        EXPECT_FALSE(prepare(e, file.c_str(), 0.8f));
        // The loaded tensor has a third extent of 1 after the file's two. The order of extents and
        // values stays as in the file, with no transposing.
        ASSERT_EQ(e.id_embedding.shape(), (std::vector<int64_t>{6, 3, 1}));
        EXPECT_EQ(e.id_embedding.values(), v);
        EXPECT_EQ(e.weight, 0.8f);
        EXPECT_TRUE(log.contains(std::string("PuLID id-embedding: loaded [6, 3] type=") + ggml_type_name(type) +
                                     " from '" + file.string() + "'",
                                 SD_LOG_INFO));
    }
    // F16 rounding is kept as stored.
    const fs::path f16 = dir / "round.gguf";
    // These values do not fit F16 exactly, so the expectation takes the same round trip: 3000.7
    // lies where F16 steps by 2 and comes back as 3000.
    write_embedding(f16, "pulid_id", GGML_TYPE_F16, {3, 1}, {0.1f, -1.0e-3f, 3000.7f});
    EXPECT_EQ(load_pulid_id_embedding(f16.string()).values(),
              (std::vector<float>{ggml_fp16_to_fp32(ggml_fp32_to_fp16(0.1f)), ggml_fp16_to_fp32(ggml_fp32_to_fp16(-1.0e-3f)),
                                  ggml_fp16_to_fp32(ggml_fp32_to_fp16(3000.7f))}));
    fs::remove_all(dir);
}

// The table brackets both limits: the first extent may be 1 to 65536, the second 1 to 1024, and
// further extents must be 1.
TEST(PulidExtension, ShapeBounds) {
    const fs::path dir = sd_test::temp_dir("pulid-shape");
    struct Case {
        std::vector<int64_t> ne;
        bool accepted;
    };
    const Case cases[] = {
        {{65536, 1}, true}, {{1, 1024}, true}, {{1, 1}, true},  {{65537, 1}, false},
        {{1, 1025}, false}, {{4, 0}, false},   {{4, 2, 2}, false}, {{4, 2, 1, 3}, false},
    };
    // The writer stores no trailing extent of 0: [4, 0] is written as [4, 2] and its second extent
    // patched in the tensor description ("pulid_id", 2 dimensions, 4, 2).
    auto zero_second_extent = [](const fs::path& file) {
        // Opening for both reading and writing without truncation lets the bytes be patched in
        // place, so the file keeps its length and its tensor data.
        std::fstream io(file, std::ios::in | std::ios::out | std::ios::binary);
        // These iterators read from the stream buffer and set no end-of-file state on the stream,
        // so the later seekp works without a clear().
        std::string bytes((std::istreambuf_iterator<char>(io)), std::istreambuf_iterator<char>());
        std::string pattern = "pulid_id";
        const uint32_t dims = 2;
        const uint64_t ne0 = 4, ne1 = 2;
        pattern.append(reinterpret_cast<const char*>(&dims), 4);
        pattern.append(reinterpret_cast<const char*>(&ne0), 8);
        // The search includes the old second extent, but `pattern` itself stops before it. The
        // write therefore lands 20 bytes after the start of the name (8 for the name, 4 for the
        // dimension count, 8 for the first extent), exactly on the value to replace.
        const size_t at = bytes.find(pattern + std::string(reinterpret_cast<const char*>(&ne1), 8));
        ASSERT_NE(at, std::string::npos);
        const uint64_t zero = 0;
        io.seekp(static_cast<std::streamoff>(at + pattern.size()));
        io.write(reinterpret_cast<const char*>(&zero), 8);
    };
    for (const Case& c : cases) {
        // The expected text names the first two extents only, so {4, 2, 2} is reported as [4, 2].
        // It is built from the case's own extents, which gives [4, 0] for the patched file.
        std::string what = "[";
        what.append(std::to_string(c.ne[0])).append(", ").append(std::to_string(c.ne[1])).append("]");
        const bool empty = c.ne[1] == 0;
        const std::vector<int64_t> ne = empty ? std::vector<int64_t>{c.ne[0], 2} : c.ne;
        int64_t n = 1;
        for (int64_t d : ne) n *= d;
        const fs::path file = dir / "id.gguf";
        write_embedding(file, "pulid_id", GGML_TYPE_F16, ne, std::vector<float>(static_cast<size_t>(n), 0.5f), true);
        if (empty) zero_second_extent(file);
        LogCapture log;
        const sd::Tensor<float> t = load_pulid_id_embedding(file.string());
        EXPECT_EQ(t.empty(), !c.accepted) << what;
        // Compared with the negated flag, so this also fails if an accepted shape logs the
        // warning.
        EXPECT_EQ(log.contains("PuLID id-embedding: implausible shape " + what + " in '" + file.string() + "'",
                               SD_LOG_WARN),
                  !c.accepted)
            << what;
        if (c.accepted) { EXPECT_EQ(t.shape(), (std::vector<int64_t>{c.ne[0], c.ne[1], 1})); }
    }
    fs::remove_all(dir);
}

TEST(PulidExtension, UnusableFilesAreWarningsAndTheWeightStays) {
    const fs::path dir = sd_test::temp_dir("pulid-bad");
    const fs::path other = dir / "other.gguf";
    write_embedding(other, "id_embedding", GGML_TYPE_F32, {4, 2}, ramp(8));
    const fs::path q8 = dir / "q8.gguf";
    // Q8_0 packs 32 values to a block, hence rows of 32 here instead of the 4 used elsewhere.
    write_embedding(q8, "pulid_id", GGML_TYPE_Q8_0, {32, 2}, ramp(64));
    const fs::path text = dir / "text.gguf";
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // file is read.
    std::ofstream(text) << "not a gguf file\n";
    const fs::path good = dir / "good.gguf";
    write_embedding(good, "pulid_id", GGML_TYPE_F32, {4, 2}, ramp(8));
    // The good file cut in its tensor data.
    const fs::path cut = dir / "cut.gguf";
    fs::copy_file(good, cut);
    // The tensor data is 4 * 2 floats, 32 bytes, so this removes the last two floats and leaves
    // the header whole. The loader must notice the short data and not return a partial embedding.
    fs::resize_file(cut, fs::file_size(good) - 8);
    const std::string missing = (dir / "missing.gguf").string();

    struct Case {
        std::string path;
        std::string warning;
    };
    const Case cases[] = {
        {other.string(), "PuLID id-embedding: no 'pulid_id' tensor in '" + other.string() + "'"},
        {q8.string(), "PuLID id-embedding: unsupported tensor type q8_0 in '" + q8.string() + "'"},
        {text.string(), "PuLID id-embedding: cannot read gguf '" + text.string() + "'"},
        {cut.string(), "PuLID id-embedding: cannot read gguf '" + cut.string() + "'"},
        {missing, "PuLID id-embedding: cannot read gguf '" + missing + "'"},
        {dir.string(), "PuLID id-embedding: cannot read gguf '" + dir.string() + "'"},
    };
    // One extension serves all cases, alternating bad and good files. An embedding left over from
    // the good request would show up as non-empty in the next bad one.
    PuLIDExtension e;
    Configured c("/models/pulid.safetensors");
    c.init(e);
    for (const Case& k : cases) {
        LogCapture log;
        EXPECT_FALSE(prepare(e, k.path.c_str(), 0.3f));
        EXPECT_TRUE(e.id_embedding.empty()) << k.path;
        EXPECT_EQ(e.weight, 0.3f);
        EXPECT_TRUE(log.contains(k.warning, SD_LOG_WARN)) << k.warning;
        // The next request with a good file works normally.
        EXPECT_FALSE(prepare(e, good.c_str(), 1.5f));
        EXPECT_EQ(e.id_embedding.values(), ramp(8));
        EXPECT_EQ(e.weight, 1.5f);
    }
    // No path: no embedding, no message, the request's weight.
    for (const char* none : {static_cast<const char*>(nullptr), ""}) {
        LogCapture log;
        prepare(e, none, 0.5f);
        EXPECT_TRUE(e.id_embedding.empty());
        EXPECT_EQ(e.weight, 0.5f);
        EXPECT_TRUE(log.lines().empty());
    }
    // Disabled: nothing is read.
    PuLIDExtension off;
    Configured none(nullptr);
    none.init(off);
    LogCapture log;
    // The file is the good one, so an empty embedding can only come from the extension being off.
    prepare(off, good.c_str(), 0.5f);
    EXPECT_TRUE(off.id_embedding.empty());
    EXPECT_TRUE(log.lines().empty());
    fs::remove_all(dir);
}

TEST(PulidExtension, HandsTheEmbeddingToFluxCallsOnly) {
    const fs::path dir  = sd_test::temp_dir("pulid-apply");
    const fs::path file = dir / "id.gguf";
    write_embedding(file, "pulid_id", GGML_TYPE_F32, {4, 2}, ramp(8));
    PuLIDExtension e;
    Configured c("/models/pulid.safetensors");
    c.init(e);
    const SDCondition cond;
    // The very pointer passed in comes back: PuLID does not replace the text condition.
    EXPECT_EQ(e.condition_for_step(3, &cond), &cond);

    // Without an embedding the Flux record keeps the model pass's defaults.
    prepare(e, nullptr, 0.7f);
    DiffusionParams p;
    p.extra = FluxExtra{};
    e.apply_to_diffusion_params(p, 1);
    // Weight and embedding are written together or not at all: the extension holds 0.7 now, yet
    // the record keeps 1.0.
    EXPECT_EQ(std::get<FluxExtra>(p.extra).pulid_id_embedding, nullptr);
    EXPECT_EQ(std::get<FluxExtra>(p.extra).pulid_weight, 1.0f);

    prepare(e, file.c_str(), 0.7f);
    const std::vector<int32_t> skip = {2};
    FluxExtra flux;
    flux.skip_layers = &skip;  // a skip-layer pass still gets the embedding
    p.extra          = flux;
    e.apply_to_diffusion_params(p, -2);
    // The record borrows the address of the extension's own member. The extension must outlive the
    // record's use, and a later prepare() or reset() changes what the pointer shows.
    EXPECT_EQ(std::get<FluxExtra>(p.extra).pulid_id_embedding, &e.id_embedding);
    EXPECT_EQ(std::get<FluxExtra>(p.extra).pulid_weight, 0.7f);
    EXPECT_EQ(std::get<FluxExtra>(p.extra).skip_layers, &skip);

    // Another family's record, or none, is left alone.
    p.extra = UNetExtra{};
    // The embedding is still loaded at this point, so the untouched record is due to its type
    // alone.
    e.apply_to_diffusion_params(p, 1);
    EXPECT_EQ(std::get<UNetExtra>(p.extra).ip_tokens, nullptr);
    p.extra = std::monostate{};
    // std::get<FluxExtra> would throw on this alternative, so the extension has to test which
    // record is held before writing.
    e.apply_to_diffusion_params(p, 1);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(p.extra));

    // reset drops the embedding and restores the weight.
    e.reset();
    EXPECT_TRUE(e.id_embedding.empty());
    EXPECT_EQ(e.weight, 1.0f);
    p.extra = FluxExtra{};
    e.apply_to_diffusion_params(p, 1);
    EXPECT_EQ(std::get<FluxExtra>(p.extra).pulid_id_embedding, nullptr);
    fs::remove_all(dir);
}

}  // namespace
