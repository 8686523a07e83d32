// GET and POST /api/snippet on the settings page: the chat widget's and the
// sign-in button's tags in the public folder's pages.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace ambrel {

class UIServer;
class Folder;

// Mounts the two routes over the folder the node serves. `nodeID` gives the
// node's ID ("" before registration, when the chat snippet is unavailable).
void mountSnippetRoutes(UIServer& server, std::shared_ptr<Folder> folder, std::string serverURL,
                        std::function<std::string()> nodeID);

}  // namespace ambrel
