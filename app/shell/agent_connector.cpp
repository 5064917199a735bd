#include "shell/agent_connector.h"

#include <chrono>
#include <cstdlib>
#include <memory>

#include "platform/desktop.h"
#include "platform/main_queue.h"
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
    void open_file(const std::filesystem::path& file,
                   std::function<void(std::optional<std::string>)> done) override {
        if (!Editor::emptyOne(nullptr) && Editor::all().size() >= AgentConnector::kMaxWindows) {
            done(AgentConnector::tooManyWindows());
            return;
        }
        Opening::openFiles({file}, nullptr, [done = std::move(done)](const std::vector<std::string>& failures) {
            if (failures.empty()) {
                done(std::nullopt);
                return;
            }
            Opening::tell(failures);
            done(failures.front());
        });
    }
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

std::string tooManyWindows() {
    return std::to_string(kMaxWindows) +
           " windows are open already, as many as an assistant may fill; close one, then open the picture again";
}

std::unique_ptr<ConnectorHost> editorHost() { return std::make_unique<EditorHost>(); }

void install(AppDelegate& delegate, const std::filesystem::path& resources) {
    HandlerTable table;
    for (const auto& [name, handler] : ConnectorX::handlers())
        table[name] = [h = handler](const Dict& args, Reply reply, Editor& editor) { h(args, std::move(reply), &editor); };
    Ext::provide(Ext::ConnectorX, std::move(table));
    delegate.hooks.connectorStart = [resources] {
        // Both live for the rest of the process, as the connector does.
        static const std::unique_ptr<ConnectorHost> host = editorHost();
        static SystemConnectorDesktop desktop(resources);
        ConnectorConfig config;
        config.port = configured_port();
        if (const auto failure = ConnectorX::start(*host, desktop, config)) {
            // Said in the window, not only in the log: once the first editor is up (it opens 1.2 s after
            // launch), on its window.
            platform::main_queue().post_after(std::chrono::milliseconds(1500), [sentence = *failure] {
                platform::Alert alert;
                alert.message = "The connector for assistants is off";
                alert.informative = sentence;
                alert.buttons = {{"OK", ""}};
                if (auto front = AppDelegate::front())
                    platform::desktop().show_sheet(*front->window, alert, [](int) {});
                else
                    platform::desktop().show_alert(alert);
            });
        }
    };
}

}  // namespace AgentConnector

}  // namespace talvora
