/*
 * Builds ggml graphs from a tree of named blocks. Construction fixes the child names; init then
 * walks the tree and creates parameter headers in a ggml context, with shapes from the block and,
 * for some blocks, types from the model's catalogue. The collect functions rebuild the same dotted
 * names to hand out the tensors, so init has to run before them and before forward. Each forward
 * adds nodes to the context in GGMLRunnerContext, which also carries the backend, the optional
 * weight adapter, the convolution options and the cache of quantised inputs. Composite blocks
 * fetch their children by key and chain their forwards.
 */
#include "model/common/ggml_block.h"

#include <stdexcept>
#include <utility>

#include "core/backend/backend_manager.h"
#include "model/common/ggml_extend.h"

// ---------------------------------------------------------------------------------------------
// Block tree

void GGMLBlock::init_params(ggml_context*, const String2TensorStorage&, std::string) {}

ggml_op GGMLBlock::param_op(const std::string&) {
    // NONE means "no particular operation"; collect_param_ops leaves such parameters out of its
    // map.
    return GGML_OP_NONE;
}

// The dot is added here, once per level, so init_params can append a bare parameter name. With
// prefix "a" and a child "fc1", the child is called with "a.fc1" and its own init_params sees
// "a.fc1.". An empty root prefix gets no dot, which keeps root names from starting with one.
void GGMLBlock::init(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) {
    if (!prefix.empty()) prefix += ".";
    init_params(ctx, tensor_storage_map, prefix);
    init_blocks(ctx, tensor_storage_map, prefix);
}

void GGMLBlock::init_blocks(ggml_context* ctx, const String2TensorStorage& tensor_storage_map,
                            const std::string& prefix) {
    // The child receives the name without a trailing dot because its own init adds it. Siblings
    // are visited in the hash map's unspecified order, so no block may rely on a sibling having
    // been initialised first.
    for (auto& [name, block] : blocks) block->init(ctx, tensor_storage_map, prefix + name);
}

// Joins prefixes exactly as init does, so the names entered here equal those under which
// init_params looked up the catalogue. Changing the joining rule in one place only would make
// loading by name miss the tensors.
void GGMLBlock::collect_param_tensors(std::map<std::string, ggml_tensor*>& tensors, std::string prefix) {
    if (!prefix.empty()) prefix += ".";
    for (auto& [name, block] : blocks) block->collect_param_tensors(tensors, prefix + name);
    for (auto& [name, tensor] : params) {
        const std::string full_name = prefix + name;
        tensors[full_name]          = tensor;
        // ggml keeps names in a fixed-size field and cuts longer ones, so the map key, not the
        // tensor's own name, is the dependable full name.
        ggml_set_name(tensor, full_name.c_str());
    }
}

// Keyed by tensor pointer, so it is meaningful only after init has created the tensors. A tensor
// missing from the result has no stated operation.
void GGMLBlock::collect_param_ops(std::map<ggml_tensor*, ggml_op>& ops) {
    for (auto& [name, block] : blocks) block->collect_param_ops(ops);
    for (auto& [name, tensor] : params) {
        const ggml_op op = param_op(name);
        if (op != GGML_OP_NONE) ops[tensor] = op;
    }
}

void GGMLBlock::collect_blocks(std::vector<GGMLBlock*>& out) {
    // The parent goes in before its children. The pointers are borrowed: the tree keeps ownership,
    // so they are valid only as long as it lives.
    out.push_back(this);
    for (auto& [name, block] : blocks) {
        if (block) block->collect_blocks(out);
    }
}

size_t GGMLBlock::get_params_mem_size() const {
    size_t total = 0;
    for (const auto& [name, block] : blocks) total += block->get_params_mem_size();
    // ggml_nbytes works from type and shape, so the total is available while the parameters are
    // still headers without data.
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
    // The dot is inserted unconditionally, so the prefix is expected without a trailing one,
    // unlike the prefix init_params receives. The returned pointer refers into the map, which has
    // to outlive its use.
    auto it = lookup.tensor_storage_map.find(lookup.prefix + "." + name);
    return it == lookup.tensor_storage_map.end() ? nullptr : &it->second;
}

ggml_type catalogue_tensor_type(const String2TensorStorage& tensor_storage_map, const std::string& name,
                                ggml_type fallback) {
    auto it = tensor_storage_map.find(name);
    if (it == tensor_storage_map.end()) return fallback;
    // GGML_TYPE_COUNT is no real tensor type and serves as the "no conversion requested" mark.
    return it->second.expected_type != GGML_TYPE_COUNT ? it->second.expected_type : it->second.type;
}

namespace {

// Passes a null tensor through and returns the tensor itself when there is no adapter, so callers
// can use it for optional parameters without checks of their own. The name must be the full dotted
// one, which is why blocks that patch keep their prefix from init_params.
ggml_tensor* patched(GGMLRunnerContext* ctx, ggml_tensor* t, const std::string& name) {
    if (t == nullptr || !ctx->weight_adapter) return t;
    return ctx->weight_adapter->patch_weight(ctx->ctx, ctx->backend, t, name);
}

bool is_f8(ggml_type type) {
    return type == GGML_TYPE_F8_E4M3 || type == GGML_TYPE_F8_E5M2;
}

// Multiplies over the whole fixed-size shape, so dimensions a tensor does not use have to hold 1.
int64_t storage_nelements(const TensorStorage& ts) {
    int64_t n = 1;
    for (int i = 0; i < SD_MAX_DIMS; ++i) n *= ts.ne[i];
    return n;
}

// A catalogue type whose blocks do not divide the row width cannot hold the tensor (a model whose
// tensor does not match the network): the block's default type is used and loading reports the shape.
ggml_type fitting_type(ggml_type type, int64_t ne0, ggml_type fallback) {
    // For example, a type with blocks of 32 fits a row of 320 (10 blocks) but not a convolution
    // row of 3, which gets the fallback. Testing block > 0 first keeps the remainder from dividing
    // by zero.
    const int64_t block = ggml_blck_size(type);
    return block > 0 && ne0 % block == 0 ? type : fallback;
}

bool is_power_of_4(int n) {
    // Zero has to be turned away before the loop: 0 % 4 is 0 and 0 / 4 stays 0, so it would never
    // end.
    if (n < 1) return false;
    while (n % 4 == 0) n /= 4;
    // 64 goes 16, 4, 1 and passes; 8 stops at 2 and fails; 1 passes as the zeroth power.
    return n == 1;
}

// A missing name throws from at(). The cast is unchecked, so the child must really derive from
// UnaryBlock; Mlp, GroupNorm and FeedForward do not and cannot be fetched this way.
std::shared_ptr<UnaryBlock> unary(const GGMLBlock& parent, const std::string& name) {
    return std::static_pointer_cast<UnaryBlock>(parent.blocks.at(name));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Linear

Linear::Linear(int64_t in_features, int64_t out_features, bool bias, bool force_f32, bool force_prec_f32, float scale)
    : in_features(in_features),
      out_features(out_features),
      bias(bias),
      force_f32(force_f32),
      force_prec_f32(force_prec_f32),
      scale(scale) {}

// Creates the weight, the optional bias and, when the catalogue lists one, the weight_scale
// tensor, then checks the int8 rules while the tensor names are at hand for the message. The flags
// set here choose the path forward takes.
void Linear::init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix_in) {
    prefix             = std::move(prefix_in);
    has_weight_scale   = false;
    convrot            = false;
    convrot_group_size = 0;

    const std::string weight_name = prefix + "weight";
    ggml_type wtype               = catalogue_tensor_type(tensor_storage_map, weight_name, GGML_TYPE_F32);
    const int64_t block           = ggml_blck_size(wtype);
    // Rows must hold whole blocks: a type with blocks of 32 fits 320 inputs, while 100 inputs fall
    // back to F32. force_f32 overrides the catalogue whatever the width.
    if (force_f32 || block <= 0 || in_features % block != 0) wtype = GGML_TYPE_F32;
    params["weight"] = ggml_new_tensor_2d(ctx, wtype, in_features, out_features);
    if (bias) params["bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, out_features);

    auto scale_it = tensor_storage_map.find(prefix + "weight_scale");
    if (scale_it != tensor_storage_map.end()) {
        const int64_t scale_nelements = storage_nelements(scale_it->second);
        // The factors multiply the product, whose rows are out_features wide, so either one factor
        // covers everything or each output has its own. Other sizes could not be broadcast that
        // way.
        if (!(scale_nelements == 1 || scale_nelements == out_features)) {
            throw std::runtime_error("tensor '" + prefix + "weight_scale' has " + std::to_string(scale_nelements) +
                                     " elements: scale_nelements == 1 || scale_nelements == out_features failed");
        }
        params["weight_scale"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, scale_nelements);
        has_weight_scale       = true;
    }

    // The int8 product needs the per-row factors, whether or not the entry carries the int8 flag.
    if (wtype == GGML_TYPE_I8 && !has_weight_scale) {
        throw std::runtime_error("int8 weight '" + weight_name + "': has_weight_scale failed");
    }
    auto weight_it = tensor_storage_map.find(weight_name);
    if (weight_it != tensor_storage_map.end() && weight_it->second.is_int8_tensorwise) {
        // The chosen type can differ from I8 when force_f32 replaced it or the catalogue asks for
        // a conversion. The int8 path in forward is selected by the tensor's type, so a mismatch
        // has to stop here.
        if (wtype != GGML_TYPE_I8) {
            throw std::runtime_error("int8 tensorwise weight '" + weight_name + "': wtype == GGML_TYPE_I8 failed");
        }
        if (!has_weight_scale) {
            throw std::runtime_error("int8 tensorwise weight '" + weight_name + "': has_weight_scale failed");
        }
        convrot            = weight_it->second.convrot;
        convrot_group_size = weight_it->second.convrot_group_size;
        // A width of 4096 with groups of 256 gives 16 whole groups and passes; a group size of 128
        // fails because it reduces to 2. The power-of-4 test comes first and rejects 0, so the
        // remainder is never taken by zero.
        if (convrot && !(is_power_of_4(convrot_group_size) && convrot_group_size <= 256 &&
                         in_features % convrot_group_size == 0)) {
            throw std::runtime_error("int8 tensorwise weight '" + weight_name + "': rotation group size " +
                                     std::to_string(convrot_group_size) +
                                     " must be a power of 4 of at most 256 dividing the input width");
        }
    }
}

// Chooses between float and int8 products. Float weights go through the scaled product if
// weight_scale exists, else through the adapter, else through the plain linear. Int8 weights use
// the tensorwise product, with the adapter's contribution added on top.
ggml_tensor* Linear::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    // A positive override in the context replaces this layer's own scale; zero or a negative value
    // means no override.
    const float scale_in_use = ctx->linear_scale_override > 0.0f ? ctx->linear_scale_override : scale;
    ggml_tensor* w           = params["weight"];
    ggml_tensor* b           = bias ? params["bias"] : nullptr;

    WeightAdapter::ForwardParams fp;
    fp.op_type        = WeightAdapter::ForwardParams::op_type_t::OP_LINEAR;
    fp.force_prec_f32 = force_prec_f32;
    fp.scale          = scale_in_use;

    if (is_f8(w->type)) {
        bool cast = true;
        if (ctx->backend != nullptr) {
            // The trial node exists only to ask the backend whether it can multiply this F8 type.
            // It carries the same precision request as the real product, because support may
            // depend on it. Nothing later uses the node, so it does not become part of the
            // computed result.
            ggml_tensor* trial = ggml_mul_mat(ctx->ctx, w, x);
            if (force_prec_f32) ggml_prec_set_acc(trial, GGML_PREC_F32);
            cast = !ggml_backend_supports_op(ctx->backend, trial);
        }
        // Without a backend to ask, the weight is cast too, since support cannot be assumed.
        if (cast) w = ggml_cast(ctx->ctx, w, GGML_TYPE_BF16);
    }

    if (w->type != GGML_TYPE_I8) {
        if (has_weight_scale) {
            // The bias is withheld from this call because weight_scale belongs to the product
            // alone. With a product of 3, a factor of 2 and a bias of 1 the result is 3 * 2 + 1 =
            // 7; a bias added before scaling would give 8.
            ggml_tensor* y = ggml_ext_linear(ctx->ctx, x, w, nullptr, force_prec_f32, scale_in_use);
            y              = ggml_mul(ctx->ctx, y, params["weight_scale"]);
            if (ctx->weight_adapter) {
                // The adapter's output joins after the multiplication, so weight_scale does not
                // act on it. The bias is not handed over in this call and is therefore patched
                // separately.
                y = ctx->weight_adapter->add_lora_outputs(ctx->ctx, ctx->backend, x, w, y, prefix, fp);
                b = patched(ctx, b, prefix + "bias");
            }
            if (b != nullptr) y = ggml_add_inplace(ctx->ctx, y, b);
            return y;
        }
        if (ctx->weight_adapter) {
            // Here the adapter builds the entire product and receives the unpatched weight and
            // bias; patching them beforehand would risk applying the adapter twice.
            return ctx->weight_adapter->forward_with_lora(ctx->ctx, ctx->backend, x, w, b, prefix, fp);
        }
        return ggml_ext_linear(ctx->ctx, x, w, b, force_prec_f32, scale_in_use);
    }

    // The int8 path starts from F32 input. A view is made contiguous before the cast; input that
    // is already F32 is made contiguous by the next statement.
    if (x->type != GGML_TYPE_F32) x = ggml_ext_cast_f32(ctx->ctx, ctx->backend, ggml_ext_cont(ctx->ctx, x));
    x = ggml_ext_cont(ctx->ctx, x);
    // add_lora_outputs below does not receive the bias, so its patch has to happen before the
    // product uses it.
    if (ctx->weight_adapter && b != nullptr) b = patched(ctx, b, prefix + "bias");
    ggml_tensor* input = x;
    // The input is rotated and quantised ahead of time only at scale 1. At any other scale the
    // float input goes on together with the scale, leaving both steps to the product call.
    if (convrot && scale_in_use == 1.0f) {
        // Layers reading the same tensor with the same group size, such as separate q, k and v
        // projections, can share one quantised input. The key is the tensor after the cast and
        // packing above. Cached nodes live in ctx->ctx, so entries must not outlast that context.
        const auto key = std::make_pair(x, static_cast<int>(convrot_group_size));
        auto it        = ctx->quantized_inputs.find(key);
        if (it == ctx->quantized_inputs.end()) {
            it = ctx->quantized_inputs.emplace(key, ggml_quantize_i8_convrot(ctx->ctx, x, convrot_group_size)).first;
        }
        input = it->second;
    }
    // A group size of 0 tells the product that the weight is not rotated.
    ggml_tensor* y = ggml_ext_linear_i8_tensorwise(ctx->ctx, input, w, params["weight_scale"], b,
                                                   convrot ? convrot_group_size : 0, scale_in_use);
    if (ctx->weight_adapter) {
        // The adapter works on the float input x, not on the quantised one, because its own
        // weights know nothing of the rotation.
        y = ctx->weight_adapter->add_lora_outputs(ctx->ctx, ctx->backend, x, w, y, prefix, fp);
    }
    return y;
}

// ---------------------------------------------------------------------------------------------
// Convolutions

Conv1d::Conv1d(int64_t in_channels, int64_t out_channels, int kernel_size, int stride, int padding, int dilation,
               int64_t groups, bool bias, bool compute_f32)
    : in_channels(in_channels),
      out_channels(out_channels),
      groups(groups),
      kernel_size(kernel_size),
      stride(stride),
      padding(padding),
      dilation(dilation),
      bias(bias),
      compute_f32(compute_f32) {
    GGML_ASSERT(in_channels > 0 && out_channels > 0 && groups > 0);
    // Each group takes an equal share of input and output channels. The groups > 0 check above
    // must come first, as this one divides by it.
    GGML_ASSERT(in_channels % groups == 0 && out_channels % groups == 0);
    GGML_ASSERT(kernel_size > 0 && stride > 0 && padding >= 0 && dilation > 0);
}

void Conv1d::init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) {
    // The kernel width is the row length here, so a block-quantised catalogue type rarely fits and
    // the weight then becomes F16.
    const ggml_type wtype = fitting_type(catalogue_tensor_type(tensor_storage_map, prefix + "weight", GGML_TYPE_F16),
                                         kernel_size, GGML_TYPE_F16);
    // Each output channel sees only its own group's inputs: 8 channels in, 16 out, 4 groups and a
    // kernel of 3 give a weight of [3, 2, 16].
    params["weight"]      = ggml_new_tensor_3d(ctx, wtype, kernel_size, in_channels / groups, out_channels);
    if (bias) params["bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, out_channels);
}

ggml_tensor* Conv1d::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    // Input is laid out as [length, channels, ...].
    GGML_ASSERT(x->ne[1] == in_channels);
    return ggml_ext_conv_1d(ctx->ctx, x, params["weight"], bias ? params["bias"] : nullptr, stride, padding, dilation,
                            groups, compute_f32);
}

namespace {

// Packs the settings for the adapter in ggml's order, where index 0 is the width. Pairs are
// (height, width), so they are swapped: a stride of {2, 1} becomes s0 = 1 and s1 = 2.
WeightAdapter::ForwardParams conv_params(GGMLRunnerContext* ctx, std::pair<int, int> stride,
                                         std::pair<int, int> padding, std::pair<int, int> dilation, float scale) {
    WeightAdapter::ForwardParams fp;
    fp.op_type           = WeightAdapter::ForwardParams::op_type_t::OP_CONV2D;
    fp.force_prec_f32    = false;
    // The layer's scale travels in conv2d.scale below; this general field stays neutral.
    fp.scale             = 1.0f;
    fp.conv2d.s0         = stride.second;
    fp.conv2d.s1         = stride.first;
    fp.conv2d.p0         = padding.second;
    fp.conv2d.p1         = padding.first;
    fp.conv2d.d0         = dilation.second;
    fp.conv2d.d1         = dilation.first;
    fp.conv2d.direct     = ctx->conv2d_direct;
    fp.conv2d.circular_x = ctx->circular_pad_x;
    fp.conv2d.circular_y = ctx->circular_pad_y;
    fp.conv2d.scale      = scale;
    return fp;
}

// Shared by Conv2d and the split groups of Conv2d_grouped. Both routes must receive the same
// stride, padding, dilation, circular flags and scale, so a new setting has to be added here and
// in conv_params.
ggml_tensor* conv2d_forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b,
                            const std::string& prefix, std::pair<int, int> stride, std::pair<int, int> padding,
                            std::pair<int, int> dilation, float scale) {
    if (ctx->weight_adapter) {
        return ctx->weight_adapter->forward_with_lora(ctx->ctx, ctx->backend, x, w, b, prefix,
                                                      conv_params(ctx, stride, padding, dilation, scale));
    }
    return ggml_ext_conv_2d(ctx->ctx, x, w, b, stride.second, stride.first, padding.second, padding.first,
                            dilation.second, dilation.first, ctx->conv2d_direct, ctx->circular_pad_x,
                            ctx->circular_pad_y, scale);
}

}  // namespace

Conv2d::Conv2d(int64_t in_channels, int64_t out_channels, std::pair<int, int> kernel_size, std::pair<int, int> stride,
               std::pair<int, int> padding, std::pair<int, int> dilation, bool bias, float scale)
    : in_channels(in_channels),
      out_channels(out_channels),
      kernel_size(kernel_size),
      stride(stride),
      padding(padding),
      dilation(dilation),
      bias(bias),
      scale(scale) {}

void Conv2d::init_params(ggml_context* ctx, const String2TensorStorage&, std::string prefix_in) {
    prefix           = std::move(prefix_in);
    // ggml lists the fastest-varying dimension first, hence width before height: a {3, 5} kernel
    // gives [5, 3, in, out]. The type is F16 whatever the catalogue says.
    params["weight"] = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, kernel_size.second, kernel_size.first, in_channels,
                                          out_channels);
    if (bias) params["bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, out_channels);
}

ggml_tensor* Conv2d::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    return conv2d_forward(ctx, x, params["weight"], bias ? params["bias"] : nullptr, prefix, stride, padding, dilation,
                          scale);
}

Conv2d_grouped::Conv2d_grouped(int64_t in_channels, int64_t out_channels, int groups, std::pair<int, int> kernel_size,
                               std::pair<int, int> stride, std::pair<int, int> padding, std::pair<int, int> dilation,
                               bool bias, float scale)
    : in_channels(in_channels),
      out_channels(out_channels),
      groups(groups),
      kernel_size(kernel_size),
      stride(stride),
      padding(padding),
      dilation(dilation),
      bias(bias),
      scale(scale) {
    GGML_ASSERT(groups > 0 && in_channels % groups == 0 && out_channels % groups == 0);
}

void Conv2d_grouped::init_params(ggml_context* ctx, const String2TensorStorage&, std::string prefix_in) {
    prefix           = std::move(prefix_in);
    // The third dimension is the inputs per group: 64 channels in 32 groups give 2. Slicing the
    // last dimension then yields each group's kernels.
    params["weight"] = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, kernel_size.second, kernel_size.first,
                                          in_channels / groups, out_channels);
    if (bias) params["bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, out_channels);
}

// Takes one of three routes: an ordinary convolution for one group, a depthwise operation when
// every channel is its own group, and otherwise one convolution per group with the results joined.
ggml_tensor* Conv2d_grouped::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* w = params["weight"];
    ggml_tensor* b = bias ? params["bias"] : nullptr;
    if (groups == 1) return conv2d_forward(ctx, x, w, b, prefix, stride, padding, dilation, scale);
    ggml_context* c = ctx->ctx;
    // Both counts must match: with more outputs than groups, a group has several kernels and goes
    // through the split below.
    if (groups == in_channels && groups == out_channels) {
        ggml_tensor* y = ctx->conv2d_direct
                             ? ggml_conv_2d_dw_direct(c, w, x, stride.second, stride.first, padding.second,
                                                      padding.first, dilation.second, dilation.first)
                             : ggml_conv_2d_dw(c, w, x, stride.second, stride.first, padding.second, padding.first,
                                               dilation.second, dilation.first);
        // Shaped as [1, 1, channels, 1], the bias broadcasts over width, height and batch.
        if (b != nullptr) y = ggml_add_inplace(c, y, ggml_reshape_4d(c, b, 1, 1, b->ne[0], 1));
        return y;
    }
    // With 8 channels in, 16 out and 4 groups, cin is 2 and cout is 4: group 1 reads input
    // channels 2-3 and uses kernels and bias elements 4-7.
    const int64_t cin = in_channels / groups, cout = out_channels / groups;
    std::vector<ggml_tensor*> parts;
    for (int g = 0; g < groups; ++g) {
        // Views share the source's memory and strides; the offset is in bytes, so it is built from
        // nb[2], the size of one channel plane.
        ggml_tensor* xg = ggml_view_4d(c, x, x->ne[0], x->ne[1], cin, x->ne[3], x->nb[1], x->nb[2], x->nb[3],
                                       (size_t)(g * cin) * x->nb[2]);
        ggml_tensor* wg = ggml_view_4d(c, w, w->ne[0], w->ne[1], w->ne[2], cout, w->nb[1], w->nb[2], w->nb[3],
                                       (size_t)(g * cout) * w->nb[3]);
        ggml_tensor* bg = b != nullptr ? ggml_view_1d(c, b, cout, (size_t)(g * cout) * b->nb[0]) : nullptr;
        // With more than one batch entry the channel slice has gaps between entries, so it is
        // packed first. Kernel slices cut the last dimension and are contiguous already if the
        // weight is.
        parts.push_back(conv2d_forward(ctx, ggml_cont(c, xg), wg, bg, prefix, stride, padding, dilation, scale));
    }
    // Dimension 2 holds the channels, and pushing in group order keeps the output channels in the
    // order of the weight.
    return ggml_ext_vec_concat(c, parts, 2);
}

Conv3d::Conv3d(int64_t in_channels, int64_t out_channels, std::array<int, 3> kernel_size, std::array<int, 3> stride,
               std::array<int, 3> padding, std::array<int, 3> dilation, bool bias, bool im2col_f32)
    : in_channels(in_channels),
      out_channels(out_channels),
      kernel_size(kernel_size),
      stride(stride),
      padding(padding),
      dilation(dilation),
      bias(bias),
      im2col_f32(im2col_f32) {}

void Conv3d::init_params(ggml_context* ctx, const String2TensorStorage&, std::string prefix_in) {
    prefix           = std::move(prefix_in);
    // ggml tensors have four dimensions, so input and output channels are folded into the last: 4
    // in and 8 out give 32. forward passes in_channels along so the operation can tell them apart.
    params["weight"] = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, kernel_size[2], kernel_size[1], kernel_size[0],
                                          in_channels * out_channels);
    if (bias) params["bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, out_channels);
}

ggml_tensor* Conv3d::graph_weight(GGMLRunnerContext* ctx) {
    ggml_tensor* w = patched(ctx, params["weight"], prefix + "weight");
    // The cast comes after patching because the patched tensor may have another type.
    if (w->type != GGML_TYPE_F16) w = ggml_cast(ctx->ctx, w, GGML_TYPE_F16);
    return w;
}

ggml_tensor* Conv3d::graph_bias(GGMLRunnerContext* ctx) {
    return bias ? patched(ctx, params["bias"], prefix + "bias") : nullptr;
}

ggml_tensor* Conv3d::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* w = graph_weight(ctx);
    ggml_tensor* b = graph_bias(ctx);
    // Triples are (depth, height, width) and the operation takes width first, hence the reversed
    // indices. The adapter has already acted on weight and bias, so this call needs no adapter
    // branch.
    return ggml_ext_conv_3d(ctx->ctx, ctx->backend, x, w, b, in_channels, stride[2], stride[1], stride[0], padding[2],
                            padding[1], padding[0], dilation[2], dilation[1], dilation[0], im2col_f32,
                            ctx->conv3d_direct, 1.0f);
}

// ---------------------------------------------------------------------------------------------
// Normalisations and embeddings

LayerNorm::LayerNorm(int64_t normalized_shape, float eps, bool elementwise_affine, bool bias)
    : normalized_shape(normalized_shape), eps(eps), elementwise_affine(elementwise_affine), bias(bias) {}

void LayerNorm::init_params(ggml_context* ctx, const String2TensorStorage&, std::string prefix_in) {
    prefix = std::move(prefix_in);
    // Without elementwise_affine there are no parameters at all, and the bias flag has no effect.
    // forward has to test the same flags, since params[] on a missing key would insert a null
    // entry.
    if (elementwise_affine) {
        params["weight"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, normalized_shape);
        if (bias) params["bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, normalized_shape);
    }
}

ggml_tensor* LayerNorm::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* w = nullptr;
    ggml_tensor* b = nullptr;
    if (elementwise_affine) {
        w = patched(ctx, params["weight"], prefix + "weight");
        if (bias) b = patched(ctx, params["bias"], prefix + "bias");
    }
    // w and b remain null for whichever parameters the layer lacks.
    return ggml_ext_layer_norm(ctx->ctx, x, w, b, eps);
}

GroupNorm::GroupNorm(int64_t num_groups, int64_t num_channels, float eps, bool affine)
    : num_groups(num_groups), num_channels(num_channels), eps(eps), affine(affine) {}

void GroupNorm::init_params(ggml_context* ctx, const String2TensorStorage&, std::string prefix_in) {
    prefix = std::move(prefix_in);
    // Unlike LayerNorm, weight and bias come as a pair here; there is no separate bias switch.
    if (affine) {
        params["weight"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, num_channels);
        params["bias"]   = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, num_channels);
    }
}

ggml_tensor* GroupNorm::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* w = nullptr;
    ggml_tensor* b = nullptr;
    if (affine) {
        w = patched(ctx, params["weight"], prefix + "weight");
        b = patched(ctx, params["bias"], prefix + "bias");
    }
    return ggml_ext_group_norm(ctx->ctx, x, w, b, static_cast<int>(num_groups), eps);
}

RMSNorm::RMSNorm(int64_t hidden_size, float eps, bool elementwise_affine)
    : hidden_size(hidden_size), eps(eps), elementwise_affine(elementwise_affine) {}

void RMSNorm::init_params(ggml_context* ctx, const String2TensorStorage&, std::string prefix_in) {
    prefix = std::move(prefix_in);
    if (elementwise_affine) params["weight"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, hidden_size);
}

ggml_tensor* RMSNorm::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    x = ggml_rms_norm(ctx->ctx, x, eps);
    // The in-place multiplication writes to the fresh result of the normalisation, so the caller's
    // x is left as it was. The weight has one factor per element of the first dimension.
    if (elementwise_affine) x = ggml_mul_inplace(ctx->ctx, x, patched(ctx, params["weight"], prefix + "weight"));
    return x;
}

Embedding::Embedding(int64_t embedding_dim, int64_t num_embeddings)
    : embedding_dim(embedding_dim), num_embeddings(num_embeddings) {}

void Embedding::init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) {
    ggml_type wtype = catalogue_tensor_type(tensor_storage_map, prefix + "weight", GGML_TYPE_F32);
    // Only the listed types are kept for the table; another catalogue type, I8 for instance,
    // becomes F32.
    switch (wtype) {
        case GGML_TYPE_F16:
        case GGML_TYPE_Q4_0:
        case GGML_TYPE_Q4_1:
        case GGML_TYPE_Q5_0:
        case GGML_TYPE_Q5_1:
        case GGML_TYPE_Q8_0:
        case GGML_TYPE_Q2_K:
        case GGML_TYPE_Q3_K:
        case GGML_TYPE_Q4_K:
        case GGML_TYPE_Q5_K:
        case GGML_TYPE_Q6_K:
        case GGML_TYPE_BF16:
            break;
        default:
            wtype = GGML_TYPE_F32;
            break;
    }
    // A listed type still has to divide the row: with blocks of 256, a width of 768 fits and 384
    // falls back to F32.
    wtype            = fitting_type(wtype, embedding_dim, GGML_TYPE_F32);
    params["weight"] = ggml_new_tensor_2d(ctx, wtype, embedding_dim, num_embeddings);
}

ggml_op Embedding::param_op(const std::string& name) {
    // The table is read by row lookup rather than matrix multiplication, and weight placement
    // needs to know that when judging what a backend supports.
    return name == "weight" ? GGML_OP_GET_ROWS : GGML_OP_NONE;
}

ggml_tensor* Embedding::forward(GGMLRunnerContext* ctx, ggml_tensor* ids) {
    const int64_t L = ids->ne[0], N = ids->ne[1];
    // ggml_get_rows ties a second id dimension to a third dimension of the table, which a 2D table
    // lacks, so ids go in as one list. For L = 77 and N = 2, 154 rows are fetched and then
    // reshaped to [embedding_dim, 77, 2].
    ggml_tensor* flat = ggml_reshape_1d(ctx->ctx, ggml_ext_cont(ctx->ctx, ids), L * N);
    ggml_tensor* rows = ggml_get_rows(ctx->ctx, params["weight"], flat);
    return ggml_reshape_3d(ctx->ctx, rows, embedding_dim, L, N);
}

// ---------------------------------------------------------------------------------------------
// Attention and perceptrons

MultiheadAttention::MultiheadAttention(int64_t embed_dim, int64_t num_heads, bool qkv_bias, bool out_bias,
                                       bool fused_qkv, std::string q_name, std::string k_name, std::string v_name,
                                       std::string in_proj_name, std::string out_proj_name)
    : embed_dim(embed_dim),
      num_heads(num_heads),
      fused_qkv(fused_qkv),
      q_name(std::move(q_name)),
      k_name(std::move(k_name)),
      v_name(std::move(v_name)),
      in_proj_name(std::move(in_proj_name)),
      out_proj_name(std::move(out_proj_name)) {
    if (fused_qkv) {
        // this-> is essential: the constructor's parameters share the members' names and were
        // moved from in the initialiser list, so the bare name would no longer hold the key. One
        // layer yields q, k and v side by side, hence the triple width.
        blocks[this->in_proj_name] = std::make_shared<Linear>(embed_dim, embed_dim * 3, qkv_bias);
    } else {
        blocks[this->q_name] = std::make_shared<Linear>(embed_dim, embed_dim, qkv_bias);
        blocks[this->k_name] = std::make_shared<Linear>(embed_dim, embed_dim, qkv_bias);
        blocks[this->v_name] = std::make_shared<Linear>(embed_dim, embed_dim, qkv_bias);
    }
    blocks[this->out_proj_name] = std::make_shared<Linear>(embed_dim, embed_dim, out_bias);
}

ggml_tensor* MultiheadAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* mask) {
    ggml_tensor *q = nullptr, *k = nullptr, *v = nullptr;
    if (fused_qkv) {
        // The fused output is split in the order q, k, v; from here on both layouts continue
        // identically.
        auto qkv = split_qkv(ctx->ctx, unary(*this, in_proj_name)->forward(ctx, x));
        q        = qkv[0];
        k        = qkv[1];
        v        = qkv[2];
    } else {
        // All three projections read the same x, which lets rotated int8 layers reuse one
        // quantised input through the cache in Linear::forward.
        q = unary(*this, q_name)->forward(ctx, x);
        k = unary(*this, k_name)->forward(ctx, x);
        v = unary(*this, v_name)->forward(ctx, x);
    }
    ggml_tensor* y = ggml_ext_attention_ext(ctx, q, k, v, num_heads, mask, false, false, 1.0f);
    return unary(*this, out_proj_name)->forward(ctx, y);
}

Mlp::Mlp(int64_t in_features, int64_t hidden_features, int64_t out_features, bool bias) {
    if (hidden_features == -1) hidden_features = in_features;
    if (out_features == -1) out_features = in_features;
    // The keys become part of the tensor names, as in "fc1.weight", so renaming one breaks
    // loading. The hidden width must agree between the two layers.
    blocks["fc1"] = std::make_shared<Linear>(in_features, hidden_features, bias);
    blocks["fc2"] = std::make_shared<Linear>(hidden_features, out_features, bias);
}

ggml_tensor* Mlp::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    x = unary(*this, "fc1")->forward(ctx, x);
    x = ggml_ext_gelu(ctx->ctx, x, true);
    return unary(*this, "fc2")->forward(ctx, x);
}

GELU::GELU(int64_t dim_in, int64_t dim_out, bool bias) {
    blocks["proj"] = std::make_shared<Linear>(dim_in, dim_out, bias);
}

ggml_tensor* GELU::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    x = unary(*this, "proj")->forward(ctx, x);
    return ggml_ext_gelu(ctx->ctx, x, true);
}

GEGLU::GEGLU(int64_t dim_in, int64_t dim_out) : dim_in(dim_in), dim_out(dim_out) {
    // One projection makes both halves, values and gate, so it is twice dim_out wide.
    blocks["proj"] = std::make_shared<Linear>(dim_in, dim_out * 2, true);
}

// Splits the projection along its first dimension and multiplies the first half by the GELU of the
// second.
ggml_tensor* GEGLU::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    x               = unary(*this, "proj")->forward(ctx, x);  // [2·dim_out, ...]
    ggml_tensor* a  = ggml_view_4d(c, x, dim_out, x->ne[1], x->ne[2], x->ne[3], x->nb[1], x->nb[2], x->nb[3], 0);
    // The gate starts dim_out elements into each row: for dim_out = 4 in F32, elements 4-7 at byte
    // offset 16. Row strides stay those of the full projection.
    ggml_tensor* g  = ggml_view_4d(c, x, dim_out, x->ne[1], x->ne[2], x->ne[3], x->nb[1], x->nb[2], x->nb[3],
                                   (size_t)dim_out * x->nb[0]);
    // The copy packs the gate, whose rows are interleaved with the values, and gives the in-place
    // GELU memory of its own instead of the projection's.
    g               = ggml_gelu_inplace(c, ggml_cont(c, g));
    return ggml_mul(c, a, g);
}

FeedForward::FeedForward(int64_t dim, int64_t dim_out, int64_t mult, Activation activation, bool precision,
                         bool bias) {
    // For dim = 320 and mult = 4, inner is 1280; GEGLU then projects to 2560 and halves it again,
    // so net.2 sees 1280 inputs with either activation.
    const int64_t inner = dim * mult;
    if (activation == Activation::GELU) {
        // The key contains a dot but is a single map entry; joined with the child's key it gives
        // names such as "net.0.proj.weight". The bias flag applies to GELU and net.2, while
        // GEGLU's projection has a bias regardless.
        blocks["net.0"] = std::make_shared<GELU>(dim, inner, bias);
    } else {
        blocks["net.0"] = std::make_shared<GEGLU>(dim, inner);
    }
    // A positive linear_scale_override in the context takes precedence over this scale when the
    // layer runs.
    blocks["net.2"] = std::make_shared<Linear>(inner, dim_out, bias, false, false, precision ? 1.0f / 128.0f : 1.0f);
}

ggml_tensor* FeedForward::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    auto out = std::static_pointer_cast<Linear>(blocks["net.2"]);
    if (ctx->backend != nullptr && (sd_backend_is(ctx->backend, "vulkan") || sd_backend_is(ctx->backend, "rocm"))) {
        // Must be set before out->forward, which reads it while building the product. The flag
        // stays on the layer for later calls.
        out->force_prec_f32 = true;
    }
    x = unary(*this, "net.0")->forward(ctx, x);
    return out->forward(ctx, x);
}
