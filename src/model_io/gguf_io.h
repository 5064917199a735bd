// GGUF model reading: one GGUF file into catalogue records with absolute data offsets.
// The tensor library's reader validates files of up to four dimensions; GGUFReader takes
// over for files holding tensors of more; it is held to the same rules, and both readers'
// records pass the same checks (names, extents, data inside the file, no overlap). Failures
// answer false with a text saying what is wrong and where.
#pragma once

#include <string>
#include <vector>

#include "model_io/tensor_storage.h"

bool is_gguf_file(const std::string& path);
bool read_gguf_file(const std::string& path, std::vector<TensorStorage>& out, std::string* err = nullptr);
