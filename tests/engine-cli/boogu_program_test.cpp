// The engine program on the small Boogu Image set (tests/support/boogu_model_set.h: network, text
// encoder and autoencoder files in the published naming): it loads as
// "Boogu Image" and draws 64x64 pictures in two steps, from a prompt and from a prompt with a
// reference picture (through the vision tower into the prompt and as reference tokens of the
// network). A set whose network has heads of 64 is refused at load with the network's reason, and
// the program goes on.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pictures.h"
#include "support/boogu_model_set.h"
#include "support/engine_process.h"
#include "support/temp_dir.h"

namespace {

using nlohmann::json;

json boogu_engine(bool heads_of_64) {
    const boogu_set::Files f = boogu_set::cached_set_files(heads_of_64);
    return {{"diffusion_model", f.diffusion}, {"llm", f.llm}, {"vae", f.vae}, {"threads", 2}};
}

// The events of one job up to its last ("done", "error" or "stopped"), load and step progress
// skipped; the "ready" event, when one comes, is kept in ready.
json boogu_job_end(sd_test::Engine& e, json* ready) {
    json ev;
    for (std::string l; !(l = e.line()).empty();) {
        ev = json::parse(l);
        const std::string kind = ev.value("ev", "");
        if (kind == "ready" && ready != nullptr) *ready = ev;
        if (kind == "done" || kind == "error" || kind == "stopped") return ev;
    }
    return ev;
}

TEST(BooguImageProgram, DrawsWithTheSmallSet) {
    const auto dir        = sd_test::temp_dir("boogu-program");
    const std::string out = (dir / "o.png").string();
    const std::string ref = (dir / "ref.png").string();
    std::vector<uint8_t> px(64 * 64 * 3);
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>((i * 7) % 251);
    ASSERT_TRUE(write_png(ref, sd_image_t{64, 64, 3, px.data()}));

    sd_test::Engine e({"--config", boogu_engine(false).dump()});
    const struct {
        const char* id;
        json extra;
    } jobs[] = {{"draw", json::object()}, {"edit", {{"ref", ref}}}};
    bool first = true;
    for (const auto& j : jobs) {
        SCOPED_TRACE(j.id);
        json job = {{"id", j.id}, {"no_init", true}, {"w", 64},          {"h", 64},    {"prompt", "a red circle"},
                    {"steps", 2}, {"cfg", 2},        {"sampler", "euler"}, {"out", out}};
        job.update(j.extra);
        e.write(job.dump() + "\n");
        json ready;
        const json end = boogu_job_end(e, &ready);
        if (first) {
            ASSERT_EQ(ready.value("ev", ""), "ready") << e.errors();
            EXPECT_EQ(ready["model"], "Boogu Image");
        }
        first = false;
        ASSERT_EQ(end.value("ev", ""), "done") << end.dump() << e.errors();
        LoadedPicture drawn;
        ASSERT_TRUE(load_picture(out, 3, drawn));
        EXPECT_EQ(drawn.width(), 64);
        EXPECT_EQ(drawn.height(), 64);
    }
    e.close_input();
    EXPECT_EQ(e.wait(), 0);
}

TEST(BooguImageProgram, RefusesHeadsItsRotaryAxesCannotCover) {
    const std::string out = (sd_test::temp_dir("boogu-heads") / "o.png").string();
    sd_test::Engine e({"--config", boogu_engine(true).dump()});
    e.write(json({{"id", "q"}, {"no_init", true}, {"w", 64}, {"h", 64}, {"steps", 2}, {"out", out}}).dump() + "\n");
    const json end = boogu_job_end(e, nullptr);
    EXPECT_EQ(end.value("ev", ""), "error") << end.dump();
    EXPECT_EQ(end.value("id", ""), "q");
    EXPECT_EQ(end.value("msg", ""),
              "the draw model could not be loaded: failed to build model runners: Boogu Image: head width 64 is not "
              "a multiple of 3, so the three rotary axes cannot cover the heads");
    e.write(json({{"id", "again"}, {"out", out}, {"w", 8}, {"h", 8}, {"steps", 0}}).dump() + "\n");
    const json again = boogu_job_end(e, nullptr);
    EXPECT_EQ(again.value("id", ""), "again") << again.dump();
    e.close_input();
    EXPECT_EQ(e.wait(), 0);
}

}  // namespace
