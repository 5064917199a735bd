#include "office/zip_package.h"

#include "shell/connector/request.h"

#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <set>

namespace talvora::office {

struct ZipPackage::Archive {
    std::string bytes;
    zip_t* zip = nullptr;
    ~Archive() {
        if (zip) zip_discard(zip);
    }
};

ZipPackage::ZipPackage() : archive_(std::make_unique<Archive>()) {}
ZipPackage::ZipPackage(ZipPackage&&) noexcept = default;
ZipPackage& ZipPackage::operator=(ZipPackage&&) noexcept = default;
ZipPackage::~ZipPackage() = default;

std::optional<std::string> ZipPackage::normalise(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.find('\\') != std::string_view::npos ||
        path.find('\0') != std::string_view::npos)
        return std::nullopt;
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(start, end - start);
        if (part == "..") {
            if (parts.empty()) return std::nullopt;
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    // A drive letter, also one that "." or ".." bring to the front.
    if (parts.empty() || (parts.front().size() >= 2 && parts.front()[1] == ':')) return std::nullopt;
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += '/';
        out += p;
    }
    return out;
}

std::optional<ZipPackage> ZipPackage::open(std::string_view bytes) {
    ZipPackage pkg;
    pkg.archive_->bytes.assign(bytes);
    zip_error_t error;
    zip_error_init(&error);
    const std::string& data = pkg.archive_->bytes;
    zip_source_t* src = zip_source_buffer_create(data.data(), data.size(), 0, &error);
    if (!src) {
        zip_error_fini(&error);
        return std::nullopt;
    }
    pkg.archive_->zip = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &error);
    zip_error_fini(&error);
    if (!pkg.archive_->zip) {
        zip_source_free(src);
        return std::nullopt;
    }
    zip_t* z = pkg.archive_->zip;
    const zip_int64_t n = zip_get_num_entries(z, 0);
    if (n < 0 || uint64_t(n) > kMaxEntries) return std::nullopt;
    uint64_t total = 0;
    std::set<std::string> seen;
    for (zip_int64_t i = 0; i < n; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(z, zip_uint64_t(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME) ||
            !(st.valid & ZIP_STAT_SIZE))
            return std::nullopt;
        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(z, zip_uint64_t(i), 0, &opsys, &attributes) == 0 &&
            opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & S_IFMT) == S_IFLNK)
            return std::nullopt;
        std::string_view raw(st.name);
        const bool folder = !raw.empty() && raw.back() == '/';
        if (folder) raw.remove_suffix(1);
        const auto name = normalise(raw);
        if (!name) return std::nullopt;
        total += st.size;
        if (total > kMaxTotal) return std::nullopt;
        if (!seen.insert(*name).second) return std::nullopt;
        if (!folder) pkg.files_.push_back({*name, st.size, zip_uint64_t(i)});
    }
    return pkg;
}

bool is_utf8_text(std::string_view text) { return connector::utf8_repaired(text) == text; }

const ZipPackage::Entry* ZipPackage::find(const std::string& name) const {
    for (const Entry& e : files_)
        if (e.name == name) return &e;
    return nullptr;
}

std::optional<std::string> ZipPackage::read(const std::string& name) const {
    const Entry* e = find(name);
    if (!e) return std::nullopt;
    zip_file_t* f = zip_fopen_index(archive_->zip, e->index, 0);
    if (!f) return std::nullopt;
    std::string out;
    // The recorded size is the package's claim: room for it grows with what really unpacks.
    out.reserve(size_t(std::min<uint64_t>(e->size, uint64_t(1) << 20)));
    char buf[65536];
    bool ok = true;
    for (;;) {
        const zip_int64_t got = zip_fread(f, buf, sizeof buf);
        if (got < 0) {
            ok = false;
            break;
        }
        if (got == 0) break;
        if (out.size() + uint64_t(got) > e->size) {  // more than the directory said
            ok = false;
            break;
        }
        out.append(buf, size_t(got));
    }
    zip_fclose(f);
    if (!ok || out.size() != e->size) return std::nullopt;
    return out;
}

}  // namespace talvora::office
