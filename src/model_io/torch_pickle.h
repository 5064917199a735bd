// A restricted pickle machine for PyTorch state dicts. It models only what a saved state
// dict needs (strings, integers, containers, storages by persistent id, the tensor rebuild
// calls) and never executes anything: unknown globals become opaque values, unknown
// storage classes and opcodes are refused. Records keep a storage key and a byte offset
// inside that storage; the checkpoint readers resolve them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "model_io/tensor_storage.h"

enum class PickleKind : uint8_t {
    Mark,
    None,
    Bool,
    Int,
    String,
    Global,
    Tuple,
    List,
    Dict,
    OrderedDict,
    Storage,
    Tensor,
};

struct PickleValue;

// The description of a Storage or a Tensor value; it never changes once made.
struct PickleObject {
    std::string storage_key;
    ggml_type storage_type = GGML_TYPE_COUNT;
    bool storage_is_f64    = false;
    bool storage_is_i64    = false;
    int64_t element_size   = 0;  // bytes per element as stored
    uint64_t byte_size     = 0;  // bytes of the whole storage
    TensorStorage tensor;        // a Tensor's record, name empty
    int32_t n_strides            = 0;
    int64_t strides[SD_MAX_DIMS] = {1, 1, 1, 1, 1};  // outermost first
    std::string unreadable;                          // a Tensor whose layout cannot be read: what is wrong
};

// One value of the machine. Values behave as if held by value (a memo entry or a duplicate
// keeps the value it had), but copies share their parts: a shared container is copied, one
// level deep, only when it is changed.
struct PickleValue {
    PickleKind kind   = PickleKind::None;
    bool bool_value   = false;
    int32_t depth     = 0;  // nesting depth, bounded
    int64_t int_value = 0;
    std::string text;                                 // String bytes, or "module.name" of a Global
    std::vector<std::shared_ptr<PickleValue>> items;  // Tuple, List
    std::vector<std::pair<std::shared_ptr<PickleValue>, std::shared_ptr<PickleValue>>> entries;  // Dict, in order
    std::shared_ptr<const PickleObject> object;      // Storage, Tensor
};

// Runs the pickle at data[0, len). Appends the tensors of the final dictionary to `out`
// and records every storage's byte size in `storage_nbytes`. Dense tensors and strided views
// (transposed, sliced, expanded; `is_strided` records) are catalogued; a state-dict tensor
// whose layout cannot be read (negative strides, a stride per dimension missing) fails the
// run with a message naming it. Hostile pickles are bounded: the bytes of values made or
// copied, the stack length and the nesting depth are capped. The bytes of values come from
// `budget` when given (what is left is written back, so that several pickles of one file share
// one budget), else from torch_pickle_budget(len).
bool parse_torch_state_dict_pickle(const uint8_t* data,
                                   size_t len,
                                   std::vector<TensorStorage>& out,
                                   std::unordered_map<std::string, uint64_t>& storage_nbytes,
                                   std::string* err,
                                   uint64_t* budget = nullptr);

// Bytes of values that pickles of `pickle_bytes` bytes in all may make (16 MB up to 80 MB).
uint64_t torch_pickle_budget(uint64_t pickle_bytes);

// True when a complete pickle starts at `data`; `consumed` gets its length through STOP.
bool skip_pickle_object(const uint8_t* data, size_t len, size_t* consumed);

// True when the bytes begin with the 15-byte pickle of PyTorch's magic number.
bool pickle_object_is_torch_magic_number(const uint8_t* data, size_t len);

// True when the bytes are a pickle of one binary integer (BININT, BININT2, BININT1).
bool parse_pickle_uint32_object(const uint8_t* data, size_t len, uint32_t* value);
