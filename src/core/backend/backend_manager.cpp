/*
 * Maps modules to ggml back ends and wraps the ggml calls that need a device lookup or a registry
 * function. init parses and validates three assignment strings; the lookup methods then turn a
 * module's text into a device name and get the handle from init_cached_backend, which creates it
 * on first use. The cache owns the handles, so callers hold plain pointers that reset, init and
 * the destructor invalidate. The free functions below resolve device names, run graphs with a
 * callback and access tensor elements.
 */
#include "core/backend/backend_manager.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>

#include "core/base/log.h"
#include "core/base/text.h"

namespace {

std::string lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Constructing a std::string from null is undefined, so names from ggml pass through here first.
std::string safe(const char* text) { return text ? std::string(text) : std::string(); }

// Blank text counts as a default token, which is how an unset assignment means automatic choice.
bool is_default_token(const std::string& text) {
    const std::string k = lower(trim(text));
    return k.empty() || k == "auto" || k == "default";
}

bool is_disk(const std::string& text) { return lower(trim(text)) == "disk"; }

void load_backends_if_needed() { sd_backend_load_if_needed(); }

// Falls back to the registry name for a device without its own; the result is empty when neither
// exists.
std::string device_display_name(ggml_backend_dev_t dev) {
    const std::string name = safe(ggml_backend_dev_name(dev));
    if (!name.empty()) return name;
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(dev);
    return reg ? safe(ggml_backend_reg_name(reg)) : std::string();
}

std::string registry_key(ggml_backend_dev_t dev) {
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(dev);
    return reg ? lower(safe(ggml_backend_reg_name(reg))) : std::string();
}

// With several devices of one type, the registration order decides: the first one wins.
ggml_backend_dev_t first_device_of_type(enum ggml_backend_dev_type type) {
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        ggml_backend_dev_t dev = ggml_backend_dev_get(i);
        if (ggml_backend_dev_type(dev) == type) return dev;
    }
    return nullptr;
}

// Prefers a discrete GPU, then an integrated one, then the CPU. Without allow_cpu, a machine that
// has only a CPU gives an empty string.
std::string default_device_name(bool allow_cpu) {
    ggml_backend_dev_t dev = first_device_of_type(GGML_BACKEND_DEVICE_TYPE_GPU);
    if (!dev) dev = first_device_of_type(GGML_BACKEND_DEVICE_TYPE_IGPU);
    if (!dev && allow_cpu) dev = first_device_of_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    return dev ? device_display_name(dev) : std::string();
}

// A device whose lower-cased name equals k, else one whose registry name does ("metal" = "mtl").
ggml_backend_dev_t find_device_exact(const std::string& k) {
    // An empty key would otherwise match a device that has no name.
    if (k.empty()) return nullptr;
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        ggml_backend_dev_t dev = ggml_backend_dev_get(i);
        if (lower(safe(ggml_backend_dev_name(dev))) == k) return dev;
    }
    // A second pass over all devices, so an exact device name on any of them wins over a registry
    // name.
    const std::string reg_key = k == "metal" ? "mtl" : k;
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        ggml_backend_dev_t dev = ggml_backend_dev_get(i);
        if (registry_key(dev) == reg_key) return dev;
    }
    return nullptr;
}

ggml_backend_t create_backend(const std::string& text) {
    load_backends_if_needed();
    LOG_DEBUG("Initializing backend: %s", text.c_str());
    const std::string k = lower(trim(text));
    // Blank text leaves the choice to ggml.
    if (k.empty()) return ggml_backend_init_best();
    // Exact matches are tried on the text as given before it is resolved, since resolving also
    // accepts prefixes and could pick another device.
    if (ggml_backend_dev_t dev = find_device_exact(k)) return ggml_backend_dev_init(dev, nullptr);
    const std::string resolved = sd_backend_resolve_name(text);
    if (ggml_backend_dev_t dev = find_device_exact(lower(resolved))) return ggml_backend_dev_init(dev, nullptr);
    if (!resolved.empty()) return ggml_backend_init_by_name(resolved.c_str(), nullptr);
    return nullptr;
}

ggml_backend_t backend_from_vk_env() {
    const char* env = std::getenv("SD_VK_DEVICE");
    if (env == nullptr) return nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so a stale ERANGE would
    // otherwise reject a good number.
    errno     = 0;
    char* end = nullptr;
    const unsigned long long index = std::strtoull(env, &end, 10);
    // An unmoved end pointer means that no digits were read.
    if (end == env) {
        LOG_WARN("SD_VK_DEVICE environment variable is not a valid integer (%s). Falling back to the default device.", env);
        return nullptr;
    }
    if (errno == ERANGE) {
        LOG_WARN("SD_VK_DEVICE environment variable value is out of range for `unsigned long long` type (%s). "
                 "Falling back to the default device.",
                 env);
        return nullptr;
    }
    // Index 1 becomes "Vulkan1". Resolving it first separates a device that does not exist from
    // one that exists but fails to start, and each case gets its own warning.
    const std::string name = "Vulkan" + std::to_string(index);
    if (sd_backend_resolve_name(name).empty()) {
        LOG_WARN("Device %s requested by SD_VK_DEVICE was not found. Falling back to the default device.", name.c_str());
        return nullptr;
    }
    LOG_INFO("Selecting %s as main device by env var SD_VK_DEVICE", name.c_str());
    ggml_backend_t backend = create_backend(name);
    if (!backend) {
        LOG_WARN("Device %s requested by SD_VK_DEVICE failed to init. Falling back to the default device.", name.c_str());
    }
    return backend;
}

void log_devices_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        const size_t n = ggml_backend_dev_count();
        if (n == 0) {
            LOG_ERROR("No devices found!");
            return;
        }
        LOG_DEBUG("Found %zu backend devices:", n);
        for (size_t i = 0; i < n; ++i) LOG_DEBUG("#%zu: %s", i, safe(ggml_backend_dev_name(ggml_backend_dev_get(i))).c_str());
    });
}

// "cuda0 & cuda1" gives two trimmed names in order; blank pieces vanish, so "&" alone gives an
// empty list.
std::vector<std::string> device_list(const std::string& value) {
    std::vector<std::string> pieces;
    for (const std::string& raw : split_string(value, '&')) {
        std::string piece = trim(raw);
        if (!piece.empty()) pieces.push_back(piece);
    }
    return pieces;
}

// Accepts default tokens first, then rejects "disk" with its own message instead of reporting it
// as a missing device.
bool single_device_check(const std::string& text, std::string* error) {
    if (is_default_token(text)) return true;
    if (is_disk(text)) {
        if (error) *error = "backend 'disk' is only supported by params_backend";
        return false;
    }
    if (!sd_backend_resolve_name(text).empty()) return true;
    const std::string k = lower(trim(text));
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        if (registry_key(ggml_backend_dev_get(i)) == k) return true;
    }
    if (error) *error = "backend '" + text + "' was not found";
    return false;
}

bool check_runtime_value(const std::string& value, std::string* error) {
    if (value.find('&') == std::string::npos) return single_device_check(value, error);
    const std::vector<std::string> pieces = device_list(value);
    if (pieces.empty()) {
        if (error) *error = "invalid backend device list '" + value + "'";
        return false;
    }
    // Default tokens are refused before any device is looked up, because a list has to name its
    // devices explicitly.
    for (const std::string& piece : pieces) {
        const std::string k = lower(piece);
        if (k == "auto" || k == "default") {
            if (error) *error = "default backend token is not allowed in a device list '" + value + "'";
            return false;
        }
    }
    for (const std::string& piece : pieces) {
        if (!single_device_check(piece, error)) return false;
    }
    return true;
}

bool check_params_value(const std::string& value, std::string* error) {
    // Must come before single_device_check, which rejects "disk".
    if (is_disk(value)) return true;
    if (value.find('&') == std::string::npos) return single_device_check(value, error);
    if (error) *error = "params_backend does not accept device lists ('" + value + "')";
    return false;
}

bool check_split_value(const std::string& value, std::string* error) {
    const std::string k = lower(trim(value));
    // Blank is valid and means layer splitting, as split_mode returns 0 for everything but "row".
    if (k.empty() || k == "layer" || k == "row") return true;
    if (error) *error = "invalid split mode '" + value + "' (expected layer or row)";
    return false;
}

bool device_is_cpu(ggml_backend_t backend) {
    if (!backend) return false;
    ggml_backend_dev_t dev = ggml_backend_get_device(backend);
    return dev && ggml_backend_dev_type(dev) == GGML_BACKEND_DEVICE_TYPE_CPU;
}

}  // namespace

// Runs from unique_ptr destructors, where an escaping exception would end the program; failures
// are logged instead.
void SDBackendHandleDeleter::operator()(ggml_backend_t backend) const noexcept {
    try {
        ggml_backend_free(backend);
    } catch (const std::exception& e) {
        LOG_ERROR("backend cleanup failed: %s", e.what());
    } catch (...) {
        LOG_ERROR("backend cleanup failed: unknown exception");
    }
}

SDBackendManager::~SDBackendManager() { reset(); }

void SDBackendManager::reset() {
    // Frees every cached back end, so buffers and graphs that use them must be gone before this
    // point.
    cache_.clear();
    runtime_    = SDBackendAssignment();
    params_     = SDBackendAssignment();
    split_mode_ = SDBackendAssignment();
}

// Starts from a clean state, so calling it again drops the earlier handles. Null strings count as
// empty. After a failure, the assignments parsed so far remain stored, so the result has to be
// checked before lookups. No back end is created here.
bool SDBackendManager::init(const char* runtime, const char* params, const char* split_mode, std::string* error) {
    reset();
    if (!sd_parse_backend_assignment(runtime ? runtime : "", &runtime_, error)) return false;
    if (!sd_parse_backend_assignment(params ? params : "", &params_, error)) return false;
    if (!sd_parse_backend_assignment(split_mode ? split_mode : "", &split_mode_, error)) return false;
    return validate(error);
}

// Stops at the first bad value. Defaults are checked before module entries, whose order within the
// unordered map is unspecified, so with several bad entries the one reported can vary.
bool SDBackendManager::validate(std::string* error) const {
    if (!check_runtime_value(runtime_.default_value(), error)) return false;
    if (!check_params_value(params_.default_value(), error)) return false;
    if (!check_split_value(split_mode_.default_value(), error)) return false;
    for (const auto& entry : runtime_.module_values()) {
        if (!check_runtime_value(entry.second, error)) return false;
    }
    for (const auto& entry : params_.module_values()) {
        if (!check_params_value(entry.second, error)) return false;
    }
    for (const auto& entry : split_mode_.module_values()) {
        if (!check_split_value(entry.second, error)) return false;
    }
    return true;
}

// Looks up the resolved name, creates the back end on a miss, then files it under the name of the
// device that was really opened. Null means that nothing could be started.
ggml_backend_t SDBackendManager::init_cached_backend(const std::string& device_text) {
    const std::string resolved = sd_backend_resolve_name(device_text);
    // Resolving first lets different spellings share one entry: "cuda" and "CUDA0" both give
    // "cuda0" when that is the first CUDA device.
    const std::string key      = lower(resolved);
    if (!key.empty()) {
        auto it = cache_.find(key);
        if (it != cache_.end()) return it->second.get();
    }
    const bool default_token = is_default_token(device_text);
    // Reached by unknown names and also by "gpu" on a machine without one, which is not a default
    // token and so does not fall back to the CPU.
    if (key.empty() && !default_token) {
        LOG_ERROR("backend '%s' was not found", device_text.c_str());
        return nullptr;
    }
    ggml_backend_t backend = nullptr;
    if (default_token) {
        load_backends_if_needed();
        log_devices_once();
        // The environment variable is consulted only for default tokens and takes precedence over
        // the automatic choice; an explicitly named device ignores it.
        backend = backend_from_vk_env();
        if (!backend) {
            const std::string name = default_device_name(true);
            backend                = create_backend(name);
            if (!backend && !name.empty()) LOG_WARN("device %s failed to init", name.c_str());
        }
        if (!backend) {
            // Last resort for a default token only. An explicit device that fails returns null
            // instead of silently running on the CPU.
            LOG_WARN("loading CPU backend");
            load_backends_if_needed();
            backend = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
            if (!backend) {
                LOG_ERROR("failed to initialize backend '%s'", device_text.c_str());
                return nullptr;
            }
        }
        if (device_is_cpu(backend)) LOG_DEBUG("Using CPU backend");
    } else {
        backend = create_backend(resolved);
        if (!backend) {
            LOG_ERROR("failed to initialize backend '%s'", device_text.c_str());
            return nullptr;
        }
    }
    // The key comes from the opened device, since it may differ from the requested one: the
    // environment variable can select Vulkan1 while the default token resolves to Vulkan0. The
    // registered text is used only when ggml gives no name.
    std::string cache_key;
    if (ggml_backend_dev_t dev = ggml_backend_get_device(backend)) cache_key = lower(safe(ggml_backend_dev_name(dev)));
    if (cache_key.empty()) cache_key = lower(safe(ggml_backend_name(backend)));
    if (cache_key.empty()) cache_key = !key.empty() ? key : lower(trim(device_text));
    auto it = cache_.find(cache_key);
    // Happens in that Vulkan case on a second default request: "vulkan0" misses above, Vulkan1 is
    // opened again and its key is already present. The new handle is freed and the first one
    // returned, so one device keeps one pointer.
    if (it != cache_.end()) {
        SDBackendHandleDeleter()(backend);
        return it->second.get();
    }
    cache_.emplace(cache_key, std::unique_ptr<ggml_backend, SDBackendHandleDeleter>(backend));
    return backend;
}

ggml_backend_t SDBackendManager::runtime_backend(SDBackendModule module) {
    const std::vector<std::string> pieces = device_list(runtime_.get(module));
    // The first device of a list is the module's main one; an empty list asks for the default
    // device.
    return init_cached_backend(pieces.empty() ? std::string() : pieces.front());
}

std::vector<ggml_backend_t> SDBackendManager::runtime_backends(SDBackendModule module) {
    std::vector<ggml_backend_t> result;
    for (const std::string& piece : device_list(runtime_.get(module))) {
        ggml_backend_t backend = init_cached_backend(piece);
        // A device that fails is logged and skipped, so the result can be shorter than the
        // configured list.
        if (!backend) {
            LOG_ERROR("failed to initialize backend '%s' for module %s", piece.c_str(), sd_backend_module_name(module));
            continue;
        }
        bool seen = false;
        // Comparing pointers is enough because the cache returns the same handle for the same
        // device; "cuda0&cuda0" gives one entry.
        for (ggml_backend_t b : result) seen = seen || b == backend;
        if (!seen) result.push_back(backend);
    }
    // Covers both an unset value and a list in which every device failed.
    if (result.empty()) {
        if (ggml_backend_t backend = runtime_backend(module)) result.push_back(backend);
    }
    return result;
}

// Parameters marked "disk" have no back end of their own, so this gives the runtime one; callers
// tell the cases apart with params_backend_is_disk.
ggml_backend_t SDBackendManager::params_backend(SDBackendModule module) {
    const std::string value = params_.get(module);
    if (!value.empty() && !is_disk(value)) return init_cached_backend(value);
    return runtime_backend(module);
}

bool SDBackendManager::params_backend_is_disk(SDBackendModule module) const { return is_disk(params_.get(module)); }

// True only for an empty value. "auto" is a value of its own and is resolved separately from the
// runtime device.
bool SDBackendManager::params_backend_follows_runtime(SDBackendModule module) const { return params_.get(module).empty(); }

bool SDBackendManager::runtime_backend_is_cpu(SDBackendModule module) { return device_is_cpu(runtime_backend(module)); }

bool SDBackendManager::params_backend_is_cpu(SDBackendModule module) { return device_is_cpu(params_backend(module)); }

bool SDBackendManager::runtime_backend_supports_host_buffer(SDBackendModule module) {
    ggml_backend_t backend = runtime_backend(module);
    if (!backend) return false;
    ggml_backend_dev_t dev = ggml_backend_get_device(backend);
    if (!dev) return false;
    // The CPU works on host memory directly, so its capability flags are not consulted.
    if (ggml_backend_dev_type(dev) == GGML_BACKEND_DEVICE_TYPE_CPU) return true;
    ggml_backend_dev_props props{};
    ggml_backend_dev_get_props(dev, &props);
    return props.caps.buffer_from_host_ptr;
}

int SDBackendManager::split_mode(SDBackendModule module) const {
    return lower(trim(split_mode_.get(module))) == "row" ? 1 : 0;
}

ggml_backend_buffer_type_t SDBackendManager::split_buffer_type(ggml_backend_t main_backend,
                                                               const std::vector<float>& proportions) {
    if (!main_backend) return nullptr;
    ggml_backend_dev_t dev = ggml_backend_get_device(main_backend);
    if (!dev) return nullptr;
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(dev);
    if (!reg) return nullptr;
    // Looked up by name at run time, so nothing links against a particular GPU back end; one
    // without row splitting yields null.
    auto fn = reinterpret_cast<ggml_backend_split_buffer_type_t>(
        ggml_backend_reg_get_proc_address(reg, "ggml_backend_split_buffer_type"));
    if (!fn) return nullptr;
    // The index counts devices within this registry, not in ggml's global list: the second device
    // of its registry is 1 even when other registries come first.
    int index = -1;
    for (size_t i = 0; i < ggml_backend_reg_dev_count(reg); ++i) {
        if (ggml_backend_reg_dev_get(reg, i) == dev) {
            index = static_cast<int>(i);
            break;
        }
    }
    if (index < 0) return nullptr;
    // The function receives a bare pointer with no length, so the array is padded with zeros to at
    // least 64 entries: {3, 1} becomes 3, 1 and 62 zeros.
    std::vector<float> split(std::max<size_t>(64, proportions.size()), 0.0f);
    std::copy(proportions.begin(), proportions.end(), split.begin());
    return fn(index, split.data());
}

void sd_backend_load_if_needed() {
    // A missing CPU registry also triggers loading, because the CPU is the last resort even when
    // other devices are present.
    auto missing = [] { return ggml_backend_dev_count() == 0 || ggml_backend_reg_by_name("CPU") == nullptr; };
    if (!missing()) return;
    static std::once_flag once;
    // Loading is attempted at most once per process. The state is tested again inside, as
    // registries may have appeared since the first test.
    std::call_once(once, [&] {
        if (missing()) ggml_backend_load_all();
    });
}

// Returns the device's display name, or an empty string when nothing matches. Registry names are
// tried first, then exact device names, then prefixes, each ignoring case; find_device_exact tries
// device names before registry names.
std::string sd_backend_resolve_name(const std::string& device_text) {
    load_backends_if_needed();
    const std::string k = lower(trim(device_text));
    if (is_default_token(k)) return default_device_name(true);
    // Unlike the default tokens, this one does not accept the CPU.
    if (k == "gpu") return default_device_name(false);
    const std::string reg_key = k == "metal" ? "mtl" : k;
    const size_t n            = ggml_backend_dev_count();
    for (size_t i = 0; i < n; ++i) {
        ggml_backend_dev_t dev = ggml_backend_dev_get(i);
        if (registry_key(dev) == reg_key) return device_display_name(dev);
    }
    for (size_t i = 0; i < n; ++i) {
        const std::string name = safe(ggml_backend_dev_name(ggml_backend_dev_get(i)));
        if (lower(name) == k) return name;
    }
    // Prefixes come last so that an exact name wins: with Vulkan10 listed before Vulkan1,
    // "vulkan1" still finds Vulkan1.
    for (size_t i = 0; i < n; ++i) {
        const std::string name = safe(ggml_backend_dev_name(ggml_backend_dev_get(i)));
        if (starts_with(lower(name), k)) return name;
    }
    return std::string();
}

bool sd_backend_is(ggml_backend_t backend, const std::string& part) {
    if (!backend) return false;
    ggml_backend_dev_t dev = ggml_backend_get_device(backend);
    if (!dev) return false;
    // Matches a part of the device name without regard to case, so "cuda" matches "CUDA0". The
    // registry name is not looked at.
    return lower(safe(ggml_backend_dev_name(dev))).find(lower(part)) != std::string::npos;
}

bool sd_backend_is_cpu(ggml_backend_t backend) { return device_is_cpu(backend); }

ggml_backend_t sd_backend_cpu_init() {
    load_backends_if_needed();
    // This handle does not enter the manager's cache, so the caller has to free it.
    return ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
}

namespace {

// A function of the CPU registry that serves the back end, or null for another device.
void* cpu_backend_proc(ggml_backend_t backend, const char* name) {
    if (!backend) return nullptr;
    ggml_backend_dev_t dev = ggml_backend_get_device(backend);
    // The device type is checked first because the functions fetched here expect a CPU back end
    // handle.
    if (!dev || ggml_backend_dev_type(dev) != GGML_BACKEND_DEVICE_TYPE_CPU) return nullptr;
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(dev);
    return reg ? ggml_backend_reg_get_proc_address(reg, name) : nullptr;
}

}  // namespace

bool sd_backend_cpu_set_n_threads(ggml_backend_t backend, int n_threads) {
    auto fn = reinterpret_cast<ggml_backend_set_n_threads_t>(cpu_backend_proc(backend, "ggml_backend_set_n_threads"));
    // False tells the caller that the setting was not applied, either because the back end is not
    // a CPU one or because its registry lacks the function.
    if (!fn) return false;
    fn(backend, n_threads);
    return true;
}

bool sd_backend_cpu_set_abort_callback(ggml_backend_t backend, ggml_abort_callback callback, void* data) {
    auto fn = reinterpret_cast<ggml_backend_set_abort_callback_t>(
        cpu_backend_proc(backend, "ggml_backend_set_abort_callback"));
    if (!fn) return false;
    fn(backend, callback, data);
    return true;
}

// Runs the graph in stretches that end at nodes the callback wants to see. It is called with true
// to ask about a node and with false once the node's data is ready. With five nodes and only node
// 2 wanted, nodes 0 to 2 run, the callback reads node 2, then nodes 3 and 4 run.
ggml_status sd_backend_graph_compute_with_eval_callback(ggml_backend_t backend, ggml_cgraph* graph,
                                                        ggml_backend_sched_eval_callback callback, void* user_data) {
    if (!callback) return ggml_backend_graph_compute(backend, graph);
    const int n = ggml_graph_n_nodes(graph);
    if (n < 1) {
        ggml_backend_synchronize(backend);
        return GGML_STATUS_SUCCESS;
    }
    int start = 0;
    while (true) {
        int j     = start;
        bool want = callback(ggml_graph_node(graph, j), true, user_data);
        // Extends the stretch while nodes are not wanted. The last node closes it either way, so
        // want can still be false afterwards.
        while (!want && j < n - 1) {
            ++j;
            want = callback(ggml_graph_node(graph, j), true, user_data);
        }
        // The end index is exclusive, hence j + 1.
        ggml_cgraph view        = ggml_graph_view(graph, start, j + 1);
        const ggml_status status = ggml_backend_graph_compute_async(backend, &view);
        if (status != GGML_STATUS_SUCCESS) {
            ggml_backend_synchronize(backend);
            return status;
        }
        // The computation was started asynchronously; without this wait the callback could read a
        // node before it is written.
        ggml_backend_synchronize(backend);
        // A false answer at this stage stops the run, and later nodes are not computed.
        if (want && !callback(ggml_graph_node(graph, j), false, user_data)) {
            ggml_backend_synchronize(backend);
            return GGML_STATUS_ABORTED;
        }
        start = j + 1;
        if (start >= n) {
            ggml_backend_synchronize(backend);
            return GGML_STATUS_SUCCESS;
        }
    }
}

ggml_backend_buffer_t sd_backend_dev_buffer_from_host_ptr(ggml_backend_dev_t device, void* ptr, size_t size,
                                                          size_t max_tensor_size) {
    return ggml_backend_dev_buffer_from_host_ptr(device, ptr, size, max_tensor_size);
}

bool sd_backend_supports_cuda_mma(ggml_backend_t /*backend*/) { return false; }

bool add_rpc_devices(const std::string& servers) {
    const std::string trimmed = trim(servers);
    // No servers requested counts as success, even when the RPC back end is absent.
    if (trimmed.empty()) return true;
    const std::vector<std::string> pieces = split_string(trimmed, ',');
    if (pieces.empty()) {
        LOG_ERROR("invalid RPC servers specification: '%s'", servers.c_str());
        return false;
    }
    ggml_backend_reg_t rpc = ggml_backend_reg_by_name("RPC");
    if (!rpc) {
        LOG_ERROR("RPC backend not found, cannot add RPC servers");
        return false;
    }
    using add_server_t = ggml_backend_reg_t (*)(const char*);
    // The function is fetched through the registry because the RPC back end may be a module loaded
    // at run time.
    auto add_server    = reinterpret_cast<add_server_t>(ggml_backend_reg_get_proc_address(rpc, "ggml_backend_rpc_add_server"));
    if (!add_server) {
        LOG_ERROR("RPC backend does not have ggml_backend_rpc_add_server function, cannot add RPC servers");
        return false;
    }
    for (const std::string& piece : pieces) {
        LOG_INFO("Adding RPC server: %s", piece.c_str());
        ggml_backend_reg_t reg = add_server(piece.c_str());
        // Registering the returned registry makes its devices appear in the global device list, so
        // name lookups can find them.
        if (reg) ggml_backend_register(reg);
    }
    return true;
}

// Converts the value to the tensor's element type in a small buffer, finds the byte offset of flat
// index i, then writes only that element.
void ggml_ext_im_set_f32_1d(const ggml_tensor* t, int i, float value) {
    unsigned char element[4] = {0, 0, 0, 0};
    size_t element_size      = 0;
    switch (t->type) {
        case GGML_TYPE_F32:
            std::memcpy(element, &value, 4);
            element_size = 4;
            break;
        case GGML_TYPE_F16: {
            const ggml_fp16_t h = ggml_fp32_to_fp16(value);
            std::memcpy(element, &h, 2);
            element_size = 2;
            break;
        }
        case GGML_TYPE_BF16: {
            const ggml_bf16_t h = ggml_fp32_to_bf16(value);
            std::memcpy(element, &h, 2);
            element_size = 2;
            break;
        }
        case GGML_TYPE_I8:
        case GGML_TYPE_I16:
        case GGML_TYPE_I32: {
            // The cast drops the fraction: 2.9 is stored as 2 and -1.7 as -1.
            const int32_t v = static_cast<int32_t>(value);
            std::memcpy(element, &v, 4);
            // For the narrower types the first one or two bytes of v are copied, which are its low
            // bytes on a little-endian machine.
            element_size = t->type == GGML_TYPE_I8 ? 1 : t->type == GGML_TYPE_I16 ? 2 : 4;
            break;
        }
        default:
            GGML_ABORT("fatal error");
    }
    size_t offset = 0;
    if (ggml_is_contiguous(t)) {
        offset = static_cast<size_t>(i) * t->nb[0];
    } else {
        int64_t i0 = 0, i1 = 0, i2 = 0, i3 = 0;
        // With gaps or permuted strides a flat index has to be split per dimension: for a 4 by 3
        // tensor, index 6 is i0 = 2 and i1 = 1, so the offset is 2 * nb[0] + nb[1].
        ggml_unravel_index(t, i, &i0, &i1, &i2, &i3);
        offset = static_cast<size_t>(i0) * t->nb[0] + static_cast<size_t>(i1) * t->nb[1] +
                 static_cast<size_t>(i2) * t->nb[2] + static_cast<size_t>(i3) * t->nb[3];
    }
    // A view's storage belongs to the tensor it looks into, so the buffer is taken from there.
    ggml_backend_buffer_t buffer = t->view_src ? t->view_src->buffer : t->buffer;
    // Memory the host can address is written directly; device memory has to go through the back
    // end. Data without a buffer is treated as host memory.
    if (t->data && (buffer == nullptr || ggml_backend_buffer_is_host(buffer))) {
        std::memcpy(static_cast<char*>(t->data) + offset, element, element_size);
    } else {
        ggml_backend_tensor_set(const_cast<ggml_tensor*>(t), element, offset, element_size);
    }
}

void ggml_ext_backend_tensor_get_and_sync(ggml_backend_t backend, const ggml_tensor* tensor, void* data,
                                          size_t offset, size_t size) {
    const bool async_device = (sd_backend_is(backend, "ROCm") || sd_backend_is(backend, "CUDA") ||
                               sd_backend_is(backend, "SYCL")) &&
                              !sd_backend_is_cpu(backend);
    if (async_device) {
        // The read is only queued here, so data is not valid until the synchronize call returns.
        ggml_backend_tensor_get_async(backend, tensor, data, offset, size);
        ggml_backend_synchronize(backend);
    } else {
        ggml_backend_tensor_get(tensor, data, offset, size);
    }
}

float ggml_ext_backend_tensor_get_f32(ggml_tensor* tensor) {
    // Types are limited up front, so the default branch below sees I32 only. The reads start at
    // offset 0 and take just the first element, whatever the tensor's size.
    GGML_ASSERT(tensor->type == GGML_TYPE_F32 || tensor->type == GGML_TYPE_F16 || tensor->type == GGML_TYPE_I32 ||
                tensor->type == GGML_TYPE_BF16);
    switch (tensor->type) {
        case GGML_TYPE_F32: {
            float v = 0;
            ggml_backend_tensor_get(tensor, &v, 0, sizeof(v));
            return v;
        }
        case GGML_TYPE_F16: {
            ggml_fp16_t v = 0;
            ggml_backend_tensor_get(tensor, &v, 0, sizeof(v));
            return ggml_fp16_to_fp32(v);
        }
        case GGML_TYPE_BF16: {
            ggml_bf16_t v{};
            ggml_backend_tensor_get(tensor, &v, 0, sizeof(v));
            return ggml_bf16_to_fp32(v);
        }
        default: {
            int32_t v = 0;
            ggml_backend_tensor_get(tensor, &v, 0, sizeof(v));
            return static_cast<float>(v);
        }
    }
}
