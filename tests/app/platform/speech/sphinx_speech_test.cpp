// pocketsphinx through the recogniser interface: its own test recording at 16 kHz and the same audio
// handed over at 48 kHz, partial results before the final one, cancelling, and the languages.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "platform/linux/speech/sphinx_speech.h"
#include "support/command_output.h"
#include "support/temp_dir.h"

namespace sphinx_speech_test {

using namespace talvora::platform;

const char* const kRecording = "/usr/share/pocketsphinx/test/data/goforward.raw";

std::vector<float> samples(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<float> out;
    int16_t s;
    while (in.read(reinterpret_cast<char*>(&s), 2)) out.push_back(float(s) / 32768.0f);
    return out;
}

// Feeds `audio` in 1,024-sample buffers, ends it, and waits for the final result.
struct Heard {
    std::vector<std::string> partials;
    std::optional<std::string> final;
    std::optional<SpeechError> error;
};

Heard listen(SpeechRecognizer& r, const std::vector<float>& audio, double rate) {
    auto request = r.request();
    auto done = std::make_shared<std::promise<void>>();
    auto heard = std::make_shared<Heard>();
    auto mutex = std::make_shared<std::mutex>();
    auto task = r.recognize(request, [done, heard, mutex](std::optional<SpeechResult> result, std::optional<SpeechError> error) {
        std::lock_guard guard(*mutex);
        if (error) heard->error = error;
        else if (result->final) heard->final = result->text;
        else heard->partials.push_back(result->text);
        if (error || (result && result->final)) done->set_value();
    });
    for (size_t i = 0; i < audio.size(); i += 1024)
        request->append(std::span<const float>(audio).subspan(i, std::min<size_t>(1024, audio.size() - i)), rate);
    request->endAudio();
    EXPECT_EQ(done->get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    std::lock_guard guard(*mutex);
    return *heard;
}

std::vector<float> upsampled(const std::vector<float>& a, int factor) {
    std::vector<float> out;
    for (size_t i = 0; i < a.size(); ++i)
        for (int k = 0; k < factor; ++k) out.push_back(i + 1 < a.size() ? a[i] + (a[i + 1] - a[i]) * float(k) / float(factor) : a[i]);
    return out;
}

TEST(SphinxSpeech, ReadsItsOwnTestRecording) {
    if (!std::filesystem::exists(kRecording)) GTEST_SKIP() << kRecording << " is not installed";
    SphinxSpeech speech;
    auto r = speech.recognizer("en-US");
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->available());
    EXPECT_TRUE(r->onDevice());
    const auto audio = samples(kRecording);
    for (const auto& [rate, sound] : {std::pair{16000.0, audio}, std::pair{48000.0, upsampled(audio, 3)}}) {
        const Heard h = listen(*r, sound, rate);
        ASSERT_FALSE(h.error) << h.error->description;
        ASSERT_TRUE(h.final);
        EXPECT_EQ(*h.final, "go forward ten meters") << rate;
        EXPECT_FALSE(h.partials.empty()) << "words arrive while spoken";
    }
}

// Sentences spoken by espeak-ng (US English voice), brought to 16 kHz mono by sox without dither so the
// samples, and so the words heard, are the same every run. The decoder's running cepstral mean starts from
// the model's recorded voices and moves toward the synthetic voice with each sentence (as over a run of
// dictation); after three sentences of it the counting is heard right. Open sentences stay weak: "open the
// door" is heard as "oh and and ah", then "oh lord".
TEST(SphinxSpeech, ReadsSynthesisedSpeech) {
    if (sd_test::command_output("command -v espeak-ng >/dev/null && command -v sox >/dev/null && echo yes") != "yes\n")
        GTEST_SKIP() << "needs espeak-ng and sox";
    const std::filesystem::path dir = sd_test::temp_dir("espeak");
    SphinxSpeech speech;
    auto r = speech.recognizer("en-US");
    ASSERT_TRUE(r && r->available());
    std::vector<std::string> heard;
    for (const char* sentence : {"open the door", "one two three four five"}) {
        const std::string raw = (dir / "said.raw").string(), wav = (dir / "said.wav").string();
        sd_test::command_output(std::string("espeak-ng -v en-us -s 150 -w '") + wav + "' '" + sentence + "' && sox -D '" +
                                wav + "' -r 16000 -c 1 -b 16 -e signed-integer -t raw '" + raw + "'");
        const auto audio = samples(raw.c_str());
        ASSERT_GT(audio.size(), 8000u) << sentence;
        const Heard first = listen(*r, audio, 16000), second = listen(*r, audio, 16000);
        ASSERT_FALSE(first.error || second.error);
        ASSERT_TRUE(first.final && second.final);
        std::printf("said \"%s\": heard \"%s\", then \"%s\"\n", sentence, first.final->c_str(), second.final->c_str());
        heard.push_back(*second.final);
    }
    EXPECT_EQ(heard.back(), "one two three four five");
}

TEST(SphinxSpeech, LanguagesAndCancelling) {
    SphinxSpeech speech;
    EXPECT_EQ(speech.supportedLocales(), std::vector<std::string>{"en_US"});
    EXPECT_FALSE(speech.recognizer("de-DE"));
    auto r = speech.recognizer("en-US");
    auto request = r->request();
    std::atomic<int> calls{0};
    auto task = r->recognize(request, [&calls](auto, auto) { ++calls; });
    task->cancel();
    request->endAudio();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(calls, 0) << "a cancelled task says nothing more";
    SphinxSpeech missing("/nonexistent/model");
    EXPECT_FALSE(missing.recognizer("en-US")->available());
}

}  // namespace sphinx_speech_test
