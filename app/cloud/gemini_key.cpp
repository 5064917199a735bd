// The Google key and its service: secret store first, then the legacy key file; the key sheet, the
// service switch and the "nb." commands of the bridge.

#include "cloud/aix.h"
#include "cloud/cloud_text.h"
#include "cloud/gemini.h"
#include "cloud/openai.h"
#include "platform/desktop.h"
#include "platform/secret_store.h"
#include "shell/base/globals.h"
#include "shell/base/log.h"
#include "shell/base/text.h"
#include "shell/bridge.h"
#include "shell/cloud_commands.h"

namespace talvora::Gemini {

namespace {

const char* kGeminiStoreService = "org.ossel.Brume.gemini";
std::string geminiStoreAccount() { return is_dev_build() ? "api-key-devtest" : "api-key"; }

std::string serviceWords(const std::string& service) {
    return service == "express" ? "express mode" : "Gemini API";
}

std::string argText(const Dict& args, const char* name) {
    auto it = args.find(name);
    return it != args.end() && it->is_string() ? it->get<std::string>() : "";
}

bool argIsText(const Dict& args, const char* name) {
    auto it = args.find(name);
    return it != args.end() && it->is_string();
}

}  // namespace

std::optional<std::string> host(const std::string& service) {
    if (service == "gemini") return std::string(kGeminiHost);
    if (service == "express") return std::string(kExpressHost);
    return std::nullopt;
}

bool validService(const std::string& service) { return host(service).has_value(); }

std::optional<std::string>& devKey() {
    static std::optional<std::string> key;
    return key;
}

std::string& devService() {
    static std::string service = "gemini";
    return service;
}

std::filesystem::path keyFile() { return globals().supportDir / "gemini-key"; }

std::optional<Key> stored() {
    if (is_dev_build() && devKey()) return Key{*devKey(), devService()};
    std::optional<std::string> bytes = platform::secret_store().get(kGeminiStoreService, geminiStoreAccount());
    if (!bytes) bytes = CloudText::readKeyFile(keyFile());
    if (!bytes) return std::nullopt;
    const Dict json = parse_json(*bytes);
    if (json.is_object()) {
        auto key = json.find("key");
        if (key != json.end() && key->is_string() && !key->get<std::string>().empty()) {
            auto service = json.find("service");
            std::string s = service != json.end() && service->is_string() ? service->get<std::string>() : "";
            return Key{key->get<std::string>(), validService(s) ? s : "gemini"};
        }
    }
    std::string text = CloudText::trimmed(CloudText::replaceInvalidUtf8(*bytes));
    if (text.empty()) return std::nullopt;
    return Key{std::move(text), "gemini"};
}

std::string kid(const std::string& key) { return sha(key).substr(0, 12); }

Dict status() {
    const auto k = stored();
    if (!k) return Dict{{"ok", true}, {"key", false}};
    return Dict{{"ok", true}, {"key", true}, {"tail", CloudText::lastFour(k->key)}, {"service", k->service},
                {"kid", kid(k->key)}};
}

bool save(const std::string& key, const std::string& service) {
    nlohmann::ordered_json record;
    record["service"] = service;
    record["key"] = key;
    std::string text;
    try {
        text = record.dump();
    } catch (const nlohmann::json::exception&) {
        return false;  // not UTF-8
    }
    return CloudText::storeKey(kGeminiStoreService, geminiStoreAccount(), text, keyFile());
}

void forget() {
    CloudText::removeKey(kGeminiStoreService, geminiStoreAccount(), keyFile());
}

Dict keySheetAnswer(int button, const std::string& service, const std::string& field) {
    if (button == 2) {
        const Dict opened =
            OpenAI::openInBrowser(service == "express" ? kExpressKeyPage : kGeminiKeyPage, "Nano Banana: key page");
        return opened.value("ok", false) ? fail("") : opened;
    }
    if (button != 0) return fail("");
    const auto current = stored();
    std::string text = CloudText::trimmed(field);
    if (text.empty() && current) text = current->key;
    if (text.empty()) return fail("");
    if (!CloudText::plainKeyText(text, 20, 300)) return fail(kNotKey);
    if (!save(text, service)) return fail(kNotSaved);
    Log::w("Nano Banana: " + serviceWords(service) + " key saved (…" + CloudText::lastFour(text) + ")");
    return status();
}

void ask(Editor& editor, const Reply& reply) {
    const auto current = stored();
    platform::Alert alert;
    alert.message = current ? "Change your Google key for Nano Banana" : "Your Google key for Nano Banana";
    alert.informative =
        "Free to try: Google Cloud express mode - free for 90 days for a Google account that is new to Google Cloud, "
        "no card needed (Get a Key… opens it: sign up, then APIs & Services › Credentials › copy the key).\n"
        "Paid: a Gemini API key from Google AI Studio with billing turned on - Google charges each picture.\n\n"
        "The key stays on this computer, in the system's secret store, and goes only to Google.";
    platform::AlertField field;
    field.placeholder = current ? "Paste a new key - or leave empty to keep …" + CloudText::lastFour(current->key)
                                : std::string("Paste the key (") + kKeyPrefix + "…)";
    alert.field = field;
    // The key's service, chosen in the pop-up menu above the field: express mode first, the Gemini API second.
    platform::AlertChoice choice;
    choice.items = {"Google Cloud (express mode key)", "Gemini API (Google AI Studio) - paid per picture"};
    choice.selected = current && current->service == "gemini" ? 1 : 0;
    alert.choice = choice;
    alert.buttons = {{"Save", ""}, {"Cancel", ""}, {"Get a Key…", ""}};
    platform::desktop().show_choice_sheet(*editor.window, alert, [reply](int button, int chosen, std::string text) {
        reply(keySheetAnswer(button, chosen == 1 ? "gemini" : "express", text));
    });
}

Dict switchService(const Dict& args) {
    const std::string service = argText(args, "service");
    const auto current = stored();
    if ((service != "express" && service != "gemini") || !current) return fail("No key");
    if (is_dev_build() && devKey()) {
        devService() = service;
        return status();
    }
    if (!save(current->key, service)) return fail(kNotSaved);
    Log::w("Nano Banana: the key …" + CloudText::lastFour(current->key) + " is now used as " + serviceWords(service));
    return status();
}

void install() {
    Bridge::define("nb.status", [](Editor&, const Dict&, const Reply& reply) { reply(status()); });
    Bridge::define("nb.key", [](Editor& editor, const Dict&, const Reply& reply) { ask(editor, reply); });
    Bridge::define("nb.forget", [](Editor&, const Dict&, const Reply& reply) {
        forget();
        Log::w("Nano Banana: API key removed");
        reply(status());
    });
    Bridge::define("nb.service", [](Editor&, const Dict& args, const Reply& reply) { reply(switchService(args)); });
    // Developer builds only: the bridge does not serve these names in other builds.
    Bridge::define("nb.devkey", [](Editor&, const Dict& args, const Reply& reply) {
        AIX::takeDevKey(devKey(), args);
        devService() = argIsText(args, "service") ? argText(args, "service") : "gemini";
        reply(status());
    });
    const Command devSave = [](Editor&, const Dict& args, const Reply& reply) {
        devKey().reset();
        const std::string key = argText(args, "key");
        const std::string service = argText(args, "service");
        if (key.empty()) return reply(fail("No key"));
        if (!save(key, validService(service) ? service : "gemini")) return reply(fail(kNotSaved));
        reply(status());
    };
    Bridge::define("nb.devsave", devSave);
    Bridge::define("nb.run", [](Editor&, const Dict& args, const Reply& reply) { run(args, reply); });
    Bridge::define("nb.cancel", [](Editor&, const Dict&, const Reply& reply) {
        cancel();
        reply(Dict{{"ok", true}});
    });
    const Command spent = [](Editor&, const Dict& args, const Reply& reply) {
        auto since = args.find("since");
        reply(Dict{{"ok", true}, {"usd", others(since != args.end() && since->is_number() ? since->get<double>() : 0)}});
    };
    Bridge::define("nb.others", spent);
    Bridge::define("nb.spend", spent);  // the earlier name of "nb.others"
    Bridge::define("nb.billing", [](Editor&, const Dict& args, const Reply& reply) {
        const auto text = [&args](const char* name) {
            return argIsText(args, name) ? std::optional<std::string>(argText(args, name)) : std::nullopt;
        };
        reply(openBilling(text("page"), text("service")));
    });
    CloudCommands::cloudCancel() = cancel;
}

}  // namespace talvora::Gemini
