/*
 * Splits the tokenizer option into one path per slot, builds a tokenizer from a slot's file on
 * request and remembers which slots were served. Both creators return an empty pointer for a slot
 * without a path and rethrow a failure with the path in front of its reason. They set the used
 * flag only after construction has succeeded, and validate_usage reads those flags, so it has to
 * run after them.
 */
#include "tokenizers/tokenizer_config.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/base/log.h"
#include "tokenizers/hf_tokenizer.h"
#include "tokenizers/t5_unigram_tokenizer.h"

// These names are also the keys the option parser compares with. A further slot needs a case here,
// a larger paths_ and used_, and a new bound in the loops that count to 3.
const char* TokenizerConfig::slot_name(Slot slot) {
    switch (slot) {
        case MAIN: return "main";
        case CLIP_L: return "clip-l";
        case CLIP_G: return "clip-g";
    }
    return "";
}

TokenizerConfig::TokenizerConfig(const char* option) {
    const std::string text = option ? option : "";
    if (text.empty()) return;
    // Without '=' the whole text is one path, commas included. A path that itself contains '='
    // therefore has to be given as "main=...".
    if (text.find('=') == std::string::npos) {
        paths_[MAIN] = text;
        return;
    }
    size_t start = 0;
    for (;;) {
        const size_t comma      = text.find(',', start);
        const std::string entry = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // Only the first '=' separates, so "main=a=b" yields the path "a=b". A trailing comma
        // leaves an empty entry, which is refused for lacking '='.
        const size_t eq         = entry.find('=');
        if (eq == std::string::npos)
            throw std::runtime_error("invalid tokenizer entry '" + entry +
                                     "'; expected main=FILE,clip-l=FILE,clip-g=FILE");
        const std::string key  = entry.substr(0, eq);
        const std::string path = entry.substr(eq + 1);
        int slot               = -1;
        for (int s = 0; s < 3; ++s)
            if (key == slot_name(static_cast<Slot>(s))) slot = s;
        if (slot < 0)
            throw std::runtime_error("unknown tokenizer slot '" + key + "'; expected main, clip-l or clip-g");
        if (path.empty()) throw std::runtime_error("tokenizer slot '" + key + "' requires a nonempty path");
        // An empty string marks an unset slot. This test can rely on that because empty paths were
        // refused just above.
        if (!paths_[slot].empty())
            throw std::runtime_error("tokenizer slot '" + key + "' is specified more than once");
        paths_[slot] = path;
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
}

std::shared_ptr<Tokenizer> TokenizerConfig::create(Slot slot, int64_t vocab_rows, int32_t pad_id, bool pad_left,
                                                   bool require_bos_eos) const {
    const std::string& path = paths_[slot];
    if (path.empty()) return nullptr;
    std::shared_ptr<HFTokenizer> t;
    try {
        t = std::make_shared<HFTokenizer>(path);
        t->set_padding(pad_id, pad_left);
        t->validate_vocab_size(vocab_rows);
        // A negative id counts as absent. The throw stays inside the try block so that it too gets
        // the path prefix.
        if (require_bos_eos && (t->bos_token_id < 0 || t->eos_token_id < 0))
            throw std::runtime_error("CLIP requires a single BOS + A + EOS template");
    } catch (const std::exception& e) {
        throw std::runtime_error("failed to load tokenizer '" + path + "': " + e.what());
    }
    used_[slot] = true;
    LOG_INFO("using external tokenizer (%s): %s", slot_name(slot), path.c_str());
    return t;
}

std::shared_ptr<Tokenizer> TokenizerConfig::create_unigram(Slot slot, bool is_umt5) const {
    const std::string& path = paths_[slot];
    if (path.empty()) return nullptr;
    std::shared_ptr<T5UniGramTokenizer> t;
    try {
        // Binary mode hands the JSON bytes over unchanged, and opening inside the try block gives
        // an unreadable file the same message form as a parse failure.
        std::ifstream f(path, std::ios::binary);
        if (!f) throw std::runtime_error("tokenizer.json: cannot open " + path);
        std::stringstream ss;
        ss << f.rdbuf();
        t = std::make_shared<T5UniGramTokenizer>(is_umt5, ss.str());
    } catch (const std::exception& e) {
        throw std::runtime_error("failed to load tokenizer '" + path + "': " + e.what());
    }
    used_[slot] = true;
    LOG_INFO("using external tokenizer (%s): %s", slot_name(slot), path.c_str());
    return t;
}

void TokenizerConfig::validate_usage() const {
    for (int s = 0; s < 3; ++s) {
        if (!paths_[s].empty() && !used_[s])
            throw std::runtime_error(std::string("tokenizer slot '") + slot_name(static_cast<Slot>(s)) +
                                     "' does not target an active, supported text encoder; SD3 uses the "
                                     "clip-l and clip-g slots");
    }
}
