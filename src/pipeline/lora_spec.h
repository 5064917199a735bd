// LoraSpec: one LoRA as the engine handles it, from a request's list or an extension's request.
#pragma once

#include <cstdint>
#include <string>

struct LoraSpec {
    std::string path;
    float multiplier     = 1.0f;
    bool is_high_noise   = false;
    std::string prefix;          // only tensors whose names start with it are taken (empty: all)
    bool required        = false;  // a file that cannot be used is then an error
    uint64_t source_id   = 0;
    uint64_t source_revision = 0;
};
