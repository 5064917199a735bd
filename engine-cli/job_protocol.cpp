#include "job_protocol.h"

std::optional<nlohmann::json> parse_job_line(std::string_view line) {
    // A NUL byte is never valid JSON, but the parser would stop reading at one.
    if (line.empty() || line.find('\0') != std::string_view::npos) return std::nullopt;
    nlohmann::json job = nlohmann::json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
    if (!job.is_object()) return std::nullopt;
    return job;
}

std::string event_line(const nlohmann::json& event) {
    std::string text = event.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
    text += '\n';
    return text;
}

LineStatus read_job_line(std::FILE* in, std::string& line, size_t max) {
    line.clear();
    bool too_long = false;
    bool any      = false;
    for (;;) {
        const int c = getc_unlocked(in);
        if (c == EOF) break;
        any = true;
        if (c == '\n') break;
        if (too_long) continue;
        if (line.size() >= max) {
            too_long = true;
            line.clear();
            line.shrink_to_fit();
            continue;
        }
        line.push_back(static_cast<char>(c));
    }
    if (!any) return LineStatus::end;
    return too_long ? LineStatus::too_long : LineStatus::line;
}
