// The engine program on the default models through one session that crosses its threads: a drawing
// cancelled between its steps, a drawing to the end, an upscale of that picture, and the end of input
// while a drawing runs. Built with ThreadSanitizer, any report of the program ends it with status 66
// (halt_on_error) and fails the test.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "pictures.h"
#include "support/engine_process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kModels = SD_DEFAULT_MODELS_DIR;

json draw_job(const std::string& id, int steps, const std::string& out) {
    return {{"id", id},       {"no_init", true}, {"w", 64},      {"h", 64},        {"prompt", "a red circle"},
            {"steps", steps}, {"cfg", 7},        {"seed", 42},   {"sampler", "euler"}, {"out", out}};
}

// The next event line that is not progress ("load", "step", "work"), parsed; null at the end.
json next_answer(sd_test::Engine& e) {
    for (std::string l; !(l = e.line()).empty();) {
        json ev = json::parse(l);
        if (ev["ev"] != "load" && ev["ev"] != "step" && ev["ev"] != "work") return ev;
    }
    return nullptr;
}

// How the program ended, with its error output (a sanitizer's report), for a failure message.
std::string ending(sd_test::Engine& e) {
    e.close_input();
    const int status = e.wait();
    return "exit status " + std::to_string(status) + ", error output:\n" + e.errors();
}

TEST(EngineThreads, CancelDrawUpscaleAndEndOfInput) {
    ::setenv("TSAN_OPTIONS", "halt_on_error=1 exitcode=66", 0);
    // A program that ended early fails the test through its answers, not by a write into its closed input.
    std::signal(SIGPIPE, SIG_IGN);
    const fs::path dir       = sd_test::temp_dir("engine-threads");
    const std::string drawn  = (dir / "drawn.png").string();
    const std::string larger = (dir / "larger.png").string();
    sd_test::Engine e({"--config", json({{"model", kModels + "/drelm-default-sd1.safetensors"}, {"threads", 2}}).dump()});

    // A cancel from the reading thread while the worker is between steps.
    e.write(draw_job("c", 20, (dir / "cancelled.png").string()).dump() + "\n");
    ASSERT_EQ(next_answer(e)["ev"], "ready") << ending(e);
    ASSERT_EQ(next_answer(e), json({{"ev", "start"}, {"id", "c"}})) << ending(e);
    // Work progress (the prompt's encoding) may come before the first step.
    const json step = e.event_after("work");
    ASSERT_TRUE(step.is_object() && step["ev"] == "step") << step.dump() << ending(e);
    e.write(R"({"op":"cancel"})" "\n");
    ASSERT_EQ(next_answer(e), json({{"ev", "error"}, {"id", "c"}, {"msg", "stopped"}})) << ending(e);

    e.write(draw_job("d", 2, drawn).dump() + "\n");
    ASSERT_EQ(next_answer(e), json({{"ev", "start"}, {"id", "d"}})) << ending(e);
    const json done = next_answer(e);
    ASSERT_EQ(done["ev"], "done") << done.dump() << ending(e);
    LoadedPicture picture;
    ASSERT_TRUE(load_picture(drawn, 3, picture));
    EXPECT_EQ(picture.width(), 64);

    e.write(json({{"op", "upscale"},
                  {"id", "u"},
                  {"init", drawn},
                  {"model", kModels + "/drelm-default-esrgan.safetensors"},
                  {"out", larger}})
                .dump() +
            "\n");
    ASSERT_EQ(next_answer(e), json({{"ev", "start"}, {"id", "u"}})) << ending(e);
    const json upscaled = next_answer(e);
    ASSERT_EQ(upscaled["ev"], "done") << upscaled.dump() << ending(e);
    EXPECT_EQ(upscaled["w"], 256);

    // The end of input while the worker draws.
    e.write(draw_job("x", 20, (dir / "unfinished.png").string()).dump() + "\n");
    ASSERT_EQ(next_answer(e), json({{"ev", "start"}, {"id", "x"}})) << ending(e);
    e.close_input();
    ASSERT_EQ(next_answer(e), json({{"ev", "error"}, {"id", "x"}, {"msg", "stopped"}})) << ending(e);
    const std::string end = ending(e);
    EXPECT_EQ(end.rfind("exit status 0,", 0), 0u) << end;
    EXPECT_EQ(end.find("ThreadSanitizer"), std::string::npos) << end;
    EXPECT_FALSE(fs::exists(dir / "unfinished.png"));
}

}  // namespace
