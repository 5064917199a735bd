// Text requests to OpenAI and Gemini against the loopback imitation: bodies, headers and addresses of
// both services, the answers and the follow-up attempts (a refused member dropped, the JSON answer type
// dropped, the next model), and the replies that end a command.
#include <gtest/gtest.h>

#include <set>

#include "cloud/gemini.h"
#include "cloud/openai.h"
#include "cloud_fixture.h"

using namespace talvora;
using cloud_test::bodyOf;
using cloud_test::Cloud;
using cloud_test::keysOf;
using cloud_test::Providers;

namespace {

// Sends the text commands of both services to a local peer that plays back prepared answers, and
// compares the replies to the page with the requests the peer recorded. Small builders shape the
// answers in each service's own form, listed in the order in which the requests should come. A
// command works through its list of models until one answers or an error ends it, and what a model
// refused stays dropped for the models after it. Tests with several cases delete the peer's folder
// after each one, so that answers and records do not mix.
const std::string kChatKey = "sk-text-0123456789abcdefLMNO";
const std::string kPlanGoogleKey = "AIzaSyTextKey0123456789abUVWX";
const std::string kChatPath = "/v1/chat/completions";

// The path ties an answer to the address the request should use. The delay is used only by the
// cancel test, to keep a request open.
Dict planAnswer(const std::string& path, int status, const Dict& body, double delay = 0) {
    return Dict{{"path", path}, {"status", status}, {"body", body}, {"delay", delay}};
}

// The extra braces around the message object make choices an array with one element.
Dict chatAnswer(const std::string& text) {
    return planAnswer(kChatPath, 200, {{"choices", {{{"message", {{"role", "assistant"}, {"content", text}}}}}},
                                   {"usage", {{"total_tokens", 9}}}});
}

// param and code are present as JSON null when not given; the command's reply turns such a null
// into an empty string.
Dict openaiError(int status, const std::string& message, const Dict& param = nullptr, const Dict& code = nullptr) {
    return planAnswer(kChatPath, status,
                  {{"error", {{"message", message}, {"type", "invalid_request_error"}, {"param", param}, {"code", code}}}});
}

// Without a finish reason the member is left out altogether, which is different from sending it as
// null.
Dict geminiAnswer(const std::string& path, const Dict& parts, const Dict& finish = nullptr) {
    Dict candidate{{"content", {{"role", "model"}, {"parts", parts}}}};
    if (!finish.is_null()) candidate["finishReason"] = finish;
    return planAnswer(path, 200, {{"candidates", {candidate}}});
}

Dict geminiError(const std::string& path, int status, const std::string& message, const Dict& details = Dict::array()) {
    return planAnswer(path, status, {{"error", {{"code", status}, {"message", message}, {"details", details}}}});
}

// For "m1" this gives "/m1:generateContent". The version and the models folder are part of
// kGeminiHost, and the peer's address takes the place of that whole prefix.
std::string geminiPath(const std::string& model) { return "/" + model + ":generateContent"; }

class TextRequests : public Cloud {
protected:
    void SetUp() override {
        Cloud::SetUp();
        // The developer keys let the commands run without a stored key or a key file.
        OpenAI::devKey() = kChatKey;
        Gemini::devKey() = kPlanGoogleKey;
    }
    void TearDown() override {
        OpenAI::devKey().reset();
        Cloud::TearDown();
    }
    // args is a copy, so a case's own arguments stay as they were. meanwhile is handed on for work
    // that must happen while the command is still waiting.
    Dict ask(const std::string& cmd, Providers& p, Dict args, const std::function<void()>& meanwhile = nullptr) {
        args["cmd"] = cmd;
        args["devURL"] = p.url();
        return command(editor, args, meanwhile);
    }
    std::shared_ptr<Editor> editor = Editor::create(nullptr);
};

TEST_F(TextRequests, OpenAISendsBothMessagesAndItsExtras) {
    struct Case {
        const char* what;
        Dict args;
        std::set<std::string> keys;
    };
    // Only a real true asks for JSON: the string "yes" in the second case does not bring in
    // response_format.
    const std::vector<Case> cases = {
        {"JSON asked", {{"json", true}, {"system", "Plan the steps."}},
         {"model", "messages", "max_completion_tokens", "response_format"}},
        {"no JSON, no system prompt", {{"json", "yes"}}, {"model", "messages", "max_completion_tokens"}},
    };
    for (const Case& c : cases) {
        // "e" with a combining accent and a thumb with a skin tone: two characters for the user.
        Providers p(home / "peer", Dict{{"answers", {chatAnswer("e\u0301\U0001F44D\U0001F3FD")}}});
        Dict args = c.args;
        // Characters that do not belong in a model name are removed, so "gpt-5 mini!" is sent,
        // reported and logged as "gpt-5mini".
        args["models"] = {"gpt-5 mini!"};
        args["prompt"] = "make a cat";
        const Dict r = ask("aix.openai.text", p, args);
        EXPECT_EQ(r, (Dict{{"ok", true}, {"text", "e\u0301\U0001F44D\U0001F3FD"}, {"model", "gpt-5mini"}, {"msg", ""}}))
            << c.what;
        const auto reqs = p.requests();
        ASSERT_EQ(reqs.size(), 1u) << c.what;
        EXPECT_EQ(reqs[0]["method"], "POST");
        EXPECT_EQ(reqs[0]["path"], kChatPath);
        EXPECT_EQ(reqs[0]["headers"]["Authorization"], "Bearer " + kChatKey);
        EXPECT_EQ(reqs[0]["headers"]["Content-Type"], "application/json");
        const Dict body = bodyOf(reqs[0]);
        // The whole set of members is compared, so an unexpected extra fails as well as a missing
        // one.
        EXPECT_EQ(keysOf(body), c.keys) << c.what << " " << body.dump();
        EXPECT_EQ(body["model"], "gpt-5mini");
        EXPECT_EQ(body["max_completion_tokens"], 4000);
        if (c.keys.count("response_format")) EXPECT_EQ(body["response_format"], (Dict{{"type", "json_object"}}));
        // Without a system prompt the system message is still sent, with empty content.
        const std::string system = c.args.contains("system") ? c.args["system"].get<std::string>() : "";
        EXPECT_EQ(body["messages"], (Dict{{{"role", "system"}, {"content", system}}, {{"role", "user"}, {"content", "make a cat"}}}));
        std::filesystem::remove_all(home / "peer");
    }
    const std::string log = logText();
    EXPECT_NE(log.find("Zurivade Varod: gpt-5mini planned in "), std::string::npos) << log;
    // The length is counted in visible characters. The answer has four code points in 11 bytes of
    // UTF-8, but the accent joins its letter and the skin tone joins the thumb, which leaves 2.
    EXPECT_NE(log.find(" ms (2 characters)"), std::string::npos) << log;
    EXPECT_EQ(log.find(kChatKey), std::string::npos);
}

TEST_F(TextRequests, OpenAIDropsRefusedMembersAndMovesToTheNextModel) {
    // The first refusal names the member in param, the second only in its message; both lead to
    // another try on the same model without that member. The third says that the model itself is
    // missing, so the command goes on to gpt-4.1. That makes three requests for o9 and one for
    // gpt-4.1.
    Providers p(home / "peer",
                Dict{{"answers",
                      {openaiError(400, "Unsupported parameter: 'response_format' is not supported with this model.",
                                   "response_format"),
                       openaiError(400, "Unknown parameter 'max_completion_tokens'."),
                       openaiError(404, "The model `o9` does not exist", nullptr, "model_not_found"),
                       chatAnswer("{\"steps\": []}")}}});
    const Dict r = ask("aix.openai.text", p, {{"models", {"o9", "gpt-4.1"}}, {"json", true}, {"prompt", "p"}});
    EXPECT_EQ(r, (Dict{{"ok", true}, {"text", "{\"steps\": []}"}, {"model", "gpt-4.1"}, {"msg", ""}}));
    const auto reqs = p.requests();
    ASSERT_EQ(reqs.size(), 4u);
    // The last entry shows that dropped members stay dropped: gpt-4.1 never refused anything, yet
    // it gets neither of the two.
    const std::vector<std::pair<std::string, std::set<std::string>>> sent = {
        {"o9", {"model", "messages", "max_completion_tokens", "response_format"}},
        {"o9", {"model", "messages", "max_completion_tokens"}},
        {"o9", {"model", "messages"}},
        {"gpt-4.1", {"model", "messages"}},
    };
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(bodyOf(reqs[i])["model"], sent[i].first) << i;
        EXPECT_EQ(keysOf(bodyOf(reqs[i])), sent[i].second) << i;
    }
    const std::string log = logText();
    EXPECT_NE(log.find("Zurivade Varod: o9 - not open to this key - trying gpt-4.1"), std::string::npos) << log;
    EXPECT_NE(log.find("Zurivade Varod: gpt-4.1 planned in "), std::string::npos) << log;
}

TEST_F(TextRequests, OpenAIErrorsThatEndTheCommand) {
    struct Case {
        const char* what;
        Dict answers;
        Dict reply;
        size_t sent;
    };
    // The status alone does not decide whether the next model is tried. The 403 about verification
    // ends the command although its code is model_not_found, while the other 403 has no code and
    // moves on because of its message. The 500 has no error object, so the reply falls back to the
    // status phrase and empty fields. An empty answer is a failure too, but carries no http
    // member.
    const std::vector<Case> cases = {
        {"a 403 about verification stays on the model",
         {openaiError(403, "Your organization must be verified to use the model `o3`", nullptr, "model_not_found")},
         {{"ok", false}, {"http", 403}, {"msg", "Your organization must be verified to use the model `o3`"},
          {"code", "model_not_found"}, {"type", "invalid_request_error"}, {"param", ""}},
         1},
        {"a 403 naming a missing model moves on",
         {openaiError(403, "You do not have access to the model o3", nullptr, nullptr),
          planAnswer(kChatPath, 500, {{"detail", "down"}})},
         {{"ok", false}, {"http", 500}, {"msg", "internal server error"}, {"code", ""}, {"type", ""}, {"param", ""}},
         2},
        {"an empty answer", {chatAnswer("")}, {{"ok", false}, {"text", ""}, {"model", "o3"}, {"msg", "The model answered nothing"}}, 1},
    };
    for (const Case& c : cases) {
        Providers p(home / "peer", Dict{{"answers", c.answers}});
        // Two models are offered in each case, so a count of 1 proves that the second was not
        // tried.
        EXPECT_EQ(ask("aix.openai.text", p, {{"models", {"o3", "gpt-4.1"}}}), c.reply) << c.what;
        EXPECT_EQ(p.requests().size(), c.sent) << c.what;
        std::filesystem::remove_all(home / "peer");
    }
    EXPECT_NE(logText().find("Zurivade Varod: gpt-4.1 - HTTP 500"), std::string::npos) << logText();
}

TEST_F(TextRequests, GeminiAddressesHeadersAndBodiesOfBothServices) {
    struct Case {
        const char* service;
        Dict args;
        std::string path;
        std::set<std::string> keys;
    };
    // An empty system prompt leaves systemInstruction out, whereas the OpenAI command sends an
    // empty system message. The express path is complete, with version and publisher, because that
    // service's addresses are built differently.
    const std::vector<Case> cases = {
        {"gemini", {{"json", true}, {"system", "Plan."}}, geminiPath("gemini-2.5-flash"),
         {"contents", "generationConfig", "systemInstruction"}},
        {"express", {{"system", ""}}, "/v1/publishers/google/models/gemini-2.5-flash:generateContent",
         {"contents", "generationConfig"}},
    };
    for (const Case& c : cases) {
        // The service decides the address, the place of the key and the service named in the
        // reply.
        Gemini::devService() = c.service;
        // Only ordinary text parts make up the answer. The thought and the image are passed over,
        // and "one " and "two" are joined without a separator into "one two", the 7 characters
        // found in the log below.
        Providers p(home / "peer",
                    Dict{{"answers", {geminiAnswer(c.path, {{{"thought", true}, {"text", "hmm "}}, {{"text", "one "}},
                                                            {{"inlineData", {{"mimeType", "image/png"}, {"data", ""}}}},
                                                            {{"text", "two"}}},
                                                   "STOP")}}});
        Dict args = c.args;
        args["models"] = {"gemini-2.5-flash"};
        args["prompt"] = "a plan";
        const Dict r = ask("aix.gemini.text", p, args);
        EXPECT_EQ(r, (Dict{{"ok", true}, {"text", "one two"}, {"model", "gemini-2.5-flash"}, {"service", c.service},
                           {"msg", ""}}))
            << c.service;
        const auto reqs = p.requests();
        ASSERT_EQ(reqs.size(), 1u) << c.service;
        EXPECT_EQ(reqs[0]["path"], c.path);
        EXPECT_EQ(reqs[0]["headers"]["Content-Type"], "application/json");
        const bool express = std::string(c.service) == "express";
        // The key travels in one place only: in the query for express, in a header for gemini. The
        // check on the header's absence keeps it from being sent twice.
        EXPECT_EQ(reqs[0]["query"], express ? "key=" + kPlanGoogleKey : "") << c.service;
        EXPECT_EQ(reqs[0]["headers"].contains("x-goog-api-key"), !express) << c.service;
        if (!express) EXPECT_EQ(reqs[0]["headers"]["x-goog-api-key"], kPlanGoogleKey);
        const Dict body = bodyOf(reqs[0]);
        EXPECT_EQ(keysOf(body), c.keys) << c.service << " " << body.dump();
        EXPECT_EQ(body["contents"], (Dict{{{"role", "user"}, {"parts", {{{"text", "a plan"}}}}}}));
        // The temperature is sent in both cases, the answer type only where JSON was asked for.
        Dict config{{"temperature", 0.2}};
        if (!express) config["responseMimeType"] = "application/json";
        EXPECT_EQ(body["generationConfig"], config) << c.service;
        if (!express) EXPECT_EQ(body["systemInstruction"], (Dict{{"parts", {{{"text", "Plan."}}}}}));
        std::filesystem::remove_all(home / "peer");
    }
    // The requests above go to the peer, so the real address is checked here as a constant.
    EXPECT_EQ(std::string(Gemini::kGeminiHost), "https://generativelanguage.googleapis.com/v1beta/models/");
    EXPECT_EQ(logText().find(kPlanGoogleKey), std::string::npos);
    EXPECT_NE(logText().find("Zurivade Varod: gemini-2.5-flash planned in "), std::string::npos);
    EXPECT_NE(logText().find(" ms (7 characters)"), std::string::npos);
}

TEST_F(TextRequests, GeminiAnswersWithoutText) {
    const std::string path = geminiPath("m1");
    // A thought does not count as an answer, so a candidate with nothing else is a failure. The
    // finish reason goes into the message, and a dash stands in when there is none.
    for (const auto& [finish, msg] : std::vector<std::pair<Dict, std::string>>{
             {"MAX_TOKENS", "Gemini answered nothing (MAX_TOKENS)"}, {nullptr, "Gemini answered nothing (-)"}}) {
        Providers p(home / "peer", Dict{{"answers", {geminiAnswer(path, {{{"thought", true}, {"text", "x"}}}, finish)}}});
        EXPECT_EQ(ask("aix.gemini.text", p, {{"models", {"m1"}}}),
                  (Dict{{"ok", false}, {"text", ""}, {"model", "m1"}, {"service", "gemini"}, {"msg", msg}}));
        std::filesystem::remove_all(home / "peer");
    }
}

TEST_F(TextRequests, GeminiDropsTheJsonTypeOnceAndMovesOnOnlyForClosedModels) {
    // Three details with two reasons, and a Help entry without one between them. The reply and the
    // log must carry API_KEY_INVALID, not the first reason found, and the entry without a reason
    // must do no harm.
    const Dict details = {{{"@type", "type.googleapis.com/google.rpc.ErrorInfo"}, {"reason", "FIRST"}},
                          {{"@type", "type.googleapis.com/google.rpc.Help"}},
                          {{"@type", "type.googleapis.com/google.rpc.ErrorInfo"}, {"reason", "API_KEY_INVALID"}}};
    struct Case {
        const char* what;
        Dict answers;
        Dict reply;
        std::vector<std::pair<std::string, bool>> sent;  // model, JSON asked
    };
    // A refusal that names the JSON type, in either spelling, repeats the same model once without
    // it; a second one ends the command. "NOT FOUND" in capitals still marks a closed model, so
    // the first case goes on to m2, with JSON still dropped. A 403 ends the command even though
    // its message says that the model was not found, unlike the OpenAI rule. A 404 moves on by its
    // status alone, and there m2 is still asked for JSON because nobody refused it.
    const std::vector<Case> cases = {
        {"JSON refused, then a closed model, then the next",
         {geminiError(geminiPath("m1"), 400, "Invalid JSON payload: unknown field responseMimeType"),
          geminiError(geminiPath("m1"), 400, "Model m1 is NOT FOUND for API version v1beta"),
          geminiAnswer(geminiPath("m2"), {{{"text", "ok"}}})},
         {{"ok", true}, {"text", "ok"}, {"model", "m2"}, {"service", "gemini"}, {"msg", ""}},
         {{"m1", true}, {"m1", false}, {"m2", false}}},
        {"a second refusal of the JSON type follows the ordinary rules",
         {geminiError(geminiPath("m1"), 400, "response_mime_type is not allowed"),
          geminiError(geminiPath("m1"), 400, "response_mime_type is not allowed", details)},
         {{"ok", false}, {"http", 400}, {"msg", "response_mime_type is not allowed"}, {"reason", "API_KEY_INVALID"},
          {"service", "gemini"}},
         {{"m1", true}, {"m1", false}}},
        {"a 403 never moves on",
         {geminiError(geminiPath("m1"), 403, "Permission denied: model not found")},
         {{"ok", false}, {"http", 403}, {"msg", "Permission denied: model not found"}, {"reason", ""}, {"service", "gemini"}},
         {{"m1", true}}},
        {"a 404 moves on; the last model's error is the reply; no message gives the status phrase",
         {geminiError(geminiPath("m1"), 404, "gone"), planAnswer(geminiPath("m2"), 429, {{"error", {{"code", 429}}}})},
         {{"ok", false}, {"http", 429}, {"msg", "too many requests"}, {"reason", ""}, {"service", "gemini"}},
         {{"m1", true}, {"m2", true}}},
    };
    for (const Case& c : cases) {
        Providers p(home / "peer", Dict{{"answers", c.answers}});
        EXPECT_EQ(ask("aix.gemini.text", p, {{"models", {"m1", "m2"}}, {"json", true}}), c.reply) << c.what;
        const auto reqs = p.requests();
        // This has to stop the test on a mismatch, since the loop uses the same index for both
        // lists.
        ASSERT_EQ(reqs.size(), c.sent.size()) << c.what;
        for (size_t i = 0; i < reqs.size(); ++i) {
            EXPECT_EQ(reqs[i]["path"], geminiPath(c.sent[i].first)) << c.what << " " << i;
            EXPECT_EQ(bodyOf(reqs[i])["generationConfig"].contains("responseMimeType"), c.sent[i].second) << c.what << " " << i;
        }
        std::filesystem::remove_all(home / "peer");
    }
    const std::string log = logText();
    EXPECT_NE(log.find("Zurivade Varod: m1 - not open to this key - trying m2"), std::string::npos) << log;
    EXPECT_NE(log.find("Zurivade Varod: m1 - HTTP 400 API_KEY_INVALID"), std::string::npos) << log;
    // The space after 429 is where a reason would stand; this answer has none.
    EXPECT_NE(log.find("Zurivade Varod: m2 - HTTP 429 "), std::string::npos) << log;
}

TEST_F(TextRequests, RepliesThatEndACommand) {
    // These answers should never be fetched: the last check of the test expects that the peer saw
    // no request at all.
    Providers p(home / "peer", Dict{{"answers", {chatAnswer("late"), chatAnswer("late")}}});
    p.requests();
    for (const char* cmd : {"aix.openai.text", "aix.gemini.text"}) {
        // Both names are empty once cleaned, so no model is left and the command ends before
        // anything is sent.
        EXPECT_EQ(ask(cmd, p, {{"models", {" ", "/"}}}), fail("No model")) << cmd;
        // A closed port: the transport's message.
        Dict args{{"cmd", cmd}, {"models", {"m"}}, {"devURL", "http://127.0.0.1:" + std::to_string(cloud_test::closedPort())}};
        const Dict net = command(editor, args);
        EXPECT_EQ(net["ok"], false) << cmd;
        // net marks a failure of the connection itself, where there is no HTTP status to report.
        EXPECT_EQ(net["net"], true) << cmd;
        EXPECT_TRUE(net["msg"].is_string() && !net["msg"].get<std::string>().empty()) << net.dump();
    }
    Gemini::devService() = "vertex";  // a developer service without an address: nothing is sent
    EXPECT_EQ(command(editor, {{"cmd", "aix.gemini.text"}, {"models", {"m"}}}), fail("Bad address"));
    // The keys are removed only now, because the checks above need them to get as far as the
    // model, the connection and the address.
    OpenAI::devKey().reset();
    Gemini::devKey().reset();
    EXPECT_EQ(ask("aix.openai.text", p, {{"models", {"m"}}}),
              (Dict{{"ok", false}, {"nokey", true}, {"msg", "There is no OpenAI key yet"}}));
    EXPECT_EQ(ask("aix.gemini.text", p, {{"models", {"m"}}}),
              (Dict{{"ok", false}, {"nokey", true}, {"msg", "There is no Google key yet"}}));
    EXPECT_TRUE(p.requests().empty());
}

TEST_F(TextRequests, ACancelledRequestRepliesStopped) {
    // Both answers are held back, which leaves time for the cancel to arrive while the request is
    // open.
    Providers p(home / "peer", Dict{{"answers", {planAnswer(kChatPath, 200, {}, 5), planAnswer(geminiPath("m"), 200, {}, 5)}}});
    for (const char* cmd : {"aix.openai.text", "aix.gemini.text"}) {
        // The peer serves both commands, so the second one has to wait for a count above 1, not
        // above 0.
        const size_t before = p.requests().size();
        const Dict r = ask(cmd, p, {{"id", "plan-1"}, {"models", {"m"}}}, [&] {
            // Cancelling waits until the peer has the request; sent earlier, it could arrive
            // before there is anything to stop.
            pump([&] { return p.requests().size() > before; });
            page(editor).post(Dict{{"cmd", "aix.cancel"}, {"id", "plan-1"}}.dump(), [](std::string) {});
        });
        // The reply has exactly these two members: a stop by the user carries no message.
        EXPECT_EQ(r, (Dict{{"ok", false}, {"stopped", true}})) << cmd;
    }
    // A stopped request leaves no line in the log, neither as planned nor as failed.
    EXPECT_EQ(logText().find("Zurivade Varod"), std::string::npos) << logText();
}

}  // namespace
