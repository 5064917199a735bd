/*
 * Parses assignment strings into a default value plus a map of per-module values, and answers
 * lookups from them. A key is lower-cased, stripped of '-' and '_' and then searched in the alias
 * table, so several spellings reach one module. Values are kept as trimmed text and not
 * interpreted. Later items overwrite earlier ones for the same target.
 */
#include "core/backend/backend_assignment.h"

#include <cstring>

#include "core/base/text.h"

namespace {

// Changes A to Z only, independent of the locale; other bytes, including those of UTF-8 text, pass
// through.
std::string ascii_lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

struct ModuleAlias {
    const char* key;
    SDBackendModule module;
};

// Keys must be lower case and free of '-' and '_', because the text compared with them has been
// normalised that way; an entry breaking this could not match.
const ModuleAlias kAliases[] = {
    {"diffusion", SD_BACKEND_MODULE_DIFFUSION},
    {"dit", SD_BACKEND_MODULE_DIFFUSION},
    {"unet", SD_BACKEND_MODULE_DIFFUSION},
    {"model", SD_BACKEND_MODULE_DIFFUSION},
    {"te", SD_BACKEND_MODULE_TE},
    {"clip", SD_BACKEND_MODULE_TE},
    {"text", SD_BACKEND_MODULE_TE},
    {"textencoder", SD_BACKEND_MODULE_TE},
    {"textencoders", SD_BACKEND_MODULE_TE},
    {"conditioner", SD_BACKEND_MODULE_TE},
    {"cond", SD_BACKEND_MODULE_TE},
    {"llm", SD_BACKEND_MODULE_TE},
    {"t5", SD_BACKEND_MODULE_TE},
    {"t5xxl", SD_BACKEND_MODULE_TE},
    {"clipvision", SD_BACKEND_MODULE_CLIP_VISION},
    {"vision", SD_BACKEND_MODULE_CLIP_VISION},
    {"vae", SD_BACKEND_MODULE_VAE},
    {"firststage", SD_BACKEND_MODULE_VAE},
    {"autoencoder", SD_BACKEND_MODULE_VAE},
    {"tae", SD_BACKEND_MODULE_VAE},
    {"controlnet", SD_BACKEND_MODULE_CONTROLNET},
    {"control", SD_BACKEND_MODULE_CONTROLNET},
    {"photomaker", SD_BACKEND_MODULE_PHOTOMAKER},
    {"photomakerid", SD_BACKEND_MODULE_PHOTOMAKER},
    {"pmid", SD_BACKEND_MODULE_PHOTOMAKER},
    {"photo", SD_BACKEND_MODULE_PHOTOMAKER},
    {"upscaler", SD_BACKEND_MODULE_UPSCALER},
    {"esrgan", SD_BACKEND_MODULE_UPSCALER},
    {"hires", SD_BACKEND_MODULE_UPSCALER},
    {"detector", SD_BACKEND_MODULE_DETECTOR},
    {"adetailer", SD_BACKEND_MODULE_DETECTOR},
    {"yolo", SD_BACKEND_MODULE_DETECTOR},
    {"audioencoder", SD_BACKEND_MODULE_AUDIO_ENCODER},
    {"audio", SD_BACKEND_MODULE_AUDIO_ENCODER},
};

// Leaves *module untouched when no alias matches.
bool lookup_module(const std::string& normalized, SDBackendModule* module) {
    for (const ModuleAlias& alias : kAliases) {
        if (normalized == alias.key) {
            *module = alias.module;
            return true;
        }
    }
    return false;
}

}  // namespace

void SDBackendAssignment::set_default(const std::string& value) { default_value_ = trim(value); }

void SDBackendAssignment::set_module(SDBackendModule module, const std::string& value) {
    module_values_[static_cast<int>(module)] = trim(value);
}

std::string SDBackendAssignment::get(SDBackendModule module) const {
    auto it = module_values_.find(static_cast<int>(module));
    return it != module_values_.end() ? it->second : default_value_;
}

bool SDBackendAssignment::empty() const { return default_value_.empty() && module_values_.empty(); }

const char* sd_backend_module_name(SDBackendModule module) {
    // The order must follow the enum values, which index this array directly; a new module needs a
    // name here and a larger bound below.
    static const char* const kNames[] = {"diffusion", "te",       "clip_vision", "vae",          "controlnet",
                                         "photomaker", "upscaler", "detector",    "audio_encoder"};
    // A negative value becomes a large unsigned one, so the single upper bound catches it too.
    const unsigned index = static_cast<unsigned>(module);
    return index < 9 ? kNames[index] : "unknown";
}

// For example "cuda0, vae=cpu, Clip-Vision=cuda1" stores cuda0 as the default, cpu for the VAE and
// cuda1 for CLIP vision. Blank text succeeds with everything empty.
bool sd_parse_backend_assignment(const std::string& text, SDBackendAssignment* out, std::string* error) {
    if (out == nullptr) return false;
    *out = SDBackendAssignment();
    const std::string trimmed = trim(text);
    if (trimmed.empty()) return true;
    for (const std::string& raw : split_string(trimmed, ',')) {
        const std::string piece = trim(raw);
        // Stray commas are tolerated: "cpu,,vae=cuda0" parses as two items.
        if (piece.empty()) continue;
        // Splits at the first '=' only, so any further one stays in the value.
        const size_t eq = piece.find('=');
        if (eq == std::string::npos) {
            out->set_default(piece);
            continue;
        }
        const std::string key   = trim(piece.substr(0, eq));
        const std::string value = trim(piece.substr(eq + 1));
        // Both sides are required: "vae=" and "=cpu" fail, so parsing never stores an empty module
        // value.
        if (key.empty() || value.empty()) {
            if (error) *error = "invalid backend assignment '" + piece + "'";
            return false;
        }
        const std::string lower = ascii_lower(key);
        if (lower == "all" || lower == "default" || lower == "*") {
            out->set_default(value);
            continue;
        }
        std::string normalized;
        // "Clip-Vision", "clip_vision" and "clipvision" all become "clipvision" here.
        for (char c : lower) {
            if (c != '-' && c != '_') normalized.push_back(c);
        }
        SDBackendModule module = SD_BACKEND_MODULE_DIFFUSION;
        if (!lookup_module(normalized, &module)) {
            if (error) *error = "unknown backend module '" + key + "'";
            return false;
        }
        out->set_module(module, value);
    }
    return true;
}
