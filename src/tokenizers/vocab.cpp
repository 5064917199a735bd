/*
 * Embeds each vocabulary file whose build macro is defined into read-only data while assembling,
 * and hands out its bytes as strings. One macro governs three places that must agree: the embedded
 * block with its declaration, the loader variant, and the row in has_builtin_vocab. A build
 * without a macro still links, because the loader is then replaced by one that throws.
 */
#include "tokenizers/vocab.h"

#include <cstddef>
#include <stdexcept>

// The texts lie back to back in one read-only block, without separators or terminators.
#define SD_VOCAB_SECTION ".section .rodata.sd_vocab,\"a\",@progbits\n"
// The path must be a string literal, since it is pasted into the directive, and the assembler
// reads the file. The global label lets the C++ declaration find the bytes, while hidden
// visibility keeps it from being exported out of a shared library.
#define SD_VOCAB_BLOB(sym, path) \
    ".balign 1\n.global " #sym "\n.hidden " #sym "\n" #sym ":\n.incbin \"" path "\"\n"

// C linkage keeps the name equal to the assembler label. It has to be an array: declared as a
// pointer, the first bytes of the text would be taken for an address. The array has no known size,
// so sizeof cannot supply the length.
#define SD_VOCAB_DECLARE(sym) extern "C" const char sym[];

#ifdef SD_VOCAB_CLIP_MERGES
// The closing .previous returns to the section that was active before, so that whatever follows
// does not land among the vocabulary texts.
__asm__(SD_VOCAB_SECTION SD_VOCAB_BLOB(sd_vocab_clip_merges, SD_VOCAB_CLIP_MERGES) ".previous\n");
SD_VOCAB_DECLARE(sd_vocab_clip_merges)
#endif
#ifdef SD_VOCAB_QWEN2_MERGES
__asm__(SD_VOCAB_SECTION SD_VOCAB_BLOB(sd_vocab_qwen2_merges, SD_VOCAB_QWEN2_MERGES) ".previous\n");
SD_VOCAB_DECLARE(sd_vocab_qwen2_merges)
#endif
#ifdef SD_VOCAB_MISTRAL_MERGES
__asm__(SD_VOCAB_SECTION SD_VOCAB_BLOB(sd_vocab_mistral_merges, SD_VOCAB_MISTRAL_MERGES) ".previous\n");
SD_VOCAB_DECLARE(sd_vocab_mistral_merges)
#endif
#ifdef SD_VOCAB_MISTRAL_VOCAB
__asm__(SD_VOCAB_SECTION SD_VOCAB_BLOB(sd_vocab_mistral_vocab, SD_VOCAB_MISTRAL_VOCAB) ".previous\n");
SD_VOCAB_DECLARE(sd_vocab_mistral_vocab)
#endif
#ifdef SD_VOCAB_T5_JSON
__asm__(SD_VOCAB_SECTION SD_VOCAB_BLOB(sd_vocab_t5_json, SD_VOCAB_T5_JSON) ".previous\n");
SD_VOCAB_DECLARE(sd_vocab_t5_json)
#endif
#ifdef SD_VOCAB_UMT5_JSON
__asm__(SD_VOCAB_SECTION SD_VOCAB_BLOB(sd_vocab_umt5_json, SD_VOCAB_UMT5_JSON) ".previous\n");
SD_VOCAB_DECLARE(sd_vocab_umt5_json)
#endif
#ifdef SD_VOCAB_GEMMA_MERGES
__asm__(SD_VOCAB_SECTION SD_VOCAB_BLOB(sd_vocab_gemma_merges, SD_VOCAB_GEMMA_MERGES) ".previous\n");
SD_VOCAB_DECLARE(sd_vocab_gemma_merges)
#endif
#ifdef SD_VOCAB_GEMMA_VOCAB
__asm__(SD_VOCAB_SECTION SD_VOCAB_BLOB(sd_vocab_gemma_vocab, SD_VOCAB_GEMMA_VOCAB) ".previous\n");
SD_VOCAB_DECLARE(sd_vocab_gemma_vocab)
#endif

#ifndef SD_VOCAB_DIR_TEXT
#define SD_VOCAB_DIR_TEXT ""
#endif

namespace {

// Never returns normally; the string return type only lets the loaders use it in a return
// statement.
std::string missing(const char* family, const char* file) {
    throw std::runtime_error(std::string("the built-in ") + family +
                             " vocabulary is not part of this build (" + file +
                             " was not found in the vocabulary folder '" SD_VOCAB_DIR_TEXT
                             "' when the engine was built)");
}

}  // namespace

#ifdef SD_VOCAB_CLIP_MERGES
// The length must equal the size of the embedded file, as nothing marks its end. Too large a
// number would read on past the text, too small a one would cut it off, so exchanging a file means
// changing its number too.
std::string load_clip_merges() { return std::string(sd_vocab_clip_merges, 524619); }
#else
std::string load_clip_merges() { return missing("CLIP", "clip_merges.txt"); }
#endif
#ifdef SD_VOCAB_QWEN2_MERGES
std::string load_qwen2_merges() { return std::string(sd_vocab_qwen2_merges, 1671839); }
#else
std::string load_qwen2_merges() { return missing("Qwen2", "qwen2_merges.txt"); }
#endif
#ifdef SD_VOCAB_MISTRAL_MERGES
std::string load_mistral_merges() { return std::string(sd_vocab_mistral_merges, 3127364); }
#else
std::string load_mistral_merges() { return missing("Mistral", "mistral_merges.txt"); }
#endif
#ifdef SD_VOCAB_MISTRAL_VOCAB
// Mistral and Gemma each have two texts under separate macros, so one can be present without the
// other. Code that needs both must ask for both names.
std::string load_mistral_vocab_json() { return std::string(sd_vocab_mistral_vocab, 2734677); }
#else
std::string load_mistral_vocab_json() { return missing("Mistral", "mistral_vocab.json"); }
#endif
#ifdef SD_VOCAB_T5_JSON
std::string load_t5_tokenizer_json() { return std::string(sd_vocab_t5_json, 1455096); }
#else
std::string load_t5_tokenizer_json() { return missing("T5", "t5_tokenizer.json"); }
#endif
#ifdef SD_VOCAB_UMT5_JSON
std::string load_umt5_tokenizer_json() { return std::string(sd_vocab_umt5_json, 9147613); }
#else
std::string load_umt5_tokenizer_json() { return missing("UMT5", "umt5_tokenizer.json"); }
#endif
#ifdef SD_VOCAB_GEMMA_MERGES
std::string load_gemma_merges() { return std::string(sd_vocab_gemma_merges, 5670963); }
#else
std::string load_gemma_merges() { return missing("Gemma", "gemma_merges.txt"); }
#endif
#ifdef SD_VOCAB_GEMMA_VOCAB
std::string load_gemma_vocab_json() { return std::string(sd_vocab_gemma_vocab, 4829452); }
#else
std::string load_gemma_vocab_json() { return missing("Gemma", "gemma_vocab.json"); }
#endif

// Answers without copying a text or provoking a loader's exception. The comparison is exact, and
// the names carry no file extension.
bool has_builtin_vocab(const std::string& name) {
    struct Entry {
        const char* name;
        bool present;
    };
    // The closing row keeps the array from being empty when no macro is defined, and its false
    // flag stops it from matching any name.
    static const Entry entries[] = {
#ifdef SD_VOCAB_CLIP_MERGES
        {"clip_merges", true},
#endif
#ifdef SD_VOCAB_QWEN2_MERGES
        {"qwen2_merges", true},
#endif
#ifdef SD_VOCAB_MISTRAL_MERGES
        {"mistral_merges", true},
#endif
#ifdef SD_VOCAB_MISTRAL_VOCAB
        {"mistral_vocab", true},
#endif
#ifdef SD_VOCAB_T5_JSON
        {"t5_tokenizer", true},
#endif
#ifdef SD_VOCAB_UMT5_JSON
        {"umt5_tokenizer", true},
#endif
#ifdef SD_VOCAB_GEMMA_MERGES
        {"gemma_merges", true},
#endif
#ifdef SD_VOCAB_GEMMA_VOCAB
        {"gemma_vocab", true},
#endif
        {"", false},
    };
    for (const auto& e : entries)
        if (e.present && name == e.name) return true;
    return false;
}
