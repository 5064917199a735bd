// Tokenizer throughput on a 10,000-word text (CLIP, Qwen2, T5) and construction time of each
// built-in tokenizer.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "tokenizers/clip_tokenizer.h"
#include "tokenizers/gemma_tokenizer.h"
#include "tokenizers/mistral_tokenizer.h"
#include "tokenizers/qwen2_tokenizer.h"
#include "tokenizers/t5_unigram_tokenizer.h"
#include "tokenizers/vocab.h"

namespace {

// 10,000 words of prompt-like English with punctuation and numbers.
std::string ten_thousand_words() {
    static const char* words[] = {"a", "photo", "of", "the", "beautiful", "mountain", "landscape,",
                                  "highly", "detailed", "masterpiece", "sunset", "over", "river", "(best",
                                  "quality:1.2)", "with", "2", "cats", "and", "dog's", "toys", "cinematic",
                                  "lighting.", "octane", "render", "8k", "wallpaper", "trending", "on",
                                  "artstation"};
    std::string text;
    for (int i = 0; i < 10000; ++i) {
        if (i) text += ' ';
        // The factor 7 shares no divisor with the 30 entries, so 30 steps of it would visit every
        // word once and then repeat; i / 13 shifts the walk by one every 13 words. Word 12 takes
        // index 84 % 30 = 24, and word 13 takes (91 + 1) % 30 = 2 instead of 1. The sequence as a
        // whole repeats after 390 words.
        text += words[(i * 7 + i / 13) % (sizeof(words) / sizeof(words[0]))];
    }
    return text;
}

// The caller constructs tok and the text is built before the loop, so neither cost enters the
// measured time.
template <class T>
void encode_words(benchmark::State& state, T& tok) {
    const std::string text = ten_thousand_words();
    std::vector<int32_t> ids;
    size_t tokens = 0;
    for (auto _ : state) {
        tok.encode(text, ids);
        // Adds the size of ids after each call, so the token rate holds only while encode replaces
        // the vector's contents rather than appending to them.
        tokens += ids.size();
        // Makes the result count as used, so the optimiser can't drop the encoding.
        benchmark::DoNotOptimize(ids.data());
    }
    state.counters["tokens/s"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
    // kIsRate divides the total by the measured time. The 10000.0 has to match the loop bound in
    // ten_thousand_words; 50 iterations count as 500,000 words.
    state.counters["words/s"] =
        benchmark::Counter(10000.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_EncodeCLIP(benchmark::State& state) {
    // Checked before the tokenizer is built, so a build without this vocabulary reports a skipped
    // benchmark and the remaining ones still run.
    if (!has_builtin_vocab("clip_merges")) return state.SkipWithError("CLIP vocabulary not embedded");
    CLIPTokenizer tok;
    encode_words(state, tok);
}
void BM_EncodeQwen2(benchmark::State& state) {
    if (!has_builtin_vocab("qwen2_merges")) return state.SkipWithError("Qwen2 vocabulary not embedded");
    Qwen2Tokenizer tok;
    encode_words(state, tok);
}
void BM_EncodeT5(benchmark::State& state) {
    if (!has_builtin_vocab("t5_tokenizer")) return state.SkipWithError("T5 vocabulary not embedded");
    T5UniGramTokenizer tok(false);
    encode_words(state, tok);
}

// Gemma has no pre-tokenizer: a whole prompt between special tokens is one word.
void BM_EncodeGemmaPrompt(benchmark::State& state) {
    if (!has_builtin_vocab("gemma_vocab")) return state.SkipWithError("Gemma vocabulary not embedded");
    GemmaTokenizer tok;
    // state.range(0) is the prompt length in bytes, not words, so the cut may fall inside a word.
    std::string text = ten_thousand_words().substr(0, static_cast<size_t>(state.range(0)));
    std::vector<int32_t> ids;
    for (auto _ : state) {
        tok.encode(text, ids);
        benchmark::DoNotOptimize(ids.data());
    }
    // A plain count from the last iteration, not a rate; each iteration encodes the same text.
    state.counters["tokens"] = static_cast<double>(ids.size());
}

template <class T>
void construct(benchmark::State& state, const char* vocab) {
    if (!has_builtin_vocab(vocab)) return state.SkipWithError("vocabulary not embedded");
    for (auto _ : state) {
        // t is destroyed at the end of each iteration, so the reported time covers the destructor
        // and the heap allocation as well as the constructor. T needs a default constructor.
        auto t = std::make_unique<T>();
        benchmark::DoNotOptimize(t.get());
    }
}

void BM_ConstructCLIP(benchmark::State& s) { construct<CLIPTokenizer>(s, "clip_merges"); }
void BM_ConstructQwen2(benchmark::State& s) { construct<Qwen2Tokenizer>(s, "qwen2_merges"); }
// Gated on the same vocabulary name as the Qwen2 benchmark.
void BM_ConstructSenseNova(benchmark::State& s) { construct<SenseNovaU1Tokenizer>(s, "qwen2_merges"); }
void BM_ConstructMistral(benchmark::State& s) { construct<MistralTokenizer>(s, "mistral_vocab"); }
void BM_ConstructGemma(benchmark::State& s) { construct<GemmaTokenizer>(s, "gemma_vocab"); }
void BM_ConstructT5(benchmark::State& s) { construct<T5UniGramTokenizer>(s, "t5_tokenizer"); }

}  // namespace

BENCHMARK(BM_EncodeCLIP)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeQwen2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeT5)->Unit(benchmark::kMillisecond);
// Registers two runs, which state.range(0) sees as 300 and 2000.
BENCHMARK(BM_EncodeGemmaPrompt)->Arg(300)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConstructCLIP)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConstructQwen2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConstructSenseNova)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConstructMistral)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConstructGemma)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConstructT5)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
