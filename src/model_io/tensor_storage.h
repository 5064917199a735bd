// TensorStorage: the catalogue record of one tensor in a model file — where its bytes are
// (file, zip entry, offset), how they are stored (type, flags, extents) and what the loader
// turns them into (expected type).
#pragma once

#include <cstdint>
#include <string>

#include "ggml.h"

#define SD_MAX_DIMS 5

struct TensorStorage {
    std::string name;
    ggml_type type          = GGML_TYPE_F32;
    ggml_type expected_type = GGML_TYPE_COUNT;  // none
    bool is_f8_e4m3         = false;
    bool is_f8_e5m2         = false;
    bool is_f64             = false;  // stored as 64-bit floats, type says F32
    bool is_i64             = false;  // stored as 64-bit integers, type says I32
    bool is_int8_tensorwise = false;
    bool convrot            = false;
    int32_t convrot_group_size = 0;
    int64_t ne[SD_MAX_DIMS] = {1, 1, 1, 1, 1};
    int32_t n_dims          = 0;
    std::string storage_key;
    uint64_t file_index      = 0;
    uint64_t source_id       = 0;
    uint64_t source_revision = 0;
    int32_t index_in_zip     = -1;  // -1: plain file
    uint64_t offset          = 0;

    int64_t nelements() const;
    // Bytes of the data in `type`; 0 when the type has no block size. Sizes beyond 64 bits
    // saturate at the largest value (never valid for a file).
    int64_t nbytes() const;
    // Bytes the data occupies in the file (64-bit sources count double).
    int64_t nbytes_to_read() const;
    std::string to_string() const;
};
