// The job server on a stand-in library: event sequences, the request a drawing job makes, every
// error text, cancel, warming and switching engines, upscaling, shutdown and malformed jobs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include "server_test_util.h"

namespace {

using namespace server_test;
using nlohmann::json;
namespace fs = std::filesystem;

TEST(JobServer, DrawingJobEvents) {
    const fs::path dir = sd_test::temp_dir("server-draw");
    Harness h(R"({"model":"/m/sd.gguf"})", [](FakeLibrary& f) { f.passes = 2; });
    const std::string out = (dir / "o.png").string();
    h.send({{"id", "j1"}, {"no_init", true}, {"w", 8}, {"h", 8}, {"steps", 3}, {"out", out}});
    const std::vector<std::string> expected = {
        "{\"ev\":\"load\",\"name\":\"draw\",\"p\":0}\n",
        "{\"ev\":\"load\",\"p\":0.25}\n",
        "{\"ev\":\"load\",\"p\":1.0}\n",
        "{\"ev\":\"ready\",\"model\":\"SD 1.x\",\"ms\":N,\"name\":\"draw\"}\n",
        "{\"ev\":\"start\",\"id\":\"j1\"}\n",
        "{\"ev\":\"step\",\"i\":1,\"id\":\"j1\",\"n\":3,\"s\":0.25}\n",
        "{\"ev\":\"step\",\"i\":2,\"id\":\"j1\",\"n\":3,\"s\":0.25}\n",
        "{\"ev\":\"step\",\"i\":3,\"id\":\"j1\",\"n\":3,\"s\":0.25}\n",
        // A second pass with the same step total, then decoding: other progress.
        "{\"ev\":\"work\",\"id\":\"j1\",\"p\":0.0}\n",
        "{\"ev\":\"work\",\"id\":\"j1\",\"p\":0.3333333333333333}\n",
        "{\"ev\":\"work\",\"id\":\"j1\",\"p\":0.6666666666666666}\n",
        "{\"ev\":\"work\",\"id\":\"j1\",\"p\":1.0}\n",
        "{\"ev\":\"work\",\"id\":\"j1\",\"p\":0.5}\n",
        "{\"ev\":\"work\",\"id\":\"j1\",\"p\":1.0}\n",
        "{\"ev\":\"done\",\"id\":\"j1\",\"ms\":N,\"out\":" + json(out).dump() + "}\n",
    };
    const auto lines = h.lines(expected.size());
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(without_ms(lines[i]), expected[i]) << i;
    EXPECT_TRUE(std::regex_match(lines.back(), std::regex(R"(\{"ev":"done","id":"j1","ms":[0-9]+,"out":".*"\}\n)")));

    LoadedPicture written;
    ASSERT_TRUE(load_picture(out, 3, written));
    EXPECT_EQ(written.width(), 8);
    EXPECT_EQ(written.height(), 8);

    // The engine stays loaded: the next job starts at once.
    h.send({{"id", "j2"}, {"no_init", true}, {"w", 8}, {"h", 8}, {"steps", 1}, {"out", out}});
    size_t from = expected.size();
    EXPECT_EQ(h.answer("j2", &from)["ev"], "done");
    EXPECT_EQ(without_ms(h.lines(from)[expected.size()]), "{\"ev\":\"start\",\"id\":\"j2\"}\n");
    EXPECT_EQ(h.fake.contexts_made, 1);
}

TEST(JobServer, RequestOfADrawingJob) {
    const fs::path dir = sd_test::temp_dir("server-request");
    Harness h(R"({"model":"/m/sd.gguf","flow_shift":3,"vae_tiling":true,"lora_cat":"/l/cat.safetensors"})");
    const std::string init = picture_file(dir / "init.png", 16, 12);
    const std::string mask = picture_file(dir / "mask.png", 16, 12, 1);
    const std::string r1 = picture_file(dir / "r1.png", 4, 4), r2 = picture_file(dir / "r2.png", 5, 5),
                      r3 = picture_file(dir / "r3.png", 6, 6);
    const std::string out = (dir / "o.png").string();

    h.send({{"id", "defaults"}, {"no_init", true}, {"w", 8}, {"h", 8}, {"out", out}});
    h.send({{"id", "full"},
            {"init", init},
            {"mask", mask},
            {"refs", json::array({r1, 5, r2})},
            {"ref", r3},
            {"ref_args", "mode=x"},
            {"prompt", "a cat"},
            {"negative", "blur"},
            {"sampler", "euler"},
            {"scheduler", "normal"},
            {"lora", "lora_cat"},
            {"lora_mul", 0.5},
            {"flow_shift", 0},
            {"vae_tiling", false},
            {"strength", 0.6},
            {"seed", 7.9},
            {"steps", 2},
            {"cfg", 5},
            {"out", out}});
    h.send({{"id", "names"}, {"no_init", true}, {"out", out}, {"sampler", "Euler"}, {"scheduler", "fancy"},
            {"lora", "cat"}, {"flow_shift", 1.5}, {"ref_args", "unused"}});
    size_t from = 0;
    std::map<std::string, json> done;
    for (const char* id : {"defaults", "full", "names"}) {
        done[id] = h.answer(id, &from);
        EXPECT_EQ(done[id]["ev"], "done") << id;
    }
    ASSERT_EQ(h.fake.requests.size(), 3u);
    // The stand-in draws 8x8 whatever it is asked: "done" says so when that is not the asked size.
    EXPECT_FALSE(done["defaults"].contains("w"));
    EXPECT_EQ(done["full"]["w"], 8);
    EXPECT_EQ(done["full"]["h"], 8);

    const SeenRequest& d = h.fake.requests[0];
    EXPECT_FALSE(d.has_init);
    EXPECT_EQ(d.width, 8);
    EXPECT_EQ(d.strength, 1.0f);
    EXPECT_EQ(d.seed, 42);
    EXPECT_EQ(d.steps, 4);
    EXPECT_EQ(d.cfg, 1.0f);
    EXPECT_EQ(d.batch, 1);
    EXPECT_EQ(d.sampler, SAMPLE_METHOD_COUNT);
    EXPECT_EQ(d.scheduler, SCHEDULER_COUNT);
    EXPECT_EQ(d.flow_shift, 3.0f);  // the spec's default
    EXPECT_TRUE(d.tiling);          // the spec's default
    EXPECT_EQ(d.lora_count, 0u);
    EXPECT_EQ(d.ref_count, 0);
    EXPECT_EQ(d.ref_args, "");

    const SeenRequest& f = h.fake.requests[1];
    EXPECT_TRUE(f.has_init);
    EXPECT_EQ(f.init_channels, 3u);
    EXPECT_TRUE(f.has_mask);
    EXPECT_EQ(f.mask_channels, 1u);
    EXPECT_EQ(f.width, 16);
    EXPECT_EQ(f.height, 12);
    EXPECT_EQ(f.ref_count, 3);
    EXPECT_EQ(f.ref_args, "mode=x");
    EXPECT_EQ(f.prompt, "a cat");
    EXPECT_EQ(f.negative, "blur");
    EXPECT_EQ(f.sampler, EULER_SAMPLE_METHOD);
    EXPECT_EQ(f.scheduler, DISCRETE_SCHEDULER);
    EXPECT_EQ(f.lora_count, 1u);
    EXPECT_EQ(f.lora_path, "/l/cat.safetensors");
    EXPECT_EQ(f.lora_mul, 0.5f);
    EXPECT_TRUE(std::isinf(f.flow_shift));  // 0 keeps the model's
    EXPECT_FALSE(f.tiling);
    EXPECT_FLOAT_EQ(f.strength, 0.6f);
    EXPECT_EQ(f.seed, 7);
    EXPECT_EQ(f.steps, 2);
    EXPECT_EQ(f.cfg, 5.0f);

    const SeenRequest& n = h.fake.requests[2];
    EXPECT_EQ(n.sampler, SAMPLE_METHOD_COUNT);
    EXPECT_EQ(n.scheduler, SCHEDULER_COUNT);
    EXPECT_EQ(n.lora_count, 0u);  // without its "lora_" prefix the key names nothing
    EXPECT_EQ(n.flow_shift, 1.5f);
    EXPECT_EQ(n.ref_args, "");    // no reference pictures
    EXPECT_EQ(n.width, 512);      // without a picture and without a size
    EXPECT_EQ(n.height, 512);
}

TEST(JobServer, EveryErrorText) {
    const fs::path dir = sd_test::temp_dir("server-errors");
    const std::string good  = picture_file(dir / "good.png", 16, 16);
    const std::string small = picture_file(dir / "small.png", 8, 8, 1);
    const std::string text  = (dir / "text.png").string();
    std::ofstream(text) << "not a picture";
    const std::string fifo = (dir / "fifo.png").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string missing = (dir / "missing.png").string();
    const std::string out     = (dir / "o.png").string();
    const std::string no_dir  = (dir / "no" / "such" / "o.png").string();
    Harness h(R"({"model":"/m/sd.gguf","models":{"broken":{"model":"/m/broken.gguf"},"idle":{}}})");

    const json draw = {{"no_init", true}, {"w", 8}, {"h", 8}, {"out", out}};
    auto with = [&](json job, const json& changes) {
        for (const auto& [k, v] : changes.items()) {
            if (v.is_null()) job.erase(k);
            else job[k] = v;
        }
        return job;
    };
    const json up = {{"op", "upscale"}, {"init", good}, {"model", "/u/x4.pth"}, {"out", out}};
    const struct {
        json job;
        const char* msg;
    } cases[] = {
        {with(draw, {{"engine", "missing"}}), "the missing model is not on this Mac"},
        {with(draw, {{"engine", "idle"}}), "the idle model is not on this Mac"},
        {with(draw, {{"engine", "broken"}}), "the broken model could not be loaded"},
        {with(draw, {{"no_init", nullptr}}), "could not read the picture"},
        {with(draw, {{"no_init", false}, {"init", dir.string()}}), "could not read the picture"},
        {with(draw, {{"no_init", false}, {"init", fifo}}), "could not read the picture"},
        {with(draw, {{"no_init", false}, {"init", text}}), "could not read the picture"},
        {with(draw, {{"no_init", false}, {"init", missing}}), "could not read the picture"},
        {with(draw, {{"mask", missing}}), "could not read the mask"},
        {with(draw, {{"refs", json::array({good, 5, missing})}}), "could not read reference picture 2"},
        {with(draw, {{"refs", json::array({good, good})}, {"ref", fifo}}), "could not read reference picture 3"},
        {with(draw, {{"no_init", false}, {"init", good}, {"w", 20}}), "the picture and the mask differ in size"},
        {with(draw, {{"no_init", false}, {"init", good}, {"w", nullptr}, {"h", nullptr}, {"mask", small}}),
         "the picture and the mask differ in size"},
        {with(draw, {{"w", 0}}), "the picture size 0x8 is outside 1 to 16384 pixels a side"},
        {with(draw, {{"h", -8}}), "the picture size 8x-8 is outside 1 to 16384 pixels a side"},
        {with(draw, {{"w", 2147483647}}), "the picture size 2147483647x8 is outside 1 to 16384 pixels a side"},
        {with(draw, {{"h", 1e300}}),
         "the picture size 8x9223372036854775807 is outside 1 to 16384 pixels a side"},
        {with(draw, {{"w", 16385}, {"engine", "missing"}}),
         "the picture size 16385x8 is outside 1 to 16384 pixels a side"},  // refused before any load
        {with(draw, {{"steps", 0}}), "the number of steps must be from 1 to 10000, not 0"},
        {with(draw, {{"steps", -1}}), "the number of steps must be from 1 to 10000, not -1"},
        {with(draw, {{"steps", 10001}}), "the number of steps must be from 1 to 10000, not 10001"},
        {with(draw, {{"steps", 1e12}}), "the number of steps must be from 1 to 10000, not 1000000000000"},
        {with(draw, {{"out", nullptr}}), "no output file"},
        {with(draw, {{"out", out + std::string(1, '\0') + ".png"}}), "the output path holds a NUL byte"},
        {with(draw, {{"out", dir.string()}}), "the output path names something other than a file"},
        {with(draw, {{"out", fifo}}), "the output path names something other than a file"},
        {with(draw, {{"out", "/dev/null"}}), "the output path names something other than a file"},
        {with(draw, {{"prompt", "fail"}}), "nothing was drawn: the stand-in failed"},
        {with(draw, {{"prompt", "no pixels"}}), "nothing was drawn: the engine returned no picture"},
        {with(draw, {{"out", no_dir}}), "could not write the drawing"},
        {with(up, {{"init", nullptr}}), "could not read the picture"},
        {with(up, {{"init", fifo}}), "could not read the picture"},
        {with(up, {{"model", nullptr}}), "no upscale model or output file"},
        {with(up, {{"out", ""}}), "no upscale model or output file"},
        {with(up, {{"out", fifo}}), "the output path names something other than a file"},
        {with(up, {{"model", "/u/broken.pth"}}), "the upscaler could not be loaded"},
        {with(up, {{"model", "/u/failing.pth"}}), "the picture could not be upscaled"},
        {with(up, {{"out", no_dir}}), "could not write the upscaled picture"},
    };
    size_t from = 0;
    int index   = 0;
    for (const auto& c : cases) {
        const std::string id = "e" + std::to_string(index++);
        h.send(with(c.job, {{"id", id}}));
        const json answer = h.answer(id, &from);
        EXPECT_EQ(answer, json({{"ev", "error"}, {"id", id}, {"msg", c.msg}})) << c.job.dump();
    }
    EXPECT_FALSE(fs::exists(out));  // nothing was written by any of them
    for (const auto& e : fs::directory_iterator(dir)) {
        EXPECT_EQ(e.path().filename().string().find(".part-"), std::string::npos) << e.path();
    }
}

// Pictures are weighed by their headers before anything is loaded or decoded, references are
// counted against the job's and the model's limits, and a model that takes none is not given them.
TEST(JobServer, PicturesWeighedAndReferencesCountedBeforeDecoding) {
    const fs::path dir = sd_test::temp_dir("server-pictures");
    const std::string p256 = picture_file(dir / "p256.png", 256, 256);
    const std::string p64  = picture_file(dir / "p64.png", 64, 64);
    const std::string out  = (dir / "o.png").string();
    Harness h(R"({"model":"/m/sd.gguf","models":{"norefs":{"model":"/m/norefs.gguf"},)"
              R"("two":{"model":"/m/tworefs.gguf"}}})",
              [](FakeLibrary& f) { f.free_memory = int64_t{1} << 20; });
    const json draw = {{"no_init", true}, {"w", 8}, {"h", 8}, {"out", out}};
    auto with = [&](json job, const json& changes) {
        for (const auto& [k, v] : changes.items()) job[k] = v;
        return job;
    };
    const json up = {{"op", "upscale"}, {"init", p64}, {"model", "/u/x4.pth"}, {"out", out}};
    const json seventeen = json::array({p64, p64, p64, p64, p64, p64, p64, p64, p64, p64, p64, p64, p64, p64, p64, p64,
                                        p64});
    const struct {
        json job;
        const char* msg;
    } cases[] = {
        // Before the model is loaded: "missing" would be answered "not on this Mac".
        {with(draw, {{"engine", "missing"}, {"refs", seventeen}}), "a job takes at most 16 reference pictures, not 17"},
        {with(draw, {{"engine", "missing"}, {"no_init", false}, {"init", p256}}),
         "the initial picture of 256x256 needs at least 1.7 MiB of memory, but only 1.0 MiB are free"},
        {with(draw, {{"engine", "missing"}, {"refs", json::array({p64, p64, p64, p256})}}),
         "the pictures of the job need at least 2.0 MiB of memory with reference picture 4 of 256x256, but only 1.0 "
         "MiB are free"},
        {with(draw, {{"engine", "two"}, {"refs", json::array({p64, p64})}, {"ref", p64}}),
         "the two model takes at most 2 reference pictures, not 3"},
        {with(up, {{"init", p256}}),
         "the picture to upscale of 256x256 needs at least 15.9 MiB of memory, but only 1.0 MiB are free (upscaled 4 "
         "times)"},
    };
    size_t from = 0;
    int index   = 0;
    for (const auto& c : cases) {
        const std::string id = "p" + std::to_string(index++);
        h.send(with(c.job, {{"id", id}}));
        EXPECT_EQ(h.answer(id, &from), json({{"ev", "error"}, {"id", id}, {"msg", c.msg}})) << c.job.dump();
    }
    EXPECT_EQ(h.fake.contexts_made, 1);  // the "two" model alone
    EXPECT_EQ(h.fake.upscalers_made, 0);
    EXPECT_FALSE(fs::exists(out));

    // A model that takes no references draws without them; one that takes two is given two.
    h.send(with(draw, {{"id", "n"}, {"engine", "norefs"}, {"refs", json::array({p64, "/missing.png"})}}));
    EXPECT_EQ(h.answer("n", &from)["ev"], "done");
    h.send(with(draw, {{"id", "t"}, {"engine", "two"}, {"refs", json::array({p64, p64})}}));
    EXPECT_EQ(h.answer("t", &from)["ev"], "done");
    ASSERT_EQ(h.fake.requests.size(), 2u);
    EXPECT_EQ(h.fake.requests[0].ref_count, 0);
    EXPECT_EQ(h.fake.requests[1].ref_count, 2);
}

// The queue holds at most 64 MiB of waiting lines; a line beyond is answered at once, the others
// are answered "stopped" by a cancel.
TEST(JobServer, QueueOfLargeLinesIsBounded) {
    const fs::path dir = sd_test::temp_dir("server-queue");
    const std::string out = (dir / "o.png").string();
    Harness h(R"({"model":"/m/sd.gguf"})", [](FakeLibrary& f) {
        f.generate_gate    = std::make_shared<Gate>();
        f.generate_entered = std::make_shared<Gate>();
    });
    json running = {{"id", "running"}, {"no_init", true}, {"w", 8}, {"h", 8}, {"out", out}, {"steps", 1}};
    h.send(running);
    h.fake.generate_entered->wait();
    // Lines of 4 MiB less a little: sixteen fill the queue.
    const std::string filler(size_t{4} << 20, 'x');
    auto big = [&](const std::string& id) {
        std::string line = R"({"id":")" + id + R"(","no_init":true,"w":8,"h":8,"prompt":")";
        line += filler.substr(0, (size_t{4} << 20) - 1024 - line.size() - 2);
        return line + "\"}";
    };
    for (int i = 0; i < 16; ++i) h.send_raw(big("q" + std::to_string(i)));
    h.send_raw(big("over"));
    size_t from = 0;
    EXPECT_EQ(h.answer("over", &from),
              json({{"ev", "error"}, {"id", "over"}, {"msg", "too many jobs are waiting: this one was not queued"}}));
    h.send_raw(R"({"op":"cancel"})");
    for (int i = 0; i < 16; ++i) {
        const std::string id = "q" + std::to_string(i);
        EXPECT_EQ(h.answer(id, &from), json({{"ev", "error"}, {"id", id}, {"msg", "stopped"}}));
    }
    h.fake.generate_gate->open();
    // The queue is empty again: a large line is taken.
    h.send_raw(big("after"));
    EXPECT_NE(h.answer("after")["ev"], nullptr);
}

TEST(JobServer, CancelAnswersQueuedJobsOldestFirst) {
    const fs::path dir = sd_test::temp_dir("server-cancel");
    const std::string out = (dir / "o.png").string();
    Harness h(R"({"model":"/m/sd.gguf"})", [](FakeLibrary& f) {
        f.generate_gate    = std::make_shared<Gate>();
        f.generate_entered = std::make_shared<Gate>();
    });
    const json draw = {{"no_init", true}, {"w", 8}, {"h", 8}, {"out", out}, {"steps", 1}};
    json running    = draw;
    running["id"]   = "running";
    h.send(running);
    h.fake.generate_entered->wait();
    for (const char* id : {"a", "b", ""}) {
        json j = draw;
        if (*id) j["id"] = id;
        h.send(j);
    }
    h.send_raw(R"({"op":"cancel","id":"ignored"})");
    size_t from       = 0;
    const json answer = h.answer("running", &from);
    // The running generation goes on reporting until it ends, so only the answers are compared.
    std::vector<std::string> tail;
    for (const auto& l : h.lines(from)) {
        if (l.find("\"error\"") != std::string::npos) tail.push_back(l);
    }
    const std::vector<std::string> expected = {
        "{\"ev\":\"error\",\"id\":\"a\",\"msg\":\"stopped\"}\n",
        "{\"ev\":\"error\",\"id\":\"b\",\"msg\":\"stopped\"}\n",
        "{\"ev\":\"error\",\"id\":\"job\",\"msg\":\"stopped\"}\n",
        "{\"ev\":\"error\",\"id\":\"running\",\"msg\":\"stopped\"}\n",
    };
    EXPECT_EQ(tail, expected);
    // The reader's cancel, and once more from the progress of the stale generation.
    EXPECT_EQ(h.fake.cancels, (std::vector<int>{SD_CANCEL_ALL, SD_CANCEL_ALL}));

    // Jobs after the cancel run; a "_gen" of the line's own is replaced by the engine's.
    h.fake.generate_gate->open();
    json next   = draw;
    next["id"]  = "after";
    next["_gen"] = 99;
    h.send(next);
    EXPECT_EQ(h.answer("after", &from)["ev"], "done");
    EXPECT_EQ(h.fake.requests.size(), 2u);  // the cancelled jobs never reached the library
}

TEST(JobServer, WarmingAndSwitchingEngines) {
    const fs::path dir = sd_test::temp_dir("server-engines");
    const std::string out = (dir / "o.png").string();
    Harness h(R"({"model":"/m/sd.gguf","models":{"edit":{"diffusion_model":"/m/edit.gguf"}}})");
    const json draw = {{"no_init", true}, {"w", 8}, {"h", 8}, {"out", out}, {"steps", 1}};
    h.send({{"op", "warm"}});
    h.send({{"op", "warm"}});                      // already loaded: nothing
    h.send({{"op", "warm"}, {"engine", "none"}});  // unknown: nothing
    json on_edit = draw;
    on_edit["id"]     = "edit1";
    on_edit["engine"] = "edit";
    h.send(on_edit);
    json on_missing       = draw;
    on_missing["id"]      = "m1";
    on_missing["engine"]  = "nowhere";
    h.send(on_missing);
    json again = on_edit;
    again["id"] = "edit2";
    h.send(again);
    size_t from = 0;
    EXPECT_EQ(h.answer("edit2", &from)["ev"], "done");
    std::vector<std::string> kinds;
    for (const auto& l : h.lines(from)) {
        const json e = json::parse(l);
        if (e["ev"] == "load" && e.contains("name")) kinds.push_back("load " + e["name"].get<std::string>());
        if (e["ev"] == "ready") kinds.push_back("ready " + e["name"].get<std::string>());
        if (e["ev"] == "done" || e["ev"] == "error") kinds.push_back(e["ev"].get<std::string>() + " " + e["id"].get<std::string>());
    }
    const std::vector<std::string> expected = {"load draw", "ready draw", "load edit", "ready edit", "done edit1",
                                               "error m1",  "done edit2"};
    EXPECT_EQ(kinds, expected);
    EXPECT_EQ(h.fake.freed_contexts, std::vector<std::string>{"/m/sd.gguf"});  // the loaded one went first
    EXPECT_EQ(h.fake.contexts_made, 2);
}

// Each engine's entry reaches the context it loads: the switches set in "models" for that engine
// only, the defaults everywhere else.
TEST(JobServer, EngineSwitchesReachTheirContexts) {
    Harness h(R"({"model":"/m/sd.gguf","models":{
        "fast":{"model":"/m/fast.gguf","bf16_products":true,"flash_attn":false,"mmap":false,"eager":false},
        "odd":{"model":"/m/odd.gguf","bf16_products":"yes"}}})");
    size_t from = 0;
    for (const char* engine : {"fast", "odd", "draw"}) {
        h.send({{"op", "warm"}, {"engine", engine}});
        for (bool ready = false; !ready;) {
            const auto lines = h.lines(from + 1);
            ASSERT_GT(lines.size(), from) << engine;
            const json e = json::parse(lines[from++]);
            ready        = e["ev"] == "ready" || e["ev"] == "error";
        }
    }
    const std::vector<SeenContext> expected = {{"/m/fast.gguf", false, false, false, true},
                                               {"/m/odd.gguf", true, true, true, false},
                                               {"/m/sd.gguf", true, true, true, false}};
    std::lock_guard<std::mutex> lock(h.fake.m);
    EXPECT_EQ(h.fake.context_params, expected);
}

TEST(JobServer, Upscaling) {
    const fs::path dir = sd_test::temp_dir("server-upscale");
    const std::string in  = picture_file(dir / "in.png", 8, 6);
    const std::string out = (dir / "up.png").string();
    Harness h("{}");
    h.send({{"op", "upscale"}, {"id", "u1"}, {"init", in}, {"model", "/u/x4.pth"}, {"out", out}, {"factor", 2}});
    size_t from = 0;
    const json done = h.answer("u1", &from);
    EXPECT_EQ(done["ev"], "done");
    EXPECT_EQ(done["w"], 32);
    EXPECT_EQ(done["h"], 24);
    EXPECT_EQ(done["out"], out);
    const auto lines = h.lines(from);
    EXPECT_EQ(lines[0], "{\"ev\":\"start\",\"id\":\"u1\"}\n");
    EXPECT_EQ(lines[1], "{\"ev\":\"work\",\"id\":\"u1\",\"p\":0.5}\n");
    EXPECT_TRUE(std::regex_match(lines[3], std::regex(R"(\{"ev":"done","h":24,"id":"u1","ms":[0-9]+,"out":".*","w":32\}\n)")));
    LoadedPicture written;
    ASSERT_TRUE(load_picture(out, 3, written));
    EXPECT_EQ(written.width(), 32);

    h.send({{"op", "upscale"}, {"id", "u2"}, {"init", in}, {"model", "/u/x4.pth"}, {"out", out}});
    h.send({{"op", "upscale"}, {"id", "u3"}, {"init", in}, {"model", "/u/x2.pth"}, {"out", out}});
    EXPECT_EQ(h.answer("u2", &from)["ev"], "done");
    EXPECT_EQ(h.answer("u3", &from)["w"], 16);
    EXPECT_EQ(h.fake.upscalers_made, 2);
    EXPECT_EQ(h.fake.freed_upscalers, std::vector<std::string>{"/u/x4.pth"});
    h.server->shutdown();
    EXPECT_EQ(h.fake.upscalers_freed, 2);
}

TEST(JobServer, EndOfInputWhileDrawing) {
    const fs::path dir = sd_test::temp_dir("server-end");
    Harness h(R"({"model":"/m/sd.gguf"})", [](FakeLibrary& f) {
        f.generate_gate    = std::make_shared<Gate>();
        f.generate_entered = std::make_shared<Gate>();
    });
    h.send({{"id", "r"}, {"no_init", true}, {"w", 8}, {"h", 8}, {"out", (dir / "o.png").string()}});
    h.fake.generate_entered->wait();
    h.send({{"id", "queued"}, {"no_init", true}, {"w", 8}, {"h", 8}, {"out", (dir / "o.png").string()}});
    EXPECT_FALSE(h.server->shutdown());  // cancels the generation and waits for the worker
    const auto lines = h.lines(0);
    // Both the job that waited and the one that ran are answered, each once.
    EXPECT_EQ(lines.back(), "{\"ev\":\"error\",\"id\":\"r\",\"msg\":\"stopped\"}\n");
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("queued") != std::string::npos; }), 1);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "{\"ev\":\"error\",\"id\":\"queued\",\"msg\":\"stopped\"}\n"), lines.end());
    // The reader's cancel, and once more from the progress of the stale generation.
    EXPECT_EQ(h.fake.cancels, (std::vector<int>{SD_CANCEL_ALL, SD_CANCEL_ALL}));
    EXPECT_EQ(h.fake.contexts_freed, 1);
}

// A generation that does not stop when told to (one long node) is left behind after the stop wait:
// its job is answered "stopped" at once, and what the worker writes later is dropped.
TEST(JobServer, EndOfInputLeavesAGenerationThatDoesNotStop) {
    const fs::path dir = sd_test::temp_dir("server-stuck");
    Harness h(R"({"model":"/m/sd.gguf"})", [](FakeLibrary& f) {
        f.generate_entered = std::make_shared<Gate>();
        f.stuck_gate       = std::make_shared<Gate>();
    });
    h.server->set_worker_stop_wait(std::chrono::milliseconds(50));
    h.send({{"id", "r"}, {"no_init", true}, {"w", 8}, {"h", 8}, {"out", (dir / "o.png").string()}});
    h.fake.generate_entered->wait();
    EXPECT_TRUE(h.server->shutdown());
    const size_t answered = h.count();
    EXPECT_EQ(h.lines(answered).back(), "{\"ev\":\"error\",\"id\":\"r\",\"msg\":\"stopped\"}\n");
    EXPECT_EQ(h.fake.contexts_freed, 0);
    h.fake.stuck_gate->open();
    h.server.reset();  // the worker ends its job and the server is torn down
    EXPECT_EQ(h.count(), answered);
    EXPECT_FALSE(fs::exists(dir / "o.png"));
}

// The end of input while an engine loads: the program does not wait for the load, and a drawing job
// that waits for it (taken by the worker or still queued) is answered "stopped"; a warm-up owes no answer.
TEST(JobServer, EndOfInputWhileLoadingDoesNotWait) {
    for (const bool drawing : {false, true}) {
        SCOPED_TRACE(drawing ? "drawing" : "warm-up");
        Harness h(R"({"model":"/m/held.gguf"})", [](FakeLibrary& f) { f.load_gate = std::make_shared<Gate>(); });
        if (drawing) {
            h.send({{"id", "taken"}, {"no_init", true}, {"w", 8}, {"h", 8}, {"out", "/nowhere/o.png"}});
            h.send({{"id", "waiting"}, {"no_init", true}, {"w", 8}, {"h", 8}, {"out", "/nowhere/o.png"}});
        } else {
            h.send({{"op", "warm"}});
        }
        h.lines(2);  // "load" with its name, and the first progress
        EXPECT_TRUE(h.server->shutdown());
        EXPECT_EQ(h.fake.contexts_freed, 0);
        std::vector<std::string> answers;
        for (const auto& l : h.lines(0)) {
            if (l.find("\"error\"") != std::string::npos) answers.push_back(l);
        }
        if (drawing) {
            EXPECT_EQ(answers, (std::vector<std::string>{"{\"ev\":\"error\",\"id\":\"waiting\",\"msg\":\"stopped\"}\n",
                                                         "{\"ev\":\"error\",\"id\":\"taken\",\"msg\":\"stopped\"}\n"}));
        } else {
            EXPECT_TRUE(answers.empty());
        }
        h.fake.load_gate->open();  // let the abandoned load end so the test can tear down
    }
}

// Jobs read just before the end of input, before the worker took any: each is answered "stopped", or,
// when the queue is to be finished, drawn.
TEST(JobServer, EndOfInputAnswersEveryJobRead) {
    const fs::path dir = sd_test::temp_dir("server-end-queue");
    for (const bool finish : {false, true}) {
        SCOPED_TRACE(finish ? "finish" : "stop");
        Harness h(R"({"model":"/m/sd.gguf"})");
        std::vector<std::string> ids;
        for (int i = 0; i < 4; ++i) {
            ids.push_back("j" + std::to_string(i));
            h.send({{"id", ids.back()}, {"no_init", true}, {"w", 8}, {"h", 8}, {"steps", 1},
                    {"out", (dir / (ids.back() + ".png")).string()}});
        }
        EXPECT_FALSE(h.server->shutdown(finish));
        std::map<std::string, std::vector<std::string>> answers;
        for (const auto& l : h.lines(0)) {
            const json ev = json::parse(l);
            if (ev["ev"] == "done") answers[ev["id"]].push_back("done");
            if (ev["ev"] == "error") answers[ev["id"]].push_back(ev["msg"]);
        }
        for (const auto& id : ids) {
            SCOPED_TRACE(id);
            ASSERT_EQ(answers[id].size(), 1u);  // one answer each
            if (finish) {
                EXPECT_EQ(answers[id][0], "done");
                EXPECT_TRUE(fs::exists(dir / (id + ".png")));
            } else if (id != "j0") {  // the worker may have drawn the first before it saw the end of input
                EXPECT_EQ(answers[id][0], "stopped");
            }
        }
        for (const auto& id : ids) fs::remove(dir / (id + ".png"));
    }
}

// Members of every wrong type: each job still gets exactly one answer and the server goes on.
TEST(JobServer, MembersOfTheWrongType) {
    const fs::path dir = sd_test::temp_dir("server-types");
    const std::string out = (dir / "o.png").string();
    Harness h(R"({"model":"/m/sd.gguf","lora_a":"/l/a"})");
    const json base = {{"no_init", true}, {"w", 8}, {"h", 8}, {"out", out}, {"steps", 1}};
    // The text is a path in the scratch folder: as "out" it is a valid one.
    const json wrong[] = {7, -1e300, 1e300, (dir / "text").string(), json::array({1, "x"}),
                          json::object({{"a", 1}}), nullptr, true};
    const char* fields[] = {"op",     "engine",   "out",       "no_init", "init",   "mask",     "refs",
                            "ref",    "w",        "h",         "prompt",  "negative", "sampler", "scheduler",
                            "ref_args", "lora",   "lora_mul",  "flow_shift", "vae_tiling", "strength", "seed",
                            "steps",  "cfg",      "model",     "tile",    "direct", "factor",   "_gen"};
    int n = 0;
    size_t from = 0;
    for (const char* field : fields) {
        for (const json& value : wrong) {
            json job   = base;
            job[field] = value;
            const std::string id = "t" + std::to_string(n++);
            job["id"]            = id;
            h.send(job);
            // "op" "warm" gets no answer; everything else exactly one.
            if (std::string(field) == "op" && value == "warm") continue;
            const json answer = h.answer(id, &from);
            ASSERT_TRUE(answer.is_object()) << field << " = " << value.dump();
        }
    }
    // An "id" of another type answers as "job".
    json job  = base;
    job["id"] = 12;
    h.send(job);
    EXPECT_EQ(h.answer("job", &from)["ev"], "done");
}

}  // namespace
