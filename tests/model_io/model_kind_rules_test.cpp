// Walks the detection rule tables: every row must be reachable (a minimal name set built from
// the row detects as its kind) and earlier rows must win over later ones.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model_io/model_kind_rules.h"
#include "model_io/model_loader.h"

using namespace model_kind_rules;

namespace {

// Extents start at 1, which the helpers below read as "not set yet".
struct Record {
    std::string name;
    int64_t ne[SD_MAX_DIMS] = {1, 1, 1, 1, 1};
};
using Records = std::vector<Record>;

// Finds or appends. The reference points into the vector, so it must be used before another record
// is added, as growth may move the elements.
Record& record_named(Records& rs, const std::string& name) {
    for (auto& r : rs) {
        if (r.name == name) return r;
    }
    rs.push_back({name});
    return rs.back();
}

// Sets ne[dim] of `name`; false when an earlier wish gave that extent another value.
bool set_extent(Records& rs, const std::string& name, int dim, int64_t value) {
    Record& r = record_named(rs, name);
    // Asking twice for the same value is fine, but 64 followed by 128 is a conflict and leaves the
    // 64 in place.
    if (r.ne[dim] != 1 && r.ne[dim] != value) return false;
    r.ne[dim] = value;
    return true;
}

SDVersion detect(const Records& rs) {
    ModelLoader loader;
    for (const auto& r : rs) {
        TensorStorage ts;
        ts.name   = r.name;
        // Records are declared with the full number of dimensions; the unused ones are 1.
        ts.n_dims = SD_MAX_DIMS;
        for (int d = 0; d < SD_MAX_DIMS; d++) ts.ne[d] = r.ne[d];
        loader.add_tensor_storage(ts);
    }
    return loader.get_sd_version();
}

std::string kind_name(SDVersion v) { return v < VERSION_COUNT ? model_version_to_str[v] : "unknown"; }

// The names a deciding rule needs, its trigger record last or first.
Records deciding_set(const DecidingRule& r, bool trigger_first) {
    Records rs;
    if (trigger_first) rs.push_back({r.trigger});
    for (const char* n : r.required) rs.push_back({n});
    if (!trigger_first) rs.push_back({r.trigger});
    if (r.extent) {
        // The extent may belong to the trigger, a required name or a tensor not listed so far,
        // which is then appended.
        EXPECT_TRUE(set_extent(rs, r.extent->name, r.extent->dim, r.extent->value));
    }
    return rs;
}

// The names a final rule needs: one per required mark and one record per slot extent.
Records final_set(const FinalRule& r) {
    Records rs;
    // A mark may be raised by several rules; each of them adds its first name, and rules naming
    // the same tensor share one record.
    for (Mark m : r.required) {
        for (const auto& mr : mark_rules()) {
            if (mr.mark != m) continue;
            Record& rec = record_named(rs, mr.names.front());
            // A negative dim means that the name alone raises the mark, so there is no extent to
            // fill in.
            if (mr.dim >= 0) rec.ne[mr.dim] = mr.value;
        }
    }
    for (const auto& e : r.extents) {
        for (const auto& sr : slot_rules()) {
            if (sr.slot == e.slot) {
                EXPECT_TRUE(set_extent(rs, sr.names.front(), e.dim, e.value));
            }
        }
    }
    return rs;
}

// Compares whole names, so a name that only contains one of the wanted strings doesn't count.
bool has_any(const Records& rs, const std::vector<const char*>& names) {
    for (const auto& r : rs) {
        for (const char* n : names) {
            if (r.name == n) return true;
        }
    }
    return false;
}

}  // namespace

TEST(ModelKindRules, EveryDecidingRowDetectsFromItsOwnNames) {
    for (const auto& r : deciding_rules()) {
        for (bool trigger_first : {true, false}) {
            const SDVersion got = detect(deciding_set(r, trigger_first));
            EXPECT_EQ(got, r.kind) << "row " << kind_name(r.kind) << " (" << r.trigger << ") gave " << kind_name(got);
        }
        Records prefixed = deciding_set(r, true);
        // The trigger is at the front because the set was built with trigger_first, so only its
        // name gets the prefix.
        prefixed.front().name = "lora." + prefixed.front().name;
        if (r.match == Match::contains) {
            EXPECT_EQ(detect(prefixed), r.kind) << r.trigger << " is a substring test";
        } else {
            EXPECT_NE(detect(prefixed), r.kind) << r.trigger << " is a whole-name test";
        }
        // Each required name and the extent are needed.
        for (size_t k = 0; k < r.required.size(); k++) {
            Records rs = deciding_set(r, false);
            // With the trigger last, the required names sit at positions 0 to size - 1, so k
            // indexes both lists.
            rs.erase(rs.begin() + static_cast<std::ptrdiff_t>(k));
            EXPECT_NE(detect(rs), r.kind) << kind_name(r.kind) << " without " << r.required[k];
        }
        for (const char* n : r.absent) {
            Records rs = deciding_set(r, false);
            // Inserted before the trigger, so the forbidden name is already in the catalogue when
            // the trigger's record comes up.
            rs.insert(rs.begin(), Record{n});
            EXPECT_NE(detect(rs), r.kind) << kind_name(r.kind) << " with " << n;
        }
    }
}

TEST(ModelKindRules, AnEarlierDecidingRowWinsOnTheSameRecord) {
    const auto& rules = deciding_rules();
    for (size_t i = 0; i < rules.size(); i++) {
        for (size_t j = 0; j < i; j++) {
            const DecidingRule& early = rules[j];
            const DecidingRule& late  = rules[i];
            // The combined name below can satisfy two substring tests at once, but never a
            // whole-name test for either trigger.
            if (early.match != Match::contains || late.match != Match::contains) continue;
            // One record whose name holds both triggers, then the names both rows need.
            Records rs = {{std::string(late.trigger) + "+" + early.trigger}};
            for (const char* n : late.required) rs.push_back({n});
            for (const char* n : early.required) record_named(rs, n);
            // A name the later row requires may be one the earlier row forbids; the earlier row
            // can't apply then, and the pair says nothing about order.
            if (has_any(rs, early.absent)) continue;
            if (late.extent) set_extent(rs, late.extent->name, late.extent->dim, late.extent->value);
            // Pairs that want different values for the same extent can't both match, so they are
            // left out.
            if (early.extent && !set_extent(rs, early.extent->name, early.extent->dim, early.extent->value)) continue;
            const SDVersion got = detect(rs);
            EXPECT_EQ(got, early.kind) << kind_name(early.kind) << " (row " << j << ") before " << kind_name(late.kind)
                                       << " (row " << i << "), got " << kind_name(got);
        }
    }
}

TEST(ModelKindRules, EveryFinalRowDetectsFromItsOwnNames) {
    for (const auto& r : final_rules()) {
        const SDVersion got = detect(final_set(r));
        EXPECT_EQ(got, r.kind) << "row " << kind_name(r.kind) << " gave " << kind_name(got);
        for (Mark m : r.absent) {
            Records rs = final_set(r);
            for (const auto& mr : mark_rules()) {
                // The names are appended last, so an absent mark has to count even when it appears
                // after all the required ones.
                if (mr.mark == m) rs.push_back({mr.names.front()});
            }
            EXPECT_NE(detect(rs), r.kind) << kind_name(r.kind) << " with mark " << int(m);
        }
    }
}

TEST(ModelKindRules, ADecidingRecordWinsOverTheFinalRules) {
    for (const auto& f : final_rules()) {
        for (const auto& d : deciding_rules()) {
            Records rs = final_set(f);
            for (const auto& r : deciding_set(d, true)) {
                // Replaces a record of the same name, extents included, so the deciding row's
                // needs win over those of the final row. New names go behind the final row's
                // records, which shows that a deciding record needn't come first.
                record_named(rs, r.name) = r;
            }
            const SDVersion got = detect(rs);
            EXPECT_EQ(got, d.kind) << kind_name(d.kind) << " over " << kind_name(f.kind) << ", got " << kind_name(got);
        }
    }
}

TEST(ModelKindRules, EveryDetectableKindHasARow) {
    // Indexed by kind, so each row's kind must be below VERSION_COUNT.
    std::vector<bool> seen(VERSION_COUNT, false);
    for (const auto& r : deciding_rules()) seen[r.kind] = true;
    for (const auto& r : final_rules()) seen[r.kind] = true;
    for (int k = 0; k < VERSION_COUNT; k++) {
        // The upscaler's kind is given by its loader, never detected.
        EXPECT_EQ(seen[k], k != VERSION_ESRGAN) << model_version_to_str[k];
    }
}
