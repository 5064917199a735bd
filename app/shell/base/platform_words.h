// Words of the application's texts that name another desktop, its services or its keys, and what this
// system says instead. One table for the native texts and the page's (the page reads it as JSON).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace talvora {

// Pairs of (text as written, text shown here), longest first where one contains another.
const std::vector<std::pair<std::string, std::string>>& platform_words();

// `text` with every pair's first text replaced by its second, in table order; a first text that begins
// or ends with a letter or digit is replaced only where it is not part of a longer word.
std::string local_words(std::string text);

// The table as a JSON array of [written, shown] pairs.
std::string platform_words_json();

}  // namespace talvora
