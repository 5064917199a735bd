// Readers of PyTorch checkpoints: the zip form (a "data.pkl" pickle entry and one entry per
// storage under "data/") and the legacy form (pickles in a row, then the raw storages).
// Records point into storage entries (index_in_zip, offset inside the entry) or into the
// file (absolute offset). No tensor data is read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model_io/tensor_storage.h"

bool is_torch_zip_file(const std::string& path);
bool read_torch_zip_file(const std::string& path, std::vector<TensorStorage>& out, std::string* err = nullptr);
bool read_torch_legacy_file(const std::string& path, std::vector<TensorStorage>& out, std::string* err = nullptr);

// Diagnostic text for a ".pt"/".pth" file no reader accepted (empty for other paths).
std::string describe_unsupported_torch_file(const std::string& path, const uint8_t* data, size_t size);
