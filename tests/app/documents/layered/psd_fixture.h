// Photoshop files assembled field by field in memory, so a test can set every byte the reader looks at.
#pragma once

#include "documents/layered/bytes.h"
#include "documents/layered/model.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace talvora::PSD::test {

// One channel: its id and its data (compression field first).
struct FixChannel {
    int id;
    Bytes data;
};

// Raw (uncompressed) channel data.
inline Bytes rawChannel(const Bytes& plane) {
    W w;
    w.u16(0);
    w.bytes(plane);
    return std::move(w.d);
}

// A channel of `n` bytes all `v`, raw.
inline Bytes filledChannel(size_t n, uint8_t v) { return rawChannel(Bytes(n, v)); }

// One layer record with its channel data.
struct FixRecord {
    int top = 0, left = 0, bottom = 0, right = 0;
    std::vector<FixChannel> channels;
    std::string signature = "8BIM";
    std::string key = "norm";
    int opacity = 255, clip = 0, flags = 8;
    Bytes maskData;                                   // the layer mask data without its length field
    Bytes ranges = Bytes(40, 0);                      // filled in as ten open ranges unless set
    bool defaultRanges = true;
    std::string name = "L";
    std::vector<std::pair<std::string, Bytes>> blocks;  // additional information: key, data
    std::string blockSignature = "8BIM";

    // A pixel layer covering the box with one colour and alpha, all channels raw.
    static FixRecord solid(std::string name, Box box, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
        FixRecord rec;
        rec.name = std::move(name);
        rec.top = box.top, rec.left = box.left, rec.bottom = box.bottom, rec.right = box.right;
        const auto n = static_cast<size_t>(box.width()) * static_cast<size_t>(box.height());
        rec.channels = {{-1, filledChannel(n, a)}, {0, filledChannel(n, r)}, {1, filledChannel(n, g)},
                        {2, filledChannel(n, b)}};
        return rec;
    }
    // A section divider block of type `t` with a blend key.
    FixRecord& section(int t, const std::string& group_key = "norm") {
        W w;
        w.u32(t);
        w.str("8BIM");
        w.str(group_key);
        blocks.emplace_back("lsct", std::move(w.d));
        flags |= 16;
        return *this;
    }
};

inline Bytes openRanges() {
    W w;
    for (int i = 0; i < 10; ++i) w.u32(0x0000FFFF);
    return std::move(w.d);
}

// The layer info block: signed count (`count` or the number of records), records, channel data.
inline Bytes fixLayerInfo(const std::vector<FixRecord>& recs, std::optional<int> count = std::nullopt) {
    W out;
    out.u16(count.value_or(static_cast<int>(recs.size())));
    W data;
    for (const FixRecord& rec : recs) {
        out.u32(rec.top);
        out.u32(rec.left);
        out.u32(rec.bottom);
        out.u32(rec.right);
        out.u16(static_cast<int64_t>(rec.channels.size()));
        for (const FixChannel& c : rec.channels) {
            out.u16(c.id);
            out.u32(static_cast<int64_t>(c.data.size()));
            data.bytes(c.data);
        }
        out.str(rec.signature);
        out.str(rec.key);
        out.u8(rec.opacity);
        out.u8(rec.clip);
        out.u8(rec.flags);
        out.u8(0);
        W extra;
        extra.u32(static_cast<int64_t>(rec.maskData.size()));
        extra.bytes(rec.maskData);
        const Bytes ranges = rec.defaultRanges ? openRanges() : rec.ranges;
        extra.u32(static_cast<int64_t>(ranges.size()));
        extra.bytes(ranges);
        extra.u8(static_cast<int64_t>(rec.name.size()));
        extra.str(rec.name);
        for (size_t n = 1 + rec.name.size(); n % 4 != 0; ++n) extra.u8(0);
        for (const auto& [k, b] : rec.blocks) {
            extra.str(rec.blockSignature);
            extra.str(k);
            extra.u32(static_cast<int64_t>(b.size()));
            extra.bytes(b);
        }
        out.u32(static_cast<int64_t>(extra.d.size()));
        out.bytes(extra.d);
    }
    out.bytes(data.d);
    if (out.d.size() % 2) out.u8(0);
    return std::move(out.d);
}

// A whole file around a layer info block. `merged` holds the merged picture's planes (raw), one W × H
// plane per channel; no merged picture data when empty.
struct FixFile {
    int w = 4, h = 4;
    int depth = 8, mode = 3;
    int channels = 3;
    std::string signature = "8BPS";
    int version = 1;
    Bytes resources;  // image resource blocks
    std::vector<FixRecord> records;
    std::optional<int> count;
    std::vector<Bytes> merged;
    int mergedCompression = 0;

    Bytes bytes() const {
        W out;
        out.str(signature);
        out.u16(version);
        for (int i = 0; i < 6; ++i) out.u8(0);
        out.u16(channels);
        out.u32(h);
        out.u32(w);
        out.u16(depth);
        out.u16(mode);
        out.u32(0);
        out.u32(static_cast<int64_t>(resources.size()));
        out.bytes(resources);
        const Bytes info = fixLayerInfo(records, count);
        out.u32(static_cast<int64_t>(info.size()) + 8);
        out.u32(static_cast<int64_t>(info.size()));
        out.bytes(info);
        out.u32(0);
        if (!merged.empty()) {
            out.u16(mergedCompression);
            for (const Bytes& p : merged) out.bytes(p);
        }
        return std::move(out.d);
    }
};

// A fixed stream of pseudo-random numbers (a 64-bit linear congruential generator's high bits) for the
// damage tests.
struct Lcg {
    uint64_t state;
    uint64_t operator()() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return state >> 33;
    }
};

// A version information resource whose merged-picture byte is `real`.
inline Bytes versionResource(bool real) {
    W data;
    data.u32(1);
    data.u8(real ? 1 : 0);
    data.ustr("T");
    data.ustr("R");
    data.u32(1);
    W out;
    out.str("8BIM");
    out.u16(1057);
    out.u16(0);
    out.u32(static_cast<int64_t>(data.d.size()));
    out.bytes(data.d);
    if (data.d.size() % 2) out.u8(0);
    return std::move(out.d);
}

}  // namespace talvora::PSD::test
