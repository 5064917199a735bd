// In-process doubles of the HTTP client and the secret store.
//
// `FakeHttp` records every request and answers it from `answer` (status 200 with an empty body when
// unset) on the main queue; a task cancelled before the queue runs its answer ends as cancelled.
// `FakeSecretStore` is a map; `refuse_writes` makes every write fail.
#pragma once

#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "platform/http.h"
#include "platform/main_queue.h"
#include "platform/secret_store.h"

namespace talvora::platform {

class FakeHttp : public Http {
public:
    FakeHttp() { install_http(this); }
    ~FakeHttp() override { install_http(nullptr); }

    std::shared_ptr<HttpTask> start(HttpRequest request, std::function<void(HttpResponse)> done) override {
        requests.push_back(request);
        auto task = std::make_shared<Task>();
        HttpResponse r = answer ? answer(request) : HttpResponse{200, {}, "", std::nullopt};
        main_queue().post([task, r = std::move(r), done = std::move(done)]() mutable {
            if (task->cancelled) r = HttpResponse{0, {}, "", HttpError{kHttpCancelled, "cancelled"}};
            done(std::move(r));
        });
        return task;
    }

    std::function<HttpResponse(const HttpRequest&)> answer;
    std::vector<HttpRequest> requests;

private:
    struct Task : HttpTask {
        bool cancelled = false;
        void cancel() override { cancelled = true; }
    };
};

class FakeSecretStore : public SecretStore {
public:
    FakeSecretStore() { install_secret_store(this); }
    ~FakeSecretStore() override { install_secret_store(nullptr); }

    std::optional<std::string> get(const std::string& service, const std::string& account) override {
        auto it = entries.find({service, account});
        if (it == entries.end()) return std::nullopt;
        return it->second;
    }
    bool set(const std::string& service, const std::string& account, const std::string& secret) override {
        if (refuse_writes) return false;
        entries[{service, account}] = secret;
        return true;
    }
    bool remove(const std::string& service, const std::string& account) override {
        return entries.erase({service, account}) > 0;
    }

    std::map<std::pair<std::string, std::string>, std::string> entries;
    bool refuse_writes = false;
};

}  // namespace talvora::platform
