// The engine program's configuration: the "--config" object on the command line, turned into named
// engine specs and the options that apply to every engine. Parsing never throws; a command line
// without a usable configuration object gives no configuration (the program then exits with 2).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// One named engine configuration. Strings are owned copies; a member that is absent or not a
// string reads as empty.
struct EngineSpec {
    std::string model;
    std::string diffusion_model;
    std::string llm;
    std::string vae;
    std::string taesd;
    std::string clip_l;
    std::string clip_g;
    std::string t5xxl;
    std::string llm_vision;
    std::string tokenizer;  // a tokenizer.json for the families whose prompt encoder reads one
    std::string model_args;
    std::string lora_apply;
    std::string backend;
    std::string params_backend;
    std::string max_vram;
    std::map<std::string, std::string> loras;  // whole key ("lora_" included) -> file path
    float flow_shift = 0.0f;
    bool vae_tiling  = false;
    bool flash_attn  = true;
    bool mmap        = true;
    bool eager       = true;
    // Products of F16/BF16 weights may round to bfloat16 (sd_ctx_params_t::bf16_products).
    bool bf16_products = false;

    // An engine is usable when its model or its diffusion model is set.
    bool configured() const { return !model.empty() || !diffusion_model.empty(); }
};

EngineSpec engine_spec_from_json(const nlohmann::json& object);

struct EngineConfig {
    std::map<std::string, EngineSpec> engines;  // "draw" is the top level, the others from "models"
    bool verbose = false;
    std::optional<int> threads;  // "threads" when present
    int upscale_tile    = 256;
    bool upscale_direct = false;
    // Members the program does not know, at the top level or in an engine's entry of "models", each
    // named once in key order; they are warned about and otherwise ignored.
    std::vector<std::string> unknown_keys;
    // Members that must be true or false and hold something else, named once each in key order; they
    // are warned about and read as their defaults.
    std::vector<std::string> mistyped_keys;
};

// The configuration from a JSON text; none when the text is not a JSON object.
std::optional<EngineConfig> parse_engine_config(const std::string& text);

// The configuration text of a command line: the argument after the last "--config" that has one;
// none when there are fewer than two arguments after the program name or no "--config" has one.
std::optional<std::string> config_argument(int argc, const char* const* argv);

// The warning line for a configuration member the program does not know.
std::string unknown_key_warning(const std::string& key);

// The warning line for a true-or-false configuration member that holds something else.
std::string mistyped_key_warning(const std::string& key);

// Whether the command line holds `flag` as an argument of its own (not as the text after a "--config").
bool has_flag(int argc, const char* const* argv, const char* flag);

// What `drelm-gen --help` writes: the usage, the options, what the end of input does, and an example.
extern const char* const kUsage;

// What the program writes to its error output before exiting with 2.
inline constexpr const char* kConfigNeeded = "drelm-gen: --config '{...}' is needed\n";
