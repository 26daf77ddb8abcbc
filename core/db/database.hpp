#pragma once
// The store handle: the pool of connections to vantorile.db and the optional payload key.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/db/payload_crypto.hpp"
#include "core/db/pooled_connection.hpp"
// Row records of the device, trust, conversation and favorite statements.
#include "core/base/error.hpp"
#include "core/db/conversations.hpp"
#include "core/db/devices.hpp"
#include "core/db/favorites.hpp"
#include "core/db/sqlite.hpp"
#include "core/db/trusted_devices.hpp"
#include "core/wire/device_info.hpp"
#include "core/wire/message_status.hpp"

// Row records of the message, transfer-intent and folder-manifest statements.
#include "core/db/messages.hpp"
#include "core/db/transfer_intents.hpp"

namespace vantorile::core {

// Knobs for tests; the defaults are the product's settings.
struct DatabaseOptions {
  PoolOptions pool;
  // Called inside the transaction of each migration step, after the step's statements and its
  // version bump; an error fails the step as a failing statement would.
  std::function<VoidResult(int step)> migration_step_hook;
};

// One per process, shared by every thread. Every store operation is a method that takes one
// pooled connection with get_conn() for its whole duration and returns Result<T> whose error is
// the kind Database. The methods are synchronous and block on SQLite (and on the pool when all
// connections are lent out); callers on the asynchronous runtime must not call them on an I/O
// thread but wrap each call in run_blocking, which moves it to the blocking-work pool.
class Database {
 public:
  // Creates the parent folders (the last one owner-only), checks the file for damage, builds the
  // pool and migrates the schema; the file, -wal and -shm end owner-only. A damaged file fails at
  // once with "store damaged: ..." and is copied aside first (see store_check.hpp).
  [[nodiscard]] static Result<Database> open(const std::filesystem::path& path, std::optional<PayloadKey> payload_key,
                                             const DatabaseOptions& options = {});
  [[nodiscard]] static Result<Database> open_with_key(const std::filesystem::path& path, const PayloadKey& payload_key);

  [[nodiscard]] Result<PooledConnection> get_conn() const;
  const std::optional<PayloadKey>& payload_key() const { return payload_key_; }
  const ConnectionPool& pool() const { return *pool_; }
  // What the open had to set aside to use the store (a damaged write-ahead log), for the user.
  const std::optional<std::string>& set_aside_note() const { return set_aside_note_; }

  // The at-rest form of a payload or manifest, and the plaintext of a stored one, under this
  // store's key.
  [[nodiscard]] Result<std::string> encrypt(std::string_view plaintext) const;
  std::string decode(std::string_view stored) const;

  // ---- settings ----
  [[nodiscard]] Result<std::optional<std::string>> get_setting(std::string_view key) const;
  [[nodiscard]] VoidResult set_setting(std::string_view key, std::string_view value) const;

  // ---- devices, trusted devices, conversations, favorites, stale-transfer repair ----
  // Updates and deletes that match no row succeed unless a method says otherwise.

  [[nodiscard]] Result<std::optional<DeviceRecord>> get_device(std::string_view device_id) const;
  // Most recently seen first.
  [[nodiscard]] Result<std::vector<DeviceRecord>> list_recent_devices(std::uint32_t limit) const;
  // Inserts the row or refreshes it: address, port and fingerprint always; name and nickname only
  // for a non-empty nickname, avatar only for a non-empty avatar; platform, flags, remark and bind
  // address stay.
  [[nodiscard]] VoidResult upsert_device(const DeviceUpsert& device) const;
  [[nodiscard]] VoidResult upsert_device(const DeviceInfo& device) const;
  [[nodiscard]] VoidResult set_device_muted(std::string_view device_id, bool muted) const;
  [[nodiscard]] VoidResult set_device_hidden(std::string_view device_id, bool hidden) const;
  [[nodiscard]] VoidResult set_device_pinned(std::string_view device_id, bool pinned) const;
  // The remark trimmed; blank or absent stores NULL. True when the device row exists.
  [[nodiscard]] Result<bool> update_device_remark(std::string_view device_id,
                                                  std::optional<std::string_view> remark) const;
  [[nodiscard]] VoidResult set_device_preferred_bind_ip(std::string_view device_id,
                                                        std::optional<std::string_view> ip) const;
  [[nodiscard]] VoidResult unhide_device(std::string_view device_id) const;
  // The device row and its conversations with their messages and folder manifests, all or nothing.
  // The pinned fingerprint, favorites and transfer intents stay.
  [[nodiscard]] VoidResult delete_device(std::string_view device_id) const;

  // Replaces any earlier pin of the device.
  [[nodiscard]] VoidResult save_trusted_device(std::string_view device_id, std::string_view fingerprint) const;
  [[nodiscard]] Result<std::optional<std::string>> get_trusted_fingerprint(std::string_view device_id) const;
  // First contact: stores the fingerprint only when the device has no pin yet and returns the pin
  // the store then holds, so of two first contacts at once exactly one certificate is pinned and
  // the other caller sees it.
  [[nodiscard]] Result<TrustPin> pin_trusted_fingerprint(std::string_view device_id,
                                                         std::string_view fingerprint) const;

  [[nodiscard]] Result<std::optional<SessionRecord>> get_session_record(std::string_view session_id) const;
  // Newest message time first, conversations without one last.
  [[nodiscard]] Result<std::vector<SessionRecord>> list_sessions() const;
  // Inserts the row, or on an existing id replaces the time and the preview each only when given
  // (and an empty stored peer id by the given one). With an empty peer id nothing is inserted.
  [[nodiscard]] VoidResult upsert_session(const SessionRecord& record) const;
  // The conversation to reuse for a peer: one with a message time before one without, the newest
  // time, then the smallest id.
  [[nodiscard]] Result<std::optional<std::string>> latest_session_id_for_peer(std::string_view peer_device_id) const;
  // The number of rows changed, 0 when the conversation is gone.
  [[nodiscard]] Result<std::int64_t> update_session_peer_device_id(std::string_view session_id,
                                                                   std::string_view peer_device_id) const;
  // Sets the read mark of every conversation of the peer to now.
  [[nodiscard]] VoidResult mark_device_read(std::string_view peer_device_id) const;
  [[nodiscard]] Result<UnreadCounts> unread_counts() const;
  [[nodiscard]] Result<std::uint32_t> unread_for_device(std::string_view peer_device_id) const;
  [[nodiscard]] VoidResult refresh_session_preview(std::string_view session_id) const;

  // A favorite whose id or message id is already stored is silently not inserted.
  [[nodiscard]] VoidResult add_favorite(const FavoriteRecord& record) const;
  // Pinned first, then by last use (or creation when never used), newest first.
  [[nodiscard]] Result<std::vector<FavoriteRecord>> list_favorites(std::uint32_t limit, std::uint32_t offset) const;
  [[nodiscard]] Result<bool> is_favorited(std::string_view message_id) const;
  // The favorite stored for a message id (the first one when several exist).
  [[nodiscard]] Result<std::optional<FavoriteRecord>> find_favorite_by_message_id(std::string_view message_id) const;
  [[nodiscard]] VoidResult pin_favorite(std::string_view favorite_id, bool pinned) const;
  [[nodiscard]] VoidResult rename_favorite(std::string_view favorite_id, std::string_view name) const;
  // Counts one use now; an absent target keeps the stored one.
  [[nodiscard]] VoidResult record_favorite_use(std::string_view favorite_id,
                                               std::optional<std::string_view> target_device_id,
                                               std::optional<std::string_view> target_device_name) const;
  // By message id, not favorite id.
  [[nodiscard]] VoidResult remove_from_favorites(std::string_view message_id) const;
  // All flags in one transaction, or none.
  [[nodiscard]] VoidResult update_favorites_file_exists(std::span<const std::pair<std::string, bool>> flags) const;

  // File messages left live-looking by a stop: "sending" (either direction) and unanswered
  // outgoing offers become "interrupted", unanswered incoming offers "expired". Rows changed.
  // Messages listed in keep_message_ids (transfers still live in this process) are left alone.
  [[nodiscard]] Result<std::uint64_t> repair_file_messages_at_startup(
      std::span<const std::string> keep_message_ids = {}) const;
  // The two offer statements only, for one conversation or all. Rows changed.
  [[nodiscard]] Result<std::uint64_t> expire_stale_file_messages(
      std::optional<std::string_view> session_id, std::span<const std::string> keep_message_ids = {}) const;

  // ---- end of devices, trusted devices, conversations, favorites, stale-transfer repair ----

  // ---- messages, transfer intents and pause metadata, folder manifests ----

  // Stores the row with its payload at rest. A folder offer is stored slim: its file lists go
  // into the folder's manifest and child index, in the same transaction. An existing id fails.
  [[nodiscard]] VoidResult insert_message(const NewMessage& message) const;
  // The newest `limit` after skipping the `offset` newest, returned oldest first.
  [[nodiscard]] Result<std::vector<MessageRecord>> list_messages(std::string_view session_id, std::uint32_t limit,
                                                                 std::uint32_t offset) const;
  // The same page over every conversation with the peer; an empty page logs the table counts.
  [[nodiscard]] Result<std::vector<MessageRecord>> list_messages_by_device(std::string_view peer_device_id,
                                                                           std::uint32_t limit,
                                                                           std::uint32_t offset) const;
  // In the order of `ids`, each found message once (at its first position); unknown ids skipped.
  // Any number of ids; an empty list takes no connection.
  [[nodiscard]] Result<std::vector<MessageRecord>> get_messages_by_ids(std::span<const std::string> ids) const;
  // Newest first, the messages whose lower-cased decoded payload contains the lower-cased query;
  // stops once `limit` are kept (a limit of 0 still keeps the first match).
  [[nodiscard]] Result<std::vector<MessageRecord>> search_messages(std::string_view query, std::uint32_t limit) const;
  // Among the session's newest 100 incoming file messages, the newest whose payload `task_id`
  // equals `task_id`.
  [[nodiscard]] Result<std::optional<MessageRecord>> find_incoming_file_by_task_id(std::string_view session_id,
                                                                                   std::string_view task_id) const;
  // (message id, session id) of every message with the peer still "sending", "accepted" or
  // "pending_accept", in no particular order.
  [[nodiscard]] Result<std::vector<std::pair<std::string, std::string>>> list_active_message_ids_for_peer(
      std::string_view peer_device_id) const;
  // Each status is stored as its fixed text.
  [[nodiscard]] VoidResult update_message_status(std::string_view id, MessageStatus status) const;
  // Writes the status only while the stored one is "paused_local", "paused_peer" or
  // "paused_network_unstable"; true when it did.
  [[nodiscard]] Result<bool> update_message_status_if_paused(std::string_view id, MessageStatus status) const;
  [[nodiscard]] VoidResult update_message_payload(std::string_view id, std::string_view payload) const;
  [[nodiscard]] VoidResult update_message_payload_and_status(std::string_view id, std::string_view payload,
                                                             MessageStatus status) const;

  // Replaces an intent with the same task id; `status` is not stored.
  [[nodiscard]] VoidResult insert_transfer_intent(const TransferIntent& intent) const;
  // From the intent row with the message's current status ("interrupted" when the message is
  // gone), else rebuilt from the payload of an outgoing file message, else nothing.
  [[nodiscard]] Result<std::optional<TransferIntent>> get_transfer_intent_for_message(
      std::string_view message_id) const;
  [[nodiscard]] VoidResult delete_transfer_intent(std::string_view task_id) const;
  // Replaces an earlier pause of the same message; the message must exist.
  [[nodiscard]] VoidResult insert_pause_metadata(std::string_view message_id, std::int64_t paused_at,
                                                 std::string_view pause_reason) const;
  [[nodiscard]] VoidResult delete_pause_metadata(std::string_view message_id) const;
  [[nodiscard]] Result<std::vector<PausedTransferRow>> list_pause_metadata() const;

  // Replaces the folder's manifest and indexes its files, in one transaction; child rows of an
  // earlier manifest stay.
  [[nodiscard]] VoidResult store_folder_manifest(std::string_view task_id, std::string_view session_id,
                                                 std::string_view manifest) const;
  // The decoded, parsed manifest; nothing when absent, not JSON, or JSON null.
  [[nodiscard]] Result<std::optional<nlohmann::json>> get_folder_manifest(std::string_view task_id) const;
  [[nodiscard]] Result<std::optional<std::string>> get_folder_manifest_session_id(std::string_view task_id) const;
  [[nodiscard]] Result<std::optional<std::string>> get_folder_parent_task_id(std::string_view child_task_id) const;
  // Removes the message (a folder offer with its manifest and child rows) and refreshes its
  // conversation's time and preview. Not one transaction; an unknown id is no error.
  [[nodiscard]] VoidResult delete_message(std::string_view message_id) const;

  // ---- end of messages, transfer intents and pause metadata, folder manifests ----

 private:
  Database(std::shared_ptr<ConnectionPool> pool, std::optional<PayloadKey> key)
      : pool_(std::move(pool)), payload_key_(key) {}

  std::shared_ptr<ConnectionPool> pool_;
  std::optional<PayloadKey> payload_key_;
  std::optional<std::string> set_aside_note_;
};

}  // namespace vantorile::core
