// The page bridge: decodes each "yusk" message, runs the command it names and sends exactly one reply.
//
// Dispatch order: the built-in commands in the fixed order of `builtinOrder()` (developer-only ones
// only in a development build), then the merged feature table `Ext::all()`, then the failure
// "unknown request <name>". A built-in command exists once some feature has `define`d it; until then
// its name falls through like any other. Replies are serialised with `toJSON` ("{}" when that fails)
// and always delivered on the main queue, after any main-queue work queued before the reply.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "shell/base/reply.h"
#include "shell/editor.h"

namespace talvora {

// A command of a feature table: arguments, reply function (callable once, from any thread), editor.
using Handler = std::function<void(const Dict& args, Reply reply, Editor& editor)>;
using HandlerTable = std::map<std::string, Handler>;

// A built-in command: runs on the main thread with its editor.
using Command = std::function<void(Editor& editor, const Dict& args, const Reply& reply)>;

namespace Bridge {

inline constexpr const char* kMalformed = "The page sent a request that is not a JSON object with a command name.";

struct Slot {
    const char* name;
    bool devOnly;
};
// The built-in command names in dispatch order.
const std::vector<Slot>& builtinOrder();
// Fills the slot `name` (which must be in `builtinOrder()`); a later definition replaces an earlier one.
void define(const std::string& name, Command command);
void undefine(const std::string& name);
// The names of the filled slots (tests put the set back between cases).
std::vector<std::string> definedNames();

// Every command a page can be answered: {"builtin": [{"name", "dev"}] for the filled slots in dispatch
// order, "tables": the merged feature tables' names}.
Dict answeredCommands();

// Decodes and runs one message of `editor`'s page; `platformReply` gets the reply text.
void dispatch(Editor& editor, const std::optional<std::string>& body,
              std::function<void(std::string)> platformReply);

// The reply function around the platform's reply handler: serialises on the calling thread, delivers
// on the main queue.
Reply makeReply(std::function<void(std::string)> platformReply);

}  // namespace Bridge

namespace Ext {

// The feature tables, in merge order.
enum Table { FileX, ColorX, SelectX, TypeX, AIX, BFL, CVX, ConnectorX, KeyboardX, VisionX, MicX, kTables };

// Hands a feature's table to the bridge; must happen before the first lookup.
void provide(Table which, HandlerTable table);
// Adds commands to a feature's table (a feature built from several parts); a name given again replaces
// the earlier handler.
void add(Table which, const HandlerTable& table);
// The merged table, built on first use: for a name in several tables the earliest table wins.
const HandlerTable& all();
// Forgets the merged table and the provided ones (tests).
void reset();

}  // namespace Ext

}  // namespace talvora
