#pragma once
// The identifiers this device makes for what it sends: every envelope gets "msg_" and a random
// UUID (40 characters), every transfer (a file, a folder, each file of a folder) "task_" and a
// random UUID (41 characters). Ids received from peers are opaque text and are never checked.

#include <string>

#include "core/base/uuid.hpp"

namespace vantorile::core {

inline std::string new_message_id() { return "msg_" + new_uuid_string(); }
inline std::string new_task_id() { return "task_" + new_uuid_string(); }

}  // namespace vantorile::core
