// The connector's page commands and the application's one connector.
#include <memory>

#include "platform/main_queue.h"
#include "shell/base/log.h"
#include "shell/connector/connector.h"
#include "shell/connector/token.h"

namespace talvora::ConnectorX {

namespace {

std::mutex g_mutex;
Connector* g_connector = nullptr;
ConnectorDesktop* g_desktop = nullptr;
std::string g_failure;  // why the application's connector does not listen

const char* const kOff = "Assistants cannot use TALVORA: its connector is off because ";

ConnectorDesktop* desktop() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_desktop;
}

void install_package(const Dict&, ConnectorReply reply, void*) {
    ConnectorDesktop* d = desktop();
    const std::optional<std::filesystem::path> package = d ? d->package() : std::nullopt;
    if (!package) {
        reply(fail("The connector is not in this copy of TALVORA"));
        return;
    }
    platform::main_queue().post([d, path = *package, reply] {
        if (!d->has_assistant()) {
            // No assistant application to hand it to: show the package so that it can be added by hand.
            d->reveal(path);
            reply(Dict{{"ok", true}, {"claude", false}, {"path", path.string()}});
            return;
        }
        d->open_with_assistant(path, [reply, path](std::optional<std::string> error) {
            if (error) {
                reply(fail("Claude could not open it: " + *error));
                return;
            }
            reply(Dict{{"ok", true}, {"claude", true}, {"path", path.string()}});
        });
    });
}

void info(const Dict&, ConnectorReply reply, void*) {
    Connector* c = current();
    Dict d{{"ok", true}, {"port", c ? c->port() : PORT}, {"listening", c != nullptr && c->listening()}};
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!g_failure.empty()) d["error"] = g_failure;
    }
    reply(d);
}

std::optional<std::string> failed(std::string sentence) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_failure = sentence;
    return sentence;
}

}  // namespace

std::optional<std::string> start(ConnectorHost& host, ConnectorDesktop& desktop, ConnectorConfig config) {
    static Connector* running = nullptr;
    if (running) return std::nullopt;
    if (config.token.empty()) {
        const std::optional<std::string> token = connector::new_token();
        const std::filesystem::path file = connector::token_file();
        const std::optional<std::string> error =
            token ? connector::write_token(file, *token) : std::optional<std::string>("no random bytes");
        if (error) {
            Log::w("connector: could not write its token to " + file.string() + " (" + *error + ") - without it");
            install(nullptr, &desktop);
            return failed(kOff + ("its token could not be written to " + file.string() + " (" + *error +
                                  "). Make that folder yours and private, then restart TALVORA."));
        }
        config.token = *token;
        config.token_file = file;
    }
    auto connector = std::make_unique<Connector>(host, config);
    if (!connector->start()) {
        install(nullptr, &desktop);
        return failed(kOff + connector->failure() + ". Another program may hold the port: quit it, then restart TALVORA.");
    }
    running = connector.release();  // lives for the rest of the process
    install(running, &desktop);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_failure.clear();
    }
    return std::nullopt;
}

void install(Connector* connector, ConnectorDesktop* desktop) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_connector = connector;
    g_desktop = desktop;
}

Connector* current() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_connector;
}

const std::map<std::string, ConnectorHandler>& handlers() {
    static const std::map<std::string, ConnectorHandler> table = {
        {"connector.install", install_package},
        {"connector.info", info},
    };
    return table;
}

}  // namespace talvora::ConnectorX
