// The engine program itself, driven through pipes: start-up errors and exit statuses, the event
// lines of jobs that fail before drawing, hostile input lines, and the end of input.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pictures.h"
#include "support/engine_process.h"
#include "support/esrgan_files.h"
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
    const struct {
        json job;
        std::vector<std::string> lines;
    } cases[] = {
        {{{"id", "d1"}, {"out", out}, {"no_init", true}, {"w", 8}, {"h", 8}},
         {R"({"ev":"error","id":"d1","msg":"the draw model is not on this Mac"})"}},
        {{{"out", out}}, {R"({"ev":"error","id":"job","msg":"the draw model is not on this Mac"})"}},
        {{{"id", "d2"}, {"engine", "edit"}, {"out", out}},
         {R"({"ev":"load","name":"edit","p":0})", R"({"ev":"error","id":"d2","msg":"the edit model could not be loaded"})"}},
        {{{"id", 5}, {"op", "upscale"}, {"init", dir.string()}, {"model", "/u/x4.pth"}, {"out", out}},
         {R"({"ev":"error","id":"job","msg":"could not read the picture"})"}},
        {{{"id", "u2"}, {"op", "upscale"}, {"init", fifo}, {"model", "/u/x4.pth"}, {"out", out}},
         {R"({"ev":"error","id":"u2","msg":"could not read the picture"})"}},
        {{{"id", "u3"}, {"op", "upscale"}, {"init", picture}, {"out", out}},
         {R"({"ev":"error","id":"u3","msg":"no upscale model or output file"})"}},
        {{{"id", "u4"}, {"op", "upscale"}, {"init", picture}, {"model", "/nowhere/x4.pth"}, {"out", out}},
         {R"({"ev":"error","id":"u4","msg":"the upscaler could not be loaded"})"}},
        {{{"id", "u5"}, {"op", "upscale"}, {"init", picture}, {"model", picture}, {"out", out}},
         {R"({"ev":"error","id":"u5","msg":"the upscaler could not be loaded"})"}},
        {{{"id", "u6"}, {"op", "upscale"}, {"init", picture}, {"model", fifo}, {"out", out}},
         {R"({"ev":"error","id":"u6","msg":"the upscaler could not be loaded"})"}},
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

// Engines on a small SD 1.x model: "load" with the name, load progress with only "p", "ready" with
// the model kind's name; a drawing job then starts, reports each step, answers "done" and leaves
// the picture of the asked size; a job on another engine loads that one in place of the first.
TEST(EngineProgram, EnginesOnASmallSd1Model) {
    const fs::path dir      = sd_test::temp_dir("program-sd1");
    const std::string model = sd1_set::cached_single_file("sd1");
    const std::string out   = (dir / "o.png").string();
    Engine e({"--config", json({{"model", model}, {"threads", 2}, {"models", {{"edit", {{"model", model}}}}}}).dump()});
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
        const json step = json::parse(e.line());
        EXPECT_EQ(step["ev"], "step") << step.dump();
        EXPECT_EQ(step["id"], "d");
        EXPECT_EQ(step["i"], i);
        EXPECT_EQ(step["n"], 2);
        EXPECT_TRUE(step["s"].is_number()) << step.dump();
    }
    const json done = json::parse(e.line());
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

// Info lines (the upscaler names its weight type at info level) reach the error output only with
// "verbose"; error lines (a model that cannot be loaded) always do, in the engine's log format.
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
        EXPECT_TRUE(std::regex_search(log, std::regex(R"((^|\n)[a-z_]+\.cpp:[0-9]+ *- )"))) << log;
        EXPECT_EQ(log.back(), '\n');
    }
}

}  // namespace
