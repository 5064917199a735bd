// Dictation for the page: the commands "mic.start", "mic.stop", "mic.langs" and "mic.settings" (the
// feature table `MicX::handlers`) and one listening run at a time. A run feeds the microphone into one
// recognition segment after another, ends by itself after a pause (12 s before anything is heard, 8 s
// after the last words), when the page stops it or when the audio hardware changes, and tells its page
// everything through `Yusk.MIC.got`. Everything but the microphone's tap runs on the main queue.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/speech.h"
#include "shell/base/reply.h"
#include "shell/bridge.h"

namespace talvora {

class MicRun : public std::enable_shared_from_this<MicRun> {
public:
    static constexpr double SILENCE = 8.0;
    static constexpr double NOTHING = 12.0;

    MicRun(int64_t id, std::unique_ptr<platform::SpeechRecognizer> recognizer, std::weak_ptr<Editor> editor,
           std::unique_ptr<platform::Microphone> microphone);

    void say(Dict message);
    void feed(std::span<const float> samples, double sampleRate);
    void begin();
    void rearm(double seconds);
    void again();
    void finish();
    void stopSound();
    void close(Dict message);
    void onResult(int segment, std::optional<platform::SpeechResult> result, std::optional<platform::SpeechError> error);
    // The level of one buffer of samples, 0 to 1.
    static double level(std::span<const float> samples);

    const int64_t id;
    const std::unique_ptr<platform::SpeechRecognizer> recognizer;
    const std::weak_ptr<Editor> editor;
    const std::unique_ptr<platform::Microphone> engine;
    std::shared_ptr<platform::RecognitionTask> task;
    std::string text;
    std::atomic<bool> ended{false};
    std::atomic<double> lastLevel{0};
    std::shared_ptr<bool> quiet;  // the pending silence timer's cancel flag
    std::shared_ptr<platform::RecognitionRequest> request;  // guarded by lock
    std::mutex lock;
    int seg = 0;
    double began = 0;
    int shortRuns = 0;

private:
    void flush(int segment);
};

namespace MicX {

// The languages offered for dictation, in this order.
const std::vector<std::string>& wanted();

// The recognisers and the microphone (none: "mic.start" finds no recogniser).
void use(platform::Speech* speech);
// Seconds on a steady clock; tests replace it.
std::function<double()>& clock();
// Opens the system's sound input settings.
std::function<void()>& openSettings();
// Where page messages go; the default calls the editor's page.
std::function<void(Editor&, const std::string& script)>& deliver();

// The current run, if any (main thread).
std::shared_ptr<MicRun>& run();

Dict fail(const std::string& message, bool settings);
void start(const Dict& args, Reply reply, Editor& editor);
Dict langs();

HandlerTable handlers();

}  // namespace MicX

}  // namespace talvora
