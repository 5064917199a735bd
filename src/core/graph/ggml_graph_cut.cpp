/*
 * Splits a compute graph into segments at nodes whose names mark them as cuts, so that it can be
 * computed piece by piece. build_plan groups the cuts by prefix, walks back from each group's
 * outputs to find the nodes and inputs it needs, and measures its compute buffer. A plan stores
 * node and leaf indices rather than tensor pointers, so resolve_plan can reuse it for a later
 * graph with the same layout and names. build_segment_graph then turns one segment into a graph
 * over the original tensors. MaxVramAssignment separately turns memory budget text into a byte
 * limit for each back end.
 */
#include "core/graph/ggml_graph_cut.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <unordered_map>

#include "core/backend/backend_manager.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "ggml-alloc.h"

namespace sd {
namespace ggml_graph_cut {

namespace {

constexpr double kGiB = 1073741824.0;

// Changes ASCII letters only, whatever the locale; other bytes pass through unchanged.
std::string lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Non-null address that marks a tensor as already allocated while memory is measured.
void* placeholder_data() {
    // Static, so the address stays valid after the call returns.
    alignas(64) static char placeholder[64];
    return placeholder;
}

// Insertion-ordered tensor index with an open-addressing table of (address, number) pairs.
class TensorIndex {
public:
    // The slot count is a power of two and at least twice the expected number, so a bit mask can
    // replace the modulo. For 5 expected tensors it goes 2, 4, 8, 16 and stops at 16.
    explicit TensorIndex(size_t expected) {
        size_t slots = 2;
        while (slots < 2 * expected) slots *= 2;
        slots_.assign(slots, Slot{});
        order_.reserve(expected);
    }

    // Number (from 1) of the tensor, adding it when new; 0 for null.
    uint32_t add(const ggml_tensor* t) {
        if (t == nullptr) return 0;
        // Keeps the table at most half full, so a probe always meets an empty slot and ends. It
        // must come before slot_of, whose result depends on the table size. With 2 slots and one
        // tensor stored, 2 < 4 holds and the table grows to 4.
        if (slots_.size() < 2 * order_.size() + 2) grow();
        size_t i = slot_of(t);
        while (slots_[i].key != nullptr) {
            if (slots_[i].key == t) return slots_[i].number;
            i = (i + 1) & (slots_.size() - 1);
        }
        order_.push_back(t);
        // The tensor is already in order_, so its number is its position plus one, and 0 stays
        // free to mean none.
        slots_[i] = Slot{t, static_cast<uint32_t>(order_.size())};
        return slots_[i].number;
    }

    // Follows the same probe path as add but changes nothing; null and unknown tensors both give
    // 0.
    uint32_t find(const ggml_tensor* t) const {
        if (t == nullptr) return 0;
        size_t i = slot_of(t);
        while (slots_[i].key != nullptr) {
            if (slots_[i].key == t) return slots_[i].number;
            i = (i + 1) & (slots_.size() - 1);
        }
        return 0;
    }

    const std::vector<const ggml_tensor*>& order() const { return order_; }

private:
    // A null key marks an empty slot.
    struct Slot {
        const ggml_tensor* key = nullptr;
        uint32_t number        = 0;
    };

    // Drops the low four address bits, which hardly differ between aligned objects, and mixes in
    // higher ones. The result holds only for the current table size.
    size_t slot_of(const ggml_tensor* t) const {
        const uintptr_t a = reinterpret_cast<uintptr_t>(t);
        return static_cast<size_t>((a >> 20) ^ (a >> 4)) & (slots_.size() - 1);
    }

    // Doubles the table and places each entry again, since the mask has changed. Numbers and
    // order_ are kept, so numbers handed out earlier remain correct. Keys are distinct, so the
    // probe only has to look for an empty slot.
    void grow() {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(old.size() * 2, Slot{});
        for (const Slot& s : old) {
            if (s.key == nullptr) continue;
            size_t i = slot_of(s.key);
            while (slots_[i].key != nullptr) i = (i + 1) & (slots_.size() - 1);
            slots_[i] = s;
        }
    }

    std::vector<Slot> slots_;
    std::vector<const ggml_tensor*> order_;
};

// A view counts as a parameter when the tensor it looks into is one.
bool in_params(const TensorSet& params, const ggml_tensor* t) {
    return t != nullptr && (params.count(t) != 0 || (t->view_src != nullptr && params.count(t->view_src) != 0));
}

// An unnamed tensor is labelled by its address, so that label differs from one graph to the next.
std::string tensor_label(const ggml_tensor* t) {
    if (t->name[0] != '\0') return t->name;
    return sd_format("<tensor@%p>", static_cast<const void*>(t));
}

// Saves buffer, data and extra of tensors and makes them look allocated until destroyed.
class AllocatedLook {
public:
    // A repeated add is ignored, so what is saved is the state before the placeholder went in. A
    // tensor that already has data keeps its real address.
    void add(ggml_tensor* t) {
        if (t == nullptr) return;
        for (const Saved& s : saved_) {
            if (s.tensor == t) return;
        }
        saved_.push_back(Saved{t, t->buffer, t->data, t->extra});
        if (t->data == nullptr) t->data = placeholder_data();
    }
    ~AllocatedLook() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            it->tensor->buffer = it->buffer;
            it->tensor->data   = it->data;
            it->tensor->extra  = it->extra;
        }
    }

private:
    struct Saved {
        ggml_tensor* tensor;
        ggml_backend_buffer_t buffer;
        void* data;
        void* extra;
    };
    // Holds plain pointers, so the tensors must outlive this object.
    std::vector<Saved> saved_;
};

// Plans the allocation of the graph without allocating its buffer and returns the bytes needed.
// Tensors whose data is already set are taken as allocated elsewhere and are not counted, which is
// why callers set up AllocatedLook first. Returns 0 when no allocator can be made.
uint64_t measure_with_gallocr(ggml_backend_t backend, ggml_cgraph* graph) {
    ggml_gallocr_t galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend));
    if (galloc == nullptr) return 0;
    // Every node and leaf gets buffer number 0, as there is a single buffer type; that is also why
    // one size value is enough. At least one element is kept so that an empty graph still passes a
    // usable pointer.
    std::vector<int> node_ids(static_cast<size_t>(std::max(graph->n_nodes, 1)), 0);
    std::vector<int> leaf_ids(static_cast<size_t>(std::max(graph->n_leafs, 1)), 0);
    size_t size = 0;
    ggml_gallocr_reserve_n_size(galloc, graph, node_ids.data(), leaf_ids.data(), &size);
    ggml_gallocr_free(galloc);
    return size;
}

// Takes the text between the cut marker and the first bar. A name made from prefix "enc" and
// output "h" ends in "enc|h|"; dropping the marker and the last bar leaves "enc|h", which gives
// "enc". The name must already have passed is_graph_cut_tensor.
std::string cut_prefix(const std::string& name) {
    std::string inner = name.substr(kCutPrefixLength, name.size() - kCutPrefixLength - 1);
    const size_t bar  = inner.find('|');
    return bar == std::string::npos ? inner : inner.substr(0, bar);
}

// Fills in nodes, inputs and size for a segment that so far has only a name and outputs. The walk
// goes from the outputs through the sources and stops at leaves and at nodes in available, the
// outputs of earlier segments. A node that an earlier segment computed but did not output is taken
// in again and recomputed here, so segments must be completed in running order.
void complete_segment(ggml_backend_t backend, ggml_cgraph* graph, const TensorSet& params,
                      const std::unordered_map<const ggml_tensor*, int32_t>& node_index,
                      std::unordered_set<int32_t>& available, Segment& segment) {
    std::vector<ggml_tensor*> stack;
    for (int32_t out : segment.outputs) stack.push_back(graph->nodes[out]);
    std::unordered_set<const ggml_tensor*> seen_inputs;
    std::set<int32_t> node_set;
    while (!stack.empty()) {
        ggml_tensor* t = stack.back();
        stack.pop_back();
        if (t == nullptr) continue;
        auto it = node_index.find(t);
        if (it != node_index.end()) {
            // The value already exists when this segment runs, so it becomes an input of kind 1
            // and its own sources are not visited.
            if (available.count(it->second) != 0) {
                if (seen_inputs.insert(t).second) {
                    segment.inputs.push_back(Segment::InputRef{1, tensor_label(t), -1, it->second});
                }
                continue;
            }
            // The sources are pushed only on the first visit, so shared subgraphs are walked once.
            if (node_set.insert(it->second).second) {
                for (ggml_tensor* src : t->src) {
                    if (src != nullptr) stack.push_back(src);
                }
            }
            continue;
        }
        if (!seen_inputs.insert(t).second) continue;
        // Stays -1 when the tensor is neither a node nor a listed leaf; validate_plan then rejects
        // the plan.
        int32_t leaf = -1;
        for (int i = 0; i < graph->n_leafs; ++i) {
            if (graph->leafs[i] == t) {
                leaf = i;
                break;
            }
        }
        // Kind 2 is a parameter and kind 0 is any other leaf. Both are found through the leaf
        // index, so the node index is -1.
        segment.inputs.push_back(Segment::InputRef{in_params(params, t) ? 2 : 0, tensor_label(t), leaf, -1});
    }
    // The set yields ascending indices, which is the order of the full graph, so sources still
    // come before the nodes that use them.
    segment.nodes.assign(node_set.begin(), node_set.end());
    std::stable_sort(segment.inputs.begin(), segment.inputs.end(),
                     [](const Segment::InputRef& a, const Segment::InputRef& b) {
                         if (a.kind != b.kind) return a.kind < b.kind;
                         return a.name < b.name;
                     });
    segment.compute_bytes = measure_segment_compute_buffer(backend, graph, segment);
    // Done last, so that the segment's own outputs count as its nodes and not as its inputs; from
    // here on later segments may read them.
    for (int32_t out : segment.outputs) available.insert(out);
}

// Checks that the segments can run in the order listed, and writes the first problem found to
// reason, which must not be null. A plan with one segment is refused because nothing would be
// split.
bool validate_plan(ggml_cgraph* graph, const Plan& plan, std::string* reason) {
    if (plan.segments.size() < 2) {
        *reason = "fewer than two segments";
        return false;
    }
    std::unordered_set<int32_t> seen_outputs;
    for (size_t m = 0; m < plan.segments.size(); ++m) {
        const Segment& s         = plan.segments[m];
        const std::string prefix = "segment " + std::to_string(m) + " ('" + s.name + "')";
        if (s.nodes.empty() || s.outputs.empty()) {
            *reason = prefix + " has no internal nodes or outputs";
            return false;
        }
        for (const Segment::InputRef& in : s.inputs) {
            if (in.kind == 1) {
                // seen_outputs holds only outputs of earlier segments at this point, since this
                // segment's are added further down. A segment therefore cannot take its own
                // output, or a later one, as input.
                if (in.node_index < 0 || in.node_index >= graph->n_nodes || seen_outputs.count(in.node_index) == 0) {
                    *reason = prefix + " references an unavailable cut node " + std::to_string(in.node_index);
                    return false;
                }
            } else if (in.leaf_index < 0 || in.leaf_index >= graph->n_leafs) {
                *reason = prefix + " references an invalid leaf " + std::to_string(in.leaf_index);
                return false;
            }
        }
        std::unordered_set<int32_t> nodes;
        for (int32_t n : s.nodes) {
            if (n < 0 || n >= graph->n_nodes) {
                *reason = prefix + " contains an invalid node " + std::to_string(n);
                return false;
            }
            if (!nodes.insert(n).second) {
                *reason = prefix + " contains duplicate node " + std::to_string(n);
                return false;
            }
        }
        for (int32_t o : s.outputs) {
            if (o < 0 || o >= graph->n_nodes || nodes.count(o) == 0) {
                *reason = prefix + " has an output outside its node set: " + std::to_string(o);
                return false;
            }
            if (seen_outputs.count(o) != 0) {
                *reason = prefix + " repeats output node " + std::to_string(o);
                return false;
            }
            seen_outputs.insert(o);
        }
    }
    return true;
}

}  // namespace

// With prefix "enc" and output "h" the result is the marker followed by "enc|h|". The closing bar
// is part of the format, as is_graph_cut_tensor tests for it.
std::string make_graph_cut_name(const std::string& prefix, const std::string& output) {
    return std::string(kCutPrefix) + prefix + "|" + output + "|";
}

// Replaces any name the tensor had. ggml_set_name shortens text that does not fit GGML_MAX_NAME,
// and a name that loses its closing bar this way is no longer recognised as a cut, so prefix and
// output have to be short.
void mark_graph_cut(ggml_tensor* tensor, const std::string& prefix, const std::string& output) {
    if (tensor == nullptr) return;
    ggml_set_name(tensor, make_graph_cut_name(prefix, output).c_str());
}

bool is_graph_cut_tensor(const ggml_tensor* tensor) {
    if (tensor == nullptr) return false;
    // The length is bounded by the size of the name array. An empty name is turned away before
    // name[len - 1] is read.
    const size_t len = strnlen(tensor->name, GGML_MAX_NAME);
    if (len == 0 || len < kCutPrefixLength) return false;
    return std::strncmp(tensor->name, kCutPrefix, kCutPrefixLength) == 0 && tensor->name[len - 1] == '|';
}

// A budget of zero or more is returned as it is. A negative one says how much device memory to
// leave free: -2 with 10 GiB free gives 8. Where free memory cannot be used as a basis, the result
// is 0, meaning no budget.
float resolve_max_vram_gib(float gib, ggml_backend_t backend) {
    if (gib >= 0.0f) return gib;
    if (backend == nullptr) {
        LOG_WARN("--max-vram < 0 requested, but no backend is available; disabling graph splitting");
        return 0.0f;
    }
    ggml_backend_dev_t dev = ggml_backend_get_device(backend);
    if (dev == nullptr) {
        LOG_WARN("--max-vram < 0 requested, but no backend device is available; disabling graph splitting");
        return 0.0f;
    }
    if (ggml_backend_dev_type(dev) == GGML_BACKEND_DEVICE_TYPE_CPU) {
        LOG_WARN("--max-vram < 0 requested, but the main backend is CPU; disabling graph splitting");
        return 0.0f;
    }
    size_t free_bytes = 0, total_bytes = 0;
    ggml_backend_dev_memory(dev, &free_bytes, &total_bytes);
    const double reserve_gib   = std::fabs(static_cast<double>(gib));
    const uint64_t reserve     = static_cast<uint64_t>(reserve_gib * kGiB);
    // Must come before the subtraction below, which is unsigned and would wrap to a huge budget.
    if (free_bytes <= reserve) {
        LOG_WARN("--max-vram < 0 requested, but free VRAM is %.2f GiB; reserving %.2f GiB leaves no graph budget",
                 static_cast<double>(free_bytes) / kGiB, reserve_gib);
        return 0.0f;
    }
    const double budget = static_cast<double>(free_bytes - reserve) / kGiB;
    LOG_INFO("--max-vram < 0 auto-detected %.2f GiB free VRAM (%.2f GiB total), reserving %.2f GiB; using %.2f GiB",
             static_cast<double>(free_bytes) / kGiB, static_cast<double>(total_bytes) / kGiB, reserve_gib, budget);
    return static_cast<float>(budget);
}

uint64_t max_vram_gib_to_bytes(float gib) {
    // Written as a negated comparison so that NaN also gives 0, along with zero and negative
    // values.
    if (!(gib > 0.0f)) return 0;
    return static_cast<uint64_t>(static_cast<double>(gib) * kGiB);
}

// Byte limits worked out from the old budgets are dropped together with them.
void MaxVramAssignment::reset(float default_budget_gib) {
    default_gib = default_budget_gib;
    backend_gib.clear();
    resolved_bytes.clear();
}

// Reads a comma-separated list in which a bare number sets the default and name=number sets one
// back end. "6,gpu0=4" gives gpu0 4 GiB and everything else 6. Blank items are skipped, a later
// item overrides an earlier one for the same key, and blank text succeeds without changing
// anything.
bool MaxVramAssignment::parse(const std::string& text, std::string* error) {
    const std::string trimmed = trim(text);
    if (trimmed.empty()) return true;
    auto parse_value = [&](const std::string& value_text, float* out) {
        float v = 0.0f;
        // Infinity and NaN are refused, but negative numbers pass because resolve_max_vram_gib
        // gives them a meaning.
        if (!parse_strict_float(value_text, v) || !std::isfinite(v)) {
            if (error) *error = "invalid --max-vram value '" + value_text + "'";
            return false;
        }
        *out = v;
        return true;
    };
    for (const std::string& raw : split_string(trimmed, ',')) {
        const std::string item = trim(raw);
        if (item.empty()) continue;
        const size_t eq = item.find('=');
        if (eq == std::string::npos) {
            float v = 0.0f;
            if (!parse_value(item, &v)) return false;
            default_gib = v;
            continue;
        }
        const std::string key   = trim(item.substr(0, eq));
        const std::string value = trim(item.substr(eq + 1));
        if (key.empty() || value.empty()) {
            if (error) *error = "invalid --max-vram assignment '" + item + "'";
            return false;
        }
        float v = 0.0f;
        if (!parse_value(value, &v)) return false;
        const std::string k = lower(key);
        if (k == "all" || k == "default" || k == "*") {
            default_gib = v;
        } else {
            // The key is stored as typed, while bytes_for_backend looks up lower-case names, so
            // canonicalize_backend_keys has to run between the two.
            backend_gib[key] = v;
        }
    }
    resolved_bytes.clear();
    return true;
}

// Replaces the typed keys with resolved names in lower case, the form bytes_for_backend searches
// for. The new map is built apart, so an unknown name leaves the existing budgets untouched.
bool MaxVramAssignment::canonicalize_backend_keys(std::string* error) {
    if (backend_gib.empty()) return true;
    std::unordered_map<std::string, float> canonical;
    for (const auto& entry : backend_gib) {
        const std::string resolved = sd_backend_resolve_name(entry.first);
        if (resolved.empty()) {
            if (error) *error = "unknown --max-vram backend '" + entry.first + "'";
            return false;
        }
        canonical[lower(trim(resolved))] = entry.second;
    }
    backend_gib = std::move(canonical);
    resolved_bytes.clear();
    return true;
}

// Looks for a budget under the device name first, then under the back-end name, and falls back to
// the default. The answer is kept under the first name, so a negative budget is resolved against
// free memory once; later calls return the same figure even if free memory has changed, until the
// cached values are cleared.
uint64_t MaxVramAssignment::bytes_for_backend(ggml_backend_t backend) {
    std::vector<std::string> keys;
    if (backend != nullptr) {
        if (ggml_backend_dev_t dev = ggml_backend_get_device(backend)) {
            const char* name = ggml_backend_dev_name(dev);
            if (name != nullptr) keys.push_back(lower(trim(name)));
        }
        const char* name = ggml_backend_name(backend);
        if (name != nullptr) keys.push_back(lower(trim(name)));
    }
    const std::string cache_key = keys.empty() ? std::string("<none>") : keys.front();
    auto cached                 = resolved_bytes.find(cache_key);
    if (cached != resolved_bytes.end()) return cached->second;
    float gib = default_gib;
    if (!backend_gib.empty()) {
        for (const std::string& k : keys) {
            auto it = backend_gib.find(k);
            if (it != backend_gib.end()) {
                gib = it->second;
                break;
            }
        }
    }
    const uint64_t bytes      = max_vram_gib_to_bytes(resolve_max_vram_gib(gib, backend));
    resolved_bytes[cache_key] = bytes;
    return bytes;
}

// Describes a graph as a flat list of numbers in which tensors appear by index instead of address.
// Two graphs built at different addresses but with the same structure, shapes and settings
// therefore compare equal. with_buffers also records which tensors have data and in what buffer
// type. Names are left out, so callers that depend on them must compare them separately.
std::vector<uint64_t> graph_layout(ggml_cgraph* graph, bool with_buffers) {
    TensorIndex index(static_cast<size_t>(graph->n_nodes + graph->n_leafs));
    for (int i = 0; i < graph->n_leafs; ++i) index.add(graph->leafs[i]);
    for (int i = 0; i < graph->n_nodes; ++i) index.add(graph->nodes[i]);
    // Runs by index because add extends the list during the loop. Tensors reached only through a
    // source or a view are thus numbered too, along with their own sources.
    for (size_t i = 0; i < index.order().size(); ++i) {
        const ggml_tensor* t = index.order()[i];
        index.add(t->view_src);
        for (const ggml_tensor* src : t->src) index.add(src);
    }
    // Four single fields, 8 for sizes and strides in four dimensions, 1 view source, 10 sources
    // and 16 parameters make 39; the two buffer fields make 41. A change to the fields written
    // below should change this too; it only affects the reservation.
    const size_t per_tensor = with_buffers ? 41 : 39;
    std::vector<uint64_t> out;
    out.reserve(static_cast<size_t>(graph->n_nodes + graph->n_leafs + 2) + index.order().size() * per_tensor);
    out.push_back(static_cast<uint64_t>(graph->n_nodes));
    out.push_back(static_cast<uint64_t>(graph->n_leafs));
    for (int i = 0; i < graph->n_leafs; ++i) out.push_back(index.find(graph->leafs[i]));
    for (int i = 0; i < graph->n_nodes; ++i) out.push_back(index.find(graph->nodes[i]));
    for (const ggml_tensor* t : index.order()) {
        out.push_back(static_cast<uint64_t>(t->op));
        out.push_back(static_cast<uint64_t>(t->type));
        // Goes through uint32_t so that a negative value is not sign-extended.
        out.push_back(static_cast<uint64_t>(static_cast<uint32_t>(t->flags)));
        out.push_back(static_cast<uint64_t>(t->view_offs));
        if (with_buffers) {
            out.push_back(t->data != nullptr ? 1 : 0);
            // A view has no memory of its own, so the buffer of its source is the one that counts.
            ggml_backend_buffer_t buffer = t->view_src != nullptr ? t->view_src->buffer : t->buffer;
            out.push_back(buffer != nullptr ? reinterpret_cast<uintptr_t>(ggml_backend_buffer_get_type(buffer)) : 0);
        }
        for (int d = 0; d < GGML_MAX_DIMS; ++d) {
            out.push_back(static_cast<uint64_t>(t->ne[d]));
            out.push_back(static_cast<uint64_t>(t->nb[d]));
        }
        out.push_back(index.find(t->view_src));
        for (const ggml_tensor* src : t->src) out.push_back(index.find(src));
        // The factor of a scale operation does not affect sizes or structure, so graphs that
        // differ only in it share a layout. Zeros are still written to keep the number of fields
        // per tensor constant.
        const bool skip_params = t->op == GGML_OP_SCALE;
        for (int p = 0; p < 16; ++p) {
            out.push_back(skip_params ? 0 : static_cast<uint64_t>(static_cast<uint32_t>(t->op_params[p])));
        }
    }
    return out;
}

namespace {

// Compares the layout first, then the names it lacks. Leaf names and cut names matter because the
// plan's segments, inputs and live sets refer to tensors by name.
bool matches_with_layout(ggml_cgraph* graph, const Plan& plan, const std::vector<uint64_t>& layout) {
    if (layout != plan.layout) return false;
    if (static_cast<size_t>(graph->n_leafs) != plan.leaf_names.size()) return false;
    for (int i = 0; i < graph->n_leafs; ++i) {
        if (plan.leaf_names[static_cast<size_t>(i)] != graph->leafs[i]->name) return false;
    }
    size_t cut = 0;
    for (int i = 0; i < graph->n_nodes; ++i) {
        const ggml_tensor* node = graph->nodes[i];
        if (!is_graph_cut_tensor(node)) continue;
        if (cut >= plan.cuts.size() || plan.cuts[cut].first != i || plan.cuts[cut].second != node->name) return false;
        ++cut;
    }
    // Catches a plan with more cuts than the graph; the loop only catches extra or different cuts
    // in the graph.
    return cut == plan.cuts.size();
}

}  // namespace

bool plan_matches_graph(ggml_cgraph* graph, const Plan& plan) {
    GGML_ASSERT(graph != nullptr);
    return matches_with_layout(graph, plan, graph_layout(graph, false));
}

// Returns the cached plan that fits the graph, or builds one. The list is kept with the most
// recently used plan in front, so the one dropped at capacity is the least recently used. The
// reference points into the cache and is valid only until that plan is evicted.
Plan& resolve_plan(ggml_backend_t backend, ggml_cgraph* gf, PlanCache* cache, const TensorSet& params, const char* label) {
    GGML_ASSERT(gf != nullptr);
    GGML_ASSERT(backend != nullptr);
    GGML_ASSERT(cache != nullptr);
    const std::vector<uint64_t> layout = graph_layout(gf, false);
    for (auto it = cache->plans.begin(); it != cache->plans.end(); ++it) {
        if (it->built && matches_with_layout(gf, *it, layout)) {
            // Splicing moves the list node without copying the plan, so references to it stay
            // valid.
            cache->plans.splice(cache->plans.begin(), cache->plans, it);
            return cache->plans.front();
        }
    }
    const auto start = std::chrono::steady_clock::now();
    cache->plans.push_front(build_plan(backend, gf, params, label));
    while (cache->plans.size() > PlanCache::kCapacity) cache->plans.pop_back();
    if (label != nullptr) {
        const long long ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        LOG_INFO("%s build cached graph cut plan done (taking %lld ms)", label, ms);
    }
    return cache->plans.front();
}

// Measures the whole graph, forms one segment per cut prefix, adds a closing segment for what
// remains, and works out which cut values must stay alive. A graph without nodes yields a plan
// with no layout or segments, and one without cuts yields only the whole-graph figures.
Plan build_plan(ggml_backend_t backend, ggml_cgraph* gf, const TensorSet& params, const char* label) {
    GGML_ASSERT(gf != nullptr);
    GGML_ASSERT(backend != nullptr);
    Plan plan;
    plan.built = true;
    if (gf->n_nodes == 0) return plan;
    plan.layout = graph_layout(gf, false);
    for (int i = 0; i < gf->n_leafs; ++i) plan.leaf_names.emplace_back(gf->leafs[i]->name);
    {
        // The block ends the faked allocation before the rest of the plan is built. Parameters are
        // marked so that their memory is not counted in the compute buffer.
        AllocatedLook look;
        for (int i = 0; i < gf->n_leafs; ++i) {
            ggml_tensor* leaf = gf->leafs[i];
            if (in_params(params, leaf)) {
                look.add(leaf);
                look.add(leaf->view_src);
            }
        }
        plan.compute_bytes = measure_with_gallocr(backend, gf);
    }
    std::unordered_map<const ggml_tensor*, int32_t> node_index;
    node_index.reserve(static_cast<size_t>(gf->n_nodes));
    for (int i = 0; i < gf->n_nodes; ++i) {
        node_index.emplace(gf->nodes[i], i);
        if (is_graph_cut_tensor(gf->nodes[i])) plan.cuts.emplace_back(i, gf->nodes[i]->name);
    }
    // Segments follow the order in which their prefixes first appear, and cuts with the same
    // prefix share one even when they are not adjacent. Cuts "a|x|", "a|y|" and "b|z|" at nodes 3,
    // 5 and 9 give segment a with outputs 3 and 5, and b with 9. The map holds positions because
    // the vector may move its elements as it grows.
    std::map<std::string, size_t> by_prefix;
    for (const auto& cut : plan.cuts) {
        plan.has_cuts            = true;
        const std::string prefix = cut_prefix(cut.second);
        auto it                  = by_prefix.find(prefix);
        if (it == by_prefix.end()) {
            by_prefix.emplace(prefix, plan.segments.size());
            Segment segment;
            segment.name = prefix;
            segment.outputs.push_back(cut.first);
            plan.segments.push_back(std::move(segment));
        } else {
            plan.segments[it->second].outputs.push_back(cut.first);
        }
    }
    if (!plan.has_cuts) return plan;
    std::unordered_set<int32_t> available;
    for (Segment& segment : plan.segments) complete_segment(backend, gf, params, node_index, available, segment);

    // The result is the last node unless a node carries the final result name.
    int32_t final_index = gf->n_nodes - 1;
    for (int i = 0; i < gf->n_nodes; ++i) {
        if (std::strcmp(gf->nodes[i]->name, kFinalResultName) == 0) {
            final_index = i;
            break;
        }
    }
    // Collects the final node and any other node flagged as output that no cut segment delivers.
    // If the cuts already cover all of these, no closing segment is added.
    Segment closing;
    closing.name = kFinalSegment;
    if (available.count(final_index) == 0) closing.outputs.push_back(final_index);
    for (int i = 0; i < gf->n_nodes; ++i) {
        if (i == final_index || available.count(i) != 0) continue;
        if ((gf->nodes[i]->flags & GGML_TENSOR_FLAG_OUTPUT) != 0) closing.outputs.push_back(i);
    }
    if (!closing.outputs.empty()) {
        complete_segment(backend, gf, params, node_index, available, closing);
        plan.segments.push_back(std::move(closing));
    }

    // Walks backwards, gathering the cut names that later segments read. If segment 0 makes a,
    // segment 1 makes b from a, and segment 2 reads both, then live_after is empty for 2 and {a,
    // b} for 1 and 0. Names are not removed at the segment that makes them, so live_before of
    // segment 1 holds b as well.
    std::unordered_set<std::string> running;
    for (auto it = plan.segments.rbegin(); it != plan.segments.rend(); ++it) {
        it->live_after  = running;
        it->live_before = running;
        for (const Segment::InputRef& in : it->inputs) {
            if (in.kind != 1) continue;
            it->live_before.insert(in.name);
            running.insert(in.name);
        }
    }
    std::string reason;
    if (!validate_plan(gf, plan, &reason)) {
        // The plan is still returned, and resolve_plan caches it, so callers have to look at valid
        // before running segments.
        plan.valid = false;
        if (label != nullptr) {
            LOG_WARN("%s graph cut plan validation failed (%s); using monolithic execution", label, reason.c_str());
        }
    }
    return plan;
}

// Builds a graph that holds only this segment's nodes, with its inputs as leaves. The tensors are
// those of gf, not copies, so gf must stay alive while the result is used. The new context holds
// just the graph structure, and the caller has to free it with ggml_free.
ggml_cgraph* build_segment_graph(ggml_cgraph* gf, const Segment& segment, ggml_context** graph_ctx_out) {
    GGML_ASSERT(gf != nullptr);
    GGML_ASSERT(graph_ctx_out != nullptr);
    std::unordered_set<const ggml_tensor*> inputs;
    std::unordered_set<const ggml_tensor*> nodes;
    for (int32_t n : segment.nodes) {
        if (n >= 0 && n < gf->n_nodes) nodes.insert(gf->nodes[n]);
    }
    std::vector<ggml_tensor*> leaves;
    std::unordered_set<const ggml_tensor*> added;
    // Nodes of the segment are never leaves, and each leaf is listed once.
    auto add_leaf = [&](ggml_tensor* t) {
        if (t == nullptr || nodes.count(t) != 0) return;
        if (added.insert(t).second) leaves.push_back(t);
    };
    for (const Segment::InputRef& in : segment.inputs) {
        ggml_tensor* t = input_tensor(gf, in);
        if (t == nullptr) continue;
        inputs.insert(t);
        add_leaf(t);
    }
    for (int32_t n : segment.nodes) {
        if (n < 0 || n >= gf->n_nodes) continue;
        ggml_tensor* node = gf->nodes[n];
        for (ggml_tensor* src : node->src) {
            if (src != nullptr && inputs.count(src) == 0) add_leaf(src);
        }
        // The walk in complete_segment follows sources but not view_src, so a view's underlying
        // tensor may not be among the inputs and is added here.
        if (node->view_src != nullptr && inputs.count(node->view_src) == 0) add_leaf(node->view_src);
    }
    // Runs by index because add_leaf may append to the vector; tensors added here are examined in
    // turn.
    for (size_t i = 0; i < leaves.size(); ++i) add_leaf(leaves[i]->view_src);

    const size_t size         = leaves.size() + segment.nodes.size() + 8;
    // The last field turns off data allocation, since only the graph structure goes into this
    // context.
    ggml_init_params params   = {ggml_graph_overhead_custom(size, false) + 1024, nullptr, true};
    ggml_context* graph_ctx   = ggml_init(params);
    GGML_ASSERT(graph_ctx != nullptr);
    ggml_cgraph* segment_graph = ggml_new_graph_custom(graph_ctx, size, false);
    GGML_ASSERT(segment_graph != nullptr);
    // Leaves are entered by hand because ggml's usual graph expansion would follow a cut input's
    // sources back into earlier segments.
    for (ggml_tensor* leaf : leaves) {
        GGML_ASSERT(segment_graph->n_leafs < segment_graph->size);
        segment_graph->leafs[segment_graph->n_leafs++] = leaf;
    }
    for (int32_t out : segment.outputs) {
        if (out < 0 || out >= gf->n_nodes) continue;
        ggml_tensor* node = gf->nodes[out];
        // Stops the allocator from reusing the memory of an output within the segment; for a view,
        // the flag must be on the tensor that owns the memory. The flags stay set on gf and are
        // part of graph_layout, so match a plan against the graph before building segments from
        // it.
        node->flags |= GGML_TENSOR_FLAG_OUTPUT;
        if (node->view_src != nullptr) node->view_src->flags |= GGML_TENSOR_FLAG_OUTPUT;
    }
    // Nodes are added without visiting their sources, so the ascending order of segment.nodes is
    // what keeps the graph runnable.
    for (int32_t n : segment.nodes) {
        if (n >= 0 && n < gf->n_nodes) ggml_graph_add_node(segment_graph, gf->nodes[n]);
    }
    *graph_ctx_out = graph_ctx;
    return segment_graph;
}

// Measures the segment as it would run, with cut inputs and parameters already in memory, so
// neither adds to the result. Leaves of kind 0 are not marked, and count if they have no data yet.
uint64_t measure_segment_compute_buffer(ggml_backend_t backend, ggml_cgraph* gf, const Segment& segment) {
    if (segment.nodes.empty()) return 0;
    AllocatedLook look;
    for (const Segment::InputRef& in : segment.inputs) {
        if (in.kind != 1 && in.kind != 2) continue;
        ggml_tensor* t = input_tensor(gf, in);
        if (t == nullptr) continue;
        look.add(t);
        look.add(t->view_src);
    }
    // Taken before build_segment_graph, which sets the output flag on these same tensors.
    std::vector<std::pair<ggml_tensor*, int32_t>> flags;
    for (int32_t out : segment.outputs) {
        if (out < 0 || out >= gf->n_nodes) continue;
        ggml_tensor* node = gf->nodes[out];
        flags.emplace_back(node, node->flags);
        if (node->view_src != nullptr) flags.emplace_back(node->view_src, node->view_src->flags);
    }
    ggml_context* ctx  = nullptr;
    ggml_cgraph* graph = build_segment_graph(gf, segment, &ctx);
    const uint64_t size = measure_with_gallocr(backend, graph);
    ggml_free(ctx);
    // build_plan reads the output flags later to choose the closing outputs, so a flag left behind
    // by measuring could add an output that the graph never asked for.
    for (auto it = flags.rbegin(); it != flags.rend(); ++it) it->first->flags = it->second;
    return size;
}

// Lists each parameter leaf once, in the order of the segment's inputs. For a view of a parameter
// this is the view itself, not the tensor behind it.
std::vector<ggml_tensor*> param_tensors(ggml_cgraph* gf, const Segment& segment) {
    std::vector<ggml_tensor*> out;
    std::unordered_set<const ggml_tensor*> seen;
    for (const Segment::InputRef& in : segment.inputs) {
        if (in.kind != 2) continue;
        ggml_tensor* leaf = leaf_tensor(gf, in.leaf_index);
        if (leaf != nullptr && seen.insert(leaf).second) out.push_back(leaf);
    }
    return out;
}

// Looks the input up by index in the graph passed in, so a cached plan works on any graph that
// matches it. An index out of range gives null.
ggml_tensor* input_tensor(ggml_cgraph* gf, const Segment::InputRef& input) {
    if (input.kind == 1) {
        if (input.node_index < 0 || input.node_index >= gf->n_nodes) return nullptr;
        return gf->nodes[input.node_index];
    }
    return leaf_tensor(gf, input.leaf_index);
}

// The position counts within segment.outputs; it is not a node index.
ggml_tensor* output_tensor(ggml_cgraph* gf, const Segment& segment, size_t position) {
    if (position >= segment.outputs.size()) return nullptr;
    const int32_t index = segment.outputs[position];
    if (index < 0 || index >= gf->n_nodes) return nullptr;
    return gf->nodes[index];
}

int leaf_count(ggml_cgraph* gf) { return gf->n_leafs; }

ggml_tensor* leaf_tensor(ggml_cgraph* gf, int index) {
    if (index < 0 || index >= gf->n_leafs) return nullptr;
    return gf->leafs[index];
}

}  // namespace ggml_graph_cut
}  // namespace sd
