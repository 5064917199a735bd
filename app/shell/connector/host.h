// What the connector needs of the application, as narrow interfaces the application implements.
//
// `ConnectorHost` reaches the editors: the front editor's page, a new empty editor, and opening a file
// the way files handed over by other programs open. Every member is called on the main thread only, and
// `ConnectorPage::call_async` calls `done` on the main thread, exactly once (also when the page goes away:
// then as a failure). `ConnectorDesktop` hands the connector package to the desktop assistant.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/base/reply.h"

namespace talvora {

// The outcome of one asynchronous script in a page: the value the script resolved to, or the failure
// (the script threw, the page is not loaded, the web view reported an error) with its description.
struct PageAnswer {
    bool failed = false;
    Dict value;         // when not failed; any JSON value
    std::string error;  // when failed
};

class ConnectorPage {
public:
    virtual ~ConnectorPage() = default;
    // Runs `body` as the body of an asynchronous function in the page's own content world and main frame,
    // with each member of `arguments` bound to a parameter of that name, and reports what it resolves to.
    virtual void call_async(const std::string& body, const Dict& arguments, std::function<void(PageAnswer)> done) = 0;
};

class ConnectorHost {
public:
    virtual ~ConnectorHost() = default;
    // The page of the front editor; null when no editor is open.
    virtual std::shared_ptr<ConnectorPage> front_page() = 0;
    // Opens a new editor window without a job and gives its page (which may not have loaded yet).
    virtual std::shared_ptr<ConnectorPage> new_editor_page() = 0;
    // Opens a picture file as a file handed over by another program is opened; `done` gets the failure's
    // sentence when it cannot be opened, or nothing once it is open (on the main thread, once).
    virtual void open_file(const std::filesystem::path& file,
                           std::function<void(std::optional<std::string> failure)> done) = 0;
};

class ConnectorDesktop {
public:
    virtual ~ConnectorDesktop() = default;
    // The connector package shipped with the application, when this copy has one.
    virtual std::optional<std::filesystem::path> package() = 0;
    // Whether the desktop assistant application is installed.
    virtual bool has_assistant() = 0;
    // Opens the package with the assistant; `done` gets the failure's description, or nothing.
    virtual void open_with_assistant(const std::filesystem::path& package,
                                     std::function<void(std::optional<std::string> error)> done) = 0;
    // Shows the package in the file manager.
    virtual void reveal(const std::filesystem::path& package) = 0;
};

}  // namespace talvora
