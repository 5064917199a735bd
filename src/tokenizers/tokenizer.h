// Tokenizer: the abstract base of every tokenizer. Holds the special tokens, the four well-known
// tokens and the padding flags, and implements what all tokenizers share: splitting at special
// tokens, encoding with optional padding (tokenize), shaping an id sequence with BOS, EOS, padding
// and chunking (pad_tokens) and turning ids back into text (decode).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Receives a special token or one pre-tokenized word (modifiable) and the ids built so far.
// True: the callback appended whatever ids stand for the text. False: the tokenizer encodes the
// (possibly rewritten) text itself.
using TokenCallback = std::function<bool(std::string&, std::vector<int32_t>&)>;

// The pieces of `text` in order, each a plain run or one occurrence of a special token. The
// earliest occurrence wins, then the longer token, then the earlier list entry.
std::vector<std::string> split_with_special_tokens(const std::string& text,
                                                   const std::vector<std::string>& specials);

class Tokenizer {
public:
    std::vector<std::string> special_tokens;
    bool add_bos              = false;
    bool add_eos              = false;
    bool pad_left             = false;
    bool normalize_whole_text = false;
    std::string end_of_word_suffix;
    std::string unk_token, bos_token, eos_token, pad_token;
    int32_t unk_token_id = 0;
    int32_t bos_token_id = 0;
    int32_t eos_token_id = 0;
    int32_t pad_token_id = 0;

    virtual std::string decode_token(int32_t id) const = 0;
    virtual std::string normalize(const std::string& text) const { return text; }
    virtual ~Tokenizer() = default;
    virtual void add_special_token(const std::string& text) { special_tokens.push_back(text); }
    // Replaces `ids` with those of `text`; false (with the reason in *error) on failure.
    virtual bool encode(const std::string& text, std::vector<int32_t>& ids,
                        const TokenCallback& callback = {}, std::string* error = nullptr) = 0;
    // Concatenates the token texts of all ids but BOS, EOS and padding; "</w>"-style suffixes
    // become spaces, " ," becomes ",", surrounding white space is removed.
    virtual bool decode(const std::vector<int32_t>& ids, std::string& out,
                        std::string* error = nullptr);

    bool is_special_token(const std::string& text) const;

    // encode, then (on success, when `padding`) pad_tokens; on failure `ids` is emptied.
    bool tokenize(const std::string& text, std::vector<int32_t>& ids,
                  const TokenCallback& callback = {}, bool padding = false, size_t min_length = 0,
                  size_t max_length = 0, bool split_into_chunks = false,
                  std::string* error = nullptr);

    // Brings the sequence to its final shape: BOS/EOS framing, padding to min_length, chunking
    // into min_length-long sequences or truncation to max_length (0 = no maximum). Weights and
    // mask, when given, receive the matching values; mismatched weights change nothing.
    void pad_tokens(std::vector<int32_t>& tokens, std::vector<float>* weights,
                    std::vector<float>* attention_mask, size_t min_length, size_t max_length,
                    bool split_into_chunks) const;
};
