// The loaders' access to the lists of servers, groups and items: objects read from a project file
// or a clipboard record go in without the calls of a user's edit (the hint that follows the load
// covers them).
#pragma once

#include <memory>

#include "client/engine/engine.h"

namespace vistel {

struct ProjectFileAccess {
    static void PushItem(CVGroup* group, std::unique_ptr<CVItem> item) {
        group->items_.push_front(std::move(item));
    }
    static void PushGroup(CVServer* server, std::unique_ptr<CVGroup> group) {
        group->server = server;
        server->groups_.push_front(std::move(group));
    }
    static void PushServer(CVDocument* doc, std::unique_ptr<CVServer> server) {
        doc->servers_.push_front(std::move(server));
    }
};

}  // namespace vistel
