// A white RGB PNG of any size written a row at a time with zlib, so that a picture of a gigabyte of
// pixels is made without holding them (16384 × 16384 gives a few MB).
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>

namespace sd_test {

inline std::string white_png(uint32_t w, uint32_t h) {
    std::string png("\x89PNG\r\n\x1a\n", 8);
    const auto be = [](std::string& s, uint32_t v) {
        for (int k = 3; k >= 0; --k) s += static_cast<char>(v >> (8 * k));
    };
    const auto chunk = [&](const char* type, const std::string& data) {
        be(png, static_cast<uint32_t>(data.size()));
        const std::string body = std::string(type, 4) + data;
        png += body;
        be(png, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
    };
    std::string ihdr;
    be(ihdr, w);
    be(ihdr, h);
    ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, not interlaced
    chunk("IHDR", ihdr);
    std::string row(1 + size_t(w) * 3, '\xff');
    row[0] = 0;  // filter: none
    z_stream z{};
    deflateInit(&z, 1);
    std::string idat, out(1 << 16, '\0');
    for (uint32_t y = 0; y < h; ++y) {
        z.next_in = reinterpret_cast<Bytef*>(row.data());
        z.avail_in = static_cast<uInt>(row.size());
        const int flush = y + 1 == h ? Z_FINISH : Z_NO_FLUSH;
        do {
            z.next_out = reinterpret_cast<Bytef*>(out.data());
            z.avail_out = static_cast<uInt>(out.size());
            deflate(&z, flush);
            idat.append(out.data(), out.size() - z.avail_out);
        } while (z.avail_out == 0 || (flush == Z_FINISH && z.avail_in > 0));
    }
    deflateEnd(&z);
    chunk("IDAT", idat);
    chunk("IEND", "");
    return png;
}

}  // namespace sd_test
