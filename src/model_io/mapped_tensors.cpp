// Tensors placed in memory-mapped model files without copying, and the loaders of single
// records, float tables, named tensor sets and the tensors of one source.
#include <algorithm>
#include <mutex>

#include "core/backend/backend_manager.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "ggml-backend.h"
#include "model_io/model_loader.h"

namespace {

// An empty set matches nothing, so a caller that passes no prefixes ignores nothing.
bool has_prefix_in(const std::string& name, const std::set<std::string>& prefixes) {
    for (const auto& p : prefixes) {
        if (starts_with(name, p)) return true;
    }
    return false;
}

}  // namespace

// Points each eligible tensor straight at its bytes in a mapped file and leaves the others
// untouched, to be loaded by other means. The tensors get raw buffer and data pointers, so the
// shared handles in the returned list must outlive them once this loader is gone. An empty result
// can mean failed validation or simply nothing eligible.
MappedFileBuffers ModelLoader::mmap_tensors(std::map<std::string, ggml_tensor*>& tensors,
                                            std::set<std::string> ignore_prefixes,
                                            bool writable,
                                            ggml_backend_device* device) {
    MappedFileBuffers result;
    std::set<std::string> names;
    for (const auto& [name, t] : tensors) names.insert(name);
    if (!validate_sources(&names)) return result;
    process_model_files(true, writable);

    LOG_DEBUG("memory-mapping tensors...");
    const int64_t t_start = ggml_time_ms();
    size_t n_mapped       = 0;
    uint64_t mapped_bytes = 0;

    for (auto& entry : file_data) {
        if (!entry.mmap_buffer || !entry.mmap) continue;
        // With a device, the buffer stays null until the first eligible tensor, so a file with
        // nothing to place is not mapped for the device.
        std::shared_ptr<ggml_backend_buffer> buffer = device ? nullptr : entry.mmap_buffer;
        uint64_t entry_bytes                        = 0;
        for (const auto& ts : entry.tensors) {
            if (has_prefix_in(ts.name, ignore_prefixes)) continue;
            auto it = tensors.find(ts.name);
            if (it == tensors.end() || !it->second) continue;
            ggml_tensor* t = it->second;
            // 64-bit, strided and transposed data must be rewritten on loading: never used in place.
            if (ts.is_f64 || ts.is_i64 || ts.is_strided || ts.is_transposed || ts.type != t->type) continue;
            bool same_shape = true;
            for (int d = 0; d < 4; d++) same_shape = same_shape && ts.ne[d] == t->ne[d];
            // Equal extents do not prove an equal layout: ggml_nbytes follows the destination's
            // strides, so a tensor with gaps between its rows fails here.
            if (!same_shape || static_cast<int64_t>(ggml_nbytes(t)) != ts.nbytes()) continue;
            // Kernels read elements in place: data the file holds at an odd offset is read instead.
            const uint64_t align = std::min<uint64_t>(ggml_type_size(ts.type), 4);
            // F32 data at offset 4098 gives 4098 % 4 = 2 and is skipped; F16 data there gives 4098
            // % 2 = 0 and passes. One-byte types pass at every offset.
            if (align > 1 && ts.offset % align != 0) continue;
            // Testing the offset first keeps the unsigned subtraction from wrapping. In a
            // 1000-byte file, 200 bytes at offset 900 are refused because only 100 remain.
            if (ts.index_in_zip >= 0 || ts.offset > entry.mmap->size() ||
                entry.mmap->size() - ts.offset < static_cast<uint64_t>(ts.nbytes())) {
                continue;
            }
            if (!buffer) {
                auto found = entry.device_buffers.find(device);
                if (found != entry.device_buffers.end()) {
                    buffer = found->second;
                } else {
                    size_t largest = 0;
                    // Ignored tensors count too, because the buffer is cached per device and a
                    // later call may place other tensors of this file in it.
                    for (const auto& r : entry.tensors) largest = std::max(largest, static_cast<size_t>(r.nbytes()));
                    ggml_backend_buffer_t made =
                        sd_backend_dev_buffer_from_host_ptr(device, entry.mmap->data(), entry.mmap->size(), largest);
                    if (!made) {
                        LOG_WARN("mmap: %s cannot map '%s', loading it instead", ggml_backend_dev_name(device),
                                 entry.path.c_str());
                        // Gives up on this file only. The buffer is made before the first tensor
                        // is placed, so no tensor of the file is left half mapped, and a later
                        // call tries again.
                        break;
                    }
                    LOG_INFO("mmap: mapped '%s' for %s", entry.path.c_str(), ggml_backend_dev_name(device));
                    buffer.reset(made, ggml_backend_buffer_free);
                    entry.device_buffers[device] = buffer;
                }
            }
            t->buffer = buffer.get();
            // The buffer spans the file from its first byte, so a file offset is also an offset
            // from the buffer's base.
            t->data   = static_cast<char*>(ggml_backend_buffer_get_base(buffer.get())) + ts.offset;
            n_mapped++;
            entry_bytes += static_cast<uint64_t>(ts.nbytes());
        }
        // The buffer only wraps the mapped pages, so the handle of the mapping has to travel with
        // it.
        if (entry_bytes > 0) result.emplace_back(entry.mmap, buffer);
        mapped_bytes += entry_bytes;
    }
    LOG_INFO("memory-mapped %zu tensors in %zu files (%.2f MB), taking %.2fs", n_mapped, result.size(),
             static_cast<double>(mapped_bytes) / 1048576.0, static_cast<double>(ggml_time_ms() - t_start) / 1000.0);
    return result;
}

// The pointers are borrowed from the shared handles in file_data. Host buffers are not listed,
// only those made for a device by mmap_tensors.
std::vector<ggml_backend_buffer*> ModelLoader::get_device_mmap_buffers() const {
    std::vector<ggml_backend_buffer*> out;
    for (const auto& entry : file_data) {
        for (const auto& [dev, buf] : entry.device_buffers) out.push_back(buf.get());
    }
    return out;
}

// Runs the general loader with a filter of one name, and uses the callback to prove that the
// record it meets is the very one the caller holds. The destination must already have memory.
bool ModelLoader::load_tensor(const TensorStorage& record, ggml_tensor* dst) {
    const char* name = record.name.c_str();
    if (!dst || !dst->data) {
        LOG_ERROR("load tensor failed: null destination for '%s'", name);
        return false;
    }
    std::set<std::string> one{record.name};
    bool found = false;
    auto cb    = [&](const TensorStorage& ts, ggml_tensor** out) {
        // Returning true without setting the output passes over a record; returning false makes
        // the load fail.
        if (ts.name != record.name) return true;
        // A name alone does not identify the bytes: the same name may come from another source, or
        // from a newer revision of this one.
        if (ts.source_id != record.source_id || ts.source_revision != record.source_revision ||
            ts.file_index != record.file_index || ts.offset != record.offset || ts.index_in_zip != record.index_in_zip) {
            LOG_ERROR("load tensor failed: storage mismatch for '%s'", name);
            return false;
        }
        if (ts.n_dims != record.n_dims || ts.nelements() != record.nelements()) {
            LOG_ERROR("load tensor failed: metadata changed for '%s'", name);
            return false;
        }
        for (int d = 0; d < ts.n_dims; d++) {
            // Dimensions past ggml's four must be 1: a fifth extent of 1 passes, while 2 is a
            // mismatch.
            if (ts.ne[d] != (d < GGML_MAX_DIMS ? dst->ne[d] : 1)) {
                LOG_ERROR("load tensor failed: shape mismatch for '%s'", name);
                return false;
            }
        }
        *out  = dst;
        found = true;
        return true;
    };
    if (!load_tensors(cb, false, &one, false)) {
        LOG_ERROR("load tensor failed: '%s'", name);
        return false;
    }
    // The load can succeed without ever offering the record, which would leave the destination
    // unfilled.
    if (!found) {
        LOG_ERROR("load tensor failed: tensor '%s' not found", name);
        return false;
    }
    return true;
}

// Reads into a local vector and moves it to `out` at the very end, so `out` is empty after every
// failure. An unknown name fails without a log line.
bool ModelLoader::load_float_tensor(const std::string& name, std::vector<float>& out, int32_t threads, bool use_mmap) {
    out.clear();
    auto it = tensor_storage_map.find(name);
    if (it == tensor_storage_map.end()) return false;
    const TensorStorage& ts = it->second;
    const int64_t count     = ts.nelements();
    if (count < 1) {
        LOG_ERROR("tensor '%s' has invalid element count: %lld", name.c_str(), static_cast<long long>(count));
        return false;
    }
    if (ts.n_dims < 1 || ts.n_dims > 4) {
        LOG_ERROR("tensor '%s' has unsupported dims: %d", name.c_str(), ts.n_dims);
        return false;
    }
    std::vector<float> values(static_cast<size_t>(count), 0.0f);
    // The context holds the metadata of one tensor and no data; the tensor borrows the vector's
    // memory instead.
    ggml_init_params params{ggml_tensor_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(params);
    if (!ctx) {
        LOG_ERROR("failed to create context for tensor '%s'", name.c_str());
        return false;
    }
    ggml_tensor* t = ggml_new_tensor(ctx, GGML_TYPE_F32, ts.n_dims, ts.ne);
    ggml_set_name(t, name.c_str());
    t->data = values.data();
    // This changes the loader's own setting, so it outlasts the call.
    if (threads > 0) set_n_threads(threads);

    std::set<std::string> one{name};
    bool found = false;
    auto cb    = [&](const TensorStorage& rec, ggml_tensor** dst) {
        if (rec.name != name) return true;
        // The vector was sized from the earlier count, so a larger record would write past its
        // end.
        if (rec.nelements() != count) {
            LOG_ERROR("tensor '%s' element count changed during load", name.c_str());
            return false;
        }
        *dst  = t;
        found = true;
        return true;
    };
    bool ok = load_tensors(cb, use_mmap, &one, true);
    // Freed before the result is tested, so both outcomes release it. The values live in the
    // vector and survive.
    ggml_free(ctx);
    if (!ok || !found) return false;
    out = std::move(values);
    return true;
}

// Fills the named tensors from all sources and then checks that each name was met. Here the
// prefixes only silence the log about unknown names; unlike in mmap_tensors, they do not keep a
// listed tensor from loading.
bool ModelLoader::load_tensors(std::map<std::string, ggml_tensor*>& tensors, std::set<std::string> ignore_prefixes, bool use_mmap) {
    std::set<std::string> seen;
    std::mutex seen_mutex;
    auto cb = [&](const TensorStorage& ts, ggml_tensor** dst) {
        {
            std::lock_guard<std::mutex> lock(seen_mutex);
            // Noted before any early return, so a name mapped to a null tensor counts as present
            // although nothing is loaded for it. The lock covers this set alone; the tensor map is
            // only read.
            seen.insert(ts.name);
        }
        auto it = tensors.find(ts.name);
        if (it == tensors.end()) {
            if (!has_prefix_in(ts.name, ignore_prefixes)) LOG_INFO("unknown tensor '%s' in model file", ts.to_string().c_str());
            return true;
        }
        ggml_tensor* t = it->second;
        if (!t) return true;
        for (int d = 0; d < 4; d++) {
            if (ts.ne[d] != t->ne[d]) {
                LOG_ERROR("tensor '%s' has wrong shape in model file: got [%d, %d, %d, %d], expected [%d, %d, %d, %d]",
                          ts.name.c_str(), static_cast<int>(ts.ne[0]), static_cast<int>(ts.ne[1]), static_cast<int>(ts.ne[2]),
                          static_cast<int>(ts.ne[3]), static_cast<int>(t->ne[0]), static_cast<int>(t->ne[1]),
                          static_cast<int>(t->ne[2]), static_cast<int>(t->ne[3]));
                return false;
            }
        }
        *dst = t;
        return true;
    };
    if (!load_tensors(cb, use_mmap, nullptr, true)) {
        LOG_ERROR("load tensors from file failed");
        return false;
    }
    bool missing = false;
    for (const auto& [name, t] : tensors) {
        if (seen.count(name)) continue;
        // These tensors may be absent without failing the load, and then this call leaves them
        // unfilled. Other missing names are all logged before the result is returned.
        if (contains(name, "cond_stage_model.transformer.text_model.encoder.layers.23") || contains(name, "alphas_cumprod")) continue;
        LOG_ERROR("tensor '%s' not in model file", name.c_str());
        missing = true;
    }
    return !missing;
}

// Loads through a temporary loader restricted to one source, which is why the method can be const.
// An unknown id fails before that loader is built.
bool ModelLoader::load_file_tensors(uint64_t id,
                                    SDVersion v,
                                    const TensorLoadCallback& callback,
                                    const std::set<std::string>& names,
                                    bool use_mmap) const {
    bool known = false;
    for (const auto& rec : files) known = known || rec.id == id;
    if (!known) return false;
    ModelLoader reader = file_reader(id, v);
    return reader.load_tensors(callback, use_mmap, &names, false);
}
