// The reading thread's side of the server: queueing, cancel, shutdown and event output.
#include "job_server.h"

#include <malloc.h>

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

void JobServer::start() {
    worker_done_ = worker_finished_.get_future();
    worker_      = std::thread([this] {
        worker_loop();
        worker_finished_.set_value();
    });
}

void JobServer::emit_event(const nlohmann::json& event) {
    const std::string line = event_line(event);
    const std::string ev   = json_string(event, "ev");
    std::lock_guard<std::mutex> lock(output_mutex_);
    if (silenced_) return;
    if (ev == "start") {
        answer_owed_ = json_string(event, "id");
    } else if ((ev == "done" || ev == "error") && json_string(event, "id") == answer_owed_) {
        answer_owed_.clear();
    }
    output_(line);
}

void JobServer::emit_error(const std::string& id, const std::string& msg) {
    emit_event({{"ev", "error"}, {"id", id}, {"msg", msg}});
}

void JobServer::emit_queued_error(const std::string& id, const std::string& msg) {
    const std::string line = event_line({{"ev", "error"}, {"id", id}, {"msg", msg}});
    std::lock_guard<std::mutex> lock(output_mutex_);
    if (!silenced_) output_(line);
}

std::string JobServer::library_error() const {
    const char* text = lib_.last_error ? lib_.last_error() : nullptr;
    return text != nullptr ? text : "";
}

void JobServer::cancel_running() {
    std::lock_guard<std::mutex> lock(cancel_mutex_);
    if (generating_ != nullptr && busy_.load()) lib_.cancel_generation(generating_, SD_CANCEL_ALL);
}

void JobServer::stop_queued() {
    std::deque<QueuedJob> dropped;
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        dropped.swap(job_queue_);
        queued_bytes_ = 0;
    }
    for (const auto& j : dropped) emit_queued_error(j.id, "stopped");
    dropped.clear();
    // The queued texts went back to the allocator; what it keeps unused goes back to the system.
    ::malloc_trim(0);
}

void JobServer::job_taken(const std::string& id) {
    std::lock_guard<std::mutex> lock(output_mutex_);
    answer_owed_ = id;
}

void JobServer::handle_line(std::string_view line) {
    std::optional<JobHeader> header = scan_job_line(line);
    if (!header) return;
    if (header->op == "cancel") {
        {
            std::lock_guard<std::mutex> lock(queue_mutex_);
            job_generation_.fetch_add(1);
        }
        stop_queued();
        cancel_running();
        return;
    }
    bool queued = false;
    QueuedJob job{std::string(line), header->id, 0};
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        job.gen = job_generation_.load();
        if (queued_bytes_ + job.bytes() <= kMaxQueuedBytes) {
            queued_bytes_ += job.bytes();
            job_queue_.push_back(std::move(job));
            queued = true;
        }
    }
    if (!queued) {
        emit_queued_error(header->id, "too many jobs are waiting: this one was not queued");
        return;
    }
    queue_cv_.notify_one();
}

bool JobServer::shutdown(bool finish) {
    if (finish) {
        {
            std::lock_guard<std::mutex> lock(queue_mutex_);
            finish_requested_ = true;
        }
        queue_cv_.notify_all();
        if (worker_done_.valid()) worker_done_.wait();
    }
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        stop_requested_ = true;
    }
    queue_cv_.notify_all();
    // The worker takes no job after the stop; what it did not take is answered here.
    stop_queued();
    cancel_running();
    // A stopped generation ends at its next node; one node of a huge graph may still take long,
    // and the process must not outlive its input by more than a few seconds.
    const bool abandoned = loading_.load() || (worker_done_.valid() && worker_done_.wait_for(worker_stop_wait_) !=
                                                                           std::future_status::ready);
    if (abandoned) {
        // What the worker may still use stays untouched; a job that started is answered here, and
        // nothing the worker writes afterwards goes out.
        std::lock_guard<std::mutex> lock(output_mutex_);
        if (!answer_owed_.empty()) {
            output_(event_line({{"ev", "error"}, {"id", answer_owed_}, {"msg", "stopped"}}));
        }
        silenced_ = true;
        return true;
    }
    if (worker_.joinable()) worker_.join();
    if (sd_ctx_ != nullptr) {
        lib_.free_ctx(sd_ctx_);
        sd_ctx_ = nullptr;
    }
    free_upscalers();
    return false;
}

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
