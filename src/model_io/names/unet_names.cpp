// Diffusers UNets of SD 1.x/2.x and SDXL, and SDXL ControlNets, onto the flat numbering of
// "input_blocks.", "middle_block." and "output_blocks.".
#include <unordered_map>

#include "model_io/names/name_conversion.h"
#include "model_io/names/name_tables.h"

namespace {

using WholeNames = std::unordered_map<std::string, std::string>;

// Builds the table of names that convert_unet matches as a whole before it tries any row. Exact
// matching matters because a short name such as "conv_in.weight" also occurs inside longer ones
// like "controlnet_cond_embedding.conv_in.weight", which must not turn into
// "input_blocks.0.0.weight".
WholeNames stem_names(bool sdxl) {
    WholeNames names = {
        {"time_embedding.linear_1.weight", "time_embed.0.weight"},
        {"time_embedding.linear_1.bias", "time_embed.0.bias"},
        {"time_embedding.linear_2.weight", "time_embed.2.weight"},
        {"time_embedding.linear_2.bias", "time_embed.2.bias"},
        {"conv_in.weight", "input_blocks.0.0.weight"},
        {"conv_in.bias", "input_blocks.0.0.bias"},
        {"conv_norm_out.weight", "out.0.weight"},
        {"conv_norm_out.bias", "out.0.bias"},
        {"conv_out.weight", "out.2.weight"},
        {"conv_out.bias", "out.2.bias"},
    };
    if (sdxl) {
        names.insert({
            {"add_embedding.linear_1.weight", "label_emb.0.0.weight"},
            {"add_embedding.linear_1.bias", "label_emb.0.0.bias"},
            {"add_embedding.linear_2.weight", "label_emb.0.2.weight"},
            {"add_embedding.linear_2.bias", "label_emb.0.2.bias"},
        });
    }
    return names;
}

// These keys are bare words such as "norm1", which transformer blocks use too. convert_unet
// therefore applies the table only to names that contain "resnets"; without that test an attention
// block's "norm1" would become "in_layers.0".
const NamePairs& resnet_parts() {
    static const NamePairs pairs = {
        {"norm1", "in_layers.0"},
        {"conv1", "in_layers.2"},
        {"norm2", "out_layers.0"},
        {"conv2", "out_layers.3"},
        {"time_emb_proj", "emb_layers.1"},
        {"conv_shortcut", "skip_connection"},
    };
    return pairs;
}

// Adds the index that the target layout has after "to_out". A name that already reads
// "to_out.0.weight" contains neither key and stays as it is.
const NamePairs& output_projection_pairs() {
    static const NamePairs pairs = {
        {"to_out.weight", "to_out.0.weight"},
        {"to_out.bias", "to_out.0.bias"},
    };
    return pairs;
}

void add_middle_rows(NamePairs& rows) {
    rows.push_back({"mid_block.attentions.0.", "middle_block.1."});
    rows.push_back({"mid_block.resnets.0.", "middle_block.0."});
    rows.push_back({"mid_block.resnets.1.", "middle_block.2."});
}

std::string num(int v) { return std::to_string(v); }

// SD 1.x/2.x: four levels, the last without attention or downsampler; three up resnets.
NamePairs sd1_block_rows() {
    NamePairs rows;
    for (int i = 0; i < 4; i++) {
        for (int j = 0; j < 2; j++) {
            // Slot 0 belongs to conv_in, hence the + 1, and a level takes three slots: two resnets
            // and a downsampler. For example down_blocks.1.resnets.0 gives 3 * 1 + 0 + 1 = 4, so
            // "input_blocks.4.0.".
            rows.push_back({"down_blocks." + num(i) + ".resnets." + num(j) + ".", "input_blocks." + num(3 * i + j + 1) + ".0."});
            if (i != 3) {
                rows.push_back({"down_blocks." + num(i) + ".attentions." + num(j) + ".", "input_blocks." + num(3 * i + j + 1) + ".1."});
            }
        }
        for (int j = 0; j < 3; j++) {
            // The output side has no leading convolution, so counting starts at 0:
            // up_blocks.2.resnets.1 gives 3 * 2 + 1 = 7, "output_blocks.7.0.".
            rows.push_back({"up_blocks." + num(i) + ".resnets." + num(j) + ".", "output_blocks." + num(3 * i + j) + ".0."});
            rows.push_back({"up_blocks." + num(i) + ".attentions." + num(j) + ".", "output_blocks." + num(3 * i + j) + ".1."});
        }
        if (i != 3) {
            rows.push_back({"down_blocks." + num(i) + ".downsamplers.0.conv.", "input_blocks." + num(3 * i + 3) + ".0.op."});
            // The upsampler has no slot of its own but follows the block's last resnet. It is
            // submodule 2 where an attention sits at 1, and submodule 1 in the first up block:
            // up_blocks.0 gives "output_blocks.2.1.", up_blocks.1 gives "output_blocks.5.2.".
            rows.push_back({"up_blocks." + num(i) + ".upsamplers.0.", "output_blocks." + num(3 * i + 2) + "." + num(i == 0 ? 1 : 2) + "."});
        }
    }
    add_middle_rows(rows);
    return rows;
}

// SDXL: three levels, the first without attention; the first up block's upsampler is moved from
// "output_blocks.2.1." to "output_blocks.2.2." by a later row.
NamePairs sdxl_block_rows() {
    NamePairs rows;
    for (int i = 0; i < 3; i++) {
        for (int j = 0; j < 2; j++) {
            rows.push_back({"down_blocks." + num(i) + ".resnets." + num(j) + ".", "input_blocks." + num(3 * i + j + 1) + ".0."});
            if (i != 0) {
                rows.push_back({"down_blocks." + num(i) + ".attentions." + num(j) + ".", "input_blocks." + num(3 * i + j + 1) + ".1."});
            }
        }
        for (int j = 0; j < 4; j++) {
            rows.push_back({"up_blocks." + num(i) + ".resnets." + num(j) + ".", "output_blocks." + num(3 * i + j) + ".0."});
            // The up side mirrors the down side, so here it is the last block that gets no
            // attention rows.
            if (i != 2) {
                rows.push_back({"up_blocks." + num(i) + ".attentions." + num(j) + ".", "output_blocks." + num(3 * i + j) + ".1."});
            }
        }
        rows.push_back({"down_blocks." + num(i) + ".downsamplers.0.conv.", "input_blocks." + num(3 * i + 3) + ".0.op."});
        rows.push_back({"up_blocks." + num(i) + ".upsamplers.0.", "output_blocks." + num(3 * i + 2) + "." + num(i == 0 ? 1 : 2) + "."});
    }
    // Must come after the upsampler rows, whose result it matches:
    // "up_blocks.0.upsamplers.0.conv.weight" first becomes "output_blocks.2.1.conv.weight" and
    // then "output_blocks.2.2.conv.weight". The "conv." in the key keeps the attention at
    // "output_blocks.2.1." from moving with it.
    rows.push_back({"output_blocks.2.1.conv.", "output_blocks.2.2.conv."});
    add_middle_rows(rows);
    return rows;
}

// The resnet parts go first because the block rows remove the word "resnets" that the test looks
// for. "down_blocks.0.resnets.1.conv1.weight" becomes "down_blocks.0.resnets.1.in_layers.2.weight"
// and then "input_blocks.2.0.in_layers.2.weight".
std::string convert_unet(std::string name, const WholeNames& stem, const NamePairs& blocks) {
    auto it = stem.find(name);
    if (it != stem.end()) return it->second;
    if (name.find("resnets") != std::string::npos) replace_with_name_map(name, resnet_parts());
    replace_with_name_map(name, blocks);
    replace_with_name_map(name, output_projection_pairs());
    return name;
}

// Full prefixes with a closing dot. Hint block n lands on index 2 * n + 2, so blocks.3 becomes 8.
const NamePairs& controlnet_prefixes() {
    static const NamePairs pairs = {
        {"controlnet_cond_embedding.conv_in.", "input_hint_block.0."},
        {"controlnet_cond_embedding.blocks.0.", "input_hint_block.2."},
        {"controlnet_cond_embedding.blocks.1.", "input_hint_block.4."},
        {"controlnet_cond_embedding.blocks.2.", "input_hint_block.6."},
        {"controlnet_cond_embedding.blocks.3.", "input_hint_block.8."},
        {"controlnet_cond_embedding.blocks.4.", "input_hint_block.10."},
        {"controlnet_cond_embedding.blocks.5.", "input_hint_block.12."},
        {"controlnet_cond_embedding.conv_out.", "input_hint_block.14."},
        {"controlnet_mid_block.", "middle_block_out.0."},
    };
    return pairs;
}

}  // namespace

std::string convert_diffusers_unet_to_original_sd1(std::string name) {
    // The tables are built on the first call and shared by later ones, as converting a model calls
    // this once per tensor name.
    static const WholeNames stem    = stem_names(false);
    static const NamePairs blocks   = sd1_block_rows();
    return convert_unet(std::move(name), stem, blocks);
}

std::string convert_diffusers_unet_to_original_sdxl(std::string name) {
    static const WholeNames stem  = stem_names(true);
    static const NamePairs blocks = sdxl_block_rows();
    return convert_unet(std::move(name), stem, blocks);
}

// Runs the UNet conversion first, which handles the encoder half that a ControlNet shares with the
// UNet. Names starting with "controlnet_" pass through it unchanged, since the block rows also
// require a resnet, attention or sampler part, and are then matched here.
std::string convert_diffusers_controlnet_to_original_sdxl(std::string name) {
    name = convert_diffusers_unet_to_original_sdxl(std::move(name));
    for (const auto& [key, value] : controlnet_prefixes()) {
        if (name.starts_with(key)) return value + name.substr(key.size());
    }
    const std::string zero_conv = "controlnet_down_blocks.";
    if (name.starts_with(zero_conv)) {
        size_t dot = name.find('.', zero_conv.size());
        if (dot != std::string::npos) {
            // Keeps the block index and puts ".0" behind it: "controlnet_down_blocks.10.weight"
            // becomes "zero_convs.10.0.weight". A name without a dot after the index is returned
            // unchanged.
            return "zero_convs." + name.substr(zero_conv.size(), dot - zero_conv.size()) + ".0" + name.substr(dot);
        }
    }
    return name;
}
