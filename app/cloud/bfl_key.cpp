// The FLUX key (secret store, then the legacy key file), the key sheet, credits, the dashboard and the
// "bfl." command table.

#include "cloud/aix.h"
#include "cloud/bfl.h"
#include "cloud/cloud_text.h"
#include "cloud/openai.h"
#include "platform/desktop.h"
#include "platform/secret_store.h"
#include "shell/base/globals.h"
#include "shell/base/log.h"

namespace talvora::BFL {

namespace {

const char* kFluxStoreService = "org.ossel.Brume.bfl";
// Developer builds use their own account name, and `keyFile` its own file name, so testing does
// not touch the key of a normal build.
std::string fluxStoreAccount() { return is_dev_build() ? "api-key-devtest" : "api-key"; }

}  // namespace

// Test key held in memory only; `stored` looks at it in developer builds alone.
std::optional<std::string>& devKey() {
    static std::optional<std::string> key;
    return key;
}

std::filesystem::path keyFile() { return globals().supportDir / (is_dev_build() ? "bfl-key-devtest" : "bfl-key"); }

// Looks in order at the test key, the secret store and the legacy file, and takes the first key
// found.
std::optional<std::string> stored() {
    if (is_dev_build() && devKey()) return devKey();
    if (auto key = platform::secret_store().get(kFluxStoreService, fluxStoreAccount())) return key;
    const auto bytes = CloudText::readKeyFile(keyFile());
    if (!bytes) return std::nullopt;
    const Dict json = parse_json(*bytes);
    // The file must hold a JSON object with a non-empty text "key"; anything else counts as no
    // key.
    if (!json.is_object()) return std::nullopt;
    auto it = json.find("key");
    if (it == json.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
    return it->get<std::string>();
}

bool save(const std::string& key) {
    return CloudText::storeKey(kFluxStoreService, fluxStoreAccount(), key, keyFile());
}

void forget() {
    // The file is passed along because `stored` falls back to it: a key left there would turn up
    // again after being forgotten.
    CloudText::removeKey(kFluxStoreService, fluxStoreAccount(), keyFile());
}

Dict status() {
    // Only the last four characters of the key go to the page, never the whole key.
    if (auto key = stored()) return Dict{{"ok", true}, {"key", true}, {"tail", CloudText::lastFour(*key)}};
    return Dict{{"ok", true}, {"key", false}};
}

Dict keySheetAnswer(int button, const std::string& field) {
    if (button == 2) {
        const Dict opened = OpenAI::openInBrowser(kDashboard, "FLUX: BFL key page");
        // Opening the page stores no key, so even success answers as a failure with an empty
        // message; a failed opening passes on its own reply.
        return opened.value("ok", false) ? fail("") : opened;
    }
    if (button != 0) return fail("");
    const auto current = stored();
    std::string text = CloudText::trimmed(field);
    // Save with an empty field keeps the current key. It is saved again, so a key that came from
    // the legacy file goes through `save` as well.
    if (text.empty() && current) text = *current;
    if (text.empty()) return fail("");
    // Checked before saving, so refused text leaves the stored key as it was.
    if (!CloudText::plainKeyText(text, 16, 400)) return fail(kNotKey);
    if (!save(text)) return fail(kNotSaved);
    Log::w("FLUX: BFL key saved (…" + CloudText::lastFour(text) + ")");
    return status();
}

void ask(Editor& editor, const Reply& reply) {
    const auto current = stored();
    platform::Alert alert;
    alert.message = current ? "Change your Black Forest Labs key" : "Your Black Forest Labs key for FLUX.2 [pro]";
    std::string host = kDashboard;
    // Cuts the dashboard address down to its host for the text: first everything through "://",
    // then everything from the next slash on.
    host = host.substr(host.find("://") + 3);
    host = host.substr(0, host.find('/'));
    alert.informative = "FLUX.2 [pro] and [max] draw on Black Forest Labs' computers, paid from the credits on your BFL "
                        "account (" + host + " › API › Keys makes a key - Get a Key… opens it; API › Credits buys "
                        "credits).\n\nThe key stays on this computer, in the system's secret store, and goes only to "
                        "Black Forest Labs.";
    platform::AlertField field;
    field.placeholder =
        current ? "Paste a new key - or leave empty to keep …" + CloudText::lastFour(*current) : "Paste the key";
    alert.field = field;
    // The order fixes the numbers that `keySheetAnswer` tests: 0, 1 and 2.
    alert.buttons = {{"Save", ""}, {"Cancel", ""}, {"Get a Key…", ""}};
    // The sheet may answer after this function has returned, so the callback holds its own copy of
    // `reply`.
    platform::desktop().show_field_sheet(*editor.window, alert, [reply](int button, std::string text) {
        reply(keySheetAnswer(button, text));
    });
}

// The name only appears in the log, as "credits" when missing; the same page opens either way.
Dict page(const std::optional<std::string>& name) {
    const std::string url = kDashboard;
    if (url.rfind("https://", 0) != 0) return fail("Bad address");
    return OpenAI::openInBrowser(url, "FLUX: BFL dashboard (" + name.value_or("credits") + ")");
}

void credits(const Dict& args, const Reply& reply) {
    const auto key = stored();
    if (!key) return reply(Dict{{"ok", false}, {"nokey", true}});
    const std::string url = base(args) + "v1/credits";
    // The request carries the key, so the address is checked before anything is sent.
    if (!trusted(url, args)) return reply(fail("Bad address"));
    // A fresh id for each query lets several run side by side without sharing a registry entry.
    AIX::send("bfl-credits-" + AIX::freshUUID(), request(url, key, nullptr),
              [reply](const Dict& json, long status, const std::optional<platform::HttpError>& error, bool) {
                  if (error) return reply(Dict{{"ok", false}, {"net", true}, {"msg", error->message}});
                  auto c = json.find("credits");
                  // One credit counts as one cent: 250 credits give 2.5 in "usd". A 200 answer
                  // without a number goes to `errorReply` like a failure.
                  if (status == 200 && c != json.end() && c->is_number())
                      return reply(Dict{{"ok", true}, {"credits", *c}, {"usd", c->get<double>() / 100}});
                  reply(errorReply(json, status));
              });
}

HandlerTable handlers() {
    HandlerTable t;
    t["bfl.status"] = [](const Dict&, Reply reply, Editor&) { reply(status()); };
    t["bfl.key"] = [](const Dict&, Reply reply, Editor& editor) { ask(editor, reply); };
    t["bfl.forget"] = [](const Dict&, Reply reply, Editor&) {
        forget();
        Log::w("FLUX: the BFL key was removed");
        reply(status());
    };
    t["bfl.image"] = [](const Dict& args, Reply reply, Editor&) { image(args, reply); };
    t["bfl.credits"] = [](const Dict& args, Reply reply, Editor&) { credits(args, reply); };
    t["bfl.page"] = [](const Dict& args, Reply reply, Editor&) {
        auto it = args.find("page");
        reply(page(it != args.end() && it->is_string() ? std::optional<std::string>(it->get<std::string>())
                                                       : std::nullopt));
    };
    t["bfl.devkey"] = [](const Dict& args, Reply reply, Editor&) {
        // Normal builds refuse the command and leave the test key untouched.
        if (!is_dev_build()) return reply(fail("not here"));
        AIX::takeDevKey(devKey(), args);
        reply(status());
    };
    return t;
}

}  // namespace talvora::BFL
