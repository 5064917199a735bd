// The user's OpenAI key: secret store first, then the legacy key file; the key sheet.

#include "cloud/cloud_text.h"
#include "cloud/openai.h"
#include "platform/desktop.h"
#include "platform/secret_store.h"
#include "shell/base/globals.h"
#include "shell/base/log.h"

namespace talvora::OpenAI {

using namespace CloudText;

namespace {

// The account name differs in a dev build, as the file name does in keyFile(), so a dev build
// neither reads nor replaces the key of a normal one.
const char* kStoreService = "org.ossel.Brume.openai";
std::string storeAccount() { return is_dev_build() ? "api-key-devtest" : "api-key"; }

// The stored key passes even without the prefix, so that an empty field in the sheet, which stands
// for that key, can be saved again. Both cases must first satisfy plainKeyText.
bool looksLikeKey(const std::string& text, const std::optional<std::string>& current) {
    if (!plainKeyText(text, 20, 400)) return false;
    return text.rfind(kSecretPrefix, 0) == 0 || (current && text == *current);
}

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// bytes of UTF-8 text have where char is signed.
std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

// A key held in memory only. In a dev build stored() returns it ahead of the secret store and the
// file; elsewhere it has no effect there.
std::optional<std::string>& devKey() {
    static std::optional<std::string> key;
    return key;
}

std::filesystem::path keyFile() { return globals().supportDir / (is_dev_build() ? "openai-key-devtest" : "openai-key"); }

// Empty until a caller assigns a function through the returned reference. openInBrowser tests it
// first, since calling an empty std::function throws.
std::function<bool(const std::string&)>& openPage() {
    static std::function<bool(const std::string&)> open;
    return open;
}

Dict openInBrowser(const std::string& url, const std::string& what) {
    auto& open = openPage();
    if (open && open(url)) {
        Log::w(what + " opened in the browser");
        return Dict{{"ok", true}};
    }
    Log::w(what + " could not be opened: no browser took " + url);
    Dict reply = fail("No web browser opened the page. Copy its address into a browser: " + url);
    reply["url"] = url;
    return reply;
}

std::optional<std::string> stored() {
    if (is_dev_build() && devKey()) return devKey();
    if (auto key = platform::secret_store().get(kStoreService, storeAccount())) return key;
    const auto file = readKeyFile(keyFile());
    if (!file) return std::nullopt;
    const std::string& bytes = *file;
    const Dict json = parse_json(bytes);
    // The file holds either a JSON object with the key under "key" or the bare key. Bare text is
    // trimmed, so a newline at its end does not become part of the key.
    if (json.is_object()) {
        auto it = json.find("key");
        if (it != json.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
    }
    std::string text = trimmed(replaceInvalidUtf8(bytes));
    if (text.empty()) return std::nullopt;
    return text;
}

bool save(const std::string& key) {
    return storeKey(kStoreService, storeAccount(), key, keyFile());
}

void forget() {
    removeKey(kStoreService, storeAccount(), keyFile());
}

Dict status() {
    if (auto key = stored()) return Dict{{"ok", true}, {"key", true}, {"tail", lastFour(*key)}};
    return Dict{{"ok", true}, {"key", false}};
}

// `button` is the index in the list ask() gives the sheet: 0 Save, 1 Cancel, 2 Get a Key. A
// failure with an empty message means that nothing was saved and there is nothing to explain.
Dict keySheetAnswer(int button, const std::string& field) {
    if (button == 2) {
        const Dict opened = openInBrowser(kKeyPage, "OpenAI: key page");
        return opened.value("ok", false) ? fail("") : opened;
    }
    if (button != 0) return fail("");
    const std::optional<std::string> current = stored();
    std::string text = trimmed(field);
    if (text.empty() && current) text = *current;
    if (text.empty()) return fail("");
    // Tested before looksLikeKey so that a pasted ID gets its own explanation. Only this test
    // ignores case; the secret prefix must match exactly.
    if (lower(text).rfind(kKeyIdPrefix, 0) == 0)
        return fail(std::string("This is the key's ID (") + kKeyIdPrefix +
                    "…), not the key. A secret key begins with " + kSecretPrefix +
                    " and OpenAI shows it only once, when it is made: on OpenAI's site under API keys, then Create "
                    "new secret key.");
    if (!looksLikeKey(text, current))
        return fail(std::string("This does not look like an OpenAI API key - one begins with ") + kSecretPrefix + ".");
    if (!save(text)) return fail(kNotSaved);
    Log::w("GPT Image: OpenAI key saved (…" + lastFour(text) + ")");
    return status();
}

// The key read here only words the sheet. keySheetAnswer reads it again, so the key stored at the
// moment of the answer is the one kept. The callback copies `reply`, because the reference may not
// outlive this call.
void ask(Editor& editor, const Reply& reply) {
    const std::optional<std::string> current = stored();
    platform::Alert alert;
    alert.message = current ? "Change your OpenAI key for GPT Image" : "Your OpenAI key for GPT Image";
    alert.informative =
        "GPT Image draws on OpenAI's computers, and OpenAI charges each picture to your account. Make a key on "
        "OpenAI's API keys page (Get a Key… opens it). OpenAI may ask to verify your organisation before GPT Image "
        "works.\n\nThe key stays on this computer, readable only by your account, and goes only to OpenAI.";
    platform::AlertField field;
    field.placeholder = current ? "Paste a new key - or leave empty to keep …" + lastFour(*current)
                                : std::string("Paste your OpenAI key (") + kSecretPrefix + "…)";
    alert.field = field;
    alert.buttons = {{"Save", ""}, {"Cancel", ""}, {"Get a Key…", ""}};
    platform::desktop().show_field_sheet(*editor.window, alert, [reply](int button, std::string text) {
        reply(keySheetAnswer(button, text));
    });
}

}  // namespace talvora::OpenAI
