#include "conditioning/clip_conditioner.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "conditioning/prompt_attention.h"
#include "core/base/log.h"
#include "core/tensor/ggml_tensor_utils.h"
#include "model_io/model_loader.h"
#include "tokenizers/clip_tokenizer.h"

namespace {

constexpr int32_t kVocabRows = 49408;
constexpr size_t kChunkTokens = 77;

// SDXS (512-DS) belongs to the SD 1.x family and SDXS (09) to the SD 2.x family in the kind registry.
bool is_sd1_like(SDVersion v) { return sd_version_is_sd1(v); }
bool is_sd2_like(SDVersion v) { return sd_version_is_sd2(v); }
bool is_sdxl(SDVersion v) { return sd_version_is_sdxl(v); }

std::string ascii_lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

const std::string kPrefix1 = "cond_stage_model.transformer.text_model";
const std::string kPrefix2 = "cond_stage_model.1.transformer.text_model";

}  // namespace

FrozenCLIPEmbedderWithCustomWords::FrozenCLIPEmbedderWithCustomWords(
    ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
    const std::map<std::string, std::string>& embeddings, SDVersion version,
    const std::shared_ptr<DeviceResidencyManager>& manager, const TokenizerConfig& tokenizer_config,
    const std::vector<CLIPTextConfig>& sizes)
    : version(version) {
    const int32_t pad_id = is_sd2_like(version) ? 0 : 49407;
    tokenizer            = tokenizer_config.create(TokenizerConfig::MAIN, kVocabRows, pad_id, false, true);
    if (!tokenizer) tokenizer = std::make_shared<CLIPTokenizer>(pad_id);
    for (const auto& [name, path] : embeddings) {
        const std::string lower = ascii_lower(name);
        embedding_map[lower]    = path;
        tokenizer->add_special_token(lower);
    }
    const bool force_f32 = !embedding_map.empty();
    auto size_of         = [&](size_t i, CLIPVersion v) { return i < sizes.size() ? sizes[i] : clip_text_config(v); };
    if (is_sd1_like(version)) {
        text_model = std::make_shared<CLIPTextModelRunner>(backend, tensor_storage_map, kPrefix1, size_of(0, VIT_L_14),
                                                           true, force_f32, manager);
    } else if (is_sd2_like(version)) {
        text_model = std::make_shared<CLIPTextModelRunner>(backend, tensor_storage_map, kPrefix1, size_of(0, VIT_H_14),
                                                           true, force_f32, manager);
    } else if (is_sdxl(version)) {
        text_model  = std::make_shared<CLIPTextModelRunner>(backend, tensor_storage_map, kPrefix1,
                                                            size_of(0, VIT_L_14), false, force_f32, manager);
        text_model2 = std::make_shared<CLIPTextModelRunner>(backend, tensor_storage_map, kPrefix2,
                                                            size_of(1, VIT_BIGG_14), false, force_f32, manager);
    }
}

std::vector<CLIPTextModelRunner*> FrozenCLIPEmbedderWithCustomWords::runners() {
    std::vector<CLIPTextModelRunner*> out;
    if (text_model) out.push_back(text_model.get());
    if (text_model2) out.push_back(text_model2.get());
    return out;
}

void FrozenCLIPEmbedderWithCustomWords::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    if (text_model) text_model->get_param_tensors(tensors, kPrefix1);
    if (text_model2) text_model2->get_param_tensors(tensors, kPrefix2);
}

void FrozenCLIPEmbedderWithCustomWords::set_max_graph_vram_bytes(uint64_t bytes) {
    for (auto* r : runners()) r->max_graph_vram_bytes = bytes;
}
void FrozenCLIPEmbedderWithCustomWords::set_runtime_backends(const std::vector<ggml_backend_t>& backends) {
    for (auto* r : runners()) r->set_runtime_backends(backends);
}
void FrozenCLIPEmbedderWithCustomWords::set_graph_cut_layer_split_enabled(bool enabled) {
    for (auto* r : runners()) r->set_graph_cut_layer_split_enabled(enabled);
}
void FrozenCLIPEmbedderWithCustomWords::set_graph_cut_layer_split_backend_vram_limits(
    const std::vector<uint64_t>& limits) {
    for (auto* r : runners()) r->set_graph_cut_layer_split_backend_vram_limits(limits);
}
void FrozenCLIPEmbedderWithCustomWords::set_flash_attention_enabled(bool enabled) {
    for (auto* r : runners()) r->use_flash_attention = enabled;
}
void FrozenCLIPEmbedderWithCustomWords::set_scale_overrides(float linear_scale, float attention_scale) {
    for (auto* r : runners()) {
        r->linear_scale_override    = linear_scale;
        r->attention_scale_override = attention_scale;
    }
}
void FrozenCLIPEmbedderWithCustomWords::set_weight_adapter(const std::shared_ptr<WeightAdapter>& adapter) {
    for (auto* r : runners()) r->weight_adapter = adapter;
}
void FrozenCLIPEmbedderWithCustomWords::runner_end() {
    for (auto* r : runners()) r->runner_end();
}

bool FrozenCLIPEmbedderWithCustomWords::embedding_callback(std::string& word, std::vector<int32_t>& ids) {
    const std::string lower = ascii_lower(word);
    auto it                 = embedding_map.find(lower);
    if (it == embedding_map.end()) return false;
    return load_embedding(lower, it->second, ids);
}

bool FrozenCLIPEmbedderWithCustomWords::load_embedding(const std::string& name, const std::string& path,
                                                       std::vector<int32_t>& ids) {
    if (auto it = loaded_embeddings.find(name); it != loaded_embeddings.end()) {
        LOG_DEBUG("embedding already read in: %s", name.c_str());
        for (int32_t i = it->second.first; i < it->second.second; ++i) ids.push_back(kVocabRows + i);
        return true;
    }
    if (!text_model) return false;
    ModelLoader loader;
    if (!loader.init_from_file_and_convert_name(path, "", VERSION_COUNT)) {
        LOG_ERROR("embedding '%s' failed", name.c_str());
        return false;
    }
    ggml_init_params params{size_t{100} << 20, nullptr, false};
    ggml_context* ctx = ggml_init(params);
    if (ctx == nullptr) {
        LOG_ERROR("ggml_init failed when loading embeddings file");
        return false;
    }
    struct CtxFree {
        ggml_context* ctx;
        ~CtxFree() { ggml_free(ctx); }
    } ctx_free{ctx};

    const int64_t width1 = text_model->model.config.hidden_size;
    const ggml_type type1 = text_model->model.token_embedding_weight()->type;
    const int64_t width2 = text_model2 ? text_model2->model.config.hidden_size : 0;
    const ggml_type type2 = text_model2 ? text_model2->model.token_embedding_weight()->type : type1;
    ggml_tensor* emb1 = nullptr;
    ggml_tensor* emb2 = nullptr;

    auto new_rows = [&](ggml_type type, int64_t w, int64_t rows) -> ggml_tensor* {
        // Declared extents are checked against the room left before anything is created.
        const size_t room = ggml_get_mem_size(ctx) - ggml_used_mem(ctx);
        const size_t overhead = ggml_tensor_overhead() + 64;
        if (w <= 0 || rows <= 0 || room <= overhead) return nullptr;
        const size_t row_bytes = ggml_row_size(type, w);
        if (row_bytes == 0 || static_cast<uint64_t>(rows) > (room - overhead) / row_bytes) return nullptr;
        return ggml_new_tensor_2d(ctx, type, w, rows);
    };
    auto on_tensor = [&](const TensorStorage& ts, ggml_tensor** dst) -> bool {
        const int64_t w    = ts.ne[0];
        const int64_t rows = ts.n_dims < 2 ? 1 : ts.ne[1];
        if (w == width1) {
            ggml_tensor* t = new_rows(type1, w, rows);
            if (t == nullptr) return false;
            emb1 = t;
            *dst = t;
        } else if (!text_model2) {
            LOG_DEBUG("embedding skipped, wrong hidden size, got %i, expected %i", static_cast<int>(w),
                      static_cast<int>(width1));
        } else if (w == width2) {
            ggml_tensor* t = new_rows(type2, w, rows);
            if (t == nullptr) return false;
            emb2 = t;
            *dst = t;
        } else {
            LOG_DEBUG("embedding skipped, wrong hidden size, got %i, expected %i or %i", static_cast<int>(w),
                      static_cast<int>(width1), static_cast<int>(width2));
        }
        return true;
    };
    loader.set_n_threads(1);
    if (!loader.load_tensors(on_tensor, false, nullptr, false)) {
        LOG_ERROR("embedding '%s' failed", name.c_str());
        return false;
    }
    if (emb1 == nullptr && emb2 == nullptr) {
        LOG_WARN("embedding '%s' has no usable tensor", name.c_str());
        return false;
    }
    const int64_t rows1 = emb1 ? emb1->ne[1] : 0;
    const int64_t rows2 = emb2 ? emb2->ne[1] : 0;
    if (rows1 < rows2) {
        LOG_WARN("embedding '%s' has fewer rows for text model 1, zero-padding", name.c_str());
    } else if (text_model2 && rows2 < rows1) {
        LOG_WARN("embedding '%s' has fewer rows for text model 2, zero-padding", name.c_str());
    }
    const int64_t rows  = std::max(rows1, rows2);
    const int32_t first = custom_embedding_count;
    auto append_rows    = [&](std::vector<uint8_t>& buffer, ggml_type type, int64_t width, ggml_tensor* emb) {
        const size_t row_bytes = ggml_row_size(type, width);
        buffer.resize(buffer.size() + row_bytes * static_cast<size_t>(rows), 0);
        if (emb != nullptr) {
            std::memcpy(buffer.data() + row_bytes * static_cast<size_t>(first), emb->data,
                        row_bytes * static_cast<size_t>(emb->ne[1]));
        }
    };
    append_rows(custom_rows, type1, width1, emb1);
    if (text_model2) append_rows(custom_rows2, type2, width2, emb2);
    custom_embedding_count += static_cast<int32_t>(rows);
    for (int64_t i = 0; i < rows; ++i) ids.push_back(kVocabRows + first + static_cast<int32_t>(i));
    LOG_DEBUG("embedding '%s' applied: %i token(s), custom embeddings: %i", name.c_str(), static_cast<int>(rows),
              custom_embedding_count);
    loaded_embeddings[name] = {first, first + static_cast<int32_t>(rows)};
    return true;
}

bool FrozenCLIPEmbedderWithCustomWords::convert_token_to_id(const std::string& text, std::vector<int32_t>& ids) {
    auto callback = [this](std::string& word, std::vector<int32_t>& out) { return embedding_callback(word, out); };
    return tokenizer->encode(text, ids, callback);
}

std::pair<std::vector<int32_t>, std::vector<float>> FrozenCLIPEmbedderWithCustomWords::tokenize(
    const std::string& text, size_t min_length, size_t max_length, bool split_into_chunks) {
    const WeightedPrompt pieces = parse_prompt_attention(text);
    LOG_DEBUG("parse '%s' to %s", text.c_str(), render_prompt_attention(pieces).c_str());
    auto callback = [this](std::string& word, std::vector<int32_t>& out) { return embedding_callback(word, out); };

    std::vector<int32_t> ids;
    std::vector<float> weights;
    for (const auto& [piece, weight] : pieces) {
        if (piece == "BREAK" && weight == -1.0f) {
            const size_t r = ids.size() % 75;
            if (r != 0) {
                LOG_DEBUG("BREAK token encountered, padding current chunk by %zu tokens.", 75 - r);
                ids.insert(ids.end(), 75 - r, tokenizer->eos_token_id);
                weights.insert(weights.end(), 75 - r, 1.0f);
            }
            continue;
        }
        std::vector<int32_t> piece_ids;
        if (!tokenizer->encode(piece, piece_ids, callback, nullptr)) return {};
        ids.insert(ids.end(), piece_ids.begin(), piece_ids.end());
        weights.insert(weights.end(), piece_ids.size(), weight);
    }
    if (!prompt_tokens_fit(ids.size(), "CLIP text encoder")) return {};
    tokenizer->pad_tokens(ids, &weights, nullptr, min_length, max_length, split_into_chunks);
    return {std::move(ids), std::move(weights)};
}

SDCondition FrozenCLIPEmbedderWithCustomWords::get_learned_condition(int n_threads, const ConditionerParams& params) {
    if (!text_model) return {};
    auto [ids, weights] = tokenize(params.text, kChunkTokens, kChunkTokens, true);
    if (ids.empty()) return {};
    return compute_condition(n_threads, ids, weights, params.clip_skip, params.width, params.height,
                             params.zero_out_masked);
}

SDCondition FrozenCLIPEmbedderWithCustomWords::compute_condition(int n_threads, const std::vector<int32_t>& ids,
                                                                 const std::vector<float>& weights, int clip_skip,
                                                                 int width, int height, bool zero_out_masked) {
    if (!text_model) return {};
    const int64_t t0 = now_ms();
    if (clip_skip < 1) clip_skip = is_sd2_like(version) || is_sdxl(version) ? 2 : 1;
    const bool sdxl     = is_sdxl(version) && text_model2 != nullptr;
    const size_t chunks = ids.size() / kChunkTokens;

    std::vector<float> context;
    int64_t hidden_width = 0;
    sd::Tensor<float> pooled;
    for (size_t c = 0; c < chunks; ++c) {
        const auto begin = ids.begin() + static_cast<std::ptrdiff_t>(c * kChunkTokens);
        sd::Tensor<int> input({static_cast<int64_t>(kChunkTokens)}, std::vector<int>(begin, begin + kChunkTokens));
        size_t pool_idx = 0;
        sd::Tensor<int> input2;
        if (sdxl) {
            size_t p = kChunkTokens;
            for (size_t i = 0; i < kChunkTokens; ++i) {
                if (input.values()[i] == tokenizer->eos_token_id) {
                    p = i;
                    break;
                }
            }
            input2 = input;
            for (size_t i = p + 1; i < kChunkTokens; ++i) input2.values()[i] = 0;
            pool_idx = std::min(p, kChunkTokens - 1);
        }
        sd::Tensor<float> hidden = text_model->compute(n_threads, input, custom_embedding_count, custom_rows.data(),
                                                       pool_idx, false, clip_skip);
        if (hidden.empty()) {
            LOG_ERROR("clip: encoding the prompt failed");
            return {};
        }
        if (sdxl) {
            sd::Tensor<float> hidden2 = text_model2->compute(n_threads, input2, custom_embedding_count,
                                                             custom_rows2.data(), pool_idx, false, clip_skip);
            if (hidden2.empty()) {
                LOG_ERROR("clip: encoding the prompt failed");
                return {};
            }
            const int64_t w1 = hidden.shape()[0], w2 = hidden2.shape()[0];
            std::vector<float> both(static_cast<size_t>((w1 + w2) * static_cast<int64_t>(kChunkTokens)));
            for (size_t t = 0; t < kChunkTokens; ++t) {
                std::copy_n(hidden.data() + t * w1, w1, both.data() + t * (w1 + w2));
                std::copy_n(hidden2.data() + t * w2, w2, both.data() + t * (w1 + w2) + w1);
            }
            hidden = sd::Tensor<float>({w1 + w2, static_cast<int64_t>(kChunkTokens), 1}, std::move(both));
            if (c == 0) {
                pooled = text_model2->compute(n_threads, input2, custom_embedding_count, custom_rows2.data(), pool_idx,
                                              true, clip_skip);
                if (pooled.empty()) {
                    LOG_ERROR("clip: encoding the prompt failed");
                    return {};
                }
            }
        }
        LOG_DEBUG("computing condition graph completed, taking %lld ms", static_cast<long long>(now_ms() - t0));
        const std::vector<float> chunk_weights(weights.begin() + static_cast<std::ptrdiff_t>(c * kChunkTokens),
                                               weights.begin() + static_cast<std::ptrdiff_t>((c + 1) * kChunkTokens));
        hidden = apply_token_weights(std::move(hidden), chunk_weights);
        if (zero_out_masked) std::fill(hidden.values().begin(), hidden.values().end(), 0.0f);
        hidden_width = hidden.shape()[0];
        context.insert(context.end(), hidden.values().begin(), hidden.values().end());
    }
    if (chunks == 0) return {};

    SDCondition result;
    result.context = sd::Tensor<float>({hidden_width, static_cast<int64_t>(kChunkTokens * chunks), 1},
                                       std::move(context));
    if (sdxl) {
        sd::Tensor<float> vec({static_cast<int64_t>(pooled.values().size()) + 3 * 512});
        size_t offset = 0;
        std::copy(pooled.values().begin(), pooled.values().end(), vec.values().begin());
        offset += pooled.values().size();
        const float pairs[3][2] = {{static_cast<float>(height), static_cast<float>(width)},
                                   {0.0f, 0.0f},
                                   {static_cast<float>(height), static_cast<float>(width)}};
        for (const auto& pair : pairs) {
            sd::Tensor<float> emb({256, 2});
            set_timestep_embedding({pair[0], pair[1]}, &emb, 256);
            std::copy(emb.values().begin(), emb.values().end(), vec.values().begin() + static_cast<std::ptrdiff_t>(offset));
            offset += emb.values().size();
        }
        GGML_ASSERT(offset == vec.values().size());
        result.vector = std::move(vec);
    }
    return result;
}
