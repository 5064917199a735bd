/*
 * Turns speech into text with PocketSphinx and records from PulseAudio. Samples passed to a
 * request are resampled and queued; a thread started by recognize takes them off the queue, feeds
 * a decoder and reports partial and final text through the handler. Decoders are costly to load,
 * so they are kept in a pool shared by the recognisers and their threads. The microphone has its
 * own reader thread and hands buffers to the tap given to start.
 */
#include "platform/linux/speech/sphinx_speech.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <pocketsphinx.h>
#include <pulse/error.h>
#include <pulse/simple.h>

namespace talvora::platform {

namespace {

constexpr double kRate = 16000;

}  // namespace

// Loaded decoders waiting for their next segment.
struct SphinxSpeech::Pool {
    std::filesystem::path model;
    std::mutex mutex;
    std::vector<ps_decoder_t*> idle;

    ~Pool() {
        for (auto* d : idle) ps_free(d);
    }
    // Reuses an idle decoder or loads a new one, null on failure. Loading happens outside the lock
    // so that other threads can take and give meanwhile. The taker owns the decoder until give;
    // the destructor frees just the idle ones.
    ps_decoder_t* take() {
        {
            std::lock_guard guard(mutex);
            if (!idle.empty()) {
                ps_decoder_t* d = idle.back();
                idle.pop_back();
                return d;
            }
        }
        const std::string hmm = (model / "en-us").string(), lm = (model / "en-us.lm.bin").string(),
                          dict = (model / "cmudict-en-us.dict").string();
        cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict",
                                       dict.c_str(), "-logfn", "/dev/null", nullptr);
        if (!config) return nullptr;
        ps_decoder_t* d = ps_init(config);
        cmd_ln_free_r(config);
        return d;
    }
    void give(ps_decoder_t* d) {
        std::lock_guard guard(mutex);
        idle.push_back(d);
    }
};

namespace {

// Audio of one segment, resampled to 16 kHz 16-bit as it arrives.
class SphinxRequest final : public RecognitionRequest {
public:
    void append(std::span<const float> samples, double rate) override {
        std::vector<int16_t> out;
        if (rate <= 0) return;
        const double step = rate / kRate;
        std::lock_guard guard(mutex_);
        // Steps through the input with linear interpolation and carries the remainder over to the
        // next buffer. At 48 kHz the step is 3: 1,024 samples are read at 0, 3, ... 1023, the
        // position ends at 1026, and the next buffer starts at 2. The small tolerance keeps a
        // position that rounding left just short of the end from giving an extra sample.
        for (; position_ < double(samples.size()) - 1e-9; position_ += step) {
            const size_t i = size_t(position_);
            const double t = position_ - double(i);
            const float a = samples[i], b = i + 1 < samples.size() ? samples[i + 1] : a;
            const double v = std::clamp((a + (b - a) * t) * 32767.0, -32768.0, 32767.0);
            out.push_back(int16_t(std::lround(v)));
        }
        position_ -= double(samples.size());
        chunks_.push_back(std::move(out));
        cv_.notify_all();
    }
    void endAudio() override {
        std::lock_guard guard(mutex_);
        ended_ = true;
        cv_.notify_all();
    }
    // The next chunk; nothing once the audio has ended (or the task was cancelled) and all was read.
    std::optional<std::vector<int16_t>> next(const std::atomic<bool>& cancelled) {
        // Cancelling does not take this mutex, so its wake-up can fall between the check and the
        // wait; the timeout limits that delay to 200 ms. Chunks queued before the end are still
        // handed out.
        std::unique_lock guard(mutex_);
        while (chunks_.empty() && !ended_ && !cancelled) cv_.wait_for(guard, std::chrono::milliseconds(200));
        if (chunks_.empty()) return std::nullopt;
        auto c = std::move(chunks_.front());
        chunks_.pop_front();
        return c;
    }
    void wake() { cv_.notify_all(); }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::vector<int16_t>> chunks_;
    bool ended_ = false;
    double position_ = 0;
};

class SphinxTask final : public RecognitionTask {
public:
    std::atomic<bool> cancelled{false};
    std::shared_ptr<SphinxRequest> request;
    void cancel() override {
        // Set before waking, so the waiting thread sees it when it checks again.
        cancelled = true;
        if (request) request->wake();
    }
};

class SphinxRecognizer final : public SpeechRecognizer {
public:
    explicit SphinxRecognizer(std::shared_ptr<SphinxSpeech::Pool> pool) : pool_(std::move(pool)) {}
    std::string locale() const override { return "en-US"; }
    bool available() const override { return std::filesystem::exists(pool_->model / "en-us.lm.bin"); }
    bool onDevice() const override { return true; }
    std::shared_ptr<RecognitionRequest> request() override { return std::make_shared<SphinxRequest>(); }

    std::shared_ptr<RecognitionTask> recognize(std::shared_ptr<RecognitionRequest> r, RecognitionHandler handler) override {
        auto task = std::make_shared<SphinxTask>();
        task->request = std::dynamic_pointer_cast<SphinxRequest>(r);
        // The thread shares ownership of the task and the pool and does not touch the recogniser,
        // which may be gone before it ends. The handler is called on this thread.
        std::thread([task, pool = pool_, handler = std::move(handler)] {
            auto* request = task->request.get();
            if (!request) return handler(std::nullopt, SpeechError{"pocketsphinx", 2, "the request is not one of this recogniser"});
            ps_decoder_t* ps = pool->take();
            if (!ps) return handler(std::nullopt, SpeechError{"pocketsphinx", 1, "the English speech model could not be loaded"});
            ps_start_utt(ps);
            bool spoke = false;
            std::string partial;
            while (!task->cancelled) {
                const auto chunk = request->next(task->cancelled);
                if (!chunk || task->cancelled) break;
                ps_process_raw(ps, chunk->data(), chunk->size(), FALSE, FALSE);
                const bool inSpeech = ps_get_in_speech(ps);
                // Stays set, so silence before the first word does not end the segment; only
                // silence after speech does.
                if (inSpeech) spoke = true;
                if (const char* hyp = ps_get_hyp(ps, nullptr); hyp && partial != hyp && *hyp) {
                    partial = hyp;
                    handler(SpeechResult{partial, false, false}, std::nullopt);
                }
                if (spoke && !inSpeech) break;  // the utterance ended
            }
            // Done after a cancel too, so the decoder goes back to the pool ready for another
            // utterance. The text is copied before that, because `hyp` belongs to the decoder.
            ps_end_utt(ps);
            const char* hyp = ps_get_hyp(ps, nullptr);
            const std::string text = hyp ? hyp : "";
            pool->give(ps);
            if (!task->cancelled) handler(SpeechResult{text, true, true}, std::nullopt);
        }).detach();
        return task;
    }

private:
    std::shared_ptr<SphinxSpeech::Pool> pool_;
};

// The default PulseAudio source, 16 kHz mono float, read in 1,024-frame buffers.
class PulseMicrophone final : public Microphone {
public:
    PulseMicrophone() {
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, uint32_t(kRate), 1};
        int error = 0;
        stream_ = pa_simple_new(nullptr, "TALVORA", PA_STREAM_RECORD, nullptr, "dictation", &spec, nullptr, nullptr, &error);
        // Without a stream, rate and channels read as 0 and start returns this reason.
        if (!stream_) reason_ = pa_strerror(error);
    }
    ~PulseMicrophone() override {
        // The reader has to be joined before the stream it reads from is freed.
        stop();
        if (stream_) pa_simple_free(stream_);
    }
    double sampleRate() override { return stream_ ? kRate : 0; }
    int channels() override { return stream_ ? 1 : 0; }
    std::optional<std::string> start(std::function<void(std::span<const float>)> tap) override {
        if (!stream_) return reason_;
        // Set before the thread starts, or its loop could end at once.
        running_ = true;
        // Call stop before starting again, even after a read error: assigning over a joinable
        // thread ends the program. The tap runs on this thread and must not call stop, which would
        // join itself.
        reader_ = std::thread([this, tap = std::move(tap)] {
            std::vector<float> buffer(1024);
            while (running_) {
                int error = 0;
                if (pa_simple_read(stream_, buffer.data(), buffer.size() * sizeof(float), &error) < 0) break;
                tap(buffer);
            }
            // Lets running() show that a read error ended the recording.
            running_ = false;
        });
        return std::nullopt;
    }
    bool running() const override { return running_; }
    void stop() override {
        running_ = false;
        // Waits for the read under way, about 64 ms of audio (1,024 frames at 16 kHz). The check
        // allows stop before start and repeated calls.
        if (reader_.joinable()) reader_.join();
    }
    void onChange(std::function<void()>) override {}

private:
    pa_simple* stream_ = nullptr;
    std::string reason_;
    std::atomic<bool> running_{false};
    std::thread reader_;
};

}  // namespace

SphinxSpeech::SphinxSpeech(std::filesystem::path model) : pool_(std::make_shared<Pool>()) { pool_->model = std::move(model); }
SphinxSpeech::~SphinxSpeech() = default;

std::unique_ptr<SpeechRecognizer> SphinxSpeech::recognizer(const std::string& locale) {
    // Both spellings are accepted, as supportedLocales reports "en_US" and the recogniser "en-US".
    // Other locales give null.
    if (locale != "en-US" && locale != "en_US") return nullptr;
    return std::make_unique<SphinxRecognizer>(pool_);
}

std::vector<std::string> SphinxSpeech::supportedLocales() { return {"en_US"}; }

std::unique_ptr<Microphone> SphinxSpeech::microphone() { return std::make_unique<PulseMicrophone>(); }

}  // namespace talvora::platform
