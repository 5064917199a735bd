#include "shell/bridge.h"

#include <array>
#include <cstdio>
#include <memory>

#include "platform/main_queue.h"
#include "shell/base/globals.h"
#include "shell/base/text.h"

namespace talvora {

namespace Bridge {

namespace {

std::map<std::string, Command>& defined() {
    static std::map<std::string, Command> commands;
    return commands;
}

}  // namespace

const std::vector<Slot>& builtinOrder() {
    static const std::vector<Slot> order = {
        {"job", false},          {"ready", false},          {"log", false},
        {"about", false},        {"tab.cycle", false},      {"prefs.load", false},
        {"prefs.save", false},   {"lib.load", false},       {"lib.save", false},
        {"sync.push", false},    {"sync.pull", false},      {"fonts", false},
        {"doc.state", false},    {"apply", false},          {"apply.word", false},
        {"project.save", false}, {"save", false},           {"save.where", false},
        {"save.pickDir", false},   {"save.psd", false},       {"save.layers", false},
        {"open", false},         {"open.data", false},      {"paste", false},
        {"copy", false},         {"menu.set", false},       {"clipboard.text", false},
        {"subject", false},      {"ai.prepare", false},     {"ai.has", false},
        {"ai.download", false},  {"ai.cancel", false},      {"ai.where", false},
        {"gen.status", false},   {"gen.prepare", false},    {"gen.where", false},
        {"gen.warm", false},     {"faces", false},          {"gen.run", false},
        {"sn.start", false},     {"sn.stop", false},        {"sn.folder", false},
        {"window.fullscreen", false}, {"nb.status", false}, {"nb.key", false},
        {"nb.forget", false},    {"nb.service", false},     {"nb.run", false},
        {"nb.cancel", false},    {"nb.clip", false},        {"nb.others", false},
        {"nb.spend", false},     {"nb.billing", false},     {"nb.devsave", true},
        {"nb.devkey", true},
        {"classify", false},     {"anatomy", false},        {"recent.list", false},
        {"recent.open", false},  {"recent.clear", false},   {"gen.free", false},
        {"gen.cancel", false},   {"gen.translate", false},  {"dev.write", true},
        {"dev.snap", true},      {"color.pick", false},     {"job.clear", false},
        {"close", false},        {"window.close", false},   {"close.all", false},
    };
    return order;
}

void define(const std::string& name, Command command) { defined()[name] = std::move(command); }

void undefine(const std::string& name) { defined().erase(name); }

std::vector<std::string> definedNames() {
    std::vector<std::string> names;
    for (const auto& [name, command] : defined()) names.push_back(name);
    return names;
}

Dict answeredCommands() {
    Dict builtin = Dict::array(), tables = Dict::array();
    for (const Slot& slot : builtinOrder())
        if (defined().count(slot.name)) builtin.push_back(Dict{{"name", slot.name}, {"dev", slot.devOnly}});
    for (const auto& [name, handler] : Ext::all()) tables.push_back(name);
    return Dict{{"builtin", builtin}, {"tables", tables}};
}

Reply makeReply(std::function<void(std::string)> platformReply) {
    auto handler = std::make_shared<std::function<void(std::string)>>(std::move(platformReply));
    return [handler](const Dict& d) {
        std::string text = toJSON(d);
        platform::main_queue().post([handler, text = std::move(text)] { (*handler)(text); });
    };
}

void dispatch(Editor& editor, const std::optional<std::string>& body,
              std::function<void(std::string)> platformReply) {
    const Reply reply = makeReply(std::move(platformReply));
    if (body && json_too_deep(*body)) return reply(fail(kJsonTooDeep));
    const Dict args = body ? parse_json(*body) : Dict(Dict::value_t::discarded);
    if (!args.is_object() || !args.contains("cmd") || !args["cmd"].is_string()) return reply(fail(kMalformed));
    const std::string cmd = args["cmd"].get<std::string>();
    const bool dev = is_dev_build();
    for (const Slot& slot : builtinOrder()) {
        if (cmd != slot.name || (slot.devOnly && !dev)) continue;
        auto it = defined().find(slot.name);
        if (it == defined().end()) break;  // named but not built: the tables may still serve it
        return it->second(editor, args, reply);
    }
    const HandlerTable& table = Ext::all();
    if (auto it = table.find(cmd); it != table.end()) return it->second(args, reply, editor);
    reply(fail("unknown request " + cmd));
}

}  // namespace Bridge

namespace Ext {

namespace {

struct State {
    std::array<HandlerTable, kTables> provided;
    std::unique_ptr<HandlerTable> merged;
};

State& state() {
    static State s;
    return s;
}

}  // namespace

void provide(Table which, HandlerTable table) {
    state().provided[which] = std::move(table);
    state().merged.reset();
}

void add(Table which, const HandlerTable& table) {
    for (const auto& [name, h] : table) state().provided[which][name] = h;
    state().merged.reset();
}

const HandlerTable& all() {
    State& s = state();
    if (!s.merged) {
        auto merged = std::make_unique<HandlerTable>();
        for (const HandlerTable& t : s.provided)
            for (const auto& [name, h] : t) merged->emplace(name, h);  // emplace keeps the earlier entry
        s.merged = std::move(merged);
    }
    return *s.merged;
}

void reset() {
    state().merged.reset();
    for (auto& t : state().provided) t.clear();
}

}  // namespace Ext

// ---- calls into the page

void Editor::web_view_did_receive(std::optional<std::string> body, std::function<void(std::string)> reply) {
    Bridge::dispatch(*this, body, std::move(reply));
}

void Editor::js(const std::string& script) {
    if (web) web->evaluate(script);
}

void Editor::say(const Dict& status) {
    if (!jobServed) return;
    js("Yusk.opening && Yusk.opening(" + toJSON(status) + ")");
}

void Editor::event(const Dict& ev) {
    std::string text = toJSON(ev);
    std::weak_ptr<Editor> weak = weak_from_this();
    platform::main_queue().post([weak, text = std::move(text)] {
        if (auto e = weak.lock()) e->js("Yusk.GEN && Yusk.GEN.onEvent(" + text + ")");
    });
}

std::string Editor::blob(std::string bytes, std::string type) {
    const std::string id = newUUID();
    blobs.emplace(id, std::make_pair(std::move(bytes), std::move(type)));
    return "drelm://app/tmp/" + id;
}

}  // namespace talvora
