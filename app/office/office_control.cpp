#include "office/office_control.h"

#include "shell/base/log.h"

#include <cmath>

namespace talvora::office {

namespace {

bool starts_with(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

// The part of an error text after its last "error: ", or all of it.
std::string after_last_error(const std::string& msg) {
    const size_t at = msg.rfind("error: ");
    return at == std::string::npos ? msg : msg.substr(at + 7);
}

}  // namespace

std::string first_chars(const std::string& s, size_t n) {
    size_t i = 0, count = 0;
    while (i < s.size() && count < n) {
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
        ++count;
    }
    return s.substr(0, i);
}

std::string OfficeControl::run(const std::string& name, const std::vector<std::string>& args, double timeout) {
    if (!office_.is_running()) return texts::kNotRunning;
    if (!std::isfinite(timeout) || timeout < 0 || timeout > 1e9) timeout = 90;
    std::vector<std::string> candidates;
    if (prefix_) candidates.push_back(*prefix_);
    for (const std::string& p : prefixes_)
        if (!prefix_ || p != *prefix_) candidates.push_back(p);
    for (const std::string& candidate : candidates) {
        const platform::MacroResult r = office_.run_macro(candidate + name, args, timeout + 15);
        switch (r.err) {
        case 0:
            if (starts_with(r.out, "OK") || starts_with(r.out, "ERR|")) {
                prefix_ = candidate;
                return r.out;
            }
            return texts::kUnexpected + first_chars(r.out, 200);
        case -50:
        case -18:
            continue;
        case -1743:
            return texts::kNotAllowed;
        case -1712:
            Log::w(name + " failed: " + r.msg);
            return texts::kTooLong;
        default:
            Log::w(name + " failed: " + r.msg);
            return texts::kOther + after_last_error(r.msg);
        }
    }
    return texts::kNotLoaded;
}

bool OfficeControl::matches(const std::string& reply) const {
    return reply == "OK|" + version_ || reply == "OK|dev" || (version_ == "dev" && starts_with(reply, "OK|"));
}

std::optional<std::string> OfficeControl::problem() {
    if (addin_ok_) return std::nullopt;
    const std::string r = run("Yusk_Version", {}, 90);
    if (matches(r)) {
        addin_ok_ = true;
        return std::nullopt;
    }
    if (r == texts::kNotLoaded) {
        // A profile without the add-in (a new account, or one reset): it is installed into it now.
        Log::w("LibreOffice has no TALVORA add-in - loading it");
        reload();
        const std::string r2 = run("Yusk_Version", {}, 90);
        if (matches(r2)) {
            addin_ok_ = true;
            return std::nullopt;
        }
        return r2.size() >= 4 ? r2.substr(4) : std::string();
    }
    if (starts_with(r, "OK|")) {
        Log::w("LibreOffice has TALVORA " + r.substr(3) + ", the app is " + version_ + " - reloading the add-in");
        reload();
        const std::string r2 = run("Yusk_Version", {}, 90);
        if (matches(r2)) {
            addin_ok_ = true;
            return std::nullopt;
        }
        if (starts_with(r2, "OK|"))
            return "LibreOffice is still using TALVORA " + r2.substr(3) + "; this app is " + version_ +
                   ". Save your work and restart LibreOffice.";
        return r2.size() >= 4 ? r2.substr(4) : std::string();
    }
    return r.size() >= 4 ? r.substr(4) : std::string();
}

void OfficeControl::reload() {
    const bool lab = prefix_ && starts_with(*prefix_, "TALVORA_FenkLab");
    office_.reload_addin(lab ? "TALVORA_FenkLab" : "TALVORA_Fenk", 160);
}

}  // namespace talvora::office
