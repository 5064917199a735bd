// The worker's drawing job: bounds, pictures, size checks, the output path, the request, the generation
// and its PNG.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "job_fields.h"
#include "job_server.h"
#include "pictures.h"
#include "worker_util.h"

using namespace worker_detail;

namespace {

// The side of a drawing without an initial picture and without "w" or "h", and the step count of
// a job without "steps".
constexpr int kDefaultSide  = 512;
constexpr int kDefaultSteps = 4;

// What a job spends on each pixel of its pictures at the least: the samples as decoded and twice as
// floats (three channels; the mask one).
constexpr uint64_t kPictureBytesPerPixel = 3 + 2 * 3 * sizeof(float);
constexpr uint64_t kMaskBytesPerPixel    = 1 + 2 * sizeof(float);

// The reference pictures a job names: "refs" (strings of the array) and then "ref".
std::vector<std::string> reference_paths(const nlohmann::json& job) {
    std::vector<std::string> paths;
    const auto refs = job.find("refs");
    if (refs != job.end() && refs->is_array()) {
        for (const auto& r : *refs) {
            if (r.is_string()) paths.push_back(r.get<std::string>());
        }
    }
    if (const std::string ref = json_string(job, "ref"); !ref.empty()) paths.push_back(ref);
    return paths;
}

// Why the job's pictures do not fit in the memory the job may use, read from their headers before
// any is decoded, or empty. A picture whose header cannot be read is left to its decoding, which
// answers for it.
std::string pictures_problem(const std::string& init, const std::string& mask, const std::vector<std::string>& refs,
                             int64_t available) {
    std::vector<PictureCost> costs;
    auto add = [&](const std::string& path, std::string what, uint64_t per_pixel) {
        PictureCost c{std::move(what), 0, 0, per_pixel};
        if (!path.empty() && picture_header(path, c.width, c.height)) costs.push_back(std::move(c));
    };
    add(init, "the initial picture", kPictureBytesPerPixel);
    add(mask, "the mask", kMaskBytesPerPixel);
    for (size_t i = 0; i < refs.size(); ++i) add(refs[i], "reference picture " + std::to_string(i + 1), kPictureBytesPerPixel);
    return pictures_memory_problem(costs, available);
}

// Why the job's step count or explicit size is out of bounds, or empty. Read as 64-bit values so
// that the sentence shows what was asked, not what a 32-bit reader would have made of it.
std::string bounds_problem(const nlohmann::json& job) {
    const int64_t steps = json_int64(job, "steps", kDefaultSteps);
    if (steps < 1 || steps > SD_MAX_SAMPLE_STEPS) {
        return "the number of steps must be from 1 to " + std::to_string(SD_MAX_SAMPLE_STEPS) + ", not " +
               std::to_string(steps);
    }
    const int64_t w = json_int64(job, "w", 1), h = json_int64(job, "h", 1);
    if (w < 1 || h < 1 || w > SD_MAX_IMAGE_SIDE || h > SD_MAX_IMAGE_SIDE) {
        return "the picture size " + std::to_string(w) + "x" + std::to_string(h) + " is outside 1 to " +
               std::to_string(SD_MAX_IMAGE_SIDE) + " pixels a side";
    }
    return "";
}

}  // namespace

void JobServer::run_draw_job(const nlohmann::json& job) {
    const std::string engine = json_string(job, "engine", "draw");
    const std::string id     = json_string(job, "id", "job");
    if (const std::string problem = bounds_problem(job); !problem.empty()) {
        emit_error(id, problem);
        return;
    }
    std::vector<std::string> ref_paths = reference_paths(job);
    if (ref_paths.size() > static_cast<size_t>(SD_MAX_REF_IMAGES)) {
        emit_error(id, "a job takes at most " + std::to_string(SD_MAX_REF_IMAGES) + " reference pictures, not " +
                           std::to_string(ref_paths.size()));
        return;
    }
    const bool no_init          = json_bool(job, "no_init", false);
    const std::string init_path = no_init ? std::string() : json_string(job, "init");
    const std::string mask_path = json_string(job, "mask");
    if (const std::string problem =
            pictures_problem(init_path, mask_path, ref_paths, lib_.free_memory ? lib_.free_memory() : -1);
        !problem.empty()) {
        emit_error(id, problem);
        return;
    }
    if (!ensure_engine(engine)) {
        emit_error(id, engine_configured(engine)
                           ? with_cause("the " + engine + " model could not be loaded", load_error_)
                           : "the " + engine + " model is not on this Mac");
        return;
    }
    const std::string out = json_string(job, "out");
    // A model that takes no reference pictures is not given them, nor are they decoded.
    const int max_refs = lib_.max_ref_images ? lib_.max_ref_images(sd_ctx_) : SD_MAX_REF_IMAGES;
    if (!ref_paths.empty() && ref_paths.size() > static_cast<size_t>(std::max(max_refs, 0))) {
        if (max_refs <= 0) {
            std::fprintf(stderr, "drelm-gen: the %s model takes no reference pictures; the %zu of job %s are left out\n",
                         current_engine_.c_str(), ref_paths.size(), id.c_str());
            ref_paths.clear();
        } else {
            emit_error(id, "the " + current_engine_ + " model takes at most " + std::to_string(max_refs) +
                               " reference pictures, not " + std::to_string(ref_paths.size()));
            return;
        }
    }

    LoadedPicture init;
    if (!no_init && !load_picture(init_path, 3, init)) {
        emit_error(id, "could not read the picture");
        return;
    }
    LoadedPicture mask;
    if (!mask_path.empty() && !load_picture(mask_path, 1, mask)) {
        emit_error(id, "could not read the mask");
        return;
    }
    std::vector<LoadedPicture> ref_pictures(ref_paths.size());
    for (size_t i = 0; i < ref_paths.size(); ++i) {
        if (!load_picture(ref_paths[i], 3, ref_pictures[i])) {
            emit_error(id, "could not read reference picture " + std::to_string(i + 1));
            return;
        }
    }

    const int w = json_int(job, "w", no_init ? kDefaultSide : init.width());
    const int h = json_int(job, "h", no_init ? kDefaultSide : init.height());
    const bool size_ok = no_init || (w == init.width() && h == init.height() &&
                                     (mask.empty() || (mask.width() == w && mask.height() == h)));
    if (!size_ok) {
        emit_error(id, "the picture and the mask differ in size");
        return;
    }
    if (out.empty()) {
        emit_error(id, "no output file");
        return;
    }
    if (const std::string problem = output_path_problem(out); !problem.empty()) {
        emit_error(id, problem);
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
    const int steps                       = json_int(job, "steps", kDefaultSteps);
    req.strength                          = static_cast<float>(json_number(job, "strength", 1.0));
    req.seed                              = json_int64(job, "seed", 42);
    req.batch_count                       = 1;
    req.sample_params.sample_steps        = steps;
    req.sample_params.guidance.txt_cfg    = static_cast<float>(json_number(job, "cfg", 1.0));
    if (!sampler.empty()) req.sample_params.sample_method = str_to_sample_method(sampler.c_str());
    if (!scheduler.empty()) req.sample_params.scheduler = str_to_scheduler(scheduler.c_str());

    const int64_t gen = json_int64(job, "_gen", -1);
    if (is_stale(gen)) {
        emit_error(id, "stopped");
        return;
    }

    current_job_id_    = id;
    current_job_steps_ = steps;
    current_job_gen_   = gen;
    step_phase_done_   = false;
    cancel_repeated_   = false;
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
        const sd_image_t& drawn = result.images[0];
        if (!write_png(out, drawn)) {
            emit_error(id, "could not write the drawing");
            return;
        }
        nlohmann::json done = {{"ev", "done"}, {"id", id}, {"ms", elapsed_ms(start)}, {"out", out}};
        // The model kind may round the size up; the size drawn is then said.
        if (drawn.width != static_cast<uint32_t>(w) || drawn.height != static_cast<uint32_t>(h)) {
            done["w"] = drawn.width;
            done["h"] = drawn.height;
        }
        emit_event(done);
        return;
    }
    if (stale) {
        emit_error(id, "stopped");
        return;
    }
    emit_error(id, with_cause("nothing was drawn", ok ? "the engine returned no picture" : library_error()));
}

