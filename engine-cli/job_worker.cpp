// The worker thread's loop, engine loading and progress routing.
#include <exception>
#include <string>

#include "job_fields.h"
#include "job_protocol.h"
#include "job_server.h"
#include "worker_util.h"

using namespace worker_detail;

void JobServer::worker_loop() {
    for (;;) {
        QueuedJob queued;
        {
            std::unique_lock<std::mutex> lock(queue_mutex_);
            queue_cv_.wait(lock, [this] { return stop_requested_ || finish_requested_ || !job_queue_.empty(); });
            if (stop_requested_ || job_queue_.empty()) return;
            queued = std::move(job_queue_.front());
            job_queue_.pop_front();
            queued_bytes_ -= queued.bytes();
        }
        std::optional<nlohmann::json> job = parse_job_line(queued.text);
        queued.text = std::string();
        if (!job) continue;  // scanned when it was queued: not reached
        (*job)["_gen"] = queued.gen;
        // From here the job is this thread's to answer, even while its engine loads.
        if (json_string(*job, "op") != "warm") job_taken(queued.id);
        run_job(*job);
    }
}

// A failure that escapes a job (out of memory, say) becomes that job's answer.
void JobServer::run_job(const nlohmann::json& job) {
    const std::string op = json_string(job, "op", "draw");
    // A job taken as the input ended, or just before a cancel, starts nothing.
    if (op != "warm" && is_stale(json_int64(job, "_gen", -1))) {
        emit_error(json_string(job, "id", "job"), "stopped");
        return;
    }
    try {
        if (op == "warm") {
            ensure_engine(json_string(job, "engine", "draw"));
        } else if (op == "upscale") {
            run_upscale_job(job);
        } else {
            run_draw_job(job);
        }
    } catch (const std::exception& e) {
        current_job_id_.clear();
        upscale_running_ = false;
        if (op == "warm") return;
        emit_error(json_string(job, "id", "job"),
                   with_cause(op == "upscale" ? "the picture could not be upscaled" : "nothing was drawn", e.what()));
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
    const EngineSpec& entry = config_.engines.at(name);

    sd_ctx_params_t p;
    lib_.ctx_params_init(&p);
    p.model_path           = path_or_null(entry.model);
    p.diffusion_model_path = path_or_null(entry.diffusion_model);
    p.llm_path             = path_or_null(entry.llm);
    p.vae_path             = path_or_null(entry.vae);
    p.taesd_path           = path_or_null(entry.taesd);
    p.clip_l_path          = path_or_null(entry.clip_l);
    p.clip_g_path          = path_or_null(entry.clip_g);
    p.t5xxl_path           = path_or_null(entry.t5xxl);
    p.llm_vision_path      = path_or_null(entry.llm_vision);
    p.tokenizer            = path_or_null(entry.tokenizer);
    p.model_args           = path_or_null(entry.model_args);
    p.backend              = path_or_null(entry.backend);
    p.params_backend       = path_or_null(entry.params_backend);
    p.max_vram             = path_or_null(entry.max_vram);
    if (!entry.lora_apply.empty()) p.lora_apply_mode = str_to_lora_apply_mode(entry.lora_apply.c_str());
    p.diffusion_flash_attn = entry.flash_attn;
    p.use_mmap             = entry.mmap;
    p.eager_load           = entry.eager;
    p.bf16_products        = entry.bf16_products;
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
    load_error_ = ctx == nullptr ? library_error() : "";
    if (ctx == nullptr) return false;
    current_engine_ = name;
    const char* model = lib_.model_version_name(ctx);
    emit_event({{"ev", "ready"}, {"ms", elapsed_ms(start)}, {"model", model ? model : "Unknown"}, {"name", name}});
    return true;
}

void JobServer::progress(int step, int steps, float seconds) {
    if (steps <= 0) return;
    const double p = static_cast<double>(step) / static_cast<double>(static_cast<unsigned>(steps));
    if (loading_.load()) {
        emit_event({{"ev", "load"}, {"p", p}});
        return;
    }
    if (current_job_id_.empty()) return;
    // A cancel that came while the library was starting the request may have been cleared by it;
    // a generation whose job went stale is told once more.
    if (!upscale_running_ && !cancel_repeated_ && is_stale(current_job_gen_)) {
        cancel_repeated_ = true;
        lib_.cancel_generation(sd_ctx_, SD_CANCEL_ALL);
    }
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
