/*
 * Packs a project manifest and its named files into one length-prefixed block and reads such a
 * block back. Both directions walk the same field order: magic, a zero byte, the version 1, the
 * manifest, the file count, then a name and data for each file. A change to one function needs the
 * same change in the other.
 */
#include "documents/layered/layer_archive.h"

#include "documents/layered/bytes.h"
#include "shell/base/reply.h"

#include <limits>

namespace talvora::LayersFile {

namespace {

constexpr uint64_t kMaxU32 = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kMaxU16 = std::numeric_limits<uint16_t>::max();

}  // namespace

std::optional<Bytes> archive(std::string_view manifest, const Files& files) {
    size_t total = tvMagic.size() + 1 + 4 + 4 + manifest.size() + 4;
    // Every size is checked before a byte is written, so the narrowing into 16-bit and 32-bit
    // length fields below cannot lose digits.
    if (manifest.size() > kMaxU32 || files.size() > kMaxU32) return std::nullopt;
    for (const auto& [name, data] : files) {
        if (name.size() > kMaxU16 || data.size() > kMaxU32) return std::nullopt;
        total += 2 + name.size() + 4 + data.size();
    }
    PSD::W out;
    out.d.reserve(total);
    out.str(tvMagic);
    out.u8(0);
    out.u32(1);
    out.u32(static_cast<int64_t>(manifest.size()));
    out.str(manifest);
    out.u32(static_cast<int64_t>(files.size()));
    for (const auto& [name, data] : files) {
        out.u16(static_cast<int64_t>(name.size()));
        out.str(name);
        out.u32(static_cast<int64_t>(data.size()));
        out.bytes(data);
    }
    return std::move(out.d);
}

std::optional<Project> unarchive(std::span<const uint8_t> bytes) {
    PSD::R in(bytes);
    try {
        if (in.str(static_cast<int64_t>(tvMagic.size())) != tvMagic) return std::nullopt;
        if (in.u8() != 0) return std::nullopt;
        if (in.u32() != 1) return std::nullopt;
        const std::string text = in.str(in.u32());
        Project project;
        project.manifest = parse_json(text);
        if (!project.manifest.is_object()) return std::nullopt;
        const uint32_t count = in.u32();
        for (uint32_t i = 0; i < count; ++i) {
            std::string name = in.str(in.u16());
            const int64_t size = in.u32();
            // The bounds check must come before the copy, which takes its bytes straight from the
            // span and moves the read position by hand.
            in.need(size);
            const auto* start = bytes.data() + in.p;
            project.files.insert_or_assign(std::move(name), Bytes(start, start + size));
            in.p += size;
        }
        return project;
    } catch (const PSD::Bad&) {
        return std::nullopt;
    }
}

}  // namespace talvora::LayersFile
