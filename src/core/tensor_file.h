// The tensor file: a raw dump of one tensor in host byte order, no magic, no version.
//   int32 n_dims, int32 name_length, int32 type (ggml_type; 0 is F32),
//   n_dims x int32 extents (ne[0] first), name_length bytes of name (ignored),
//   the elements in the type's storage layout, contiguous.
// Both readers treat the file as untrusted: counts are checked against the file's size before use.
#pragma once

#include <string>

struct ggml_context;
struct ggml_tensor;

// Reads the file into a new tensor of `ctx` (which must allocate data). Logs and returns null on
// any failure: unreadable or short file, more than four extents, bad counts, unknown type, no room in ctx.
ggml_tensor* load_tensor_from_file(ggml_context* ctx, const std::string& path);
