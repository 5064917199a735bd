// The engine program on the default model, its address space held to 1.5 GB beyond what it maps
// once the model is loaded: pictures too large for that (an initial picture, references, an
// upscale) and a drawing too large for it are each answered with a sentence before they are
// decoded, 5000 references are refused by their count, a cancel stops the running drawing and
// answers eight queued lines of 3.9 MB "stopped", which give their memory back, and the next job
// is drawn. The peak resident
// memory stays within 1.5 GB of the loaded model's own.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/engine_process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void put_u32(std::string& out, uint32_t v) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void put_chunk(std::FILE* f, const char* type, const std::string& data) {
    std::string chunk;
    put_u32(chunk, static_cast<uint32_t>(data.size()));
    chunk.append(type, 4);
    chunk += data;
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(chunk.data() + 4), static_cast<uInt>(chunk.size() - 4));
    put_u32(chunk, static_cast<uint32_t>(crc));
    std::fwrite(chunk.data(), 1, chunk.size(), f);
}

// A real RGB PNG of w x h grey pixels, deflated row by row so that no w x h buffer is made.
void write_grey_png(const std::string& path, uint32_t w, uint32_t h) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite("\x89PNG\r\n\x1a\n", 1, 8, f);
    std::string ihdr;
    put_u32(ihdr, w);
    put_u32(ihdr, h);
    ihdr += std::string("\x08\x02\x00\x00\x00", 5);
    put_chunk(f, "IHDR", ihdr);
    z_stream z{};
    ASSERT_EQ(deflateInit(&z, 1), Z_OK);
    std::string row(1 + size_t{3} * w, static_cast<char>(120));
    row[0] = 0;  // no filter
    std::vector<unsigned char> out(1 << 20);
    std::string idat;
    for (uint32_t y = 0; y < h; ++y) {
        z.next_in  = reinterpret_cast<Bytef*>(row.data());
        z.avail_in = static_cast<uInt>(row.size());
        const int flush = y + 1 == h ? Z_FINISH : Z_NO_FLUSH;
        do {
            z.next_out  = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            deflate(&z, flush);
            idat.append(reinterpret_cast<char*>(out.data()), out.size() - z.avail_out);
        } while (z.avail_out == 0);
        if (idat.size() > (size_t{1} << 20)) {
            put_chunk(f, "IDAT", idat);
            idat.clear();
        }
    }
    deflateEnd(&z);
    if (!idat.empty()) put_chunk(f, "IDAT", idat);
    put_chunk(f, "IEND", "");
    std::fclose(f);
}

// The answer ("done" or "error") of job `id`, reading past progress and other jobs' events.
json answer_of(sd_test::Engine& e, const std::string& id) {
    for (std::string l; !(l = e.line()).empty();) {
        const json ev = json::parse(l, nullptr, false);
        if (ev.is_object() && (ev["ev"] == "done" || ev["ev"] == "error") && ev.value("id", "") == id) return ev;
    }
    return nullptr;
}

// The first event of job `id` that is a step, "done" or "error".
json first_step_or_answer(sd_test::Engine& e, const std::string& id) {
    for (std::string l; !(l = e.line()).empty();) {
        const json ev = json::parse(l, nullptr, false);
        if (!ev.is_object() || ev.value("id", "") != id) continue;
        if (ev["ev"] == "step" || ev["ev"] == "done" || ev["ev"] == "error") return ev;
    }
    return nullptr;
}

// The answers of the jobs `ids`, in whatever order they come.
std::map<std::string, json> answers_of(sd_test::Engine& e, const std::vector<std::string>& ids) {
    std::map<std::string, json> got;
    for (std::string l; got.size() < ids.size() && !(l = e.line()).empty();) {
        const json ev = json::parse(l, nullptr, false);
        if (!ev.is_object() || (ev["ev"] != "done" && ev["ev"] != "error")) continue;
        const std::string id = ev.value("id", "");
        if (std::find(ids.begin(), ids.end(), id) != ids.end()) got.emplace(id, ev);
    }
    return got;
}

TEST(EngineBoundsProgram, LargePicturesReferencesAndQueuedLinesOnTheDefaultModel) {
    const fs::path dir       = sd_test::temp_dir("engine-bounds");
    const std::string models = SD_DEFAULT_MODELS_DIR;
    const std::string out    = (dir / "o.png").string();
    const std::string huge = (dir / "huge.png").string(), big = (dir / "big.png").string();
    const std::string wide = (dir / "wide.png").string(), small = (dir / "small.png").string();
    write_grey_png(huge, 11000, 11000);
    write_grey_png(big, 4000, 4000);
    write_grey_png(wide, 8192, 8192);
    write_grey_png(small, 64, 64);
    auto draw = [&](const std::string& id, json extra) {
        json job = {{"id", id}, {"no_init", true}, {"w", 64}, {"h", 64}, {"steps", 1}, {"prompt", "a red house"},
                    {"out", out}};
        for (const auto& [k, v] : extra.items()) job[k] = v;
        return job.dump() + "\n";
    };

    sd_test::Engine e({"--config", json({{"model", models + "/drelm-default-sd1.safetensors"}, {"threads", 2}}).dump()});
    e.write(draw("warm", json::object()));
    ASSERT_EQ(answer_of(e, "warm")["ev"], "done") << e.errors();
    const uint64_t model_peak = e.peak_resident_bytes();
    const uint64_t limit      = e.status_bytes("VmSize:") + (uint64_t{3} << 29);
    const rlimit cap{limit, limit};
    ASSERT_EQ(::prlimit(e.pid(), RLIMIT_AS, &cap, nullptr), 0);

    std::vector<std::string> five_thousand(5000, small);
    const std::string not_free = "GiB of memory, but only [0-9.]+ [GM]iB are free";
    const struct {
        std::string line;
        std::string pattern;  // the sentence of the answer
    } cases[] = {
        {draw("init", {{"no_init", false}, {"init", huge}, {"w", 11000}, {"h", 11000}}),
         "the initial picture of 11000x11000 needs at least 3\\.0[0-9]* " + not_free},
        {draw("ref", {{"ref", huge}}), "reference picture 1 of 11000x11000 needs at least 3\\.0[0-9]* " + not_free},
        {draw("refs", {{"refs", std::vector<std::string>(12, big)}}),
         "the pictures of the job need at least [0-9.]+ GiB of memory with reference picture [0-9]+ of 4000x4000, "
         "but only [0-9.]+ [GM]iB are free"},
        {json({{"id", "up"}, {"op", "upscale"}, {"init", wide}, {"model", models + "/drelm-default-esrgan.safetensors"},
               {"out", out}})
                 .dump() +
             "\n",
         "the picture to upscale of 8192x8192 needs at least 15\\.9[0-9]* " + not_free + " \\(upscaled 4 times\\)"},
        {draw("many", {{"refs", five_thousand}}), "a job takes at most 16 reference pictures, not 5000"},
        {draw("side", {{"w", 16384}, {"h", 16384}}),
         "nothing was drawn: a 16384x16384 picture needs at least [0-9.]+ " + not_free},
    };
    for (const auto& c : cases) {
        const json id = json::parse(c.line)["id"];
        SCOPED_TRACE(id.dump());
        const auto start = std::chrono::steady_clock::now();
        e.write(c.line);
        const json a = answer_of(e, id);
        EXPECT_EQ(a.value("ev", ""), "error") << a.dump();
        EXPECT_TRUE(std::regex_match(a.value("msg", ""), std::regex(c.pattern))) << a.dump();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    }

    // Eight lines of 3.9 MB (1.3 million empty objects each) while a drawing runs, then a cancel.
    // The lines and the cancel go out once the drawing has made its first step, so that it is
    // generating when they come, and it has far more steps than it can make before the cancel.
    const uint64_t before = e.status_bytes("VmRSS:");
    std::string pad = "[";
    for (int i = 0; i < 1300000; ++i) pad += i == 0 ? "{}" : ",{}";
    pad += "]";
    e.write(draw("running", {{"w", 512}, {"h", 512}, {"steps", 2000}}));
    ASSERT_EQ(first_step_or_answer(e, "running").value("ev", ""), "step") << e.errors();
    std::vector<std::string> ids = {"running"};
    for (int i = 0; i < 8; ++i) {
        ids.push_back("q" + std::to_string(i));
        std::string line = draw(ids.back(), json::object());
        line.insert(line.size() - 2, ",\"pad\":" + pad);
        ASSERT_GT(line.size(), 3900000u);
        e.write(line);
    }
    e.write("{\"op\":\"cancel\"}\n");
    const std::map<std::string, json> answers = answers_of(e, ids);
    for (const std::string& id : ids) {
        const auto it = answers.find(id);
        ASSERT_NE(it, answers.end()) << "no answer for " << id;
        EXPECT_EQ(it->second, json({{"ev", "error"}, {"id", id}, {"msg", "stopped"}}));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const uint64_t after = e.status_bytes("VmRSS:");
    EXPECT_LT(after, before + (uint64_t{100} << 20)) << "resident bytes " << before << " before, " << after << " after";

    e.write(draw("next", json::object()));
    EXPECT_EQ(answer_of(e, "next")["ev"], "done") << e.errors();
    const uint64_t peak = e.peak_resident_bytes();
    EXPECT_LT(peak, model_peak + (uint64_t{3} << 29)) << "peak " << peak << ", the loaded model's " << model_peak;
    e.close_input();
    EXPECT_EQ(e.wait(), 0);
}

// The program started under an address-space limit (as `ulimit -v` sets one) from the first: an
// upscale of 64x64 ends in the picture or in an error that says memory ran out, within seconds,
// and the program ends with its input, at every limit from far too small to enough. (Its OpenBLAS
// would otherwise take 1.9 GB for threads of its own at start; and worker threads that cannot be
// started, a tensor context or a workspace that cannot be allocated must each end the job, not the
// program.)
TEST(EngineBoundsProgram, UpscaleUnderAnAddressSpaceLimitFromTheStartDrawsOrSaysMemoryRanOut) {
    const fs::path dir       = sd_test::temp_dir("engine-limited");
    const std::string models = SD_DEFAULT_MODELS_DIR;
    const std::string in = (dir / "in.png").string(), out = (dir / "out.png").string();
    write_grey_png(in, 64, 64);
    const std::string job = json({{"id", "up"}, {"op", "upscale"}, {"init", in},
                                  {"model", models + "/drelm-default-esrgan.safetensors"}, {"out", out}})
                                .dump() +
                            "\n";
    const std::vector<std::string> args = {"--config", json({{"model", models + "/drelm-default-sd1.safetensors"}}).dump()};
    for (const int mib : {300, 450, 600, 800, 1000, 1300, 2000, 0}) {
        SCOPED_TRACE(mib == 0 ? std::string("no limit") : std::to_string(mib) + " MiB");
        // the limit is set in a child of this program, which starts the engine under it and answers
        // 0: the picture, 1: memory ran out, 2: another answer, 3: no answer, 4: a bad end
        const auto start = std::chrono::steady_clock::now();
        const pid_t pid  = ::fork();
        if (pid == 0) {
            ::alarm(40);
            if (mib > 0) {
                const rlimit cap{static_cast<rlim_t>(mib) << 20, static_cast<rlim_t>(mib) << 20};
                if (::setrlimit(RLIMIT_AS, &cap) != 0) ::_exit(5);
            }
            int code = 3;
            {
                sd_test::Engine e(args);
                e.write(job);
                const json a = answer_of(e, "up");
                if (a.is_object() && a.value("ev", "") == "done") code = 0;
                else if (a.is_object() && a.value("msg", "").find("memory ran out") != std::string::npos) code = 1;
                else if (a.is_object()) {
                    std::fprintf(stderr, "answer %s\n%s", a.dump().c_str(), e.errors().c_str());
                    code = 2;
                }
                e.close_input();
                const int end = e.wait();
                if (end != 0) {
                    std::fprintf(stderr, "the program ended with %d\n%s", end, e.errors().c_str());
                    code = 4;
                }
            }
            ::_exit(code);
        }
        int status = -1;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << " after "
                                       << seconds << " s (14: the deadline)";
        EXPECT_LE(WEXITSTATUS(status), 1) << "0: the picture, 1: memory ran out, 2: another answer, 3: no answer, "
                                             "4: a bad end, 5: no limit";
        if (mib == 0 || mib >= 2000) EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_LT(seconds, 20.0);
    }
}

}  // namespace
