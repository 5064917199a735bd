// The worker thread's side of the server: engines, drawing, warming up, upscaling and progress.
#include <chrono>
#include <exception>
#include <string>
#include <vector>

#include "job_fields.h"
#include "job_server.h"
#include "pictures.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t elapsed_ms(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

const char* path_or_null(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }

// Sets a flag for the life of a scope, so that no way out leaves it set.
class FlagScope {
public:
    explicit FlagScope(std::atomic<bool>& flag) : flag_(flag) { flag_.store(true); }
    ~FlagScope() { flag_.store(false); }
    FlagScope(const FlagScope&)            = delete;
    FlagScope& operator=(const FlagScope&) = delete;

private:
    std::atomic<bool>& flag_;
};

// Pictures the library handed out, freed on every way out.
struct ReturnedPictures {
    const std::function<void(sd_image_t*, int)>& free_images;
    sd_image_t* images = nullptr;
    int count          = 0;
    ~ReturnedPictures() {
        if (images != nullptr) free_images(images, count);
    }
    bool first_has_pixels() const { return images != nullptr && count >= 1 && images[0].data != nullptr; }
};

}  // namespace

void JobServer::worker_loop() {
    for (;;) {
        nlohmann::json job;
        {
            std::unique_lock<std::mutex> lock(queue_mutex_);
            queue_cv_.wait(lock, [this] { return stop_requested_ || !job_queue_.empty(); });
            if (stop_requested_) return;
            job = std::move(job_queue_.front());
            job_queue_.pop_front();
        }
        run_job(job);
    }
}

// A failure that escapes a job (out of memory, say) becomes that job's answer.
void JobServer::run_job(const nlohmann::json& job) {
    const std::string op = json_string(job, "op", "draw");
    try {
        if (op == "warm") {
            ensure_engine(json_string(job, "engine", "draw"));
        } else if (op == "upscale") {
            run_upscale_job(job);
        } else {
            run_draw_job(job);
        }
    } catch (const std::exception&) {
        current_job_id_.clear();
        upscale_running_ = false;
        if (op == "warm") return;
        emit_error(json_string(job, "id", "job"), op == "upscale" ? "the picture could not be upscaled"
                                                                  : "nothing was drawn");
    }
}

bool JobServer::engine_configured(const std::string& name) const {
    const auto it = config_.engines.find(name);
    return it != config_.engines.end() && it->second.configured();
}

bool JobServer::ensure_engine(const std::string& name) {
    if (sd_ctx_ != nullptr) {
        if (current_engine_ == name) return true;
        if (!engine_configured(name)) return false;
        lib_.free_ctx(sd_ctx_);
        sd_ctx_ = nullptr;
        current_engine_.clear();
    }
    if (!engine_configured(name)) return false;
    const EngineSpec& spec = config_.engines.at(name);

    sd_ctx_params_t p;
    lib_.ctx_params_init(&p);
    p.model_path           = path_or_null(spec.model);
    p.diffusion_model_path = path_or_null(spec.diffusion_model);
    p.llm_path             = path_or_null(spec.llm);
    p.vae_path             = path_or_null(spec.vae);
    p.taesd_path           = path_or_null(spec.taesd);
    p.clip_l_path          = path_or_null(spec.clip_l);
    p.clip_g_path          = path_or_null(spec.clip_g);
    p.t5xxl_path           = path_or_null(spec.t5xxl);
    p.llm_vision_path      = path_or_null(spec.llm_vision);
    p.model_args           = path_or_null(spec.model_args);
    p.backend              = path_or_null(spec.backend);
    p.params_backend       = path_or_null(spec.params_backend);
    p.max_vram             = path_or_null(spec.max_vram);
    if (!spec.lora_apply.empty()) p.lora_apply_mode = str_to_lora_apply_mode(spec.lora_apply.c_str());
    p.diffusion_flash_attn = spec.flash_attn;
    p.use_mmap             = spec.mmap;
    p.eager_load           = spec.eager;
    p.tae_preview_only     = true;
    if (thread_count_ > 0) p.n_threads = thread_count_;

    const Clock::time_point start = Clock::now();
    sd_ctx_t* ctx                 = nullptr;
    {
        FlagScope loading(loading_);
        emit_event({{"ev", "load"}, {"name", name}, {"p", 0}});
        ctx = lib_.new_ctx(&p);
    }
    sd_ctx_ = ctx;
    if (ctx == nullptr) return false;
    current_engine_ = name;
    const char* model = lib_.model_version_name(ctx);
    emit_event({{"ev", "ready"}, {"ms", elapsed_ms(start)}, {"model", model ? model : "Unknown"}, {"name", name}});
    return true;
}

void JobServer::run_draw_job(const nlohmann::json& job) {
    const std::string engine = json_string(job, "engine", "draw");
    const std::string id     = json_string(job, "id", "job");
    if (!ensure_engine(engine)) {
        emit_error(id, "the " + engine +
                           (engine_configured(engine) ? " model could not be loaded" : " model is not on this Mac"));
        return;
    }
    const std::string out = json_string(job, "out");
    const bool no_init    = json_bool(job, "no_init", false);

    LoadedPicture init;
    if (!no_init && !load_picture(json_string(job, "init"), 3, init)) {
        emit_error(id, "could not read the picture");
        return;
    }
    LoadedPicture mask;
    const std::string mask_path = json_string(job, "mask");
    if (!mask_path.empty() && !load_picture(mask_path, 1, mask)) {
        emit_error(id, "could not read the mask");
        return;
    }
    std::vector<std::string> ref_paths;
    const auto refs = job.find("refs");
    if (refs != job.end() && refs->is_array()) {
        for (const auto& r : *refs) {
            if (r.is_string()) ref_paths.push_back(r.get<std::string>());
        }
    }
    if (const std::string ref = json_string(job, "ref"); !ref.empty()) ref_paths.push_back(ref);
    std::vector<LoadedPicture> ref_pictures(ref_paths.size());
    for (size_t i = 0; i < ref_paths.size(); ++i) {
        if (!load_picture(ref_paths[i], 3, ref_pictures[i])) {
            emit_error(id, "could not read reference picture " + std::to_string(i + 1));
            return;
        }
    }

    const int w = json_int(job, "w", init.width());
    const int h = json_int(job, "h", init.height());
    const bool size_ok =
        no_init ? (w >= 1 && h >= 1)
                : (w == init.width() && h == init.height() &&
                   (mask.empty() || (mask.width() == w && mask.height() == h)));
    if (!size_ok) {
        emit_error(id, "the picture and the mask differ in size");
        return;
    }
    if (out.empty()) {
        emit_error(id, "no output file");
        return;
    }

    const std::string prompt    = json_string(job, "prompt");
    const std::string negative  = json_string(job, "negative");
    const std::string sampler   = json_string(job, "sampler");
    const std::string scheduler = json_string(job, "scheduler");
    const std::string ref_args  = json_string(job, "ref_args");
    const EngineSpec& spec      = config_.engines.at(current_engine_);

    sd_img_gen_params_t req;
    lib_.img_gen_params_init(&req);
    req.prompt          = prompt.c_str();
    req.negative_prompt = negative.c_str();
    req.width           = w;
    req.height          = h;
    if (!no_init) {
        req.init_image = init.image();
        if (!mask.empty()) req.mask_image = mask.image();
    }
    sd_lora_t lora{};
    const std::string lora_key = json_string(job, "lora");
    if (const auto it = spec.loras.find(lora_key); !lora_key.empty() && it != spec.loras.end()) {
        lora.high_noise = false;
        lora.multiplier = static_cast<float>(json_number(job, "lora_mul", 1.0));
        lora.path       = it->second.c_str();
        req.loras       = &lora;
        req.lora_count  = 1;
    }
    const double flow_shift = json_number(job, "flow_shift", spec.flow_shift);
    if (flow_shift > 0) req.sample_params.flow_shift = static_cast<float>(flow_shift);
    if (json_bool(job, "vae_tiling", spec.vae_tiling)) req.vae_tiling_params.enabled = true;
    std::vector<sd_image_t> ref_images;
    for (const auto& r : ref_pictures) ref_images.push_back(r.image());
    if (!ref_images.empty()) {
        req.ref_images       = ref_images.data();
        req.ref_images_count = static_cast<int>(ref_images.size());
        if (!ref_args.empty()) req.ref_image_args = ref_args.c_str();
    }
    const int steps                       = json_int(job, "steps", 4);
    req.strength                          = static_cast<float>(json_number(job, "strength", 1.0));
    req.seed                              = json_int64(job, "seed", 42);
    req.batch_count                       = 1;
    req.sample_params.sample_steps        = steps;
    req.sample_params.guidance.txt_cfg    = static_cast<float>(json_number(job, "cfg", 1.0));
    if (!sampler.empty()) req.sample_params.sample_method = str_to_sample_method(sampler.c_str());
    if (!scheduler.empty()) req.sample_params.scheduler = str_to_scheduler(scheduler.c_str());

    const int64_t gen = json_int64(job, "_gen", -1);
    if (generation_moved_on(gen)) {
        emit_error(id, "stopped");
        return;
    }

    current_job_id_    = id;
    current_job_steps_ = steps;
    step_phase_done_   = false;
    emit_event({{"ev", "start"}, {"id", id}});
    const Clock::time_point start = Clock::now();

    ReturnedPictures result{lib_.free_images};
    bool ok = false;
    {
        FlagScope busy(busy_);
        {
            std::lock_guard<std::mutex> lock(cancel_mutex_);
            generating_ = sd_ctx_;
        }
        ok = lib_.generate_image(sd_ctx_, &req, &result.images, &result.count);
        std::lock_guard<std::mutex> lock(cancel_mutex_);
        generating_ = nullptr;
    }
    current_job_id_.clear();
    const bool stale = is_stale(gen);

    if (ok && !stale && result.first_has_pixels()) {
        if (!write_png(out, result.images[0])) {
            emit_error(id, "could not write the drawing");
            return;
        }
        emit_event({{"ev", "done"}, {"id", id}, {"ms", elapsed_ms(start)}, {"out", out}});
        return;
    }
    emit_error(id, stale ? "stopped" : "nothing was drawn");
}

void JobServer::run_upscale_job(const nlohmann::json& job) {
    const std::string id    = json_string(job, "id", "job");
    const std::string out   = json_string(job, "out");
    const std::string model = json_string(job, "model");
    const int64_t gen       = json_int64(job, "_gen", -1);
    if (generation_moved_on(gen)) {
        emit_error(id, "stopped");
        return;
    }
    LoadedPicture picture;
    if (!load_picture(json_string(job, "init"), 3, picture)) {
        emit_error(id, "could not read the picture");
        return;
    }
    if (model.empty() || out.empty()) {
        emit_error(id, "no upscale model or output file");
        return;
    }
    UpscalerHandle upscaler = nullptr;
    if (const auto it = upscalers_.find(model); it != upscalers_.end()) upscaler = it->second;
    if (upscaler == nullptr) {
        free_upscalers();
        upscaler = lib_.new_upscaler(model.c_str(), json_bool(job, "direct", config_.upscale_direct), thread_count_,
                                     json_int(job, "tile", config_.upscale_tile), nullptr, nullptr);
        if (upscaler == nullptr) {
            emit_error(id, "the upscaler could not be loaded");
            return;
        }
        upscalers_[model] = upscaler;
    }

    current_job_id_  = id;
    upscale_running_ = true;
    emit_event({{"ev", "start"}, {"id", id}});
    const Clock::time_point start = Clock::now();
    ReturnedPictures result{lib_.free_images};
    bool ok = false;
    {
        FlagScope busy(busy_);
        const auto factor = static_cast<uint32_t>(json_int(job, "factor", 4));
        ok                = lib_.upscale(upscaler, picture.image(), factor, &result.images, &result.count);
    }
    upscale_running_ = false;
    current_job_id_.clear();
    const bool stale = is_stale(gen);

    if (!ok || stale || !result.first_has_pixels()) {
        emit_error(id, stale ? "stopped" : "the picture could not be upscaled");
        return;
    }
    const sd_image_t& up = result.images[0];
    if (!write_png(out, up)) {
        emit_error(id, "could not write the upscaled picture");
        return;
    }
    emit_event({{"ev", "done"},
                {"h", up.height},
                {"id", id},
                {"ms", elapsed_ms(start)},
                {"out", out},
                {"w", up.width}});
}

void JobServer::progress(int step, int steps, float seconds) {
    if (steps <= 0) return;
    const double p = static_cast<double>(step) / static_cast<double>(static_cast<unsigned>(steps));
    if (loading_.load()) {
        emit_event({{"ev", "load"}, {"p", p}});
        return;
    }
    if (current_job_id_.empty()) return;
    if (!upscale_running_ && !step_phase_done_ && steps == current_job_steps_) {
        if (step > 0) {
            emit_event({{"ev", "step"},
                        {"i", step},
                        {"id", current_job_id_},
                        {"n", steps},
                        {"s", static_cast<double>(seconds)}});
        }
        if (step >= steps) step_phase_done_ = true;
        return;
    }
    emit_event({{"ev", "work"}, {"id", current_job_id_}, {"p", p}});
}
