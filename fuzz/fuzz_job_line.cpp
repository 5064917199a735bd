// libFuzzer target for the engine program's wire format: the input is split into lines, each line
// that parses as a job has every member read with every reader and is written back as an event
// line, and the whole input is also read as a configuration object. Nothing may crash, throw or
// read out of bounds, and a job must survive the round trip through the event writer.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine_config.h"
#include "job_fields.h"
#include "job_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    static const char* const keys[] = {"op",     "id",      "engine", "out",      "no_init", "init",     "mask",
                                       "refs",   "ref",     "w",      "h",        "prompt",  "negative", "sampler",
                                       "scheduler", "ref_args", "lora", "lora_mul", "flow_shift", "vae_tiling",
                                       "strength", "seed",  "steps",  "cfg",      "model",   "tile",     "direct",
                                       "factor", "_gen"};
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const auto job = parse_job_line(text.substr(start, end - start));
        // The queue's reading of a line agrees with the tree's.
        const auto header = scan_job_line(text.substr(start, end - start));
        if (header.has_value() != job.has_value()) abort();
        if (job && (header->op != json_string(*job, "op") || header->id != json_string(*job, "id", "job"))) abort();
        if (job) {
            if (!job->is_object()) abort();
            for (const char* key : keys) {
                (void)json_string(*job, key);
                (void)json_bool(*job, key, false);
                (void)json_number(*job, key, 0.0);
                (void)json_int64(*job, key, 0);
                (void)json_int(*job, key, 0);
            }
            const std::string line = event_line(*job);
            if (line.empty() || line.back() != '\n') abort();
            if (!parse_job_line(std::string_view(line).substr(0, line.size() - 1))) abort();
        }
        start = end + 1;
    }
    (void)parse_engine_config(std::string(text));
    return 0;
}
