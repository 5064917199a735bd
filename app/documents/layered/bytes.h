// Big-endian byte writing and reading for the layered file formats, PackBits (the encoder, the row and
// channel encoders built on it, and the row decoder), and zlib streams.
#pragma once

#include "documents/layered/model.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace talvora::PSD {

// Appends big-endian values to `d`. Integers are taken modulo their width (negative values come out in
// two's complement).
struct W {
    Bytes d;

    W() = default;
    explicit W(Bytes start) : d(std::move(start)) {}

    void u8(int64_t v) { d.push_back(static_cast<uint8_t>(v)); }
    void u16(int64_t v);
    void u32(int64_t v);
    // UTF-8 bytes, no length, no terminator.
    void str(std::string_view text) { d.insert(d.end(), text.begin(), text.end()); }
    // u32 count of UTF-16 code units, then the units; no terminating zero unit.
    void ustr(std::string_view utf8);
    void bytes(std::span<const uint8_t> b) { d.insert(d.end(), b.begin(), b.end()); }
};

// Reads big-endian values from `b` at `p`, advancing it. A read past the end (or a negative count)
// throws Bad("the file ends too soon") and leaves `p` where it was.
struct R {
    std::span<const uint8_t> b;
    int64_t p = 0;

    explicit R(std::span<const uint8_t> bytes, int64_t at = 0) : b(bytes), p(at) {}

    void need(int64_t n) const;
    uint32_t u8();
    uint32_t u16();
    uint32_t u32();
    int32_t i16();
    int32_t i32();
    // Two u32, high word first (after a failed second half `p` stays past the first).
    double f64();
    // n bytes as UTF-8, invalid sequences replaced by U+FFFD.
    std::string str(int64_t n);
    void skip(int64_t n);
};

inline constexpr const char* kEndsTooSoon = "the file ends too soon";

// The UTF-16 code units of UTF-8 text (invalid sequences become U+FFFD).
std::u16string utf16(std::string_view utf8);
// UTF-8 of UTF-16 code units (unpaired surrogates become U+FFFD).
std::string utf8(std::u16string_view units);
// UTF-8 text with every invalid sequence replaced by U+FFFD.
std::string validUtf8(std::string_view bytes);

// Appends the PackBits encoding of `run` to `out`.
void packBits(std::span<const uint8_t> run, Bytes& out);

// For each row r of the box (x, y, bw, bh) of an interleaved picture `w` pixels wide with `stride` bytes
// a pixel, PackBits-encodes byte `c` of each pixel onto `data` and appends the row's encoded length to
// `counts`.
void rle(std::span<const uint8_t> src, int w, int stride, int c, int x, int y, int bw, int bh,
         std::vector<int>& counts, Bytes& data);

// Byte `c` of the pixels of `box` in Photoshop's channel encoding: u16 1, the rows' encoded lengths as
// u16, then the encoded rows.
void channel(std::span<const uint8_t> src, int w, int stride, int c, const Box& box, W& into);

inline constexpr const char* kPixelsDamaged = "a layer's pixels are damaged";

// Decodes one PackBits row from src[from, to) into into[at, at + n). Stops when n bytes are written or
// the source ends (the rest keeps what it held); a run that needs bytes past `to` throws
// Bad("a layer's pixels are damaged").
void unpack(std::span<const uint8_t> src, size_t from, size_t to, std::span<uint8_t> into, size_t at, size_t n);

// The zlib stream (header, DEFLATE data, Adler-32) of `data`.
Bytes deflate(std::span<const uint8_t> data);
// Inflates a raw DEFLATE stream; nothing unless it decodes to exactly `size` bytes (the output is never
// allowed to grow past that).
std::optional<Bytes> inflateRaw(std::span<const uint8_t> data, size_t size);
// Inflates a zlib stream (header and Adler-32 checked); nothing unless exactly `size` bytes come out.
std::optional<Bytes> inflate(std::span<const uint8_t> data, size_t size);

}  // namespace talvora::PSD
