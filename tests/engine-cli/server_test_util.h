// A job server driven by a stand-in engine library: contexts and upscalers that are plain records,
// generations that report progress like the sampling loop and return a small picture, and gates
// that hold a load or a generation until the test opens them. Events are collected as lines.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine_config.h"
#include "job_server.h"
#include "pictures.h"
#include "support/temp_dir.h"

namespace server_test {

// A one-shot gate: wait() blocks until open().
class Gate {
public:
    // The flag is set under the mutex and stays set, so a wait() that comes later returns at once
    // and a second open() changes nothing.
    void open() {
        std::lock_guard<std::mutex> lock(m_);
        open_ = true;
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(m_);
        // The predicate covers both a spurious wakeup and an open() that ran before this wait.
        cv_.wait(lock, [&] { return open_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Handed to the server as an `sd_ctx_t*` by reinterpret_cast; the callbacks below that look inside
// cast it back first.
struct FakeContext {
    std::string model;
};

// The switches of one context the server asked for.
struct SeenContext {
    std::string model;
    bool diffusion_flash_attn = false, use_mmap = false, eager_load = false, bf16_products = false;
    // Lets a test compare a whole record of switches at once.
    bool operator==(const SeenContext&) const = default;
};

struct FakeUpscaler {
    std::string model;
    int scale = 4;
};

// What the stand-in library saw of one request (copied, since the job's memory goes with the call).
struct SeenRequest {
    std::string prompt, negative, ref_args, lora_path;
    uint32_t lora_count = 0;
    float lora_mul      = 0;
    int width = 0, height = 0, steps = 0, batch = 0, ref_count = 0;
    uint32_t init_channels = 0, mask_channels = 0;
    bool has_init = false, has_mask = false, tiling = false;
    float strength = 0, cfg = 0, flow_shift = 0;
    int64_t seed = 0;
    sample_method_t sampler{};
    scheduler_t scheduler{};
};

// State shared between the test and the library callbacks. The callbacks take `m` while they
// record contexts, cancels, requests and upscalers. They hold this object by reference, so it must
// outlive the server.
struct FakeLibrary {
    // Null until Harness has built the server. progress() dereferences it, so it must be set
    // before a load or generation runs.
    JobServer* server = nullptr;
    std::mutex m;
    int contexts_made = 0, contexts_freed = 0, upscalers_made = 0, upscalers_freed = 0;
    std::vector<std::string> freed_contexts, freed_upscalers;
    std::vector<SeenContext> context_params;  // one per context asked for, in order
    std::vector<int> cancels;
    std::vector<SeenRequest> requests;
    int passes = 1;                        // sampling passes per generation
    std::string last_error;                // the reason of the last failed generation
    std::shared_ptr<Gate> load_gate;       // held loads wait on it
    std::shared_ptr<Gate> generate_gate;   // held generations wait on it (a cancel opens it)
    // Opened by a generation once its request is recorded; a test can wait on it to know the
    // generation has begun.
    std::shared_ptr<Gate> generate_entered;
    std::shared_ptr<Gate> stuck_gate;      // held generations wait on it too (a cancel does not open it)
    int64_t free_memory = -1;              // what a job may use (negative: unknown)

    void progress(int step, int steps, float s) { server->progress(step, steps, s); }
};

// Binds the callbacks to `fake`. Behaviour is chosen by substrings of the model path ("held",
// "broken", "failing", "x2", "norefs", "tworefs") and by the exact prompts "fail" and "no pixels".
inline EngineLibrary make_library(FakeLibrary& fake) {
    EngineLibrary lib;
    lib.ctx_params_init = [](sd_ctx_params_t* p) {
        // Zeroing leaves the paths null and the switches false until the caller fills them in;
        // new_ctx tests model_path for null.
        std::memset(p, 0, sizeof(*p));
        p->n_threads = 3;
    };
    lib.new_ctx = [&fake](const sd_ctx_params_t* p) -> sd_ctx_t* {
        // One of the two paths must be set, since a std::string cannot be built from null.
        const std::string model = p->model_path ? p->model_path : p->diffusion_model_path;
        fake.progress(1, 4, 0.0f);
        // Waits without holding `fake.m`, so other callbacks can still record while a load is
        // held. Progress 1 of 4 is reported before the gate, 4 of 4 only after it.
        if (fake.load_gate && model.find("held") != std::string::npos) fake.load_gate->wait();
        fake.progress(4, 4, 0.0f);
        std::lock_guard<std::mutex> lock(fake.m);
        // Recorded before the "broken" check: a failed load shows up in context_params but not in
        // contexts_made.
        fake.context_params.push_back({model, p->diffusion_flash_attn, p->use_mmap, p->eager_load, p->bf16_products});
        if (model.find("broken") != std::string::npos) return nullptr;
        fake.contexts_made++;
        return reinterpret_cast<sd_ctx_t*>(new FakeContext{model});
    };
    lib.free_ctx = [&fake](sd_ctx_t* c) {
        auto* ctx = reinterpret_cast<FakeContext*>(c);
        std::lock_guard<std::mutex> lock(fake.m);
        fake.contexts_freed++;
        fake.freed_contexts.push_back(ctx->model);
        delete ctx;
    };
    lib.model_version_name = [](const sd_ctx_t*) { return "SD 1.x"; };
    lib.img_gen_params_init = sd_img_gen_params_init;
    lib.cancel_generation   = [&fake](sd_ctx_t*, sd_cancel_mode_t mode) {
        std::shared_ptr<Gate> gate;
        {
            std::lock_guard<std::mutex> lock(fake.m);
            fake.cancels.push_back(mode);
            // The shared_ptr is copied under the lock and the gate opened after it. An opened gate
            // stays open, so later generations on the same gate are not held.
            gate = fake.generate_gate;
        }
        if (gate) gate->open();
    };
    lib.generate_image = [&fake](sd_ctx_t*, const sd_img_gen_params_t* p, sd_image_t** out, int* count) {
        *out   = nullptr;
        *count = 0;
        SeenRequest r;
        r.prompt    = p->prompt ? p->prompt : "";
        r.negative  = p->negative_prompt ? p->negative_prompt : "";
        r.ref_args  = p->ref_image_args ? p->ref_image_args : "";
        r.lora_count = p->lora_count;
        // Only the first LoRA is kept; with none, the path stays empty and the multiplier 0.
        if (p->lora_count) {
            r.lora_path = p->loras[0].path;
            r.lora_mul  = p->loras[0].multiplier;
        }
        r.width         = p->width;
        r.height        = p->height;
        r.steps         = p->sample_params.sample_steps;
        r.batch         = p->batch_count;
        r.ref_count     = p->ref_images_count;
        r.has_init      = p->init_image.data != nullptr;
        r.init_channels = p->init_image.channel;
        r.has_mask      = p->mask_image.data != nullptr;
        r.mask_channels = p->mask_image.channel;
        r.tiling        = p->vae_tiling_params.enabled;
        r.strength      = p->strength;
        r.cfg           = p->sample_params.guidance.txt_cfg;
        r.flow_shift    = p->sample_params.flow_shift;
        r.seed          = p->seed;
        r.sampler       = p->sample_params.sample_method;
        r.scheduler     = p->sample_params.scheduler;
        // Copied under the lock but waited on outside it. cancel_generation needs `fake.m` to
        // reach the gate, so waiting with the lock held would deadlock a cancel.
        std::shared_ptr<Gate> gate, entered, stuck;
        {
            std::lock_guard<std::mutex> lock(fake.m);
            fake.requests.push_back(r);
            gate    = fake.generate_gate;
            entered = fake.generate_entered;
            stuck   = fake.stuck_gate;
        }
        // Comes after the request is stored, so a test released by this gate finds it in
        // `requests`.
        if (entered) entered->open();
        if (gate) gate->wait();
        if (stuck) stuck->wait();
        // Above 64 steps no sampling progress is reported, only the decoding below. Otherwise each
        // pass counts from 0 to steps inclusive: 2 steps and 2 passes give 0, 1, 2, 0, 1, 2.
        if (r.steps <= 64) {
            for (int pass = 0; pass < fake.passes; ++pass) {
                for (int i = 0; i <= r.steps; ++i) fake.progress(i, r.steps, 0.25f);
            }
        }
        fake.progress(1, 2, 0.0f);  // decoding
        fake.progress(2, 2, 0.0f);
        // Set on success too, so an earlier failure's reason does not linger.
        fake.last_error = r.prompt == "fail" ? "the stand-in failed" : "";
        if (r.prompt == "fail") return false;
        auto* images = static_cast<sd_image_t*>(std::calloc(1, sizeof(sd_image_t)));
        *images      = sd_image_t{8, 8, 3, nullptr};
        // With "no pixels" the call still succeeds and returns one image, but its data is null.
        // Otherwise the 8x8 picture is all zero bytes.
        if (r.prompt != "no pixels") images[0].data = static_cast<uint8_t*>(std::calloc(8 * 8 * 3, 1));
        *out   = images;
        *count = 1;
        return true;
    };
    lib.free_images = free_sd_images;
    // The pointer refers to the string inside `fake` and holds only until the next generation
    // assigns it.
    lib.last_error  = [&fake] { return fake.last_error.c_str(); };
    // Models named "...norefs..." take no reference pictures, "...tworefs..." two.
    lib.max_ref_images = [](const sd_ctx_t* c) {
        const std::string& model = reinterpret_cast<const FakeContext*>(c)->model;
        if (model.find("norefs") != std::string::npos) return 0;
        return model.find("tworefs") != std::string::npos ? 2 : SD_MAX_REF_IMAGES;
    };
    lib.free_memory = [&fake] { return fake.free_memory; };
    lib.new_upscaler = [&fake](const char* path, bool, int, int, const char*, const char*) -> UpscalerHandle {
        const std::string model = path;
        // A failed upscaler load returns before the count, so upscalers_made counts only those
        // handed out.
        if (model.find("broken") != std::string::npos) return nullptr;
        std::lock_guard<std::mutex> lock(fake.m);
        fake.upscalers_made++;
        return new FakeUpscaler{model, model.find("x2") != std::string::npos ? 2 : 4};
    };
    lib.upscale = [&fake](UpscalerHandle h, sd_image_t in, uint32_t, sd_image_t** out, int* count) {
        *out      = nullptr;
        *count    = 0;
        auto* up  = static_cast<FakeUpscaler*>(h);
        fake.progress(1, 2, 0.0f);
        fake.progress(2, 2, 0.0f);
        // Fails after its progress was reported, with `out` null and `count` 0.
        if (up->model.find("failing") != std::string::npos) return false;
        // An 8x8 input becomes 32x32 at scale 4, or 16x16 for an "x2" model. The result has 3
        // channels whatever the input had.
        const uint32_t w = in.width * up->scale, hh = in.height * up->scale;
        auto* images     = static_cast<sd_image_t*>(std::calloc(1, sizeof(sd_image_t)));
        *images          = sd_image_t{w, hh, 3, static_cast<uint8_t*>(std::calloc(size_t(w) * hh * 3, 1))};
        *out             = images;
        *count           = 1;
        return true;
    };
    lib.free_upscaler = [&fake](UpscalerHandle h) {
        auto* up = static_cast<FakeUpscaler*>(h);
        std::lock_guard<std::mutex> lock(fake.m);
        fake.upscalers_freed++;
        fake.freed_upscalers.push_back(up->model);
        delete up;
    };
    return lib;
}

// A server on the stand-in library, with its event lines collected.
class Harness {
public:
    explicit Harness(const std::string& config_text, std::function<void(FakeLibrary&)> setup = {}) {
        // Runs before the server exists, so gates, passes and free memory are in place for the
        // first load.
        if (setup) setup(fake);
        auto config = parse_engine_config(config_text);
        EXPECT_TRUE(config) << config_text;
        // Called by the server for each event line; the lock and notify wake a test blocked in
        // lines().
        server = std::make_unique<JobServer>(std::move(*config), make_library(fake), [this](const std::string& l) {
            std::lock_guard<std::mutex> lock(m_);
            lines_.push_back(l);
            cv_.notify_all();
        });
        // Must precede start(), because the callbacks report progress through this pointer.
        fake.server = server.get();
        server->start();
    }
    // The server goes first, explicitly: members are destroyed in reverse order, which would
    // otherwise take away `lines_`, `cv_` and `m_` while the server could still emit events.
    ~Harness() { server.reset(); }

    void send(const nlohmann::json& job) { server->handle_line(job.dump()); }
    // Passes the text as it stands, so it can also carry lines that are not valid JSON.
    void send_raw(const std::string& line) { server->handle_line(line); }

    // The first n event lines, waiting up to a minute for them.
    std::vector<std::string> lines(size_t n) {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait_for(lock, std::chrono::seconds(60), [&] { return lines_.size() >= n; });
        EXPECT_GE(lines_.size(), n);
        // Returns everything collected so far: more than n lines if others have arrived, fewer
        // after a timeout, which is also recorded as a test failure.
        return lines_;
    }
    std::vector<nlohmann::json> events(size_t n) {
        std::vector<nlohmann::json> out;
        for (const auto& l : lines(n)) out.push_back(nlohmann::json::parse(l));
        return out;
    }
    // Waits for the final answer ("done" or "error") of the job `id`, counting from event `from`.
    nlohmann::json answer(const std::string& id, size_t* from = nullptr) {
        // `from` is the number of lines already consumed. With 3, the search begins at the fourth
        // line; if the answer is the sixth, `*from` becomes 6, ready for the next call.
        size_t start = from ? *from : 0;
        for (size_t n = start + 1;; ++n) {
            const auto all = lines(n);
            // Timed out: gives a null JSON value, leaves `*from` alone and avoids indexing past
            // the end.
            if (all.size() < n) return nullptr;
            const auto e = nlohmann::json::parse(all[n - 1]);
            // An event without an id reads as "", so it matches only when `id` is empty.
            if ((e["ev"] == "done" || e["ev"] == "error") && e.value("id", "") == id) {
                if (from) *from = n;
                return e;
            }
        }
    }
    // A snapshot that does not wait, unlike lines().
    size_t count() {
        std::lock_guard<std::mutex> lock(m_);
        return lines_.size();
    }

    FakeLibrary fake;
    std::unique_ptr<JobServer> server;

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
};

// "ms" values vary from run to run.
inline std::string without_ms(std::string line) {
    // Only the first "ms" is replaced: `"ms":137}` becomes `"ms":N}`. The 5 is the length of the
    // quoted key with its colon.
    const size_t at = line.find("\"ms\":");
    if (at == std::string::npos) return line;
    size_t end = at + 5;
    while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end]))) end++;
    return line.substr(0, at + 5) + "N" + line.substr(end);
}

// A PNG of the given size at `path`.
inline std::string picture_file(const std::filesystem::path& path, uint32_t w, uint32_t h, uint32_t channels = 3) {
    // Every byte is 128, an even grey; with 4 channels the fourth gets the same value.
    std::vector<uint8_t> px(size_t(w) * h * channels, 128);
    EXPECT_TRUE(write_png(path.string(), sd_image_t{w, h, channels, px.data()}));
    return path.string();
}

}  // namespace server_test
