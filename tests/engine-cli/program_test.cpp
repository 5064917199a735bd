// The engine program itself, driven through pipes: start-up errors and exit statuses, the event
// lines of jobs that fail before drawing, hostile input lines, and the end of input.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pictures.h"
#include "support/engine_process.h"
#include "support/esrgan_files.h"
#include "support/pixart_model_set.h"
#include "support/sd1_model_set.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using sd_test::Engine;

TEST(EngineProgram, StartUpErrors) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--config"},
        {"--config", "[]"},
        {"--config", "not json"},
        {"--config", "{\"model\":"},
        {"--config", "{} {}"},
        {"--config", "{}", "--config", "[1]"},
        {"--threads", "4"},
    };
    for (const auto& args : cases) {
        std::string shown;
        for (const auto& a : args) shown += a + " ";
        SCOPED_TRACE(shown);
        Engine e(args);
        EXPECT_EQ(e.wait(), 2);
        EXPECT_EQ(e.errors(), "drelm-gen: --config '{...}' is needed\n");
        EXPECT_EQ(e.rest_of_output(), "");
    }
}

TEST(EngineProgram, ServesUntilTheEndOfInput) {
    const fs::path dir       = sd_test::temp_dir("program-serve");
    const std::string fifo   = (dir / "fifo.png").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string picture = (dir / "in.png").string();
    std::vector<uint8_t> px(4 * 4 * 3, 9);
    ASSERT_TRUE(write_png(picture, sd_image_t{4, 4, 3, px.data()}));
    const std::string out = (dir / "out.png").string();

    Engine e({"--config", R"({"threads":2,"models":{"edit":{"model":"/nowhere/edit.gguf"}}})"});
    // Lines that are no jobs get no answer; the next job's answer is the first line out.
    e.write("\n   \n[1,2]\n42\n{\"op\":\"warm\"} trailing\n{\"op\":\n" + std::string("{\"a\":1}\0x\n", 10) +
            "{\"a\":\"\xff\"}\n" + "{\"prompt\":\"" + std::string(5u << 20, 'x') + "\"}\n" +
            "{\"op\":\"cancel\"}\n{\"op\":\"warm\",\"engine\":\"unknown\"}\n");
    const auto error = [](const std::string& id, const std::string& msg) {
        return json({{"ev", "error"}, {"id", id}, {"msg", msg}}).dump();
    };
    const auto missing = [](const std::string& path) {
        return "cannot inspect model source '" + path + "': No such file or directory";
    };
    const auto unreadable = [](const std::string& path) {
        return "init model loader from file failed: '" + path + "'";
    };
    const struct {
        json job;
        std::vector<std::string> lines;
    } cases[] = {
        {{{"id", "d1"}, {"out", out}, {"no_init", true}, {"w", 8}, {"h", 8}},
         {R"({"ev":"error","id":"d1","msg":"the draw model is not on this Mac"})"}},
        {{{"out", out}}, {R"({"ev":"error","id":"job","msg":"the draw model is not on this Mac"})"}},
        {{{"id", "d2"}, {"engine", "edit"}, {"out", out}},
         {R"({"ev":"load","name":"edit","p":0})",
          error("d2", "the edit model could not be loaded: " + missing("/nowhere/edit.gguf"))}},
        {{{"id", 5}, {"op", "upscale"}, {"init", dir.string()}, {"model", "/u/x4.pth"}, {"out", out}},
         {R"({"ev":"error","id":"job","msg":"could not read the picture"})"}},
        {{{"id", "u2"}, {"op", "upscale"}, {"init", fifo}, {"model", "/u/x4.pth"}, {"out", out}},
         {R"({"ev":"error","id":"u2","msg":"could not read the picture"})"}},
        {{{"id", "u3"}, {"op", "upscale"}, {"init", picture}, {"out", out}},
         {R"({"ev":"error","id":"u3","msg":"no upscale model or output file"})"}},
        {{{"id", "u4"}, {"op", "upscale"}, {"init", picture}, {"model", "/nowhere/x4.pth"}, {"out", out}},
         {error("u4", "the upscaler could not be loaded: " + missing("/nowhere/x4.pth"))}},
        {{{"id", "u5"}, {"op", "upscale"}, {"init", picture}, {"model", picture}, {"out", out}},
         {error("u5", "the upscaler could not be loaded: " + unreadable(picture))}},
        {{{"id", "u6"}, {"op", "upscale"}, {"init", picture}, {"model", fifo}, {"out", out}},
         {error("u6", "the upscaler could not be loaded: " + unreadable(fifo))}},
        {{{"id", "caf\xc3\xa9"}, {"engine", 3}}, {"{\"ev\":\"error\",\"id\":\"caf\xc3\xa9\",\"msg\":\"the draw model is not on this Mac\"}"}},
    };
    for (const auto& c : cases) {
        e.write(c.job.dump() + "\n");
        for (const auto& expected : c.lines) EXPECT_EQ(e.line(), expected) << c.job.dump();
    }
    e.close_input();
    EXPECT_EQ(e.wait(), 0);
    EXPECT_EQ(e.rest_of_output(), "");
    EXPECT_FALSE(fs::exists(out));
}

// Upscale jobs on small ESRGAN files: the events, the written picture, and a second model file
// (the older tensor naming) taking the place of the first.
TEST(EngineProgram, UpscaleJobs) {
    const fs::path dir = sd_test::temp_dir("program-upscale");
    esrgan_test::FileSpec x2;
    x2.scale = 2;
    esrgan_test::FileSpec x4;
    x4.naming           = esrgan_test::Naming::Sequential;
    const std::string m2 = esrgan_test::write_esrgan_file(dir / "x2.safetensors", x2);
    const std::string m4 = esrgan_test::write_esrgan_file(dir / "x4.safetensors", x4);
    const std::string in = (dir / "in.png").string();
    std::vector<uint8_t> px(8 * 6 * 3);
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i * 5);
    ASSERT_TRUE(write_png(in, sd_image_t{8, 6, 3, px.data()}));

    Engine e({"--config", R"({"threads":2,"upscale_tile":4})"});
    const struct {
        std::string model;
        int w, h;
    } cases[] = {{m2, 16, 12}, {m4, 32, 24}, {m2, 16, 12}};
    int n = 0;
    for (const auto& c : cases) {
        const std::string id  = "u" + std::to_string(n++);
        const std::string out = (dir / (id + ".png")).string();
        e.write(json({{"op", "upscale"}, {"id", id}, {"init", in}, {"model", c.model}, {"out", out}, {"factor", 2}})
                    .dump() +
                "\n");
        EXPECT_EQ(e.line(), "{\"ev\":\"start\",\"id\":\"" + id + "\"}");
        json last;
        for (std::string l; !(l = e.line()).empty();) {
            last = json::parse(l);
            if (last["ev"] != "work") break;
            EXPECT_EQ(last["id"], id);
        }
        EXPECT_EQ(last["ev"], "done") << last.dump();
        EXPECT_EQ(last["w"], c.w);
        EXPECT_EQ(last["h"], c.h);
        EXPECT_EQ(last["out"], out);
        LoadedPicture written;
        ASSERT_TRUE(load_picture(out, 3, written));
        EXPECT_EQ(written.width(), c.w);
        EXPECT_EQ(written.height(), c.h);
    }
    e.close_input();
    EXPECT_EQ(e.wait(), 0);
}

// A failure told on one of the library's loading threads reaches the job's error event: an ESRGAN
// file whose bias claims a 32-bit integer type fails while its weights are prepared, and the event
// gives the loader's reason, not only that the preparation failed.
TEST(EngineProgram, ErrorEventsCarryTheCauseFromTheLoadingThreads) {
    const fs::path dir      = sd_test::temp_dir("program-cause");
    const std::string model = esrgan_test::write_esrgan_file(dir / "x4.safetensors", esrgan_test::FileSpec{});
    {
        std::ifstream in(model, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        uint64_t n = 0;
        std::memcpy(&n, bytes.data(), 8);
        json header = json::parse(bytes.substr(8, n));
        ASSERT_EQ(header["conv_first.bias"]["dtype"], "F32");
        header["conv_first.bias"]["dtype"] = "I32";
        std::string text                   = header.dump();
        text.append((8 - text.size() % 8) % 8, ' ');
        const uint64_t m = text.size();
        std::ofstream out(model, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(&m), 8);
        out << text << bytes.substr(8 + n);
    }
    const std::string in = (dir / "in.png").string();
    std::vector<uint8_t> px(8 * 8 * 3, 60);
    ASSERT_TRUE(write_png(in, sd_image_t{8, 8, 3, px.data()}));
    Engine e({"--config", R"({"threads":2})"});
    e.write(json({{"op", "upscale"}, {"id", "u"}, {"init", in}, {"model", model}, {"out", (dir / "o.png").string()}})
                .dump() +
            "\n");
    EXPECT_EQ(e.event().value("ev", ""), "start");
    const json ev = e.event_after("work");
    EXPECT_EQ(ev.value("ev", ""), "error") << ev.dump();
    const std::string msg = ev.value("msg", "");
    EXPECT_EQ(msg.rfind("the picture could not be upscaled: loading tensor 'conv_first.bias' failed: type i32", 0), 0u)
        << msg;
    EXPECT_FALSE(fs::exists(dir / "o.png"));
    e.close_input();
    EXPECT_EQ(e.wait(), 0);
    EXPECT_NE(e.errors().find("failed during weight preparation"), std::string::npos) << "the summary stays in the log";
    fs::remove_all(dir);
}

// Engines on a small SD 1.x model: "load" with the name, load progress with only "p", "ready" with
// the model kind's name; a drawing job then starts, reports each step, answers "done" and leaves
// the picture of the asked size; a job on another engine (the model in three files) loads that one
// in place of the first.
TEST(EngineProgram, EnginesOnASmallSd1Model) {
    const fs::path dir      = sd_test::temp_dir("program-sd1");
    const std::string model = sd1_set::cached_single_file("sd1");
    const std::string out   = (dir / "o.png").string();
    // The second engine is a model set of three files: its load writes event lines only.
    const sd1_set::SplitFiles split = sd1_set::cached_split_files("sd1-split");
    const json edit = {{"model", split.main}, {"diffusion_model", split.unet}, {"vae", split.vae}};
    Engine e({"--config", json({{"model", model}, {"threads", 2}, {"models", {{"edit", edit}}}}).dump()});
    const auto load_engine = [&](const std::string& name) {
        EXPECT_EQ(e.line(), "{\"ev\":\"load\",\"name\":\"" + name + "\",\"p\":0}");
        json ev;
        for (std::string l; !(l = e.line()).empty();) {
            ev = json::parse(l);
            if (ev["ev"] != "load") break;
            EXPECT_EQ(ev.size(), 2u) << l;
            EXPECT_TRUE(ev["p"].is_number_float()) << l;
        }
        EXPECT_EQ(ev["ev"], "ready");
        EXPECT_EQ(ev["model"], "SD 1.x");
        EXPECT_EQ(ev["name"], name);
        EXPECT_TRUE(ev["ms"].is_number_integer());
    };
    e.write(R"({"op":"warm"})" "\n");
    load_engine("draw");
    e.write(json({{"id", "d"},
                  {"no_init", true},
                  {"w", 64},
                  {"h", 128},
                  {"prompt", "a red circle"},
                  {"steps", 2},
                  {"cfg", 7},
                  {"sampler", "euler"},
                  {"out", out}})
                .dump() +
            "\n");
    EXPECT_EQ(e.line(), R"({"ev":"start","id":"d"})");
    for (int i = 1; i <= 2; ++i) {
        const json step = e.event_after("work");
        EXPECT_EQ(step["ev"], "step") << step.dump();
        EXPECT_EQ(step["id"], "d");
        EXPECT_EQ(step["i"], i);
        EXPECT_EQ(step["n"], 2);
        EXPECT_TRUE(step["s"].is_number()) << step.dump();
    }
    const json done = e.event_after("work");
    EXPECT_EQ(done["ev"], "done") << done.dump();
    EXPECT_EQ(done["id"], "d");
    EXPECT_EQ(done["out"], out);
    EXPECT_TRUE(done["ms"].is_number_integer()) << done.dump();
    LoadedPicture drawn;
    ASSERT_TRUE(load_picture(out, 3, drawn));
    EXPECT_EQ(drawn.width(), 64);
    EXPECT_EQ(drawn.height(), 128);
    e.write(json({{"id", "x"}, {"engine", "edit"}, {"out", out}}).dump() + "\n");
    load_engine("edit");
    EXPECT_EQ(e.line(), R"({"ev":"error","id":"x","msg":"could not read the picture"})");
    e.close_input();
    EXPECT_EQ(e.wait(), 0);
}

// A small PixArt model set loads as PixArt (masked T5 conditioner, PixArt network, KL autoencoder)
// and draws a picture of the asked size; a prompt of more tokens than any encoder takes is refused
// with its sentence on the log, and the next job still draws.
TEST(EngineProgram, DrawsWithASmallPixArtModel) {
    const fs::path dir      = sd_test::temp_dir("program-pixart");
    const std::string model = (dir / "pixart.gguf").string();
    ASSERT_TRUE(pixart_set::write_single_file(model));
    const std::string out = (dir / "o.png").string();
    Engine e({"--config", json({{"model", model}, {"threads", 2}}).dump()});
    const auto draw = [&](const std::string& id, const std::string& prompt) {
        e.write(json({{"id", id},
                      {"no_init", true},
                      {"w", 64},
                      {"h", 96},
                      {"prompt", prompt},
                      {"steps", 2},
                      {"cfg", 3},
                      {"sampler", "euler"},
                      {"out", out}})
                    .dump() +
                "\n");
    };
    draw("p", "a red circle");
    json ev;
    for (std::string l; !(l = e.line()).empty();) {
        ev = json::parse(l);
        if (ev["ev"] != "load") break;
    }
    ASSERT_EQ(ev["ev"], "ready") << ev.dump() << e.errors();
    EXPECT_EQ(ev["model"], "PixArt");
    EXPECT_EQ(e.line(), R"({"ev":"start","id":"p"})");
    for (std::string l; !(l = e.line()).empty();) {
        ev = json::parse(l);
        if (ev["ev"] != "step" && ev["ev"] != "work") break;
    }
    ASSERT_EQ(ev["ev"], "done") << ev.dump() << e.errors();
    LoadedPicture drawn;
    ASSERT_TRUE(load_picture(out, 3, drawn));
    EXPECT_EQ(drawn.width(), 64);
    EXPECT_EQ(drawn.height(), 96);

    std::string long_prompt;
    while (long_prompt.size() < (1u << 20)) long_prompt += "a red circle at the top left of a blue square, ";
    draw("long", long_prompt);
    EXPECT_EQ(e.line(), R"({"ev":"start","id":"long"})");
    ev = e.event_after("work");
    EXPECT_EQ(ev["ev"], "error") << ev.dump();
    EXPECT_EQ(ev["id"], "long");
    draw("again", "a red circle");
    EXPECT_EQ(e.line(), R"({"ev":"start","id":"again"})");
    for (std::string l; !(l = e.line()).empty();) {
        ev = json::parse(l);
        if (ev["ev"] != "step" && ev["ev"] != "work") break;
    }
    EXPECT_EQ(ev["ev"], "done") << ev.dump();
    e.close_input();
    EXPECT_EQ(e.wait(), 0);
    EXPECT_NE(e.errors().find("the prompt is too long: "), std::string::npos);
}

// The end of input while a job runs: the job finishes, answers "stopped", and the program exits 0.
TEST(EngineProgram, EndOfInputWhileUpscaling) {
    const fs::path dir = sd_test::temp_dir("program-end");
    const std::string model = esrgan_test::write_esrgan_file(dir / "x4.safetensors", esrgan_test::FileSpec{});
    const std::string in    = (dir / "in.png").string();
    std::vector<uint8_t> px(48 * 48 * 3, 100);
    ASSERT_TRUE(write_png(in, sd_image_t{48, 48, 3, px.data()}));
    const std::string out = (dir / "o.png").string();
    Engine e({"--config", R"({"threads":2})"});
    e.write(json({{"op", "upscale"}, {"id", "u"}, {"init", in}, {"model", model}, {"out", out}}).dump() + "\n");
    EXPECT_EQ(e.line(), R"({"ev":"start","id":"u"})");
    e.close_input();
    std::string last;
    for (std::string l; !(l = e.line()).empty();) last = l;
    EXPECT_EQ(last, R"({"ev":"error","id":"u","msg":"stopped"})");
    EXPECT_EQ(e.wait(), 0);
    EXPECT_FALSE(fs::exists(out));
}

// A shell command's standard output and exit status, with the directory of the engine program first
// on the PATH (as an installed program is found).
struct ShellRun {
    std::string out;
    int status = -1;
};
ShellRun run_shell(const std::string& command) {
    const std::string bin = fs::path(SD_DRELM_GEN).parent_path().string();
    const std::string line = "PATH='" + bin + "':\"$PATH\"; " + command;
    ShellRun run;
    std::FILE* pipe = ::popen(line.c_str(), "r");
    if (pipe == nullptr) return run;
    char chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof(chunk), pipe)) > 0;) run.out.append(chunk, n);
    const int status = ::pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// The answers ("done", or the message of "error") each job id got, in the order they came.
std::map<std::string, std::vector<std::string>> answers_of(const std::string& out) {
    std::map<std::string, std::vector<std::string>> answers;
    std::istringstream lines(out);
    for (std::string l; std::getline(lines, l);) {
        const json ev = json::parse(l, nullptr, false);
        if (!ev.is_object()) continue;
        if (ev.value("ev", "") == "done") answers[ev.value("id", "")].push_back("done");
        if (ev.value("ev", "") == "error") answers[ev.value("id", "")].push_back(ev.value("msg", ""));
    }
    return answers;
}

std::string default_model_config() {
    return json({{"model", std::string(SD_DEFAULT_MODELS_DIR) + "/drelm-default-sd1.safetensors"}}).dump();
}

// Jobs piped in with the input ending right after them: every job read is answered before the
// program exits (stopped, or drawn with --finish), and a cancel after a job stops it.
TEST(EngineProgram, PipedJobsAreAnsweredBeforeTheProgramExits) {
    const fs::path dir = sd_test::temp_dir("program-piped");
    const auto job = [&](const std::string& id) {
        return json({{"id", id}, {"no_init", true}, {"w", 64}, {"h", 64}, {"steps", 2}, {"prompt", "a red circle"},
                     {"out", (dir / (id + ".png")).string()}}).dump();
    };
    {
        std::ofstream file(dir / "jobs.txt");
        file << job("f1") << "\n" << job("f2") << "\n";
    }
    const std::string config = "'" + default_model_config() + "'";
    const struct {
        std::string name;
        std::string command;
        std::map<std::string, std::vector<std::string>> answers;  // "any" for "done" or "stopped"
    } cases[] = {
        {"one job", "echo '" + job("a") + "' | drelm-gen --config " + config, {{"a", {"any"}}}},
        {"two jobs", "printf '%s\\n' '" + job("a") + "' '" + job("b") + "' | drelm-gen --config " + config,
         {{"a", {"any"}}, {"b", {"stopped"}}}},
        {"a cancel after a job", "printf '%s\\n' '" + job("a") + "' '{\"op\":\"cancel\"}' | drelm-gen --config " + config,
         {{"a", {"stopped"}}}},
        {"finished", "printf '%s\\n' '" + job("a") + "' '" + job("b") + "' | drelm-gen --finish --config " + config,
         {{"a", {"done"}}, {"b", {"done"}}}},
        {"finished from a file", "drelm-gen --config " + config + " --finish < '" + (dir / "jobs.txt").string() + "'",
         {{"f1", {"done"}}, {"f2", {"done"}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [id, _] : c.answers) fs::remove(dir / (id + ".png"));
        const ShellRun run = run_shell(c.command);
        EXPECT_EQ(run.status, 0);
        auto answers = answers_of(run.out);
        for (const auto& [id, expected] : c.answers) {
            if (expected[0] == "any" && answers[id].size() == 1 &&
                (answers[id][0] == "done" || answers[id][0] == "stopped")) {
                answers[id] = expected;
            }
            if (expected[0] != "any") {
                EXPECT_EQ(fs::exists(dir / (id + ".png")), expected[0] == "done") << id;
            }
        }
        EXPECT_EQ(answers, c.answers) << run.out;
    }
}

// The lines of the manual page's example, as a reader of the page sees them.
std::vector<std::string> manual_example() {
    std::ifstream page(fs::path(SD_SOURCE_DIR) / "engine-cli" / "drelm-gen.1");
    std::vector<std::string> lines;
    bool in_section = false, in_block = false;
    for (std::string l; std::getline(page, l);) {
        if (l.rfind(".SH", 0) == 0) in_section = l == ".SH EXAMPLE";
        if (!in_section) continue;
        if (l == ".nf") {
            in_block = true;
            continue;
        }
        if (l == ".fi") break;  // the first block
        if (!in_block) continue;
        for (size_t at; (at = l.find("\\-")) != std::string::npos;) l.replace(at, 2, "-");
        lines.push_back(l);
    }
    return lines;
}

std::string trimmed(const std::string& s) {
    const size_t from = s.find_first_not_of(' ');
    return from == std::string::npos ? "" : s.substr(from);
}

// The manual page's example, run as written (the installed model's folder and the output path moved
// to this build's), writes its picture; --help lists the options and gives the same example.
TEST(EngineProgram, TheManualPagesExampleDraws) {
    const std::vector<std::string> example = manual_example();
    ASSERT_EQ(example.size(), 2u);
    const fs::path dir    = sd_test::temp_dir("program-manual");
    const std::string out = (dir / "a.png").string();
    std::string command   = example[0] + "\n" + example[1];
    const auto replace    = [&](const std::string& from, const std::string& to) {
        const size_t at = command.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        command.replace(at, from.size(), to);
    };
    replace("/usr/share/talvora/models/text-to-image/", std::string(SD_DEFAULT_MODELS_DIR) + "/");
    replace("/tmp/a.png", out);
    const ShellRun run = run_shell(command);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(answers_of(run.out), (std::map<std::string, std::vector<std::string>>{{"a", {"done"}}})) << run.out;
    LoadedPicture drawn;
    ASSERT_TRUE(load_picture(out, 3, drawn));
    EXPECT_EQ(drawn.width(), 64);
    EXPECT_EQ(drawn.height(), 64);

    const ShellRun help = run_shell("drelm-gen --help");
    EXPECT_EQ(help.status, 0);
    for (const char* option : {"--config JSON", "--finish", "--version", "--about", "--help"}) {
        EXPECT_NE(help.out.find(std::string("  ") + option), std::string::npos) << option;
    }
    EXPECT_NE(help.out.find("end of input"), std::string::npos);
    std::vector<std::string> help_lines;
    std::istringstream text(help.out);
    for (std::string l; std::getline(text, l);) help_lines.push_back(trimmed(l));
    const auto first = std::find(help_lines.begin(), help_lines.end(), trimmed(example[0]));
    ASSERT_NE(first, help_lines.end()) << help.out;
    ASSERT_NE(first + 1, help_lines.end());
    EXPECT_EQ(first[1], trimmed(example[1]));
}

// Info lines (the upscaler names its weight type at info level) reach the error output only with
// "verbose"; error lines (a model that cannot be loaded) always do, in the engine's log format and marked
// "error: " (the application tells the engine's errors from its other lines by the mark).
TEST(EngineProgram, LogThreshold) {
    const fs::path dir = sd_test::temp_dir("program-log");
    esrgan_test::FileSpec spec;
    spec.scale              = 1;
    const std::string model = esrgan_test::write_esrgan_file(dir / "x1.safetensors", spec);
    const std::string in    = (dir / "in.png").string();
    std::vector<uint8_t> px(4 * 4 * 3, 77);
    ASSERT_TRUE(write_png(in, sd_image_t{4, 4, 3, px.data()}));
    for (const bool verbose : {false, true}) {
        SCOPED_TRACE(verbose);
        Engine e({"--config", json({{"model", "/nowhere/sd.gguf"}, {"verbose", verbose}}).dump()});
        e.write(R"({"op":"warm"})" "\n");
        EXPECT_EQ(e.line(), R"({"ev":"load","name":"draw","p":0})");
        e.write(json({{"op", "upscale"}, {"id", "u"}, {"init", in}, {"model", model},
                      {"out", (dir / "o.png").string()}}).dump() + "\n");
        EXPECT_EQ(e.line(), R"({"ev":"start","id":"u"})");
        for (std::string l; !(l = e.line()).empty() && l.find("\"done\"") == std::string::npos;) {
        }
        e.close_input();
        EXPECT_EQ(e.wait(), 0);
        const std::string log = e.errors();
        EXPECT_EQ(log.find("Upscaler weight type") != std::string::npos, verbose) << log;
        EXPECT_TRUE(std::regex_search(log, std::regex(R"((^|\n)error: [a-z_]+\.cpp:[0-9]+ *- cannot inspect model source '/nowhere/sd.gguf')")))
            << log;
        EXPECT_EQ(std::regex_search(log, std::regex(R"((^|\n)[a-z_]+\.cpp:[0-9]+ *- Upscaler weight type)")), verbose) << log;
        EXPECT_EQ(log.back(), '\n');
    }
}

// A configuration member the program does not know, or a true-or-false one that holds something
// else, is warned about once on the error output, even when several engine specs hold it; nothing
// reaches the event output.
TEST(EngineProgram, UnknownConfigurationMembersAreWarnedAboutOnce) {
    const json config = {{"model", "/nowhere/sd.gguf"},
                         {"tokenizer", "/nowhere/tokenizer.json"},
                         {"tokeniser", "/nowhere/tokenizer.json"},
                         {"bf16_products", "yes"},
                         {"models",
                          {{"a", {{"model", "/nowhere/a.gguf"}, {"tokeniser", "x"}, {"bf16_products", 1}}},
                           {"b", {{"tokeniser", 1}}}}}};
    Engine e({"--config", config.dump()});
    e.close_input();
    EXPECT_EQ(e.wait(), 0);
    EXPECT_EQ(e.rest_of_output(), "");
    const std::string log     = e.errors();
    const std::string warning = "drelm-gen: warning: the configuration member \"tokeniser\" is not known and is ignored\n";
    const size_t first        = log.find(warning);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(warning, first + 1), std::string::npos) << log;
    EXPECT_EQ(log.find("\"tokenizer\""), std::string::npos) << log;
    const std::string mistyped =
        "drelm-gen: warning: the configuration member \"bf16_products\" is not true or false and is ignored";
    const size_t at = log.find(mistyped);
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(mistyped, at + 1), std::string::npos) << log;
}

// A model file that lacks a tensor the model needs is refused naming that tensor as missing, not
// as a wrong shape of a tensor whose expected shape was read from what the file does hold.
TEST(EngineProgram, MissingTensorsAreNamedAsMissing) {
    const fs::path dir = sd_test::temp_dir("program-missing-tensor");
    const struct {
        const char* tensor;
        const char* component;
    } cases[] = {
        {"first_stage_model.decoder.conv_in.weight", "VAE"},
        {"model.diffusion_model.out.2.weight", "Diffusion model"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tensor);
        std::vector<sd1_set::TensorSpec> specs;
        for (const auto& t : sd1_set::model_tensors()) {
            if (t.name != c.tensor) specs.push_back(t);
        }
        const std::string model = (dir / "m.gguf").string();
        ASSERT_TRUE(sd1_set::write_single_file(model, specs));
        Engine e({"--config", json({{"model", model}, {"threads", 2}}).dump()});
        e.write(sd_test::draw_job("m", (dir / "o.png").string(), 64, 64).dump() + "\n");
        sd_test::expect_load_refused(e, "m", "", std::string(c.component) + " tensor '" + c.tensor + "' is missing");
        e.close_input();
        EXPECT_EQ(e.wait(), 0);
        EXPECT_EQ(e.errors().find("has wrong shape"), std::string::npos);
    }
    fs::remove_all(dir);
}

// Weights that make a network's output NaN or infinite end the job with an error naming that
// network and what it produced; no picture is written, and the engine keeps serving.
TEST(EngineProgram, NonFiniteOutputsEndTheJob) {
    const fs::path dir = sd_test::temp_dir("program-non-finite");
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const struct {
        const char* tensor;
        float value;
        const char* cause;
    } cases[] = {
        {"cond_stage_model.transformer.text_model.embeddings.position_embedding.weight", nan,
         "the text encoder produced NaN values in the prompt's conditioning"},
        {"model.diffusion_model.out.2.bias", nan, "the diffusion network produced NaN values in the sampled latent"},
        {"first_stage_model.decoder.conv_out.bias", nan, "the autoencoder produced NaN values in the decoded picture"},
        {"first_stage_model.decoder.conv_out.bias", inf,
         "the autoencoder produced infinite values in the decoded picture"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cause);
        const std::string model = (dir / ("m" + std::to_string(++n) + ".gguf")).string();
        ASSERT_TRUE(sd1_set::write_single_file(model, sd1_set::model_tensors(), 1,
                                               [&](const sd1_set::TensorSpec& t, std::vector<float>& v) {
                                                   if (t.name == c.tensor) std::fill(v.begin(), v.end(), c.value);
                                               }));
        const std::string out = (dir / "o.png").string();
        Engine e({"--config", json({{"model", model}, {"threads", 2}}).dump()});
        e.write(json({{"id", "n"}, {"no_init", true}, {"w", 64}, {"h", 64}, {"steps", 2}, {"sampler", "euler"},
                      {"prompt", "a red circle"}, {"out", out}})
                    .dump() +
                "\n");
        json ev = e.event_after("load");
        ASSERT_EQ(ev.value("ev", ""), "ready") << ev.dump() << e.errors();
        EXPECT_EQ(e.event()["ev"], "start");
        for (ev = e.event(); ev.value("ev", "") == "step" || ev.value("ev", "") == "work"; ev = e.event()) {
        }
        EXPECT_EQ(ev.value("ev", ""), "error") << ev.dump();
        EXPECT_EQ(ev.value("msg", ""), std::string("nothing was drawn: ") + c.cause +
                                           ": its weights are damaged or do not suit this model");
        EXPECT_FALSE(fs::exists(out));
        e.close_input();
        EXPECT_EQ(e.wait(), 0);
    }
    fs::remove_all(dir);
}

// A drawing job on the small model: 64x64, two steps, no picture, with the members given
// (null removes one).
json small_drawing(const std::string& out, const json& changes = json::object()) {
    json job = {{"no_init", true}, {"w", 64}, {"h", 64}, {"steps", 2}, {"prompt", "a red circle"}, {"out", out}};
    for (const auto& [k, v] : changes.items()) {
        if (v.is_null()) job.erase(k);
        else job[k] = v;
    }
    return job;
}

// Every line of the job-line fuzzer's seeds, with their /tmp/ paths moved into `dir`.
std::vector<std::string> fuzz_seed_lines(const fs::path& dir) {
    std::vector<std::string> lines;
    for (const auto& entry : fs::directory_iterator(fs::path(SD_SOURCE_DIR) / "fuzz" / "seeds" / "fuzz_job_line")) {
        std::ifstream in(entry.path());
        for (std::string l; std::getline(in, l);) {
            const std::string into = dir.string() + "/";
            for (size_t at = 0; (at = l.find("/tmp/", at)) != std::string::npos; at += into.size()) {
                l.replace(at, 5, into);
            }
            lines.push_back(l);
        }
    }
    return lines;
}

// Hostile job lines through the program, each followed by a probe job whose answer ends what the
// line produced: every line that gets an answer gets one "error" with a sentence (the rows of the
// table the sentence given), a picture too large for the memory is refused with the amounts,
// nothing is written, the program stays up with a small peak memory, and a good job is drawn at
// the end, its rounded-up size said in "done".
TEST(EngineProgram, HostileJobLines) {
    const fs::path dir      = sd_test::temp_dir("program-hostile");
    const std::string model = sd1_set::cached_single_file("sd1");
    const std::string out   = (dir / "o.png").string();
    const std::string fifo  = (dir / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string socket_path = (dir / "socket").string();
    const int sock                = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socket_path.size(), sizeof(address.sun_path)) << socket_path;
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    const std::string picture = (dir / "in.png").string();
    std::vector<uint8_t> px(64 * 64 * 3, 90);
    ASSERT_TRUE(write_png(picture, sd_image_t{64, 64, 3, px.data()}));
    std::string nul_out = (dir / "cut").string();
    nul_out.push_back('\0');
    nul_out += ".png";

    const std::string steps_text = "the number of steps must be from 1 to 10000, not ";
    const std::string not_a_file = "the output path names something other than a file";
    std::vector<std::pair<std::string, std::string>> cases = {
        {small_drawing(out, {{"steps", 0}}).dump(), steps_text + "0"},
        {small_drawing(out, {{"steps", -3}}).dump(), steps_text + "-3"},
        {small_drawing(out, {{"steps", 1e12}}).dump(), steps_text + "1000000000000"},
        {small_drawing(out, {{"steps", 10001}}).dump(), steps_text + "10001"},
        {small_drawing(out, {{"w", 2147483647}}).dump(),
         "the picture size 2147483647x64 is outside 1 to 16384 pixels a side"},
        {small_drawing(out, {{"w", 100032}}).dump(), "the picture size 100032x64 is outside 1 to 16384 pixels a side"},
        {small_drawing(out, {{"h", -1e300}}).dump(),
         "the picture size 64x-9223372036854775808 is outside 1 to 16384 pixels a side"},
        {small_drawing(out, {{"out", nul_out}}).dump(), "the output path holds a NUL byte"},
        {small_drawing(out, {{"out", fifo}}).dump(), not_a_file},
        {small_drawing(out, {{"out", socket_path}}).dump(), not_a_file},
        {small_drawing(out, {{"out", dir.string()}}).dump(), not_a_file},
        {small_drawing(out, {{"no_init", nullptr}}).dump(), "could not read the picture"},
        {small_drawing(out, {{"no_init", false}, {"init", picture}, {"w", 32}}).dump(),
         "the picture and the mask differ in size"},
        {json({{"op", "upscale"}, {"init", picture}, {"model", model}, {"out", fifo}}).dump(), not_a_file},
    };
    // A device node, where the system lets this process make one.
    const std::string device = (dir / "null").string();
    if (::mknod(device.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0) {
        cases.push_back({small_drawing(out, {{"out", device}}).dump(), not_a_file});
    }
    for (const std::string& line : fuzz_seed_lines(dir)) cases.push_back({line, ""});

    // Without flash attention the attention of a large picture needs more memory than a machine has.
    Engine e({"--config", json({{"model", model}, {"threads", 2}, {"flash_attn", false}}).dump()});
    int n = 0;
    for (const auto& [line, msg] : cases) {
        SCOPED_TRACE(line);
        const std::string probe = "probe" + std::to_string(n++);
        e.write(line + "\n" + small_drawing("", {{"id", probe}}).dump() + "\n");
        std::vector<json> answers;
        for (;;) {
            const std::string l = e.line();
            ASSERT_FALSE(l.empty()) << "no answer to the probe";
            const json ev = json::parse(l, nullptr, false);
            ASSERT_TRUE(ev.is_object()) << l;  // standard output holds event lines only
            EXPECT_NE(ev["ev"], "done") << l;
            if (ev["ev"] != "error") continue;
            if (ev["id"] == probe) break;
            answers.push_back(ev);
        }
        for (const json& a : answers) EXPECT_FALSE(a["msg"].get<std::string>().empty()) << a.dump();
        if (!msg.empty()) {
            ASSERT_EQ(answers.size(), 1u);
            EXPECT_EQ(answers[0]["msg"], msg);
        }
    }
    // Refused when its first network's compute memory is measured, before that network runs.
    e.write(small_drawing(out, {{"id", "huge"}, {"w", 8192}, {"h", 8192}}).dump() + "\n");
    json refused;
    for (std::string l; !(l = e.line()).empty();) {
        refused = json::parse(l);
        if (refused["ev"] != "start" && refused["ev"] != "work") break;
    }
    EXPECT_EQ(refused["ev"], "error") << refused.dump();
    EXPECT_TRUE(std::regex_match(refused.value("msg", ""),
                                 std::regex("nothing was drawn: the unet needs [0-9.]+ GiB of working memory for a "
                                            "8192x8192 picture, but only [0-9.]+ [GM]iB are free")))
        << refused.dump();
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(dir / "cut"));
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_TRUE(fs::is_socket(socket_path));

    // 7x7 is drawn at the model kind's multiple.
    e.write(small_drawing(out, {{"id", "good"}, {"w", 7}, {"h", 7}}).dump() + "\n");
    json done;
    for (std::string l; !(l = e.line()).empty();) {
        done = json::parse(l);
        if (done["ev"] == "done" || done["ev"] == "error") break;
    }
    EXPECT_EQ(done["ev"], "done") << done.dump();
    EXPECT_EQ(done["id"], "good");
    LoadedPicture drawn;
    ASSERT_TRUE(load_picture(out, 3, drawn));
    EXPECT_GT(drawn.width(), 7);
    EXPECT_EQ(done["w"], drawn.width());
    EXPECT_EQ(done["h"], drawn.height());
    const uint64_t peak = e.peak_resident_bytes();
    EXPECT_GT(peak, 0u);
    EXPECT_LT(peak, uint64_t{1} << 30) << "peak resident memory";
    e.close_input();
    EXPECT_EQ(e.wait(), 0);
    EXPECT_EQ(e.rest_of_output(), "");
    ::close(sock);
}

// A cancel, and the end of input, stop a sampling step that is running: a 1024x1024 drawing on the
// small model reports progress inside its first step, and is told to stop then; it answers
// "stopped" without finishing that step, and after the end of input the program exits.
TEST(EngineProgram, StopsARunningStep) {
    const fs::path dir      = sd_test::temp_dir("program-stop");
    const std::string model = sd1_set::cached_single_file("sd1");
    for (const bool end_of_input : {false, true}) {
        SCOPED_TRACE(end_of_input ? "end of input" : "cancel");
        const std::string out = (dir / "o.png").string();
        Engine e({"--config", json({{"model", model}, {"threads", 2}}).dump()});
        e.write(small_drawing(out, {{"id", "big"}, {"w", 1024}, {"h", 1024}, {"steps", 1}}).dump() + "\n");
        bool started = false;
        std::string l;
        while (!(l = e.line()).empty()) {
            const json ev = json::parse(l);
            if (ev["ev"] == "start") started = true;
            if (ev["ev"] == "work") break;  // progress inside the step
            ASSERT_NE(ev["ev"], "step") << l;
        }
        ASSERT_TRUE(started);
        ASSERT_FALSE(l.empty()) << "no progress inside the step";
        if (end_of_input) {
            e.close_input();
        } else {
            e.write(R"({"op":"cancel"})" "\n");
        }
        std::string last;
        while (!(l = e.line()).empty()) {
            const json ev = json::parse(l);
            EXPECT_NE(ev["ev"], "step") << l;  // the step did not run to its end
            last = l;
            if (ev["ev"] == "error") break;
        }
        EXPECT_EQ(last, R"({"ev":"error","id":"big","msg":"stopped"})");
        if (!end_of_input) {
            e.write(small_drawing(out, {{"id", "next"}}).dump() + "\n");
            for (std::string a; !(a = e.line()).empty() && (last = a).find("\"done\"") == std::string::npos;) {
            }
            EXPECT_NE(last.find(R"("id":"next")"), std::string::npos) << last;
            e.close_input();
        }
        EXPECT_EQ(e.wait(), 0);
        EXPECT_EQ(e.rest_of_output(), "");
    }
}

}  // namespace
