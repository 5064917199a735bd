// WebFont: fonts for the page that its web view does not reach by itself.
//
// `list` names, for the page, every family with at least one member outside `visible`, with each
// member's PostScript name and CSS weight, style and stretch; `data` rebuilds such a font as a
// standalone sfnt file from its tables (served under "/font/"). Fonts are found with fontconfig and
// their tables read with FreeType. `data` and its cache run on the main thread only; `list` may run on
// any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "shell/base/reply.h"

namespace talvora::WebFont {

// The system's font folder: fonts whose file lies under it count as visible to the page.
inline constexpr const char* visible = "/usr/share/fonts/";

// Trait bits of a member.
inline constexpr unsigned kItalic = 0x1, kExpanded = 0x20, kCondensed = 0x40;

struct Member {
    std::string postscript;
    int weight = 5;       // the 0–15 weight scale of `css`
    unsigned traits = 0;  // kItalic, kExpanded, kCondensed
    std::string file;     // empty when the font has no file
};

// CSS weight of a weight on the 0–15 scale.
int css(int weight);
// The 0–15 weight of a fontconfig weight.
int scaleOf(int fcWeight);
std::string style(unsigned traits);
std::string stretch(unsigned traits);

// The font list: [[family, [[postscript, css weight, style, stretch], ...]], ...] in the order given.
Dict list(const std::vector<std::string>& families);
// The same over another catalogue (`membersOf` gives a family's members, nothing for an unknown one).
Dict list(const std::vector<std::string>& families,
          const std::function<std::optional<std::vector<Member>>(const std::string&)>& membersOf);
// A family's members as fontconfig lists them; members without a PostScript name are left out.
std::optional<std::vector<Member>> members(const std::string& family);

// The sfnt bytes of the font with exactly this PostScript name, from the cache after the first build;
// nothing (not cached) when there is no such font or none of its tables can be read.
std::optional<std::string> data(const std::string& postscript);
std::optional<std::string> sfnt(const std::string& postscript);
// Assembles an sfnt file from a font's available table tags and a reader of each table's bytes (nothing
// for a table that cannot be read, which is then left out).
std::optional<std::string> assemble(std::vector<uint32_t> tags,
                                    const std::function<std::optional<std::string>(uint32_t tag)>& table);
// The OpenType checksum: big-endian 32-bit words summed modulo 2^32, the last one padded with zeros.
uint32_t sum(const std::string& bytes);
std::map<std::string, std::string>& cache();

}  // namespace talvora::WebFont
