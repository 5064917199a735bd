// Dictation on Linux: pocketsphinx with its US English model (the only language Debian ships), fed at
// 16 kHz, and the microphone through PulseAudio (16 kHz mono float capture from the default source).
// A segment's final result comes when pocketsphinx's voice detector sees speech end, or when the audio
// ends. PulseAudio's simple capture reports no hardware changes, so a run ends only by its timers or the
// page. Decoders take a second to load: finished ones are kept for the next segment.
#pragma once

#include <filesystem>
#include <memory>

#include "platform/speech.h"

namespace talvora::platform {

class SphinxSpeech final : public Speech {
public:
    explicit SphinxSpeech(std::filesystem::path model = "/usr/share/pocketsphinx/model/en-us");
    ~SphinxSpeech() override;
    std::unique_ptr<SpeechRecognizer> recognizer(const std::string& locale) override;
    std::vector<std::string> supportedLocales() override;
    std::unique_ptr<Microphone> microphone() override;

    struct Pool;

private:
    std::shared_ptr<Pool> pool_;
};

}  // namespace talvora::platform
