// Calling the presentation add-in's macros: one answer text per call, "OK…" from the add-in or "ERR|"
// followed by a sentence for the user, whatever went wrong; and the check, once per run, that the loaded
// add-in belongs to this version of the application (loading it once when it is missing or another).
//
// The add-in may answer under either of `MACRO_PREFIXES`; the prefix that last gave a well-formed answer
// is tried first. Calls block and run on the presentation queue only, so the state is not locked.
#pragma once

#include "platform/office.h"

#include <optional>
#include <string>
#include <vector>

namespace talvora::office {

// The sentences the user sees, in this system's words.
namespace texts {
inline const char* const kNotRunning = "ERR|LibreOffice is not running.";
inline const char* const kNotLoaded =
    "ERR|The TALVORA add-in could not be loaded into LibreOffice. Check that LibreOffice's Python scripting "
    "(the libreoffice-script-provider-python package) is installed, then start TALVORA again.";
inline const char* const kNotAllowed =
    "ERR|This computer is not letting TALVORA work with LibreOffice. Allow TALVORA's macros in LibreOffice's "
    "macro security settings.";
inline const char* const kTooLong = "ERR|LibreOffice took too long to answer. Check the slide before trying again.";
inline const char* const kOther = "ERR|LibreOffice: ";
inline const char* const kUnexpected = "ERR|LibreOffice gave an unexpected answer: ";
}  // namespace texts

// The first `n` characters (code points) of UTF-8 text.
std::string first_chars(const std::string& s, size_t n);

class OfficeControl {
public:
    OfficeControl(platform::Office& office, std::string app_version, std::vector<std::string> prefixes)
        : office_(office), version_(std::move(app_version)), prefixes_(std::move(prefixes)) {}

    // The answer of the macro `name` (without prefix) called with `args`.
    std::string run(const std::string& name, const std::vector<std::string>& args, double timeout = 90);
    void activate() { office_.activate(); }

    // Absent when the add-in is usable, else a sentence for the user.
    std::optional<std::string> problem();
    bool matches(const std::string& reply) const;
    void reload();

    const std::optional<std::string>& prefix() const { return prefix_; }
    bool addin_ok() const { return addin_ok_; }

private:
    platform::Office& office_;
    std::string version_;
    std::vector<std::string> prefixes_;
    std::optional<std::string> prefix_;
    bool addin_ok_ = false;
};

}  // namespace talvora::office
