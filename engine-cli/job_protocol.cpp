#include "job_protocol.h"

#include <cstdint>

std::optional<nlohmann::json> parse_job_line(std::string_view line) {
    // A NUL byte is never valid JSON, but the parser would stop reading at one.
    if (line.empty() || line.find('\0') != std::string_view::npos) return std::nullopt;
    nlohmann::json job = nlohmann::json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
    if (!job.is_object()) return std::nullopt;
    return job;
}

namespace {

// Reads the events of a parse, keeping only the top-level "op" and "id" strings.
class HeaderReader : public nlohmann::json_sax<nlohmann::json> {
public:
    JobHeader header;
    bool top_is_object = false;

    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t&) override { return value(); }
    bool string(string_t& text) override {
        std::string* member = depth_ == 1 ? known(key_) : nullptr;
        const bool ok       = value();
        if (member != nullptr) *member = text;
        return ok;
    }
    bool binary(binary_t&) override { return value(); }
    bool start_object(std::size_t) override { return open(true); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_array() override { return close(); }
    bool key(string_t& text) override {
        if (depth_ == 1) key_ = text;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    // The header member a top-level key fills, if any; a later value under the same key replaces
    // the earlier one, as in the parsed tree.
    std::string* known(const std::string& key) {
        if (key == "op") return &header.op;
        if (key == "id") return &header.id;
        return nullptr;
    }
    // A top-level value that is not a string: its member reads as absent.
    void not_a_string() {
        if (key_ == "op") header.op.clear();
        if (key_ == "id") header.id = "job";
    }
    bool value() {
        if (depth_ == 1) {
            not_a_string();
            key_.clear();
        }
        return depth_ > 0;  // a bare value is no job
    }
    bool open(bool object) {
        if (depth_ == 0) top_is_object = object;
        if (depth_ == 1) not_a_string();
        ++depth_;
        return top_is_object;
    }
    bool close() {
        --depth_;
        if (depth_ == 1) key_.clear();
        return true;
    }

    int64_t depth_ = 0;
    std::string key_;
};

}  // namespace

std::optional<JobHeader> scan_job_line(std::string_view line) {
    if (line.empty() || line.find('\0') != std::string_view::npos) return std::nullopt;
    HeaderReader reader;
    const bool ok = nlohmann::json::sax_parse(line.begin(), line.end(), &reader, nlohmann::json::input_format_t::json,
                                              /*strict=*/true);
    if (!ok || !reader.top_is_object) return std::nullopt;
    return reader.header;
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
