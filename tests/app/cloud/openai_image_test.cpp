// Picture generation and editing against the loopback imitation of the provider: bodies, headers,
// multipart parts (read back by Python's email package), the model loop and the failure replies.
#include <gtest/gtest.h>

#include <set>

#include "cloud/openai.h"
#include "cloud_fixture.h"
#include "shell/base/base64.h"

using namespace talvora;
using cloud_test::Cloud;
using cloud_test::Providers;
using cloud_test::bodyOf;
using cloud_test::jpegOf;
using cloud_test::keysOf;
using cloud_test::pngOf;

namespace {

const std::string kImageKey = "sk-test-0123456789abcdefWXYZ";

// The scripted success: a real PNG in base64, 24 by 16 unless told otherwise, with the usage
// numbers 11 and 4160 that the replies and log lines are checked against.
Dict pictureAnswer(const std::string& path, int w = 24, int h = 16) {
    return Dict{{"path", path},
                {"status", 200},
                {"body", {{"data", {{{"b64_json", base64Encode(pngOf(w, h, 120))}, {"revised_prompt", "a red cat"}}}},
                          {"usage", {{"input_tokens", 11}, {"output_tokens", 4160}}}}}};
}

// A param or code that is not given is sent as JSON null, not left out; the replies below must
// turn both into empty strings.
Dict errorAnswer(const std::string& path, int status, const std::string& message, const Dict& param = nullptr,
                 const std::string& code = "") {
    return Dict{{"path", path},
                {"status", status},
                {"body", {{"error", {{"message", message}, {"code", code.empty() ? Dict(nullptr) : Dict(code)},
                                     {"type", "invalid_request_error"}, {"param", param}}}}}};
}

class OpenAIImage : public Cloud {
protected:
    void SetUp() override {
        Cloud::SetUp();
        // The key is set as an override, so the requests carry a known Bearer value without a
        // secret store entry.
        OpenAI::devKey() = kImageKey;
    }
    void TearDown() override {
        OpenAI::devKey().reset();
        Cloud::TearDown();
    }
    // The arguments are taken by value, so the two added members do not change the caller's table.
    // devURL sends the request to the loopback peer instead of the provider.
    Dict image(Providers& p, Dict args) {
        args["cmd"] = "aix.openai.image";
        args["devURL"] = p.url();
        return run(editor, args);
    }
    std::shared_ptr<Editor> editor = Editor::create(nullptr);
};

TEST_F(OpenAIImage, GenerationBodiesHoldExactlyTheKeysOfTheirModel) {
    struct Case {
        const char* what;
        Dict args;
        std::set<std::string> keys;
        Dict expect;  // members whose values are checked
    };
    // For gpt-image the format travels as output_format, png by default, and the fidelity is left
    // out when generating. For dall-e the quality names are translated (high to hd, medium to
    // standard), moderation and fidelity are dropped, and response_format is added so that the
    // picture comes back as base64. A missing prompt is sent as an empty string.
    const std::vector<Case> cases = {
        {"gpt-image with every option; the fidelity is not sent and the format names output_format",
         {{"models", {"gpt-image-1"}}, {"prompt", "a cat"}, {"size", "1024x1024"}, {"quality", "high"},
          {"background", "transparent"}, {"fidelity", "high"}, {"moderation", "low"}, {"format", "webp"}},
         {"model", "prompt", "n", "size", "quality", "background", "moderation", "output_format"},
         {{"model", "gpt-image-1"}, {"prompt", "a cat"}, {"n", 1}, {"quality", "high"}, {"output_format", "webp"}}},
        {"no options: png", {{"models", {"gpt-image-1"}}}, {"model", "prompt", "n", "output_format"},
         {{"prompt", ""}, {"output_format", "png"}}},
        {"dall-e, quality high",
         {{"models", {"dall-e-3"}}, {"prompt", "x"}, {"quality", "high"}, {"moderation", "low"}, {"fidelity", "low"},
          {"size", "1792x1024"}},
         {"model", "prompt", "n", "quality", "size", "response_format"},
         {{"quality", "hd"}, {"response_format", "b64_json"}}},
        {"dall-e, quality medium", {{"models", {"dall-e-2"}}, {"quality", "medium"}},
         {"model", "prompt", "n", "quality", "response_format"}, {{"quality", "standard"}}},
    };
    for (const Case& c : cases) {
        // Each case has a peer with a single answer, and its folder is removed at the end of the
        // loop, so the request count starts from zero again.
        Providers p(home / "peer", Dict{{"answers", {pictureAnswer("/v1/images/generations")}}});
        ASSERT_GT(p.port, 0);
        const Dict r = image(p, c.args);
        ASSERT_EQ(r["ok"], true) << c.what << " " << r.dump();
        // The type describes the picture received: the first case asks for webp, but the peer
        // sends a PNG.
        EXPECT_EQ(r["mime"], "image/png");
        EXPECT_EQ(r["w"], 24);
        EXPECT_EQ(r["h"], 16);
        EXPECT_EQ(r["usage"], (Dict{{"input_tokens", 11}, {"output_tokens", 4160}}));
        EXPECT_EQ(r["dropped"], Dict::array());
        EXPECT_EQ(r["model"], c.args["models"][0]);
        const auto reqs = p.requests();
        ASSERT_EQ(reqs.size(), 1u) << c.what;
        EXPECT_EQ(reqs[0]["method"], "POST");
        EXPECT_EQ(reqs[0]["path"], "/v1/images/generations");
        EXPECT_EQ(reqs[0]["headers"]["Authorization"], "Bearer " + kImageKey);
        EXPECT_EQ(reqs[0]["headers"]["Content-Type"], "application/json");
        const Dict body = bodyOf(reqs[0]);
        // The sets must be equal, so a member sent without need fails just like a missing one; the
        // line after it checks chosen values.
        EXPECT_EQ(keysOf(body), c.keys) << c.what << " " << body.dump();
        for (const auto& [k, v] : c.expect.items()) EXPECT_EQ(body[k], v) << c.what << " " << k;
        std::filesystem::remove_all(home / "peer");
    }
    const std::string log = logText();
    EXPECT_NE(log.find("GPT Image: gpt-image-1 1024x1024 high - 24x16 in "), std::string::npos) << log;
    EXPECT_NE(log.find(" ms (tokens: 11 in, 4160 out)"), std::string::npos) << log;
    // The key went out in a header, but must not reach the log.
    EXPECT_EQ(log.find(kImageKey), std::string::npos);
}

TEST_F(OpenAIImage, EditsAreMultipartWithTheirPicturesAndMask) {
    const std::string png = pngOf(8, 8, 10), mask = pngOf(8, 8, 255);
    const std::string jpegs[3] = {jpegOf(8, 8, 30), jpegOf(8, 8, 60), jpegOf(8, 8, 90)};
    struct Case {
        const char* what;
        Dict args;
        // The order counts: model, prompt and n come first, then the options sorted by name.
        std::vector<std::pair<std::string, std::string>> fields;  // name, value, in order
        std::string imageField;
        std::vector<std::pair<std::string, std::string>> files;  // file name, bytes
        std::string type;
        bool mask;
    };
    // One picture is sent as "image", several as "image[]". An entry without b64 is skipped before
    // numbering, so the files are image1 to image3 without a gap. The first case names no mime
    // type and is sent as image/png.
    const std::vector<Case> cases = {
        {"one png and a mask",
         {{"models", {"gpt-image-1"}}, {"mode", "edit"}, {"prompt", "make it blue"}, {"images", {{{"b64", base64Encode(png)}}}},
          {"mask", base64Encode(mask)}, {"size", "1024x1024"}, {"fidelity", "high"}, {"background", "opaque"}},
         {{"model", "gpt-image-1"}, {"prompt", "make it blue"}, {"n", "1"}, {"background", "opaque"},
          {"input_fidelity", "high"}, {"output_format", "png"}, {"size", "1024x1024"}},
         "image", {{"image1.png", png}}, "image/png", true},
        {"three jpegs, one entry without b64 skipped",
         {{"models", {"gpt-image-1"}}, {"mode", "edit"}, {"prompt", "p"},
          {"images", {{{"b64", base64Encode(jpegs[0])}, {"mime", "image/jpeg"}}, {{"mime", "image/jpeg"}},
                      {{"b64", base64Encode(jpegs[1])}, {"mime", "image/jpeg"}},
                      {{"b64", base64Encode(jpegs[2])}, {"mime", "image/jpeg"}}}},
          {"quality", "low"}},
         {{"model", "gpt-image-1"}, {"prompt", "p"}, {"n", "1"}, {"output_format", "png"}, {"quality", "low"}},
         "image[]", {{"image1.jpg", jpegs[0]}, {"image2.jpg", jpegs[1]}, {"image3.jpg", jpegs[2]}}, "image/jpeg", false},
    };
    for (const Case& c : cases) {
        Providers p(home / "peer", Dict{{"answers", {pictureAnswer("/v1/images/edits")}}});
        const Dict r = image(p, c.args);
        ASSERT_EQ(r["ok"], true) << c.what << " " << r.dump();
        const auto reqs = p.requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0]["path"], "/v1/images/edits");
        EXPECT_EQ(reqs[0]["headers"]["Authorization"], "Bearer " + kImageKey);
        const Dict mp = reqs[0]["multipart"];
        ASSERT_TRUE(mp.is_object()) << c.what;
        const std::string boundary = mp["boundary"];
        EXPECT_EQ(boundary.rfind("talvora-", 0), 0u);
        // The prefix "talvora-" has 8 characters and is followed by 36 more.
        EXPECT_EQ(boundary.size(), 8u + 36u);
        EXPECT_EQ(reqs[0]["headers"]["Content-Type"], "multipart/form-data; boundary=" + boundary);
        // The parser on the peer's side found nothing malformed in the body.
        EXPECT_EQ(mp["defects"], Dict::array());
        const Dict parts = mp["parts"];
        // The first case has 7 fields, 1 picture and the mask, 9 parts in all; the second has 5
        // fields and 3 pictures, 8 parts.
        ASSERT_EQ(parts.size(), c.fields.size() + c.files.size() + (c.mask ? 1 : 0)) << parts.dump();
        // One index runs through fields, pictures and mask in turn, so the order of the groups is
        // checked along with their content.
        size_t at = 0;
        for (const auto& [name, value] : c.fields) {
            EXPECT_EQ(parts[at]["name"], name) << c.what;
            EXPECT_TRUE(parts[at]["filename"].is_null());
            // The peer reports the bytes of a part as base64, which lets pictures pass through
            // JSON unchanged.
            EXPECT_EQ(*base64Decode(parts[at]["data"].get<std::string>()), value) << name;
            ++at;
        }
        for (const auto& [file, bytes] : c.files) {
            EXPECT_EQ(parts[at]["name"], c.imageField);
            EXPECT_EQ(parts[at]["filename"], file);
            EXPECT_EQ(parts[at]["content_type"], c.type);
            EXPECT_EQ(*base64Decode(parts[at]["data"].get<std::string>()), bytes) << file;
            ++at;
        }
        if (c.mask) {
            EXPECT_EQ(parts[at]["name"], "mask");
            EXPECT_EQ(parts[at]["filename"], "mask.png");
            EXPECT_EQ(parts[at]["content_type"], "image/png");
            EXPECT_EQ(*base64Decode(parts[at]["data"].get<std::string>()), mask);
        }
        std::filesystem::remove_all(home / "peer");
    }
    EXPECT_NE(logText().find("GPT Image: gpt-image-1 1024x1024 edit of 1 picture + mask - 24x16"), std::string::npos);
    // The second case gives no size, which leaves two blanks before "low"; the word "pictures" is
    // plural from the count of those sent, without the skipped entry.
    EXPECT_NE(logText().find("GPT Image: gpt-image-1  low edit of 3 pictures - 24x16"), std::string::npos);
}

TEST_F(OpenAIImage, RefusedParametersAreDroppedAndUnopenedModelsGiveWay) {
    const std::string gen = "/v1/images/generations";
    // Four answers lead through the loop: background is refused by its param, size is refused by
    // the message alone as the param is null, the first model is not open to the key, and the
    // second model delivers.
    Providers p(home / "peer",
                Dict{{"answers",
                      {errorAnswer(gen, 400, "Unknown parameter: 'background'.", "background"),
                       errorAnswer(gen, 400, "Invalid value for size: not supported", nullptr),
                       errorAnswer(gen, 404, "The model does not exist", nullptr, "model_not_found"),
                       pictureAnswer(gen)}}});
    // Blanks and the slash are removed from a model name, so the second becomes gptimage1.5; a
    // name of blanks only is dropped from the list.
    const Dict r = image(p, {{"models", {"gpt-image-1", " gpt/image 1.5 ", "   "}}, {"background", "transparent"},
                             {"size", "1536x1024"}, {"id", "job-7"}});
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["model"], "gptimage1.5");
    // The reply lists the refused options in the order of their refusal.
    EXPECT_EQ(r["dropped"], (Dict{"background", "size"}));
    const auto reqs = p.requests();
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(bodyOf(reqs[0])["background"], "transparent");
    EXPECT_FALSE(bodyOf(reqs[1]).contains("background"));
    EXPECT_EQ(bodyOf(reqs[1])["size"], "1536x1024");
    // A refused size is not removed from the body but replaced by "auto", although the log says
    // "again without it".
    EXPECT_EQ(bodyOf(reqs[2])["size"], "auto");
    EXPECT_EQ(bodyOf(reqs[2])["model"], "gpt-image-1");
    EXPECT_EQ(bodyOf(reqs[3])["model"], "gptimage1.5");
    // What the first model refused stays changed for the next one: size is still auto here and not
    // 1536x1024.
    EXPECT_EQ(bodyOf(reqs[3])["size"], "auto");
    const std::string log = logText();
    EXPECT_NE(log.find("GPT Image: gpt-image-1 1536x1024 - OpenAI refused background - again without it"), std::string::npos) << log;
    EXPECT_NE(log.find("GPT Image: gpt-image-1 1536x1024 - OpenAI refused size - again without it"), std::string::npos);
    EXPECT_NE(log.find("GPT Image: gpt-image-1 - not open to this key (HTTP 404) - trying gptimage1.5"), std::string::npos);
}

TEST_F(OpenAIImage, AMemberAddedForDallEIsNotSentAgainOnceRefused) {
    const std::string gen = "/v1/images/generations";
    const Dict refusal = errorAnswer(gen, 400, "Unknown parameter: 'response_format'.", "response_format");
    // There is one answer more than expected, so a loop that kept retrying would show up as a
    // third request.
    Providers p(home / "peer", Dict{{"answers", {refusal, refusal, refusal}}});
    const Dict r = image(p, {{"models", {"dall-e-3"}}, {"quality", "high"}});
    EXPECT_EQ(r["http"], 400) << r.dump();
    EXPECT_EQ(r["param"], "response_format");
    const auto reqs = p.requests();
    // The first refusal leads to one retry without the member; the second names a member already
    // dropped, so it ends the loop and becomes the reply.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(bodyOf(reqs[0])["response_format"], "b64_json");
    // response_format is added by the code and not by the caller, so the body of the retry must
    // leave it out on purpose. The translated quality stays "hd".
    EXPECT_EQ(keysOf(bodyOf(reqs[1])), (std::set<std::string>{"model", "prompt", "n", "quality"}));
    EXPECT_EQ(bodyOf(reqs[1])["quality"], "hd");
}

TEST_F(OpenAIImage, ErrorsEndTheLoopWithTheProvidersMessage) {
    const std::string gen = "/v1/images/generations";
    struct Case {
        const char* what;
        Dict answers;
        std::vector<std::string> models;
        size_t requests;
        Dict reply;
    };
    // After the first refusal size goes out as auto, and a second refusal is final, hence 2
    // requests. The verification failure carries the code model_not_found and the words "not
    // found", yet dall-e-3 is not tried. A 404 moves on only if another model is left. When the
    // error body is not an object, the message is the status text in small letters. A 200 without
    // a usable picture has no "http" member, and passes on the revised prompt as "text" if there
    // is one.
    const std::vector<Case> cases = {
        {"a second refusal of size is not retried",
         {errorAnswer(gen, 400, "size not supported", "size"), errorAnswer(gen, 400, "size not supported", "size")},
         {"gpt-image-1"}, 2,
         {{"ok", false}, {"http", 400}, {"msg", "size not supported"}, {"code", ""}, {"type", "invalid_request_error"},
          {"param", "size"}}},
        {"verification is never a missing model",
         {errorAnswer(gen, 403, "Your organization must be verified to use the model gpt-image-1 (not found)", nullptr,
                      "model_not_found")},
         {"gpt-image-1", "dall-e-3"}, 1,
         {{"ok", false}, {"http", 403},
          {"msg", "Your organization must be verified to use the model gpt-image-1 (not found)"},
          {"code", "model_not_found"}, {"type", "invalid_request_error"}, {"param", ""}}},
        {"404 with one model", {errorAnswer(gen, 404, "The model does not exist")}, {"gpt-image-1"}, 1,
         {{"ok", false}, {"http", 404}, {"msg", "The model does not exist"}, {"code", ""},
          {"type", "invalid_request_error"}, {"param", ""}}},
        {"a body that is not an object", {{{"path", gen}, {"status", 500}, {"text", "[1, 2]"}}}, {"gpt-image-1"}, 1,
         {{"ok", false}, {"http", 500}, {"msg", "internal server error"}, {"code", ""}, {"type", ""}, {"param", ""}}},
        {"200 without a picture", {{{"path", gen}, {"status", 200}, {"body", {{"data", Dict::array()}}}}},
         {"gpt-image-1"}, 1, {{"ok", false}, {"msg", "OpenAI answered without a picture"}, {"text", ""}}},
        {"200 with bytes that are no picture",
         {{{"path", gen}, {"status", 200},
           {"body", {{"data", {{{"b64_json", base64Encode("nope")}, {"revised_prompt", "a dog"}}}}}}}},
         {"gpt-image-1"}, 1, {{"ok", false}, {"msg", "OpenAI answered without a picture"}, {"text", "a dog"}}},
    };
    for (const Case& c : cases) {
        Providers p(home / "peer", Dict{{"answers", c.answers}});
        const Dict r = image(p, {{"models", c.models}, {"size", "1024x1024"}});
        // The reply is compared whole, so an extra member fails the case as well.
        EXPECT_EQ(r, c.reply) << c.what;
        EXPECT_EQ(p.requests().size(), c.requests) << c.what;
        std::filesystem::remove_all(home / "peer");
    }
    EXPECT_NE(logText().find("GPT Image: gpt-image-1 1024x1024 - HTTP 404  The model does not exist"), std::string::npos);
}

TEST_F(OpenAIImage, NoKeyNoModelNoPictureClosedPortAndCancel) {
    const Dict gen{{"cmd", "aix.openai.image"}, {"models", {"gpt-image-1"}}};
    Dict args = gen;
    // Both names are empty once blanks and slashes are removed, which leaves no model to ask.
    args["models"] = {" ", "/"};
    EXPECT_EQ(run(editor, args), fail("No model"));
    args = gen;
    args["mode"] = "edit";
    // The text is not base64, so the only picture is lost and the edit is refused.
    args["images"] = {{{"b64", "***"}}};
    EXPECT_EQ(run(editor, args), fail("No picture to edit"));

    args = gen;
    args["devURL"] = "http://127.0.0.1:" + std::to_string(cloud_test::closedPort());
    const Dict net = run(editor, args);
    EXPECT_EQ(net["ok"], false);
    // A failed connection is marked with "net" and has no "http" member, so a caller can tell it
    // from an answer with an error status.
    EXPECT_EQ(net["net"], true);
    EXPECT_FALSE(net.contains("http"));
    EXPECT_FALSE(net["msg"].get<std::string>().empty());

    {
        const std::string path = "/v1/images/generations";
        Dict slow = pictureAnswer(path);
        // The peer waits 3 seconds with this answer, which leaves time to cancel while the request
        // is open.
        slow["delay"] = 3;
        // The refused quality forces a second attempt, so the cancel has to reach a request
        // started by the loop and not only the first one.
        Providers p(home / "peer", Dict{{"answers", {errorAnswer(path, 400, "bad", "quality"), slow}}});
        args = gen;
        args["devURL"] = p.url();
        args["id"] = "r1";
        args["quality"] = "high";
        std::vector<std::string> got;
        // Posted directly, because the request has to stay open while the cancel commands are run.
        page(editor).post(args.dump(), [&got](std::string t) { got.push_back(std::move(t)); });
        // Cancel once the second attempt is running.
        queue.run_until([&] { return p.requests().size() == 2; });
        // Cancelling an unknown id also answers ok, but must leave r1 running.
        EXPECT_EQ(run(editor, {{"cmd", "aix.cancel"}, {"id", "other"}}), (Dict{{"ok", true}}));
        EXPECT_EQ(run(editor, {{"cmd", "aix.cancel"}, {"id", "r1"}}), (Dict{{"ok", true}}));
        const auto t0 = std::chrono::steady_clock::now();
        queue.run_until([&] { return !got.empty(); });
        // Less than 2 seconds against the peer's delay of 3: the reply comes from the cancel and
        // not from the late answer.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
        // The queue runs for another 100 ms with a condition that is never met, so a second reply
        // to the same request would be caught by the count below.
        queue.run_until([] { return false; }, std::chrono::milliseconds(100));
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(parse_json(got[0]), (Dict{{"ok", false}, {"stopped", true}}));
        EXPECT_EQ(AIX::running(), 0u);
        EXPECT_NE(logText().find("GPT Image: gpt-image-1  high - OpenAI refused quality - again without it"), std::string::npos);
        EXPECT_NE(logText().find("GPT Image: gpt-image-1  stopped"), std::string::npos);
    }

    // Without a key the request is answered at once, with "nokey" to tell this case from other
    // failures.
    OpenAI::devKey().reset();
    EXPECT_EQ(run(editor, gen), (Dict{{"ok", false}, {"nokey", true}, {"msg", "There is no OpenAI key yet"}}));
    EXPECT_EQ(logText().find(kImageKey), std::string::npos);
}

}  // namespace
