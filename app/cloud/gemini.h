// The Google key of the Gemini image model and of Gemini text requests, with the service it belongs to
// ("gemini": the Gemini API, key in a header; "express": Vertex AI express mode, key in the query), and
// the picture requests ("nb.run") with their retries and fallbacks, text requests, and the spend of the
// sibling application on the same key with the billing pages.
//
// The key record {"service", "key"} lives in the secret store; a legacy "gemini-key" file is read while
// the store is empty and removed by the next save or forget. Nothing shows, logs or sends more of a
// key than its last four characters.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "platform/http.h"
#include "shell/base/reply.h"
#include "shell/editor.h"

namespace talvora::Gemini {

// Request bases by service; an attempt appends the model and ":generateContent".
inline constexpr const char* kGeminiHost = "https://generativelanguage.googleapis.com/v1beta/models/";
inline constexpr const char* kExpressHost = "https://aiplatform.googleapis.com/v1/publishers/google/models/";
inline constexpr const char* kExpressPath = "v1/publishers/google/models/";
// Key pages by service.
inline constexpr const char* kGeminiKeyPage = "https://aistudio.google.com/apikey";
inline constexpr const char* kExpressKeyPage = "https://console.cloud.google.com/expressmode";
// The four characters with which the provider's API keys begin.
inline constexpr const char* kKeyPrefix = "AIza";

inline constexpr const char* kNoKey = "There is no Google key yet";
inline constexpr const char* kNotKey = "That does not look like an API key";
inline constexpr const char* kNotSaved = "The key could not be saved";

struct Key {
    std::string key, service;
};

// The base address of a service, or nothing for a service without one.
std::optional<std::string> host(const std::string& service);
bool validService(const std::string& service);

// Test overrides of developer builds.
std::optional<std::string>& devKey();
std::string& devService();
std::filesystem::path keyFile();

std::optional<Key> stored();
std::string kid(const std::string& key);
Dict status();
bool save(const std::string& key, const std::string& service);
void forget();

// The key sheet; `keySheetAnswer` is what its buttons do: 0 "Save", 1 "Cancel", 2 "Get a Key…", with the
// service chosen in the sheet and the field's text.
void ask(Editor& editor, const Reply& reply);
Dict keySheetAnswer(int button, const std::string& service, const std::string& text);
// "nb.service".
Dict switchService(const Dict& args);

// "nb.run" and "nb.cancel".
void run(const Dict& args, const Reply& reply);
void cancel();
// Number of registered requests (tests).
size_t running();

// The token usage that the page receives.
Dict usage(const Dict& metadata);
// The wait a busy server asks for, from "Retry-After" (seconds or an HTTP date) or the error's details.
std::optional<double> retryAfter(const platform::HttpResponse& response, const Dict& error);

// Idle time-outs of an attempt (for "4K" pictures and for the rest) and the limit of a whole transfer;
// tests shorten them.
struct Timeouts {
    std::chrono::seconds big{240}, normal{150}, transfer{600};
};
Timeouts& timeouts();

// What the sibling application spent on Google pictures with the same key after `since` (milliseconds
// since 1970), read from its folder; 0 whenever anything is missing.
double others(double since);
// The sibling application's folder ("ZANDREL" in the data home).
std::filesystem::path siblingDir();
// Opens the billing or spend page of the key's service (of `service` without a key).
Dict openBilling(const std::optional<std::string>& page, const std::optional<std::string>& service);
// The billing pages by "<service>:<page>"; settings.
const std::map<std::string, std::string>& billingPages();

// Defines the "nb." commands of the bridge.
void install();

}  // namespace talvora::Gemini

namespace talvora::GeminiText {

// "aix.gemini.text": one prompt with a system prompt to the service of the stored Google key.
void run(const Dict& args, const Reply& reply);

}  // namespace talvora::GeminiText
