#include "services/speech/mic.h"

#include <algorithm>
#include <cmath>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "platform/main_queue.h"
#include "shell/base/log.h"
#include "shell/base/platform_words.h"
#include "shell/editor.h"

namespace talvora {

namespace {

platform::Speech* g_speech = nullptr;

std::chrono::milliseconds seconds(double s) { return std::chrono::milliseconds(int64_t(std::llround(s * 1000))); }

// Recogniser errors that only mean the segment ended.
bool plainEnd(const platform::SpeechError& e) {
    static constexpr int codes[] = {203, 209, 216, 301, 1110};
    return e.domain == "kAFAssistantErrorDomain" && std::find(std::begin(codes), std::end(codes), e.code) != std::end(codes);
}

}  // namespace

MicRun::MicRun(int64_t id_, std::unique_ptr<platform::SpeechRecognizer> recognizer_, std::weak_ptr<Editor> editor_,
               std::unique_ptr<platform::Microphone> microphone)
    : id(id_), recognizer(std::move(recognizer_)), editor(std::move(editor_)), engine(std::move(microphone)) {}

void MicRun::say(Dict message) {
    message["id"] = id;
    // The message is delivered while its page exists, also after the run itself has gone: the last
    // message of a run is sent as the run closes.
    platform::main_queue().post([page = editor, script = "Yusk.MIC && Yusk.MIC.got(" + toJSON(message) + ")"] {
        if (auto e = page.lock()) MicX::deliver()(*e, script);
    });
}

double MicRun::level(std::span<const float> samples) {
    if (samples.empty()) return 0;
    float sum = 0;
    for (size_t i = 0; i < samples.size(); i += 4) sum += samples[i] * samples[i];
    const size_t quarter = samples.size() >= 4 ? samples.size() / 4 : 1;
    return std::min(1.0f, std::sqrt(sum / float(quarter)) * 12.0f);
}

void MicRun::feed(std::span<const float> samples, double rate) {
    std::shared_ptr<platform::RecognitionRequest> r;
    {
        std::lock_guard guard(lock);
        r = request;
    }
    if (r) r->append(samples, rate);
}

void MicRun::begin() {
    auto r = recognizer->request();
    {
        std::lock_guard guard(lock);
        request = r;
    }
    ++seg;
    began = MicX::clock()();
    const int segment = seg;
    task = recognizer->recognize(r, [weak = weak_from_this(), segment](std::optional<platform::SpeechResult> result,
                                                                       std::optional<platform::SpeechError> error) {
        platform::main_queue().post([weak, segment, result = std::move(result), error = std::move(error)] {
            if (auto run = weak.lock()) run->onResult(segment, result, error);
        });
    });
}

void MicRun::onResult(int s, std::optional<platform::SpeechResult> result, std::optional<platform::SpeechError> error) {
    if (s != seg || !task) return;
    if (result) {
        const std::string heard = result->text;
        if (heard.empty() && !result->final) return;
        if (!heard.empty()) {
            text = heard;
            if (!ended) rearm(SILENCE);
            if (!result->final) {
                say({{"text", heard}, {"end", result->utteranceEnded}, {"seg", s}});
                return;
            }
        }
        task.reset();
        if (ended) {
            close({{"text", heard.empty() ? text : heard}, {"final", true}, {"seg", s}});
        } else {
            say({{"text", heard}, {"end", true}, {"seg", s}});
            text.clear();
            again();
        }
        return;
    }
    if (!error) return;
    task.reset();
    if (ended) {
        if (text.empty())
            close({{"text", ""}, {"final", true}, {"none", true}});
        else
            close({{"text", text}, {"final", true}, {"seg", s}});
        return;
    }
    if (!plainEnd(*error) && MicX::clock()() - began <= 3.0)
        return close({{"err", true}, {"msg", local_words("The microphone stopped: " + error->description)}});
    flush(s);
}

void MicRun::flush(int s) {
    if (!text.empty()) {
        say({{"text", text}, {"end", true}, {"seg", s}});
        text.clear();
    }
    again();
}

void MicRun::again() {
    if (MicX::clock()() - began < 1.0) {
        if (++shortRuns >= 5) return close({{"text", ""}, {"final", true}});
    } else {
        shortRuns = 0;
    }
    begin();
}

void MicRun::rearm(double s) {
    if (quiet) *quiet = true;
    quiet = std::make_shared<bool>(false);
    platform::main_queue().post_after(seconds(s), [weak = weak_from_this(), cancelled = quiet] {
        if (*cancelled) return;
        if (auto run = weak.lock()) run->finish();
    });
}

void MicRun::finish() {
    if (ended) return;
    stopSound();
    std::shared_ptr<platform::RecognitionRequest> r;
    {
        std::lock_guard guard(lock);
        r = request;
    }
    if (r) r->endAudio();
    // The run lives until this step, also when it is no longer the current one: its final message
    // still reaches the page.
    platform::main_queue().post_after(seconds(1.0), [run = shared_from_this()] {
        if (!run->task) return;
        run->task->cancel();
        run->task.reset();
        run->close({{"text", run->text}, {"final", true}, {"seg", run->seg}});
    });
}

void MicRun::stopSound() {
    ended = true;
    if (quiet) *quiet = true;
    quiet.reset();
    if (engine->running()) engine->stop();
    engine->onChange(nullptr);
}

void MicRun::close(Dict message) {
    auto self = shared_from_this();  // the run may be the current one, released below
    if (!ended) stopSound();
    say(std::move(message));
    if (MicX::run() == self) MicX::run().reset();
}

namespace MicX {

const std::vector<std::string>& wanted() {
    static const std::vector<std::string> list = {"en-US", "en-GB", "en-AE", "en-SA", "en-IN", "en-AU", "ar-SA", "fr-FR",
                                                  "de-DE", "es-ES", "it-IT", "tr-TR", "ru-RU", "hi-IN", "zh-CN", "pt-BR"};
    return list;
}

void use(platform::Speech* speech) { g_speech = speech; }

std::function<double()>& clock() {
    static std::function<double()> f = [] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
    return f;
}

std::function<void()>& openSettings() {
    static std::function<void()> f = [] {};
    return f;
}

std::function<void(Editor&, const std::string&)>& deliver() {
    static std::function<void(Editor&, const std::string&)> f = [](Editor& e, const std::string& script) { e.js(script); };
    return f;
}

std::shared_ptr<MicRun>& run() {
    static std::shared_ptr<MicRun> current;
    return current;
}

Dict fail(const std::string& message, bool settings) {
    return {{"ok", false}, {"msg", local_words(message)}, {"settings", settings}};
}

namespace {

void listen(int64_t id, std::unique_ptr<platform::SpeechRecognizer> recognizer, Editor& editor, const Reply& reply) {
    auto mic = g_speech->microphone();
    if (!mic || mic->sampleRate() <= 0 || mic->channels() == 0) return reply(fail("No microphone found on this Mac", false));
    auto r = std::make_shared<MicRun>(id, std::move(recognizer), editor.weak_from_this(), std::move(mic));
    const double rate = r->engine->sampleRate();
    r->engine->onChange([weak = std::weak_ptr<MicRun>(r)] {
        platform::main_queue().post([weak] {
            if (auto run = weak.lock()) run->finish();
        });
    });
    r->begin();
    const auto failure = r->engine->start([weak = std::weak_ptr<MicRun>(r), rate](std::span<const float> samples) {
        auto run = weak.lock();
        if (!run || run->ended) return;
        run->feed(samples, rate);
        const double now = clock()();
        if (now - run->lastLevel > 0.1) {
            run->lastLevel = now;
            run->say({{"level", MicRun::level(samples)}});
        }
    });
    if (failure) {
        if (r->task) r->task->cancel();
        r->task.reset();
        r->stopSound();
        return reply(fail("The microphone could not be started: " + *failure, false));
    }
    run() = r;
    r->rearm(MicRun::NOTHING);
    const bool onDevice = r->recognizer->onDevice();
    Log::w(local_words("microphone: listening (" + r->recognizer->locale() + ", " +
                       (onDevice ? "on this Mac" : "an online service") + ")"));
    reply(Dict{{"ok", true}, {"onDevice", onDevice}});
    r->say({{"state", "on"}});
}

}  // namespace

void start(const Dict& args, Reply reply, Editor& editor) {
    const auto idAt = args.find("id");
    const int64_t id = idAt != args.end() && idAt->is_number_integer() ? idAt->get<int64_t>() : 0;
    const auto langAt = args.find("lang");
    const std::string lang = langAt != args.end() && langAt->is_string() ? langAt->get<std::string>() : "en-US";
    if (auto current = run()) {
        current->finish();
        run().reset();
    }
    auto recognizer = g_speech ? g_speech->recognizer(lang) : nullptr;
    if (!recognizer)
        return reply(fail("macOS does not recognise speech in that language (" + lang +
                              ") - right-click the microphone to pick another",
                          false));
    if (!recognizer->available())
        return reply(fail(std::string("Speech recognition is not available right now") +
                              (recognizer->onDevice() ? "" : " - this language needs the internet"),
                          false));
    // The desktop asks no permission for speech recognition or the microphone.
    listen(id, std::move(recognizer), editor, reply);
}

Dict langs() {
    std::vector<std::string> supported;
    if (g_speech)
        for (std::string l : g_speech->supportedLocales()) {
            std::replace(l.begin(), l.end(), '_', '-');
            supported.push_back(l);
        }
    Dict list = Dict::array();
    for (const auto& id : wanted()) {
        if (std::find(supported.begin(), supported.end(), id) == supported.end()) continue;
        icu::UnicodeString shown;
        icu::Locale(id.c_str()).getDisplayName(icu::Locale("en"), shown);
        std::string name;
        shown.toUTF8String(name);
        auto r = g_speech->recognizer(id);
        list.push_back({{"id", id}, {"name", name.empty() ? id : name}, {"onDevice", r && r->onDevice()}});
    }
    return {{"ok", true}, {"langs", list}};
}

HandlerTable handlers() {
    return {
        {"mic.start", [](const Dict& args, Reply reply, Editor& editor) { start(args, std::move(reply), editor); }},
        {"mic.stop",
         [](const Dict&, Reply reply, Editor&) {
             if (auto current = run()) current->finish();
             reply(Dict{{"ok", true}});
         }},
        {"mic.langs", [](const Dict&, Reply reply, Editor&) { reply(langs()); }},
        {"mic.settings",
         [](const Dict&, Reply reply, Editor&) {
             openSettings()();
             reply(Dict{{"ok", true}});
         }},
    };
}

}  // namespace MicX

}  // namespace talvora
