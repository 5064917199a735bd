// The HTTP client on libcurl: one multi handle driven by one worker thread, started on first use.
// Completions are posted to the main queue.
#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http.h"
#include "platform/main_queue.h"

namespace talvora::platform {

namespace {

class CurlHttp;

// One request from start to completion, shared by the caller, the worker's queue or map, and the
// completion posted to the main queue. While it runs, the worker alone touches the curl handle,
// the header list and the response; other threads only set the cancelled flag.
struct CurlTransfer : HttpTask {
    CurlHttp* owner = nullptr;
    HttpRequest request;
    std::function<void(HttpResponse)> done;
    HttpResponse response;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    // curl keeps the address of this buffer, so it must live as long as the easy handle.
    char errbuf[CURL_ERROR_SIZE] = {0};
    std::atomic<bool> cancelled{false};
    bool tooLarge = false;  // worker thread only
    void cancel() override;
};

size_t curl_http_write(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<CurlTransfer*>(user);
    // The new bytes are compared with the room left, so the body never grows past max_body: with a
    // limit of 100 and 90 bytes held, 10 more are taken and 11 are refused.
    if (size * n > t->request.max_body - t->response.body.size()) {
        t->tooLarge = true;
        return 0;  // ends the transfer with a write error
    }
    t->response.body.append(data, size * n);
    return size * n;
}

size_t curl_http_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<CurlTransfer*>(user);
    std::string line(data, size * n);
    if (line.rfind("HTTP/", 0) == 0) t->response.headers.clear();  // a new answer (after 100 or a redirect)
    const auto colon = line.find(':');
    // Lines without a colon, such as the blank line that ends the headers, are not stored.
    if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.pop_back();
        t->response.headers.emplace_back(line.substr(0, colon), value);
    }
    return size * n;
}

int curl_http_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // A nonzero result makes curl abort the transfer.
    return static_cast<CurlTransfer*>(user)->cancelled.load() ? 1 : 0;
}

class CurlHttp : public Http {
public:
    CurlHttp() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        multi_ = curl_multi_init();
        // The thread starts in the constructor's body, when multi_ is ready and the members
        // declared after worker_ are built too.
        worker_ = std::thread([this] { run(); });
    }
    // The worker is joined before multi_ is freed because it still removes its handles from it.
    // Transfers that are queued or running at this point are dropped without a call to done.
    ~CurlHttp() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        curl_multi_wakeup(multi_);
        worker_.join();
        curl_multi_cleanup(multi_);
    }

    // Only queues the transfer and wakes the worker, which makes the curl handle itself: a multi
    // handle must not be used by two threads at once, apart from curl_multi_wakeup.
    std::shared_ptr<HttpTask> start(HttpRequest request, std::function<void(HttpResponse)> done) override {
        auto t = std::make_shared<CurlTransfer>();
        t->owner = this;
        t->request = std::move(request);
        t->done = std::move(done);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            incoming_.push_back(t);
        }
        curl_multi_wakeup(multi_);
        return t;
    }

    void wake() { curl_multi_wakeup(multi_); }

private:
    void add(const std::shared_ptr<CurlTransfer>& t) {
        CURL* e = curl_easy_init();
        t->easy = e;
        const HttpRequest& r = t->request;
        curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
        // Keeps curl from using signals for its timeouts, which would not suit a program with
        // several threads.
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        // A redirect is handed to the caller as the answer.
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, curl_http_write);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, curl_http_header);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
        curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, curl_http_progress);
        curl_easy_setopt(e, CURLOPT_XFERINFODATA, t.get());
        curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, long(r.idle_timeout.count()));
        // With the next option, this ends a transfer that stays below one byte a second for the
        // idle timeout, while a slow but steady one goes on until the total timeout.
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, long(r.idle_timeout.count()));
        curl_easy_setopt(e, CURLOPT_TIMEOUT, long(r.total_timeout.count()));
        curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
        if (r.fresh_connection) {
            // The request neither takes a connection from the pool nor leaves its own there.
            curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
            curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
        }
        if (r.method == "GET") {
            curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        } else {
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
            if (r.method == "POST" || !r.body.empty()) {
                // curl does not copy the body, so it must stay unchanged in t->request until the
                // handle is done. A POST with an empty body comes here too, with size 0.
                curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
                curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(r.body.size()));
            }
        }
        // A name with nothing after its colon removes that header, so curl does not hold back a
        // large body to wait for a 100 answer.
        t->headers = curl_slist_append(t->headers, "Expect:");
        // A header with a line break, or a colon in its name, is left out, as it would change the
        // shape of the request.
        for (const auto& [name, value] : r.headers)
            if (name.find_first_of("\r\n:") == std::string::npos && value.find_first_of("\r\n") == std::string::npos)
            t->headers = curl_slist_append(t->headers, (name + ": " + value).c_str());
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
        curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
        // This reference keeps the raw pointers given to curl valid until finish() erases the
        // entry.
        running_[e] = t;
        curl_multi_add_handle(multi_, e);
    }

    void finish(CURL* e, CURLcode code) {
        auto it = running_.find(e);
        if (it == running_.end()) return;
        std::shared_ptr<CurlTransfer> t = it->second;
        running_.erase(it);
        curl_multi_remove_handle(multi_, e);
        long status = 0;
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
        t->response.status = status;
        // The flags are tested before curl's code, since both cases can surface as a general abort
        // or write error. A transfer that completed just before its cancel was seen also counts as
        // cancelled.
        if (t->cancelled.load()) {
            t->response.status = 0;
            t->response.error = HttpError{kHttpCancelled, "The request was cancelled."};
        } else if (t->tooLarge) {
            t->response.status = 0;
            t->response.body.clear();
            t->response.error = HttpError{kHttpTooLarge, "The answer was larger than " +
                                                             std::to_string(t->request.max_body) + " bytes."};
        } else if (code != CURLE_OK) {
            t->response.status = 0;
            // curl's codes are negated, so a timeout, code 28, is reported as -28. The text is
            // copied here, before the handle goes.
            t->response.error = HttpError{-int(code), t->errbuf[0] ? std::string(t->errbuf) : curl_easy_strerror(code)};
        }
        curl_slist_free_all(t->headers);
        t->headers = nullptr;
        curl_easy_cleanup(e);
        t->easy = nullptr;
        main_queue().post([t] {
            // Moved to a local so that whatever the callback captured is released after the call,
            // even if the caller keeps the task.
            auto done = std::move(t->done);
            if (done) done(std::move(t->response));
        });
    }

    void run() {
        for (;;) {
            std::deque<std::shared_ptr<CurlTransfer>> fresh;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stopping_) break;
                // The queue is taken whole under the lock, so start() never waits for curl's work.
                fresh.swap(incoming_);
            }
            for (auto& t : fresh) {
                if (t->cancelled.load()) {
                    t->response.error = HttpError{kHttpCancelled, "The request was cancelled."};
                    main_queue().post([t] { if (t->done) t->done(std::move(t->response)); });
                } else {
                    add(t);
                }
            }
            int still = 0;
            curl_multi_perform(multi_, &still);
            int left = 0;
            while (CURLMsg* m = curl_multi_info_read(multi_, &left))
                if (m->msg == CURLMSG_DONE) finish(m->easy_handle, m->data.result);
            // finish() erases from running_, so the cancelled handles are gathered first and
            // finished after the loop over the map.
            std::vector<CURL*> stopped;
            for (const auto& [e, t] : running_)
                if (t->cancelled.load()) stopped.push_back(e);
            for (CURL* e : stopped) finish(e, CURLE_ABORTED_BY_CALLBACK);
            // Socket activity or a wakeup ends the wait early; the 100 or 1000 ms only bound it.
            curl_multi_poll(multi_, nullptr, 0, running_.empty() ? 1000 : 100, nullptr);
        }
        for (auto& [e, t] : running_) {
            curl_multi_remove_handle(multi_, e);
            curl_slist_free_all(t->headers);
            curl_easy_cleanup(e);
        }
        running_.clear();
    }

    CURLM* multi_ = nullptr;
    std::thread worker_;
    std::mutex mutex_;
    std::deque<std::shared_ptr<CurlTransfer>> incoming_;
    bool stopping_ = false;
    std::map<CURL*, std::shared_ptr<CurlTransfer>> running_;  // worker thread only
};

void CurlTransfer::cancel() {
    // The flag is set before the wakeup so that the woken worker sees it.
    cancelled.store(true);
    if (owner) owner->wake();
}

std::atomic<Http*> g_http{nullptr};

}  // namespace

void install_http(Http* http) { g_http.store(http); }

// An installed client takes precedence; the built-in one, with its thread, is made at the first
// call that finds none.
Http& http() {
    Http* h = g_http.load();
    if (h) return *h;
    static CurlHttp curl;
    return curl;
}

}  // namespace talvora::platform
