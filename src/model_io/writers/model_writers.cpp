// Shared parts of the model-file writers: plan sizes and the commit of streamed files.
#include <filesystem>

#include "model_io/writers/model_writers.h"

// The product is taken in 128 bits and divided last, so block types come out exact: 4096 x 2
// elements at 18 bytes per block of 32 give 8192 * 18 / 32 = 4608. A negative extent counts as 0,
// and a result beyond 64 bits becomes UINT64_MAX.
uint64_t TensorWritePlan::nbytes() const {
    const int64_t block = ggml_blck_size(type);
    if (block <= 0) return 0;
    unsigned __int128 n = 1;
    for (int64_t e : ne) n *= static_cast<unsigned __int128>(e < 0 ? 0 : e);
    n = n * ggml_type_size(type) / static_cast<uint64_t>(block);
    return n > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(n);
}

void StreamingModelWriter::begin_plan(const std::string& path, const std::vector<TensorWritePlan>& plans) {
    staged_.begin(path);
    planned_names_.clear();
    planned_sizes_.clear();
    for (const auto& p : plans) {
        planned_names_.push_back(p.name);
        planned_sizes_.push_back(p.nbytes());
    }
    std::lock_guard<std::mutex> lock(written_mutex_);
    written_.assign(plans.size(), false);
}

void StreamingModelWriter::mark_written(size_t index) const {
    // written_ packs its flags as bits, so even marks for different tensors can touch the same
    // word and need the lock.
    std::lock_guard<std::mutex> lock(written_mutex_);
    if (index < written_.size()) written_[index] = true;
}

void StreamingModelWriter::forget_plan() {
    staged_.discard();
    planned_names_.clear();
    planned_sizes_.clear();
    std::lock_guard<std::mutex> lock(written_mutex_);
    written_.clear();
}

// A refusal also discards the staging file, so a failed commit cannot be repeated without a new
// write_metadata.
bool StreamingModelWriter::commit(std::string* err) {
    auto fail = [&](const std::string& msg) {
        if (err) *err = msg;
        staged_.discard();
        return false;
    };
    if (!staged_.active()) return fail("no file is being written");
    {
        std::lock_guard<std::mutex> lock(written_mutex_);
        for (size_t i = 0; i < written_.size(); i++) {
            // Tensors of 0 bytes need no write_tensor call.
            if (!written_[i] && planned_sizes_[i] > 0) return fail("tensor '" + planned_names_[i] + "' was not written");
        }
    }
    std::error_code ec;
    // The size comes from the file system, so bytes still buffered in the caller's stream count as
    // missing.
    const uint64_t size = std::filesystem::file_size(staged_.staging_path(), ec);
    if (ec || size != file_size()) {
        return fail("incomplete file for '" + staged_.final_path() + "': " + std::to_string(ec ? 0 : size) + " of " +
                    std::to_string(file_size()) + " bytes");
    }
    if (padded_size() > size) {
        // Growing the file fills it with zeros; it comes before staged_.commit so that the flush
        // there covers the padding.
        std::filesystem::resize_file(staged_.staging_path(), padded_size(), ec);
        if (ec) return fail("failed to pad '" + staged_.final_path() + "': " + ec.message());
    }
    return staged_.commit(err);
}
