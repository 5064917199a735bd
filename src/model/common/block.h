// The block tree every network is declared with. A block owns named child blocks and named
// parameter tensors; the dotted path of a parameter from the root is its tensor name in the model
// files, so the tree is also the schema the model's tensors are loaded against. Parameters are
// created as headers only (types chosen from the model's tensor catalogue) in the caller's
// context, which owns them; blocks hold the pointers and the loader fills them later by name.
// Also here: the catalogue lookups the blocks and the networks' configuration detection share.
// Nothing here fails on its own; the blocks' init_params throw std::runtime_error on catalogue
// entries they cannot hold.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/graph/ggml_runner.h"
#include "ggml.h"
#include "model_io/ordered_map.h"
#include "model_io/tensor_storage.h"

using String2TensorStorage = OrderedMap<std::string, TensorStorage>;

class GGMLBlock {
public:
    GGMLBlock()                            = default;
    GGMLBlock(const GGMLBlock&)            = delete;
    GGMLBlock& operator=(const GGMLBlock&) = delete;
    virtual ~GGMLBlock()                   = default;

    // Creates the block's own parameters; prefix ends with "." when not empty.
    virtual void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix);
    // The operation that reads a parameter, where that matters to weight placement.
    virtual ggml_op param_op(const std::string& name);
    virtual std::string describe() const { return "GGMLBlock"; }

    // Creates the parameters of the whole subtree under prefix.
    void init(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix = "");
    void init_blocks(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, const std::string& prefix);

    // Enters every parameter under its full name and names the tensor so.
    void collect_param_tensors(std::map<std::string, ggml_tensor*>& tensors, std::string prefix = "");
    void collect_param_ops(std::map<ggml_tensor*, ggml_op>& ops);
    // This block, then its children recursively.
    void collect_blocks(std::vector<GGMLBlock*>& out);

    // Bytes and element count of the subtree's parameters as created.
    size_t get_params_mem_size() const;
    int64_t get_params_num() const;

    std::unordered_map<std::string, std::shared_ptr<GGMLBlock>> blocks;
    std::unordered_map<std::string, ggml_tensor*> params;
};

class UnaryBlock : public GGMLBlock {
public:
    virtual ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) = 0;
};

// The catalogue lookup of the networks' configuration detection: prefix + "." + name.
struct TensorStorageLookup {
    const String2TensorStorage& tensor_storage_map;
    const std::string& prefix;
};
const TensorStorage* find_prefixed_tensor_storage(const TensorStorageLookup& lookup, const std::string& name);

// The parameter type the catalogue gives a full name: its conversion type when set, else its
// stored type; fallback when the name is absent.
ggml_type catalogue_tensor_type(const String2TensorStorage& tensor_storage_map, const std::string& name,
                                ggml_type fallback);
