// The worker's drawing job: pictures, size checks, the request, the generation and its PNG.
#include <string>
#include <vector>

#include "job_fields.h"
#include "job_server.h"
#include "pictures.h"
#include "worker_util.h"

using namespace worker_detail;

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
        // The context is published to the reader's cancel only while it generates.
        struct Published {
            JobServer& s;
            explicit Published(JobServer& server) : s(server) {
                std::lock_guard<std::mutex> lock(s.cancel_mutex_);
                s.generating_ = s.sd_ctx_;
            }
            ~Published() {
                std::lock_guard<std::mutex> lock(s.cancel_mutex_);
                s.generating_ = nullptr;
            }
        } published(*this);
        ok = lib_.generate_image(sd_ctx_, &req, &result.images, &result.count);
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

