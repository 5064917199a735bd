#include "office/round_trip.h"

#include "office/pb_snapshot.h"
#include "platform/main_queue.h"
#include "platform/process.h"
#include "shell/base/args.h"
#include "shell/base/atomic_file.h"
#include "shell/base/globals.h"
#include "shell/base/log.h"
#include "shell/base/on_main.h"
#include "shell/base/reply.h"
#include "shell/base/serial_queue.h"
#include "shell/base/text.h"
#include "shell/bridge.h"
#include "shell/editor.h"
#include "shell/img.h"

#include <arpa/inet.h>

#include <cmath>
#include <future>
#include <thread>
#include <variant>

namespace talvora::office {

namespace fs = std::filesystem;

namespace {

bool putStarts(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

double number(const Dict& args, const char* key) {
    const auto it = args.find(key);
    return it != args.end() && it->is_number() ? it->get<double>() : 0;
}

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

void putOnClipboard(const std::string& type, const std::string& bytes) {
    onMain([&] { platform::clipboard().set({{type, bytes}}); });
}

// The staged file for a picture that fills a shape: the stage folder emptied first.
std::variant<fs::path, std::string> stage(const std::string& bytes, const std::string& ext) {
    const fs::path dir = globals().supportDir / "stage";
    std::error_code ec;
    fs::create_directories(dir, ec);
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        std::error_code ignored;
        fs::remove_all(entry.path(), ignored);
    }
    const fs::path file = dir / ("brume-" + newUUID().substr(0, 8) + "." + ext);
    if (auto err = write_atomically(file, bytes)) return std::string(texts::kCannotWrite) + *err;
    return file;
}

struct Sent {
    std::string bytes, ext, type;
};

}  // namespace

std::string applyParameters(const Dict& args, const std::string& basis) {
    const std::string mode = Args::text(args, "mode").value_or("replace");
    std::string s = "mode=" + mode + ";keep=" + (Args::flag(args, "keep") ? "1" : "0") + ";w=" + fmt(number(args, "w")) +
                    ";h=" + fmt(number(args, "h")) + ";rw=" + fmt(number(args, "refW")) +
                    ";rh=" + fmt(number(args, "refH")) + ";basis=" + basis;
    std::vector<double> geom = {1, 0, 0, 1, 0, 0};
    const auto g = args.find("geom");
    if (g != args.end() && g->is_array() &&
        std::all_of(g->begin(), g->end(), [](const Dict& v) { return v.is_number(); })) {
        geom.clear();
        for (const Dict& v : *g) geom.push_back(v.get<double>());
    }
    static const char* const kKeys[] = {"a", "b", "c", "d", "e", "f"};
    for (size_t i = 0; i < geom.size() && i < 6; ++i) s += std::string(";") + kKeys[i] + "=" + fmt(geom[i]);
    return s;
}

std::vector<double> answerNumbers(const std::string& answer) {
    std::vector<double> out;
    size_t at = 3;
    while (at <= answer.size()) {
        size_t bar = answer.find('|', at);
        if (bar == std::string::npos) bar = answer.size();
        const std::string piece = answer.substr(at, bar - at);
        if (!piece.empty()) {
            char* end = nullptr;
            const double v = std::strtod(piece.c_str(), &end);
            out.push_back(end == piece.c_str() + piece.size() && std::isfinite(v) ? v : 0);
        }
        at = bar + 1;
    }
    return out;
}

namespace {

void applyOnQueue(const std::weak_ptr<Editor>& weak, const std::shared_ptr<Job>& job, const Dict& args,
                  const Reply& reply, OfficeControl& control) {
    const std::optional<std::string> png = Args::bytes(args, "png");
    if (!png) return reply(fail(texts::kNoEditedPicture));
    if (auto p = control.problem()) return reply(fail(*p));
    const std::string mode = Args::text(args, "mode").value_or("replace");
    const bool withProject = mode == "replace" && Args::flag(args, "project");
    std::string params = applyParameters(args, job->basis);

    Sent sent{*png, "png", kPngType};
    if (Args::flag(args, "opaque") && (job->origExt == "jpg" || job->origExt == "jpeg"))
        if (auto bitmap = Img::cg(*png))
            if (auto jpeg = Img::encode(*bitmap, ImageType::JPEG, 1.0)) sent = {*jpeg, "jpg", kJpegType};
    const size_t firstSize = sent.bytes.size();
    const std::string firstExt = sent.ext;

    if (withProject) {
        if (!job->projectID || job->projectID->empty()) job->projectID = lower(newUUID());
        params += ";proj=" + *job->projectID;
    } else if (mode == "replace" && job->projectID && !job->projectID->empty()) {
        params += ";proj=-";
    }

    std::optional<PBRestore> snap;
    std::optional<fs::path> staged;
    if (job->kind() == "fill" && mode == "replace") {
        auto where = stage(sent.bytes, sent.ext);
        if (auto* err = std::get_if<std::string>(&where)) return reply(fail(*err));
        staged = std::get<fs::path>(where);
        params += ";file=" + staged->string();
    } else {
        snap.emplace();
        putOnClipboard(sent.type, sent.bytes);
    }
    // On the clipboard route the add-in waits for a picture of the size sent, never an older one.
    auto callWith = [&](const Sent& s) {
        return std::vector<std::string>{job->pres, job->slide, job->shape,
                                        staged ? params : params + ";bytes=" + std::to_string(s.bytes.size())};
    };
    std::string r = control.run("Yusk_Apply", callWith(sent), 120);
    if (snap && sent.ext == "jpg" && putStarts(r, texts::kJpegRefused)) {
        Log::w("LibreOffice did not take a JPEG from the clipboard - sending PNG");
        sent = {*png, "png", kPngType};
        putOnClipboard(sent.type, sent.bytes);
        r = control.run("Yusk_Apply", callWith(sent), 120);
    }
    snap.reset();
    if (staged) {
        // The office has embedded the picture (or refused it): the staged copy is not kept.
        std::error_code ec;
        fs::remove(*staged, ec);
    }
    Log::w("apply " + mode + " as " + firstExt + " (" + std::to_string(firstSize / 1024) + " KB) " +
           first_chars(params, 160) + " -> " + first_chars(r, 160));

    if (!putStarts(r, "OK|")) return reply(fail(putStarts(r, "ERR|") ? r.substr(4) : r));
    const std::vector<double> n = answerNumbers(r);
    Dict out{{"ok", true},
             {"msg", mode == "insert" ? "Added to the slide next to the original" : "Done - the slide has the new picture"}};
    if (n.size() >= 6) {
        out["pw"] = n[0];
        out["ph"] = n[1];
        out["crop"] = Dict::array({n[2], n[3], n[4], n[5]});
    }
    const std::string hash = sha(sent.bytes);
    platform::main_queue().post([weak, job, mode, withProject, hash, n] {
        if (auto e = weak.lock()) {
            e->applied = true;
            if (mode == "replace") e->lastAppliedHash = hash;
        }
        if (mode == "replace" && n.size() >= 7 && n[6] > 0 && n[6] < 9223372036854775808.0)
            job->shape = std::to_string(static_cast<long long>(n[6]));
        if (mode == "replace" && !withProject && job->projectID && !job->projectID->empty()) {
            std::error_code ec;
            if (safeName(*job->projectID) == *job->projectID) fs::remove_all(globals().projectsDir / *job->projectID, ec);
            job->projectID.reset();
            job->project.reset();
        }
    });
    reply(out);
}

}  // namespace

void apply(Editor& editor, const Dict& args, const Reply& reply, OfficeControl& control) {
    if (!editor.job || editor.job->mode != "ppt") return reply(fail(texts::kNotFromSlide));
    std::weak_ptr<Editor> weak = editor.weak_from_this();
    std::shared_ptr<Job> job = editor.job;
    Editor::pptQ().async([weak, job, args, reply, &control] {
        try {
            applyOnQueue(weak, job, args, reply, control);
        } catch (const std::exception& e) {
            // Never leave the page waiting.
            Log::w(std::string("apply failed: ") + e.what());
            reply(fail(std::string("LibreOffice: ") + e.what()));
        }
    });
}

bool loopbackHttp(const std::string& address) {
    if (!putStarts(lower(address.substr(0, 7)), "http://")) return false;
    std::string rest = address.substr(7);
    const size_t end = rest.find_first_of("/?#");
    std::string authority = rest.substr(0, end);
    if (authority.find('@') != std::string::npos) return false;  // no user part: the host must be plain
    std::string host;
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos) return false;
        host = authority.substr(1, close - 1);
        const std::string after = authority.substr(close + 1);
        if (!after.empty() && after[0] != ':') return false;
        in6_addr a6{};
        return inet_pton(AF_INET6, host.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
    }
    host = lower(authority.substr(0, authority.find(':')));
    if (host == "localhost") return true;
    in_addr a4{};
    return inet_pton(AF_INET, host.c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127;
}

void applyWord(Editor& editor, const Dict& args, const Reply& reply) {
    const std::shared_ptr<Job> job = editor.job;
    if (!job || (job->mode != "word" && job->mode != "scrivo") || job->wordFile.empty())
        return reply(fail(texts::kNotFromWord));
    const bool pen = job->mode == "scrivo";
    const std::string address = pen ? job->linkBack : kCompanionAddress;
    const std::string program = pen ? "Scrivo" : "Word";
    const std::string unreachable = pen ? "Ossel Scrivo could not be reached." : "Tavrik could not be reached.";
    const std::string refused = pen ? "Scrivo did not take the picture - is the drawing still open?"
                                    : "Word did not take the picture - is Tavrik running and the document open?";
    const std::optional<std::string> data = Args::bytes(args, "data");
    if (!data) return reply(fail(texts::kNoEditedPicture));
    const std::string ext = Args::text(args, "type") == std::optional<std::string>("image/jpeg") ? "jpg" : "png";
    const fs::path doc = job->wordFile;
    const fs::path file = doc.parent_path() / (doc.stem().string() + "-applied-" + newUUID().substr(0, 8) + "." + ext);
    const std::string mode = job->mode;
    // Any other address is never contacted, and nothing is written for it.
    if (!loopbackHttp(address)) {
        Log::w(mode + ": the hand-back address is not a loopback http address - not contacted");
        return reply(fail(unreachable));
    }
    std::thread([=, bytes = *data] {
        if (auto err = write_atomically(file, bytes)) return reply(fail(std::string(texts::kCannotWrite) + *err));
        const std::string body = Dict{{"src", file.string()}, {"for", doc.string()}}.dump();
        auto out = std::make_shared<std::string>();
        auto done = std::make_shared<std::promise<void>>();
        std::shared_ptr<platform::Process> curl;
        try {
            curl = platform::spawn_process(
                "/usr/bin/curl",
                {"-s", "-m", "90", "-X", "POST", "-H", "Content-Type: application/json", "--data-binary", "@-", address},
                {[out](std::string b) { *out += b; }, nullptr, [done](int) { done->set_value(); }});
            curl->write(body);
            curl->close_input();
        } catch (const std::exception&) {
            if (!curl) return reply(fail(unreachable));
            curl->close_input();  // it ended early; its answer, if any, is read below
        }
        done->get_future().wait();
        const Dict answer = parse_json(*out);
        const auto field = [&](const char* key) -> std::optional<std::string> {
            if (!answer.is_object()) return std::nullopt;
            const auto it = answer.find(key);
            return it != answer.end() && it->is_string() ? std::optional(it->get<std::string>()) : std::nullopt;
        };
        const auto ok = answer.is_object() ? answer.find("ok") : answer.end();
        if (answer.is_object() && ok != answer.end() && ok->is_boolean() && ok->get<bool>()) {
            Log::w(mode + ": applied " + file.filename().string());
            return reply(Dict{{"ok", true}, {"msg", field("msg").value_or("Done - " + program + " has the new picture")}});
        }
        reply(fail(field("err").value_or(refused)));
    }).detach();
}

void install(OfficeControl& control) {
    Editor::grabber() = [&control](std::shared_ptr<Job> job) {
        if (!job) return std::string(texts::kNoPicture);
        try {
            return grab(*job, control);
        } catch (const std::exception& e) {
            // The editor must hear the grab's end whatever happened.
            Log::w(std::string("grab: ") + e.what());
            return std::string(texts::kNoPicture);
        }
    };
    Bridge::define("apply", [&control](Editor& e, const Dict& args, const Reply& reply) { apply(e, args, reply, control); });
    Bridge::define("apply.word", applyWord);
}

}  // namespace talvora::office
