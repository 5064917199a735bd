/*
 * Decides which back end holds each weight and runs each node of a cut graph. Each weight is first
 * booked under the earliest segment that uses it, then free memory and limits become a capacity
 * per back end. A cursor that moves only forward over the back ends then places the segments in
 * order. Choices go into the caller's param_backends, so a later call that finds every weight
 * there follows that placement instead of computing one. The result reaches assignment_out only on
 * success. The block number lookup at the end works on weight names alone and shares no state with
 * the partition.
 */
#include "core/graph/layer_split_partition.h"

#include <algorithm>
#include <unordered_set>

#include "core/base/log.h"

namespace sd {

namespace {

constexpr double kMiB = 1048576.0;

// Position 0 or the character after a dot starts a component, so "blocks." inside
// "transformer_blocks.3" does not match because an underscore precedes it.
bool at_boundary(const std::string& name, size_t pos) { return pos == 0 || name[pos - 1] == '.'; }

// First occurrence of marker at a component boundary.
size_t find_at_boundary(const std::string& name, const std::string& marker) {
    // A hit in the middle of a component does not end the search: in "my_blocks.1.blocks.2" the
    // marker "blocks." is rejected at 3 and found at 12.
    size_t pos = name.find(marker);
    while (pos != std::string::npos && !at_boundary(name, pos)) pos = name.find(marker, pos + 1);
    return pos;
}

}  // namespace

// Prefers the device's name and falls back to the back end's own name when it has no device. Null
// names become "unknown", since a std::string must not be built from a null pointer.
std::string layer_split_backend_device_display_name(ggml_backend_t backend) {
    if (backend == nullptr) return "unknown";
    if (ggml_backend_dev_t dev = ggml_backend_get_device(backend)) {
        const char* name = ggml_backend_dev_name(dev);
        return name != nullptr ? name : "unknown";
    }
    const char* name = ggml_backend_name(backend);
    return name != nullptr ? name : "unknown";
}

bool partition_graph_cut_layer_split(const std::string& label, ggml_cgraph* gf, const ggml_graph_cut::Plan& plan,
                                     const std::vector<ggml_backend_t>& split_backends,
                                     const std::vector<uint64_t>& backend_limits, uint64_t primary_limit,
                                     ParamBackendMap& param_backends,
                                     const std::function<ggml_tensor*(ggml_tensor*)>& canonical_param_tensor,
                                     GraphCutLayerSplitAssignment* assignment_out) {
    GGML_ASSERT(gf != nullptr);
    GGML_ASSERT(!split_backends.empty());
    GGML_ASSERT(canonical_param_tensor != nullptr);
    GGML_ASSERT(assignment_out != nullptr);

    const size_t n_segments = plan.segments.size();
    std::vector<std::vector<ggml_tensor*>> segment_params(n_segments);
    std::vector<uint64_t> segment_bytes(n_segments, 0);
    std::unordered_set<const ggml_tensor*> booked;
    uint64_t total = 0;
    for (size_t s = 0; s < n_segments; ++s) {
        for (ggml_tensor* t : ggml_graph_cut::param_tensors(gf, plan.segments[s])) {
            ggml_tensor* p = canonical_param_tensor(t);
            // Graph tensors that resolve to the same weight count once, under the first segment
            // that reaches them. Those that resolve to null are left out of the split.
            if (p == nullptr || !booked.insert(p).second) continue;
            segment_params[s].push_back(p);
            segment_bytes[s] = ggml_graph_cut::add_saturating(segment_bytes[s], ggml_nbytes(p));
        }
        total = ggml_graph_cut::add_saturating(total, segment_bytes[s]);
    }
    if (n_segments == 0 || total < 1) {
        LOG_ERROR("%s graph-cut layer split found no graph params to assign", label.c_str());
        return false;
    }

    const size_t n_backends = split_backends.size();
    // Capacities stay at this huge value for a back end without a device or one that reports zero
    // free bytes, so only an explicit limit can bound it.
    std::vector<int64_t> capacity(n_backends, (int64_t{1} << 61) - 1);
    for (size_t k = 0; k < n_backends; ++k) {
        if (ggml_backend_dev_t dev = ggml_backend_get_device(split_backends[k])) {
            size_t free_bytes = 0, total_bytes = 0;
            ggml_backend_dev_memory(dev, &free_bytes, &total_bytes);
            if (free_bytes != 0) {
                const uint64_t reserve = uint64_t{1} << 31;
                // Keeps 2 GiB of the free memory out of the budget: 8 GiB free gives a capacity of
                // 6 GiB, and 2 GiB or less gives 0. The clamp to INT64_MAX keeps the signed value
                // from turning negative.
                capacity[k] = free_bytes > reserve ? static_cast<int64_t>(std::min<uint64_t>(free_bytes - reserve, INT64_MAX)) : 0;
            }
        }
        uint64_t limit = 0;
        if (k == 0) {
            // primary_limit counts only when backend_limits is empty. A 0 in backend_limits[0]
            // means no limit and does not fall back to primary_limit.
            limit = backend_limits.empty() ? primary_limit : backend_limits[0];
        } else if (k < backend_limits.size()) {
            limit = backend_limits[k];
        }
        // A limit can only lower the capacity taken from free memory, never raise it.
        if (limit != 0 && static_cast<uint64_t>(capacity[k]) > limit) capacity[k] = static_cast<int64_t>(std::min<uint64_t>(limit, INT64_MAX));
    }

    // True only if every booked weight already has a back end. One missing weight turns the
    // capacity checks back on for the whole graph. The check on total above ensures there is at
    // least one weight here.
    bool pre_assigned = true;
    for (const auto& list : segment_params) {
        for (ggml_tensor* p : list) pre_assigned = pre_assigned && param_backends.count(p) != 0;
    }

    GraphCutLayerSplitAssignment result;
    result.tensors.assign(n_backends, {});
    result.bytes.assign(n_backends, 0);
    // Starting at n_segments and 0 lets the min and max below build the range. A back end that
    // gets no weights keeps this empty range.
    result.first_segment.assign(n_backends, n_segments);
    result.end_segment.assign(n_backends, 0);
    result.segment_count = n_segments;

    std::vector<ggml_backend_t> segment_backend(n_segments, split_backends[0]);
    size_t cursor   = 0;
    uint64_t placed = 0;
    for (size_t s = 0; s < n_segments; ++s) {
        const uint64_t bytes = segment_bytes[s];
        if (bytes > 0 && !pre_assigned) {
            uint64_t needed = 0;
            // A segment is never divided to fill a gap. With capacities of 6 and 4 GiB and four
            // 2.5 GiB segments, two go to the first back end, since a third would need 7.5. The
            // third segment moves to the second back end, and the fourth needs 5 of 4 there and
            // fails, although the sizes add up to 10. On the last back end there is nowhere to
            // move, so the check below decides.
            if (cursor == n_backends - 1 || static_cast<uint64_t>(capacity[cursor]) >= placed + bytes) {
                needed = placed + bytes;
            } else {
                size_t next = n_backends - 1;
                // Takes the next back end that can hold the whole segment and passes over smaller
                // ones for good. The last one is the fallback and is not tested here, which is why
                // the capacity check follows.
                for (size_t k = cursor + 1; k + 1 < n_backends; ++k) {
                    if (static_cast<uint64_t>(capacity[k]) >= bytes) {
                        next = k;
                        break;
                    }
                }
                cursor = next;
                placed = 0;
                needed = bytes;
            }
            if (static_cast<uint64_t>(capacity[cursor]) < needed) {
                LOG_ERROR("%s graph-cut layer split: segment %zu needs %.1f MB on %s, but only %.1f MB is available "
                          "under current VRAM limits",
                          label.c_str(), s, static_cast<double>(needed) / kMiB,
                          layer_split_backend_device_display_name(split_backends[cursor]).c_str(),
                          static_cast<double>(capacity[cursor]) / kMiB);
                return false;
            }
        }
        for (ggml_tensor* p : segment_params[s]) {
            auto it = param_backends.find(p);
            // An existing entry wins over the cursor, so only weights without a back end are
            // placed here.
            if (it == param_backends.end()) {
                it             = param_backends.emplace(p, split_backends[cursor]).first;
                result.changed = true;
            }
            ggml_backend_t b = it->second;
            size_t pos       = n_backends;
            for (size_t k = 0; k < n_backends; ++k) {
                if (split_backends[k] == b) {
                    pos = k;
                    break;
                }
            }
            // Reached when param_backends names a back end that is not in split_backends.
            if (pos == n_backends) {
                LOG_ERROR("%s graph-cut layer split tensor '%s' is assigned to an unavailable backend", label.c_str(),
                          p->name);
                return false;
            }
            // The range is half open and spans the extremes. If an earlier placement put segments
            // 0 and 2 on one back end and 1 on another, the first shows [0, 3).
            result.first_segment[pos] = std::min(result.first_segment[pos], s);
            result.end_segment[pos]   = std::max(result.end_segment[pos], s + 1);
            result.tensors[pos].push_back(p);
            result.bytes[pos] = ggml_graph_cut::add_saturating(result.bytes[pos], ggml_nbytes(p));
            // When an earlier placement is followed, the cursor trails the weights. A segment
            // without weights of its own then runs where the segment before it ran.
            if (pre_assigned) cursor = pos;
        }
        segment_backend[s] = split_backends[cursor];
        placed             = ggml_graph_cut::add_saturating(placed, bytes);
    }
    for (size_t s = 0; s < n_segments; ++s) {
        const ggml_graph_cut::Segment& segment = plan.segments[s];
        for (int32_t n : segment.nodes) {
            // Indices outside the graph are skipped. A node listed by two segments ends up with
            // the back end of the later one, because each write replaces the last.
            if (n >= 0 && n < gf->n_nodes && gf->nodes[n] != nullptr) result.node_backends[gf->nodes[n]] = segment_backend[s];
        }
        for (int32_t n : segment.outputs) {
            if (n >= 0 && n < gf->n_nodes && gf->nodes[n] != nullptr) result.node_backends[gf->nodes[n]] = segment_backend[s];
        }
    }
    *assignment_out = std::move(result);
    return true;
}

void log_graph_cut_layer_split_assignment(const std::string& label, const std::vector<ggml_backend_t>& split_backends,
                                          const GraphCutLayerSplitAssignment& assignment) {
    for (size_t k = 0; k < split_backends.size() && k < assignment.tensors.size(); ++k) {
        if (assignment.tensors[k].empty()) continue;
        const size_t first = assignment.first_segment[k] == assignment.segment_count ? 0 : assignment.first_segment[k];
        // Only a call that placed at least one new weight logs at info level; following an
        // existing placement logs at debug level.
        const sd_log_level_t level = assignment.changed ? SD_LOG_INFO : SD_LOG_DEBUG;
        log_printf(level, __FILE__, __LINE__, "%s graph-cut layer split: %s <- segments [%zu, %zu), %zu tensors, %.1f MB",
                   label.c_str(), layer_split_backend_device_display_name(split_backends[k]).c_str(), first,
                   assignment.end_segment[k], assignment.tensors[k].size(),
                   static_cast<double>(assignment.bytes[k]) / kMiB);
    }
}

int layer_split_tensor_block_index(const std::string& name) {
    static const char* const kUnsplit[] = {"input_blocks.", "output_blocks.", "middle_block.",
                                           "down_blocks.",  "up_blocks.",     "mid_block."};
    for (const char* marker : kUnsplit) {
        // These names are refused before any number is read, even if a later component would
        // match: "input_blocks.4.1.transformer_blocks.0.attn1" gives -1, not 0.
        if (find_at_boundary(name, marker) != std::string::npos) return -1;
    }
    // Markers are tried in list order, not by their place in the name, so "layers.3.blocks.7.w"
    // gives 7.
    static const char* const kMarkers[] = {"transformer_blocks.", "joint_blocks.", "double_blocks.", "single_blocks.",
                                           "blocks.",             "block.",        "layers."};
    for (const char* marker : kMarkers) {
        const std::string m = marker;
        const size_t pos    = find_at_boundary(name, m);
        if (pos == std::string::npos) continue;
        size_t i = pos + m.size();
        size_t j = i;
        while (j < name.size() && name[j] >= '0' && name[j] <= '9') ++j;
        // The number must be a whole component: "blocks.norm" and "blocks.12a.w" do not count, and
        // the next marker is tried.
        if (j == i || (j < name.size() && name[j] != '.')) continue;
        // Nine digits fit in a 32-bit int, so std::stoi below cannot throw for range.
        if (j - i > 9) continue;
        return std::stoi(name.substr(i, j - i));
    }
    return -1;
}

}  // namespace sd
