// The Inbox on the settings page: the routes under /api/inbox through which
// the page lists conversations, reads and answers them, moves them in and
// out of Spam, blocks and deletes them, shows their folders and attachments,
// and changes the Inbox folder; and the `inbox` member of the state document.
#pragma once

#include <memory>

#include "settings/ui_server.h"

namespace ambrel {

class Inbox;

// Mounts every Inbox route on the server. The routes find the Inbox through
// server.inbox() at each request (503 while none is set).
void mountInboxRoutes(UIServer& server);

// What the state document shows of an Inbox: whether it has a folder, the
// unread count, why messages are off, and the three most recent
// conversations that are not spam.
UIInboxSummary inboxSummaryOf(Inbox& inbox);

}  // namespace ambrel
