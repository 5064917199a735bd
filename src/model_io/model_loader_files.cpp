// Format detection and the per-format initialisers of ModelLoader.
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "core/base/log.h"
#include "model_io/gguf_io.h"
#include "core/base/paths.h"
#include "core/base/text.h"
#include "model_io/io_util.h"
#include "model_io/model_loader.h"
#include "model_io/safetensors_io.h"
#include "model_io/torch_io.h"


bool ModelLoader::parse_file(const std::string& path, const std::string& prefix) {
    FileStamp stamp;
    // The stamp itself is not used; reading it makes a missing or unreadable path fail here,
    // before a format is tried.
    if (!read_file_stamp(path, stamp)) return false;
    if (is_directory(path)) {
        // Either marker makes the folder a diffusers one. The root index is taken when both are
        // absent, so a folder holding model_index.json as well as model.safetensors.index.json
        // still goes to the diffusers branch.
        bool diffusers = file_exists(path_join(path, "unet/diffusion_pytorch_model.safetensors")) ||
                         file_exists(path_join(path, "model_index.json"));
        std::string index = path_join(path, "model.safetensors.index.json");
        if (!diffusers && file_exists(index)) {
            LOG_INFO("load %s using root safetensors index", path.c_str());
            return parse_file(index, prefix);
        }
        LOG_INFO("load %s using diffusers format", path.c_str());
        return init_from_diffusers_file(path, prefix);
    }
    if (is_gguf_file(path)) {
        LOG_INFO("load %s using gguf format", path.c_str());
        return init_from_gguf_file(path, prefix);
    }
    // An index is recognised by its extension alone, so a .json path that is not GGUF never
    // reaches the tests below.
    if (ends_with(path, ".json")) {
        LOG_INFO("load %s using safetensors index format", path.c_str());
        return init_from_safetensors_index_file(path, prefix);
    }
    if (is_safetensors_file(path)) {
        LOG_INFO("load %s using safetensors format", path.c_str());
        return init_from_safetensors_file(path, prefix);
    }
    if (is_torch_zip_file(path)) {
        LOG_INFO("load %s using torch zip format", path.c_str());
        return init_from_torch_zip_file(path, prefix);
    }
    // This format has no separate test: a successful parse is the test. It therefore comes last,
    // and its log line follows the load instead of preceding it.
    if (init_from_torch_legacy_file(path, prefix)) {
        LOG_INFO("load %s using torch legacy format", path.c_str());
        return true;
    }
    if (file_exists(path)) {
        LOG_WARN("unknown format %s", path.c_str());
    } else {
        LOG_WARN("file %s not found", path.c_str());
    }
    return false;
}

// The UNet is required, while the VAE and the text encoders are skipped when absent. A part that
// exists but cannot be read fails the whole folder, and parts read before it stay in the
// catalogue, so the caller must discard this loader on failure, as add_file_impl does with its
// temporary one.
bool ModelLoader::init_from_diffusers_file(const std::string& path, const std::string& prefix) {
    if (!parse_file(path_join(path, "unet/diffusion_pytorch_model.safetensors"), prefix + "unet.")) return false;
    std::string vae = path_join(path, "vae/diffusion_pytorch_model.safetensors");
    if (file_exists(vae) && !parse_file(vae, prefix + "vae.")) return false;
    std::string te = path_join(path, "text_encoder/model.safetensors");
    if (file_exists(te) && !parse_file(te, prefix + "te.")) return false;
    std::string te2 = path_join(path, "text_encoder_2/model.safetensors");
    if (file_exists(te2)) return parse_file(te2, prefix + "te.1.");
    return true;
}

bool ModelLoader::add_records(const std::string& path, const std::string& prefix, std::vector<TensorStorage>& records) {
    size_t file_index = add_file_path(path);
    for (auto& ts : records) {
        // A name that already carries the prefix is left alone: with prefix "vae.", "encoder.x"
        // becomes "vae.encoder.x" and "vae.encoder.x" stays as it is. An empty prefix changes
        // nothing.
        if (!starts_with(ts.name, prefix)) ts.name = prefix + ts.name;
        ts.file_index = file_index;
        // Throws on a repeated name, after the earlier records of this batch have gone in.
        add_tensor_storage(ts);
    }
    return true;
}

bool ModelLoader::init_from_gguf_file(const std::string& path, const std::string& prefix) {
    LOG_DEBUG("init from '%s'", path.c_str());
    std::vector<TensorStorage> records;
    std::string err;
    if (!read_gguf_file(path, records, &err)) {
        LOG_ERROR("%s", err.c_str());
        return false;
    }
    return add_records(path, prefix, records);
}

bool ModelLoader::init_from_safetensors_file(const std::string& path, const std::string& prefix) {
    LOG_DEBUG("init from '%s', prefix = '%s'", path.c_str(), prefix.c_str());
    std::vector<TensorStorage> records;
    std::string err;
    // The reader fills this set without being given the prefix, and add_records renames later. The
    // names therefore stay comparable with those in a safetensors index.
    std::set<std::string>& names = safetensors_names[path];
    if (!read_safetensors_file(path, records, &err, &metadata, &names)) {
        LOG_ERROR("%s", err.c_str());
        return false;
    }
    return add_records(path, prefix, records);
}

bool ModelLoader::init_from_torch_zip_file(const std::string& path, const std::string& prefix) {
    LOG_DEBUG("init from '%s'", path.c_str());
    std::vector<TensorStorage> records;
    std::string err;
    if (!read_torch_zip_file(path, records, &err)) {
        LOG_ERROR("%s", err.c_str());
        return false;
    }
    return add_records(path, prefix, records);
}

bool ModelLoader::init_from_torch_legacy_file(const std::string& path, const std::string& prefix) {
    LOG_DEBUG("init from torch legacy '%s'", path.c_str());
    std::vector<TensorStorage> records;
    std::string err;
    if (!read_torch_legacy_file(path, records, &err)) {
        // The parser is also tried on files of unknown format, so its error is shown just for the
        // usual torch extensions; other files get parse_file's "unknown format" warning.
        if (!err.empty() && (ends_with(path, ".pt") || ends_with(path, ".pth"))) LOG_WARN("%s", err.c_str());
        return false;
    }
    return add_records(path, prefix, records);
}

bool ModelLoader::init_from_safetensors_index_file(const std::string& path, const std::string& prefix) {
    namespace fs = std::filesystem;
    using json   = nlohmann::json;
    LOG_DEBUG("init from safetensors index '%s', prefix = '%s'", path.c_str(), prefix.c_str());
    std::vector<std::string> shards;
    std::string err;
    if (!read_safetensors_index_file(path, shards, &err)) {
        LOG_ERROR("%s", err.c_str());
        return false;
    }
    for (const auto& shard : shards) {
        FileStamp stamp;
        if (!read_file_stamp(shard, stamp)) return false;
        LOG_INFO("load %s using safetensors format", shard.c_str());
        // All shards share one prefix and one catalogue, so a tensor present in two shards throws
        // as a duplicate.
        if (!init_from_safetensors_file(shard, prefix)) return false;
    }

    // Every tensor the index names must be in the shard it names.
    try {
        std::ifstream f(path);
        // The third argument turns parse exceptions on, so malformed JSON ends in the catch below
        // along with a missing key or a value of the wrong type.
        json doc               = json::parse(f, nullptr, true, false);
        const json& weight_map = doc.at("weight_map");
        // Thrown by hand because items() also accepts arrays and plain values, which would
        // otherwise be walked as if they were a map.
        if (!weight_map.is_object()) throw json::type_error::create(302, "weight_map must be an object", &weight_map);
        const fs::path folder = fs::path(path).parent_path();
        std::map<std::string, const std::set<std::string>*> by_normal;
        // Both sides of the comparison are normalised as text, so "models/./a.safetensors" and
        // "models/a.safetensors" meet under one key. The disk is not consulted, so symbolic links
        // are not resolved.
        for (const auto& [p, names] : safetensors_names) by_normal.emplace(fs::path(p).lexically_normal().string(), &names);
        for (auto& [name, value] : weight_map.items()) {
            std::string expected = (folder / value.get<std::string>()).lexically_normal().string();
            auto it              = by_normal.find(expected);
            // The check runs one way: a tensor in a shard that the index does not list is still
            // loaded.
            if (it == by_normal.end() || !it->second->count(name)) {
                LOG_ERROR("safetensors index tensor '%s' is missing from its declared shard", name.c_str());
                return false;
            }
        }
    } catch (const json::exception& e) {
        LOG_ERROR("invalid safetensors index '%s': %s", path.c_str(), e.what());
        return false;
    }
    return true;
}
