// Weight types of model files: the mapping from the interface's weight-type numbers to the tensor
// library's types, their names, and the check of a requested weight type. Stateless.
#pragma once

#include <string>

#include "api/sd_api.h"
#include "ggml.h"

// Weight type to tensor-library type: 0..44 map to themselves, every other value (45, the
// automatic choice, and above, compared unsigned) to 45, the tensor library's type count.
enum ggml_type sd_type_to_ggml_type(sd_type_t type);
// "f8_e4m3"/"f8_e5m2" for 43/44, the tensor library's name for the others, "NONE" for 45 and
// above (or negative) and for retired numbers.
const char* weight_type_name(sd_type_t type) noexcept;
// The weight type of a name ("f8_e4m3", "f8_e5m2" or the tensor library's name); 45 (the
// automatic choice) for null and unknown names.
sd_type_t weight_type_from_name(const char* str) noexcept;
// True for 0..45; any other value logs "weight type %s is not supported by this ggml build".
// Only the type is judged; `rules` (the tensor-type rules text) is not examined here.
bool validate_tensor_types(sd_type_t type, const std::string& rules);
