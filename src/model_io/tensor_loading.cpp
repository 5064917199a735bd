// Tensor loading: per-file read state (mappings and their CPU buffers) and the worker threads
// that read, narrow, convert and place each record's bytes into the callback's destination.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "core/base/log.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "model_io/model_loader.h"
#include "model_io/model_sources.h"
#include "model_io/zip_archive.h"

namespace {

struct SharedLoadState {
    std::atomic<uint64_t> read_us{0}, memcpy_us{0}, convert_us{0}, copy_us{0};
    std::atomic<uint64_t> bytes_read{0};
};

struct FileLoadState {
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex backend_mutex;
};

int64_t now_us() {
    return ggml_time_us();
}

bool is_host_tensor(const ggml_tensor* t) {
    return t->buffer == nullptr || ggml_backend_buffer_is_host(t->buffer);
}

// One worker over the records of one file; every error logs a line and sets the failure flag.
class FileWorker {
public:
    FileWorker(const ModelLoader::FileData& file,
               const std::vector<const TensorStorage*>& work,
               const TensorLoadCallback& callback,
               SDVersion kind,
               FileLoadState& file_state,
               SharedLoadState& shared)
        : file_(file), work_(work), callback_(callback), kind_(kind), state_(file_state), shared_(shared) {}
    ~FileWorker() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileWorker(const FileWorker&)            = delete;
    FileWorker& operator=(const FileWorker&) = delete;

    void run() {
        if (!open()) {
            state_.failed = true;
            return;
        }
        for (size_t i = state_.next++; i < work_.size() && !state_.failed; i = state_.next++) {
            const TensorStorage& ts = *work_[i];
            bool ok;
            try {
                ok = load_one(ts);
            } catch (const std::exception& e) {
                LOG_ERROR("loading tensor '%s' failed: %s", ts.name.c_str(), e.what());
                ok = false;
            }
            if (!ok) {
                state_.failed = true;
                return;
            }
        }
    }

private:
    bool open() {
        if (file_.is_zip) {
            zip_ = ZipArchive::open(file_.path);
            if (!zip_) {
                LOG_ERROR("failed to open zip '%s'", file_.path.c_str());
                return false;
            }
            return true;
        }
        if (file_.mmap) {
            file_size_ = file_.mmap->size();
            return true;
        }
        stream_.open(file_.path, std::ios::binary);
        if (!stream_) {
            LOG_ERROR("failed to open '%s'", file_.path.c_str());
            return false;
        }
        stream_.seekg(0, std::ios::end);
        file_size_ = static_cast<uint64_t>(stream_.tellg());
        stream_.seekg(0);
        if (!stream_) {
            LOG_ERROR("failed to open '%s'", file_.path.c_str());
            return false;
        }
        return true;
    }

    static void* grow(std::vector<uint8_t>& buf, uint64_t size) {
        if (buf.size() < size) buf.resize(static_cast<size_t>(size));
        return buf.data();
    }

    bool in_mapping(const ggml_tensor* dst) const {
        if (!dst->buffer) return false;
        if (file_.mmap_buffer && dst->buffer == file_.mmap_buffer.get()) return true;
        for (const auto& [dev, buf] : file_.device_buffers) {
            if (dst->buffer == buf.get()) return true;
        }
        return false;
    }

    std::string entry_text(int32_t index) const {
        std::string name;
        if (!zip_->entry_name(index, &name)) name = std::to_string(index);
        return "zip entry '" + name + "' of '" + file_.path + "'";
    }

    // The bytes of the work's records in entry `index`, as disjoint spans in offset order.
    std::vector<std::pair<uint64_t, uint64_t>> entry_spans(int32_t index, uint64_t entry_size) const {
        auto by_entry = [](const TensorStorage* a, const TensorStorage* b) { return a->index_in_zip < b->index_in_zip; };
        TensorStorage key;
        key.index_in_zip = index;
        auto [lo, hi]    = std::equal_range(work_.begin(), work_.end(), &key, by_entry);
        std::vector<std::pair<uint64_t, uint64_t>> spans;
        for (auto it = lo; it != hi; ++it) {
            const int64_t n = (*it)->nbytes_to_read();
            if (n <= 0 || (*it)->offset > entry_size || entry_size - (*it)->offset < static_cast<uint64_t>(n)) continue;
            spans.push_back({(*it)->offset, (*it)->offset + static_cast<uint64_t>(n)});
        }
        std::sort(spans.begin(), spans.end());
        std::vector<std::pair<uint64_t, uint64_t>> merged;
        for (const auto& s : spans) {
            if (!merged.empty() && s.first <= merged.back().second) {
                merged.back().second = std::max(merged.back().second, s.second);
            } else {
                merged.push_back(s);
            }
        }
        return merged;
    }

    // A compressed entry cannot be read from the middle: it is inflated once for all the records
    // in it (the work list of a zip file is ordered by entry), keeping only their bytes.
    bool read_zip_bytes(const TensorStorage& ts, void* target, uint64_t n) {
        uint64_t entry_size = 0;
        if (!zip_->entry_size(ts.index_in_zip, &entry_size)) {
            LOG_ERROR("failed to open zip entry for tensor '%s'", ts.name.c_str());
            return false;
        }
        if (entry_size < ts.offset || entry_size - ts.offset < n) {
            LOG_ERROR("tensor '%s' exceeds its zip storage entry", ts.name.c_str());
            return false;
        }
        if (n == 0) return true;
        std::string why;
        if (!zip_->entry_compressed(ts.index_in_zip)) {
            if (!zip_->read_entry_range(ts.index_in_zip, ts.offset, target, n, &why)) {
                LOG_ERROR("failed to read tensor '%s' from %s: %s", ts.name.c_str(), entry_text(ts.index_in_zip).c_str(),
                          why.c_str());
                return false;
            }
            return true;
        }
        if (inflated_index_ != ts.index_in_zip) {
            inflated_index_ = -1;
            spans_.clear();
            std::vector<ZipArchive::Range> ranges;
            for (const auto& [begin, end] : entry_spans(ts.index_in_zip, entry_size)) {
                spans_.push_back({begin, std::vector<uint8_t>(static_cast<size_t>(end - begin))});
                ranges.push_back({begin, end - begin, spans_.back().second.data()});
            }
            LOG_DEBUG("inflating zip entry %d of '%s'", ts.index_in_zip, file_.path.c_str());
            if (!zip_->read_entry_ranges(ts.index_in_zip, ranges, &why)) {
                spans_.clear();
                LOG_ERROR("failed to read tensor '%s' from %s: %s", ts.name.c_str(), entry_text(ts.index_in_zip).c_str(),
                          why.c_str());
                return false;
            }
            inflated_index_ = ts.index_in_zip;
        }
        auto span = std::upper_bound(spans_.begin(), spans_.end(), ts.offset,
                                     [](uint64_t off, const auto& s) { return off < s.first; });
        if (span == spans_.begin() || ts.offset - std::prev(span)->first + n > std::prev(span)->second.size()) {
            LOG_ERROR("tensor '%s' was not read with its zip entry", ts.name.c_str());
            return false;
        }
        --span;
        const int64_t t0 = now_us();
        std::memcpy(target, span->second.data() + (ts.offset - span->first), static_cast<size_t>(n));
        shared_.memcpy_us += static_cast<uint64_t>(now_us() - t0);
        return true;
    }

    bool read_bytes(const TensorStorage& ts, void* target, uint64_t n) {
        const int64_t t0 = now_us();
        if (zip_) {
            if (!read_zip_bytes(ts, target, n)) return false;
        } else {
            // The file must hold the record's bytes; never trust the catalogue alone.
            if (file_size_ < ts.offset || file_size_ - ts.offset < n) {
                LOG_ERROR("tensor '%s' extends beyond its model file", ts.name.c_str());
                return false;
            }
            if (n == 0) {
                // Nothing to read; a zero-byte tensor may sit at the very end of the file.
            } else if (file_.mmap) {
                // through the descriptor: pages read through the mapping would stay in this process's
                // resident set beside the copy as long as the file is mapped
                if (!read_span(ts.offset, target, n)) {
                    LOG_ERROR("read tensor data failed: '%s'", file_.path.c_str());
                    return false;
                }
            } else {
                stream_.seekg(static_cast<std::streamoff>(ts.offset));
                stream_.read(static_cast<char*>(target), static_cast<std::streamsize>(n));
                if (!stream_) {
                    LOG_ERROR("read tensor data failed: '%s'", file_.path.c_str());
                    return false;
                }
            }
        }
        shared_.read_us += static_cast<uint64_t>(now_us() - t0);
        return true;
    }

    // A block-type record stored transposed: its stored matrix is dequantised and transposed into
    // transposed_buf_ (32-bit floats, the record's own order).
    bool untranspose_blocks(const TensorStorage& ts, const void* stored) {
        const int64_t rows = ts.ne[0], cols = ts.ne[1];  // of the stored matrix
        if (cols <= 0 || cols > INT32_MAX || rows > INT32_MAX || cols % ggml_blck_size(ts.type) != 0) {
            LOG_ERROR("tensor '%s' cannot be transposed from %s", ts.name.c_str(), ggml_type_name(ts.type));
            return false;
        }
        const auto count = static_cast<size_t>(rows * cols);
        stored_f32_.resize(count);
        transposed_buf_.resize(count);
        convert_tensor(stored, ts.type, stored_f32_.data(), GGML_TYPE_F32, static_cast<int>(rows), static_cast<int>(cols));
        transpose_matrix_bytes(stored_f32_.data(), transposed_buf_.data(), rows, cols, sizeof(float));
        return true;
    }

    bool load_one(const TensorStorage& ts) {
        const int64_t t_start = now_us();
        ggml_tensor* dst      = nullptr;
        if (!callback_(ts, &dst)) {
            LOG_WARN("process tensor failed: '%s'", ts.name.c_str());
            return false;
        }
        if (!dst) {
            shared_.read_us += static_cast<uint64_t>(now_us() - t_start);
            return true;
        }
        if (!dst->data) {
            LOG_ERROR("process tensor data failed: '%s'", ts.name.c_str());
            return false;
        }
        if (in_mapping(dst)) return true;

        const int64_t nelem = ts.nelements();
        if (ggml_nelements(dst) != nelem) {
            LOG_ERROR("tensor '%s' has %lld elements, its destination %lld", ts.name.c_str(), static_cast<long long>(nelem),
                      static_cast<long long>(ggml_nelements(dst)));
            return false;
        }
        const auto n      = static_cast<uint64_t>(ts.nbytes_to_read());
        const auto s      = static_cast<uint64_t>(ts.nbytes());
        const bool host   = is_host_tensor(dst);
        const bool same   = dst->type == ts.type && !ts.is_transposed;
        const bool narrow = ts.is_f64 || ts.is_i64;
        if (same && ggml_nbytes(dst) != s) {
            LOG_ERROR("tensor '%s' has %llu bytes, its destination %zu", ts.name.c_str(), static_cast<unsigned long long>(s),
                      ggml_nbytes(dst));
            return false;
        }
        // An empty tensor has nothing to read or convert; its position is still checked.
        if (nelem == 0) return read_bytes(ts, nullptr, 0);

        // Bytes of the record once dense, still in the file's element size.
        const uint64_t dense = ts.is_strided ? static_cast<uint64_t>(nelem) * static_cast<uint64_t>(ts.file_element_size()) : n;
        if (ts.is_strided && ts.file_element_size() == 0) {
            LOG_ERROR("tensor '%s' is a strided view of a block type", ts.name.c_str());
            return false;
        }
        const bool direct = host && same && !narrow;
        if (!same && !narrow && !ts.is_strided && !ts.is_transposed && !zip_) return convert_staged(ts, dst, host);
        void* read_target = nullptr;
        void* convert_target = nullptr;
        if (direct && !ts.is_strided) {
            read_target = dst->data;
        } else {
            read_target = grow(read_buf_, std::max(n, s));
        }
        if (!same) {
            if (host) {
                convert_target = dst->data;
            } else {
                convert_target = grow(conv_buf_, ggml_nbytes(dst));
            }
        }
        if (!read_bytes(ts, read_target, n)) return false;
        if (ts.is_strided) {
            void* gathered = direct ? dst->data : grow(gather_buf_, std::max(dense, s));
            gather_strided_tensor(ts, read_target, gathered);
            read_target = gathered;
        }

        const int64_t t_convert = now_us();
        const void* ready       = read_target;
        ggml_type ready_type    = ts.type;
        if (ts.is_transposed) {
            if (!untranspose_blocks(ts, read_target)) return false;
            ready      = transposed_buf_.data();
            ready_type = GGML_TYPE_F32;
        }
        if (narrow) {
            void* out = (host && same) ? dst->data : read_target;
            if (ts.is_f64) {
                f64_to_f32_vec(read_target, static_cast<float*>(out), nelem);
            } else {
                i64_to_i32_vec(read_target, static_cast<int32_t*>(out), nelem);
            }
            ready = out;
        }
        if (!same) {
            if (ggml_nbytes(dst) == 0 || !convert_target) {
                LOG_ERROR("read tensor data failed: too less memory for conversion");
                return false;
            }
            const int64_t dst_block = ggml_blck_size(dst->type);
            if (ts.ne[0] <= 0 || dst_block <= 0 || ts.ne[0] % dst_block != 0 || nelem / ts.ne[0] > INT32_MAX ||
                ts.ne[0] > INT32_MAX) {
                LOG_ERROR("tensor '%s' cannot be converted from %s to %s", ts.name.c_str(), ggml_type_name(ts.type),
                          ggml_type_name(dst->type));
                return false;
            }
            std::vector<float> imatrix = importance_values(apply_tensor_name_conversion(ts.name, kind_));
            convert_tensor(ready, ready_type, convert_target, dst->type, static_cast<int>(nelem / ts.ne[0]),
                           static_cast<int>(ts.ne[0]), std::move(imatrix));
            ready = convert_target;
        }
        shared_.convert_us += static_cast<uint64_t>(now_us() - t_convert);

        if (!host) {
            const int64_t t_copy = now_us();
            std::lock_guard<std::mutex> lock(state_.backend_mutex);
            ggml_backend_tensor_set(dst, ready, 0, ggml_nbytes(dst));
            shared_.copy_us += static_cast<uint64_t>(now_us() - t_copy);
        }
        shared_.bytes_read += n;
        return true;
    }

    // Bytes [offset, offset + n) of a plain file. A mapped file is read through its descriptor, not
    // through the mapping: the pages of a record that is converted would otherwise stay in this
    // process's resident set beside the converted copy.
    bool read_span(uint64_t offset, void* target, uint64_t n) {
        if (!file_.mmap) {
            stream_.seekg(static_cast<std::streamoff>(offset));
            stream_.read(static_cast<char*>(target), static_cast<std::streamsize>(n));
            return static_cast<bool>(stream_);
        }
        if (fd_ < 0) fd_ = ::open(file_.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) return false;
        auto* out = static_cast<char*>(target);
        while (n > 0) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(n, 1u << 30));
            const ssize_t got = ::pread(fd_, out, want, static_cast<off_t>(offset));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            out += got;
            offset += static_cast<uint64_t>(got);
            n -= static_cast<uint64_t>(got);
        }
        return true;
    }

    // A dense record whose type changes: read and converted a few rows at a time straight into its
    // destination (host) or into a staging block copied to the device, so the loader holds no copy of
    // the whole record in its file type, nor of its 32-bit floats.
    bool convert_staged(const TensorStorage& ts, ggml_tensor* dst, bool host) {
        const int64_t nelem = ts.nelements();
        const int64_t cols = ts.ne[0], rows = cols > 0 ? nelem / cols : 0;
        const int64_t dst_block = ggml_blck_size(dst->type), src_block = ggml_blck_size(ts.type);
        if (cols <= 0 || dst_block <= 0 || src_block <= 0 || cols % dst_block != 0 || cols % src_block != 0 ||
            rows > INT32_MAX || cols > INT32_MAX) {
            LOG_ERROR("tensor '%s' cannot be converted from %s to %s", ts.name.c_str(), ggml_type_name(ts.type),
                      ggml_type_name(dst->type));
            return false;
        }
        const uint64_t n = static_cast<uint64_t>(ts.nbytes_to_read());
        if (file_size_ < ts.offset || file_size_ - ts.offset < n) {
            LOG_ERROR("tensor '%s' extends beyond its model file", ts.name.c_str());
            return false;
        }
        const size_t src_row = ggml_row_size(ts.type, cols), dst_row = ggml_row_size(dst->type, cols);
        if (static_cast<uint64_t>(src_row) * static_cast<uint64_t>(rows) != n || dst_row * static_cast<size_t>(rows) != ggml_nbytes(dst)) {
            LOG_ERROR("tensor '%s' has %llu bytes for %lld rows", ts.name.c_str(), static_cast<unsigned long long>(n),
                      static_cast<long long>(rows));
            return false;
        }
        const int64_t step = std::max<int64_t>(1, static_cast<int64_t>(kStageBytes / std::max(src_row, dst_row)));
        void* stage = grow(read_buf_, static_cast<uint64_t>(std::min(step, rows)) * src_row);
        void* out_stage = host ? nullptr : grow(conv_buf_, static_cast<uint64_t>(std::min(step, rows)) * dst_row);
        const std::vector<float> imatrix = importance_values(apply_tensor_name_conversion(ts.name, kind_));
        for (int64_t r0 = 0; r0 < rows; r0 += step) {
            const int64_t nr = std::min(step, rows - r0);
            const int64_t t_read = now_us();
            if (!read_span(ts.offset + static_cast<uint64_t>(r0) * src_row, stage, static_cast<uint64_t>(nr) * src_row)) {
                LOG_ERROR("read tensor data failed: '%s'", file_.path.c_str());
                return false;
            }
            const int64_t t_convert = now_us();
            shared_.read_us += static_cast<uint64_t>(t_convert - t_read);
            void* out = host ? static_cast<char*>(dst->data) + static_cast<size_t>(r0) * dst_row : out_stage;
            convert_tensor(stage, ts.type, out, dst->type, static_cast<int>(nr), static_cast<int>(cols), imatrix);
            shared_.convert_us += static_cast<uint64_t>(now_us() - t_convert);
            if (!host) {
                const int64_t t_copy = now_us();
                std::lock_guard<std::mutex> lock(state_.backend_mutex);
                ggml_backend_tensor_set(dst, out, static_cast<size_t>(r0) * dst_row, static_cast<size_t>(nr) * dst_row);
                shared_.copy_us += static_cast<uint64_t>(now_us() - t_copy);
            }
        }
        shared_.bytes_read += n;
        return true;
    }

    static constexpr size_t kStageBytes = 1u << 20;

    const ModelLoader::FileData& file_;
    const std::vector<const TensorStorage*>& work_;
    const TensorLoadCallback& callback_;
    SDVersion kind_;
    FileLoadState& state_;
    SharedLoadState& shared_;

    std::unique_ptr<ZipArchive> zip_;
    std::ifstream stream_;
    int fd_ = -1;  // a mapped file's descriptor for read_span, opened on first use
    uint64_t file_size_ = 0;
    std::vector<uint8_t> read_buf_;
    std::vector<uint8_t> conv_buf_;
    std::vector<uint8_t> gather_buf_;
    std::vector<float> stored_f32_;
    std::vector<float> transposed_buf_;
    // The inflated bytes of entry inflated_index_ that the work needs: (offset, bytes), by offset.
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> spans_;
    int32_t inflated_index_ = -1;
};

}  // namespace

void ModelLoader::process_model_files(bool use_mmap, bool writable) {
    if (file_data_ready) return;
    std::vector<FileData> built;
    for (size_t i = 0; i < file_paths.size(); i++) {
        FileData entry;
        for (const auto& [name, ts] : tensor_storage_map) {
            if (ts.file_index != i) continue;
            entry.tensors.push_back(ts);
            entry.is_zip = entry.is_zip || ts.index_in_zip >= 0;
        }
        if (entry.tensors.empty()) continue;
        entry.path = file_paths[i];
        if (use_mmap && !entry.is_zip) {
            LOG_DEBUG("using mmap for I/O");
            std::shared_ptr<MmapWrapper> map = MmapWrapper::create(entry.path.c_str(), writable);
            if (!map) {
                LOG_WARN("failed to memory-map '%s' (falling back to read())", entry.path.c_str());
            } else {
                ggml_backend_buffer_t buf = ggml_backend_cpu_buffer_from_ptr(map->data(), map->size());
                if (buf) {
                    LOG_INFO("using mmap for '%s'", entry.path.c_str());
                    entry.mmap_buffer.reset(buf, ggml_backend_buffer_free);
                } else {
                    LOG_WARN("mmap: failed to create backend buffer for file %s", entry.path.c_str());
                }
                entry.mmap = std::move(map);
            }
        }
        built.push_back(std::move(entry));
    }
    file_data       = std::move(built);
    file_data_ready = true;
}

bool ModelLoader::load_tensors(const TensorLoadCallback& callback,
                               bool use_mmap,
                               const std::set<std::string>* names,
                               bool log_progress) {
    if (!validate_sources(names)) return false;
    process_model_files(use_mmap, false);

    const int64_t t_start = ggml_time_ms();
    const int max_threads = n_threads > 0 ? n_threads : 1;

    std::vector<std::vector<const TensorStorage*>> work(file_data.size());
    size_t total = 0;
    for (size_t f = 0; f < file_data.size(); f++) {
        for (const auto& ts : file_data[f].tensors) {
            if (!names || names->count(ts.name)) work[f].push_back(&ts);
        }
        if (file_data[f].is_zip) {
            // Records sharing an entry are read one after another, so each entry is inflated once.
            std::stable_sort(work[f].begin(), work[f].end(),
                             [](const TensorStorage* a, const TensorStorage* b) { return a->index_in_zip < b->index_in_zip; });
        }
        total += work[f].size();
    }
    const SDVersion kind       = version == VERSION_COUNT ? get_sd_version() : version;
    const bool progress        = log_progress && total != 0;
    const auto poll            = std::chrono::milliseconds(total < 5 ? 10 : 200);
    SharedLoadState shared;
    size_t done        = 0;
    bool failed        = false;
    int last_workers   = 1;

    for (size_t f = 0; f < file_data.size() && !failed; f++) {
        const auto& list = work[f];
        if (list.empty()) continue;
        if (log_progress) {
            LOG_DEBUG("loading %zu/%zu tensors from %s", list.size(), file_data[f].tensors.size(), file_data[f].path.c_str());
        }
        int workers = 1;
        if (!file_data[f].is_zip) workers = static_cast<int>(std::min<size_t>(static_cast<size_t>(max_threads), list.size()));
        workers      = std::max(workers, 1);
        last_workers = workers;

        FileLoadState state;
        std::vector<std::thread> threads;
        threads.reserve(static_cast<size_t>(workers));
        for (int w = 0; w < workers; w++) {
            try {
                threads.emplace_back([&, f] { FileWorker(file_data[f], list, callback, kind, state, shared).run(); });
            } catch (const std::system_error&) {
                break;  // no room for another thread: those started share the tensors
            }
        }
        if (threads.empty()) FileWorker(file_data[f], list, callback, kind, state, shared).run();
        while (state.next.load() < list.size() && !state.failed.load()) {
            if (progress) {
                pretty_bytes_progress(static_cast<int>(done + std::min(state.next.load(), list.size())), static_cast<int>(total),
                                      shared.bytes_read.load(), static_cast<float>(ggml_time_ms() - t_start) / 1000.0f);
            }
            std::this_thread::sleep_for(poll);
        }
        for (auto& t : threads) t.join();
        if (state.failed) {
            failed = true;
            break;
        }
        done += list.size();
        if (progress) {
            pretty_bytes_progress(static_cast<int>(done), static_cast<int>(total), shared.bytes_read.load(),
                                  static_cast<float>(ggml_time_ms() - t_start) / 1000.0f);
        }
    }

    if (log_progress) {
        const double div = last_workers * 1e6;
        LOG_INFO("loading tensors completed, taking %.2fs (read: %.2fs, memcpy: %.2fs, convert: %.2fs, copy_to_backend: %.2fs)",
                 static_cast<double>(ggml_time_ms() - t_start) / 1000.0, static_cast<double>(shared.read_us) / div,
                 static_cast<double>(shared.memcpy_us) / div, static_cast<double>(shared.convert_us) / div,
                 static_cast<double>(shared.copy_us) / div);
    }
    if (failed) return false;
    return validate_sources(names);
}
