// libFuzzer target for the office clipboard drawings: the input is read as the office suite's clipboard
// package and as LibreOffice's drawing (flat XML, or a package when it starts like one), and once more
// as a ZIP package whose every file is unpacked. An input that starts with "\1" is instead a list of
// files, names and bytes in turn, each after its length (two bytes, little-endian; the last may be cut
// short), packed here into a fresh package (so that mutated drawings and relationships pass the
// package's checksums) and read in the same ways. Nothing may
// crash, read out of bounds or hang; a package's files never unpack beyond their recorded sizes.

#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "office/gvml.h"
#include "office/zip_package.h"

using namespace talvora::office;

namespace {

void check_picture(const std::optional<GvmlPicture>& p) {
    if (!p) return;
    for (double v : p->srcRect)
        if (v != v) abort();  // a crop that is not a number
}

void read_all(std::string_view bytes) {
    check_picture(GVML::parse(bytes));
    check_picture(DrawingFormat::parse(bytes));
    if (const auto pkg = ZipPackage::open(bytes)) {
        for (const auto& e : pkg->files()) {
            if (!ZipPackage::normalise(e.name) || *ZipPackage::normalise(e.name) != e.name) abort();
            if (const auto file = pkg->read(e.name); file && file->size() != e.size) abort();
        }
    }
}

// A package (files stored) of the name and bytes pairs; none when libzip refuses a name.
std::optional<std::string> pack(const std::vector<std::string_view>& parts) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_error_fini(&error);
    if (!src) return std::nullopt;
    zip_source_keep(src);
    zip_t* z = zip_open_from_source(src, ZIP_TRUNCATE, nullptr);
    if (!z) {
        zip_source_free(src);
        zip_source_free(src);
        return std::nullopt;
    }
    bool ok = true;
    for (size_t i = 0; ok && i + 1 < parts.size(); i += 2) {
        const std::string name(parts[i]);
        zip_source_t* file = zip_source_buffer(z, parts[i + 1].data(), parts[i + 1].size(), 0);
        const zip_int64_t index = file ? zip_file_add(z, name.c_str(), file, ZIP_FL_ENC_UTF_8) : -1;
        if (index < 0) {
            if (file) zip_source_free(file);
            ok = false;
        } else {
            zip_set_file_compression(z, zip_uint64_t(index), ZIP_CM_STORE, 0);
        }
    }
    std::optional<std::string> out;
    if (ok && zip_close(z) == 0) {
        zip_stat_t st;
        if (zip_source_stat(src, &st) == 0 && zip_source_open(src) == 0) {
            std::string bytes(size_t(st.size), '\0');
            if (zip_source_read(src, bytes.data(), st.size) == zip_int64_t(st.size)) out = std::move(bytes);
            zip_source_close(src);
        }
    } else {
        zip_discard(z);
    }
    zip_source_free(src);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (bytes.empty() || bytes.front() != '\1') {
        read_all(bytes);
        return 0;
    }
    std::vector<std::string_view> parts;
    for (size_t at = 1; at + 2 <= bytes.size() && parts.size() < 64;) {
        const size_t n = size_t(data[at]) | size_t(data[at + 1]) << 8;
        parts.push_back(bytes.substr(at + 2, n));
        at += 2 + n;
    }
    if (const auto package = pack(parts)) read_all(*package);
    return 0;
}
