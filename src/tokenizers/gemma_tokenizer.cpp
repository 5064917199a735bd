/*
 * Configures the shared engine for a vocabulary of code-point strings with byte tokens as
 * fallback, loaded from a merges text and a JSON table. There is no word pattern, so text between
 * special tokens reaches bpe as one word, with spaces turned into U+2581 by normalize. The
 * constructor sets flags and the special-token list first and loads the tables last.
 */
#include "tokenizers/gemma_tokenizer.h"

#include <cstdio>

#include "tokenizers/vocab.h"

// The list is built on the first call and shared by later ones; the constructor copies it into
// special_tokens.
const std::vector<std::string>& GemmaTokenizer::default_special_tokens() {
    static const std::vector<std::string> list = [] {
        std::vector<std::string> l = {"<pad>", "<eos>", "<bos>", "<unk>", "<mask>", "[multimodal]"};
        for (int i = 0; i <= 98; ++i) l.push_back("<unused" + std::to_string(i) + ">");
        l.push_back("<start_of_turn>");
        l.push_back("<end_of_turn>");
        for (int n = 1; n <= 31; ++n) l.push_back(std::string(static_cast<size_t>(n), '\n'));
        std::string runs;
        for (int n = 1; n <= 31; ++n) {
            runs += "\xE2\x96\x81";
            // Runs of U+2581 start at length 2, so a single one is left to the ordinary merging,
            // unlike the line feeds above and tabs below, which start at 1.
            if (n >= 2) l.push_back(runs);
        }
        const char* tags[] = {
            "<table>", "<caption>", "<thead>", "<tbody>", "<tfoot>", "<tr>", "<th>", "<td>",
            "</table>", "</caption>", "</thead>", "</tbody>", "</tfoot>", "</tr>", "</th>",
            "</td>", "<h1>", "<h2>", "<h3>", "<h4>", "<h5>", "<h6>", "<blockquote>", "</h1>",
            "</h2>", "</h3>", "</h4>", "</h5>", "</h6>", "</blockquote>", "<strong>", "<em>",
            "<b>", "<i>", "<u>", "<s>", "<sub>", "<sup>", "<code>", "</strong>", "</em>", "</b>",
            "</i>", "</u>", "</s>", "</sub>", "</sup>", "</code>", "<a>", "<html>", "<body>",
            "<img>", "<span>", "<bbox>", "<ul>", "<li>", "<div>", "<iframe>", "<footer>", "</a>",
            "</html>", "</body>", "</img>", "</span>", "</bbox>", "</ul>", "</li>", "</div>",
            "</iframe>", "</footer>"};
        for (const char* t : tags) l.push_back(t);
        for (int b = 0; b < 256; ++b) {
            char name[8];
            // This is the same spelling that encode looks up in its byte fallback.
            std::snprintf(name, sizeof(name), "<0x%02X>", b);
            l.push_back(name);
        }
        for (int n = 1; n <= 31; ++n) l.push_back(std::string(static_cast<size_t>(n), '\t'));
        l.push_back("<start_of_image>");
        l.push_back("<end_of_image>");
        // Continues the numbering that stopped at 98 in the first loop.
        for (int i = 99; i <= 6241; ++i) l.push_back("<unused" + std::to_string(i) + ">");
        l.push_back("<image_soft_token>");
        return l;
    }();
    return list;
}

GemmaTokenizer::GemmaTokenizer(const std::string& merges, const std::string& vocab_json)
    : BPETokenizer("") {
    unk_token      = "<unk>";
    bos_token      = "<bos>";
    eos_token      = "<eos>";
    pad_token      = "<pad>";
    unk_token_id   = 3;
    bos_token_id   = 2;
    eos_token_id   = 1;
    pad_token_id   = 0;
    add_bos        = true;
    add_eos        = false;
    pad_left       = true;
    byte_level     = false;
    byte_fallback  = true;
    special_tokens = default_special_tokens();
    // Both texts must be given to be used; if either is empty, both built-in ones are loaded, so
    // rules and vocabulary are not mixed from two sources.
    if (!merges.empty() && !vocab_json.empty())
        load_from_merges(merges, vocab_json);
    else
        load_from_merges(load_gemma_merges(), load_gemma_vocab_json());
}

void GemmaTokenizer::load_from_merges(const std::string& merges, const std::string& vocab_json) {
    load_vocab_json(vocab_json);
    // The rules are written with JSON escapes, and the last one has no line feed after it.
    load_merge_rules(merges, true, true);
    // With byte_level false, encode works on code points and doesn't read this table.
    byte_encoder.clear();
}

std::string GemmaTokenizer::normalize(const std::string& text) const {
    std::string out;
    // A space grows from one byte to three, so "a b" goes from 3 to 5 bytes; the extra half is
    // only an estimate, and the string can still grow.
    out.reserve(text.size() + text.size() / 2);
    // Working byte by byte is enough, because in UTF-8 the value of a space never occurs inside a
    // multi-byte character.
    for (char c : text) {
        if (c == ' ')
            out += "\xE2\x96\x81";
        else
            out.push_back(c);
    }
    return out;
}
