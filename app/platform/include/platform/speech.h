// Dictation: speech recognisers by language and the microphone that feeds them.
//
// A recogniser turns one request's audio into results: partial transcriptions while audio arrives and one
// final result when it sees the utterance end or the request's audio ends; or an error. Results and
// errors arrive on any thread; a cancelled task delivers nothing more. The microphone calls its tap with
// each buffer of the first channel's samples (−1 to 1) on its own thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace talvora::platform {

struct SpeechResult {
    std::string text;
    bool final = false;
    bool utteranceEnded = false;  // the recogniser's sign that an utterance ended
};

struct SpeechError {
    std::string domain;
    int code = 0;
    std::string description;
};

class RecognitionRequest {
public:
    virtual ~RecognitionRequest() = default;
    virtual void append(std::span<const float> samples, double sampleRate) = 0;
    virtual void endAudio() = 0;
};

class RecognitionTask {
public:
    virtual ~RecognitionTask() = default;
    virtual void cancel() = 0;
};

using RecognitionHandler = std::function<void(std::optional<SpeechResult>, std::optional<SpeechError>)>;

class SpeechRecognizer {
public:
    virtual ~SpeechRecognizer() = default;
    virtual std::string locale() const = 0;
    virtual bool available() const = 0;
    virtual bool onDevice() const = 0;
    virtual std::shared_ptr<RecognitionRequest> request() = 0;
    virtual std::shared_ptr<RecognitionTask> recognize(std::shared_ptr<RecognitionRequest> request, RecognitionHandler handler) = 0;
};

class Microphone {
public:
    virtual ~Microphone() = default;
    // The input's format; 0 when there is no input.
    virtual double sampleRate() = 0;
    virtual int channels() = 0;
    // Starts capturing into `tap`; the reason when it cannot.
    virtual std::optional<std::string> start(std::function<void(std::span<const float>)> tap) = 0;
    virtual bool running() const = 0;
    virtual void stop() = 0;
    // Called (on any thread) when the audio hardware changes while capturing.
    virtual void onChange(std::function<void()> changed) = 0;
};

class Speech {
public:
    virtual ~Speech() = default;
    // A recogniser for a locale identifier such as "en-US"; nothing for a language it does not know.
    virtual std::unique_ptr<SpeechRecognizer> recognizer(const std::string& locale) = 0;
    // Locale identifiers the recognisers know, as the platform writes them (e.g. "en_US").
    virtual std::vector<std::string> supportedLocales() = 0;
    virtual std::unique_ptr<Microphone> microphone() = 0;
};

}  // namespace talvora::platform
