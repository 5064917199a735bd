// Registered model sources: registration with validation, catalogue rebuilding, change
// detection, refresh and per-source views.
#include "model_io/model_sources.h"

#include <atomic>
#include <exception>
#include <limits>
#include <system_error>

#include "core/base/log.h"
#include "core/base/text.h"
#include "model_io/model_loader.h"
#include "model_io/names/name_conversion.h"

namespace {

// Shared by all loaders in the process, so two reads of a source never get the same revision, even
// in different copies of a loader.
std::atomic<uint64_t> file_revision_counter{0};
std::atomic<TensorNameConversion> name_conversion{&convert_tensor_name};
std::atomic<ImportanceLookup> importance_lookup{nullptr};

constexpr int64_t kMaxI64 = std::numeric_limits<int64_t>::max();

// Checks one freshly parsed record against its file; logs and answers false on the first fault.
bool validate_record(TensorStorage& ts, const std::vector<ModelLoader::FileStamp>& stamps) {
    const char* name = ts.name.c_str();
    // A record without dimensions is treated as one-dimensional, and its count is then ne[0].
    if (ts.n_dims == 0) ts.n_dims = 1;
    if (ts.n_dims < 0 || ts.n_dims > SD_MAX_DIMS || static_cast<int>(ts.type) < 0 || ts.type >= GGML_TYPE_COUNT ||
        ts.file_index >= stamps.size()) {
        LOG_ERROR("invalid tensor metadata for '%s'", name);
        return false;
    }
    int64_t count = 1;
    for (int i = 0; i < ts.n_dims; i++) {
        // The division tests for overflow before the multiplication happens. A zero extent is let
        // through, skips the division by zero and makes the count 0.
        if (ts.ne[i] < 0 || (ts.ne[i] != 0 && count > kMaxI64 / ts.ne[i])) {
            LOG_ERROR("invalid tensor dimensions for '%s'", name);
            return false;
        }
        count *= ts.ne[i];
    }
    const int64_t block = ggml_blck_size(ts.type);
    int64_t elem_size   = static_cast<int64_t>(ggml_type_size(ts.type));
    // For 64-bit source data the type gives the narrowed 32-bit element, while the file holds
    // twice that: 4 bytes become 8.
    if (ts.is_f64 || ts.is_i64) elem_size *= 2;
    // Quantised types store whole blocks, so with a block of 32 a tensor of 100 elements is
    // refused, since 100 % 32 is 4.
    if (block <= 0 || elem_size <= 0 || count % block != 0 || count / block > kMaxI64 / elem_size) {
        LOG_ERROR("invalid tensor storage size for '%s'", name);
        return false;
    }
    if (ts.index_in_zip < 0) {
        const uint64_t size = stamps[ts.file_index].size;
        const auto need     = static_cast<uint64_t>(ts.nbytes_to_read());
        // Comparing the offset first keeps the unsigned subtraction from wrapping, and offset +
        // need, which could wrap too, is never formed. With size 100, offset 90 and need 20, only
        // 10 bytes remain and the record is refused.
        if (size < ts.offset || size - ts.offset < need) {
            LOG_ERROR("tensor '%s' extends beyond its model file", name);
            return false;
        }
    }
    return true;
}

}  // namespace

uint64_t next_file_revision() {
    // fetch_add returns the old value, so revisions start at 1 and 0 stays free to mean an unknown
    // source in file_revision.
    return file_revision_counter.fetch_add(1) + 1;
}

void set_tensor_name_conversion(TensorNameConversion conversion) {
    // A null conversion restores the default, so the stored pointer can be called without a test.
    name_conversion.store(conversion ? conversion : &convert_tensor_name);
}

std::string apply_tensor_name_conversion(std::string name, SDVersion version) {
    return name_conversion.load()(std::move(name), version);
}

void set_importance_lookup(ImportanceLookup lookup) {
    importance_lookup.store(lookup);
}

std::vector<float> importance_values(const std::string& name) {
    std::vector<float> values;
    // The pointer is loaded once, so a concurrent set_importance_lookup cannot change it between
    // the null test and the call.
    ImportanceLookup fn = importance_lookup.load();
    // A lookup that answers false may have written some values already; clearing them makes empty
    // the one sign of "no values".
    if (fn && !fn(name, &values)) values.clear();
    return values;
}

bool ModelLoader::add_file(const std::string& path, const std::string& prefix, uint64_t* id, bool force, FileScope scope) {
    // The work is done on a copy that replaces this loader on success, because add_file_impl can
    // fail after changing paths. The caller's id is likewise written only after the swap.
    ModelLoader copy(*this);
    uint64_t got = 0;
    if (!copy.add_file_impl(path, prefix, &got, force, scope)) return false;
    *this = std::move(copy);
    if (id) *id = got;
    return true;
}

bool ModelLoader::init_from_file(const std::string& path, const std::string& prefix) {
    return add_file(path, prefix, nullptr, false, FileScope::Model);
}

bool ModelLoader::init_from_file_and_convert_name(const std::string& path, const std::string& prefix, SDVersion v) {
    ModelLoader copy(*this);
    // The caller's version fills a gap; a version already set on the loader wins.
    if (v != VERSION_COUNT && copy.version == VERSION_COUNT) copy.version = v;
    if (!copy.add_file_impl(path, prefix, nullptr, false, FileScope::Model)) return false;
    // If conversion was already on, add_file_impl has built the catalogue with converted names,
    // and no second rebuild is needed.
    if (!copy.convert_names) {
        copy.convert_names = true;
        copy.rebuild_catalog();
    }
    *this = std::move(copy);
    return true;
}

void ModelLoader::convert_tensors_name() {
    if (convert_names) return;
    ModelLoader copy(*this);
    copy.convert_names = true;
    copy.rebuild_catalog();
    *this = std::move(copy);
}

bool ModelLoader::del_file(uint64_t id) {
    for (size_t i = 0; i < files.size(); i++) {
        if (files[i].id != id) continue;
        ModelLoader copy(*this);
        copy.files.erase(copy.files.begin() + static_cast<std::ptrdiff_t>(i));
        // Must be counted here, because rebuild_catalog puts the generation back to the value it
        // had on entry.
        copy.generation++;
        copy.rebuild_catalog();
        *this = std::move(copy);
        return true;
    }
    return false;
}

// Parses the source into a separate loader, validates its records against the files on disk, then
// moves them into a FileRecord and rebuilds the catalogue. This loader's path list grows before
// validation ends, so callers run it on a copy and drop the copy on failure.
bool ModelLoader::add_file_impl(const std::string& path, const std::string& prefix, uint64_t* id, bool force, FileScope scope) {
    FileStamp stamp;
    if (!read_file_stamp(path, stamp)) return false;

    FileRecord* replaced = nullptr;
    for (auto& rec : files) {
        // A source is identified by path, prefix and scope together; the same file under another
        // prefix is a second source.
        if (rec.path == path && rec.prefix == prefix && rec.scope == scope) {
            replaced = &rec;
            break;
        }
    }
    if (replaced && !force) {
        bool unchanged = true;
        for (const auto& s : replaced->stamps) {
            if (!file_unchanged(s)) {
                unchanged = false;
                break;
            }
        }
        if (unchanged) {
            // An unchanged source keeps its id and revision, and the catalogue is not rebuilt.
            // With force set the file is parsed again regardless.
            if (id) *id = replaced->id;
            return true;
        }
    }

    ModelLoader fresh;
    try {
        // Parsing reports some faults by throwing, such as a duplicate tensor name; the catch
        // turns them into an ordinary failure.
        if (!fresh.parse_file(path, prefix)) return false;
    } catch (const std::exception& e) {
        LOG_ERROR("invalid model source '%s': %s", path.c_str(), e.what());
        return false;
    }

    std::vector<FileStamp> stamps(fresh.file_paths.size());
    std::vector<size_t> index_map(fresh.file_paths.size());
    for (size_t i = 0; i < fresh.file_paths.size(); i++) {
        if (!read_file_stamp(fresh.file_paths[i], stamps[i])) return false;
        // Records carry indices into the temporary loader's list, and this map translates them. If
        // three other paths are registered here, new files 0 and 1 become 3 and 4, while a path
        // already listed keeps its index.
        index_map[i] = add_file_path(fresh.file_paths[i]);
    }
    for (auto& [name, ts] : fresh.tensor_storage_map) {
        if (!validate_record(ts, stamps)) return false;
    }
    for (const auto& s : stamps) {
        if (!file_unchanged(s)) {
            LOG_ERROR("model source changed while reading metadata: '%s'", path.c_str());
            return false;
        }
    }

    FileRecord rec;
    rec.revision = next_file_revision();
    // A replaced source keeps its id under a new revision, and a new one takes its revision as id.
    // From a fresh counter, the first file gets id 1, reloading it gives id 1 with revision 2, and
    // the next file gets id 3.
    rec.id       = replaced ? replaced->id : rec.revision;
    generation++;
    rec.path   = path;
    rec.prefix = prefix;
    rec.scope  = scope;
    for (const auto& s : stamps) {
        bool seen = false;
        for (const auto& kept : rec.stamps) seen = seen || kept.path == s.path;
        if (!seen) rec.stamps.push_back(s);
    }
    rec.metadata = std::move(fresh.metadata);
    rec.tensors  = std::move(fresh.tensor_storage_map);
    for (auto& [name, ts] : rec.tensors) {
        ts.file_index      = index_map[ts.file_index];
        ts.source_id       = rec.id;
        ts.source_revision = rec.revision;
    }
    if (id) *id = rec.id;
    // The pointer is still valid because nothing has resized the files vector since the search.
    // Assigning in place also keeps the source's position, which decides whose tensors win in the
    // catalogue.
    if (replaced) {
        *replaced = std::move(rec);
    } else {
        files.push_back(std::move(rec));
    }
    rebuild_catalog();
    return true;
}

// Derives the catalogue and metadata afresh from the per-source records, which stay unconverted.
// Sources are applied in order, so on a shared name or metadata key the later one wins. Lora
// sources are left out of both.
void ModelLoader::rebuild_catalog() {
    auto fill = [this](bool convert, SDVersion v) {
        tensor_storage_map.clear();
        for (const auto& rec : files) {
            if (rec.scope != FileScope::Model) continue;
            for (const auto& [name, ts] : rec.tensors) {
                if (!convert) {
                    tensor_storage_map[name] = ts;
                    continue;
                }
                TensorStorage copy = ts;
                copy.name          = apply_tensor_name_conversion(name, v);
                // The test takes the name as stored in the file, not the converted one in
                // copy.name.
                if (tensor_stored_transposed(name, v)) transpose_stored_matrix(copy);
                tensor_storage_map[copy.name] = copy;
            }
        }
    };
    metadata.clear();
    // Detection reads the catalogue, so it is first filled with the files' own names; the
    // converted fill then clears and replaces it.
    fill(false, version);
    for (const auto& rec : files) {
        if (rec.scope != FileScope::Model) continue;
        for (const auto& [key, value] : rec.metadata) metadata[key] = value;
    }
    if (convert_names) {
        // The detected kind is not stored in version, so it is worked out again on each rebuild
        // and can follow a change of sources.
        const SDVersion v = version == VERSION_COUNT ? get_sd_version() : version;
        fill(true, v);
    }

    std::vector<bool> used(file_paths.size(), false);
    for (const auto& rec : files) {
        // Lora records count too: they are absent from the catalogue but still refer to their
        // files by index.
        for (const auto& [name, ts] : rec.tensors) {
            if (ts.file_index < used.size()) used[ts.file_index] = true;
        }
    }
    for (size_t i = 0; i < file_paths.size(); i++) {
        // An unused path is blanked, not erased, because erasing would shift the indices held by
        // records. Dropping B from A, B, C leaves A, "", C, and C is still index 2.
        if (!used[i]) file_paths[i].clear();
    }
    // Re-applying the type rules is part of the rebuild, not a change of its own.
    const uint64_t kept_generation = generation;
    set_wtype_override(wtype_override, tensor_type_rules);
    generation = kept_generation;
}

// A vanished file counts as a change, whereas one that cannot be inspected makes the call fail
// with *changed left at false.
bool ModelLoader::files_changed(bool* changed, bool include_lora) const {
    bool any = false;
    if (changed) *changed = false;
    for (const auto& rec : files) {
        if (rec.scope == FileScope::Lora && !include_lora) continue;
        for (const auto& s : rec.stamps) {
            std::error_code ec;
            bool exists = std::filesystem::exists(s.path, ec);
            if (!ec && !exists) {
                any = true;
                continue;
            }
            FileStamp now;
            if (!read_file_stamp(s.path, now)) return false;
            if (now.size != s.size || now.mtime != s.mtime) any = true;
        }
    }
    if (changed) *changed = any;
    return true;
}

bool ModelLoader::refresh_files(bool include_lora) {
    bool changed = false;
    if (!files_changed(&changed, include_lora)) return false;
    if (!changed) return true;
    ModelLoader copy(*this);
    // The loop walks this loader's own list while the copy is modified. Unchanged sources return
    // early from add_file_impl, and one failure abandons the whole refresh.
    for (const auto& rec : files) {
        if (rec.scope == FileScope::Lora && !include_lora) continue;
        if (!copy.add_file_impl(rec.path, rec.prefix, nullptr, false, rec.scope)) return false;
    }
    *this = std::move(copy);
    return true;
}

// Without names every source is checked, Lora ones included. With names, only the sources that
// supply those catalogue tensors are; names not in the catalogue are ignored, so an empty set
// passes.
bool ModelLoader::validate_sources(const std::set<std::string>* names) const {
    std::set<uint64_t> ids;
    if (names) {
        for (const auto& name : *names) {
            auto it = tensor_storage_map.find(name);
            if (it != tensor_storage_map.end()) ids.insert(it->second.source_id);
        }
    }
    for (const auto& rec : files) {
        if (names && !ids.count(rec.id)) continue;
        for (const auto& s : rec.stamps) {
            if (!file_unchanged(s)) {
                LOG_ERROR("model source changed; refresh it before execution: '%s'", rec.path.c_str());
                return false;
            }
        }
    }
    return true;
}

std::map<uint64_t, uint64_t> ModelLoader::file_versions(const std::vector<std::string>& prefixes) const {
    std::map<uint64_t, uint64_t> out;
    for (const auto& [name, ts] : tensor_storage_map) {
        bool match = prefixes.empty();
        for (const auto& p : prefixes) match = match || starts_with(name, p);
        // Versions come from the catalogue, so a source whose tensors are all overridden by later
        // sources does not appear.
        if (match) out[ts.source_id] = ts.source_revision;
    }
    return out;
}

uint64_t ModelLoader::file_revision(uint64_t id) const {
    for (const auto& rec : files) {
        if (rec.id == id) return rec.revision;
    }
    return 0;
}

std::string ModelLoader::file_path(uint64_t id) const {
    for (const auto& rec : files) {
        if (rec.id == id) return rec.path;
    }
    return "";
}

// Builds a loader that sees one source alone, with converted names. An unknown id gives an empty
// catalogue.
ModelLoader ModelLoader::file_reader(uint64_t id, SDVersion v) const {
    ModelLoader reader;
    // The whole list is copied so that the record's file indices still fit; the rebuild then
    // blanks the paths this source does not use.
    reader.file_paths    = file_paths;
    reader.n_threads     = n_threads;
    reader.version       = v;
    reader.convert_names = true;
    for (const auto& rec : files) {
        if (rec.id != id) continue;
        reader.files.push_back(rec);
        // rebuild_catalog skips Lora sources, so the copied record is marked as Model to make its
        // tensors appear.
        reader.files.back().scope = FileScope::Model;
        break;
    }
    reader.rebuild_catalog();
    return reader;
}

OrderedMap<std::string, TensorStorage> ModelLoader::file_tensors(uint64_t id, SDVersion v) const {
    ModelLoader reader = file_reader(id, v);
    // A member of a local object is not moved implicitly on return, so without std::move the whole
    // map would be copied.
    return std::move(reader.tensor_storage_map);
}
