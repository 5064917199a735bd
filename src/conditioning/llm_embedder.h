// LLMEmbedder: the conditioner of the model families whose text encoder is a decoder-only LLM
// (Qwen Image, Z-Image, Flux.2, Hunyuan Video, Lens, PiD, ...). Each family's recipe (its chat
// template, the number of leading template tokens dropped, the hidden layers read, length rules;
// llm_templates.cpp) turns the prompt into an LLMPromptRecipe; the embedder tokenizes it with
// prompt weights inside the prompt range, runs the LLM runner and keeps the selected hidden states
// from the start index on as the context. Hunyuan Video adds byte-level glyph contexts of quoted
// text, Z-Image the contexts of its extra segments, Qwen Image 2.1 and MiniMax-H3 an integer
// tensor of image slots or text mask. Failures give the empty SDCondition (logged); a missing
// external tokenizer for PiD or Lens throws from the constructor.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "conditioning/conditioner.h"
#include "model/te/llm.h"
#include "model/te/t5.h"
#include "model_io/model_kind.h"
#include "tokenizers/tokenizer.h"
#include "tokenizers/tokenizer_config.h"

// Everything one prompt encoding needs, as a family recipe builds it.
struct LLMPromptRecipe {
    std::string text;
    int prompt_start  = 0;  // character offsets of the weighted prompt inside text; 0, 0 = none
    int prompt_end    = 0;
    int start_index   = 0;  // leading tokens whose hidden states are dropped
    std::set<int> layers;   // 1-based layer numbers; empty = the normed output
    size_t pad_to     = 0;
    size_t max_tokens = 100000000;
    int64_t min_context_tokens = 0;
    bool spell_quotes = false;
    LLM::ImageEmbeds image_embeds;
    LLM::DeepstackEmbeds deepstack_embeds;
    std::vector<LLM::ImageGrid> grids;
    std::vector<std::string> extra_segments;  // Z-Image: encoded after the main text
    int segment_prompt = -1;                  // the segment that holds the weighted prompt
    int segment_prompt_start = 0, segment_prompt_end = 0;
    bool glyphs      = false;  // Hunyuan Video glyph contexts
    bool image_slots = false;  // Qwen Image 2.1
    bool text_mask   = false;  // MiniMax-H3
    bool pid         = false;  // PiD: 300-token cut, context alone
};

// The architecture the embedder runs for a model kind (qwen2.5vl for kinds without their own).
LLM::LLMArch llm_arch_for_version(SDVersion version);

class LLMEmbedder : public Conditioner {
public:
    LLMEmbedder(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map, SDVersion version,
                const std::string& prefix, bool enable_vision, const std::shared_ptr<DeviceResidencyManager>& manager,
                const TokenizerConfig& tokenizer_config);

    SDCondition get_learned_condition(int n_threads, const ConditionerParams& params) override;
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;
    void get_param_ops(std::map<ggml_tensor*, ggml_op>& ops) override;
    void set_max_graph_vram_bytes(uint64_t bytes) override;
    void set_runtime_backends(const std::vector<ggml_backend_t>& backends) override;
    void set_graph_cut_layer_split_enabled(bool enabled) override;
    void set_graph_cut_layer_split_backend_vram_limits(const std::vector<uint64_t>& limits) override;
    void get_row_split_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;
    void set_flash_attention_enabled(bool enabled) override;
    void set_scale_overrides(float linear_scale, float attention_scale) override;
    void set_weight_adapter(const std::shared_ptr<WeightAdapter>& adapter) override;
    void runner_end() override;

    // The family's recipe for params (llm_templates.cpp); false when the recipe refuses (logged).
    bool build_recipe(const ConditionerParams& params, LLMPromptRecipe& recipe);

    struct Tokens {
        std::vector<int32_t> ids;
        std::vector<float> weights;
        std::vector<float> mask;
    };
    // Weighted pieces (parsed only inside [start, end)), encoded and padded; empty on failure.
    Tokens tokenize(const std::string& text, int start, int end, size_t pad_to, size_t max_tokens, bool spell_quotes);
    // The selected hidden states [F, tokens] from start_index on, or empty.
    sd::Tensor<float> encode_prompt(int n_threads, const std::string& text, int start, int end, size_t pad_to,
                                    int64_t min_context_tokens, const LLM::ImageEmbeds& image_embeds,
                                    const std::set<int>& layers, int start_index, bool spell_quotes, size_t max_tokens,
                                    const LLM::DeepstackEmbeds& deepstack, const std::vector<LLM::ImageGrid>& grids);
    // Appends "<|vision_start|>", N pads and "<|vision_end|>" to text, recording the four vision
    // outputs (main and three deepstack) and the grid at the first vision token's index.
    bool append_vision_tokens(LLMPromptRecipe& recipe, const std::vector<sd::Tensor<float>>& outputs, int rows,
                              int columns);

    SDVersion version;
    int vision_threads = 1;  // threads of the picture encodings inside a recipe (those of the call)
    std::shared_ptr<Tokenizer> tokenizer;
    std::shared_ptr<LLM::LLMRunner> llm;
    std::shared_ptr<T5Runner> glyph;
};

// Sizing of a reference picture for the vision tower (h, w in: the caller's first targets).
void vlm_target_size(int H, int W, int factor, int min_size, int max_size, int mode, int& h, int& w);
// Picture [W, H, C, 1] in 0..1 brought to multiples of factor within 3136 .. 12845056 pixels
// (nearest), mapped to [-1, 1].
sd::Tensor<float> smart_resize_picture(int factor, const sd::Tensor<float>& picture);
// The size a Qwen Image edit condition picture of W x H reaches the vision tower at, as the published
// edit pipeline makes it: the 384 x 384 area with the aspect kept, sides rounded half to even to
// multiples of 32 (at least 32); then the image processor's sides, rounded half to even to whole
// merged patches (`factor` = patch x merge) and scaled into 3136 .. 12845056 pixels when outside.
struct EditVisionSize {
    int condition_w = 0, condition_h = 0;  // after the first (Lanczos) resize
    int w = 0, h = 0;                      // the vision tower's input
};
EditVisionSize qwen_edit_vision_size(int W, int H, int factor);
// The picture [W, H, C, 1] in 0..1 (its first three channels, as 8-bit levels) resized as the
// published pipeline does it (Lanczos to the condition size, bicubic to the tower's, both 8-bit),
// normalised with the CLIP means and deviations: [w, h, 3, 1].
sd::Tensor<float> qwen_edit_vision_picture(const sd::Tensor<float>& picture, int factor);
// The texts Hunyuan Video draws: the spans between ASCII double quotes or between U+201C and U+201D,
// scanned left to right (an opening quote takes the nearest closing quote of its kind on the same
// line; quotes inside a taken span are not looked at again), in order of appearance without repeats.
std::vector<std::string> hunyuan_glyph_spans(const std::string& prompt);
// Each span as Text "span". , joined; empty when there is none.
std::string hunyuan_glyph_text(const std::string& prompt);
// The glyph encoder's ids of text: byte + 3 per byte, cut to kHunyuanGlyphTokens with the end id 1 last.
inline constexpr size_t kHunyuanGlyphTokens = 256;
std::vector<int> hunyuan_glyph_ids(const std::string& text);
std::shared_ptr<Tokenizer> make_qwen2_tokenizer();
