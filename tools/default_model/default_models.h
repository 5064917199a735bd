// Expansion of the default models' compact storage (models/default: a manifest and one compact
// safetensors file per model) into full model files through the project's model-file writers.
//
// The manifest lists, per model, every tensor of the full file: its name, PyTorch-order shape,
// type in the full file ("F16" or "F32") and fill: "stored" (the compact tensor of that name,
// same element count), "zeros", "ones", or "rows" (zero, with the listed rows taken from the
// compact tensor, which holds one row per listed id in that order).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ggml.h"

namespace default_models {

enum class Fill { stored, zeros, ones, rows, eye };

struct TensorEntry {
    std::string name;
    std::vector<int64_t> shape;  // PyTorch order, outermost first
    ggml_type type = GGML_TYPE_F32;
    Fill fill      = Fill::zeros;
    std::vector<int64_t> rows;
    int64_t count = 0;          // eye: channels on the diagonal
    std::vector<float> kernel;  // eye: kh * kw values
};

struct ModelEntry {
    std::string key;      // "sd1", "esrgan"
    std::string file;     // output base name, without extension
    std::string compact;  // compact file name beside the manifest
    std::vector<std::string> formats;  // "safetensors", "gguf"
    std::vector<TensorEntry> tensors;
};

// Parses a manifest text. False with a message on malformed or inconsistent entries (unknown
// type or fill, empty or negative shapes, repeated names, rows outside the table).
bool parse_manifest(const std::string& text, std::vector<ModelEntry>& models, std::string* err);

// Writes every format of `model` into `out_dir` (as <file>.<format>), reading the compact file
// from `compact_dir`. Each output replaces an existing file only once it is complete.
bool expand_model(const ModelEntry& model, const std::string& compact_dir, const std::string& out_dir,
                  std::string* err);

}  // namespace default_models
