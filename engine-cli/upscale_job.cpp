// The worker's upscale job: the picture, the one loaded upscaler, the upscale and its PNG.
#include <algorithm>
#include <string>

#include "job_fields.h"
#include "job_server.h"
#include "pictures.h"
#include "worker_util.h"

using namespace worker_detail;

void JobServer::run_upscale_job(const nlohmann::json& job) {
    const std::string id    = json_string(job, "id", "job");
    const std::string out   = json_string(job, "out");
    const std::string model = json_string(job, "model");
    const int64_t gen       = json_int64(job, "_gen", -1);
    if (is_stale(gen)) {
        emit_error(id, "stopped");
        return;
    }
    // The picture's samples and floats, and per pixel of it the upscaled picture's (factor² pixels
    // as floats and bytes), against the memory the job may use, before anything is decoded.
    const std::string init = json_string(job, "init");
    const int scale       = std::clamp(json_int(job, "factor", 4), 1, 16);
    const uint64_t per_out = 3 * sizeof(float) + 3;
    PictureCost cost{"the picture to upscale", 0, 0,
                     3 + 3 * sizeof(float) + static_cast<uint64_t>(scale) * static_cast<uint64_t>(scale) * per_out};
    if (!picture_header(init, cost.width, cost.height)) {
        emit_error(id, "could not read the picture");
        return;
    }
    if (const std::string problem = pictures_memory_problem({cost}, lib_.free_memory ? lib_.free_memory() : -1);
        !problem.empty()) {
        emit_error(id, problem + " (upscaled " + std::to_string(scale) + " times)");
        return;
    }
    LoadedPicture picture;
    // A picture with transparency keeps it: the upscaler enlarges the alpha beside the colour.
    if (!load_picture_keeping_alpha(init, picture)) {
        emit_error(id, "could not read the picture");
        return;
    }
    if (model.empty() || out.empty()) {
        emit_error(id, "no upscale model or output file");
        return;
    }
    if (const std::string problem = output_path_problem(out); !problem.empty()) {
        emit_error(id, problem);
        return;
    }
    UpscalerHandle upscaler = nullptr;
    if (const auto it = upscalers_.find(model); it != upscalers_.end()) upscaler = it->second;
    if (upscaler == nullptr) {
        free_upscalers();
        upscaler = lib_.new_upscaler(model.c_str(), json_bool(job, "direct", config_.upscale_direct), thread_count_,
                                     json_int(job, "tile", config_.upscale_tile), nullptr, nullptr);
        if (upscaler == nullptr) {
            emit_error(id, with_cause("the upscaler could not be loaded", library_error()));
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
        emit_error(id, stale ? "stopped" : with_cause("the picture could not be upscaled", ok ? "" : library_error()));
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

