// Gemini image requests against the loopback imitation: addresses, headers and bodies of both services,
// the answer's parts in both spellings, the replies without picture, and the follow-up attempts: a new
// connection after an early drop, no picture settings after Google refused them, the next model.
#include <gtest/gtest.h>

#include "cloud/gemini.h"
#include "cloud_fixture.h"
#include "shell/cloud_commands.h"

using namespace talvora;
using cloud_test::bodyOf;
using cloud_test::Cloud;
using cloud_test::keysOf;
using cloud_test::pngOf;
using cloud_test::Providers;

namespace {

// The fixture sets this as the key. Tests expect it in the header or the query, depending on the
// service.
const std::string kNbKey = "AIzaSyImageKey0123456789abQRST";
const std::string kModel = "gemini-3-pro-image-preview";
// Where a request for the default model arrives with the "gemini" service: nb() supplies the part
// up to "models/" and the code under test adds the model and the method.
const std::string kPath = "/v1beta/models/" + kModel + ":generateContent";

// An answer with decoys: two pictures, a text split over two parts and a thought. The generated
// PNG comes first and b64 second. The first test expects the second picture and the text "Here it
// is", so a later picture replaces an earlier one, texts are joined and thoughts are left out.
Dict pictureParts(const std::string& b64, int w = 20, int h = 10) {
    return Dict{{"candidates", {{{"content", {{"parts", {{{"inlineData", {{"mimeType", "image/png"},
                                                                         {"data", base64Encode(pngOf(w, h, 40))}}}},
                                                       {{"text", "Here "}}, {{"text", "it is"}},
                                                       {{"inlineData", {{"mimeType", "image/webp"}, {"data", b64}}}},
                                                       {{"thought", true}, {"text", " thinking"}}}}}},
                                 {"finishReason", "STOP"}}}},
                {"usageMetadata", {{"promptTokenCount", 12}, {"candidatesTokenCount", 1290}, {"thoughtsTokenCount", 7},
                                   {"trafficType", "ON_DEMAND"},
                                   {"promptTokensDetails", {{{"modality", "TEXT"}, {"tokenCount", 12}}, {{"x", 1}}}}}},
                {"modelVersion", "gemini-3-pro-image-preview-001"}};
}

// Entries with the same path are served in the order they are listed, which is how a test scripts
// a failure followed by a success.
Dict answer(const std::string& path, int status, const Dict& body) {
    return Dict{{"path", path}, {"status", status}, {"body", body}};
}

// The details array is where a reason or a retry delay can sit; it is empty unless a test passes
// one.
Dict googleError(int code, const std::string& status, const std::string& message, const Dict& details = Dict::array()) {
    return Dict{{"error", {{"code", code}, {"status", status}, {"message", message}, {"details", details}}}};
}

// Makes the peer hang up without a reply, secs seconds after the request.
Dict dropAfter(const std::string& path, double secs = 0) {
    return Dict{{"path", path}, {"drop", true}, {"delay", secs}};
}

class GeminiImage : public Cloud {
protected:
    void SetUp() override {
        Cloud::SetUp();
        Gemini::devKey() = kNbKey;
        Gemini::devService() = "gemini";
    }
    // The arguments come by value, so the defaults added here do not touch the caller's. The
    // default model goes in only when the test names neither "models" nor "model", which lets a
    // test pass a bad list and see it refused.
    Dict nb(Providers& p, Dict args, const std::function<void()>& meanwhile = nullptr) {
        args["cmd"] = "nb.run";
        // With "express" the base is the bare root and the code under test adds the whole path;
        // otherwise the base already ends in "models/". A test must therefore choose the service
        // before it calls this.
        args["devURL"] = p.url() + (Gemini::devService() == "express" ? "/" : "/v1beta/models/");
        if (!args.contains("models") && !args.contains("model")) args["models"] = {kModel};
        return command(editor, args, meanwhile);
    }
    // Moves the cloud clock by `by` from now on.
    void jumpClock(std::chrono::seconds by) {
        // Called after a command has been posted, this makes the command look older by the given
        // time without a real wait. TearDown removes the clock again.
        const auto at = std::chrono::steady_clock::now();
        AIX::clock() = [at, by] {
            const auto now = std::chrono::steady_clock::now();
            return now + (now >= at ? by : std::chrono::seconds(0));
        };
    }
    // Created when the fixture object is constructed, so before SetUp runs.
    std::shared_ptr<Editor> editor = Editor::create(nullptr);
};

TEST_F(GeminiImage, TheGeminiApiTakesTheKeyInAHeaderAndTheWholeBody) {
    const std::string picture = base64Encode(pngOf(33, 17, 200));
    // The requested name "gemini_3-pro:image preview" without its underscore, colon and space;
    // letters, digits and hyphens stay. The answer is registered under the cleaned path.
    const std::string cleaned = "/v1beta/models/gemini3-proimagepreview:generateContent";
    Providers p(home / "peer", Dict{{"answers", {answer(cleaned, 200, pictureParts(picture))}}});
    // The second image has no data and is left out of the body, while the third has no type and
    // goes out as image/jpeg. The body thus holds one text and two pictures.
    const Dict r = nb(p, {{"id", "r1"},
                          {"models", {"gemini_3-pro:image preview"}},
                          {"prompt", "a blue fox"},
                          {"aspect", "16:9"},
                          {"size", "2K"},
                          {"images", {{{"b64", "AAAA"}, {"mime", "image/png"}}, {{"mime", "image/png"}}, {{"b64", "BBBB"}}}}});
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["b64"], picture);  // the second picture, exactly as received
    EXPECT_EQ(r["mime"], "image/webp");
    // The size comes from the picture data, a 33 by 17 PNG, although its part is labelled
    // image/webp. The label itself is passed on as received.
    EXPECT_EQ(r["w"], 33);
    EXPECT_EQ(r["h"], 17);
    EXPECT_EQ(r["text"], "Here it is");
    // True because the picture came back for a request that still held the shape and size
    // settings. It is false when none were given or when they were dropped for a second attempt.
    EXPECT_EQ(r["sized"], true);
    EXPECT_EQ(r["model"], "gemini3-proimagepreview");
    EXPECT_EQ(r["service"], "gemini");
    EXPECT_EQ(r["modelVersion"], "gemini-3-pro-image-preview-001");
    // The second detail entry held only an unknown field; it comes back with an empty modality and
    // a count of 0, and the field itself is gone.
    EXPECT_EQ(r["usage"], (Dict{{"promptTokenCount", 12}, {"candidatesTokenCount", 1290}, {"thoughtsTokenCount", 7},
                                {"trafficType", "ON_DEMAND"},
                                {"promptTokensDetails", {{{"modality", "TEXT"}, {"tokenCount", 12}},
                                                         {{"modality", ""}, {"tokenCount", 0}}}}}));
    EXPECT_FALSE(r.contains("skipped"));
    const auto reqs = p.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["method"], "POST");
    EXPECT_EQ(reqs[0]["path"], "/v1beta/models/gemini3-proimagepreview:generateContent");
    // This service gets the key in the header alone, so the address must carry no query.
    EXPECT_EQ(reqs[0]["query"], "");
    EXPECT_EQ(reqs[0]["headers"]["x-goog-api-key"], kNbKey);
    EXPECT_EQ(reqs[0]["headers"]["Content-Type"], "application/json");
    const Dict body = bodyOf(reqs[0]);
    // Comparing the full key set makes the test fail when any further top-level field slips into
    // the request.
    EXPECT_EQ(keysOf(body), (std::set<std::string>{"contents", "generationConfig"}));
    EXPECT_EQ(body["contents"], (Dict{{{"role", "user"},
                                       {"parts", {{{"text", "a blue fox"}},
                                                  {{"inlineData", {{"mimeType", "image/png"}, {"data", "AAAA"}}}},
                                                  {{"inlineData", {{"mimeType", "image/jpeg"}, {"data", "BBBB"}}}}}}}}));
    EXPECT_EQ(body["generationConfig"], (Dict{{"responseModalities", {"TEXT", "IMAGE"}},
                                              {"imageConfig", {{"aspectRatio", "16:9"}, {"imageSize", "2K"}}}}));
    const std::string log = logText();
    EXPECT_NE(log.find("Nano Banana: gemini3-proimagepreview 2K - 33x17 picture from 3 sent, in "), std::string::npos)
        << log;
    EXPECT_NE(log.find(" ms (tokens: 12 in, 1290 out, 7 thinking)"), std::string::npos) << log;
    EXPECT_EQ(log.find(kNbKey), std::string::npos);
}

TEST_F(GeminiImage, ExpressModeTakesTheKeyInTheQueryAndSnakeCaseAnswersRead) {
    Gemini::devService() = "express";
    const std::string picture = base64Encode(pngOf(9, 7, 10));
    const std::string path = "/v1/publishers/google/models/" + kModel + ":generateContent";
    // The part uses the snake_case spelling and names no type; the reply is still expected to say
    // image/png.
    Dict part = {{"inline_data", {{"data", picture}}}};
    Dict answerBody = {{"candidates", Dict::array({Dict{{"content", {{"parts", Dict::array({part})}}}}})}};
    Providers p(home / "peer", Dict{{"answers", Dict::array({answer(path, 200, answerBody)})}});
    const Dict r = nb(p, {{"model", kModel}, {"prompt", "x"}});
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["mime"], "image/png");
    EXPECT_EQ(r["service"], "express");
    // No size or aspect was asked for, so the picture does not count as sized, and the body below
    // has no imageConfig at all.
    EXPECT_EQ(r["sized"], false);
    EXPECT_FALSE(r.contains("usage"));
    const auto reqs = p.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["path"], path);
    EXPECT_EQ(reqs[0]["query"], "key=" + kNbKey);
    // The key must travel in one place only: the query here, the header with the other service.
    EXPECT_FALSE(reqs[0]["headers"].contains("x-goog-api-key"));
    const Dict body = bodyOf(reqs[0]);
    EXPECT_EQ(body["generationConfig"], (Dict{{"responseModalities", {"TEXT", "IMAGE"}}}));
    EXPECT_EQ(body["contents"][0]["parts"], (Dict{{{"text", "x"}}}));
    const std::string log = logText();
    EXPECT_NE(log.find("Nano Banana: " + kModel + " (express mode) - 9x7 picture from 0 sent"), std::string::npos) << log;
    // The answer had no usage data, so the log shows dashes for both counts and leaves out the
    // thinking part.
    EXPECT_NE(log.find("(tokens: - in, - out)"), std::string::npos) << log;
}

TEST_F(GeminiImage, OnlyA4KPictureWaitsLonger) {
    // The fake keeps each request together with its timeouts, which the loopback peer could not
    // show.
    platform::FakeHttp http;
    struct Case {
        Dict size;
        std::chrono::seconds idle;
    };
    // Only the exact text "4K" gets 240 seconds. The lower-case "4k" counts as an ordinary size
    // and gets 150, as does a command without a size.
    for (const Case& c : {Case{"4K", std::chrono::seconds(240)}, Case{"4k", std::chrono::seconds(150)},
                          Case{"2K", std::chrono::seconds(150)}, Case{nullptr, std::chrono::seconds(150)}}) {
        http.requests.clear();
        Dict args{{"cmd", "nb.run"}, {"models", {kModel}}, {"devURL", "http://127.0.0.1:1/"}};
        if (!c.size.is_null()) args["size"] = c.size;
        run(editor, args);
        ASSERT_EQ(http.requests.size(), 1u) << c.size.dump();
        EXPECT_EQ(http.requests[0].idle_timeout, c.idle) << c.size.dump();
        // The total limit is only bounded, at ten minutes; the idle limit is the one that is
        // pinned exactly.
        EXPECT_LE(http.requests[0].total_timeout, std::chrono::seconds(600)) << c.size.dump();
    }
}

TEST_F(GeminiImage, AnswersWithoutAPicture) {
    struct Case {
        const char* what;
        Dict body;
        Dict want;
    };
    // Each status is 200, yet the reply is a failure. A block reason becomes "finish" with
    // "blocked" set; a finish reason leaves "blocked" false, and the model's text doubles as the
    // message. Data that does not decode counts as no picture.
    const std::vector<Case> cases = {
        {"blocked prompt", {{"promptFeedback", {{"blockReason", "PROHIBITED_CONTENT"}}}},
         {{"finish", "PROHIBITED_CONTENT"}, {"blocked", true}, {"text", ""}, {"msg", ""}}},
        {"finish reason and text",
         {{"candidates", {{{"finishReason", "IMAGE_SAFETY"}, {"content", {{"parts", {{{"text", "I can't"}}}}}}}}}},
         {{"finish", "IMAGE_SAFETY"}, {"blocked", false}, {"text", "I can't"}, {"msg", "I can't"}}},
        {"picture data that is not base64",
         {{"candidates", {{{"content", {{"parts", {{{"inlineData", {{"data", "not base64!"}}}}}}}}}}}},
         {{"finish", ""}, {"blocked", false}}},
    };
    for (const Case& c : cases) {
        Providers p(home / "peer", Dict{{"answers", {answer(kPath, 200, c.body)}}});
        const Dict r = nb(p, {{"prompt", "x"}});
        EXPECT_EQ(r["ok"], false) << c.what;
        EXPECT_EQ(r["model"], kModel) << c.what;
        EXPECT_EQ(r["service"], "gemini") << c.what;
        // Only the keys a case lists are compared, so the third case says nothing about "text" or
        // "msg".
        for (const auto& [k, v] : c.want.items()) EXPECT_EQ(r[k], v) << c.what << " " << k;
        // The next case's peer uses the same directory and must not find this one's record there.
        std::filesystem::remove_all(home / "peer");
    }
    EXPECT_NE(logText().find("- no picture (PROHIBITED_CONTENT) in "), std::string::npos);
}

TEST_F(GeminiImage, CommandsThatSendNothing) {
    Providers p(home / "peer", Dict{{"answers", Dict::array()}});
    // Cleaning leaves nothing of either name, so there is no model to try.
    EXPECT_EQ(nb(p, {{"models", {" ", "_:/"}}}), fail("No model"));
    EXPECT_EQ(nb(p, {{"models", {kModel, 3}}}), fail("No model"));  // not wholly texts: "model" is used
    // No address can be built for this service name, so the command fails before a request goes
    // out.
    Gemini::devService() = "vertex";
    EXPECT_EQ(nb(p, {{"model", kModel}}), fail("Bad address"));
    // The service is still the unusable one, yet the reply is about the key: the key is checked
    // before the address.
    Gemini::devKey().reset();
    EXPECT_EQ(nb(p, {{"model", kModel}}), (Dict{{"ok", false}, {"nokey", true}, {"msg", Gemini::kNoKey}}));
    EXPECT_TRUE(p.requests().empty());
}

TEST_F(GeminiImage, AnEarlyDropIsSentAgainOnceOnANewConnection) {
    const std::string picture = base64Encode(pngOf(4, 4, 1));
    {
        // The second answer is there for the repeat attempt, which must be the same request in
        // full, picture settings included.
        Providers p(home / "peer", Dict{{"answers", {dropAfter(kPath, 0.2), answer(kPath, 200, pictureParts(picture))}}});
        const Dict r = nb(p, {{"prompt", "x"}, {"size", "1K"}});
        ASSERT_EQ(r["ok"], true) << r.dump();
        EXPECT_EQ(r["sized"], true);
        const auto reqs = p.requests();
        ASSERT_EQ(reqs.size(), 2u);
        // The drop comes after 0.2 s and the pause before the second attempt is 0.8 s, which makes
        // 1.0 s; 0.05 s is allowed for imprecise clocks, so the gap must be at least 0.95 s.
        EXPECT_GE(reqs[1]["t"].get<double>() - reqs[0]["t"].get<double>(), 0.2 + 0.8 - 0.05);
        // A different client port shows that the second attempt did not reuse the dropped
        // connection.
        EXPECT_NE(reqs[1]["client_port"], reqs[0]["client_port"]);
        EXPECT_EQ(bodyOf(reqs[1]), bodyOf(reqs[0]));
        const std::string log = logText();
        EXPECT_NE(log.find(" at once - sent again on a new connection"), std::string::npos) << log;
    }
    std::filesystem::remove_all(home / "peer");
    // Three drops are on offer but only two requests may arrive, which shows that the repeat
    // happens just once.
    Providers p(home / "peer", Dict{{"answers", {dropAfter(kPath), dropAfter(kPath), dropAfter(kPath)}}});
    const Dict r = nb(p, {{"prompt", "x"}});
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["net"], true);
    EXPECT_EQ(r["timeout"], false);
    // A reply without "secs" reads as 99 and fails the check. Both attempts have to end within the
    // eight seconds in which a drop still counts as early.
    EXPECT_LT(r.value("secs", 99), 8);
    EXPECT_EQ(p.requests().size(), 2u);
    EXPECT_NE(logText().find(kModel + " - no answer ("), std::string::npos);
}

TEST_F(GeminiImage, AClosedPortIsTriedOnceMoreThenAnswersNet) {
    // No peer runs here, so the command is sent directly instead of through nb(), which takes its
    // address from one.
    const Dict r = command(editor, {{"cmd", "nb.run"}, {"models", {kModel}}, {"prompt", "x"},
                                    {"devURL", "http://127.0.0.1:" + std::to_string(cloud_test::closedPort()) + "/"}});
    EXPECT_EQ(r["ok"], false) << r.dump();
    EXPECT_EQ(r["net"], true);
    EXPECT_EQ(r["timeout"], false);
    // No status line was ever received, so the reply must not hold an HTTP code.
    EXPECT_FALSE(r.contains("http"));
    EXPECT_FALSE(r["msg"].get<std::string>().empty());
    const std::string log = logText();
    // The transport's message names its own milliseconds, so each attempt's may differ.
    const size_t retry = log.find("Nano Banana: " + kModel + " - ");
    ASSERT_NE(retry, std::string::npos) << log;
    // Cut at the line's end, so that the next check cannot be met by a later line of the log.
    const std::string first = log.substr(retry, log.find('\n', retry) - retry);
    EXPECT_NE(first.find(" at once - sent again on a new connection"), std::string::npos) << log;
    // The closing log line has to quote the same message that the reply carries.
    EXPECT_NE(log.find("Nano Banana: " + kModel + " - no answer (" + r["msg"].get<std::string>() + ")"), std::string::npos);
}

TEST_F(GeminiImage, ADropEightSecondsAfterSendingIsNotRetried) {
    Providers p(home / "peer", Dict{{"answers", {dropAfter(kPath, 0.3)}}});
    // The clock jumps right after the command is posted. The drop follows 0.3 s later in real time
    // but seems to come after more than eight seconds, too late for a second attempt.
    const Dict r = nb(p, {{"prompt", "x"}}, [&] { jumpClock(std::chrono::seconds(8)); });
    EXPECT_EQ(r["net"], true);
    EXPECT_GE(r.value("secs", 0), 8);
    EXPECT_EQ(p.requests().size(), 1u);
}

TEST_F(GeminiImage, AStallPastTheTimeoutIsNotRetried) {
    // The client gives up after 2 real seconds while the peer holds its answer for 4, so the
    // timeout comes first. The clock jump then makes the wait look 150 seconds long.
    Gemini::timeouts().transfer = std::chrono::seconds(2);
    Providers p(home / "peer", Dict{{"answers", {{{"path", kPath}, {"delay", 4}, {"body", Dict::object()}}}}});
    const Dict r = nb(p, {{"prompt", "x"}}, [&] { jumpClock(std::chrono::seconds(150)); });
    EXPECT_EQ(r["net"], true);
    EXPECT_EQ(r["timeout"], true);
    EXPECT_GE(r.value("secs", 0), 150);
    EXPECT_EQ(p.requests().size(), 1u);
    const std::string log = logText();
    // The open end of the searched text leaves room for the real seconds on top of the jump: 150,
    // 152 or 159 would match.
    EXPECT_NE(log.find(" after 15"), std::string::npos) << log;
}

TEST_F(GeminiImage, ACancelDuringThePauseEndsWithoutSending) {
    Providers p(home / "peer", Dict{{"answers", {dropAfter(kPath)}}});
    auto got = std::make_shared<std::vector<std::string>>();
    // Posted by hand because nb() would pump the queue, and with it the virtual clock, right
    // through the pause that this test has to stop in.
    page(editor).post(Dict{{"cmd", "nb.run"}, {"models", {kModel}}, {"devURL", p.url() + "/v1beta/models/"}}.dump(),
                      [got](std::string t) { got->push_back(std::move(t)); });
    // The drop is answered at once; the retry waits 0.8 s on the virtual clock.
    queue.run_until([&] { return queue.delayed_count() > 0; }, std::chrono::milliseconds(5000));
    // The one delayed task is the second attempt; it cannot start by itself, because the virtual
    // clock moves only when the test advances it.
    ASSERT_EQ(queue.delayed_count(), 1u);
    EXPECT_EQ(ask(editor, {{"cmd", "nb.cancel"}}), (Dict{{"ok", true}}));
    // Lets the 0.8 s pass, so a second attempt would go out now if the cancel had not taken hold.
    // The single recorded request shows that it did.
    queue.advance(std::chrono::milliseconds(800));
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ(parse_json((*got)[0]), (Dict{{"ok", false}, {"stopped", true}}));
    EXPECT_EQ(p.requests().size(), 1u);
    EXPECT_NE(logText().find("Nano Banana: " + kModel + " stopped"), std::string::npos);
}

TEST_F(GeminiImage, CancelStopsEveryRunningRequest) {
    // Five seconds of delay keep both requests open while the cancel is made.
    Providers p(home / "peer", Dict{{"answers", {{{"path", kPath}, {"delay", 5}}, {{"path", kPath}, {"delay", 5}}}}});
    auto got = std::make_shared<std::vector<std::string>>();
    for (const char* id : {"a", "b"})
        page(editor).post(Dict{{"cmd", "nb.run"}, {"id", id}, {"models", {kModel}}, {"devURL", p.url() + "/v1beta/models/"}}.dump(),
                          [got](std::string t) { got->push_back(std::move(t)); });
    // Waits until the peer has recorded both, so the cancel meets two requests under way and not
    // one that is still to be sent.
    pump([&] { return p.requests().size() == 2; });
    ASSERT_TRUE(CloudCommands::cloudCancel());  // what "gen.cancel" calls
    CloudCommands::cloudCancel()();
    pump([&] { return got->size() == 2; });
    ASSERT_EQ(got->size(), 2u);
    // Both commands must get the same reply, so the order in which they end does not matter.
    for (const auto& t : *got) EXPECT_EQ(parse_json(t), (Dict{{"ok", false}, {"stopped", true}}));
}

TEST_F(GeminiImage, RefusedSettingsAreDroppedOnce) {
    const std::string picture = base64Encode(pngOf(4, 4, 1));
    // The message contains "imageSize", and this mention is what marks the 400 as a refusal of the
    // picture settings.
    const Dict refusal = googleError(400, "INVALID_ARGUMENT", "Unsupported value for imageSize: 3K");
    Providers p(home / "peer", Dict{{"answers", {answer(kPath, 400, refusal), answer(kPath, 200, pictureParts(picture))}}});
    const Dict r = nb(p, {{"prompt", "x"}, {"size", "3K"}, {"aspect", "1:1"}});
    ASSERT_EQ(r["ok"], true) << r.dump();
    // A picture did arrive, but for the request without settings, so the caller learns that its
    // size and shape were not applied.
    EXPECT_EQ(r["sized"], false);
    const auto reqs = p.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_TRUE(bodyOf(reqs[0])["generationConfig"].contains("imageConfig"));
    // Google complained about the size alone, yet the aspect ratio goes too: the whole imageConfig
    // is left out.
    EXPECT_FALSE(bodyOf(reqs[1])["generationConfig"].contains("imageConfig"));
    EXPECT_NE(logText().find(kModel + " 3K - Google refused the shape / size settings (Unsupported value for imageSize"),
              std::string::npos);
    std::filesystem::remove_all(home / "peer");

    // Without settings, or with the names in capitals, the refusal ends the command.
    for (const Dict& args : {Dict{{"prompt", "x"}}, Dict{{"size", "3K"}}}) {
        // The setting's name is matched with its exact case, so "IMAGESIZE" does not lead to a
        // second attempt. In the next test "NOT FOUND" is matched in either case.
        const Dict body = args.contains("size") ? googleError(400, "INVALID_ARGUMENT", "bad IMAGESIZE") : refusal;
        Providers q(home / "peer", Dict{{"answers", {answer(kPath, 400, body)}}});
        const Dict e = nb(q, args);
        EXPECT_EQ(e["http"], 400) << args.dump();
        EXPECT_EQ(e["status"], "INVALID_ARGUMENT");
        EXPECT_EQ(e["service"], "gemini");
        // Only one answer was scripted and only one request may show up: with nothing to drop, or
        // no recognized name, the 400 is final.
        EXPECT_EQ(q.requests().size(), 1u);
        std::filesystem::remove_all(home / "peer");
    }
}

TEST_F(GeminiImage, AModelNotOpenToTheKeyGivesWayToTheNext) {
    const std::string picture = base64Encode(pngOf(4, 4, 1));
    const std::string second = "gemini-2.5-flash-image";
    const std::string secondPath = "/v1beta/models/" + second + ":generateContent";
    struct Case {
        const char* what;
        int status;
        std::string message;
        bool fallsBack;
    };
    // A 400 moves on to the next model when its message says "not found" in either case. A 403
    // with the same words does not, so the status counts as well as the text.
    for (const Case& c : {Case{"404", 404, "Publisher model was not found", true},
                          Case{"400 in capitals", 400, "Model NOT FOUND for this project", true},
                          Case{"403", 403, "Permission denied: model not found", false}}) {
        Providers p(home / "peer", Dict{{"answers", {answer(kPath, c.status, googleError(c.status, "X", c.message)),
                                                     answer(secondPath, 200, pictureParts(picture))}}});
        // The third name is never reached: the second model answers, or the 403 has already ended
        // the command.
        const Dict r = nb(p, {{"models", {kModel, second, "third"}}, {"prompt", "x"}});
        if (c.fallsBack) {
            EXPECT_EQ(r["ok"], true) << c.what << r.dump();
            EXPECT_EQ(r["model"], second) << c.what;
            EXPECT_EQ(r["skipped"], (Dict{kModel})) << c.what;
            EXPECT_EQ(p.requests().size(), 2u);
        } else {
            EXPECT_EQ(r["http"], 403) << c.what;
            EXPECT_FALSE(r.contains("skipped"));
            EXPECT_EQ(p.requests().size(), 1u);
        }
        std::filesystem::remove_all(home / "peer");
    }
    // On the last model the 404 ends the command, naming the models passed over.
    Providers p(home / "peer", Dict{{"answers", {answer(kPath, 404, Dict::object())}}});
    const Dict r = nb(p, {{"models", {"first", kModel}}});
    EXPECT_EQ(r["http"], 404);
    EXPECT_EQ(r["skipped"], (Dict{"first"}));
    EXPECT_EQ(r["status"], "");
    // The error body is empty, so the status stays blank and the message is the standard phrase
    // for the code, as with the 503 in the last test.
    EXPECT_EQ(r["msg"], "not found");
    EXPECT_NE(logText().find("first - not open to this key (no such path here) - trying " + kModel), std::string::npos);
}

TEST_F(GeminiImage, WaitTimesOfABusyServer) {
    struct Case {
        const char* what;
        Dict headers;
        Dict details;
        std::optional<double> wait;
        std::string logged;
        double within = 0;  // seconds the wait may differ by
    };
    // Google's own way to state a delay, as a text with a trailing "s". Several cases pair it with
    // a header to show which of the two wins.
    const Dict delay = {{{"@type", "type.googleapis.com/google.rpc.RetryInfo"}, {"retryDelay", "12.5s"}}};
    char ahead[64];
    // Written as an HTTP date two minutes ahead. Dates hold whole seconds and some time passes
    // before the answer is read, hence the tolerance of 3 seconds in that case.
    const std::time_t later = std::time(nullptr) + 120;
    std::strftime(ahead, sizeof ahead, "%a, %d %b %Y %H:%M:%S GMT", std::gmtime(&later));
    // A readable header wins over the details: the coming date gives about 120 and not 12.5. A
    // past date or a negative number becomes 0, even with a delay in the details. A word is no
    // wait time, so the details are used. The log shows 12.5 as 13, while the reply keeps the
    // fraction.
    const std::vector<Case> cases = {
        {"a date ahead", {{"Retry-After", ahead}}, delay, 120.0, "", 3},
        {"seconds in the header", {{"Retry-After", " 30 "}}, Dict::array(), 30.0, " (Google: wait 30 s)"},
        {"a delay in the details", Dict::object(), delay, 12.5, " (Google: wait 13 s)"},
        {"a date in the past", {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}, delay, 0.0, " (Google: wait 0 s)"},
        {"a negative number", {{"Retry-After", "-5"}}, Dict::array(), 0.0, " (Google: wait 0 s)"},
        {"a word: the details", {{"Retry-After", "soon"}}, delay, 12.5, " (Google: wait 13 s)"},
        {"neither", Dict::object(), {{{"reason", "RATE_LIMIT_EXCEEDED"}}}, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        Providers p(home / "peer",
                    Dict{{"answers", {{{"path", kPath}, {"status", 429}, {"headers", c.headers},
                                       {"body", googleError(429, "RESOURCE_EXHAUSTED", "Quota exceeded", c.details)}}}}});
        const Dict r = nb(p, {{"prompt", "x"}});
        EXPECT_EQ(r["http"], 429) << c.what;
        EXPECT_EQ(r["msg"], "Quota exceeded") << c.what;
        EXPECT_EQ(r.contains("retryAfter"), c.wait.has_value()) << c.what;
        // With a tolerance of 0 the value must match exactly, so only the date ahead may differ.
        if (c.wait) EXPECT_NEAR(r["retryAfter"].get<double>(), *c.wait, c.within) << c.what;
        // The command reports the wait but does not sit it out: a 429 is never sent again here.
        EXPECT_EQ(p.requests().size(), 1u) << c.what;
        std::filesystem::remove_all(home / "peer");
    }
    const std::string log = logText();
    // The line break straight after the message proves that no wait note is added when Google
    // named no delay. The reason from the details follows the status.
    EXPECT_NE(log.find("Nano Banana: " + kModel + " - HTTP 429 RESOURCE_EXHAUSTED RATE_LIMIT_EXCEEDED Quota exceeded\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Quota exceeded (Google: wait 13 s)"), std::string::npos);
    for (const Case& c : cases)
        if (!c.logged.empty()) EXPECT_NE(log.find(c.logged), std::string::npos) << c.what;
}

TEST_F(GeminiImage, AnErrorBodyThatIsNotJson) {
    // The "text" entry has the peer send raw text, so there is no error object to read a status or
    // message from.
    Providers p(home / "peer", Dict{{"answers", {{{"path", kPath}, {"status", 503}, {"text", "<html>busy</html>"}}}}});
    const Dict r = nb(p, {{"prompt", "x"}});
    // The whole reply is compared, so an extra field such as a wait time or a list of skipped
    // models would fail the test.
    EXPECT_EQ(r, (Dict{{"ok", false}, {"http", 503}, {"status", ""}, {"reason", ""}, {"msg", "service unavailable"},
                       {"service", "gemini"}}));
}

}  // namespace
