// The office clipboard drawing formats: the picture that a copied drawing shows, its crop and, where
// the drawing has one, its SVG version.
//
// `GVML::parse` reads the office suite's clipboard package (a ZIP package with a DrawingML part, its
// relationships and the media files) in memory: the drawing part is the first file whose path contains
// "drawings/", ends in ".xml" and is no relationship part; the picture is the blip's relationship target
// when the package holds it, else the largest media file. Unsafe packages are refused (see
// ZipPackage), and a relationship target that leaves the package counts as missing.
//
// `DrawingFormat::parse` reads LibreOffice's own clipboard drawing (flat ODF XML, or an ODF package)
// into the same record: the first frame's embedded picture, its `fo:clip` crop turned into thousandths
// of a percent of the uncropped picture (its pixels at its stored resolution, 96 per inch when none; the
// frame's size plus the crop for a picture that does not decode), and an SVG picture of the same frame.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvora::office {

struct GvmlPicture {
    std::string data;                      // the picture file's bytes as stored
    std::string ext;                       // its extension in lower case
    std::array<double, 4> srcRect{};       // left, top, right, bottom; 100000 is a whole side
    std::optional<std::string> svg;
};

namespace GVML {

inline constexpr const char* type = "com.microsoft.Art--GVML-ClipFormat";

std::optional<GvmlPicture> parse(std::string_view package);

// The first match of `pattern` in `text`: its first capture group when the pattern has one, else the
// whole match; none when the pattern is invalid, nothing matches or the group took no part.
std::optional<std::string> first(const std::string& pattern, std::string_view text);
// The whole text of every match, in order; empty when the pattern is invalid or nothing matches.
std::vector<std::string> all(const std::string& pattern, std::string_view text);

// The file's size in bytes; 0 when it does not exist or cannot be read.
int64_t size(const std::filesystem::path& file);

}  // namespace GVML

namespace DrawingFormat {

inline constexpr const char* type = "application/x-openoffice-drawing;windows_formatname=\"Drawing Format\"";

std::optional<GvmlPicture> parse(std::string_view bytes);

}  // namespace DrawingFormat

}  // namespace talvora::office
