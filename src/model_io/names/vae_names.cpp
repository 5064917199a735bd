// Autoencoders: diffusers KL autoencoders onto the engine's "down."/"mid."/"up." naming, and
// Wan-style video autoencoders onto "downsamples."/"middle."/"upsamples.".
#include "model_io/names/name_conversion.h"
#include "model_io/names/name_kinds.h"
#include "model_io/names/name_tables.h"

namespace {

std::string num(int v) { return std::to_string(v); }

// Applied before the block rows. The last row creates the "mid.attn_1." marker that
// convert_diffusers_vae_to_original_sd1 later tests for.
const NamePairs& kl_top_rows() {
    static const NamePairs rows = {
        {"conv_shortcut", "nin_shortcut"},
        {"conv_norm_out", "norm_out"},
        {"mid_block.attentions.0.", "mid.attn_1."},
    };
    return rows;
}

// Up blocks count in reverse: diffusers up block i is the engine's up.(3 - i). The sampler rows
// carry no "encoder."/"decoder." and act wherever they occur.
NamePairs kl_block_rows() {
    NamePairs rows;
    for (int i = 0; i < 4; i++) {
        for (int j = 0; j < 2; j++) {
            rows.push_back({"encoder.down_blocks." + num(i) + ".resnets." + num(j) + ".", "encoder.down." + num(i) + ".block." + num(j) + "."});
        }
        // The last level has no sampler, so three rows per side suffice. As an example of the
        // reversed count, "decoder.up_blocks.0.upsamplers.0.conv.weight" becomes
        // "decoder.up.3.upsample.conv.weight".
        if (i != 3) {
            rows.push_back({"down_blocks." + num(i) + ".downsamplers.0.", "down." + num(i) + ".downsample."});
            rows.push_back({"up_blocks." + num(i) + ".upsamplers.0.", "up." + num(3 - i) + ".upsample."});
        }
        for (int j = 0; j < 3; j++) {
            // The decoder has one resnet more per level than the encoder:
            // decoder.up_blocks.1.resnets.2 becomes "decoder.up.2.block.2.".
            rows.push_back({"decoder.up_blocks." + num(i) + ".resnets." + num(j) + ".", "decoder.up." + num(3 - i) + ".block." + num(j) + "."});
        }
    }
    rows.push_back({"mid_block.resnets.0.", "mid.block_1."});
    rows.push_back({"mid_block.resnets.1.", "mid.block_2."});
    return rows;
}

// Covers the attention spelling with "query.", "key." and "value."; the "to_q" spelling is left to
// kl_mid_attention_rows. The keys are common words, so the caller applies them only to attention
// names.
const NamePairs& kl_attention_rows() {
    static const NamePairs rows = {
        {"group_norm.", "norm."},
        {"query.", "q."},
        {"key.", "k."},
        {"value.", "v."},
        {"proj_attn.", "proj_out."},
    };
    return rows;
}

const NamePairs& kl_mid_attention_rows() {
    static const NamePairs rows = {
        {"to_q", "q"},
        {"to_k", "k"},
        {"to_v", "v"},
        {"to_out.0", "proj_out"},
    };
    return rows;
}

// Each key begins with a dot and so needs a part name before it, as in "encoder.conv_in.weight".
// The two resnet rows also put ".residual." into the name, which later switches on
// wan_residual_rows.
const NamePairs& wan_common_rows() {
    static const NamePairs rows = {
        {".conv_in.", ".conv1."},
        {".norm_out.", ".head.0."},
        {".conv_out.", ".head.2."},
        {".mid_block.attentions.0.", ".middle.1."},
        {".mid_block.resnets.0.", ".middle.0.residual."},
        {".mid_block.resnets.1.", ".middle.2.residual."},
    };
    return rows;
}

// The first two rows are the only ones of the nested block layout.
const NamePairs& wan_prefix_rows() {
    // A "conv_shortcut." row must stand before the general row of the same block, which would
    // otherwise take the prefix and leave the shortcut under ".residual.". Decoder indices are
    // flattened at four slots per block, three resnets and an upsampler: up_blocks.2.resnets.1
    // becomes 4 * 2 + 1 = 9. Encoder indices are already flat and stay the same.
    static const NamePairs rows = {
        {"quant_conv.", "conv1."},
        {"post_quant_conv.", "conv2."},
        {"decoder.up_blocks.0.resnets.0.", "decoder.upsamples.0.residual."},
        {"decoder.up_blocks.0.resnets.1.", "decoder.upsamples.1.residual."},
        {"decoder.up_blocks.0.resnets.2.", "decoder.upsamples.2.residual."},
        {"decoder.up_blocks.0.upsamplers.0.", "decoder.upsamples.3."},
        {"decoder.up_blocks.1.resnets.0.conv_shortcut.", "decoder.upsamples.4.shortcut."},
        {"decoder.up_blocks.1.resnets.0.", "decoder.upsamples.4.residual."},
        {"decoder.up_blocks.1.resnets.1.", "decoder.upsamples.5.residual."},
        {"decoder.up_blocks.1.resnets.2.", "decoder.upsamples.6.residual."},
        {"decoder.up_blocks.1.upsamplers.0.", "decoder.upsamples.7."},
        {"decoder.up_blocks.2.resnets.0.", "decoder.upsamples.8.residual."},
        {"decoder.up_blocks.2.resnets.1.", "decoder.upsamples.9.residual."},
        {"decoder.up_blocks.2.resnets.2.", "decoder.upsamples.10.residual."},
        {"decoder.up_blocks.2.upsamplers.0.", "decoder.upsamples.11."},
        {"decoder.up_blocks.3.resnets.0.", "decoder.upsamples.12.residual."},
        {"decoder.up_blocks.3.resnets.1.", "decoder.upsamples.13.residual."},
        {"decoder.up_blocks.3.resnets.2.", "decoder.upsamples.14.residual."},
        {"encoder.down_blocks.0.", "encoder.downsamples.0.residual."},
        {"encoder.down_blocks.1.", "encoder.downsamples.1.residual."},
        {"encoder.down_blocks.2.", "encoder.downsamples.2."},
        {"encoder.down_blocks.3.conv_shortcut.", "encoder.downsamples.3.shortcut."},
        {"encoder.down_blocks.3.", "encoder.downsamples.3.residual."},
        {"encoder.down_blocks.4.", "encoder.downsamples.4.residual."},
        {"encoder.down_blocks.5.", "encoder.downsamples.5."},
        {"encoder.down_blocks.6.conv_shortcut.", "encoder.downsamples.6.shortcut."},
        {"encoder.down_blocks.6.", "encoder.downsamples.6.residual."},
        {"encoder.down_blocks.7.", "encoder.downsamples.7.residual."},
        {"encoder.down_blocks.8.", "encoder.downsamples.8."},
        {"encoder.down_blocks.9.", "encoder.downsamples.9.residual."},
        {"encoder.down_blocks.10.", "encoder.downsamples.10.residual."},
    };
    return rows;
}

const NamePairs& wan_quant_rows() {
    // Takes the rows by position, so the two quantisation convolutions must remain at the head of
    // wan_prefix_rows.
    static const NamePairs rows(wan_prefix_rows().begin(), wan_prefix_rows().begin() + 2);
    return rows;
}

// Turns the named layers of a residual block into their sequence positions. The keys would also
// hit names outside such blocks, so the caller checks for ".residual." first.
const NamePairs& wan_residual_rows() {
    static const NamePairs rows = {
        {".norm1.", ".0."},
        {".conv1.", ".2."},
        {".norm2.", ".3."},
        {".conv2.", ".6."},
    };
    return rows;
}

// Nested layout: "<part>.<blocks>.<i>.resnets.<l>." becomes
// "<part>.<samples>.<i>.<samples>.<l>.residual." (or ".shortcut." for the shortcut convolution).
void convert_wan_nested_blocks(std::string& name) {
    // The words that differ between encoder and decoder. The sampler follows the resnets in the
    // same numbered list, so sampler_index has to equal the resnets count: 2 after two resnets, 3
    // after three.
    struct PartWords {
        const char* part;
        const char* blocks;
        const char* samples;
        int resnets;
        const char* sampler;
        const char* sampler_index;
    };
    static const PartWords parts[] = {
        {"encoder", "down_blocks", "downsamples", 2, "downsampler.", "2."},
        {"decoder", "up_blocks", "upsamples", 3, "upsampler.", "3."},
    };
    for (int i = 0; i < 5; i++) {
        for (const PartWords& w : parts) {
            const std::string from = std::string(w.part) + "." + w.blocks + "." + num(i) + ".";
            if (!name.starts_with(from)) continue;
            const std::string p = std::string(w.part) + "." + w.samples + "." + num(i) + ".";
            // The outer prefix is rewritten first, so the rows below start from the new prefix.
            // "encoder.down_blocks.1.resnets.0.conv1.weight" becomes
            // "encoder.downsamples.1.resnets.0.conv1.weight" and then
            // "encoder.downsamples.1.downsamples.0.residual.conv1.weight".
            name.replace(0, from.size(), p);
            for (int l = 0; l < w.resnets; l++) {
                const std::string q = p + w.samples + "." + num(l) + ".";
                // The shortcut row precedes the general one, which would otherwise claim the same
                // name.
                replace_with_prefix_map(name, NamePairs{
                                                  {p + "resnets." + num(l) + ".conv_shortcut.", q + "shortcut."},
                                                  {p + "resnets." + num(l) + ".", q + "residual."},
                                              });
            }
            replace_with_prefix_map(name, NamePairs{{p + w.sampler, p + w.samples + "." + w.sampler_index}});
        }
    }
}

}  // namespace

std::string convert_diffusers_vae_to_original_sd1(std::string name) {
    static const NamePairs blocks = kl_block_rows();
    // Must be read before any replacement, because kl_top_rows removes the word "attentions" from
    // the middle block's names.
    const bool attention = name.find("attentions") != std::string::npos;
    replace_with_name_map(name, kl_top_rows());
    replace_with_name_map(name, blocks);
    if (attention) replace_with_name_map(name, kl_attention_rows());
    // Tests the converted form, so it also catches names that arrive with "mid.attn_1." already in
    // place. For example "decoder.mid_block.attentions.0.to_out.0.weight" ends as
    // "decoder.mid.attn_1.proj_out.weight".
    if (name.find("mid.attn_1.") != std::string::npos) replace_with_name_map(name, kl_mid_attention_rows());
    return name;
}

// The residual rows have to run last, since the earlier steps are what put ".residual." into the
// name. That test also protects "encoder.conv1.weight", made from "encoder.conv_in.weight", from
// becoming "encoder.2.weight".
std::string convert_diffusers_to_original_wan_vae(std::string name, bool nested_blocks) {
    if (nested_blocks) convert_wan_nested_blocks(name);
    replace_with_name_map(name, wan_common_rows());
    replace_with_prefix_map(name, nested_blocks ? wan_quant_rows() : wan_prefix_rows());
    if (name.find(".residual.") != std::string::npos) replace_with_name_map(name, wan_residual_rows());
    return name;
}

// Chooses the scheme by model version: the video autoencoder layout, names that are already native
// and returned untouched, or the KL layout. The prefix argument has no effect on the result.
std::string convert_first_stage_model_name(std::string name, std::string /*prefix*/, SDVersion version) {
    if (name_kinds::has_wan_vae(version)) {
        return convert_diffusers_to_original_wan_vae(std::move(name), version == VERSION_QWEN_IMAGE_2_1);
    }
    if (name_kinds::has_native_vae_names(version)) return name;
    // Lifts the quantisation convolutions out of "encoder." and "decoder." to the top level before
    // the KL conversion.
    static const NamePrefixMap quant_rows = {
        {"decoder.post_quant_conv.", "post_quant_conv."},
        {"encoder.quant_conv.", "quant_conv."},
    };
    replace_with_prefix_map(name, quant_rows);
    return convert_diffusers_vae_to_original_sd1(std::move(name));
}
