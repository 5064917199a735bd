// Safetensors reading: one file (8-byte header length, JSON header, data section) into
// catalogue records with absolute data offsets, including the ComfyUI int8 quantisation
// metadata tensors (".comfy_quant"); and sharded-model index files ("weight_map").
//
// Malformed header members (wrong JSON types) end a read with the JSON library's
// exception (nlohmann::json::exception) instead of an error text.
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
// resolved against the index file's folder and normalised.
bool read_safetensors_index_file(const std::string& path, std::vector<std::string>& shards, std::string* err = nullptr);
