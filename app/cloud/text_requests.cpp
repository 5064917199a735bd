// "aix.openai.text" and "aix.gemini.text": one prompt with a system prompt to a language model, the
// models tried in the page's order. A refused parameter (OpenAI) or JSON answer type (Gemini) is dropped
// and the same model asked again; a model the key may not use gives way to the next one.
#include <memory>
#include <regex>

#include "cloud/aix.h"
#include "cloud/cloud_text.h"
#include "cloud/gemini.h"
#include "cloud/openai.h"
#include "shell/base/log.h"

namespace talvora {

namespace {

// The state of one command, shared by all its attempts. Each callback holds the shared pointer, so
// it lives until the last attempt has replied. `service` is set for Gemini only.
struct TextCommand {
    std::string id, key, service, system, prompt, base;
    std::vector<std::string> models;
    std::chrono::steady_clock::time_point start;
    Reply reply;
};

std::string argumentText(const Dict& args, const char* name) {
    auto it = args.find(name);
    return it != args.end() && it->is_string() ? it->get<std::string>() : "";
}

// Only a JSON true counts: 1 or "true" leaves the answer as plain text.
bool wantsJson(const Dict& args) {
    auto it = args.find("json");
    return it != args.end() && it->is_boolean() && it->get<bool>();
}

// Counted from the single start time of the command, so the figure for a later model includes the
// refused attempts before it.
long long elapsedMs(const TextCommand& c) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(AIX::now() - c.start).count();
}

void logPlanned(const TextCommand& c, const std::string& model, const std::string& text) {
    Log::w("Zurivade Varod: " + model + " planned in " + std::to_string(elapsedMs(c)) + " ms (" +
           std::to_string(CloudText::characterCount(text)) + " characters)");
}

// The member `name` of `obj` when it is an object; an empty object otherwise.
Dict objectMember(const Dict& obj, const char* name) {
    if (!obj.is_object()) return Dict::object();
    auto it = obj.find(name);
    return it != obj.end() && it->is_object() ? *it : Dict::object();
}

// Only element 0 is looked at. Returning an empty object instead of failing lets the callers chain
// lookups: an answer without "choices" simply ends as an empty text.
Dict firstObject(const Dict& obj, const char* name) {
    if (!obj.is_object()) return Dict::object();
    auto it = obj.find(name);
    if (it == obj.end() || !it->is_array() || it->empty() || !(*it)[0].is_object()) return Dict::object();
    return (*it)[0];
}

platform::HttpRequest jsonPost(const std::string& url, const Dict& body) {
    platform::HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.idle_timeout = AIX::kRequestIdle;
    request.total_timeout = AIX::kResourceLimit;
    request.headers.emplace_back("Content-Type", "application/json");
    try {
        request.body = toJSON(body);
    } catch (const nlohmann::json::exception&) {
        // Text that is not UTF-8: sent without a body, the provider's answer decides.
    }
    return request;
}

// OpenAI: `extras` are body members sent with every attempt until the provider refuses one of them.
void openaiGo(const std::shared_ptr<TextCommand>& c, size_t i, Dict extras) {
    // `i` must be a valid index; OpenAI::text turns an empty list away before the first call, and
    // the retries below check before moving on.
    const std::string model = c->models[i];
    Dict body{{"model", model},
              {"messages", {{{"role", "system"}, {"content", c->system}}, {{"role", "user"}, {"content", c->prompt}}}}};
    for (const auto& [name, value] : extras.items()) body[name] = value;
    platform::HttpRequest request = jsonPost(c->base, body);
    request.headers.emplace_back("Authorization", "Bearer " + c->key);
    AIX::send(c->id, std::move(request),
              [c, i, extras, model](const Dict& json, long status, const std::optional<platform::HttpError>& error,
                                    bool stopped) {
                  // A stop or a transport error ends the command at once; the remaining models are
                  // not tried.
                  if (stopped) return c->reply(AIX::stoppedReply());
                  if (error) return c->reply(AIX::noAnswerReply(*error));
                  if (status == 200) {
                      const Dict message = objectMember(firstObject(json, "choices"), "message");
                      // The iterator points into `message`, which is why that object is kept in a
                      // local and not used as a temporary.
                      auto content = message.find("content");
                      const std::string text =
                          content != message.end() && content->is_string() ? content->get<std::string>() : "";
                      logPlanned(*c, model, text);
                      // Status 200 settles the command even when the text is empty: the reply then
                      // has "ok" false, and no further model is asked.
                      return c->reply(Dict{{"ok", !text.empty()},
                                           {"text", text},
                                           {"model", model},
                                           {"msg", text.empty() ? "The model answered nothing" : ""}});
                  }
                  std::vector<std::string> names;
                  for (const auto& [name, value] : extras.items()) names.push_back(name);
                  // Each refusal removes a name from `extras`, which bounds the retries. With
                  // max_completion_tokens and response_format both refused in turn, the model is
                  // asked three times, the last time with only the model and messages.
                  if (auto refused = OpenAI::refusedParam(json, status, names)) {
                      Dict fewer = extras;
                      fewer.erase(*refused);
                      return openaiGo(c, i, fewer);
                  }
                  // `extras` is passed on as it now stands, so a parameter refused by one model is
                  // not offered to the next one.
                  if (i + 1 < c->models.size() && OpenAI::modelGone(json, status)) {
                      Log::w("Zurivade Varod: " + model + " - not open to this key - trying " + c->models[i + 1]);
                      return openaiGo(c, i + 1, extras);
                  }
                  Log::w("Zurivade Varod: " + model + " - HTTP " + std::to_string(status));
                  c->reply(OpenAI::errorReply(json, status));
              });
}

// Works like openaiGo, with the single flag `json` in place of `extras`. The model's name is part
// of the address here, not of the body.
void geminiGo(const std::shared_ptr<TextCommand>& c, size_t i, bool json) {
    const std::string model = c->models[i];
    std::string url = c->base + model + ":generateContent";
    // Checked for each model, since each name makes a new address, and before the key is added. A
    // bad one ends the command without trying later models.
    if (!CloudText::formsUrl(url)) return c->reply(fail("Bad address"));
    // The "express" service takes the key in the query, percent-encoded so that its characters
    // cannot split the query; the other services get it in a header further down.
    if (c->service == "express") url += "?key=" + CloudText::percentEncoded(c->key);

    Dict config{{"temperature", 0.2}};
    if (json) config["responseMimeType"] = "application/json";
    // The depth of the braces matters: a list made only of pairs that begin with a string becomes
    // a JSON object, and one more pair of braces makes the array of one object that "contents" and
    // "parts" each need.
    Dict body{{"contents", {{{"role", "user"}, {"parts", {{{"text", c->prompt}}}}}}}, {"generationConfig", config}};
    if (!c->system.empty()) body["systemInstruction"] = Dict{{"parts", {{{"text", c->system}}}}};
    platform::HttpRequest request = jsonPost(url, body);
    if (c->service != "express") request.headers.emplace_back("x-goog-api-key", c->key);

    AIX::send(c->id, std::move(request),
              [c, i, json, model](const Dict& answer, long status, const std::optional<platform::HttpError>& error,
                                  bool stopped) {
                  if (stopped) return c->reply(AIX::stoppedReply());
                  if (error) return c->reply(AIX::noAnswerReply(*error));
                  if (status == 200) {
                      const Dict candidate = firstObject(answer, "candidates");
                      std::string text;
                      const Dict content = objectMember(candidate, "content");
                      auto parts = content.find("parts");
                      if (parts != content.end() && parts->is_array())
                          for (const auto& part : *parts) {
                              if (!part.is_object()) continue;
                              // Parts marked as thought are left out and the rest joined in order
                              // with nothing between them: a thought "A" followed by "B" and "C"
                              // gives "BC".
                              auto thought = part.find("thought");
                              if (thought != part.end() && thought->is_boolean() && thought->get<bool>()) continue;
                              auto t = part.find("text");
                              if (t != part.end() && t->is_string()) text += t->get<std::string>();
                          }
                      // Used only to explain an empty answer. The reason is accepted as text or as
                      // a number, and "-" stands for a missing one.
                      std::string finish = "-";
                      auto f = candidate.find("finishReason");
                      if (f != candidate.end() && f->is_string()) finish = f->get<std::string>();
                      if (f != candidate.end() && f->is_number()) finish = f->dump();
                      logPlanned(*c, model, text);
                      return c->reply(Dict{{"ok", !text.empty()},
                                           {"text", text},
                                           {"model", model},
                                           {"service", c->service},
                                           {"msg", text.empty() ? "Gemini answered nothing (" + finish + ")" : ""}});
                  }
                  const Dict problem = objectMember(answer, "error");
                  auto m = problem.find("message");
                  const std::string message =
                      m != problem.end() && m->is_string() ? m->get<std::string>() : CloudText::reasonPhrase(status);
                  // Static, so the two patterns are compiled once, at first use, and not for each
                  // answer.
                  static const std::regex jsonNamed("responseMimeType|response_mime_type");
                  static const std::regex closed(
                      "not found|not supported|does not exist|is not available|unknown model|invalid model",
                      std::regex::icase);
                  // This test must precede the next one: "responseMimeType is not supported" also
                  // matches `closed` and would give up a usable model. It can succeed only once
                  // per command, because `json` stays false from then on, for later models too.
                  if (status == 400 && json && std::regex_search(message, jsonNamed)) return geminiGo(c, i, false);
                  // A 404 is enough by itself, while a 400 must also have a message that speaks of
                  // the model, since it can equally mean a fault in the request. Any other status
                  // is reported without trying the next model.
                  if (i + 1 < c->models.size() &&
                      (status == 404 || (status == 400 && std::regex_search(message, closed)))) {
                      Log::w("Zurivade Varod: " + model + " - not open to this key - trying " + c->models[i + 1]);
                      return geminiGo(c, i + 1, json);
                  }
                  // When several details carry a reason, the last one is kept.
                  std::string reason;
                  auto details = problem.find("details");
                  if (details != problem.end() && details->is_array())
                      for (const auto& d : *details)
                          if (d.is_object() && d.contains("reason") && d["reason"].is_string())
                              reason = d["reason"].get<std::string>();
                  Log::w("Zurivade Varod: " + model + " - HTTP " + std::to_string(status) + " " + reason);
                  c->reply(Dict{{"ok", false},
                                {"http", status},
                                {"msg", CloudText::firstChars(message, 600)},
                                {"reason", reason},
                                {"service", c->service}});
              });
}

// Fills in what both providers share. The caller must still set the key, the base address and the
// start time, and for Gemini the service, before the first attempt.
std::shared_ptr<TextCommand> textCommand(const Dict& args, const Reply& reply) {
    auto c = std::make_shared<TextCommand>();
    c->id = AIX::requestId(args);
    c->models = AIX::models(args);
    c->system = argumentText(args, "system");
    c->prompt = argumentText(args, "prompt");
    c->reply = reply;
    return c;
}

}  // namespace

void OpenAI::text(const Dict& args, const Reply& reply) {
    auto c = textCommand(args, reply);
    const auto key = stored();
    if (!key) return reply(Dict{{"ok", false}, {"nokey", true}, {"msg", kNoKey}});
    c->key = *key;
    if (c->models.empty()) return reply(fail("No model"));
    // "v1/" is appended directly, so the developer base has to end with a slash. The address is
    // the same for every model and is therefore checked once here.
    const auto dev = AIX::devBase(args);
    c->base = (dev ? *dev + "v1/" : std::string(kHost)) + "chat/completions";
    if (!CloudText::formsUrl(c->base)) return reply(fail("No model"));
    // These are the optional members that openaiGo may drop one by one. The JSON type is asked for
    // only when the page wants it.
    Dict extras{{"max_completion_tokens", 4000}};
    if (wantsJson(args)) extras["response_format"] = Dict{{"type", "json_object"}};
    c->start = AIX::now();
    openaiGo(c, 0, extras);
}

void GeminiText::run(const Dict& args, const Reply& reply) {
    auto c = textCommand(args, reply);
    const auto key = Gemini::stored();
    if (!key) return reply(Dict{{"ok", false}, {"nokey", true}, {"msg", Gemini::kNoKey}});
    c->key = key->key;
    c->service = key->service;
    if (c->models.empty()) return reply(fail("No model"));
    if (const auto dev = AIX::devBase(args)) {
        c->base = *dev + (c->service == "express" ? Gemini::kExpressPath : "");
    } else if (const auto host = Gemini::host(c->service)) {
        c->base = *host;
    } else {
        // A developer service that names no service has no address: nothing is sent.
        return reply(fail("Bad address"));
    }
    // Taken after the checks, so the logged time covers the requests alone.
    c->start = AIX::now();
    geminiGo(c, 0, wantsJson(args));
}

}  // namespace talvora
