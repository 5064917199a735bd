/*
 * Turns a GGUF file named by a request into a float tensor and lends it to Flux diffusion calls.
 * init() decides from the model configuration whether the extension is on; prepare() then drops
 * the previous request's embedding and loads the next, and apply_to_diffusion_params() puts a
 * pointer to it into the Flux records it is given. An unusable file yields an empty tensor, which
 * turns that last step into a no-op.
 */
#include "extensions/pulid_extension.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "core/base/log.h"
#include "gguf.h"

namespace {

constexpr uint64_t kMaxWidth  = 65536;
constexpr uint64_t kMaxTokens = 1024;

// Frees the context on each return path of the loader, the early ones included.
struct GgufHandle {
    gguf_context* ctx = nullptr;
    ~GgufHandle() {
        if (ctx != nullptr) gguf_free(ctx);
    }
};

struct FileHandle {
    FILE* f = nullptr;
    ~FileHandle() {
        if (f != nullptr) std::fclose(f);
    }
};

}  // namespace

sd::Tensor<float> load_pulid_id_embedding(const std::string& path) {
    const char* p = path.c_str();
    // Metadata only: the file may hold other (large) tensors, which are never read.
    GgufHandle g;
    g.ctx = gguf_init_from_file(p, {true, nullptr});
    if (g.ctx == nullptr) {
        LOG_WARN("PuLID id-embedding: cannot read gguf '%s'", p);
        return {};
    }
    const int64_t id = gguf_find_tensor(g.ctx, "pulid_id");
    if (id < 0) {
        LOG_WARN("PuLID id-embedding: no 'pulid_id' tensor in '%s'", p);
        return {};
    }
    const int64_t* ne = gguf_get_tensor_ne(g.ctx, id);
    // The unsigned cast folds negative extents into the range check: -1 becomes 2^64 - 1 and fails
    // the upper bound. The bounds also keep D * E at 65536 * 1024 = 2^26 or less, so the product
    // cannot overflow.
    const uint64_t D  = static_cast<uint64_t>(ne[0]);
    const uint64_t E  = static_cast<uint64_t>(ne[1]);
    if (D < 1 || D > kMaxWidth || E < 1 || E > kMaxTokens || ne[2] != 1 || ne[3] != 1) {
        LOG_WARN("PuLID id-embedding: implausible shape [%lld, %lld] in '%s'", static_cast<long long>(ne[0]),
                 static_cast<long long>(ne[1]), p);
        return {};
    }
    const ggml_type type = gguf_get_tensor_type(g.ctx, id);
    if (type != GGML_TYPE_BF16 && type != GGML_TYPE_F16 && type != GGML_TYPE_F32) {
        LOG_WARN("PuLID id-embedding: unsupported tensor type %s in '%s'", ggml_type_name(type), p);
        return {};
    }

    const size_t count = static_cast<size_t>(D * E);
    const size_t bytes = gguf_get_tensor_size(g.ctx, id);
    // Ties the shape to the bytes read: a BF16 tensor [2048, 32] has 65536 values and must take
    // 131072 bytes. The conversions below read count values from raw, so a smaller size would let
    // them run past its end.
    if (bytes != count * ggml_type_size(type)) {
        LOG_WARN("PuLID id-embedding: cannot read gguf '%s'", p);
        return {};
    }
    // The reader has checked that the file holds every tensor's bytes.
    std::vector<uint8_t> raw(bytes);
    FileHandle file;
    file.f = std::fopen(p, "rb");
    // The tensor's offset counts from the start of the data section, so the section's own place in
    // the file is added.
    const uint64_t offset = gguf_get_data_offset(g.ctx) + gguf_get_tensor_offset(g.ctx, id);
    if (file.f == nullptr || fseeko(file.f, static_cast<off_t>(offset), SEEK_SET) != 0 ||
        std::fread(raw.data(), 1, bytes, file.f) != bytes) {
        LOG_WARN("PuLID id-embedding: cannot read gguf '%s'", p);
        return {};
    }

    sd::Tensor<float> out(std::vector<int64_t>{static_cast<int64_t>(D), static_cast<int64_t>(E), 1});
    float* dst = out.data();
    const int64_t n = static_cast<int64_t>(count);
    if (type == GGML_TYPE_F32) {
        std::copy(reinterpret_cast<const float*>(raw.data()), reinterpret_cast<const float*>(raw.data()) + count, dst);
    } else if (type == GGML_TYPE_F16) {
        ggml_fp16_to_fp32_row(reinterpret_cast<const ggml_fp16_t*>(raw.data()), dst, n);
    } else {
        ggml_bf16_to_fp32_row(reinterpret_cast<const ggml_bf16_t*>(raw.data()), dst, n);
    }
    LOG_INFO("PuLID id-embedding: loaded [%lld, %lld] type=%s from '%s'", static_cast<long long>(D),
             static_cast<long long>(E), ggml_type_name(type), p);
    return out;
}

bool PuLIDExtension::init(const GenerationExtensionInitContext& context) {
    enabled = !param_text(context.model_config.params.pulid_weights_path).empty();
    return true;
}

void PuLIDExtension::reset() {
    id_embedding = sd::Tensor<float>();
    weight       = 1.0f;
}

bool PuLIDExtension::prepare(GenerationExtensionRequest& request) {
    reset();
    if (!enabled) return false;
    const std::string path = param_text(request.pulid_params.id_embedding_path);
    if (!path.empty()) id_embedding = load_pulid_id_embedding(path);
    weight = request.pulid_params.weight;
    return false;
}

void PuLIDExtension::apply_to_diffusion_params(DiffusionParams& params, int) {
    if (!enabled || id_embedding.empty()) return;
    FluxExtra* flux = std::get_if<FluxExtra>(&params.extra);
    if (flux == nullptr) return;
    // The record gets an address, not a copy, so the extension must outlive it, and reset() or the
    // next prepare() changes what it sees.
    flux->pulid_id_embedding = &id_embedding;
    flux->pulid_weight       = weight;
}

std::shared_ptr<GenerationExtension> create_pulid_extension() { return std::make_shared<PuLIDExtension>(); }

void register_pulid_extension() {
    auto& factories = generation_extension_factories();
    // Grows the list only when it is too short, so entries already there are kept.
    if (factories.size() < 2) factories.resize(2);
    factories[1] = create_pulid_extension;
}
