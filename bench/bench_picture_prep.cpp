// Picture preparation costs: Canny edge maps, rule-driven preprocessing, audio resampling, tiling.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "api/sd_api.h"
#include "runtime/canny.h"
#include "runtime/audio_resample.h"
#include "runtime/image_preprocessor.h"
#include "runtime/tiling.h"

namespace {

// Multiplicative hashing makes the bytes look like noise yet come out the same in every run. The
// product is 64-bit and the cast keeps bits 24 to 31: i = 1 gives 0x9E = 158, i = 2 gives 0x3C =
// 60.
std::vector<uint8_t> picture(uint32_t w, uint32_t h, uint32_t c) {
    std::vector<uint8_t> px(size_t(w) * h * c);
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>((i * 2654435761u) >> 24);
    return px;
}

void BM_Canny512(benchmark::State& state) {
    const std::vector<uint8_t> src = picture(512, 512, 3);
    for (auto _ : state) {
        // canny_edges gets a pointer to these pixels, so each iteration starts from a fresh copy
        // of src. The copy is part of the measured time.
        std::vector<uint8_t> px = src;
        canny_edges(sd_image_t{512, 512, 3, px.data()}, 0.08f, 0.08f, 0.8f, 1.0f, false);
        benchmark::DoNotOptimize(px.data());
    }
}
BENCHMARK(BM_Canny512)->Unit(benchmark::kMillisecond);

void BM_PreprocessInit1024To512(benchmark::State& state) {
    std::vector<uint8_t> px = picture(1024, 768, 3);
    // Arg(0) runs with null rules, Arg(1) with one explicit rule for the init image.
    const char* rules_text        = state.range(0) ? "target=init,filter=lanczos" : nullptr;
    for (auto _ : state) {
        // Built inside the loop, so handling the rule text is timed together with the image work.
        sd::ImagePreprocessor pre(rules_text);
        sd_img_gen_params_t p{};
        p.init_image = sd_image_t{1024, 768, 3, px.data()};
        benchmark::DoNotOptimize(pre.prepare_inputs(p, 512, 512));
    }
}
BENCHMARK(BM_PreprocessInit1024To512)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Resample48kTo16k(benchmark::State& state) {
    std::vector<float> x(48000 * 10);
    for (size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.01f * i);
    for (auto _ : state) benchmark::DoNotOptimize(sd::audio::resample_audio(x.data(), x.size(), 48000, 16000));
    // Counts input samples, 480000 per iteration, so the reported rate is input rather than output
    // samples per second.
    state.SetItemsProcessed(state.iterations() * x.size());
}
BENCHMARK(BM_Resample48kTo16k)->Unit(benchmark::kMillisecond);

void BM_Resample44kTo16k(benchmark::State& state) {
    // 16000/44100 reduces to 160/441, whereas the 48 kHz case is a plain 1/3.
    std::vector<float> x(44100 * 10);
    for (size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.01f * i);
    for (auto _ : state) benchmark::DoNotOptimize(sd::audio::resample_audio(x.data(), x.size(), 44100, 16000));
    state.SetItemsProcessed(state.iterations() * x.size());
}
BENCHMARK(BM_Resample44kTo16k)->Unit(benchmark::kMillisecond);

void BM_TilesIdentity1024(benchmark::State& state) {
    sd::Tensor<float> in({1024, 1024, 3, 1});
    for (auto _ : state) {
        // The callback returns its tile unchanged, so the time is spent on cutting, copying and
        // joining tiles.
        benchmark::DoNotOptimize(process_tiles_2d(in, 1024, 1024, 1, 256, 256, 0.25f, false, false,
                                                  [](const sd::Tensor<float>& t) { return t; }, true));
    }
}
BENCHMARK(BM_TilesIdentity1024)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
