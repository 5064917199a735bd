// The tensor file: a raw dump of one tensor in host byte order, no magic, no version.
//   int32 n_dims, int32 name_length, int32 type (ggml_type; 0 is F32),
//   n_dims x int32 extents (ne[0] first), name_length bytes of name (ignored),
//   the elements in the type's storage layout, contiguous.
// Both readers treat the file as untrusted: counts are checked against the file's size before use.
#pragma once

#include <string>

#include "core/tensor/tensor.h"

struct ggml_context;
struct ggml_tensor;

// Reads the file into a new tensor of `ctx` (which must allocate data). Logs and returns null on
// any failure: unreadable or short file, more than four extents, bad counts, unknown type, no room in ctx.
ggml_tensor* load_tensor_from_file(ggml_context* ctx, const std::string& path);

// Reads an F32 tensor file into a value tensor of the file's extents (n_dims 0 gives an empty value).
// Throws std::runtime_error "failed to open tensor file: <path>", "incomplete tensor file header: <path>"
// or "incomplete tensor file data: <path>" (also when the declared data is longer than the file),
// std::invalid_argument "tensor file type does not match requested sd::Tensor type", and
// std::length_error for a negative dimension count or name length.
sd::Tensor<float> load_sd_tensor_from_file(const std::string& path);
