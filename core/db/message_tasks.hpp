#pragma once
// Finding messages by the task id their payload names. The id is kept in the `task_id` column
// beside the encrypted payload, so a look-up reads the task's own rows on an index instead of
// decrypting every message.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/db/messages.hpp"

namespace vantorile::core {

class Database;

// The payload's top-level `task_id` text; none for a payload that is not a JSON object or has no
// text there.
std::optional<std::string> payload_task_id(std::string_view payload);

// The messages whose payload names the task (ASCII letter case aside), in every conversation,
// oldest first. An empty task id names no message.
[[nodiscard]] Result<std::vector<MessageRecord>> find_messages_by_task_id(const Database& db, std::string_view task_id);
// Some stored message names the task; nothing is decrypted.
[[nodiscard]] Result<bool> has_message_for_task(const Database& db, std::string_view task_id);

// Fills the column for messages stored before it existed: every message but the text ones whose
// column is empty is decoded once, then the flag `message_task_ids_done` keeps later opens from
// doing it again (no flag while there is no such message).
[[nodiscard]] VoidResult backfill_message_task_ids(const Database& db);

}  // namespace vantorile::core
