/*
 * Holds the loader's basic state: the thread count, the source paths, the name-keyed catalogue and
 * the validity of the prepared read state. Catalogue records refer to their file by its index in
 * the path list, so a new path is appended and a known one gives back its old index. File stamps
 * pair size with modification time, and a later comparison with the disk shows whether a source
 * has changed.
 */
#include "model_io/model_loader.h"

#include <stdexcept>
#include <system_error>

#include "core/base/cpu_cores.h"
#include "core/base/log.h"

ModelLoader::ModelLoader() : n_threads(sd_get_num_physical_cores()) {}

void ModelLoader::set_n_threads(int32_t n) {
    n_threads = n > 0 ? n : sd_get_num_physical_cores();
    LOG_DEBUG("using %d threads for model loading", n_threads);
}

size_t ModelLoader::add_file_path(const std::string& path) {
    for (size_t i = 0; i < file_paths.size(); i++) {
        if (file_paths[i] == path) return i;
    }
    invalidate_file_data();
    file_paths.push_back(path);
    return file_paths.size() - 1;
}

void ModelLoader::add_tensor_storage(const TensorStorage& ts) {
    if (tensor_storage_map.contains(ts.name)) {
        throw std::runtime_error("duplicate tensor in model source: " + ts.name);
    }
    tensor_storage_map.insert({ts.name, ts});
}

bool ModelLoader::read_file_stamp(const std::string& path, FileStamp& stamp) {
    namespace fs = std::filesystem;
    stamp.path = path;
    stamp.size = 0;
    std::error_code ec;
    stamp.mtime = fs::last_write_time(path, ec);
    if (!ec) {
        bool regular = fs::is_regular_file(path, ec);
        if (!ec && regular) {
            uintmax_t size = fs::file_size(path, ec);
            // A directory never gets here and keeps size 0, so its modification time alone can
            // show a change.
            if (!ec) stamp.size = static_cast<uint64_t>(size);
        }
    }
    if (ec) {
        LOG_ERROR("cannot inspect model source '%s': %s", path.c_str(), ec.message().c_str());
        return false;
    }
    return true;
}

bool ModelLoader::file_unchanged(const FileStamp& stamp) {
    std::error_code ec;
    // Testing existence first lets a deleted file count as changed without the error that
    // read_file_stamp would log.
    if (!std::filesystem::exists(stamp.path, ec) || ec) return false;
    FileStamp now;
    if (!read_file_stamp(stamp.path, now)) return false;
    return now.size == stamp.size && now.mtime == stamp.mtime;
}

void ModelLoader::invalidate_file_data() {
    file_data.clear();
    file_data_ready = false;
}
