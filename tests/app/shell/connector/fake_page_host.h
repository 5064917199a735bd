// A page host for connector tests: editors whose pages answer tool calls from a script of behaviours.
//
// A page answers on the main queue (posted, as a web view answers later), exactly once per call. By
// default "talvora_status" answers {"ok": true, "open": <open>, "name": <name>}, "talvora_tools" lists
// two tools and every other tool echoes {"ok": true, "tool": name, "input": input}; `answers` sets the
// answer of a tool by name. `behave` replaces all that: it gets the call and answers through `done`
// when it likes (or never).
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/main_queue.h"
#include "shell/connector/host.h"

namespace talvora::test {

struct PageCall {
    std::string body;
    std::string name;
    Dict input;
};

class FakePage : public ConnectorPage {
public:
    using Behaviour = std::function<void(const PageCall& call, std::function<void(PageAnswer)> done)>;

    void call_async(const std::string& body, const Dict& arguments, std::function<void(PageAnswer)> done) override {
        PageCall call{body, arguments.value("name", std::string()), arguments.value("input", Dict::object())};
        {
            std::lock_guard<std::mutex> lock(mutex);
            calls.push_back(call);
        }
        if (behave) {
            behave(call, std::move(done));
            return;
        }
        PageAnswer a;
        if (const auto fixed = answers.find(call.name); fixed != answers.end()) {
            a.value = fixed->second;
        } else if (call.name == "talvora_status") {
            a.value = Dict{{"ok", true}, {"open", open}, {"name", name}};
        } else if (call.name == "talvora_tools") {
            a.value = Dict{{"ok", true},
                           {"tools", Dict::array({Dict{{"name", "talvora_status"}, {"description", "Status."},
                                                       {"inputSchema", Dict{{"type", "object"}}}},
                                                  Dict{{"name", "talvora_echo"}, {"description", "Echoes."},
                                                       {"inputSchema", Dict{{"type", "object"}}}}})}};
        } else {
            a.value = Dict{{"ok", true}, {"tool", call.name}, {"input", call.input}};
        }
        platform::main_queue().post([done = std::move(done), a = std::move(a)] { done(a); });
    }

    size_t call_count() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls.size();
    }
    PageCall last_call() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls.back();
    }

    Behaviour behave;
    std::map<std::string, Dict> answers;  // fixed answers by tool name, before the defaults
    bool open = false;
    std::string name;
    std::mutex mutex;
    std::vector<PageCall> calls;
};

class FakeHost : public ConnectorHost {
public:
    std::shared_ptr<ConnectorPage> front_page() override { return front; }
    std::shared_ptr<ConnectorPage> new_editor_page() override {
        ++editors_opened;
        front = std::make_shared<FakePage>();
        if (on_new_editor) on_new_editor(*front);
        return front;
    }
    void open_file(const std::filesystem::path& file,
                   std::function<void(std::optional<std::string>)> done) override {
        opened.push_back(file);
        if (on_open) on_open(file);
        done(open_failure);
    }

    std::shared_ptr<FakePage> front = std::make_shared<FakePage>();
    int editors_opened = 0;
    std::function<void(FakePage&)> on_new_editor;
    std::vector<std::filesystem::path> opened;
    std::function<void(const std::filesystem::path&)> on_open;
    std::optional<std::string> open_failure;  // what opening a file answers
};

}  // namespace talvora::test
