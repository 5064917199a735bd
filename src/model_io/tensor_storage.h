// TensorStorage: the catalogue record of one tensor in a model file — where its bytes are
// (file, zip entry, offset), how they are stored (type, flags, extents) and what the loader
// turns them into (expected type). A record may describe a strided view of a PyTorch storage
// (`is_strided`): its bytes in the file then span the view's reach in the storage and are
// gathered into dense order with gather_strided_tensor when loaded. A record may also describe
// the transpose of a stored matrix (transpose_stored_matrix): element types become a strided
// view; block types are marked `is_transposed` and are dequantised and transposed when loaded.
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
    // Element strides in the storage, innermost first like `ne`; only read when is_strided.
    bool is_strided                  = false;
    int64_t strides[SD_MAX_DIMS]     = {0, 0, 0, 0, 0};
    // Block types only: the file holds the [ne[1], ne[0]] matrix whose transpose this record is.
    bool is_transposed = false;

    int64_t nelements() const;
    // Bytes of the data in `type`; 0 when the type has no block size. Sizes beyond 64 bits
    // saturate at the largest value (never valid for a file).
    int64_t nbytes() const;
    // Bytes the data occupies in the file (64-bit sources count double); for a strided view,
    // the bytes from its first to its last element in the storage.
    int64_t nbytes_to_read() const;
    // Bytes of one element as stored in the file (block types: 0).
    int64_t file_element_size() const;
    std::string to_string() const;
};

// Copies the elements of a strided record into dense order (ne[0] fastest): `src` is the
// record's data as read from the file (nbytes_to_read() bytes from `offset`), `dst` receives
// nelements() * file_element_size() bytes. A dense record is copied as it is.
void gather_strided_tensor(const TensorStorage& ts, const void* src, void* dst);

// Makes a 2-D record describe the transpose of the matrix it holds (ne[0] and ne[1] swap); the
// bytes it reads stay the same. False, with the record unchanged, for a record of other rank.
bool transpose_stored_matrix(TensorStorage& ts);

// Transposes a dense row-major matrix of `rows` rows of `cols` elements of `esize` bytes into
// `dst` (cols rows of rows elements).
void transpose_matrix_bytes(const void* src, void* dst, int64_t rows, int64_t cols, size_t esize);
