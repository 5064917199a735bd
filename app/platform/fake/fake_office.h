// An office program for tests: answers scripted per macro full name (a missing name answers -50, as an
// add-in without that macro does), and records every call in order.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/office.h"

namespace talvora::platform {

class FakeOffice : public Office {
public:
    struct Call {
        std::string what;  // the macro's full name, "reload:" + add-in name, or "activate"
        std::vector<std::string> args;
        double timeout = 0;
    };

    bool running = true;
    std::map<std::string, MacroResult> answers;
    // Answers that replace `answers` after a reload.
    std::map<std::string, MacroResult> after_reload;
    std::vector<Call> calls;
    // Called with each macro call before it answers (a test's office at work, e.g. on the clipboard);
    // an answer it gives replaces the scripted one.
    std::function<std::optional<MacroResult>(const Call&)> on_call;

    bool is_running() override { return running; }
    MacroResult run_macro(const std::string& macro, const std::vector<std::string>& args, double timeout) override {
        calls.push_back({macro, args, timeout});
        if (on_call)
            if (auto r = on_call(calls.back())) return *r;
        const auto it = answers.find(macro);
        if (it == answers.end()) return {"", -50, "error: The add-in has no such macro. (-50)"};
        return it->second;
    }
    MacroResult reload_addin(const std::string& name, double timeout) override {
        calls.push_back({"reload:" + name, {}, timeout});
        if (!after_reload.empty()) answers = after_reload;
        return {"OK", 0, ""};
    }
    void activate() override { calls.push_back({"activate", {}, 0}); }
};

}  // namespace talvora::platform
