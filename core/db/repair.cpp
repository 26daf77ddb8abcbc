/*
 * Rewrites unfinished statuses of file messages to 'interrupted' or 'expired', and gathers table
 * counts for the log when a message listing is empty. The two repair methods of Database borrow a
 * pooled connection, choose a list of fixed UPDATE texts and hand it to run_repair_statements,
 * which spares the ids to keep and sums the changed rows. The diagnostic works on its caller's
 * connection and turns a failed count into -1 instead of an error.
 */
#include "core/db/repair.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/base/log.hpp"
#include "core/db/database.hpp"

namespace vantorile::core {

namespace {

// Each of these UPDATE texts must end inside its WHERE clause, without a semicolon, because
// keep_clause may append one more AND condition.
constexpr std::string_view kSendingToInterrupted =
    "UPDATE messages SET status = 'interrupted' WHERE status = 'sending' AND type = 'file'";
constexpr std::string_view kOutgoingOfferToInterrupted =
    "UPDATE messages SET status = 'interrupted' WHERE status = 'pending_accept' AND type = 'file' AND direction = "
    "'outgoing'";
constexpr std::string_view kOutgoingOfferToInterruptedInSession =
    "UPDATE messages SET status = 'interrupted' WHERE status = 'pending_accept' AND type = 'file' AND direction = "
    "'outgoing' AND session_id = ?1";
constexpr std::string_view kIncomingOfferToExpired =
    "UPDATE messages SET status = 'expired' WHERE status IN ('received', 'pending_accept') AND type = 'file' AND "
    "direction = 'incoming'";
constexpr std::string_view kIncomingOfferToExpiredInSession =
    "UPDATE messages SET status = 'expired' WHERE status IN ('received', 'pending_accept') AND type = 'file' AND "
    "direction = 'incoming' AND session_id = ?1";

std::int64_t count_or_minus_one(SqlConnection& conn, std::string_view sql, std::optional<std::string_view> arg = {}) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return -1;
  if (arg) stmt->bind_all(*arg);
  auto n = stmt->query_optional([](const SqlRow& row) { return row.i64(0); });
  // The outer result fails with the statement, the inner optional is empty when no row came. Both
  // become -1, so 0 stays a real count.
  if (!n || !*n) return -1;
  return **n;
}

}  // namespace

namespace {

// The kept ids travel as one JSON array bound to the last parameter.
std::string keep_clause(int param) { return fmt::format(" AND id NOT IN (SELECT value FROM json_each(?{}))", param); }

std::string ids_json(std::span<const std::string> ids) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& id : ids) list.push_back(id);
  // The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
  // throw.
  return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Runs each statement on its own (a failure keeps what the earlier ones changed), with the kept
// ids excluded when there are any.
Result<std::uint64_t> run_repair_statements(SqlConnection& conn, std::initializer_list<std::string_view> statements,
                                            std::optional<std::string_view> session_id,
                                            std::span<const std::string> keep_message_ids) {
  // An empty string means that nothing is to be kept. It cannot be taken for a list, since even an
  // empty JSON array dumps as "[]".
  const std::string keep = keep_message_ids.empty() ? std::string() : ids_json(keep_message_ids);
  std::uint64_t total = 0;
  for (std::string_view sql : statements) {
    Result<std::int64_t> changed = 0;
    if (keep.empty()) {
      changed = session_id ? conn.execute(sql, *session_id) : conn.execute(sql);
    } else {
      // The number follows the bind order: with a session the id is ?1 and the list ?2, without
      // one the list is ?1.
      const std::string with_keep = fmt::format("{}{}", sql, keep_clause(session_id ? 2 : 1));
      changed = session_id ? conn.execute(with_keep, *session_id, keep) : conn.execute(with_keep, keep);
    }
    // The error replaces the running total, so a caller must not read it as "nothing was changed".
    if (!changed) return fail(changed.error());
    total += static_cast<std::uint64_t>(*changed);
  }
  return total;
}

}  // namespace

Result<std::uint64_t> Database::repair_file_messages_at_startup(std::span<const std::string> keep_message_ids) const {
  auto conn = get_conn();
  if (!conn) return fail(conn.error());
  // Only this method touches 'sending' rows. Run while a transfer is active, it would mark that
  // message interrupted unless its id is in keep_message_ids.
  return run_repair_statements(**conn, {kSendingToInterrupted, kOutgoingOfferToInterrupted, kIncomingOfferToExpired},
                               std::nullopt, keep_message_ids);
}

Result<std::uint64_t> Database::expire_stale_file_messages(std::optional<std::string_view> session_id,
                                                           std::span<const std::string> keep_message_ids) const {
  auto conn = get_conn();
  if (!conn) return fail(conn.error());
  // Without a session the repair covers all conversations. An empty id that is present still
  // counts as a session and is matched as such.
  if (session_id) {
    return run_repair_statements(**conn, {kOutgoingOfferToInterruptedInSession, kIncomingOfferToExpiredInSession},
                                 session_id, keep_message_ids);
  }
  return run_repair_statements(**conn, {kOutgoingOfferToInterrupted, kIncomingOfferToExpired}, std::nullopt,
                               keep_message_ids);
}

EmptyChatDiagnostic gather_empty_chat_diagnostic(SqlConnection& conn, std::string_view queried_peer_device_id) {
  EmptyChatDiagnostic d;
  d.total_messages = count_or_minus_one(conn, "SELECT COUNT(*) FROM messages");
  d.total_sessions = count_or_minus_one(conn, "SELECT COUNT(*) FROM sessions");
  d.session_exists_for_peer =
      count_or_minus_one(conn, "SELECT COUNT(*) FROM sessions WHERE peer_device_id = ?1", queried_peer_device_id);
  auto ids =
      conn.query_list("SELECT DISTINCT peer_device_id FROM sessions", [](const SqlRow& row) { return row.text(0); });
  // A total_sessions above zero beside an empty list points to a failed read, not to a lack of
  // peers.
  if (ids) d.known_peer_device_ids = std::move(*ids);
  // The left join leaves s.id NULL where a message's session row is gone. Such messages count in
  // total_messages but cannot be traced to a peer.
  d.orphan_messages_no_session = count_or_minus_one(
      conn, "SELECT COUNT(*) FROM messages m LEFT JOIN sessions s ON m.session_id = s.id WHERE s.id IS NULL");
  return d;
}

void log_empty_chat_diagnostic(SqlConnection& conn, std::string_view queried_peer_device_id) {
  const EmptyChatDiagnostic d = gather_empty_chat_diagnostic(conn, queried_peer_device_id);
  // The ids in their debug form: quoted and escaped, between square brackets.
  db_log()->warn(
      "list_messages_by_device returned empty — DB state dump diag_tag=EMPTY_CHAT_DIAG queried_peer_device_id={} "
      "total_messages={} total_sessions={} session_exists_for_peer={} orphan_messages_no_session={} "
      "known_peer_device_ids={}",
      queried_peer_device_id, d.total_messages, d.total_sessions, d.session_exists_for_peer,
      d.orphan_messages_no_session, d.known_peer_device_ids);
}

}  // namespace vantorile::core
