// The OpenAI client: the user's key (secret store, legacy key file, the key sheet), picture generation
// and editing ("images/generations", "images/edits") and text ("chat/completions"), each with the
// model fallback loop.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/base/reply.h"
#include "shell/editor.h"

namespace talvora::OpenAI {

// Settings: the provider's API root, its key page and its key prefixes.
inline constexpr const char* kHost = "https://api.openai.com/v1/";
inline constexpr const char* kKeyPage = "https://platform.openai.com/api-keys";
inline constexpr const char* kSecretPrefix = "sk-";
inline constexpr const char* kKeyIdPrefix = "key_";

inline constexpr const char* kNoKey = "There is no OpenAI key yet";
inline constexpr const char* kNotSaved = "The key could not be saved";

// The in-memory test key of developer builds.
std::optional<std::string>& devKey();
// The legacy key file in the support folder.
std::filesystem::path keyFile();
// Opens an address in the desktop's browser; false when no browser took it (set by the program; tests record).
std::function<bool(const std::string&)>& openPage();
// Opens `url` in the browser. The reply is {"ok": true}, or, when no browser took it, a failure whose sentence
// gives the address to copy, with the address itself as "url" for the page's copy button.
Dict openInBrowser(const std::string& url, const std::string& what);

std::optional<std::string> stored();
bool save(const std::string& key);
void forget();
Dict status();

// The key sheet on the editor's window; replies when it closes.
void ask(Editor& editor, const Reply& reply);
// What the sheet's buttons do: 0 "Save", 1 "Cancel", 2 "Get a Key…"; `text` is the field's text.
Dict keySheetAnswer(int button, const std::string& text);

// "aix.openai.image".
void image(const Dict& args, const Reply& reply);

// "aix.openai.text": one prompt with a system prompt to chat completions.
void text(const Dict& args, const Reply& reply);

// The provider's error answers.
Dict errorReply(const Dict& json, long status);
bool modelGone(const Dict& json, long status);
std::optional<std::string> refusedParam(const Dict& json, long status, const std::vector<std::string>& candidates);

}  // namespace talvora::OpenAI
