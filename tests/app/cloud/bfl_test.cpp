// The FLUX client: submission bodies and headers against the loopback imitation, the polling cadence and
// the task limit on the virtual clock, the provider's end states, the trusted addresses, stopping, the
// key rules, credits and the dashboard.
#include <gtest/gtest.h>

#include "cloud/bfl.h"
#include "cloud/openai.h"
#include "cloud_fixture.h"

using namespace talvora;
using cloud_test::bodyOf;
using cloud_test::Cloud;
using cloud_test::jpegOf;
using cloud_test::keysOf;
using cloud_test::pngOf;
using cloud_test::Providers;

namespace {

const std::string kFluxKey = "bfl-test-key-0123456789-LMNO";

class Flux : public Cloud {
protected:
    void SetUp() override {
        Cloud::SetUp();
        BFL::devKey() = kFluxKey;
        OpenAI::openPage() = [this](const std::string& uri) { opened.push_back(uri); return browserTakes; };
    }
    void TearDown() override {
        OpenAI::openPage() = nullptr;
        Cloud::TearDown();
    }
    Dict flux(Providers& p, Dict args) {
        args["cmd"] = "bfl.image";
        args["devURL"] = p.url();
        return command(editor, args);
    }
    std::shared_ptr<Editor> editor = Editor::create(nullptr);
    std::vector<std::string> opened;
    bool browserTakes = true;  // false: the desktop has no browser for web links
};

Dict at(const std::string& path, const Dict& body, int status = 200) {
    return Dict{{"path", path}, {"status", status}, {"body", body}};
}

Dict status(const std::string& word, const Dict& extra = Dict::object()) {
    Dict d{{"status", word}};
    d.update(extra);
    return d;
}

TEST_F(Flux, APlainRequestIsSubmittedPolledAndFetched) {
    const std::string png = pngOf(30, 20, 99);
    std::vector<std::string> images;
    for (int i = 1; i <= 10; ++i) images.push_back("img" + std::to_string(i));
    Providers p(home / "peer",
                Dict{{"answers",
                      {at("/v1/flux-2-pro", {{"id", "t-1"}, {"polling_url", "{base}/v1/get_result?id=t-1"},
                                             {"cost", 3}, {"input_mp", 0.5}, {"output_mp", 1.25}}),
                       at("/v1/get_result", Dict::object(), 503),
                       at("/v1/get_result", status("Pending")),
                       at("/v1/get_result", status("Ready", {{"result", {{"sample", "{base}/out/t-1.png"}}}})),
                       Dict{{"path", "/out/t-1.png"}, {"b64", base64Encode(png)}}}}});
    const Dict r = flux(p, {{"model", "flux-2-pro"}, {"prompt", "a lighthouse"}, {"images", images},
                            {"width", 1024.7}, {"height", 0}, {"seed", -5}});
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["b64"], base64Encode(png));
    EXPECT_EQ(r["mime"], "image/png");
    EXPECT_EQ(r["w"], 30);
    EXPECT_EQ(r["h"], 20);
    EXPECT_EQ(r["model"], "flux-2-pro");
    EXPECT_EQ(r["cost"], 3);
    EXPECT_EQ(r["inMP"], 0.5);
    EXPECT_EQ(r["outMP"], 1.25);
    EXPECT_TRUE(r["ms"].is_number_integer());

    const auto reqs = p.requests();
    ASSERT_EQ(reqs.size(), 5u);
    EXPECT_EQ(reqs[0]["method"], "POST");
    EXPECT_EQ(reqs[0]["headers"]["x-key"], kFluxKey);
    EXPECT_EQ(reqs[0]["headers"]["accept"], "application/json");
    EXPECT_EQ(reqs[0]["headers"]["Content-Type"], "application/json");
    const Dict body = bodyOf(reqs[0]);
    std::set<std::string> keys = {"prompt", "output_format", "input_image", "width"};
    for (int k = 2; k <= 8; ++k) keys.insert("input_image_" + std::to_string(k));
    EXPECT_EQ(keysOf(body), keys) << body.dump();
    EXPECT_EQ(body["width"], 1024);
    EXPECT_EQ(body["input_image_8"], "img8");
    EXPECT_EQ(body["output_format"], "png");
    for (int i : {1, 2, 3}) {
        EXPECT_EQ(reqs[i]["method"], "GET");
        EXPECT_EQ(reqs[i]["query"], "id=t-1");
        EXPECT_EQ(reqs[i]["headers"]["x-key"], kFluxKey);
    }
    // The gaps on the peer's clock: first poll, after a transient failure, after a task not ready yet.
    const auto gap = [&reqs](size_t i) { return reqs[i]["t"].get<double>() - reqs[i - 1]["t"].get<double>(); };
    EXPECT_GE(gap(1), 0.6 - 0.02);
    EXPECT_GE(gap(2), 1.5 - 0.02);
    EXPECT_GE(gap(3), 0.8 - 0.02);
    EXPECT_LT(gap(2), 1.5 + 1.5);
    EXPECT_LT(gap(3), 0.8 + 1.5);
    EXPECT_FALSE(reqs[4]["headers"].contains("x-key"));
    const std::string log = logText();
    EXPECT_NE(log.find("FLUX: flux-2-pro 1024x- with 8 pictures - 30x20 in "), std::string::npos) << log;
    EXPECT_NE(log.find(" ms, 3.0 credits"), std::string::npos) << log;
    EXPECT_EQ(log.find(kFluxKey), std::string::npos);
    EXPECT_EQ(BFL::live(), 0u);
}

TEST_F(Flux, APageBodyKeepsItsKnownFieldsAndNamesTheTask) {
    Providers p(home / "peer", Dict{{"answers", {at("/v1/flux-tools/outpainting-v1", Dict::object(), 422)}}});
    const Dict r = flux(p, {{"model", "flux-tools/outpainting-v1"},
                            {"body", {{"width", 1024}, {"height", 768}, {"image", "A"}, {"mask", "M"},
                                      {"mode", "outpaint"}, {"webhook_url", "https://x"}, {"safety_tolerance", 6}}}});
    EXPECT_EQ(r, (Dict{{"ok", false}, {"http", 422}, {"msg", "unprocessable"}}));
    const auto reqs = p.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(keysOf(bodyOf(reqs[0])),
              (std::set<std::string>{"width", "height", "image", "mask", "mode", "output_format"}));
    EXPECT_NE(logText().find("FLUX: flux-tools/outpainting-v1 1024x768 with 1 picture + mask (outpaint) - HTTP 422 "
                             "unprocessable"),
              std::string::npos);
    std::filesystem::remove_all(home / "peer");

    Providers q(home / "peer", Dict{{"answers", {at("/v1/flux-2-max", Dict::object(), 500)}}});
    flux(q, {{"model", "flux-2-max"}, {"body", {{"output_format", "jpeg"}}}});
    EXPECT_EQ(bodyOf(q.requests().at(0)), (Dict{{"output_format", "jpeg"}}));
    EXPECT_NE(logText().find("FLUX: flux-2-max -x- - HTTP 500"), std::string::npos);
}

TEST_F(Flux, AddressesHandedBackAreCheckedBeforeAnyContact) {
    struct Case {
        const char* what;
        Dict submission;
        size_t requests;
        Dict want;
    };
    const std::vector<Case> cases = {
        {"neither address nor id", Dict::object(), 1, fail(BFL::kNoTask)},
        {"a polling address on another host", {{"polling_url", "http://localhost:{port}/v1/get_result?id=1"}}, 1,
         fail(BFL::kNoTask)},
        {"an id that is not a plain identifier", {{"id", "../../v1/credits?x"}}, 1, fail(BFL::kNoTask)},
        {"a plain id is polled at the base", {{"id", "abc_12-Z"}}, 2, fail(BFL::kNoPicture)},
    };
    for (const Case& c : cases) {
        Providers p(home / "peer", Dict{{"answers", {at("/v1/flux-2-pro", c.submission),
                                                     at("/v1/get_result",
                                                        status("Ready", {{"result", {{"sample", "http://localhost:{port}/x.png"}}}}))}}});
        EXPECT_EQ(flux(p, {{"model", "flux-2-pro"}}), c.want) << c.what;
        const auto reqs = p.requests();
        EXPECT_EQ(reqs.size(), c.requests) << c.what;
        if (reqs.size() == 2) EXPECT_EQ(reqs[1]["query"], "id=abc_12-Z");
        std::filesystem::remove_all(home / "peer");
    }
    EXPECT_NE(logText().find("FLUX: flux-2-pro -x- - no polling address in the answer"), std::string::npos);

    const Dict dev{{"devURL", "http://127.0.0.1:9"}};
    const Dict none = Dict::object();
    EXPECT_TRUE(BFL::trusted("https://api.bfl.ai/v1/get_result?id=1", none));
    EXPECT_TRUE(BFL::trusted("https://Delivery-EU.BFL.ML/out/x.png?sig=1", none));
    EXPECT_FALSE(BFL::trusted("http://api.bfl.ai/v1/get_result", none));
    EXPECT_FALSE(BFL::trusted("https://bfl.ai.evil.example/x", none));
    EXPECT_FALSE(BFL::trusted("https://evilbfl.ai/x", none));
    EXPECT_FALSE(BFL::trusted("https://api.bfl.ai@evil.example/x", none));
    EXPECT_FALSE(BFL::trusted("https://evil.example\\@api.bfl.ai/x", none));
    EXPECT_FALSE(BFL::trusted("https://evil.example#.bfl.ai/x", none));
    EXPECT_FALSE(BFL::trusted("https:///x", none));
    EXPECT_FALSE(BFL::trusted("http://127.0.0.1:5/x", none));
    EXPECT_TRUE(BFL::trusted("http://127.0.0.1:5/x", dev));
    EXPECT_FALSE(BFL::trusted("http://localhost:5/x", dev));
}

// The provider imitated in process: the answers by path, each request noted with the virtual time.
class FluxOnTheClock : public Flux {
protected:
    void SetUp() override {
        Flux::SetUp();
        const auto t0 = std::chrono::steady_clock::now();
        AIX::clock() = [this, t0] { return t0 + queue.now(); };
        http.answer = [this](const platform::HttpRequest& r) {
            const std::string path = r.url.substr(r.url.find('/', 8));
            sent.emplace_back(path, queue.now().count());
            auto& list = answers[path.substr(0, path.find('?'))];
            if (list.empty()) return platform::HttpResponse{404, {}, "{}", std::nullopt};
            platform::HttpResponse a = list.front();
            if (list.size() > 1) list.erase(list.begin());
            return a;
        };
    }
    static platform::HttpResponse json(long code, const Dict& body) { return {code, {}, body.dump(), std::nullopt}; }
    Dict runImage(const Dict& extra = Dict::object(), std::chrono::seconds limit = std::chrono::seconds(400)) {
        Dict args{{"cmd", "bfl.image"}, {"id", "task-7"}, {"model", "flux-2-pro"}, {"devURL", "http://127.0.0.1:1"}};
        args.update(extra);
        got.clear();
        page(editor).post(args.dump(), [this](std::string t) { got.push_back(std::move(t)); });
        for (auto t = std::chrono::milliseconds(0); got.empty() && t < limit; t += std::chrono::milliseconds(100))
            queue.advance(std::chrono::milliseconds(100));
        EXPECT_EQ(got.size(), 1u);
        return got.empty() ? Dict() : parse_json(got[0]);
    }
    void submitAnswers(const std::vector<platform::HttpResponse>& polls) {
        answers["/v1/flux-2-pro"] = {json(200, {{"id", "t"}, {"cost", 2.5}})};
        answers["/v1/get_result"] = polls;
    }
    platform::FakeHttp http;
    std::map<std::string, std::vector<platform::HttpResponse>> answers;
    std::vector<std::pair<std::string, long long>> sent;  // path, virtual ms
    std::vector<std::string> got;
};

TEST_F(FluxOnTheClock, PollsFollowTheCadence) {
    const std::string jpeg = jpegOf(8, 6, 50);
    submitAnswers({json(503, Dict::object()), json(429, Dict::object()), json(200, status("Pending")),
                   json(200, status("Ready", {{"result", {{"sample", "http://127.0.0.1:1/s.jpg"}}}}))});
    answers["/s.jpg"] = {platform::HttpResponse{200, {}, jpeg, std::nullopt}};
    const Dict r = runImage();
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["mime"], "image/jpeg");
    EXPECT_EQ(r["cost"], 2.5);
    ASSERT_EQ(sent.size(), 6u);
    std::vector<long long> gaps;
    for (size_t i = 1; i < sent.size(); ++i) gaps.push_back(sent[i].second - sent[i - 1].second);
    EXPECT_EQ(gaps, (std::vector<long long>{600, 1500, 1500, 800, 0}));
    EXPECT_NE(logText().find(" ms, 2.5 credits"), std::string::npos);
}

TEST_F(FluxOnTheClock, TransientFailuresEndOnTheThirdInARow) {
    submitAnswers({json(503, {{"detail", "busy 1"}}), json(503, {{"detail", "busy 2"}}), json(503, {{"detail", "busy 3"}})});
    EXPECT_EQ(runImage(), (Dict{{"ok", false}, {"http", 503}, {"msg", "busy 3"}}));
    EXPECT_EQ(sent.size(), 4u);
    sent.clear();
    submitAnswers({json(503, Dict::object()), json(404, {{"message", "gone"}})});
    EXPECT_EQ(runImage(), (Dict{{"ok", false}, {"http", 404}, {"msg", "gone"}}));
    EXPECT_EQ(sent.size(), 3u);
    EXPECT_NE(logText().find("FLUX: flux-2-pro -x- - result HTTP 404"), std::string::npos);
}

TEST_F(FluxOnTheClock, TheProvidersEndStates) {
    struct Case {
        const char* what;
        Dict answer;
        Dict want;
    };
    const std::vector<Case> cases = {
        {"content moderated",
         status("Content Moderated", {{"details", {{"Moderation Reasons", {"Violence", "Derivative Works"}}}}}),
         {{"ok", false}, {"moderated", "content"}, {"reasons", {"Violence", "Derivative Works"}}, {"cost", 2.5}}},
        {"request moderated without details", status("Request Moderated"),
         {{"ok", false}, {"moderated", "request"}, {"reasons", Dict::array()}, {"cost", 2.5}}},
        {"failed with null details", status("Failed", {{"details", nullptr}}),
         {{"ok", false}, {"msg", "Failed"}, {"failed", "Failed"}}},
        {"task not found", status("Task not found"), {{"ok", false}, {"msg", "Task not found"}, {"failed", "Task not found"}}},
        {"error with details", status("Error", {{"details", {{"code", 7}}}}),
         {{"ok", false}, {"msg", "Error: {\"code\":7}"}, {"failed", "Error"}}},
        {"ready without a sample", status("Ready", {{"result", Dict::object()}}), fail(BFL::kNoPicture)},
        {"ready on plain http of the provider", status("Ready", {{"result", {{"sample", "http://delivery.bfl.ml/x.png"}}}}),
         fail(BFL::kNoPicture)},
        {"ready with bytes that are no picture", status("Ready", {{"result", {{"sample", "http://127.0.0.1:1/bad"}}}}),
         fail(BFL::kNotFetched)},
    };
    for (const Case& c : cases) {
        sent.clear();
        submitAnswers({json(200, c.answer)});
        answers["/bad"] = {platform::HttpResponse{200, {}, "not a picture", std::nullopt}};
        EXPECT_EQ(runImage(), c.want) << c.what;
    }
    const std::string log = logText();
    EXPECT_NE(log.find("FLUX: flux-2-pro -x- - Content Moderated Violence, Derivative Works"), std::string::npos) << log;
    EXPECT_NE(log.find("FLUX: flux-2-pro -x- - the picture could not be fetched (HTTP 200)"), std::string::npos);
    EXPECT_EQ(BFL::live(), 0u);
}

TEST_F(FluxOnTheClock, ATaskNotReadyInSixMinutesEnds) {
    submitAnswers({json(200, status("Pending"))});
    const Dict r = runImage(Dict::object(), std::chrono::seconds(400));
    EXPECT_EQ(r, (Dict{{"ok", false}, {"timeout", true}, {"secs", 360}, {"cost", 2.5}}));
    ASSERT_GT(sent.size(), 400u);
    // The last poll left at most 360 s after the start (which was at 0 on the virtual clock).
    EXPECT_LE(sent.back().second, 360000);
    EXPECT_GT(sent.back().second, 359000);
    EXPECT_NE(logText().find("FLUX: flux-2-pro -x- - not ready in 6 min"), std::string::npos);
}

TEST_F(FluxOnTheClock, AStopIsNoticedAtTheNextPoll) {
    for (const Dict& cancel : {Dict{{"cmd", "aix.cancel"}, {"id", "task-7"}}, Dict{{"cmd", "aix.cancel"}}}) {
        sent.clear();
        submitAnswers({json(200, status("Pending"))});
        got.clear();
        page(editor).post(Dict{{"cmd", "bfl.image"}, {"id", "task-7"}, {"model", "flux-2-pro"}, {"devURL", "http://127.0.0.1:1"}}.dump(),
                          [this](std::string t) { got.push_back(std::move(t)); });
        queue.run_pending();
        queue.advance(std::chrono::milliseconds(700));  // submitted and polled once
        EXPECT_EQ(ask(editor, cancel), (Dict{{"ok", true}}));
        queue.advance(std::chrono::seconds(2));
        ASSERT_EQ(got.size(), 1u) << cancel.dump();
        EXPECT_EQ(parse_json(got[0]), (Dict{{"ok", false}, {"stopped", true}}));
        EXPECT_EQ(sent.size(), 2u);
    }
    EXPECT_NE(logText().find("FLUX: flux-2-pro -x- stopped"), std::string::npos);
    // A stop for a task that is not live marks nothing.
    BFL::stop(std::string("nothing"));
    queue.run_pending();
    EXPECT_EQ(BFL::live(), 0u);
}

TEST_F(FluxOnTheClock, EarlyFailuresReplyAtOnce) {
    EXPECT_EQ(runImage({{"model", "flux-3"}}), fail("Unknown FLUX model"));
    EXPECT_EQ(runImage({{"model", 4}}), fail("Unknown FLUX model"));
    BFL::devKey().reset();
    EXPECT_EQ(runImage(), (Dict{{"ok", false}, {"nokey", true}, {"msg", BFL::kNoKey}}));
    EXPECT_TRUE(sent.empty());
}

TEST(FluxErrors, TheErrorTextComesFromDetailOrMessage) {
    struct Case {
        Dict json;
        long status;
        std::string msg;
    };
    for (const Case& c : {
             Case{{{"detail", "Bad key"}}, 403, "Bad key"},
             Case{{{"detail", {{{"loc", {"body", "width"}}, {"msg", "too large"}}, {{"msg", "bad"}}, {{"loc", {"x"}}}}}},
                  422, "width: too large; bad"},
             Case{{{"message", "slow down"}}, 429, "slow down"},
             Case{{{"detail", ""}}, 404, "not found"},
             Case{Dict::object(), 402, "client error"},
             Case{{{"message", std::string(700, 'm')}}, 400, std::string(600, 'm')},
         }) {
        EXPECT_EQ(BFL::errorReply(c.json, c.status), (Dict{{"ok", false}, {"http", c.status}, {"msg", c.msg}}))
            << c.json.dump();
    }
}

TEST_F(Flux, TheKeyRules) {
    BFL::devKey().reset();
    struct Case {
        const char* what;
        std::string text;
        bool saved;
    };
    for (const Case& c : {Case{"15 characters", std::string(15, 'k'), false}, Case{"16 characters", std::string(16, 'k'), true},
                          Case{"400 characters", std::string(400, 'k'), true},
                          Case{"401 characters", std::string(401, 'k'), false},
                          Case{"a blank", "bfl-key with-blank-0", false}, Case{"a quote", "bfl-key\"with-quote", false},
                          Case{"non-ASCII", "bfl-key-\u00fcber-00000", false},
                          Case{"trimmed", "  bfl-key-trimmed-0000\n", true}}) {
        BFL::forget();
        const Dict r = BFL::keySheetAnswer(0, c.text);
        if (c.saved) {
            EXPECT_EQ(r["key"], true) << c.what;
        } else {
            EXPECT_EQ(r, fail(BFL::kNotKey)) << c.what;
        }
    }
    EXPECT_EQ(BFL::stored(), "bfl-key-trimmed-0000");
    EXPECT_EQ(BFL::keySheetAnswer(0, "")["tail"], "0000");  // kept and saved again
    BFL::forget();
    EXPECT_EQ(BFL::keySheetAnswer(0, ""), fail(""));
    EXPECT_EQ(BFL::keySheetAnswer(1, "bfl-key-trimmed-0000"), fail(""));
    EXPECT_EQ(BFL::keySheetAnswer(2, ""), fail(""));
    EXPECT_EQ(opened, (std::vector<std::string>{BFL::kDashboard}));
    secrets.refuse_writes = true;
    EXPECT_EQ(BFL::keySheetAnswer(0, std::string(20, 'q')), fail(BFL::kNotSaved));
    secrets.refuse_writes = false;

    // The legacy file serves while the store is empty; forgetting removes it.
    writeFile(BFL::keyFile(), R"({"key":"legacy-key-0000-WXYZ"})");
    EXPECT_EQ(ask(editor, {{"cmd", "bfl.status"}}), (Dict{{"ok", true}, {"key", true}, {"tail", "WXYZ"}}));
    EXPECT_EQ(ask(editor, {{"cmd", "bfl.forget"}}), (Dict{{"ok", true}, {"key", false}}));
    EXPECT_FALSE(std::filesystem::exists(BFL::keyFile()));
    writeFile(BFL::keyFile(), "legacy-key-as-text");
    EXPECT_FALSE(BFL::stored());

    EXPECT_EQ(ask(editor, {{"cmd", "bfl.devkey"}, {"key", "dev-key-abcd"}})["tail"], "abcd");
    EXPECT_EQ(ask(editor, {{"cmd", "bfl.devkey"}, {"key", ""}})["key"], false);
    const std::string log = logText();
    EXPECT_NE(log.find("FLUX: BFL key saved (…0000)"), std::string::npos);
    EXPECT_NE(log.find("FLUX: the BFL key was removed"), std::string::npos);
}

TEST_F(Flux, TheSheetAndTheDashboard) {
    BFL::devKey().reset();
    std::vector<std::string> got;
    page(editor).post(Dict{{"cmd", "bfl.key"}}.dump(), [&got](std::string t) { got.push_back(std::move(t)); });
    queue.run_pending();
    ASSERT_EQ(desktop.sheets.size(), 1u);
    const auto alert = desktop.sheets[0].alert;
    EXPECT_EQ(alert.message, "Your Black Forest Labs key for FLUX.2 [pro]");
    EXPECT_EQ(alert.field->placeholder, "Paste the key");
    EXPECT_NE(alert.informative.find("account (dashboard.bfl.ai › API › Keys makes a key"), std::string::npos);
    desktop.answer_sheet(1, "");
    queue.run_pending();
    EXPECT_EQ(got.size(), 1u);

    EXPECT_EQ(ask(editor, {{"cmd", "bfl.page"}, {"page", "keys"}}), (Dict{{"ok", true}}));
    EXPECT_EQ(ask(editor, {{"cmd", "bfl.page"}}), (Dict{{"ok", true}}));
    EXPECT_EQ(opened, (std::vector<std::string>{BFL::kDashboard, BFL::kDashboard}));
    const std::string log = logText();
    EXPECT_NE(log.find("FLUX: BFL dashboard (keys) opened in the browser"), std::string::npos);
    EXPECT_NE(log.find("FLUX: BFL dashboard (credits) opened in the browser"), std::string::npos);
}

TEST_F(Flux, CreditsInDollars) {
    Providers p(home / "peer", Dict{{"answers", {at("/v1/credits", {{"credits", 250}}), at("/v1/credits", {{"detail", "no"}}, 401)}}});
    EXPECT_EQ(command(editor, {{"cmd", "bfl.credits"}, {"devURL", p.url()}}),
              (Dict{{"ok", true}, {"credits", 250}, {"usd", 2.5}}));
    EXPECT_EQ(command(editor, {{"cmd", "bfl.credits"}, {"devURL", p.url()}}), (Dict{{"ok", false}, {"http", 401}, {"msg", "no"}}));
    const auto reqs = p.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0]["method"], "GET");
    EXPECT_EQ(reqs[0]["headers"]["x-key"], kFluxKey);
    BFL::devKey().reset();
    EXPECT_EQ(command(editor, {{"cmd", "bfl.credits"}, {"devURL", p.url()}}), (Dict{{"ok", false}, {"nokey", true}}));
    BFL::devKey() = kFluxKey;
    const Dict net = command(editor, {{"cmd", "bfl.credits"}, {"devURL", "http://127.0.0.1:" + std::to_string(cloud_test::closedPort())}});
    EXPECT_EQ(net["net"], true);

    // "aix.cancel" without an id reaches a running credits query, which answers with the cancellation.
    std::filesystem::remove_all(home / "peer");
    Providers slow(home / "peer", Dict{{"answers", {{{"path", "/v1/credits"}, {"delay", 5}, {"body", {{"credits", 1}}}}}}});
    const Dict cancelled = command(editor, {{"cmd", "bfl.credits"}, {"devURL", slow.url()}}, [&] {
        pump([&] { return slow.requests().size() == 1; });
        page(editor).post(Dict{{"cmd", "aix.cancel"}}.dump(), [](std::string) {});
    });
    EXPECT_EQ(cancelled["ok"], false) << cancelled.dump();
    EXPECT_EQ(cancelled["net"], true);
    EXPECT_TRUE(cancelled["msg"].is_string() && !cancelled["msg"].get<std::string>().empty());
}

TEST_F(Flux, AClosedPortAnswersNet) {
    const Dict r = command(editor, {{"cmd", "bfl.image"}, {"model", "flux-2-pro"}, {"prompt", "x"},
                                    {"devURL", "http://127.0.0.1:" + std::to_string(cloud_test::closedPort())}});
    EXPECT_EQ(r["ok"], false) << r.dump();
    EXPECT_EQ(r["net"], true);
    EXPECT_FALSE(r.contains("http"));
    EXPECT_FALSE(r["msg"].get<std::string>().empty());
    EXPECT_NE(logText().find("FLUX: flux-2-pro -x- - no answer (" + r["msg"].get<std::string>() + ")"), std::string::npos);
    EXPECT_EQ(BFL::live(), 0u);
}

TEST_F(Flux, ACancelDuringTheSubmissionEndsStopped) {
    Providers p(home / "peer", Dict{{"answers", {{{"path", "/v1/flux-2-pro"}, {"delay", 5}, {"body", {{"id", "t-9"}}}}}}});
    const auto t0 = std::chrono::steady_clock::now();
    const Dict r = command(editor, {{"cmd", "bfl.image"}, {"id", "task-9"}, {"model", "flux-2-pro"}, {"devURL", p.url()}},
                           [&] {
                               pump([&] { return p.requests().size() == 1; });
                               page(editor).post(Dict{{"cmd", "aix.cancel"}, {"id", "task-9"}}.dump(), [](std::string) {});
                           });
    EXPECT_EQ(r, (Dict{{"ok", false}, {"stopped", true}}));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
    EXPECT_EQ(p.requests().size(), 1u);
    EXPECT_EQ(BFL::live(), 0u);
    EXPECT_NE(logText().find("FLUX: flux-2-pro -x- stopped"), std::string::npos);
}

class FluxRelease : public Flux {
protected:
    std::string version() const override { return "2.0.1"; }
};

TEST_F(FluxRelease, TheTestKeyIsNotHere) {
    EXPECT_EQ(ask(editor, {{"cmd", "bfl.devkey"}, {"key", "dev-key-abcd"}}), fail("not here"));
    EXPECT_FALSE(BFL::stored());
}

}  // namespace
