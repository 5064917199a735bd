// Hostile input: random bytes into every encoder and mutated tokenizer.json files into the
// reader. Nothing may crash; every failure is a false result or an exception with a message.
#include "support/temp_dir.h"
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "tokenizers/clip_tokenizer.h"
#include "tokenizers/hf_tokenizer.h"
#include "tokenizers/qwen2_tokenizer.h"
#include "tokenizers/t5_unigram_tokenizer.h"
#include "tokenizers/vocab.h"

namespace {

// Joins 0 to 23 draws into one prompt. About one draw in four is a raw byte, so the text is often
// invalid UTF-8; the others come from the list, which mixes special tokens, whitespace and
// multi-byte characters. An empty prompt is possible too.
std::string random_text(std::mt19937& rng) {
    static const char* pieces[] = {"a", " ", "  ", "\t", "\n", "<|endoftext|>", "</s>", "\xC3\xA9",
                                   "\xF0\x9F\x98\x80", "'s", "1", ",", "<x>", "\xE2\x96\x81"};
    std::string s;
    const int n = static_cast<int>(rng() % 24);
    for (int i = 0; i < n; ++i) {
        if (rng() % 4 == 0)
            s.push_back(static_cast<char>(rng() % 256));
        else
            s += pieces[rng() % (sizeof(pieces) / sizeof(pieces[0]))];
    }
    return s;
}

// Checks the encode contract on 300 prompts: a failure must leave ids empty and give a message.
// The generator is taken by reference, so successive calls carry on with the same random stream.
void hammer(Tokenizer& t, std::mt19937& rng) {
    for (int i = 0; i < 300; ++i) {
        const std::string text = random_text(rng);
        std::vector<int32_t> ids;
        std::string err;
        const bool ok = t.encode(text, ids, {}, &err);
        if (!ok) {
            EXPECT_TRUE(ids.empty());
            EXPECT_FALSE(err.empty());
        } else {
            std::string out;
            // The result is ignored, since here the call only has to return. An exception would
            // leave hammer and reach the calling test.
            t.decode(ids, out, &err);
        }
    }
}

TEST(Robustness, RandomPromptsIntoBuiltinTokenizers) {
    // The fixed seed gives the same prompts on each run of a given build. The tokenizers share the
    // stream, so a vocabulary that is not embedded changes the prompts the later ones get.
    std::mt19937 rng(1234);
    if (has_builtin_vocab("clip_merges")) {
        CLIPTokenizer clip;
        hammer(clip, rng);
    }
    if (has_builtin_vocab("qwen2_merges")) {
        Qwen2Tokenizer qwen;
        hammer(qwen, rng);
    }
    if (has_builtin_vocab("t5_tokenizer")) {
        T5UniGramTokenizer t5(false);
        hammer(t5, rng);
    }
}

TEST(Robustness, MutatedTokenizerJsonFiles) {
    const std::string base = R"({"version":"1.0","added_tokens":[{"id":7,"content":"<x>","special":true}],
      "normalizer":{"type":"Sequence","normalizers":[{"type":"NFC"},{"type":"Lowercase"}]},
      "pre_tokenizer":{"type":"Sequence","pretokenizers":[{"type":"Split","pattern":{"Regex":"\\s+"},"behavior":"MergedWithNext"},{"type":"ByteLevel"}]},
      "decoder":{"type":"Sequence","decoders":[{"type":"ByteLevel"},{"type":"ByteFallback"},{"type":"Fuse"}]},
      "post_processor":{"type":"RobertaProcessing","cls":["a",1],"sep":["b",2]},
      "model":{"type":"BPE","unk_token":"<unk>","vocab":{"<unk>":0,"a":1,"b":2,"ab":3,"\u0120":4,"\u0120a":5,"<0x41>":6},
               "merges":["a b",["\u0120","a"]],"byte_fallback":true,"fuse_unk":true}})";
    auto dir = sd_test::temp_dir("sd_tokenizer_robustness");
    const std::string path = (dir / "m.json").string();
    std::mt19937 rng(99);
    int loaded = 0;
    for (int i = 0; i < 400; ++i) {
        std::string doc = base;
        // Each round makes one to three edits, but the i > 0 test in the loop below leaves round 0
        // with the unedited document.
        const int edits = 1 + static_cast<int>(rng() % 3);
        for (int e = 0; e < edits && i > 0; ++e) {
            // The modulus cannot be zero: three edits remove at most 12 characters from a document
            // of several hundred.
            const size_t at = rng() % doc.size();
            switch (rng() % 3) {
                // erase stops at the end of the string, so a count running past it is harmless.
                case 0: doc.erase(at, 1 + rng() % 4); break;
                // The literal holds 14 characters, so index 14 picks its terminating zero and
                // inserts a NUL byte.
                case 1: doc.insert(at, 1, "{}[]\",:0-9ab\\ "[rng() % 15]); break;
                default: doc[at] = static_cast<char>(rng() % 128); break;
            }
        }
        std::ofstream(path, std::ios::binary | std::ios::trunc) << doc;
        try {
            HFTokenizer t(path);
            ++loaded;
            // Seeding from the round number keeps the prompts of a round independent of how many
            // earlier files loaded, and leaves the mutation stream in rng undisturbed.
            std::mt19937 r2(static_cast<unsigned>(i));
            hammer(t, r2);
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()), "");
        }
    }
    // Without this the test would also pass if the reader refused every file and hammer never ran.
    EXPECT_GT(loaded, 0);
}

}  // namespace
