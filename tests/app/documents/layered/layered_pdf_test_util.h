// Helpers of the layered-PDF tests: a layer with a colour ramp in a box, and a reader of the files we
// write that checks their cross-reference table while it finds the objects.
#pragma once

#include "documents/layered/model.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <utility>
#include <vector>

namespace talvora::LayersFile::test {

// A w × h layer whose pixels inside `b` hold a colour ramp with alpha `a`; transparent outside.
inline PSD::Layer pixel_layer(std::string name, int w, int h, PSD::Box b, uint8_t a) {
    PSD::Layer l{.name = std::move(name), .rgba = PSD::Bytes(size_t(w) * h * 4, 0)};
    for (int y = b.top; y < b.bottom; ++y)
        for (int x = b.left; x < b.right; ++x) {
            uint8_t* p = &l.rgba[(size_t(y) * w + x) * 4];
            p[0] = static_cast<uint8_t>(40 + x * 9), p[1] = static_cast<uint8_t>(200 - y * 7);
            p[2] = static_cast<uint8_t>((x * 31 + y * 17) % 256), p[3] = a;
        }
    return l;
}

// The objects of a file as written: found through the cross-reference table, whose lines must be 20
// bytes each and whose offsets must point at "<n> 0 obj\n".
class ParsedPdf {
public:
    explicit ParsedPdf(const PSD::Bytes& file) : s_(file.begin(), file.end()) {
        const size_t sx = s_.rfind("startxref\n");
        if (sx == std::string::npos) {
            ADD_FAILURE() << "no startxref";
            return;
        }
        const size_t xref = std::stoul(s_.substr(sx + 10));
        if (s_.compare(xref, 7, "xref\n0 ") != 0) {
            ADD_FAILURE() << "startxref does not point at the table";
            return;
        }
        size_t at = xref + 7;
        const size_t size = std::stoul(s_.substr(at));
        at = s_.find('\n', at) + 1;
        EXPECT_EQ(s_.substr(at, 20), "0000000000 65535 f \n");
        at += 20;
        std::vector<size_t> offsets;
        for (size_t n = 1; n < size; ++n, at += 20) {
            const std::string line = s_.substr(at, 20);
            EXPECT_EQ(line.size(), 20u);
            EXPECT_EQ(line.substr(10), " 00000 n \n") << line;
            offsets.push_back(std::stoul(line.substr(0, 10)));
        }
        trailer_ = s_.substr(at);
        EXPECT_EQ(trailer_.rfind("trailer\n", 0), 0u);
        for (size_t i = 0; i < offsets.size(); ++i) {
            const std::string head = std::to_string(i + 1) + " 0 obj\n";
            EXPECT_EQ(s_.compare(offsets[i], head.size(), head), 0) << "object " << i + 1;
            const size_t end = i + 1 < offsets.size() ? offsets[i + 1] : xref;
            const size_t from = offsets[i] + head.size();
            EXPECT_EQ(s_.compare(end - 8, 8, "\nendobj\n"), 0) << "object " << i + 1;
            objects_.push_back(s_.substr(from, end - 8 - from));
        }
    }

    size_t count() const { return objects_.size(); }
    const std::string& trailer() const { return trailer_; }
    std::string object(int n) const {
        if (n < 1 || static_cast<size_t>(n) > objects_.size()) return "(no object " + std::to_string(n) + ")";
        return objects_[static_cast<size_t>(n) - 1];
    }
    // The dictionary and the stream bytes of a stream object.
    std::pair<std::string, std::string> split_stream(int n) const {
        const std::string o = object(n);
        const size_t at = o.find("\nstream\n");
        if (at == std::string::npos || o.size() < at + 8 + 10 || o.compare(o.size() - 10, 10, "\nendstream") != 0) {
            ADD_FAILURE() << "object " << n << " is not a stream";
            return {};
        }
        return {o.substr(0, at), o.substr(at + 8, o.size() - 10 - at - 8)};
    }
    // The inflated stream of object n; `size` when given must be its length.
    PSD::Bytes stream(int n, std::optional<size_t> size = std::nullopt) const {
        const std::string data = split_stream(n).second;
        PSD::Bytes out(1 << 16);
        z_stream zs{};
        inflateInit(&zs);
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        zs.avail_in = static_cast<uInt>(data.size());
        int rc = Z_OK;
        while (rc == Z_OK) {
            if (zs.total_out == out.size()) out.resize(out.size() * 2);
            zs.next_out = out.data() + zs.total_out;
            zs.avail_out = static_cast<uInt>(out.size() - zs.total_out);
            rc = ::inflate(&zs, Z_NO_FLUSH);
        }
        EXPECT_EQ(rc, Z_STREAM_END) << "object " << n;
        out.resize(zs.total_out);
        inflateEnd(&zs);
        if (size) {
            EXPECT_EQ(out.size(), *size) << "object " << n;
        }
        return out;
    }
    std::string stream_text(int n) const {
        const PSD::Bytes b = stream(n);
        return std::string(b.begin(), b.end());
    }

private:
    std::string s_;
    std::vector<std::string> objects_;
    std::string trailer_;
};

}  // namespace talvora::LayersFile::test
