// The FLUX client: "bfl.image" submits one task with the user's key ("x-key"), polls the provider until
// the picture is ready and fetches it; the key (secret store, legacy file, the key sheet), the credits
// query and the dashboard page. Addresses the provider hands back are polled or fetched only when they
// are on its own domains over HTTPS.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>

#include "platform/http.h"
#include "shell/base/reply.h"
#include "shell/bridge.h"
#include "shell/editor.h"

namespace talvora::BFL {

// Settings: the API base, the provider's two domains and its dashboard.
inline constexpr const char* kHost = "https://api.bfl.ai/";
inline constexpr const char* kApiDomain = "bfl.ai";
inline constexpr const char* kDeliveryDomain = "bfl.ml";
inline constexpr const char* kDashboard = "https://dashboard.bfl.ai/";

inline constexpr const char* kNoKey = "There is no Black Forest Labs key yet";
inline constexpr const char* kNotKey = "That does not look like a Black Forest Labs API key";
inline constexpr const char* kNotSaved = "The key could not be saved";
inline constexpr const char* kNoTask = "Black Forest Labs answered without a task";
inline constexpr const char* kNoPicture = "Black Forest Labs answered without a picture";
inline constexpr const char* kNotFetched = "The picture could not be fetched from Black Forest Labs";

// Polling cadence and the limit of one task.
inline constexpr std::chrono::milliseconds kFirstPoll{600};
inline constexpr std::chrono::milliseconds kNextPoll{800};
inline constexpr std::chrono::milliseconds kAfterTransient{1500};
inline constexpr std::chrono::seconds kTaskLimit{360};

const std::set<std::string>& models();
const std::set<std::string>& fields();

// The command table ("bfl.*").
HandlerTable handlers();

// Key.
std::optional<std::string>& devKey();
std::filesystem::path keyFile();
std::optional<std::string> stored();
bool save(const std::string& key);
void forget();
Dict status();
void ask(Editor& editor, const Reply& reply);
// What the sheet's buttons do: 0 "Save", 1 "Cancel", 2 "Get a Key…"; `text` is the field's text.
Dict keySheetAnswer(int button, const std::string& text);
Dict page(const std::optional<std::string>& name);
void credits(const Dict& args, const Reply& reply);

// Requests.
void image(const Dict& args, const Reply& reply);
std::string base(const Dict& args);
platform::HttpRequest request(const std::string& url, const std::optional<std::string>& key, const Dict* body);
Dict errorReply(const Dict& json, long status);
bool trusted(const std::string& url, const Dict& args);
// Marks the live task `id` (every live task without one) as stopped.
void stop(const std::optional<std::string>& id);
// Number of live tasks (tests).
size_t live();

}  // namespace talvora::BFL
