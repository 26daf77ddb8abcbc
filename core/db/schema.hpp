#pragma once
// The schema: the migration ladder to version 18, the repairs run on every open, and the one-off
// move of folder file lists out of message payloads (the fill of the messages' task ids is in
// message_tasks.hpp).

#include <functional>
#include <string_view>

#include "core/base/error.hpp"
#include "core/db/sqlite.hpp"

namespace vantorile::core {

class Database;

inline constexpr int kSchemaVersion = 18;

// Brings the file to kSchemaVersion, runs the repairs, then the backfill. Each ladder step runs in
// its own transaction together with the bump of `user_version` to the step's number plus one, so
// an interrupted ladder resumes at the step that did not finish. `step_hook` (tests) runs inside
// each step's transaction after its statements.
[[nodiscard]] VoidResult run_migrations(const Database& db, const std::function<VoidResult(int step)>& step_hook = {});

[[nodiscard]] Result<bool> table_exists(SqlConnection& conn, std::string_view table);
// Adds the column when the table lacks it, with a warning: a finished ladder had made it, so
// something lost it. Names come from constant lists only (they are formatted into the SQL);
// anything but [a-z0-9_] is refused.
[[nodiscard]] VoidResult ensure_column(SqlConnection& conn, std::string_view table, std::string_view column,
                                       std::string_view declaration);
// The same without the warning, for the step that brings the column in.
[[nodiscard]] VoidResult add_missing_column(SqlConnection& conn, std::string_view table, std::string_view column,
                                            std::string_view declaration);

[[nodiscard]] VoidResult backfill_folder_manifest_split(const Database& db);

}  // namespace vantorile::core
