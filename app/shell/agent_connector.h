// The agent connector in the application: its page calls go to the front editor's page, its files open
// as hand-overs do, and its page commands join the bridge's feature tables. `install` hooks the start
// into launch, which writes the connector's token file; the listener's port is 3927 unless
// $TALVORA_CONNECTOR_PORT names another.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace talvora {

class AppDelegate;
class ConnectorHost;

namespace AgentConnector {

// Every editor window holds a web page of 100 to 200 MB: an assistant that opens picture after picture
// gets a new window only while fewer than this many are open (an empty window is always filled first).
inline constexpr size_t kMaxWindows = 8;
// The answer past that bound.
std::string tooManyWindows();

// The connector's view of the application's editors.
std::unique_ptr<ConnectorHost> editorHost();

// `resources`: the folder holding the connector package.
void install(AppDelegate& delegate, const std::filesystem::path& resources);

}  // namespace AgentConnector

}  // namespace talvora
