#include "engine_config.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <set>
#include <string_view>

#include "job_fields.h"

namespace {

// The members of one engine's entry ("lora_" followed by a name is one too), and the members of the
// top level that configure the whole program.
constexpr std::array<std::string_view, 21> kEntryKeys = {
    "model",      "diffusion_model", "llm",        "vae",           "taesd",      "clip_l",         "clip_g",
    "t5xxl",      "llm_vision",      "tokenizer",  "model_args",    "lora_apply", "backend",        "params_backend",
    "max_vram",   "flow_shift",      "vae_tiling", "flash_attn",    "mmap",       "eager",          "bf16_products"};
constexpr std::array<std::string_view, 5> kEngineKeys = {"models", "verbose", "threads", "upscale_tile",
                                                         "upscale_direct"};
// The members of either kind that are true or false.
constexpr std::array<std::string_view, 7> kBooleanKeys = {"vae_tiling",    "flash_attn", "mmap",          "eager",
                                                          "bf16_products", "verbose",    "upscale_direct"};

bool is_entry_key(const std::string& key) {
    if (key.rfind("lora_", 0) == 0) return true;
    return std::find(kEntryKeys.begin(), kEntryKeys.end(), key) != kEntryKeys.end();
}

bool is_engine_key(const std::string& key) {
    return std::find(kEngineKeys.begin(), kEngineKeys.end(), key) != kEngineKeys.end();
}

// Adds to `out` the boolean members of `object` that hold something else (with `entry`, only those
// an engine's entry may hold).
void collect_mistyped(const nlohmann::json& object, bool entry, std::set<std::string>& out) {
    for (std::string_view name : kBooleanKeys) {
        const std::string key(name);
        if (entry && !is_entry_key(key)) continue;
        const auto it = object.find(key);
        if (it != object.end() && !it->is_boolean()) out.insert(key);
    }
}

}  // namespace

std::string unknown_key_warning(const std::string& key) {
    return "drelm-gen: warning: the configuration member \"" + key + "\" is not known and is ignored\n";
}

std::string mistyped_key_warning(const std::string& key) {
    return "drelm-gen: warning: the configuration member \"" + key +
           "\" is not true or false and is ignored (its default is used)\n";
}

EngineSpec engine_spec_from_json(const nlohmann::json& o) {
    EngineSpec s;
    s.model           = json_string(o, "model");
    s.diffusion_model = json_string(o, "diffusion_model");
    s.llm             = json_string(o, "llm");
    s.vae             = json_string(o, "vae");
    s.taesd           = json_string(o, "taesd");
    s.clip_l          = json_string(o, "clip_l");
    s.clip_g          = json_string(o, "clip_g");
    s.t5xxl           = json_string(o, "t5xxl");
    s.llm_vision      = json_string(o, "llm_vision");
    s.tokenizer       = json_string(o, "tokenizer");
    s.model_args      = json_string(o, "model_args");
    s.lora_apply      = json_string(o, "lora_apply");
    s.backend         = json_string(o, "backend");
    s.params_backend  = json_string(o, "params_backend");
    s.max_vram        = json_string(o, "max_vram");
    if (o.is_object()) {
        for (const auto& [key, value] : o.items()) {
            if (key.rfind("lora_", 0) == 0 && key != "lora_apply" && value.is_string()) {
                s.loras[key] = value.get<std::string>();
            }
        }
    }
    s.flow_shift    = static_cast<float>(json_number(o, "flow_shift", 0.0));
    s.vae_tiling    = json_bool(o, "vae_tiling", false);
    s.flash_attn    = json_bool(o, "flash_attn", true);
    s.mmap          = json_bool(o, "mmap", true);
    s.eager         = json_bool(o, "eager", true);
    s.bf16_products = json_bool(o, "bf16_products", false);
    return s;
}

std::optional<EngineConfig> parse_engine_config(const std::string& text) {
    const nlohmann::json root = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!root.is_object()) return std::nullopt;
    EngineConfig config;
    config.engines["draw"] = engine_spec_from_json(root);
    std::set<std::string> unknown, mistyped;
    for (const auto& [key, value] : root.items()) {
        if (!is_entry_key(key) && !is_engine_key(key)) unknown.insert(key);
    }
    collect_mistyped(root, false, mistyped);
    const auto models = root.find("models");
    if (models != root.end() && models->is_object()) {
        for (const auto& [name, entry] : models->items()) {
            if (!entry.is_object()) continue;
            config.engines[name] = engine_spec_from_json(entry);
            for (const auto& [key, value] : entry.items()) {
                if (!is_entry_key(key)) unknown.insert(key);
            }
            collect_mistyped(entry, true, mistyped);
        }
    }
    config.unknown_keys.assign(unknown.begin(), unknown.end());
    config.mistyped_keys.assign(mistyped.begin(), mistyped.end());
    config.verbose = json_bool(root, "verbose", false);
    if (root.contains("threads") && root["threads"].is_number()) config.threads = json_int(root, "threads", 0);
    config.upscale_tile   = json_int(root, "upscale_tile", 256);
    config.upscale_direct = json_bool(root, "upscale_direct", false);
    return config;
}

std::optional<std::string> config_argument(int argc, const char* const* argv) {
    if (argc < 3) return std::nullopt;
    std::optional<std::string> text;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--config") == 0) text = argv[i + 1];
    }
    return text;
}

bool has_flag(int argc, const char* const* argv, const char* flag) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--config") == 0) {
            ++i;
            continue;
        }
        if (std::strcmp(argv[i], flag) == 0) return true;
    }
    return false;
}

const char* const kUsage =
    "Usage: drelm-gen [--finish] --config JSON\n"
    "       drelm-gen --version | --about | --help\n"
    "\n"
    "Reads jobs on the standard input, one JSON object a line, draws or upscales pictures into the\n"
    "PNG files the jobs name, and answers with JSON event lines on the standard output (load, ready,\n"
    "start, step, work, done, error); the log goes to the standard error.\n"
    "\n"
    "Options:\n"
    "  --config JSON  the engine configuration: a JSON object whose \"model\" names the model file\n"
    "  --finish       at the end of input, run every job already read to its end before exiting\n"
    "  --version      print the version and exit\n"
    "  --about        print the engine library's version, processor features and worker count, and exit\n"
    "  --help         print this help and exit\n"
    "\n"
    "The end of input stops the engine: without --finish, the running job and every job still\n"
    "waiting answer \"error\" with \"stopped\", and the program exits with status 0. A line\n"
    "{\"op\":\"cancel\"} stops the running job and the waiting ones the same way and reads on.\n"
    "\n"
    "Example: a 64 by 64 drawing with the installed default model, written to /tmp/a.png:\n"
    "  echo '{\"id\":\"a\",\"no_init\":true,\"w\":64,\"h\":64,\"prompt\":\"a red circle\",\"steps\":20,\"cfg\":7,\"out\":\"/tmp/a.png\"}' |\n"
    "    drelm-gen --finish --config '{\"model\":\"/usr/share/talvora/models/text-to-image/drelm-default-sd1.safetensors\"}'\n";
