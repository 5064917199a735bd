#include "shell/agent_connector.h"

#include <cstdlib>
#include <memory>

#include "shell/app_delegate.h"
#include "shell/bridge.h"
#include "shell/connector/connector.h"
#include "shell/connector/desktop.h"
#include "shell/opening.h"

namespace talvora {

namespace {

class EditorPage : public ConnectorPage {
public:
    explicit EditorPage(std::weak_ptr<Editor> editor) : editor_(std::move(editor)) {}
    void call_async(const std::string& body, const Dict& arguments, std::function<void(PageAnswer)> done) override {
        auto e = editor_.lock();
        if (!e || !e->web) {
            done(PageAnswer{true, Dict(), "the editor window is closed"});
            return;
        }
        e->web->call_async(body, arguments, [done = std::move(done)](platform::ScriptResult r) {
            done(r.ok ? PageAnswer{false, std::move(r.value), ""} : PageAnswer{true, Dict(), std::move(r.error)});
        });
    }

private:
    std::weak_ptr<Editor> editor_;
};

class EditorHost : public ConnectorHost {
public:
    std::shared_ptr<ConnectorPage> front_page() override {
        auto e = AppDelegate::front();
        return e ? std::make_shared<EditorPage>(e) : nullptr;
    }
    std::shared_ptr<ConnectorPage> new_editor_page() override {
        return std::make_shared<EditorPage>(Editor::create(nullptr));
    }
    void open_file(const std::filesystem::path& file) override { Opening::openImageFile(file); }
};

uint16_t configured_port() {
    if (const char* p = std::getenv("TALVORA_CONNECTOR_PORT"); p && *p) {
        char* end = nullptr;
        const long v = std::strtol(p, &end, 10);
        if (end && *end == '\0' && v >= 0 && v <= 65535) return static_cast<uint16_t>(v);
    }
    return ConnectorX::PORT;
}

}  // namespace

namespace AgentConnector {

void install(AppDelegate& delegate, const std::filesystem::path& resources) {
    HandlerTable table;
    for (const auto& [name, handler] : ConnectorX::handlers())
        table[name] = [h = handler](const Dict& args, Reply reply, Editor& editor) { h(args, std::move(reply), &editor); };
    Ext::provide(Ext::ConnectorX, std::move(table));
    delegate.hooks.connectorStart = [resources] {
        // Both live for the rest of the process, as the connector does.
        static EditorHost host;
        static SystemConnectorDesktop desktop(resources);
        ConnectorConfig config;
        config.port = configured_port();
        ConnectorX::start(host, desktop, config);
    };
}

}  // namespace AgentConnector

}  // namespace talvora
