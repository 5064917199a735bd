// JobServer: the engine program's state and its two threads. The reading thread hands every input
// line to handle_line: a "cancel" is served at once (queued jobs answered "stopped", the generation
// number raised, the running generation stopped); every other job is stamped with the current
// generation number ("_gen") and queued, kept as its line's text (at most kMaxQueuedBytes in all; its
// tree is built when it runs). One worker thread takes the jobs in order: it loads the
// engine a job names into the one drawing context (freeing the context of another engine first),
// draws, warms up or upscales, and answers with events. A job whose generation number is stale when
// it starts or finishes answers "stopped". Every event line goes through one output under a mutex.
//
// At the end of input, shutdown() answers every queued job "stopped", stops the worker, cancels a
// running generation and waits for the worker, unless it is inside the creation of a drawing context
// or does not end within the stop wait (five seconds: one node of a huge graph may run for longer);
// then it is left running, its context is not freed, the job it took is answered "stopped", the
// worker's later events are dropped, and shutdown() answers true: the caller must end the process
// without destroying the server. Every job that was read thus gets its answer before the program
// exits. With `finish`, shutdown() instead lets the worker run every queued job to its end first.
//
// No job, however malformed, stops the server: members of the wrong type read as absent, and any
// failure of a job becomes its one "error" event.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine_config.h"
#include "engine_library.h"

class JobServer {
public:
    using Output = std::function<void(const std::string& line)>;

    JobServer(EngineConfig config, EngineLibrary library, Output output);
    // Joins a worker that is still running and frees what is left.
    ~JobServer();
    JobServer(const JobServer&)            = delete;
    JobServer& operator=(const JobServer&) = delete;

    void start();
    // One line of input (reading thread).
    void handle_line(std::string_view line);
    // End of input (reading thread). True when the worker was left inside a model load. With
    // `finish`, the queued jobs are run to their ends first (nothing is cancelled or left behind).
    bool shutdown(bool finish = false);

    // The library's progress callback; runs on the worker thread.
    void progress(int step, int steps, float seconds);
    void emit_event(const nlohmann::json& event);

    int thread_count() const { return thread_count_; }
    // How long shutdown() waits for the worker.
    void set_worker_stop_wait(std::chrono::milliseconds wait) { worker_stop_wait_ = wait; }

private:
    void worker_loop();
    void run_job(const nlohmann::json& job);
    bool engine_configured(const std::string& name) const;
    bool ensure_engine(const std::string& name);
    void run_draw_job(const nlohmann::json& job);
    void run_upscale_job(const nlohmann::json& job);
    void emit_error(const std::string& id, const std::string& msg);
    // The answer to a job the worker never took (reading thread): it leaves the worker's job owed.
    void emit_queued_error(const std::string& id, const std::string& msg);
    // The library's reason for the call that just failed on the worker, or empty.
    std::string library_error() const;
    // A "cancel" came after the job was queued, or the input ended.
    bool is_stale(int64_t gen);
    void cancel_running();
    // Takes every queued job out of the queue and answers each "stopped".
    void stop_queued();
    // The worker took a job that owes an answer (every op but "warm").
    void job_taken(const std::string& id);
    void free_upscalers();

    const EngineConfig config_;
    const EngineLibrary lib_;
    const Output output_;
    int thread_count_ = 0;

    std::mutex output_mutex_;
    std::string answer_owed_;  // guarded by output_mutex_: the job the worker took and has not answered
    bool silenced_ = false;    // guarded by output_mutex_
    std::chrono::milliseconds worker_stop_wait_{5000};

    // A queued job: its line as read (parsed when it runs, so that a queue of large lines holds their
    // text, not their trees), the id its "stopped" answer names, and the generation it was queued in.
    struct QueuedJob {
        std::string text;
        std::string id;
        int64_t gen = 0;
        // What the job holds in the queue: its text and id and the record itself, so that many
        // short lines count as well as a few long ones.
        size_t bytes() const { return text.size() + id.size() + sizeof(QueuedJob); }
    };
    // What the queued jobs may hold at once, counted as bytes() counts them (text, id and record);
    // a line beyond it is answered at once.
    static constexpr size_t kMaxQueuedBytes = size_t{64} << 20;

    std::mutex queue_mutex_;
    std::condition_variable queue_cv_;
    std::deque<QueuedJob> job_queue_;       // guarded by queue_mutex_
    size_t queued_bytes_ = 0;               // guarded by queue_mutex_
    bool stop_requested_ = false;           // guarded by queue_mutex_
    bool finish_requested_ = false;         // guarded by queue_mutex_: end when the queue is empty
    std::atomic<int64_t> job_generation_{0};  // raised only under queue_mutex_

    std::atomic<bool> busy_{false};
    std::atomic<bool> loading_{false};

    // The context that is generating right now, for the reader's cancel; the worker clears it (under
    // the mutex) before it may free or replace the context.
    std::mutex cancel_mutex_;
    sd_ctx_t* generating_ = nullptr;

    // Worker only.
    sd_ctx_t* sd_ctx_ = nullptr;
    std::string current_engine_;
    std::string load_error_;  // why the last engine load failed
    std::map<std::string, UpscalerHandle> upscalers_;
    std::string current_job_id_;
    int current_job_steps_ = 0;
    int64_t current_job_gen_ = -1;
    bool step_phase_done_  = false;
    bool cancel_repeated_  = false;
    bool upscale_running_  = false;

    std::thread worker_;
    std::promise<void> worker_finished_;
    std::future<void> worker_done_;
};
