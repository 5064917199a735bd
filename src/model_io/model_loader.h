// ModelLoader: the catalogue of a model set's tensors (TensorStorage records in first-insertion
// order), the registered model sources and the files they read, the model-kind detection, the
// weight-type override with per-tensor rules, and the per-file read state prepared for loading.
// Callers hold loaders by value; copies share only their memory mappings and device buffers.
#pragma once

#include <cstdint>
#include <filesystem>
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

private:
    bool add_records(const std::string& path, const std::string& prefix, std::vector<TensorStorage>& records);
};
