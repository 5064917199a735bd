// The rules by which ModelLoader::get_sd_version tells a model kind from the tensor names of a
// catalogue, as ordered tables (first match wins) read by the detector and by its tests.
// Detection walks the catalogue once: for each record the deciding rules are tried in order
// and the first that holds ends the detection; a record that decides nothing adds marks and
// fills record slots; after the last record the final rules pick the kind from them, and when
// none holds the kind is unknown (VERSION_COUNT). The tables are static and never change.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "model_io/model_kind.h"

namespace model_kind_rules {

enum class Match : uint8_t {
    contains,  // the text occurs anywhere in the name
    is,        // the name equals the text
};

// The catalogue record `name` has ne[dim] == value; a missing record has all extents 1.
struct NamedExtent {
    const char* name;
    int dim;
    int64_t value;
};

// Decided by the record being visited: its name matches `trigger`, the catalogue has every
// `required` name and none of the `absent` ones, and the extent test holds.
struct DecidingRule {
    SDVersion kind;
    Match match;
    const char* trigger;
    std::vector<const char*> required = {};
    std::vector<const char*> absent   = {};
    std::optional<NamedExtent> extent = std::nullopt;
};

// What the records that decided nothing show. A mark, once set, stays set.
enum Mark : uint8_t {
    flux_blocks,
    flux2_modulation,
    single_block_47,
    wan_blocks,
    wan_audio,
    image_embedding,
    unet_blocks,
    second_text_encoder,
    middle_block_1,
    output_block_3_1,
    output_block_7_1,
    wide_key_projection,
    mark_count,
};

// A record whose name contains one of `names` (and, when `dim` >= 0, has ne[dim] == value)
// sets `mark`.
struct MarkRule {
    Mark mark;
    std::vector<const char*> names;
    int dim       = -1;
    int64_t value = 0;
};

// Records kept for their extents: the last record in catalogue order whose name matches one of
// the slot's names. An empty slot reads as a record with all extents 1.
enum Slot : uint8_t {
    token_embedding,
    input_block,
    text_input,
    patch_embedding,
    slot_count,
};

struct SlotRule {
    Slot slot;
    Match match;
    std::vector<const char*> names;
};

struct SlotExtent {
    Slot slot;
    int dim;
    int64_t value;
};

// After the walk: every `required` mark is set, no `absent` mark is, and every extent holds.
struct FinalRule {
    SDVersion kind;
    std::vector<Mark> required       = {};
    std::vector<Mark> absent         = {};
    std::vector<SlotExtent> extents  = {};
};

const std::vector<DecidingRule>& deciding_rules();
const std::vector<MarkRule>& mark_rules();
const std::vector<SlotRule>& slot_rules();
const std::vector<FinalRule>& final_rules();

}  // namespace model_kind_rules
