/*
 * Turns PyTorch checkpoints into tensor records whose offsets a loader can read from directly.
 * Both readers let parse_torch_state_dict_pickle produce records that name a storage by key, then
 * resolve that key to a zip entry or to a file position, check that the tensor's bytes lie inside
 * the storage, and clear the key. The legacy path depends on the order of the pickles in the file,
 * since each one starts where the previous one ended. On failure the output vector may already
 * hold records, so its contents count only when a reader returns true.
 */
#include "model_io/torch_io.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <unordered_map>

#include "core/base/mmap_file.h"
#include "core/base/text.h"
#include "model_io/io_util.h"
#include "model_io/torch_pickle.h"
#include "model_io/zip_archive.h"


namespace {

// State-dict pickles need a few hundred bytes per tensor: 16 MB holds tens of thousands.
constexpr uint64_t kMaxPickleEntry = uint64_t(16) << 20;

// Returning false lets callers report and leave in one statement; a null `err` drops the text.
bool set_err(std::string* err, std::string msg) {
    if (err) *err = std::move(msg);
    return false;
}

// Expects the state dict pickle at `pickle_off`, followed by one pickle of storage keys and then
// the raw storages. Several failures return false without a text, which the caller fills in with
// its own.
bool resolve_legacy_storages(const std::string& path,
                             const uint8_t* buf,
                             size_t size,
                             size_t pickle_off,
                             size_t pickle_len,
                             std::vector<TensorStorage>& out,
                             std::string* err) {
    out.clear();
    std::unordered_map<std::string, uint64_t> storage_nbytes;
    if (!parse_torch_state_dict_pickle(buf + pickle_off, pickle_len, out, storage_nbytes, err)) {
        // An empty text is left empty, because the caller uses that to decide whether to supply
        // its general message.
        if (err && !err->empty()) *err += " in '" + path + "'";
        return false;
    }
    size_t after = pickle_off + pickle_len;
    size_t keys_len;
    // The key list is measured and stepped over; the keys themselves come from the state dict
    // pickle.
    if (!skip_pickle_object(buf + after, size - after, &keys_len)) return false;
    uint64_t pos = after + keys_len;
    if (pos > size) return false;

    std::vector<std::string> keys;
    keys.reserve(storage_nbytes.size());
    for (const auto& kv : storage_nbytes) keys.push_back(kv.first);
    // Storages are located by walking them in sorted key order, and a different order would assign
    // wrong positions. Keys compare as text, so "10" comes before "9".
    std::sort(keys.begin(), keys.end());
    std::unordered_map<std::string, uint64_t> data_pos;
    for (const auto& key : keys) {
        // Each storage has an 8-byte prefix that is stepped over, its length being known from the
        // pickle. Since pos never passes size, the subtraction cannot wrap.
        if (size - pos < 8) return false;
        pos += 8;
        uint64_t nbytes = storage_nbytes[key];
        if (nbytes > size - pos) return false;
        data_pos[key] = pos;
        pos += nbytes;
    }
    for (auto& ts : out) {
        if (ts.storage_key.empty()) continue;
        auto p = data_pos.find(ts.storage_key);
        auto n = storage_nbytes.find(ts.storage_key);
        if (p == data_pos.end() || n == storage_nbytes.end()) return false;
        int64_t need = ts.nbytes_to_read();
        // The offset is compared before it is subtracted, so the unsigned difference cannot wrap:
        // in a 40-byte storage with offset 16, a need of 24 passes and 28 fails.
        if (need < 0 || n->second < ts.offset || n->second - ts.offset < static_cast<uint64_t>(need)) return false;
        // From here the offset counts from the start of the file: a storage at 1000 and a tensor
        // 16 bytes into it give 1016.
        ts.offset = p->second + ts.offset;
        ts.storage_key.clear();
    }
    return true;
}

}  // namespace

// A file that opens as a zip archive, or starts like one: a damaged archive then reaches the
// zip reader, which says what is wrong with it.
bool is_torch_zip_file(const std::string& path) {
    if (!model_io_util::is_regular_file(path)) return false;
    if (ZipArchive::open(path) != nullptr) return true;
    std::ifstream f(path, std::ios::binary);
    char magic[4] = {};
    // The two accepted endings mark a local file header and the end record with which an empty
    // archive begins.
    return f.read(magic, 4) && magic[0] == 'P' && magic[1] == 'K' &&
           ((magic[2] == 3 && magic[3] == 4) || (magic[2] == 5 && magic[3] == 6));
}

bool read_torch_zip_file(const std::string& path, std::vector<TensorStorage>& out, std::string* err) {
    std::string why;
    // For a path that is not a regular file `why` stays empty, and the message then leaves out the
    // zip part.
    auto archive = model_io_util::is_regular_file(path) ? ZipArchive::open(path, &why) : nullptr;
    if (!archive) {
        return set_err(err, "failed to open '" + path + "'" + (why.empty() ? std::string() : " as a zip archive: " + why));
    }
    out.clear();
    const int64_t total = archive->entries_total();

    // Entry names to indices, first entry of a name winning.
    std::unordered_map<std::string, std::pair<int64_t, uint64_t>> by_name;
    std::vector<std::string> names(static_cast<size_t>(std::max<int64_t>(total, 0)));
    for (int64_t i = 0; i < total; i++) {
        uint64_t sz = 0;
        if (!archive->entry_name(i, &names[static_cast<size_t>(i)]) || !archive->entry_size(i, &sz)) continue;
        by_name.emplace(names[static_cast<size_t>(i)], std::make_pair(i, sz));
    }

    // The pickles of one file share one budget for the values they make, records included.
    uint64_t pickle_bytes = 0;
    for (int64_t i = 0; i < total; i++) {
        uint64_t sz = 0;
        if (names[static_cast<size_t>(i)].find("data.pkl") != std::string::npos && archive->entry_size(i, &sz)) {
            // The cap per entry matches the limit passed to read_entry below, so a huge declared
            // size adds at most 16 MB here.
            pickle_bytes += std::min(sz, kMaxPickleEntry);
        }
    }
    // A real checkpoint is larger than its pickles, so the file's size bounds them too: deflated
    // pickles cannot declare themselves a budget.
    std::error_code ec;
    const uint64_t file_size = std::filesystem::file_size(path, ec);
    // If the file size cannot be obtained, the sum of the capped pickle sizes stands alone.
    uint64_t budget          = torch_pickle_budget(ec ? pickle_bytes : std::min(pickle_bytes, file_size));

    bool found_pickle = false;
    for (int64_t i = 0; i < total; i++) {
        const std::string& name = names[static_cast<size_t>(i)];
        size_t at = name.find("data.pkl");
        if (at == std::string::npos) continue;
        // The folder in front of the pickle also leads to its storages: "model/data.pkl" with key
        // "0" looks for "model/data/0".
        std::string prefix = name.substr(0, at);
        std::vector<uint8_t> bytes;
        if (!archive->read_entry(i, &bytes, kMaxPickleEntry, &why)) {
            return set_err(err, "failed to read '" + name + "' from '" + path + "': " + why);
        }
        if (bytes.empty()) return set_err(err, "failed to read '" + name + "' from '" + path + "'");
        std::vector<TensorStorage> records;
        std::unordered_map<std::string, uint64_t> storage_nbytes;
        // The pickle's own bytes count against the budget while it runs.
        uint64_t left = budget > bytes.size() ? budget - bytes.size() : 0;
        const bool parsed = parse_torch_state_dict_pickle(bytes.data(), bytes.size(), records, storage_nbytes, err, &left);
        // The buffer is freed at the end of this round, so its share returns while the values made
        // stay charged. With a budget of 100 and 30 bytes of pickle, the parser gets 70; if it
        // uses 50, then 20 + 30 = 50 remain for the next pickle.
        budget = left + std::min<uint64_t>(budget, bytes.size());
        if (!parsed) {
            // The parser refuses some malformed input without a text, so a general one takes its
            // place before the location is added.
            if (err && err->empty()) *err = "failed to parse torch zip pickle metadata";
            if (err) *err += " in '" + name + "' of '" + path + "'";
            return false;
        }
        for (auto& ts : records) {
            if (ts.storage_key.empty()) return set_err(err, "tensor '" + ts.name + "' has no storage key");
            std::string entry = prefix + "data/" + ts.storage_key;
            auto e            = by_name.find(entry);
            if (e == by_name.end()) return set_err(err, "storage entry '" + entry + "' was not found");
            uint64_t entry_size = e->second.second;
            auto declared       = storage_nbytes.find(ts.storage_key);
            // A larger entry is accepted; a smaller one contradicts the size the pickle declared,
            // even if this tensor would still fit.
            if (declared != storage_nbytes.end() && entry_size < declared->second) {
                return set_err(err, "storage entry '" + entry + "' is smaller than pickle metadata");
            }
            int64_t need = ts.nbytes_to_read();
            // The tensor's own range is checked as well, because a view can start late in its
            // storage or reach past the declared elements.
            if (need < 0 || entry_size < ts.offset || entry_size - ts.offset < static_cast<uint64_t>(need)) {
                return set_err(err, "tensor '" + ts.name + "' exceeds storage entry '" + entry + "'");
            }
            // The record keeps the index in 32 bits, so a larger one is refused before the cast.
            if (e->second.first > INT32_MAX) return set_err(err, "storage entry '" + entry + "' was not found");
            ts.index_in_zip = static_cast<int32_t>(e->second.first);
            ts.storage_key.clear();
            out.push_back(std::move(ts));
        }
        found_pickle = true;
    }
    if (!found_pickle) return set_err(err, "data.pkl was not found in '" + path + "'");
    return true;
}

bool read_torch_legacy_file(const std::string& path, std::vector<TensorStorage>& out, std::string* err) {
    const std::unique_ptr<MmapWrapper> file = MmapWrapper::create(path.c_str());
    if (!file) {
        std::error_code ec;
        const auto size64 = std::filesystem::file_size(path, ec);
        // The mapping gives no reason for its failure, so the file is examined again to tell a
        // missing or unreadable file from an empty one.
        if (ec || ::access(path.c_str(), R_OK) != 0) return set_err(err, "failed to open '" + path + "'");
        if (size64 == 0) return set_err(err, "empty file '" + path + "'");
        return set_err(err, "failed to read '" + path + "'");
    }
    const uint8_t* buf = file->data();
    const size_t size  = file->size();

    auto unsupported = [&]() { return describe_unsupported_torch_file(path, buf, size); };

    size_t first_len = 0;
    // Without the leading magic number the first pickle is taken as the state dict itself, with
    // the key list and the storages right behind it.
    if (!skip_pickle_object(buf, size, &first_len) || !pickle_object_is_torch_magic_number(buf, first_len)) {
        size_t len = 0;
        bool ok    = skip_pickle_object(buf, size, &len) && resolve_legacy_storages(path, buf, size, 0, len, out, err);
        if (!ok && err && err->empty()) *err = unsupported();
        return ok;
    }
    size_t pos = first_len;
    size_t len = 0;
    uint32_t version = 0;
    // After the magic number comes a pickle that must hold the integer 1001; a different value
    // means a layout not handled here.
    if (!skip_pickle_object(buf + pos, size - pos, &len) || !parse_pickle_uint32_object(buf + pos, len, &version) ||
        version != 1001) {
        if (err) *err = unsupported();
        return false;
    }
    pos += len;
    // The third pickle is stepped over unread; the one after it is the state dict.
    if (!skip_pickle_object(buf + pos, size - pos, &len)) {
        if (err) *err = unsupported();
        return false;
    }
    pos += len;
    if (!skip_pickle_object(buf + pos, size - pos, &len)) {
        if (err) *err = unsupported();
        return false;
    }
    // `pos` stays at the start of the state dict, because the helper needs both its start and its
    // length. The records keep offsets and no pointers, so the mapping can end with this function.
    bool ok = resolve_legacy_storages(path, buf, size, pos, len, out, err);
    if (!ok && err && err->empty()) *err = unsupported();
    return ok;
}

std::string describe_unsupported_torch_file(const std::string& path, const uint8_t* data, size_t size) {
    if (!ends_with(path, ".pt") && !ends_with(path, ".pth")) return {};
    std::string text = "unsupported PyTorch file '" + path + "': first bytes ";
    size_t n         = std::min<size_t>(size, 32);
    for (size_t i = 0; i < n; i++) {
        if (i) text += "-";
        text += sd_format("%02X", data[i]);
    }
    bool raw_pickle = size > 0 && data[0] == 0x80;
    // A tar header carries "ustar" at bytes 257 to 261, hence the minimum size of 262.
    bool tar        = size >= 262 && data[257] == 0x75 && data[258] == 0x73 && data[259] == 0x74 && data[260] == 0x61 &&
               data[261] == 0x72;
    text += std::string(", raw_pickle=") + (raw_pickle ? "true" : "false") + ", tar=" + (tar ? "true" : "false");
    if (raw_pickle) {
        text += "; raw pickle did not match the restricted state_dict layouts currently supported";
    } else if (tar) {
        text += "; legacy tar PyTorch checkpoints are not supported yet";
    }
    return text;
}
