// The built-in vocabularies of the tokenizers, embedded in the executable. Each loader returns a
// fresh copy of its text (exact bytes, no terminator); a text that this build does not carry makes
// its loader throw std::runtime_error saying so.
#pragma once

#include <string>

std::string load_clip_merges();         // 524,619 bytes: header line + 48,894 rules
std::string load_qwen2_merges();        // 1,671,839 bytes: 151,387 rules
std::string load_mistral_merges();      // 3,127,364 bytes: 269,443 rules
std::string load_mistral_vocab_json();  // 2,734,677 bytes: 131,072 members
std::string load_t5_tokenizer_json();   // 1,455,096 bytes: Unigram, 32,100 pieces
std::string load_umt5_tokenizer_json(); // 9,147,613 bytes: Unigram, 256,300 pieces
std::string load_gemma_merges();        // 5,670,963 bytes: 514,906 lines, last without LF
std::string load_gemma_vocab_json();    // 4,829,452 bytes: 262,144 members

// True when the build embedded the named text ("clip_merges", "qwen2_merges", "mistral_merges",
// "mistral_vocab", "t5_tokenizer", "umt5_tokenizer", "gemma_merges", "gemma_vocab").
bool has_builtin_vocab(const std::string& name);
