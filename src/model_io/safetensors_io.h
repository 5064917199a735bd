// Safetensors reading: one file (8-byte header length, JSON header, data section) into
// catalogue records with absolute data offsets, including the ComfyUI int8 quantisation
// metadata tensors (".comfy_quant"); and sharded-model index files ("weight_map").
//
// Every failure answers false with a text naming the tensor and the file, malformed header
// members (wrong JSON types) included; the first faulty entry in the header's order is named.
// The header is read as a stream of events, never as a tree: beside the header's own bytes the
// reader keeps the records, the names and the "__metadata__" strings (anything else in it is
// skipped). Only regular files are read. Index files name their shards by plain file names
// inside the index's folder.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "model_io/tensor_storage.h"

bool is_safetensors_file(const std::string& path);

bool read_safetensors_file(const std::string& path,
                           std::vector<TensorStorage>& out,
                           std::string* err                              = nullptr,
                           std::map<std::string, std::string>* metadata = nullptr,
                           std::set<std::string>* names                 = nullptr);

// Distinct shard paths of an index, in ascending order of the first tensor naming each,
// joined to the index file's folder. A shard that exists but is not a regular file is refused.
bool read_safetensors_index_file(const std::string& path, std::vector<std::string>& shards, std::string* err = nullptr);
