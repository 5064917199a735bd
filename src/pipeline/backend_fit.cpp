/*
 * Plans where three model components compute and where their weights rest, and picks smaller tiles
 * after a decode ran out of memory. Tensor names and sizes are summed into Component records, and
 * devices become Candidate records with a memory budget. A greedy pass then places each
 * component's weights, charging every placement against what remains, and the outcome is written
 * as assignment strings. The short derive_backend_specs gathers device and RAM facts for the long
 * one, which holds all the planning. The tiling function stands apart and shares no state with it.
 */
#include "pipeline/backend_fit.h"

#include <algorithm>
#include <cctype>

#include "core/backend/backend_assignment.h"
#include "core/backend/backend_manager.h"
#include "core/backend/system_info.h"
#include "core/base/log.h"
#include "core/base/text.h"

namespace sd::backend_fit {

namespace {

constexpr int64_t kGiB = int64_t{1} << 30;
constexpr int64_t kMiB = int64_t{1} << 20;

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Places are tried in the order of these values, and Disk is what remains when none of the others
// has room.
enum class PlacementKind { ComputeDevice = 0, Ram = 1, OtherGpu = 2, Disk = 3 };

// Sizes are in bytes. devices holds indices into the candidates list, not device numbers of the
// tensor library, and device is such an index too. device_text may also name back ends that are
// not candidates, such as the CPU. kind starts as Disk, which the placement pass relies on for
// components it has not reached yet.
struct Component {
    Component(int number, const char* display_name, SDBackendModule module, int64_t reserve)
        : number(number), display_name(display_name), module(module), reserve(reserve) {}
    int number;
    const char* display_name;
    SDBackendModule module;
    int64_t reserve;
    int64_t params  = 0;
    int64_t largest = 0;
    std::string device_text;
    std::vector<size_t> devices;
    PlacementKind kind = PlacementKind::Disk;
    size_t device      = 0;
};

struct Candidate {
    DeviceFacts facts;
    int64_t budget = 0;
};

// 0 DiT, 1 Conditioner, 2 VAE, -1 not counted.
int component_of(const std::string& name) {
    // The first match decides, so a name holding both "model.diffusion_model." and "conditioner"
    // counts as 0. Most markers are found behind any prefix, but "vae." and "tae." count only at
    // the start of the name.
    if (contains(name, "model.diffusion_model.") || contains(name, "unet.")) return 0;
    if (contains(name, "first_stage_model.") || starts_with(name, "vae.") || starts_with(name, "tae.")) return 2;
    if (contains(name, "text_encoders") || contains(name, "cond_stage_model") || contains(name, "te.text_model.") ||
        contains(name, "conditioner") || starts_with(name, "text_encoder.") ||
        starts_with(name, "text_embedding_projection.") || contains(name, ".aggregate_embed.")) {
        return 1;
    }
    return -1;
}

// Type sizes are per block, so the product is taken before the division. 4096 elements of Q4_0,
// with 18 bytes per block of 32, give 4096 * 18 / 32 = 2304, plus 64 makes 2368. A dimension of
// zero or less makes the product 0, leaving 64.
uint64_t tensor_bytes(const TensorStorage& ts, ggml_type type) {
    const int64_t block = ggml_blck_size(type);
    if (block <= 0) return 64;
    uint64_t n = 1;
    for (int i = 0; i < SD_MAX_DIMS; ++i) n *= static_cast<uint64_t>(std::max<int64_t>(ts.ne[i], 0));
    return n * static_cast<uint64_t>(ggml_type_size(type)) / static_cast<uint64_t>(block) + 64;
}

// A positive setting is a cap in GiB, a negative one is the amount to leave free, and 0 leaves 512
// MiB free. With 8 GiB free, 6 gives 6 GiB, 10 gives 8, -1 gives 7 and 0 gives 7.5. An entry for
// the device, looked up by its lower-cased name, overrides the default. The result is never
// negative.
int64_t budget_for(const sd::ggml_graph_cut::MaxVramAssignment& max_vram, const DeviceFacts& device) {
    float g      = max_vram.default_gib;
    auto it      = max_vram.backend_gib.find(lower(device.name));
    if (it != max_vram.backend_gib.end()) g = it->second;
    const double free = static_cast<double>(device.free_bytes);
    if (g > 0.0f) return static_cast<int64_t>(std::min(static_cast<double>(g) * static_cast<double>(kGiB), free));
    if (g < 0.0f) return static_cast<int64_t>(std::max(0.0, free + static_cast<double>(g) * static_cast<double>(kGiB)));
    const int64_t reserve = 512 * kMiB;
    // Compared before subtracting, so a device with less than 512 MiB free gets 0.
    return device.free_bytes > static_cast<uint64_t>(reserve) ? static_cast<int64_t>(device.free_bytes) - reserve : 0;
}

const char* module_key(SDBackendModule module) {
    return sd_backend_module_name(module);
}

// Builds a list of the form key=value,key=value, with no comma in front of the first item.
void append_item(std::string& text, const std::string& key, const std::string& value) {
    if (!text.empty()) text += ",";
    text += key + "=" + value;
}

bool lists(const Component& c, size_t d) {
    return std::find(c.devices.begin(), c.devices.end(), d) != c.devices.end();
}

}  // namespace

std::vector<DeviceFacts> query_devices() {
    std::vector<DeviceFacts> out;
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        ggml_backend_dev_t dev = ggml_backend_dev_get(i);
        DeviceFacts facts;
        const char* name = ggml_backend_dev_name(dev);
        const char* desc = ggml_backend_dev_description(dev);
        // A std::string must not be built from a null pointer, so a missing name or description
        // becomes empty.
        facts.name        = name != nullptr ? name : "";
        facts.description = desc != nullptr ? desc : "";
        facts.type        = ggml_backend_dev_type(dev);
        size_t free = 0, total = 0;
        ggml_backend_dev_memory(dev, &free, &total);
        facts.free_bytes = free;
        out.push_back(std::move(facts));
    }
    return out;
}

bool derive_backend_specs(const ModelLoader& loader, ggml_type wtype, sd::ggml_graph_cut::MaxVramAssignment& max_vram,
                          std::string& runtime_backend, std::string& params_backend) {
    sd_backend_resolve_name("");  // loads the back ends
    // The devices are listed only after the call above, since query_devices sees just those
    // registered at that moment.
    return derive_backend_specs(loader, wtype, max_vram, runtime_backend, params_backend, query_devices(),
                                sd_available_ram_bytes());
}

bool derive_backend_specs(const ModelLoader& loader, ggml_type wtype, sd::ggml_graph_cut::MaxVramAssignment& max_vram,
                          std::string& runtime_backend, std::string& params_backend,
                          const std::vector<DeviceFacts>& devices, int64_t available_ram) {
    std::string error;
    // Has to run before budget_for looks devices up by key. A failure here leaves both assignment
    // strings as they were.
    if (!max_vram.canonicalize_backend_keys(&error)) {
        LOG_ERROR("%s", error.c_str());
        return false;
    }
    sd_backend_resolve_name("");

    std::vector<Component> components = {
        {0, "DiT", SD_BACKEND_MODULE_DIFFUSION, 2 * kGiB},
        {1, "Conditioner", SD_BACKEND_MODULE_TE, 2 * kGiB},
        {2, "VAE", SD_BACKEND_MODULE_VAE, 1 * kGiB},
    };
    for (const auto& [name, ts] : loader.tensor_storage_map) {
        const int c = component_of(name);
        if (c < 0) continue;
        ggml_type type = ts.type;
        // Weights are counted in the type they will have once loaded: the tensor's own expected
        // type first, then wtype if the loader would convert this tensor, else the stored type.
        // GGML_TYPE_COUNT stands for "none set".
        if (ts.expected_type != GGML_TYPE_COUNT) {
            type = ts.expected_type;
        } else if (wtype != GGML_TYPE_COUNT && loader.tensor_should_be_converted(ts, wtype)) {
            type = wtype;
        }
        // The cap keeps the unsigned size within the signed range.
        const int64_t bytes = static_cast<int64_t>(std::min<uint64_t>(tensor_bytes(ts, type), INT64_MAX / 4));
        components[static_cast<size_t>(c)].params += bytes;
        components[static_cast<size_t>(c)].largest = std::max(components[static_cast<size_t>(c)].largest, bytes);
    }

    const bool user_runtime = !runtime_backend.empty();
    std::vector<Candidate> candidates;
    for (const DeviceFacts& d : devices) {
        // A user's string may name any kind of device, so all but CPUs become candidates. Without
        // one, only devices of type GPU are considered.
        const bool take = user_runtime ? d.type != GGML_BACKEND_DEVICE_TYPE_CPU : d.type == GGML_BACKEND_DEVICE_TYPE_GPU;
        if (take) candidates.push_back({d, budget_for(max_vram, d)});
    }
    int best = -1;
    for (size_t i = 0; i < candidates.size(); ++i) {
        // Devices without budget are passed over, and the strict comparison keeps the earlier
        // device on a tie. best stays -1 if none has any.
        if (candidates[i].budget > 0 && (best < 0 || candidates[i].budget > candidates[static_cast<size_t>(best)].budget)) {
            best = static_cast<int>(i);
        }
    }

    if (user_runtime) {
        SDBackendAssignment assignment;
        if (!sd_parse_backend_assignment(runtime_backend, &assignment, &error)) {
            LOG_ERROR("%s", error.c_str());
            return false;
        }
        for (Component& c : components) {
            std::string text = assignment.get(c.module);
            // A module the user left out gets the device with the largest budget, or the CPU if
            // there is none. It is added to the string only when the model has tensors for it.
            if (text.empty()) {
                text = best >= 0 ? candidates[static_cast<size_t>(best)].facts.name : std::string("cpu");
                if (c.params > 0) append_item(runtime_backend, module_key(c.module), text);
            }
            // One component may compute on several devices joined by '&'. Each name is resolved
            // before it is matched, and a name that matches no candidate stays in device_text but
            // adds no index. A component set to the CPU alone thus has an empty devices list.
            for (const std::string& raw : split_string(text, '&')) {
                const std::string piece = trim(raw);
                if (piece.empty()) continue;
                const std::string resolved = sd_backend_resolve_name(piece);
                if (resolved.empty()) {
                    LOG_ERROR("%s", ("backend '" + piece + "' was not found").c_str());
                    return false;
                }
                if (!c.device_text.empty()) c.device_text += "&";
                c.device_text += resolved;
                for (size_t i = 0; i < candidates.size(); ++i) {
                    if (candidates[i].facts.name == resolved && !lists(c, i)) c.devices.push_back(i);
                }
            }
        }
    }

    // Keeps back a tenth of the RAM, but at least 2 GiB: 64 GiB leaves a budget of 57.6, 16 GiB
    // leaves 14. Unknown RAM, given as -1, yields a budget of 0, so no weights are planned there.
    const int64_t reserve    = available_ram / 10 <= 2 * kGiB ? 2 * kGiB : available_ram / 10;
    const int64_t ram_budget = available_ram < 0 ? 0 : std::max<int64_t>(0, available_ram - reserve);

    const bool plan = user_runtime || best >= 0;
    params_backend.clear();
    // Reached only when the user gave no string and no GPU has budget. Without any GPU the string
    // stays empty for the default back end; with GPUs that lack memory it is set to the CPU.
    // max_vram gets no new budgets in either case.
    if (!plan) {
        if (candidates.empty()) {
            LOG_WARN("auto-fit: no GPU devices; using the default backend");
        } else {
            LOG_WARN("auto-fit: no GPU memory budget available; using CPU");
            runtime_backend = "cpu";
        }
        return true;
    }
    if (!user_runtime) {
        for (Component& c : components) {
            c.device_text = candidates[static_cast<size_t>(best)].facts.name;
            c.devices     = {static_cast<size_t>(best)};
        }
    }

    // The module order is the priority for device memory, and need() below reads a smaller module
    // value as "already placed". The pass must therefore run in this order.
    std::stable_sort(components.begin(), components.end(),
                     [](const Component& a, const Component& b) { return a.module < b.module; });
    std::vector<int64_t> remaining;
    for (const Candidate& d : candidates) remaining.push_back(std::max<int64_t>(0, d.budget));
    int64_t remaining_ram = ram_budget;

    for (Component& c : components) {
        if (c.params <= 0) continue;
        // Gives the memory device d must keep for computing. It is a maximum, not a sum, so
        // components are taken to run in turn. A component already placed off its compute device
        // counts with all its weights, one not yet placed with only its largest tensor. c itself
        // adds just its reserve, because fits() adds its weights.
        auto need = [&](size_t d) {
            int64_t n = 0;
            for (const Component& m : components) {
                if (m.params <= 0 || !lists(m, d)) continue;
                int64_t x = 0;
                if (&m != &c && m.kind != PlacementKind::ComputeDevice) x = m.module < c.module ? m.params : m.largest;
                n = std::max(n, m.reserve + x);
            }
            return n;
        };
        // Example with 24 GiB, a 12 GiB DiT and a 9 GiB Conditioner whose largest tensor is 1 GiB,
        // and a small VAE. For the DiT need is 2 + 1 = 3, and 21 covers 12, leaving 12. For the
        // Conditioner need is 2, and 10 covers 9. With 12 GiB and an 11 GiB DiT, only 9 are left
        // after need, so it does not fit.
        auto fits = [&](size_t d) { return remaining[d] >= need(d) && remaining[d] - need(d) >= c.params; };
        // Every listed device must hold the full weights and is charged for them in full; they are
        // not divided among the devices. Without a listed candidate the component goes straight on
        // to RAM.
        bool all_fit = !c.devices.empty();
        for (size_t d : c.devices) all_fit = all_fit && fits(d);
        if (all_fit) {
            c.kind   = PlacementKind::ComputeDevice;
            c.device = c.devices.front();
            for (size_t d : c.devices) remaining[d] -= c.params;
            continue;
        }
        if (remaining_ram >= c.params) {
            c.kind = PlacementKind::Ram;
            remaining_ram -= c.params;
            continue;
        }
        // Parks the weights on the GPU with the most memory left among those the component does
        // not compute on. fits() still keeps room there for components that do compute on it. A
        // component without a candidate device skips this and ends on disk.
        if (!c.devices.empty()) {
            int pick = -1;
            for (size_t d = 0; d < candidates.size(); ++d) {
                if (lists(c, d) || !fits(d)) continue;
                if (pick < 0 || remaining[d] > remaining[static_cast<size_t>(pick)]) pick = static_cast<int>(d);
            }
            if (pick >= 0) {
                c.kind   = PlacementKind::OtherGpu;
                c.device = static_cast<size_t>(pick);
                remaining[c.device] -= c.params;
                continue;
            }
        }
        c.kind = PlacementKind::Disk;
    }
    // Back to the fixed component order, so that the log and the strings do not depend on the
    // placement priority.
    std::stable_sort(components.begin(), components.end(),
                     [](const Component& a, const Component& b) { return a.number < b.number; });

    auto where = [&](const Component& c) -> std::string {
        switch (c.kind) {
            case PlacementKind::ComputeDevice: return c.device_text;
            case PlacementKind::Ram: return "cpu";
            case PlacementKind::OtherGpu: return candidates[c.device].facts.name;
            default: return "disk";
        }
    };
    LOG_INFO("auto-fit plan:");
    LOG_INFO("  devices:");
    for (const Candidate& d : candidates) {
        LOG_INFO("    %-12s %-32s free %6lld MiB, budget %6lld MiB", d.facts.name.c_str(), d.facts.description.c_str(),
                 static_cast<long long>(d.facts.free_bytes / kMiB), static_cast<long long>(d.budget / kMiB));
    }
    if (available_ram < 0) {
        LOG_WARN("auto-fit: available RAM is unknown; skipping CPU parameter residency");
    } else {
        LOG_INFO("    RAM          free %6lld MiB, params budget %6lld MiB", static_cast<long long>(available_ram / kMiB),
                 static_cast<long long>(ram_budget / kMiB));
    }
    LOG_INFO("  compute-device weight cache priority: diffusion > te > vae");
    LOG_INFO("  components (params: compute device -> RAM -> other GPU -> disk):");
    for (const Component& c : components) {
        if (c.params <= 0) continue;
        LOG_INFO("    %-12s params %6lld MiB, compute reserve %5lld MiB -> compute %s, params %s", c.display_name,
                 static_cast<long long>(c.params / kMiB), static_cast<long long>(c.reserve / kMiB),
                 c.device_text.c_str(), where(c).c_str());
    }

    for (const Component& c : components) {
        if (c.params <= 0) continue;
        if (!user_runtime) append_item(runtime_backend, module_key(c.module), c.device_text);
        // Only weights kept apart from their compute device get an entry, so an empty params
        // string means that all of them stay where they compute.
        if (c.kind != PlacementKind::ComputeDevice) append_item(params_backend, module_key(c.module), where(c));
    }
    for (const Candidate& d : candidates) {
        // Zero budgets are not stored, because budget_for reads a 0 as "free memory less 512 MiB"
        // and not as "nothing".
        if (d.budget > 0) {
            max_vram.backend_gib[lower(d.facts.name)] = static_cast<float>(static_cast<double>(d.budget) / kGiB);
        }
    }
    max_vram.resolved_bytes.clear();
    const bool has_params = !params_backend.empty();
    LOG_INFO("auto-fit: --backend \"%s\"%s%s%s", runtime_backend.empty() ? "(default)" : runtime_backend.c_str(),
             has_params ? " --params-backend \"" : "", has_params ? params_backend.c_str() : "", has_params ? "\"" : "");
    return true;
}

// Each call takes one step towards less memory, and false ends the retries. w and h are the
// present tile size before scaling; multiplied by scale_factor they give image pixels.
bool prepare_vae_decode_retry_tiling(bool& spatial, bool& temporal, int32_t& tile_width, int32_t& tile_height,
                                     float& relative_width, float& relative_height, bool temporal_possible,
                                     ggml_status status, int w, int h, int scale_factor) {
    if (status != GGML_STATUS_ALLOC_FAILED) return false;
    // Temporal tiling is tried first and on its own, with the spatial tile size left alone. The
    // next failure then goes on to the spatial step.
    if (temporal_possible && !temporal) {
        temporal = true;
        LOG_WARN("VAE decode ran out of memory; retrying with %s tiling", spatial ? "spatial+temporal" : "temporal");
        return true;
    }
    if (w <= 0 || h <= 0 || scale_factor <= 0) return false;
    const int s = scale_factor;
    int new_w = 0, new_h = 0;
    // The first spatial step goes to at most 256 pixels or half the size, later ones halve again.
    // With scale 8, 128 x 128 becomes 32 x 32, which is 256 pixels a side, and a call with 32 x 32
    // gives 16 x 16. The floor is 4, but the width never grows beyond w.
    if (spatial) {
        new_w = std::min(std::max(w / 2, 4), w);
        new_h = std::max(h / 2, 4);
    } else {
        new_w = std::min(std::max(std::min(256 / s, w / 2), 4), w);
        new_h = std::max(std::min(256 / s, h / 2), 4);
    }
    // Stops when neither side would shrink, as at 4 x 4. new_h may still exceed a height below 4
    // here and is clamped only afterwards: 8 x 3 becomes 4 x 3.
    if (new_w == w && new_h >= h) return false;
    new_h           = std::min(new_h, h);
    spatial         = true;
    // The relative sizes are cleared so that they do not stand beside the fixed tile size set
    // below.
    relative_width  = 0.0f;
    relative_height = 0.0f;
    tile_width      = new_w * s;
    tile_height     = new_h * s;
    LOG_WARN("Reducing VAE decode tiles from %dx%d to %dx%d image pixels", w * s, h * s, new_w * s, new_h * s);
    LOG_WARN("VAE decode ran out of memory; retrying with %s tiling", temporal ? "spatial+temporal" : "spatial");
    return true;
}

}  // namespace sd::backend_fit
