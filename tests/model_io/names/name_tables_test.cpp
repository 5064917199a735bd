/*
 * Checks the table-driven string replacements beneath the name converters, and the step that turns
 * underscore-joined LoRA names into dotted ones. The replacements edit the name in place and
 * differ in how they choose a row: substring pairs are applied one after another, a prefix list
 * stops at the first match, and a prefix map takes the longest key. The last two share a function
 * name, so the type of the table decides which rule applies.
 */
#include <gtest/gtest.h>

#include "model_io/names/name_tables.h"
#include "name_rows.h"

namespace {

using names_test::Row;

// The text in what is printed when a case fails. The loops copy in to a local first, because the
// replacement functions change the string they are given.
struct TableCase {
    const char* what;
    std::string in;
    std::string want;
};

TEST(NameTables, SubstringPairsActOnceInOrder) {
    // Order matters here: a.x becomes b.x by the first pair and c.x by the second. With the pairs
    // swapped, b would not be there yet when its pair ran, and the result would stay b.x.
    const NamePairs chain = {{"a", "b"}, {"b", "c"}};
    const NamePairs twice = {{"x", "y"}};
    // An empty key matches even an empty name, so such a row acts as a plain prepend.
    const NamePairs empty_key = {{"", "pre."}};
    const TableCase cases[] = {
        {"a later pair sees the earlier result", "a.x", "c.x"},
        {"no match", "q.r", "q.r"},
        {"empty name", "", ""},
    };
    for (const auto& c : cases) {
        std::string name = c.in;
        replace_with_name_map(name, chain);
        EXPECT_EQ(name, c.want) << c.what;
    }
    std::string name = "x.x";
    replace_with_name_map(name, twice);
    EXPECT_EQ(name, "y.x") << "only the first occurrence";
    name = "";
    replace_with_name_map(name, empty_key);
    EXPECT_EQ(name, "pre.") << "an empty key matches at the front";
}

TEST(NameTables, PrefixListTakesTheFirstMatchingRow) {
    // The shorter key comes first on purpose. For te.1.w it matches and leaves X plus 1.w, so the
    // te.1. row is never reached; a list that needs both must put the longer key first.
    const NamePairs rows = {{"te.", "X"}, {"te.1.", "Y"}};
    const TableCase cases[] = {
        {"first row wins although a later one is longer", "te.1.w", "X1.w"},
        {"only prefixes match", "a.te.w", "a.te.w"},
        {"shorter than every key", "te", "te"},
        {"empty name", "", ""},
    };
    for (const auto& c : cases) {
        std::string name = c.in;
        replace_with_prefix_map(name, rows);
        EXPECT_EQ(name, c.want) << c.what;
    }
}

TEST(NameTables, PrefixMapTakesTheLongestKey) {
    // Two keys match text_encoder.2.w, and the 15-character one beats the 13-character one
    // wherever it stands, giving B.w. For text_encoder.1.w only the shorter key fits, so the 1. is
    // kept.
    const NamePrefixMap map = {{"text_encoder.", "A."}, {"text_encoder.2.", "B."}, {"x", "y"}};
    const TableCase cases[] = {
        {"longest key", "text_encoder.2.w", "B.w"},
        {"shorter key", "text_encoder.1.w", "A.1.w"},
        {"whole name is a key", "text_encoder.", "A."},
        {"no key", "other.w", "other.w"},
        {"empty name", "", ""},
    };
    for (const auto& c : cases) {
        std::string name = c.in;
        replace_with_prefix_map(name, map);
        EXPECT_EQ(name, c.want) << c.what;
    }
}

TEST(LoraSeparators, UnderscoresBecomeDotsOutsideKnownParts) {
    // Known multi-word parts such as down_blocks, proj_in and time_emb_proj stay whole while the
    // underscores around them become dots. Context counts: ff_net_0_proj splits fully, and a bare
    // lokr_w1 splits although lokr_w1_a after .weight does not.
    names_test::expect_rows("convert_sep_to_dot",
                            {
                                {"unet_down_blocks_0_attentions_0_proj_in.weight.alpha",
                                 "unet.down_blocks.0.attentions.0.proj_in.weight.alpha"},
                                {"te_text_model_encoder_layers_0_self_attn_q_proj.weight.lora_down",
                                 "te.text_model.encoder.layers.0.self_attn.q_proj.weight.lora_down"},
                                {"unet_up_blocks_0_resnets_1_time_emb_proj.weight.lora_up",
                                 "unet.up_blocks.0.resnets.1.time_emb_proj.weight.lora_up"},
                                {"unet_mid_block_attentions_0_transformer_blocks_0_ff_net_0_proj.weight.lora_down",
                                 "unet.mid_block.attentions.0.transformer_blocks.0.ff.net.0.proj.weight.lora_down"},
                                {"double_blocks_0_img_attn_qkv.weight.hada_w1_a", "double_blocks.0.img_attn.qkv.weight.hada_w1_a"},
                                {"single_blocks_3_linear1.weight.lokr_w1_a", "single_blocks.3.linear1.weight.lokr_w1_a"},
                                {"lora_unet_input_blocks_4_1_proj_in.weight.diff_b", "lora.unet.input_blocks.4.1.proj_in.weight.diff_b"},
                                {"transformer_single_transformer_blocks_7_proj_mlp.weight.lora_up",
                                 "transformer.single_transformer_blocks.7.proj_mlp.weight.lora_up"},
                                {"transformer_transformer_blocks_0_attn_norm_added_k.weight.lora_up",
                                 "transformer.transformer_blocks.0.attn.norm_added_k.weight.lora_up"},
                                {"lokr_w1", "lokr.w1"},
                                {"no.underscores", "no.underscores"},
                                {"down_blocks", "down_blocks"},
                                {"___", "..."},
                                {"", ""},
                            },
                            [](std::string n) { return convert_sep_to_dot(std::move(n)); });
}

}  // namespace
