/*
 * Gathers, for each weight matrix, the per-column sums of squared inputs seen by matrix
 * multiplications, and stores them as an importance matrix file. A callback installed by
 * enable_imatrix_collection forwards graph nodes to one process-wide collector, which is asked
 * first whether it wants a node and is then handed the computed tensors. The sums, their sample
 * counts and a call count live in one table keyed by weight name. Saving turns that table into
 * means scaled by calls, and loading adds such a file back into it. Enable collection before
 * running the graph, and save afterwards.
 */
#include "runtime/imatrix.h"

#include <limits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <unistd.h>

#include "core/base/log.h"
#include "ggml-backend.h"

namespace {

// Searching backwards from position 0 can match only at the start, so this is a prefix test. It
// filters plain multiplications; collect_imatrix accepts expert multiplications whatever their
// name.
bool wanted_name(const std::string& w) {
    return w.rfind("model.", 0) == 0 || w.rfind("cond_stage_model.", 0) == 0 || w.rfind("text_encoders.", 0) == 0;
}

// Takes the raw bytes in the machine's own order, as write_value puts them out. A short read gives
// false, which load_imatrix relies on to detect truncated files.
template <typename T>
bool read_value(std::ifstream& in, T& v) {
    return static_cast<bool>(in.read(reinterpret_cast<char*>(&v), sizeof(T)));
}

template <typename T>
void write_value(std::ofstream& out, T v) {
    out.write(reinterpret_cast<const char*>(&v), sizeof(T));
}

}  // namespace

// Returns the part between the first two '#' characters, so "a#b.weight#0" gives "b.weight" and
// "a#b" gives "b". A name without '#' is returned whole, and null becomes an empty name. The table
// is keyed by this result, so decorated copies of one weight share an entry.
std::string IMatrixCollector::weight_name(const char* tensor_name) {
    const std::string name = tensor_name != nullptr ? tensor_name : "";
    const size_t first     = name.find('#');
    if (first == std::string::npos) return name;
    const size_t second = name.find('#', first + 1);
    return name.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
}

// Called twice per node. With ask set it just says whether the node's data is wanted and leaves
// the table alone; without it the inputs are accumulated. Unusable data is logged and still
// answered with true, because in ggml's evaluation callbacks a false at that stage stops the
// computation.
bool IMatrixCollector::collect_imatrix(ggml_tensor* t, bool ask, void*) {
    if (t == nullptr || (t->op != GGML_OP_MUL_MAT && t->op != GGML_OP_MUL_MAT_ID)) return false;
    const ggml_tensor* src0 = t->src[0];
    const ggml_tensor* src1 = t->src[1];
    if (src0 == nullptr || src1 == nullptr) return false;
    const std::string w = weight_name(src0->name);
    if (ask) return t->op == GGML_OP_MUL_MAT_ID || wanted_name(w);

    // The table and the two scratch buffers, src1_data_ and ids_, are shared between calls, so the
    // lock is held until the node is fully accumulated.
    std::lock_guard<std::mutex> lock(mutex_);
    // The loops below step through packed floats, and the copy from a device is sized by element
    // count, so both conditions must hold before any data is touched.
    if (src1->type != GGML_TYPE_F32 || !ggml_is_contiguous(src1)) {
        LOG_ERROR("imatrix: activations of %s are not contiguous 32-bit floats; skipped", w.c_str());
        return true;
    }
    const float* data = static_cast<const float*>(src1->data);
    // Memory outside the host cannot be dereferenced here, so it is first copied into the scratch
    // buffer.
    if (src1->buffer != nullptr && !ggml_backend_buffer_is_host(src1->buffer)) {
        src1_data_.resize(static_cast<size_t>(ggml_nelements(src1)));
        ggml_backend_tensor_get(src1, src1_data_.data(), 0, ggml_nbytes(src1));
        data = src1_data_.data();
    }
    if (data == nullptr) return true;
    const int64_t ne0 = src1->ne[0];

    if (t->op == GGML_OP_MUL_MAT_ID) {
        const ggml_tensor* ids = t->src[2];
        // Row r of the ids selects experts for matrix r of the activations, so these two
        // dimensions must agree.
        if (ids == nullptr || ids->type != GGML_TYPE_I32 || ids->ne[1] != src1->ne[2]) {
            LOG_ERROR("imatrix: expert ids of %s do not match the activations; skipped", w.c_str());
            return true;
        }
        const int64_t n_as = src0->ne[2];
        // Sized in bytes, strides included, so the nb offsets of the original tensor stay valid in
        // the copy.
        ids_.resize(ggml_nbytes(ids));
        if (ids->buffer != nullptr && !ggml_backend_buffer_is_host(ids->buffer)) {
            ggml_backend_tensor_get(ids, ids_.data(), 0, ggml_nbytes(ids));
        } else {
            std::memcpy(ids_.data(), ids->data, ggml_nbytes(ids));
        }
        Entry& e = stats_[w];
        if (e.values.empty()) {
            // All experts share one entry, laid out one after another. With 4 experts and 8
            // columns there are 32 sums, and expert 2 owns 16 to 23.
            e.values.assign(static_cast<size_t>(n_as * ne0), 0.0f);
            e.counts.assign(static_cast<size_t>(n_as * ne0), 0);
        } else if (e.values.size() != static_cast<size_t>(n_as * ne0)) {
            LOG_ERROR("inconsistent size for %s (%d vs %d)\n", w.c_str(), static_cast<int>(e.values.size()),
                      static_cast<int>(n_as * ne0));
            return true;
        }
        // Checked before anything is added, so a bad node changes nothing.
        for (int64_t row = 0; row < ids->ne[1]; ++row) {
            for (int64_t j = 0; j < ids->ne[0]; ++j) {
                int32_t id = 0;
                std::memcpy(&id, ids_.data() + row * ids->nb[1] + j * ids->nb[0], sizeof(id));
                if (id < 0 || id >= n_as) {
                    LOG_ERROR("imatrix: expert id %d of %s out of range; skipped", id, w.c_str());
                    return true;
                }
            }
        }
        // Counts the node once, however many experts it used; the per-element counts track the
        // rows each expert received.
        ++e.ncall;
        // Every id was checked to lie in 0..n_as-1, so each (row, j) pair is accumulated for
        // exactly one expert.
        for (int64_t ex = 0; ex < n_as; ++ex) {
            const size_t stride = src1->nb[1];
            for (int64_t row = 0; row < ids->ne[1]; ++row) {
                for (int64_t j = 0; j < ids->ne[0]; ++j) {
                    int32_t id = 0;
                    std::memcpy(&id, ids_.data() + row * ids->nb[1] + j * ids->nb[0], sizeof(id));
                    if (id != ex) continue;
                    // The modulo lets one activation row serve several chosen experts: with ne[1]
                    // = 1, j = 0, 1 and 2 all read row 0.
                    const int64_t i11 = j % src1->ne[1];
                    const float* x    = reinterpret_cast<const float*>(reinterpret_cast<const char*>(data) +
                                                                    i11 * stride + row * src1->nb[2]);
                    for (int64_t i = 0; i < ne0; ++i) {
                        float& s = e.values[static_cast<size_t>(ex * ne0 + i)];
                        s        = std::fmaf(x[i], x[i], s);
                        e.counts[static_cast<size_t>(ex * ne0 + i)]++;
                        if (!std::isfinite(s)) {
                            // The element is left without data, so its entry is not saved.
                            LOG_ERROR("%f detected in %s\n", static_cast<double>(s), w.c_str());
                            s                                           = 0.0f;
                            e.counts[static_cast<size_t>(ex * ne0 + i)] = 0;
                        }
                    }
                }
            }
        }
        return true;
    }

    Entry& e = stats_[w];
    if (e.values.empty()) {
        e.values.assign(static_cast<size_t>(ne0), 0.0f);
        e.counts.assign(static_cast<size_t>(ne0), 0);
    } else if (e.values.size() != static_cast<size_t>(ne0)) {
        LOG_ERROR("inconsistent size for %s (%d vs %d)\n", w.c_str(), static_cast<int>(e.values.size()),
                  static_cast<int>(ne0));
        return true;
    }
    ++e.ncall;
    for (int64_t row = 0; row < src1->ne[1]; ++row) {
        const float* x = data + row * ne0;
        for (int64_t i = 0; i < ne0; ++i) {
            // A non-finite input is left out of both sum and count, so the mean covers the finite
            // samples. The check further down therefore catches a sum that overflows.
            if (!std::isfinite(x[i])) continue;
            float& s = e.values[static_cast<size_t>(i)];
            // Adds the square: inputs 3 and then 4 give a sum of 25 with a count of 2.
            s        = std::fmaf(x[i], x[i], s);
            e.counts[static_cast<size_t>(i)]++;
            if (!std::isfinite(s)) {
                // The element is left without data, so its entry is not saved.
                LOG_ERROR("%f detected in %s\n", static_cast<double>(s), w.c_str());
                s                                = 0.0f;
                e.counts[static_cast<size_t>(i)] = 0;
            }
        }
    }
    return true;
}

// A positive suffix is appended to the path, so 10 gives "<path>.at_10"; zero or less leaves it
// unchanged.
bool IMatrixCollector::save_imatrix(std::string path, int suffix) const {
    if (suffix > 0) path += ".at_" + std::to_string(suffix);
    // Entries are chosen before writing because the file starts with their number. The pointers
    // stay good since the table is not modified here.
    std::vector<const std::pair<const std::string, Entry>*> kept;
    for (const auto& item : stats_) {
        const Entry& e = item.second;
        if (e.values.empty()) continue;
        size_t filled = 0;
        for (int32_t c : e.counts) filled += c != 0 ? 1 : 0;
        if (filled == 0) {
            LOG_WARN("entry '%40s' has no data - skipping\n", item.first.c_str());
            continue;
        }
        // One element without samples drops the whole entry, for example when an expert was never
        // selected. This also keeps the division by counts below from hitting zero.
        if (filled < e.counts.size()) {
            LOG_WARN("entry '%40s' has partial data (%.2f%%) - skipping\n", item.first.c_str(),
                     100.0 * static_cast<double>(filled) / static_cast<double>(e.counts.size()));
            continue;
        }
        kept.push_back(&item);
    }
    if (kept.size() < stats_.size()) LOG_WARN("storing only %zu out of %zu entries\n", kept.size(), stats_.size());

    // Writing beside the target and renaming at the end means a failed write leaves an existing
    // file intact. The process id keeps concurrent processes from sharing a staging file.
    const std::string staging = path + ".tmp-" + std::to_string(static_cast<long>(::getpid()));
    {
        std::ofstream out(staging, std::ios::binary | std::ios::trunc);
        if (!out) {
            LOG_ERROR("failed to write %s", path.c_str());
            return false;
        }
        write_value(out, static_cast<int32_t>(kept.size()));
        for (const auto* item : kept) {
            const Entry& e = item->second;
            write_value(out, static_cast<int32_t>(item->first.size()));
            out.write(item->first.data(), static_cast<std::streamsize>(item->first.size()));
            write_value(out, e.ncall);
            write_value(out, static_cast<int32_t>(e.values.size()));
            for (size_t j = 0; j < e.values.size(); ++j) {
                // Stores mean times calls: a sum of 12 over 4 samples in 2 calls becomes 12 / 4 *
                // 2 = 6. The loader adds 2 to the count, so 6 / 2 gives the mean 3 again.
                write_value(out, e.values[j] / static_cast<float>(e.counts[j]) * static_cast<float>(e.ncall));
            }
        }
        write_value(out, trailer_);
        // Buffered data may fail to reach the disk only now, so the stream is tested after the
        // flush and before the rename.
        out.flush();
        if (!out) {
            out.close();
            std::remove(staging.c_str());
            LOG_ERROR("failed to write %s", path.c_str());
            return false;
        }
    }
    if (std::rename(staging.c_str(), path.c_str()) != 0) {
        std::remove(staging.c_str());
        LOG_ERROR("failed to write %s", path.c_str());
        return false;
    }
    return true;
}

// Merges a file into the current table, so loading several files accumulates them. Returns false,
// with a log line, on the first malformed entry.
bool IMatrixCollector::load_imatrix(const char* path) {
    std::ifstream in(path != nullptr ? path : "", std::ios::binary | std::ios::ate);
    if (!in) {
        LOG_ERROR("failed to open %s\n", path != nullptr ? path : "");
        return false;
    }
    // Opening at the end yields the file size, against which the lengths read below are checked.
    const int64_t size = static_cast<int64_t>(in.tellg());
    in.seekg(0);
    int32_t n_entries = 0;
    if (!read_value(in, n_entries) || n_entries <= 0) {
        LOG_ERROR("no data in file %s\n", path);
        return false;
    }
    // Read into a copy, so a broken file leaves the table as it was.
    std::unordered_map<std::string, Entry> table = stats_;
    for (int32_t i = 0; i < n_entries; ++i) {
        int32_t len = 0;
        if (!read_value(in, len) || len < 0 || len > size - static_cast<int64_t>(in.tellg())) {
            LOG_ERROR("failed reading name for entry %d from %s\n", i + 1, path);
            return false;
        }
        std::string name(static_cast<size_t>(len), '\0');
        if (!in.read(name.data(), len)) {
            LOG_ERROR("failed reading name for entry %d from %s\n", i + 1, path);
            return false;
        }
        // Cuts the name at its first zero byte, so padded or terminated names match the keys used
        // while collecting.
        name.resize(std::strlen(name.c_str()));
        int32_t ncall = 0, nval = 0;
        if (!read_value(in, ncall) || !read_value(in, nval) || nval <= 0 || ncall < 0) {
            LOG_ERROR("failed reading number of values for entry %d\n", i);
            return false;
        }
        // More values than the file holds: refused before anything is allocated.
        if (static_cast<int64_t>(nval) * 4 > size - static_cast<int64_t>(in.tellg())) {
            LOG_ERROR("failed reading data for entry %d\n", i);
            return false;
        }
        Entry& e = table[name];
        if (e.values.empty()) {
            e.values.assign(static_cast<size_t>(nval), 0.0f);
            e.counts.assign(static_cast<size_t>(nval), 0);
        } else if (e.values.size() != static_cast<size_t>(nval)) {
            LOG_ERROR("inconsistent size for a repeated entry (%d vs %d)\n", static_cast<int>(e.values.size()), nval);
            return false;
        }
        // Call counts of repeated entries add up; a sum past the counter's range is refused.
        if (e.ncall > std::numeric_limits<int32_t>::max() - ncall) {
            LOG_ERROR("too many calls for entry %d\n", i);
            return false;
        }
        std::vector<float> read(static_cast<size_t>(nval));
        if (!in.read(reinterpret_cast<char*>(read.data()), static_cast<std::streamsize>(read.size() * sizeof(float)))) {
            LOG_ERROR("failed reading data for entry %d\n", i);
            return false;
        }
        for (size_t j = 0; j < read.size(); ++j) {
            // Checked apart from ncall because collected counts grow per row and can be far larger
            // than the number of calls.
            if (e.counts[j] > std::numeric_limits<int32_t>::max() - ncall) {
                LOG_ERROR("too many calls for entry %d\n", i);
                return false;
            }
            // Stored values are already scaled by calls, so plain addition weights each file
            // properly: 6 from 2 calls plus 6 from 1 call gives 12 / 3 = 4.
            e.values[j] += read[j];
            e.counts[j] += ncall;
        }
        e.ncall += ncall;
    }
    stats_ = std::move(table);
    return true;
}

// Copies the accumulated sums, not means. A null values pointer turns the call into a test for
// existence.
bool IMatrixCollector::lookup(const std::string& name, std::vector<float>* values) const {
    auto it = stats_.find(name);
    if (it == stats_.end() || it->second.values.empty()) return false;
    if (values != nullptr) *values = it->second.values;
    return true;
}

void IMatrixCollector::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    stats_.clear();
}

IMatrixCollector& get_imatrix_collector() {
    // Built on first use and shared by the callback and the functions below, so they all work on
    // the same table.
    static IMatrixCollector collector;
    return collector;
}

namespace {
// The callback is a plain function pointer, which cannot carry an object, so this forwards to the
// shared collector.
bool forward_collect(ggml_tensor* t, bool ask, void* data) { return get_imatrix_collector().collect_imatrix(t, ask, data); }
}  // namespace

void enable_imatrix_collection() { set_backend_eval_callback(&forward_collect, nullptr); }
// Removes the callback but keeps the table, so the statistics can still be saved or looked up.
void disable_imatrix_collection() { set_backend_eval_callback(nullptr, nullptr); }
bool load_imatrix(const char* path) { return get_imatrix_collector().load_imatrix(path); }
// The -1 means no suffix, so the file is written under the given path itself.
bool save_imatrix(const char* path) { return get_imatrix_collector().save_imatrix(path != nullptr ? path : "", -1); }
bool imatrix_importance_values(const std::string& name, std::vector<float>* values) {
    return get_imatrix_collector().lookup(name, values);
}
