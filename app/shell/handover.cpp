#include "shell/handover.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>

#include "shell/base/reply.h"

namespace talvora {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(s[i + 2])))
            return std::nullopt;
        out += static_cast<char>(std::strtol(std::string(s.substr(i + 1, 2)).c_str(), nullptr, 16));
        i += 2;
    }
    return out;
}

}  // namespace

std::string Address::value(const std::string& name) const {
    for (const auto& [k, v] : query)
        if (k == name) return v;
    return "";
}

std::optional<Address> parse_address(const std::string& text) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    Address a;
    a.scheme = text.substr(0, colon);
    for (char c : a.scheme)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
    std::string_view rest(text);
    rest.remove_prefix(colon + 1);
    const size_t hash = rest.find('#');
    if (hash != std::string_view::npos) rest = rest.substr(0, hash);
    std::string_view query;
    const size_t q = rest.find('?');
    if (q != std::string_view::npos) {
        query = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const size_t end = rest.find('/');
        std::string_view authority = rest.substr(0, end);
        const size_t at = authority.rfind('@');
        if (at != std::string_view::npos) authority.remove_prefix(at + 1);
        const size_t port = authority.rfind(':');
        if (port != std::string_view::npos && authority.find(']') == std::string_view::npos)
            authority = authority.substr(0, port);
        auto host = percent_decode(authority);
        if (!host) return std::nullopt;
        a.host = *host;
    }
    while (!query.empty()) {
        const size_t amp = query.find('&');
        std::string_view item = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (item.empty()) continue;
        const size_t eq = item.find('=');
        auto k = percent_decode(item.substr(0, eq));
        auto v = percent_decode(eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1));
        if (!k || !v) return std::nullopt;
        a.query.emplace_back(std::move(*k), std::move(*v));
    }
    return a;
}

Handover handover_of(const Address& a, bool dev_build) {
    if (a.scheme != "osselbrume" && a.scheme != "talvora") return Handover::Ignore;
    if (a.host == "edit") return Handover::Slide;
    if (a.host == "word") return Handover::Word;
    if (a.host == "scrivo") return Handover::Scrivo;
    if (a.host == "test" && dev_build) return Handover::Test;
    return Handover::Forward;
}

std::string slide_key(const std::string& pres, const std::string& slide, const std::string& shape) {
    return pres + "|" + slide + "|" + shape;
}
std::string slide_key(const Address& a) { return slide_key(a.value("pres"), a.value("slide"), a.value(kShapeItem)); }
std::string slide_key(const Job& j) { return slide_key(j.pres, j.slide, j.shape); }

std::string tool_value(const Address& a) {
    std::string t = a.value("tool");
    return t == "edit" ? std::string() : t;
}

std::string tool_start_script(const std::string& tool) {
    return "Yusk.startWith(" + toJSON(Dict::array({tool})) + "[0])";
}

bool scrivo_link_ok(const Address& a) {
    const auto back = parse_address(a.value("back"));
    if (!back || back->scheme != "http" || back->host != "127.0.0.1") return false;
    const std::string path = a.value("file");
    if (path.empty()) return false;
    std::error_code ec;
    const fs::path real = fs::weakly_canonical(fs::path(path), ec);
    if (ec) return false;
    const std::string r = real.string();
    return r.starts_with("/private/tmp/ossel-scrivo/") || r.starts_with("/tmp/ossel-scrivo/");
}

JobRef slide_job(const Address& a) {
    auto job = std::make_shared<Job>();
    job->pres = a.value("pres");
    job->slide = a.value("slide");
    job->shape = a.value(kShapeItem);
    job->tool = tool_value(a);
    return job;
}

void fill_document_job(Job& job, Handover kind, const Address& a) {
    job.mode = kind == Handover::Scrivo ? "scrivo" : "word";
    job.wordFile = a.value("file");
    job.info["doc"] = a.value("doc");
    job.srcPath.clear();
    if (kind == Handover::Scrivo) job.linkBack = a.value("back");
    if (const std::string name = a.value("name"); !name.empty()) job.name = name;
    job.tool = tool_value(a);
}

std::string document_unreadable(Handover kind, const std::optional<std::string>& message) {
    if (message && !message->empty()) return *message;
    return kind == Handover::Scrivo ? "The picture from Scrivo could not be read."
                                    : "The picture from Word could not be read.";
}

std::string OpenBatch::log_line() const {
    if (opened_ == 0 && failures_.empty()) return "";
    std::string line = "opened " + std::to_string(opened_) + " picture(s)";
    if (!failures_.empty()) line += ", " + std::to_string(failures_.size()) + " could not be read";
    return line;
}

}  // namespace talvora
