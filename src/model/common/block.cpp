#include "model/common/block.h"

void GGMLBlock::init_params(ggml_context*, const String2TensorStorage&, std::string) {}

ggml_op GGMLBlock::param_op(const std::string&) {
    return GGML_OP_NONE;
}

void GGMLBlock::init(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) {
    if (!prefix.empty()) prefix += ".";
    init_params(ctx, tensor_storage_map, prefix);
    init_blocks(ctx, tensor_storage_map, prefix);
}

void GGMLBlock::init_blocks(ggml_context* ctx, const String2TensorStorage& tensor_storage_map,
                            const std::string& prefix) {
    for (auto& [name, block] : blocks) block->init(ctx, tensor_storage_map, prefix + name);
}

void GGMLBlock::collect_param_tensors(std::map<std::string, ggml_tensor*>& tensors, std::string prefix) {
    if (!prefix.empty()) prefix += ".";
    for (auto& [name, block] : blocks) block->collect_param_tensors(tensors, prefix + name);
    for (auto& [name, tensor] : params) {
        const std::string full_name = prefix + name;
        tensors[full_name]          = tensor;
        ggml_set_name(tensor, full_name.c_str());
    }
}

void GGMLBlock::collect_param_ops(std::map<ggml_tensor*, ggml_op>& ops) {
    for (auto& [name, block] : blocks) block->collect_param_ops(ops);
    for (auto& [name, tensor] : params) {
        const ggml_op op = param_op(name);
        if (op != GGML_OP_NONE) ops[tensor] = op;
    }
}

void GGMLBlock::collect_blocks(std::vector<GGMLBlock*>& out) {
    out.push_back(this);
    for (auto& [name, block] : blocks) {
        if (block) block->collect_blocks(out);
    }
}

size_t GGMLBlock::get_params_mem_size() const {
    size_t total = 0;
    for (const auto& [name, block] : blocks) total += block->get_params_mem_size();
    for (const auto& [name, tensor] : params) total += ggml_nbytes(tensor);
    return total;
}

int64_t GGMLBlock::get_params_num() const {
    int64_t total = 0;
    for (const auto& [name, block] : blocks) total += block->get_params_num();
    for (const auto& [name, tensor] : params) total += ggml_nelements(tensor);
    return total;
}

const TensorStorage* find_prefixed_tensor_storage(const TensorStorageLookup& lookup, const std::string& name) {
    auto it = lookup.tensor_storage_map.find(lookup.prefix + "." + name);
    return it == lookup.tensor_storage_map.end() ? nullptr : &it->second;
}

ggml_type catalogue_tensor_type(const String2TensorStorage& tensor_storage_map, const std::string& name,
                                ggml_type fallback) {
    auto it = tensor_storage_map.find(name);
    if (it == tensor_storage_map.end()) return fallback;
    return it->second.expected_type != GGML_TYPE_COUNT ? it->second.expected_type : it->second.type;
}
