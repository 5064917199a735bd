// Per-module device assignment strings: "value" sets the default, "module=value" one module,
// items separated by ','. The same grammar serves the runtime, params and split-mode strings;
// the parser only stores (trimmed) values, the back-end manager checks and applies them.
#pragma once

#include <string>
#include <unordered_map>

enum SDBackendModule {
    SD_BACKEND_MODULE_DIFFUSION     = 0,
    SD_BACKEND_MODULE_TE            = 1,
    SD_BACKEND_MODULE_CLIP_VISION   = 2,
    SD_BACKEND_MODULE_VAE           = 3,
    SD_BACKEND_MODULE_CONTROLNET    = 4,
    SD_BACKEND_MODULE_PHOTOMAKER    = 5,
    SD_BACKEND_MODULE_UPSCALER      = 6,
    SD_BACKEND_MODULE_DETECTOR      = 7,
    SD_BACKEND_MODULE_AUDIO_ENCODER = 8,
    SD_BACKEND_MODULE_COUNT         = 9,
};

class SDBackendAssignment {
public:
    void set_default(const std::string& value);
    void set_module(SDBackendModule module, const std::string& value);
    // The module's own value when it has an entry (even an empty one), else the default.
    std::string get(SDBackendModule module) const;
    bool empty() const;

    const std::string& default_value() const { return default_value_; }
    const std::unordered_map<int, std::string>& module_values() const { return module_values_; }

private:
    std::string default_value_;
    std::unordered_map<int, std::string> module_values_;
};

// "diffusion", "te", ... for 0..8; "unknown" otherwise.
const char* sd_backend_module_name(SDBackendModule module);

// Resets *out and fills it from text. False on the first bad item, with its message in *error
// (when given); items before it stay applied. A null out gives false.
bool sd_parse_backend_assignment(const std::string& text, SDBackendAssignment* out, std::string* error = nullptr);
