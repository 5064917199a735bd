// The reading thread's side of the server: queueing, cancel, shutdown and event output.
#include "job_server.h"

#include <utility>

#include "job_fields.h"
#include "job_protocol.h"

JobServer::JobServer(EngineConfig config, EngineLibrary library, Output output)
    : config_(std::move(config)), lib_(std::move(library)), output_(std::move(output)) {
    sd_ctx_params_t defaults;
    lib_.ctx_params_init(&defaults);
    thread_count_ = config_.threads.value_or(defaults.n_threads);
}

JobServer::~JobServer() {
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        stop_requested_ = true;
    }
    queue_cv_.notify_all();
    if (worker_.joinable()) worker_.join();
    if (sd_ctx_ != nullptr) lib_.free_ctx(sd_ctx_);
    free_upscalers();
}

void JobServer::start() { worker_ = std::thread([this] { worker_loop(); }); }

void JobServer::emit_event(const nlohmann::json& event) {
    const std::string line = event_line(event);
    std::lock_guard<std::mutex> lock(output_mutex_);
    output_(line);
}

void JobServer::emit_error(const std::string& id, const std::string& msg) {
    emit_event({{"ev", "error"}, {"id", id}, {"msg", msg}});
}

void JobServer::cancel_running() {
    std::lock_guard<std::mutex> lock(cancel_mutex_);
    if (generating_ != nullptr && busy_.load()) lib_.cancel_generation(generating_, SD_CANCEL_ALL);
}

void JobServer::handle_line(std::string_view line) {
    std::optional<nlohmann::json> job = parse_job_line(line);
    if (!job) return;
    if (json_string(*job, "op") == "cancel") {
        std::deque<nlohmann::json> dropped;
        {
            std::lock_guard<std::mutex> lock(queue_mutex_);
            dropped.swap(job_queue_);
            job_generation_.fetch_add(1);
        }
        for (const auto& j : dropped) emit_error(json_string(j, "id", "job"), "stopped");
        cancel_running();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        (*job)["_gen"] = job_generation_.load();
        job_queue_.push_back(std::move(*job));
    }
    queue_cv_.notify_one();
}

bool JobServer::shutdown() {
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        stop_requested_ = true;
    }
    queue_cv_.notify_all();
    cancel_running();
    const bool abandoned = loading_.load();
    if (!abandoned && worker_.joinable()) worker_.join();
    if (!abandoned && sd_ctx_ != nullptr) {
        lib_.free_ctx(sd_ctx_);
        sd_ctx_ = nullptr;
    }
    free_upscalers();
    return abandoned;
}

bool JobServer::generation_moved_on(int64_t gen) const { return job_generation_.load() != gen; }

bool JobServer::is_stale(int64_t gen) {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    return stop_requested_ || job_generation_.load() != gen;
}

void JobServer::free_upscalers() {
    for (auto& [path, handle] : upscalers_) {
        if (handle != nullptr) lib_.free_upscaler(handle);
    }
    upscalers_.clear();
}
