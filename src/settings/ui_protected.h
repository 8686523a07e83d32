// The settings page's routes for the protected folders and the visitors
// signed in to them: read and save the folder list, pick a folder, list the
// signed-in visitors and sign them out. The objects are taken from the
// server at each request, so the routes may be mounted before they are set.
#pragma once

namespace ambrel {

class UIServer;

void mountProtectedRoutes(UIServer& server);

}  // namespace ambrel
