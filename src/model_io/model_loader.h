// ModelLoader: the catalogue of a model set's tensors (TensorStorage records in first-insertion
// order), the registered model sources and the files they read, the model-kind detection, the
// weight-type override with per-tensor rules, and the per-file read state prepared for loading.
// Callers hold loaders by value; copies share only their memory mappings and device buffers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/base/mmap_file.h"
#include "ggml.h"
#include "model_io/model_kind.h"
#include "model_io/ordered_map.h"
#include "model_io/tensor_storage.h"

struct ggml_backend;
struct ggml_backend_buffer;
struct ggml_backend_device;

// Offered each selected record on a loading worker (several at once); sets the destination
// tensor or leaves it null to skip the record; false stops the load as failed.
using TensorLoadCallback = std::function<bool(const TensorStorage& record, ggml_tensor** dst)>;
// Memory mappings and the buffers over them whose memory mapped tensors use.
using MappedFileBuffers = std::vector<std::pair<std::shared_ptr<MmapWrapper>, std::shared_ptr<ggml_backend_buffer>>>;

using TensorTypeRules = std::vector<std::pair<std::string, ggml_type>>;

// Splits "pattern=type,pattern=type"; malformed items and unknown types are skipped with a warning.
TensorTypeRules parse_tensor_type_rules(const std::string& text);

// Converts n_rows rows of n_per_row elements from src_type to dst_type (quantising with the
// importance values, padded with ones to the row length). Throws std::runtime_error for a
// source type that has no conversion to float.
void convert_tensor(const void* src,
                    ggml_type src_type,
                    void* dst,
                    ggml_type dst_type,
                    int n_rows,
                    int n_per_row,
                    std::vector<float> imatrix = {});

// Narrowing of 64-bit source data: floats to the nearest 32-bit float, integers to their low
// 32 bits. The destination may be the source buffer itself (narrowing in place).
void f64_to_f32_vec(const void* src, float* dst, int64_t n);
void i64_to_i32_vec(const void* src, int32_t* dst, int64_t n);

class ModelLoader {
public:
    struct FileStamp {
        std::string path;
        uint64_t size = 0;
        std::filesystem::file_time_type mtime{};
    };

    enum class FileScope : int32_t {
        Model = 0,
        Lora  = 1,
    };

    struct FileRecord {
        uint64_t id       = 0;
        uint64_t revision = 0;
        std::string path;
        std::string prefix;
        FileScope scope = FileScope::Model;
        std::vector<FileStamp> stamps;
        OrderedMap<std::string, TensorStorage> tensors;
        std::map<std::string, std::string> metadata;
    };

    struct FileData {
        std::string path;
        std::vector<TensorStorage> tensors;
        std::shared_ptr<MmapWrapper> mmap;
        std::shared_ptr<ggml_backend_buffer> mmap_buffer;
        std::map<ggml_backend_device*, std::shared_ptr<ggml_backend_buffer>> device_buffers;
        bool is_zip = false;
    };

    std::vector<FileRecord> files;
    uint64_t generation       = 0;
    bool convert_names        = false;
    ggml_type wtype_override  = GGML_TYPE_COUNT;
    std::string tensor_type_rules;
    std::map<std::string, std::set<std::string>> safetensors_names;
    SDVersion version = VERSION_COUNT;
    std::vector<std::string> file_paths;
    std::vector<FileData> file_data;
    bool file_data_ready = false;
    OrderedMap<std::string, TensorStorage> tensor_storage_map;
    std::map<std::string, std::string> metadata;
    int32_t n_threads;

    ModelLoader();

    void set_n_threads(int32_t n);
    size_t add_file_path(const std::string& path);
    // Throws std::runtime_error("duplicate tensor in model source: <name>") on a repeated name.
    void add_tensor_storage(const TensorStorage& ts);
    static bool read_file_stamp(const std::string& path, FileStamp& stamp);
    static bool file_unchanged(const FileStamp& stamp);
    void invalidate_file_data();

    SDVersion get_sd_version() const;

    // Format detection and the per-format initialisers: each reads one source into the catalogue.
    bool parse_file(const std::string& path, const std::string& prefix);
    bool init_from_diffusers_file(const std::string& path, const std::string& prefix);
    bool init_from_gguf_file(const std::string& path, const std::string& prefix);
    bool init_from_safetensors_index_file(const std::string& path, const std::string& prefix);
    bool init_from_safetensors_file(const std::string& path, const std::string& prefix);
    bool init_from_torch_zip_file(const std::string& path, const std::string& prefix);
    bool init_from_torch_legacy_file(const std::string& path, const std::string& prefix);

    void set_wtype_override(ggml_type wtype, std::string tensor_type_rules = "");
    bool tensor_should_be_converted(const TensorStorage& ts, ggml_type type) const;
    std::map<ggml_type, uint32_t> get_wtype_stat() const;
    std::map<ggml_type, uint32_t> get_conditioner_wtype_stat() const;
    std::map<ggml_type, uint32_t> get_diffusion_model_wtype_stat() const;
    std::map<ggml_type, uint32_t> get_vae_wtype_stat() const;
    uint64_t get_params_mem_size(ggml_backend* backend, ggml_type type = GGML_TYPE_COUNT) const;

    // Model sources: registration is transactional, a failed call leaves the loader as it was.
    bool add_file(const std::string& path,
                  const std::string& prefix,
                  uint64_t* id    = nullptr,
                  bool force      = false,
                  FileScope scope = FileScope::Model);
    bool init_from_file(const std::string& path, const std::string& prefix = "");
    // With name conversion the catalogue holds the engine's names, and records that a file stores
    // as the transpose of the engine's parameter (tensor_stored_transposed) describe the transpose.
    bool init_from_file_and_convert_name(const std::string& path,
                                         const std::string& prefix = "",
                                         SDVersion version         = VERSION_COUNT);
    void convert_tensors_name();
    bool del_file(uint64_t id);

    // Source changes and per-source views.
    bool files_changed(bool* changed, bool include_lora = false) const;
    bool refresh_files(bool include_lora = false);
    bool validate_sources(const std::set<std::string>* names = nullptr) const;
    std::map<uint64_t, uint64_t> file_versions(const std::vector<std::string>& prefixes = {}) const;
    uint64_t file_revision(uint64_t id) const;
    std::string file_path(uint64_t id) const;
    ModelLoader file_reader(uint64_t id, SDVersion version) const;
    OrderedMap<std::string, TensorStorage> file_tensors(uint64_t id, SDVersion version) const;

    // Tensor loading with worker threads per file.
    void process_model_files(bool use_mmap, bool writable = false);
    bool load_tensors(const TensorLoadCallback& callback,
                      bool use_mmap                       = false,
                      const std::set<std::string>* names = nullptr,
                      bool log_progress                   = false);

    // Mapped tensors and single-purpose loaders.
    MappedFileBuffers mmap_tensors(std::map<std::string, ggml_tensor*>& tensors,
                                   std::set<std::string> ignore_prefixes = {},
                                   bool writable                         = false,
                                   ggml_backend_device* device           = nullptr);
    std::vector<ggml_backend_buffer*> get_device_mmap_buffers() const;
    bool load_tensor(const TensorStorage& record, ggml_tensor* dst);
    bool load_float_tensor(const std::string& name, std::vector<float>& out, int32_t n_threads = 0, bool use_mmap = false);
    bool load_tensors(std::map<std::string, ggml_tensor*>& tensors,
                      std::set<std::string> ignore_prefixes = {},
                      bool use_mmap                         = false);
    bool load_file_tensors(uint64_t id,
                           SDVersion version,
                           const TensorLoadCallback& callback,
                           const std::set<std::string>& names,
                           bool use_mmap = false) const;

private:
    bool add_file_impl(const std::string& path, const std::string& prefix, uint64_t* id, bool force, FileScope scope);
    void rebuild_catalog();
    bool add_records(const std::string& path, const std::string& prefix, std::vector<TensorStorage>& records);
};
