// "aix.openai.image": one attempt per model in the page's order; a refused parameter is dropped and the
// same model asked again, a model the key may not use gives way to the next.
#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <regex>

#include "cloud/aix.h"
#include "cloud/cloud_text.h"
#include "cloud/openai.h"
#include "shell/base/base64.h"
#include "shell/base/log.h"
#include "shell/img.h"

namespace talvora::OpenAI {

using CloudText::firstChars;
using CloudText::reasonPhrase;

namespace {

using Options = std::map<std::string, std::string>;  // API field -> value, sorted by name

struct Picture {
    std::string bytes, mime;
};

// What one request needs across all its attempts. It is shared by the callbacks, so it outlives
// image(); once go() has begun, only `dropped` changes.
struct ImageCommand {
    std::string id, key, prompt, base;
    std::vector<std::string> models;
    bool edit = false;
    std::vector<Picture> pictures;
    std::optional<std::string> mask;
    std::chrono::steady_clock::time_point start;
    // The refused fields so far, over all models tried. They keep "response_format" from being put
    // back and are told to the page with the picture.
    std::vector<std::string> dropped;
    Reply reply;
};

// Gives text whatever the JSON type, so callers can compare without checking: a code of 404 as a
// number becomes "404", and a missing or null member becomes "".
std::string textOf(const Dict& obj, const char* name) {
    if (!obj.is_object()) return "";
    auto it = obj.find(name);
    if (it == obj.end() || it->is_null()) return "";
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
}

Dict errorObject(const Dict& json) {
    auto it = json.find("error");
    return it != json.end() && it->is_object() ? *it : Dict::object();
}

std::string optionText(const Dict& args, const char* name) {
    auto it = args.find(name);
    return it != args.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string extensionFor(const std::string& mime) {
    if (mime == "image/jpeg") return "jpg";
    if (mime == "image/webp") return "webp";
    return "png";
}

// Builds the form for an edit: each part opens with "--" and the boundary, an empty line parts its
// headers from its value, and the closing line has a further "--". Picture bytes go in unencoded,
// which works because std::string also holds zero bytes.
std::string multipartBody(const ImageCommand& c, const std::string& model, const Options& options,
                          const std::string& boundary) {
    std::string body;
    auto field = [&](const std::string& name, const std::string& value) {
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    };
    auto file = [&](const std::string& name, const std::string& filename, const std::string& type, const std::string& bytes) {
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"" + filename +
                "\"\r\nContent-Type: " + type + "\r\n\r\n";
        body += bytes;
        body += "\r\n";
    };
    field("model", model);
    field("prompt", c.prompt);
    field("n", "1");
    for (const auto& [name, value] : options) field(name, value);
    // The field name depends on the number of pictures: one goes as "image", several go as
    // repeated "image[]" parts.
    const std::string imageField = c.pictures.size() == 1 ? "image" : "image[]";
    for (size_t i = 0; i < c.pictures.size(); ++i)
        file(imageField, "image" + std::to_string(i + 1) + "." + extensionFor(c.pictures[i].mime), c.pictures[i].mime,
             c.pictures[i].bytes);
    if (c.mask) file("mask", "mask.png", "image/png", *c.mask);
    body += "--" + boundary + "--\r\n";
    return body;
}

// The log's short form of an attempt, such as "m 1024x1024 high edit of 2 pictures + mask" for a
// model called "m".
std::string describe(const ImageCommand& c, const std::string& model, const Options& o) {
    std::string d = model + " " + (o.count("size") ? o.at("size") : "");
    if (o.count("quality")) d += " " + o.at("quality");
    if (c.edit) {
        d += " edit of " + std::to_string(c.pictures.size()) + " picture" + (c.pictures.size() == 1 ? "" : "s");
        if (c.mask) d += " + mask";
    }
    return d;
}

// Makes one attempt with model `i`, which must be a valid index. The callback either replies once
// or calls go() again. The repeats come to an end because a refusal removes an option or turns the
// size into "auto", and a change of model raises `i`.
void go(const std::shared_ptr<ImageCommand>& c, size_t i, Options options) {
    const std::string model = c->models[i];
    // These models take "response_format" in place of "output_format" and have their own quality
    // words. The changes are made in this attempt's copy of the options, and that copy is what a
    // retry or the next model receives.
    if (model.rfind("dall-e", 0) == 0) {
        // A member the provider refused once stays out, or the same refusal would come back for ever.
        if (std::find(c->dropped.begin(), c->dropped.end(), "response_format") == c->dropped.end())
            options["response_format"] = "b64_json";
        options.erase("output_format");
        options.erase("input_fidelity");
        options.erase("moderation");
        // A retry comes through here again with "hd" already in place, which stays "hd".
        if (options.count("quality"))
            options["quality"] = options["quality"] == "high" || options["quality"] == "hd" ? "hd" : "standard";
    }
    const std::string what = describe(*c, model, options);
    const std::string url = c->base + (c->edit ? "images/edits" : "images/generations");
    if (!CloudText::formsUrl(url)) return c->reply(fail("Bad address"));

    platform::HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.idle_timeout = AIX::kRequestIdle;
    request.total_timeout = AIX::kResourceLimit;
    request.headers.emplace_back("Authorization", "Bearer " + c->key);
    if (c->edit) {
        const std::string boundary = "talvora-" + AIX::freshUUID();
        request.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
        request.body = multipartBody(*c, model, options, boundary);
    } else {
        Dict body{{"model", model}, {"prompt", c->prompt}, {"n", 1}};
        for (const auto& [name, value] : options) body[name] = value;
        // Only the edit form carries this field; a generation sends no pictures it could apply to.
        body.erase("input_fidelity");
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = toJSON(body);
    }

    // The callback holds `c`, which keeps the command alive until the answer comes, and its own
    // copy of the options, from which a retry is built.
    AIX::send(c->id, std::move(request),
              [c, i, options, what, model](const Dict& json, long status, const std::optional<platform::HttpError>& error,
                                           bool stopped) {
                  // Counted from the start in image(), so the time includes earlier attempts that
                  // were refused.
                  const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - c->start).count();
                  // Comes before the other outcomes, so that a stopped request is neither retried
                  // nor passed to the next model.
                  if (stopped) {
                      Log::w("GPT Image: " + what + " stopped");
                      return c->reply(AIX::stoppedReply());
                  }
                  // No answer says nothing about the model or the options, so it is reported at
                  // once instead of trying another model.
                  if (error) {
                      Log::w("GPT Image: " + what + " - no answer (" + error->message + ")");
                      return c->reply(AIX::noAnswerReply(*error));
                  }
                  if (status == 200) {
                      // Stays an empty object when "data" is missing, empty or oddly shaped; the
                      // lookups below then find nothing and the reply is the one without a
                      // picture.
                      Dict first = Dict::object();
                      auto data = json.find("data");
                      if (data != json.end() && data->is_array() && !data->empty() && (*data)[0].is_object())
                          first = (*data)[0];
                      const std::string b64 = first.contains("b64_json") && first["b64_json"].is_string()
                                                  ? first["b64_json"].get<std::string>() : "";
                      const auto bytes = b64.empty() ? std::nullopt : base64Decode(b64);
                      // Decoding the picture proves that the bytes really are one and gives its
                      // width and height. The page receives the base64 text as it came.
                      const auto picture = bytes ? Img::cg(*bytes) : std::nullopt;
                      if (picture) {
                          const std::string& b = *bytes;
                          // The type follows from the first bytes, not from the format asked for:
                          // the PNG mark, then the JPEG mark, and WebP for anything else.
                          const std::string mime = b.rfind("\x89PNG", 0) == 0 ? "image/png"
                                                   : b.rfind("\xFF\xD8", 0) == 0 ? "image/jpeg" : "image/webp";
                          Dict usage = json.contains("usage") && json["usage"].is_object() ? json["usage"] : Dict::object();
                          // A count the provider left out appears as "-" in the log; the reply
                          // carries the usage object itself, empty when there was none.
                          auto count = [&usage](const char* name) {
                              return usage.contains(name) ? textOf(usage, name) : std::string("-");
                          };
                          Log::w("GPT Image: " + what + " - " + std::to_string(picture->w) + "x" +
                                 std::to_string(picture->h) + " in " + std::to_string(ms) + " ms (tokens: " +
                                 count("input_tokens") + " in, " + count("output_tokens") + " out)");
                          return c->reply(Dict{{"ok", true}, {"b64", b64}, {"mime", mime}, {"w", picture->w},
                                               {"h", picture->h}, {"ms", ms}, {"model", model}, {"usage", usage},
                                               {"dropped", c->dropped}});
                      }
                      Log::w("GPT Image: " + what + " - no picture in the answer (" + std::to_string(ms) + " ms)");
                      return c->reply(Dict{{"ok", false}, {"msg", "OpenAI answered without a picture"},
                                           {"text", textOf(first, "revised_prompt")}});
                  }
                  // A size of "auto" is already the fallback, so it is no longer offered as
                  // refusable. Otherwise a provider that kept naming it would be asked again
                  // without end.
                  std::vector<std::string> candidates;
                  for (const auto& [name, value] : options)
                      if (!(name == "size" && value == "auto")) candidates.push_back(name);
                  // Asked before modelGone(), because "not supported for this model" satisfies the
                  // wording of both. When the message names a field, dropping that field keeps the
                  // preferred model. With size 1024x1024 and "param" given as "size", the same
                  // model is asked again with "auto".
                  if (auto name = refusedParam(json, status, candidates)) {
                      Log::w("GPT Image: " + what + " - OpenAI refused " + *name + " - again without it");
                      Options next = options;
                      if (*name == "size")
                          next["size"] = "auto";
                      else
                          next.erase(*name);
                      c->dropped.push_back(*name);
                      return go(c, i, next);
                  }
                  if (i + 1 < c->models.size() && modelGone(json, status)) {
                      Log::w("GPT Image: " + model + " - not open to this key (HTTP " + std::to_string(status) +
                             ") - trying " + c->models[i + 1]);
                      // The options go along as they are now, so fields dropped for this model
                      // stay out for the next one.
                      return go(c, i + 1, options);
                  }
                  const Dict reply = errorReply(json, status);
                  // errorReply() stores "code" and "msg" as text in all cases, which is why they
                  // can be read here without a check.
                  Log::w("GPT Image: " + what + " - HTTP " + std::to_string(status) + " " +
                         reply["code"].get<std::string>() + " " + firstChars(reply["msg"].get<std::string>(), 200));
                  c->reply(reply);
              });
}

}  // namespace

// Turns the provider's answer into a failure reply. The message is used only when it is non-empty
// text, otherwise the phrase for the status takes its place; it is cut to 600 characters.
Dict errorReply(const Dict& json, long status) {
    const Dict error = errorObject(json);
    std::string msg = textOf(error, "message");
    if (msg.empty() || !error["message"].is_string()) msg = reasonPhrase(status);
    return Dict{{"ok", false},          {"http", status},
                {"msg", firstChars(msg, 600)}, {"code", textOf(error, "code")},
                {"type", textOf(error, "type")}, {"param", textOf(error, "param")}};
}

// A 404 is enough whatever the body says. For 400 and 403 the wording has to decide, since these
// also cover faults that another model would not cure; other statuses never lead to the next
// model.
bool modelGone(const Dict& json, long status) {
    if (status == 404) return true;
    if (status != 400 && status != 403) return false;
    const Dict error = errorObject(json);
    const std::string text = textOf(error, "message") + " " + textOf(error, "code");
    static const std::regex gone(
        "model_not_found|does not exist|not found|invalid model|unknown model|not supported for this model|do not have "
        "access to the model",
        std::regex::icase);
    static const std::regex verif("verif", std::regex::icase);
    // A message that speaks of verification is not counted as a missing model, so it reaches the
    // user instead of being hidden by the next attempt.
    return std::regex_search(text, gone) && !std::regex_search(text, verif);
}

// Finds which of the sent fields a 400 answer objects to. The "param" member is believed first, if
// it equals a candidate; failing that, the message must both sound like a refusal and name one.
// The first match in the candidates' order wins.
std::optional<std::string> refusedParam(const Dict& json, long status, const std::vector<std::string>& candidates) {
    if (status != 400) return std::nullopt;
    const Dict error = errorObject(json);
    const std::string param = textOf(error, "param");
    const std::string message = textOf(error, "message");
    for (const auto& c : candidates)
        if (c == param) return c;
    static const std::regex refusal("Unknown parameter|not supported|Unsupported|Invalid value|unrecognized",
                                    std::regex::icase);
    if (!std::regex_search(message, refusal)) return std::nullopt;
    for (const auto& c : candidates) {
        // Candidates are lower-case letters and '_' only; anything else is never matched.
        bool plain = !c.empty();
        for (char ch : c) plain = plain && ((ch >= 'a' && ch <= 'z') || ch == '_');
        if (!plain) continue;
        // Accepts the name in single quotes, in double quotes or as a whole word. "_" counts as a
        // word character, so "quality" is found in "Invalid value for quality", while "format"
        // would not be found inside "output_format". The check above means the name holds no
        // characters special to a regex.
        const std::regex named("'" + c + "'|\"" + c + "\"|\\b" + c + "\\b");
        if (std::regex_search(message, named)) return c;
    }
    return std::nullopt;
}

// Gathers the page's arguments into a command and makes the first attempt. Missing key, empty
// model list and an edit without pictures are answered here, before anything is sent.
void image(const Dict& args, const Reply& reply) {
    auto c = std::make_shared<ImageCommand>();
    c->id = AIX::requestId(args);
    const auto key = stored();
    if (!key) return reply(Dict{{"ok", false}, {"nokey", true}, {"msg", kNoKey}});
    c->key = *key;
    c->models = AIX::models(args);
    if (c->models.empty()) return reply(fail("No model"));
    const auto dev = AIX::devBase(args);
    // The parts are joined as they stand, so a developer base has to bring its own final slash;
    // go() likewise appends the endpoint directly.
    c->base = dev ? *dev + "v1/" : kHost;
    c->edit = optionText(args, "mode") == "edit";
    auto images = args.find("images");
    if (images != args.end() && images->is_array()) {
        for (const auto& entry : *images) {
            // An entry without usable base64 is left out and the others go on. An edit fails only
            // if none remain.
            if (!entry.is_object() || !entry.contains("b64") || !entry["b64"].is_string()) continue;
            auto bytes = base64Decode(entry["b64"].get<std::string>());
            if (!bytes) continue;
            std::string mime = entry.contains("mime") && entry["mime"].is_string() ? entry["mime"].get<std::string>()
                                                                                    : "image/png";
            // The type goes into a part header: only a plain media type is taken.
            static const std::regex mediaType("^[A-Za-z0-9.+-]+/[A-Za-z0-9.+-]+$");
            if (!std::regex_match(mime, mediaType)) mime = "image/png";
            c->pictures.push_back({std::move(*bytes), mime});
        }
    }
    if (c->edit && c->pictures.empty()) return reply(fail("No picture to edit"));
    if (const std::string m = optionText(args, "mask"); !m.empty()) c->mask = base64Decode(m);
    c->prompt = optionText(args, "prompt");
    Options options;
    // Pairs of the API's field and the page's argument, which differ for "fidelity" and "format".
    // Only non-empty text is taken over, so a number or an empty choice leaves the provider's
    // default in force.
    for (const auto& [field, arg] : std::vector<std::pair<const char*, const char*>>{
             {"size", "size"}, {"quality", "quality"}, {"background", "background"}, {"input_fidelity", "fidelity"},
             {"moderation", "moderation"}, {"output_format", "format"}}) {
        const std::string v = optionText(args, arg);
        if (!v.empty()) options[field] = v;
    }
    // Set even when the page names no format; go() takes it out again for the models that do not
    // know it.
    if (!options.count("output_format")) options["output_format"] = "png";
    c->start = std::chrono::steady_clock::now();
    c->reply = reply;
    // Index 0 exists, because an empty list was answered above.
    go(c, 0, options);
}

}  // namespace talvora::OpenAI
