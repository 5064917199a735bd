/*
 * Writes a big-endian TIFF that holds the merged picture for ordinary readers and the layers and
 * project under private tags, and reads those two blocks back. Strips go out first, then the
 * blocks too large for a directory entry, then the directory, whose offset is patched into the
 * header at the end. Layer data found on reading can be wrapped as a plain Photoshop file with the
 * merged picture. All offsets are 32-bit, so each step that grows the file checks the limit first
 * and gives up with nothing.
 */
#include "documents/layered/layered_tiff.h"

#include "documents/layered/bytes.h"
#include "documents/layered/compose.h"
#include "documents/layered/pixels.h"
#include "documents/layered/psd_writer.h"
#include "shell/base/atomic_file.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

namespace talvora::LayersFile {

namespace {

constexpr uint64_t kMaxOffset = std::numeric_limits<uint32_t>::max();

enum FieldType : int { kAscii = 2, kShort = 3, kLong = 4, kRational = 5, kUndefined = 7 };

// One directory entry: the value itself when it fits in four bytes (left-justified), else its offset.
struct Entry {
    int tag = 0;
    int type = 0;
    uint32_t count = 0;
    std::array<uint8_t, 4> v{};
};

Entry short_entry(int tag, int value) {
    Entry e{tag, kShort, 1, {}};
    // A 16-bit value sits in the first two of the four bytes: 32773 is stored as 80 05 00 00.
    e.v = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value), 0, 0};
    return e;
}

// The last argument is the value itself for a single LONG, and the offset of the data when it
// takes more than four bytes; the caller has to choose.
Entry long_entry(int tag, int type, uint64_t count, uint32_t value) {
    Entry e{tag, type, static_cast<uint32_t>(count), {}};
    e.v = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 8),
           static_cast<uint8_t>(value)};
    return e;
}

// The Photoshop layer data: magic, a zero byte, and the layer info as one "Layr" block padded to 4.
Bytes photoshop_block(int w, int h, std::span<const PSD::Layer> layers, bool see) {
    Bytes info = PSD::layerInfo(w, h, layers, see);
    // Rounds up to a multiple of four, so 10 bytes become 12. The length written below includes
    // this padding, which lets the reader step by the length alone.
    info.resize((info.size() + 3) / 4 * 4, 0);
    PSD::W out(Bytes(psMagic.begin(), psMagic.end()));
    out.u8(0);
    out.str("8BIM");
    out.str("Layr");
    out.u32(static_cast<int64_t>(info.size()));
    out.bytes(info);
    return std::move(out.d);
}

// Reads the first directory in the file's byte order; a value past the end reads as 0.
struct TiffIn {
    std::span<const uint8_t> b;
    bool big = true;

    uint32_t u16(uint64_t at) const {
        // Offsets are 64-bit here, so adding to a 32-bit value from the file cannot wrap around
        // and slip past the bounds check.
        if (at + 2 > b.size()) return 0;
        return big ? (uint32_t(b[at]) << 8) | b[at + 1] : (uint32_t(b[at + 1]) << 8) | b[at];
    }
    uint32_t u32(uint64_t at) const {
        if (at + 4 > b.size()) return 0;
        return big ? (u16(at) << 16) | u16(at + 2) : (u16(at + 2) << 16) | u16(at);
    }
};

// The last "Layr" block of Photoshop layer data; nothing without the magic or such a block.
std::optional<Bytes> layr_of(std::span<const uint8_t> block) {
    PSD::R in(block);
    std::optional<Bytes> found;
    try {
        if (in.str(static_cast<int64_t>(psMagic.size())) != psMagic || in.u8() != 0) return std::nullopt;
        // Twelve bytes are the smallest block: signature, key and length, four each.
        while (static_cast<int64_t>(block.size()) - in.p >= 12) {
            if (in.str(4) != "8BIM") break;
            const std::string key = in.str(4);
            const int64_t size = in.u32();
            // A length past the end stops the walk but keeps a block found earlier.
            if (size > static_cast<int64_t>(block.size()) - in.p) break;
            if (key == "Layr") found = Bytes(block.begin() + in.p, block.begin() + in.p + size);
            in.p += size;
        }
    } catch (const PSD::Bad&) {
        return std::nullopt;
    }
    return found;
}

}  // namespace

std::optional<Bytes> tiff(int w, int h, std::span<const PSD::Layer> layers, std::span<const uint8_t> merged,
                          double ppi, std::optional<std::span<const uint8_t>> project) {
    if (w <= 0 || h <= 0) return std::nullopt;
    const size_t canvas = static_cast<size_t>(w) * static_cast<size_t>(h);
    if (merged.size() < canvas * 4) return std::nullopt;
    merged = merged.first(canvas * 4);
    // The fourth sample is written only when the merged picture has transparency; the same choice
    // is handed to the layer data below.
    const bool see = PSD::hasAlpha(merged);
    const int samples = see ? 4 : 3;
    const size_t row_size = static_cast<size_t>(w) * samples;

    PSD::W out;
    // Only a guess at the final size, capped at the offset limit; the buffer may still grow.
    out.d.reserve(std::min<uint64_t>(row_size * h + (1u << 20), kMaxOffset));
    out.str("MM");
    out.u16(42);
    // Holds the place of the directory's offset, which is known only at the end.
    out.u32(0);

    std::vector<uint32_t> strip_offsets(static_cast<size_t>(h));
    std::vector<uint32_t> strip_counts(static_cast<size_t>(h));
    Bytes row(row_size);
    Bytes packed;
    // PackBits adds at most about one byte in 128, so this leaves room for a row that does not
    // compress.
    packed.reserve(row_size + row_size / 64 + 8);
    for (size_t y = 0; y < static_cast<size_t>(h); ++y) {
        const uint8_t* src = merged.data() + y * static_cast<size_t>(w) * 4;
        if (see) {
            std::memcpy(row.data(), src, row_size);
        } else {
            for (size_t x = 0; x < static_cast<size_t>(w); ++x) std::memcpy(&row[x * 3], src + x * 4, 3);
        }
        packed.clear();
        // Each row is packed by itself and forms its own strip, as TIFF does not let a PackBits
        // run cross rows.
        PSD::packBits(row, packed);
        // Checked before the casts below, which would otherwise cut off the high bits of an
        // offset.
        if (out.d.size() + packed.size() > kMaxOffset) return std::nullopt;
        strip_offsets[y] = static_cast<uint32_t>(out.d.size());
        strip_counts[y] = static_cast<uint32_t>(packed.size());
        out.bytes(packed);
    }

    // Each block outside the entries starts at an even offset; nothing when the file outgrows 32 bits.
    auto put = [&out](std::span<const uint8_t> block) -> std::optional<uint32_t> {
        if (out.d.size() % 2 != 0) out.u8(0);
        if (out.d.size() + block.size() > kMaxOffset) return std::nullopt;
        const auto at = static_cast<uint32_t>(out.d.size());
        out.bytes(block);
        return at;
    };
    auto u32_array = [](const std::vector<uint32_t>& values) {
        PSD::W a;
        for (uint32_t v : values) a.u32(v);
        return std::move(a.d);
    };

    PSD::W bits;
    for (int i = 0; i < samples; ++i) bits.u16(8);
    PSD::W resolution;
    const double hundredths = ppi * 100;
    // Stored as a fraction over 100: 299.72 becomes 29972 / 100. The numerator stays between 1 and
    // the 32-bit maximum, and a value that is not a number gives 1.
    resolution.u32(hundredths >= 1 ? std::llround(std::min(hundredths, double(kMaxOffset))) : 1);
    resolution.u32(100);
    static constexpr uint8_t kSoftware[8] = {'T', 'A', 'L', 'V', 'O', 'R', 'A', 0};
    const std::string& icc = PSD::srgbICC();
    const Bytes photoshop = photoshop_block(w, h, layers, see);

    const auto bits_at = put(bits.d);
    // With a single row each array has one element, which fits in the entry, so the entry must
    // carry the value itself and not an offset.
    std::optional<uint32_t> offsets_at = strip_offsets[0], counts_at = strip_counts[0];
    if (h > 1) {
        offsets_at = put(u32_array(strip_offsets));
        counts_at = put(u32_array(strip_counts));
    }
    const auto x_at = put(resolution.d);
    const auto y_at = put(resolution.d);
    const auto software_at = put(kSoftware);
    std::optional<uint32_t> icc_at;
    if (!icc.empty()) {
        icc_at = put(std::span(reinterpret_cast<const uint8_t*>(icc.data()), icc.size()));
        if (!icc_at) return std::nullopt;
    }
    const auto photoshop_at = put(photoshop);
    std::optional<uint32_t> project_at;
    if (project) {
        project_at = put(*project);
        if (!project_at) return std::nullopt;
    }
    // The results are tested together; a block that did not fit has no offset, and no directory
    // may be written without it.
    if (!bits_at || !offsets_at || !counts_at || !x_at || !y_at || !software_at || !photoshop_at) return std::nullopt;

    // The bits-per-sample list takes 6 or 8 bytes, so it always needs an offset. Rows per strip
    // (278) is 1 to match the strips above, and 259 names PackBits as their compression.
    std::vector<Entry> entries = {
        long_entry(254, kLong, 1, 0),
        long_entry(256, kLong, 1, static_cast<uint32_t>(w)),
        long_entry(257, kLong, 1, static_cast<uint32_t>(h)),
        long_entry(258, kShort, samples, *bits_at),
        short_entry(259, 32773),
        short_entry(262, 2),
        long_entry(273, kLong, h, *offsets_at),
        short_entry(277, samples),
        long_entry(278, kLong, 1, 1),
        long_entry(279, kLong, h, *counts_at),
        long_entry(282, kRational, 1, *x_at),
        long_entry(283, kRational, 1, *y_at),
        short_entry(284, 1),
        short_entry(296, 2),
        long_entry(305, kAscii, sizeof kSoftware, *software_at),
    };
    // The value 2 marks the extra sample as unassociated alpha, which fits the straight colours in
    // the strips.
    if (see) entries.push_back(short_entry(338, 2));
    if (icc_at) entries.push_back(long_entry(34675, kUndefined, icc.size(), *icc_at));
    entries.push_back(long_entry(psTag, kUndefined, photoshop.size(), *photoshop_at));
    if (project_at) entries.push_back(long_entry(tvTag, kUndefined, project->size(), *project_at));
    // TIFF requires ascending tags, and sorting keeps that true whichever optional entries were
    // added.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });

    if (out.d.size() % 2 != 0) out.u8(0);
    const uint64_t ifd = out.d.size();
    // A directory takes 2 bytes for the count, 12 for each entry and 4 for the next directory's
    // offset: 17 entries need 210 bytes.
    if (ifd + 2 + 12 * entries.size() + 4 > kMaxOffset) return std::nullopt;
    out.u16(static_cast<int64_t>(entries.size()));
    for (const Entry& e : entries) {
        out.u16(e.tag);
        out.u16(e.type);
        out.u32(e.count);
        out.bytes(e.v);
    }
    // Zero ends the chain: there is no further directory.
    out.u32(0);
    // Fills bytes 4 to 7 of the header, highest byte first, to match the "MM" byte order.
    for (int i = 0; i < 4; ++i) out.d[4 + i] = static_cast<uint8_t>(ifd >> (24 - 8 * i));
    return std::move(out.d);
}

Found read(std::span<const uint8_t> data) {
    Found found;
    if (data.size() <= 8) return found;
    TiffIn in{data};
    if (data[0] == 'I' && data[1] == 'I') in.big = false;
    else if (!(data[0] == 'M' && data[1] == 'M')) return found;

    const uint64_t ifd = in.u32(4);
    if (ifd == 0 || data.size() < ifd + 2) return found;
    const uint64_t n = in.u16(ifd);
    // The whole entry table must lie inside the data before any entry is read.
    if (n == 0 || data.size() < ifd + 2 + 12 * n) return found;
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t at = ifd + 2 + 12 * i;
        const uint32_t tag = in.u16(at);
        const uint64_t count = in.u32(at + 4);
        const uint64_t value = in.u32(at + 8);
        // The count is used as a length in bytes, which holds for the one-byte type both private
        // tags are written with. Up to four bytes would sit in the entry itself, so there is no
        // block to follow.
        if (count <= 4 || value + count > data.size()) continue;
        const auto block = data.subspan(value, count);
        // The archive is unpacked whatever the TIFF's byte order, while the layer data is taken
        // only from big-endian files.
        if (tag == static_cast<uint32_t>(tvTag)) found.project = unarchive(block);
        else if (tag == static_cast<uint32_t>(psTag) && in.big) {
            if (auto layr = layr_of(block)) found.layr = std::move(layr);
        }
    }
    return found;
}

Bytes psd(std::span<const uint8_t> layr, std::span<const uint8_t> merged, int w, int h) {
    const int channels = PSD::hasAlpha(merged) ? 4 : 3;
    // Negative sides count as 0 and give an empty picture instead of a huge size.
    const size_t canvas = static_cast<size_t>(std::max(w, 0)) * static_cast<size_t>(std::max(h, 0));
    // The layer info must have an even length; an odd block gets one zero byte after it, and the
    // lengths include it.
    const size_t info = layr.size() + layr.size() % 2;
    PSD::W out;
    PSD::header(out, w, h, channels);
    out.u32(0);  // image resources
    // The section also holds two 4-byte length fields, for the layer info and the global mask: a
    // block of 101 bytes is padded to 102 and gives 110.
    out.u32(static_cast<int64_t>(info) + 8);
    out.u32(static_cast<int64_t>(info));
    out.bytes(layr);
    if (info != layr.size()) out.u8(0);
    out.u32(0);  // no global layer mask
    out.u16(0);  // raw planes
    // Photoshop files keep colour that is not opaque matted over white, and the reader takes it out.
    Bytes matted(merged.begin(), merged.begin() + static_cast<ptrdiff_t>(std::min(merged.size(), canvas * 4)));
    // A merged picture that is too short is filled up with transparent pixels, which the matting
    // then turns white.
    matted.resize(canvas * 4, 0);
    PSD::matteOverWhite(matted);
    // Photoshop stores whole planes, not interleaved pixels: all of red, then green, blue and,
    // with four channels, alpha.
    for (size_t c = 0; c < static_cast<size_t>(channels); ++c) {
        for (size_t i = 0; i < canvas; ++i) out.d.push_back(matted[i * 4 + c]);
    }
    return std::move(out.d);
}

std::optional<std::string> saveTiff(const std::filesystem::path& target, int w, int h, std::span<const PSD::Layer> layers,
                                    std::span<const uint8_t> merged, double ppi,
                                    std::optional<std::span<const uint8_t>> project) {
    if (w <= 0 || h <= 0 || w > PSD::kMaxSide || h > PSD::kMaxSide) {
        return "A layered TIFF holds pictures of 1 to 30,000 pixels a side.";
    }
    if (auto wrong = PSD::checkPictures(w, h, layers, merged)) return wrong;
    // Both ends are excluded, and a value that is not a number fails the comparison too.
    if (!(ppi > 1 && ppi < 10000)) return "The resolution must lie between 1 and 10,000 pixels per inch.";
    const auto file = tiff(w, h, layers, merged, ppi, project);
    if (!file) return "The layered TIFF would be larger than the 4 GB a TIFF file can hold.";
    return write_atomically(target, std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

}  // namespace talvora::LayersFile
