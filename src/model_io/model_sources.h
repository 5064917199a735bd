// Model sources: the process-wide pieces that registered sources and tensor loading share.
// - The counter that numbers source ids and revisions (never 0; 0 means unknown).
// - The tensor-name conversion the catalogue applies when name conversion is on and the
//   loading workers apply to find importance values: the engine's naming (convert_tensor_name)
//   unless another plain function is installed, which is done before loaders are used.
// - The lookup of collected importance values by internal tensor name: installed the same way,
//   read concurrently by the loading workers and not changed while tensors load; by default
//   no values exist.
// Nothing here fails or throws.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model_io/model_kind.h"

// Next value of the process-wide source counter (atomic; the first value is 1).
uint64_t next_file_revision();

using TensorNameConversion = std::string (*)(std::string name, SDVersion version);
// Null restores convert_tensor_name.
void set_tensor_name_conversion(TensorNameConversion conversion);
std::string apply_tensor_name_conversion(std::string name, SDVersion version);

// Fills `values` and answers true when importance values were collected for the name.
using ImportanceLookup = bool (*)(const std::string& name, std::vector<float>* values);
// Null removes the lookup.
void set_importance_lookup(ImportanceLookup lookup);
// The values for the name, or an empty list.
std::vector<float> importance_values(const std::string& name);
