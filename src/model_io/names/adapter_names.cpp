// Extension files: PhotoMaker identity weights, IP-Adapter files and ESRGAN upscalers.
#include <climits>
#include <unordered_map>
#include <vector>

#include "model_io/names/name_conversion.h"
#include "model_io/names/name_kinds.h"
#include "model_io/names/name_tables.h"

namespace {

using WholeNames = std::unordered_map<std::string, std::string>;
using BlockTable = std::unordered_map<int, std::string>;

std::string lookup_whole(const std::string& name, const WholeNames& names) {
    auto it = names.find(name);
    return it == names.end() ? name : it->second;
}

const BlockTable& ip_adapter_sd1_blocks() {
    static const BlockTable table = {
        {1, "input_blocks.1.1.transformer_blocks.0"},   {3, "input_blocks.2.1.transformer_blocks.0"},
        {5, "input_blocks.4.1.transformer_blocks.0"},   {7, "input_blocks.5.1.transformer_blocks.0"},
        {9, "input_blocks.7.1.transformer_blocks.0"},   {11, "input_blocks.8.1.transformer_blocks.0"},
        {13, "output_blocks.3.1.transformer_blocks.0"}, {15, "output_blocks.4.1.transformer_blocks.0"},
        {17, "output_blocks.5.1.transformer_blocks.0"}, {19, "output_blocks.6.1.transformer_blocks.0"},
        {21, "output_blocks.7.1.transformer_blocks.0"}, {23, "output_blocks.8.1.transformer_blocks.0"},
        {25, "output_blocks.9.1.transformer_blocks.0"}, {27, "output_blocks.10.1.transformer_blocks.0"},
        {29, "output_blocks.11.1.transformer_blocks.0"}, {31, "middle_block.1.transformer_blocks.0"},
    };
    return table;
}

// One odd key per transformer block, handed out in the order of the (block, depth) pairs.
BlockTable make_ip_adapter_sdxl_blocks() {
    const std::pair<const char*, int> blocks[] = {
        {"input_blocks.4.1", 2},   {"input_blocks.5.1", 2},   {"input_blocks.7.1", 10},  {"input_blocks.8.1", 10},
        {"output_blocks.0.1", 10}, {"output_blocks.1.1", 10}, {"output_blocks.2.1", 10}, {"output_blocks.3.1", 2},
        {"output_blocks.4.1", 2},  {"output_blocks.5.1", 2},  {"middle_block.1", 10},
    };
    BlockTable table;
    int key = 1;
    for (const auto& [block, depth] : blocks) {
        for (int t = 0; t < depth; t++, key += 2) table.emplace(key, std::string(block) + ".transformer_blocks." + std::to_string(t));
    }
    return table;
}

// Leading blanks, one sign, then the digits up to the first other character; no digit reads as
// 0. Values beyond the int range saturate, which no table key reaches.
int read_leading_int(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) i++;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++) {
        value = value * 10 + (text[i] - '0');
        if (value > INT_MAX) return negative ? INT_MIN : INT_MAX;
    }
    return static_cast<int>(negative ? -value : value);
}

std::vector<std::string> split_dots(const std::string& text) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (size_t dot; (dot = text.find('.', start)) != std::string::npos; start = dot + 1) {
        pieces.push_back(text.substr(start, dot - start));
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

NamePrefixMap esrgan_table() {
    NamePrefixMap map = {{"model.0.", "conv_first."}};
    for (int i = 0; i < 64; i++) {
        const std::string sub = "model.1.sub." + std::to_string(i) + ".";
        for (int k = 1; k <= 3; k++) {
            for (int j = 1; j <= 5; j++) {
                map.emplace(sub + "RDB" + std::to_string(k) + ".conv" + std::to_string(j) + ".0.",
                            "body." + std::to_string(i) + ".rdb" + std::to_string(k) + ".conv" + std::to_string(j) + ".");
            }
        }
        map.emplace(sub + "weight", "conv_body.weight");
        map.emplace(sub + "bias", "conv_body.bias");
    }
    map.insert({
        {"model.2.", "conv_hr."},
        {"model.3.", "conv_up1."},
        {"model.4.", "conv_last."},
        {"model.5.", "conv_hr."},
        {"model.6.", "conv_up2."},
        {"model.7.", "conv_last."},
        {"model.8.", "conv_hr."},
        {"model.10.", "conv_last."},
    });
    return map;
}

}  // namespace

std::string convert_pmid_name(const std::string& name) {
    static const WholeNames names = {
        {"pmid.vision_model.visual_projection.weight", "pmid.visual_projection.weight"},
    };
    return lookup_whole(name, names);
}

std::string convert_pmid_v2_name(const std::string& name) {
    static const WholeNames names = [] {
        WholeNames n;
        const std::string resampler = "pmid.qformer_perceiver.perceiver_resampler.layers.";
        for (int l = 0; l < 4; l++) {
            const std::string layer = resampler + std::to_string(l) + ".1.";
            n.emplace(layer + "1.weight", layer + "1.fc1.weight");
            n.emplace(layer + "3.weight", layer + "1.fc2.weight");
        }
        const std::string proj = "pmid.qformer_perceiver.token_proj.";
        n.emplace(proj + "0.bias", proj + "fc1.bias");
        n.emplace(proj + "2.bias", proj + "fc2.bias");
        n.emplace(proj + "0.weight", proj + "fc1.weight");
        n.emplace(proj + "2.weight", proj + "fc2.weight");
        return n;
    }();
    return lookup_whole(name, names);
}

// "ip_adapter.<key>.<layer>.<param>" onto the second attention of the UNet block with that key.
std::string convert_ip_adapter_name(const std::string& name, SDVersion version) {
    if (name.starts_with("image_proj.")) return "ip_adapter." + name;
    const std::vector<std::string> pieces = split_dots(name);
    if (pieces.size() <= 3) return name;
    static const BlockTable sdxl_blocks = make_ip_adapter_sdxl_blocks();
    const BlockTable& table = name_kinds::is_sdxl(version) ? sdxl_blocks : ip_adapter_sd1_blocks();
    auto it = table.find(read_leading_int(pieces[1]));
    if (it == table.end()) return name;
    return "model.diffusion_model." + it->second + ".attn2." + pieces[2] + "." + pieces[3];
}

std::string convert_esrgan_name(std::string name) {
    static const NamePrefixMap table = esrgan_table();
    replace_with_prefix_map(name, table);
    return name;
}
