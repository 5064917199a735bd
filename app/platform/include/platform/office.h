// The office program that holds the slides of the round trip, driven through its add-in's macros.
//
// `run_macro` calls one macro of the add-in by its full name (an add-in prefix followed by the macro's
// own name) with texts that reach it as data, never as code, and blocks for at most `timeout` seconds.
// Its outcome keeps the shape of a script run: what the macro answered, an error number (0 on success,
// -50 when no loaded add-in has the macro, -1712 on time-out, -1 when none can be read) and the error
// text. All calls block; callers run them on the presentation queue.
#pragma once

#include <string>
#include <vector>

namespace talvora::platform {

struct MacroResult {
    std::string out;  // the answer, one trailing line feed removed
    int err = 0;
    std::string msg;  // empty on success; the error text otherwise
};

class Office {
public:
    virtual ~Office() = default;
    virtual bool is_running() = 0;
    virtual MacroResult run_macro(const std::string& macro, const std::vector<std::string>& args, double timeout) = 0;
    // Loads the add-in `name` (its file name without extension) again; callers do not look at the result.
    virtual MacroResult reload_addin(const std::string& name, double timeout) = 0;
    // Brings the office program's window to the front; nothing happens when it does not run.
    virtual void activate() = 0;
};

}  // namespace talvora::platform
