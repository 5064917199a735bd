/*
 * Turns a prompt into the two conditions of the image model by running a chat-templated token list
 * through one text encoder. The file constructor makes the encoder first and then the tokenizer,
 * whose vocabulary size comes from the encoder's config. Encoding goes from template to ids to one
 * forward pass, whose output is cut by columns into the query part and the prompt part. The
 * remaining methods hand settings and tensor requests straight to the encoder, which holds that
 * state.
 */
#include "conditioning/ming_image_conditioner.h"

#include <stdexcept>
#include <utility>

#include "core/base/log.h"
#include "core/tensor/tensor_ops.h"

MingImageEmbedder::MingImageEmbedder(ggml_backend_t backend, const String2TensorStorage& map,
                                     const std::shared_ptr<DeviceResidencyManager>& manager,
                                     const TokenizerConfig& tokenizer_config) {
    // Checked before the encoder is built, so a missing tokenizer fails without building the
    // encoder.
    if (!tokenizer_config.has(TokenizerConfig::MAIN)) {
        throw std::runtime_error("Ming-Image requires the Ling tokenizer.json; pass --tokenizer FILE");
    }
    text      = std::make_shared<MingImageTE::MingImageTextRunner>(backend, map, prefix, manager);
    tokenizer = tokenizer_config.create(TokenizerConfig::MAIN, text->config.backbone.vocab_size, kPadId, false, false);
}

// The parameters hide the members of the same names, so the moves read the arguments. Encoding
// dereferences both pointers, so neither may be null.
MingImageEmbedder::MingImageEmbedder(std::shared_ptr<MingImageTE::MingImageTextRunner> text,
                                     std::shared_ptr<Tokenizer> tokenizer)
    : tokenizer(std::move(tokenizer)), text(std::move(text)) {}

// The text ends in an opened ASSISTANT turn, so the encoder reads the prompt as a finished HUMAN
// turn. An empty prompt still gives the whole template.
std::string MingImageEmbedder::prompt_text(const std::string& prompt) {
    return "<role>SYSTEM</role>你是一个友好的AI助手。\n\ndetailed thinking off<|role_end|><role>HUMAN</role>" + prompt +
           "<|role_end|><role>ASSISTANT</role>";
}

SDCondition MingImageEmbedder::get_learned_condition(int n_threads, const ConditionerParams& params) {
    if (params.ref_images != nullptr && !params.ref_images->empty()) {
        LOG_ERROR("Ming-Image currently supports text-to-image only");
        return {};
    }
    std::vector<int32_t> ids;
    if (!tokenizer->encode(prompt_text(params.text), ids)) return {};
    if (ids.empty()) {
        LOG_ERROR("Ming-Image: the prompt template encodes to no tokens");
        return {};
    }
    // Exactly 32510 ids still pass; the count covers the template's own tokens as well as the
    // prompt's.
    if (ids.size() > kMaxPromptIds) {
        LOG_ERROR("Ming-Image prompt exceeds the text encoder context length");
        return {};
    }
    const sd::Tensor<float> out = text->compute(n_threads, ids);
    if (out.empty()) return {};
    const int64_t queries = text->config.queries;
    SDCondition c;
    // Dimension 1 is cut to the query columns, then dimension 0 to the caption width. With 256
    // queries and 300 output columns, the context gets columns 0 to 255 and the tensor below gets
    // the last 44, at their full row count.
    c.context = sd::ops::slice(sd::ops::slice(out, 1, 0, queries), 0, 0, text->config.caption_dim);
    c.extra_tensors2.push_back(sd::ops::slice(out, 1, queries, out.shape()[1]));
    return c;
}

void MingImageEmbedder::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    text->get_param_tensors(tensors);
}
void MingImageEmbedder::get_param_ops(std::map<ggml_tensor*, ggml_op>& ops) { text->model.collect_param_ops(ops); }
// Gives the same full set as get_param_tensors, not a subset.
void MingImageEmbedder::get_row_split_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    text->get_param_tensors(tensors);
}
void MingImageEmbedder::set_max_graph_vram_bytes(uint64_t bytes) { text->max_graph_vram_bytes = bytes; }
void MingImageEmbedder::set_runtime_backends(const std::vector<ggml_backend_t>& backends) {
    text->set_runtime_backends(backends);
}
void MingImageEmbedder::set_graph_cut_layer_split_enabled(bool enabled) {
    text->set_graph_cut_layer_split_enabled(enabled);
}
void MingImageEmbedder::set_graph_cut_layer_split_backend_vram_limits(const std::vector<uint64_t>& limits) {
    text->set_graph_cut_layer_split_backend_vram_limits(limits);
}
void MingImageEmbedder::set_flash_attention_enabled(bool enabled) { text->use_flash_attention = enabled; }
void MingImageEmbedder::set_scale_overrides(float linear_scale, float attention_scale) {
    text->linear_scale_override    = linear_scale;
    text->attention_scale_override = attention_scale;
}
void MingImageEmbedder::set_weight_adapter(const std::shared_ptr<WeightAdapter>& adapter) {
    text->weight_adapter = adapter;
}
void MingImageEmbedder::runner_end() { text->runner_end(); }
