/*
 * Converts text between UTF-8 and UTF-16 and moves big-endian values, PackBits rows and zlib
 * streams in and out of byte buffers. Text conversion goes scalar by scalar, so malformed input
 * turns into U+FFFD instead of failing. The writer only appends, while the reader checks the
 * remaining length before it moves its position. The row encoder is layered: one run, then the
 * rows of a box, then a whole channel with its row lengths in front. Both inflate entry points
 * share one loop that differs only in window bits.
 */
#include "documents/layered/bytes.h"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>

namespace talvora::PSD {

namespace {

// Decodes one scalar of UTF-8 at `i`, advancing it; U+FFFD for an invalid sequence (one byte consumed).
char32_t next_scalar(std::string_view s, size_t& i) {
    const auto b0 = static_cast<uint8_t>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int len = 0;
    char32_t cp = 0;
    // Smallest scalar that needs this sequence length; the check at the end uses it to refuse
    // overlong forms, such as C0 80 for zero.
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) len = 2, cp = b0 & 0x1F, min = 0x80;
    else if ((b0 & 0xF0) == 0xE0) len = 3, cp = b0 & 0x0F, min = 0x800;
    else if ((b0 & 0xF8) == 0xF0) len = 4, cp = b0 & 0x07, min = 0x10000;
    // A zero length means a stray continuation byte or a lead of F8 and above; the second test
    // catches a sequence cut off by the end of the text.
    if (len == 0 || i + len > s.size()) {
        ++i;
        return 0xFFFD;
    }
    for (int k = 1; k < len; ++k) {
        const auto b = static_cast<uint8_t>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            // Only the lead byte is consumed, because the byte that broke the sequence may start a
            // valid one: C3 41 gives U+FFFD and then "A".
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += len;
    return cp;
}

// Does no validation of its own: callers pass scalars that were already checked or replaced by
// U+FFFD. U+20AC comes out as E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

std::u16string utf16(std::string_view s) {
    std::u16string out;
    // Enough for the whole result, since no sequence yields more UTF-16 units than it has bytes.
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const char32_t cp = next_scalar(s, i);
        if (cp >= 0x10000) {
            // U+1F600 less 0x10000 is 0xF600, whose top bits 0x3D and low bits 0x200 give the pair
            // D83D DE00.
            out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

std::string utf8(std::u16string_view u) {
    std::string out;
    out.reserve(u.size());
    for (size_t i = 0; i < u.size(); ++i) {
        char32_t cp = u[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < u.size() && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (u[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            // Reached by a low surrogate on its own or a high one without a low one after it. Just
            // this unit is replaced; the next is examined afresh.
            cp = 0xFFFD;
        }
        append_utf8(out, cp);
    }
    return out;
}

// Decodes and re-encodes each scalar. The result can be longer than the input, as one bad byte
// becomes the three bytes of U+FFFD.
std::string validUtf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) append_utf8(out, next_scalar(s, i));
    return out;
}

// --- writer -------------------------------------------------------------------------------------------

void W::u16(int64_t v) {
    d.push_back(static_cast<uint8_t>(v >> 8));
    d.push_back(static_cast<uint8_t>(v));
}

void W::u32(int64_t v) {
    d.push_back(static_cast<uint8_t>(v >> 24));
    d.push_back(static_cast<uint8_t>(v >> 16));
    d.push_back(static_cast<uint8_t>(v >> 8));
    d.push_back(static_cast<uint8_t>(v));
}

void W::ustr(std::string_view text) {
    const std::u16string units = utf16(text);
    // Counted after conversion, so a character outside the basic plane adds two.
    u32(static_cast<int64_t>(units.size()));
    for (char16_t c : units) u16(c);
}

// --- reader -------------------------------------------------------------------------------------------

void R::need(int64_t n) const {
    // Compares n with the bytes left instead of adding it to p, which could overflow; the earlier
    // tests on p keep that subtraction from going negative.
    if (n < 0 || p < 0 || p > static_cast<int64_t>(b.size()) || n > static_cast<int64_t>(b.size()) - p) {
        throw Bad(kEndsTooSoon);
    }
}

uint32_t R::u8() {
    need(1);
    return b[static_cast<size_t>(p++)];
}

uint32_t R::u16() {
    need(2);
    const auto i = static_cast<size_t>(p);
    p += 2;
    return (uint32_t(b[i]) << 8) | b[i + 1];
}

uint32_t R::u32() {
    need(4);
    const auto i = static_cast<size_t>(p);
    p += 4;
    return (uint32_t(b[i]) << 24) | (uint32_t(b[i + 1]) << 16) | (uint32_t(b[i + 2]) << 8) | b[i + 3];
}

// Narrowing to 16 bits before widening carries the sign: FFFE reads as −2, not 65534.
int32_t R::i16() { return static_cast<int16_t>(static_cast<uint16_t>(u16())); }

int32_t R::i32() { return static_cast<int32_t>(u32()); }

double R::f64() {
    // Two statements fix the order of the reads; inside a single expression the operands could be
    // evaluated in either order.
    const uint64_t hi = u32();
    const uint64_t lo = u32();
    return std::bit_cast<double>((hi << 32) | lo);
}

std::string R::str(int64_t n) {
    need(n);
    const auto* start = reinterpret_cast<const char*>(b.data()) + p;
    p += n;
    return validUtf8(std::string_view(start, static_cast<size_t>(n)));
}

void R::skip(int64_t n) {
    need(n);
    p += n;
}

// --- PackBits ---------------------------------------------------------------------------------------

void packBits(std::span<const uint8_t> run, Bytes& out) {
    const size_t n = run.size();
    size_t i = 0;
    while (i < n) {
        // Counts the repeats after the first byte. The cap of 127 keeps the header between −1 and
        // −127, clear of −128, which unpack skips. AA AA AA becomes FE AA.
        size_t same = 0;
        while (same < 127 && i + 1 + same < n && run[i + 1 + same] == run[i]) ++same;
        if (same > 0) {
            out.push_back(static_cast<uint8_t>(static_cast<int8_t>(-static_cast<int>(same))));
            out.push_back(run[i]);
            i += same + 1;
            continue;
        }
        // A literal stretch ends before three equal bytes or at 128 bytes. A mere pair stays
        // inside, since splitting there would gain nothing: 1 2 2 3 becomes 03 01 02 02 03.
        size_t j = i + 1;
        while (j < n && j - i < 128 && !(j + 2 < n && run[j] == run[j + 1] && run[j] == run[j + 2])) ++j;
        out.push_back(static_cast<uint8_t>(j - i - 1));
        out.insert(out.end(), run.begin() + static_cast<ptrdiff_t>(i), run.begin() + static_cast<ptrdiff_t>(j));
        i = j;
    }
}

void rle(std::span<const uint8_t> src, int w, int stride, int c, int x, int y, int bw, int bh,
         std::vector<int>& counts, Bytes& data) {
    Bytes row(static_cast<size_t>(std::max(bw, 0)));
    for (int r = y; r < y + bh; ++r) {
        for (int i = 0; i < bw; ++i) {
            // The box must lie inside the picture and c below the stride, as nothing here checks
            // them. The cast makes the product size_t arithmetic.
            row[static_cast<size_t>(i)] = src[(static_cast<size_t>(r) * w + x + i) * stride + c];
        }
        // All rows share `data`, so a row's length is the growth it caused.
        const size_t before = data.size();
        packBits(row, data);
        counts.push_back(static_cast<int>(data.size() - before));
    }
}

// The lengths precede the rows in the output, so the rows are encoded into a temporary buffer
// first.
void channel(std::span<const uint8_t> src, int w, int stride, int c, const Box& box, W& into) {
    std::vector<int> counts;
    Bytes data;
    rle(src, w, stride, c, box.left, box.top, box.width(), box.height(), counts, data);
    into.u16(1);
    for (int n : counts) into.u16(n);
    into.bytes(data);
}

void unpack(std::span<const uint8_t> src, size_t from, size_t to, std::span<uint8_t> into, size_t at, size_t n) {
    to = std::min(to, src.size());
    // A start beyond the destination leaves no room and nothing is written.
    n = at <= into.size() ? std::min(n, into.size() - at) : 0;
    size_t written = 0;
    size_t i = from;
    while (written < n && i < to) {
        const int h = static_cast<int8_t>(src[i++]);
        if (h == -128) continue;
        if (h < 0) {
            if (i >= to) throw Bad(kPixelsDamaged);
            // A header of −2 means three copies; a run longer than the room left is cut short.
            const size_t k = std::min<size_t>(static_cast<size_t>(1 - h), n - written);
            std::memset(into.data() + at + written, src[i], k);
            written += k;
            ++i;
        } else {
            const size_t k = std::min<size_t>(static_cast<size_t>(h) + 1, n - written);
            // Tests just the bytes that will be copied, so surplus literals missing from the
            // source don't matter once the row is full.
            if (k > to - i) throw Bad(kPixelsDamaged);
            std::memcpy(into.data() + at + written, src.data() + i, k);
            written += k;
            i += static_cast<size_t>(h) + 1;
        }
    }
}

// --- zlib ---------------------------------------------------------------------------------------------

Bytes deflate(std::span<const uint8_t> data) {
    // The worst-case size, so the output can't run out of room; compress2 then replaces it with
    // the real one.
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    Bytes out(size);
    if (compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), Z_DEFAULT_COMPRESSION) != Z_OK) {
        return {};  // only when memory runs out
    }
    out.resize(size);
    return out;
}

namespace {

// window_bits 15 for a zlib stream, −15 for raw DEFLATE.
std::optional<Bytes> inflate_exact(std::span<const uint8_t> data, size_t size, int window_bits) {
    z_stream zs{};
    if (inflateInit2(&zs, window_bits) != Z_OK) return std::nullopt;
    Bytes out(size);
    // Room for one byte past the wanted size. It lets zlib reach the end of the stream once the
    // output is full, and reveals a stream that holds more.
    uint8_t spare = 0;
    zs.next_in = const_cast<Bytef*>(data.data());
    size_t in_left = data.size();
    size_t produced = 0;
    int rc = Z_OK;
    while (rc == Z_OK) {
        // zlib counts in uInt, so larger buffers are handed over in pieces.
        const auto in_chunk = static_cast<uInt>(std::min<size_t>(in_left, UINT_MAX));
        zs.avail_in = in_chunk;
        const bool into_spare = produced >= size;
        zs.next_out = into_spare ? &spare : out.data() + produced;
        const auto out_chunk = static_cast<uInt>(into_spare ? 1 : std::min<size_t>(size - produced, UINT_MAX));
        zs.avail_out = out_chunk;
        // The leading :: picks zlib's function over this namespace's own inflate.
        rc = ::inflate(&zs, Z_NO_FLUSH);
        produced += out_chunk - zs.avail_out;
        in_left -= in_chunk - zs.avail_in;
        if (produced > size) break;  // more data than wanted
        if (rc == Z_BUF_ERROR && in_left == 0) break;  // truncated stream
        if (rc == Z_BUF_ERROR) rc = Z_OK;
    }
    inflateEnd(&zs);
    // A full buffer isn't enough: the stream must also have reached its end. Input after that end
    // is ignored.
    if (rc != Z_STREAM_END || produced != size) return std::nullopt;
    return out;
}

}  // namespace

std::optional<Bytes> inflateRaw(std::span<const uint8_t> data, size_t size) { return inflate_exact(data, size, -15); }

std::optional<Bytes> inflate(std::span<const uint8_t> data, size_t size) { return inflate_exact(data, size, 15); }

}  // namespace talvora::PSD
