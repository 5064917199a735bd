#include "engine/gen_run.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "shell/base/atomic_file.h"
#include "shell/base/base64.h"
#include "shell/base/log.h"
#include "shell/base/read_file.h"
#include "shell/base/text.h"

namespace talvora {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> decoded(const Dict& args, const char* key) {
    const auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return base64Decode(it->get_ref<const std::string&>());
}

void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (out) out.close();
    if (!out) throw std::system_error(errno ? errno : EIO, std::generic_category(), "could not write " + path.filename().string());
}

std::optional<std::string> readFile(const fs::path& path) {
    return read_regular_bytes(path, size_t(1) << 30);
}

// The last `n` non-empty lines of `text`, joined by " / ".
std::string lastLines(const std::string& text, size_t n) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) lines.push_back(line);
    std::string out;
    for (size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i) out += (out.empty() ? "" : " / ") + lines[i];
    return out;
}

Dict number(const Dict& ev, const char* key) {
    const auto it = ev.find(key);
    return it != ev.end() && it->is_number() ? *it : Dict(0);
}

}  // namespace

void genRun(const Dict& args, Reply reply, EventSink event, Gen::Driver& driver) {
    const auto image = decoded(args, "image");
    if (!image) return reply(fail("The editor sent no picture."));
    std::optional<std::string> id;
    if (const auto it = args.find("id"); it != args.end() && it->is_string()) id = safeName(it->get<std::string>());
    const std::string jobId = id ? *id : Gen::uuid();
    const fs::path folder = driver.options().work / jobId;

    Dict job = args.is_object() ? args : Dict::object();
    for (const char* k : {"cmd", "image", "mask", "refImage", "refImages"}) job.erase(k);
    try {
        fs::create_directories(folder);
        writeFile(folder / "in.png", *image);
        if (const auto mask = decoded(args, "mask")) writeFile(folder / "mask.png", *mask);
        if (const auto ref = decoded(args, "refImage")) writeFile(folder / "ref.png", *ref);
        if (const auto it = args.find("refImages"); it != args.end() && it->is_array() && !it->empty()) {
            Dict refs = Dict::array();
            const size_t k = std::min<size_t>(it->size(), 6);
            for (size_t n = 1; n <= k; ++n) {
                const fs::path p = folder / ("ref" + std::to_string(n) + ".png");
                const Dict& entry = (*it)[n - 1];
                if (entry.is_string())
                    if (const auto bytes = base64Decode(entry.get_ref<const std::string&>())) writeFile(p, *bytes);
                refs.push_back(p.string());
            }
            job["refs"] = refs;
        }
    } catch (const std::system_error& e) {
        // The job folder cannot be made or written: the sentence names the folder and what to do.
        return reply(fail("Could not hand the picture to the drawing engine. " + folder_failure(folder, e.code())));
    } catch (const std::exception& e) {
        return reply(fail(std::string("Could not hand the picture to the drawing engine: ") + e.what()));
    }
    job["id"] = jobId;
    job["init"] = (folder / "in.png").string();
    if (const auto it = args.find("mask"); it != args.end() && it->is_string()) job["mask"] = (folder / "mask.png").string();
    if (const auto it = args.find("ref"); it != args.end() && it->is_boolean() && it->get<bool>()) {
        const auto r = args.find("refImage");
        job["ref"] = (folder / (r != args.end() && r->is_string() ? "ref.png" : "in.png")).string();
    } else {
        job.erase("ref");
    }
    if (const auto op = args.find("op"); op != args.end() && op->is_string() && op->get<std::string>() == "upscale") {
        const auto model = Gen::file(Gen::up, "upscale4");
        if (!model) {
            std::error_code ec;
            fs::remove_all(folder, ec);
            return reply(fail("The upscaler is not on this Mac yet."));
        }
        job["model"] = model->string();
    }
    job["out"] = (folder / "out.png").string();

    Gen::Driver* drv = &driver;
    driver.run(job, [drv, folder, reply, event](const Dict& ev) {
        const auto k = ev.find("ev");
        const std::string kind = k != ev.end() && k->is_string() ? k->get<std::string>() : "";
        std::error_code ec;
        if (kind == "done") {
            const auto png = readFile(folder / "out.png");
            fs::remove_all(folder, ec);
            if (!png) return reply(fail("The drawing engine gave no picture."));
            return reply(Dict{{"ok", true}, {"png", base64Encode(*png)}, {"ms", number(ev, "ms")},
                              {"w", number(ev, "w")}, {"h", number(ev, "h")}});
        }
        if (kind == "error") {
            fs::remove_all(folder, ec);
            const auto m = ev.find("msg");
            const std::string msg = m != ev.end() && m->is_string() ? m->get<std::string>() : "The drawing failed.";
            if (msg != "stopped") {
                std::string line = "drawing engine: " + msg;
                if (!drv->errTail().empty()) line += " | " + lastLines(drv->errTail(), 3);
                Log::w(line);
            }
            return reply(Dict{{"ok", false}, {"msg", msg}, {"stopped", msg == "stopped"}});
        }
        if (event) event(ev);
    });
}

}  // namespace talvora
