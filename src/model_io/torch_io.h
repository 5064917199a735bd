// Readers of PyTorch checkpoints: the zip form (a "data.pkl" pickle entry and one entry per
// storage under "data/") and the legacy form (pickles in a row, then the raw storages).
// Records point into storage entries (index_in_zip, offset inside the entry) or into the
// file (absolute offset). No tensor data is read. Records of one storage entry share its
// index_in_zip: a loader reads a compressed entry once for all of them (ZipArchive::
// read_entry_ranges, CRC-checked); strided records (is_strided) are gathered from their bytes
// with gather_strided_tensor. The pickles of one archive share one budget for the values they
// make (torch_pickle_budget of their size, at most of the file's). Failures answer false with a
// text saying what is wrong and where (tensor, entry, file).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model_io/tensor_storage.h"

// True for a regular file that opens as a zip archive or begins with a zip signature.
bool is_torch_zip_file(const std::string& path);
bool read_torch_zip_file(const std::string& path, std::vector<TensorStorage>& out, std::string* err = nullptr);
bool read_torch_legacy_file(const std::string& path, std::vector<TensorStorage>& out, std::string* err = nullptr);

// Diagnostic text for a ".pt"/".pth" file no reader accepted (empty for other paths).
std::string describe_unsupported_torch_file(const std::string& path, const uint8_t* data, size_t size);
