// The agent connector in the application: its page calls go to the front editor's page, its files open
// as hand-overs do, and its page commands join the bridge's feature tables. `install` hooks the start
// into launch, which writes the connector's token file; the listener's port is 3927 unless
// $TALVORA_CONNECTOR_PORT names another.
#pragma once

#include <filesystem>

namespace talvora {

class AppDelegate;

namespace AgentConnector {

// `resources`: the folder holding the connector package.
void install(AppDelegate& delegate, const std::filesystem::path& resources);

}  // namespace AgentConnector

}  // namespace talvora
