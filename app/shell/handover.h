// Addresses other programs hand to the application ("osselbrume:" and "talvora:"): parsing, what each
// host asks for, the checks of pen-tool links, and the jobs they become. The editors and alerts that
// act on them live with the application delegate.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/job.h"

namespace talvora {

struct Address {
    std::string scheme;
    std::string host;
    std::vector<std::pair<std::string, std::string>> query;  // percent-decoded, in order
    // The first item of that name; empty when there is none or it has no value.
    std::string value(const std::string& name) const;
};

// Splits an address; nothing when it has no scheme or its escapes are broken.
std::optional<Address> parse_address(const std::string& text);

enum class Handover { Slide, Word, Scrivo, Test, Forward, Ignore };

// What an address asks for. Other schemes are ignored; "test" only counts in development builds.
Handover handover_of(const Address& a, bool dev_build);

// The shape item of slide addresses.
inline constexpr const char* kShapeItem = "shape";

std::string slide_key(const std::string& pres, const std::string& slide, const std::string& shape);
std::string slide_key(const Address& a);
std::string slide_key(const Job& j);

// "tool": the page tool to start with; "edit" means none.
std::string tool_value(const Address& a);
// The script that starts a tool in the page, the name passed as an escaped JSON text.
std::string tool_start_script(const std::string& tool);

// A pen-tool link is answered only when "back" is plain HTTP to 127.0.0.1 and the file lies, after
// resolving symbolic links, in the pen tool's temporary folder.
bool scrivo_link_ok(const Address& a);
inline constexpr const char* kScrivoRefused = "That Scrivo link is not one TALVORA can answer.";

// The new job of a slide hand-over.
JobRef slide_job(const Address& a);
// Completes a job read from a handed-over file ("word" or "scrivo").
void fill_document_job(Job& job, Handover kind, const Address& a);
// The sentence when a handed-over file could not be read.
std::string document_unreadable(Handover kind, const std::optional<std::string>& message);

// Counters of one "open these files" call: every file reports once, success or a failure message.
class OpenBatch {
public:
    explicit OpenBatch(size_t files) : pending_(files) {}
    void succeeded() { ++opened_, --pending_; }
    void failed(std::string message) {
        failures_.push_back(std::move(message));
        --pending_;
    }
    bool finished() const { return pending_ == 0; }
    size_t opened() const { return opened_; }
    const std::vector<std::string>& failures() const { return failures_; }
    // The closing log line; empty when nothing opened and nothing failed.
    std::string log_line() const;

private:
    size_t pending_;
    size_t opened_ = 0;
    std::vector<std::string> failures_;
};

}  // namespace talvora
