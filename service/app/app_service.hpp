#pragma once
// The one service object of the program: built once, shared by reference count, reached by the
// shell, every command, the event bridge and the transfer code. It owns the identity, the store,
// the storage paths, discovery, the session layer, the transfer contexts, the admission queue and
// the broadcast channel of service events. Construction touches the disk but opens no socket; the
// network side is started by start() (service_start.cpp).
//
// Operations that other files specify are free functions taking AppService& (or the shared
// pointer) in their own files; they reach the state through the accessors below. Short sections
// take a blocking Guarded lock; the maps whose sections await are behind Mutexed or RwLocked.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/async/blocking_pool.hpp"
#include "core/async/broadcast.hpp"
#include "core/async/cancellation.hpp"
#include "core/async/guarded.hpp"
#include "core/async/mpsc.hpp"
#include "core/async/notify.hpp"
#include "core/async/rw_lock.hpp"
#include "core/base/error.hpp"
#include "core/base/uuid.hpp"
#include "core/db/database.hpp"
#include "core/discovery/discovery.hpp"
#include "core/files/receive_folder.hpp"
#include "core/identity/identity.hpp"
#include "core/wire/device_info.hpp"
#include "service/app/diagnostics.hpp"
#include "service/app/settings.hpp"
#include "service/base/timings.hpp"
#include "service/transfer/service_event.hpp"
#include "service/transfer/transfer_ctx_table.hpp"

namespace vantorile::core {
class SessionManager;
}

namespace vantorile::service {

inline constexpr std::uint16_t kDefaultSessionPort = 42425;
inline constexpr std::string_view kDataFolderName = "vantorile";
inline constexpr std::string_view kDatabaseFileName = "vantorile.db";

// The start-up configuration. default_config fills the product values and the program the
// platform's answers (apps/desktop/platform_defaults.hpp); nothing changes it after construction. The fields after
// `platform` are what the process takes from its surroundings; tests replace them to run two instances on one machine.
struct AppServiceConfig {
  std::filesystem::path data_dir;
  std::string device_name;
  std::optional<std::filesystem::path> receive_dir;  // wins over the stored setting
  std::uint16_t port = kDefaultSessionPort;
  core::Platform platform = core::Platform::Linux;

  // A fixed identity (no identity file is read or written).
  std::optional<core::IdentityPreset> identity_preset;
  // The platform's answers (the service itself knows no platform). The machine id; empty: none.
  core::MachineIdQuery machine_id;
  // Free bytes of a volume; empty: unknown.
  core::FreeSpaceQuery free_space;
  // The network interfaces, when discovery_options gives none of its own; empty: none.
  core::InterfaceEnumerator interfaces;
  // The receive folder when neither receive_dir nor the stored setting names one; empty: the
  // product folder under the working folder.
  std::filesystem::path default_receive_dir;
  // Run first by start() (the product raises the process's descriptor limit there); empty: nothing.
  std::function<void()> raise_descriptor_limit;
  // Empty: std::filesystem::rename. Gives a received file its final name.
  std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)> rename_file;
  // Empty: the product's discovery options with `interfaces`.
  std::optional<core::DiscoveryOptions> discovery_options;
  // Address the session listener binds; the product listens on every interface.
  std::string listen_address = "0.0.0.0";
  // Off: the start task leaves discovery alone (seeding still runs).
  bool discovery_enabled = true;
  // Threads of the blocking-work pool (file system and store calls); 0 picks a default.
  std::size_t blocking_threads = 0;
  // Where the network self-test sends its datagram; the product's is the limited broadcast.
  DiagnosticsTarget diagnostics_target;
  // The transfer code's time limits, this instance's own; tests shorten them.
  Timings timings;
};

// The user's data folder joined with "vantorile", else "./vantorile".
std::filesystem::path default_data_dir(const std::optional<std::filesystem::path>& user_data_dir);
// The product configuration: the data folder under the user's data folder, port 42425, no
// receive folder (the platform's answers are left to the caller).
AppServiceConfig default_config(std::string device_name, core::Platform platform,
                                const std::optional<std::filesystem::path>& user_data_dir);

// One waiting start in the admission queue.
struct QueuedAdmission {
  enum class Kind : std::uint8_t { Sender, Receiver };
  Kind kind = Kind::Sender;
  std::string session_id;  // Receiver only
  std::string task_id;
  std::optional<std::filesystem::path> target_dir;  // Receiver only; absent: the receive folder

  static QueuedAdmission sender(std::string task_id) { return {Kind::Sender, {}, std::move(task_id), {}}; }
  static QueuedAdmission receiver(std::string session_id, std::string task_id,
                                  std::optional<std::filesystem::path> target_dir) {
    return {Kind::Receiver, std::move(session_id), std::move(task_id), std::move(target_dir)};
  }
};

// Transfers waiting for a free run slot, and the wake-up of the drain that starts them.
struct Admission {
  core::Mutexed<std::deque<QueuedAdmission>> queue;
  core::Notify notify;
};

// A single file this device accepted and whose data has not arrived yet: the session it was
// accepted on with its peer (data from any other device is refused) and the folder the user
// chose, if any.
struct AcceptedOffer {
  std::string session_id;
  std::string peer_device_id;                       // that session's peer: only its slots may bring the data
  std::optional<std::filesystem::path> target_dir;  // absent: the receive folder
};

// The last seen run of a peer device (kept by the event bridge's restart check).
struct PeerConnState {
  std::string session_id;
  std::chrono::steady_clock::time_point updated_at{};
  std::optional<core::Uuid> last_instance_id;
  std::uint64_t generation = 0;
};

// The recent slot redials of one session, on the monotonic clock: one entry per reconnect start
// of the last 5 s, and the instants of the bursts of the last 60 s (network_unstable_pause.cpp).
struct MassRedialRecord {
  struct Start {
    std::uint8_t slot_index = 0;
    std::chrono::steady_clock::time_point at{};
  };
  std::deque<Start> reconnect_starts;
  std::deque<std::chrono::steady_clock::time_point> bursts;
};

// The sending half of a one-shot yes/no signal (a queue with room for one value).
using SignalSender = core::QueueSender<bool>;
using SignalReceiver = core::QueueReceiver<bool>;
// A new signal: the sender to store, the receiver to wait on.
std::pair<SignalSender, SignalReceiver> make_signal();

// Meeting point of a folder sender waiting for the peer's manifest-applied signal and the bridge
// that receives it.
struct ManifestAppliedSignals {
  std::set<std::string> arrived;
  std::map<std::string, SignalSender> waiters;
};

class AppService;
using AppServicePtr = std::shared_ptr<AppService>;
// A long-lived task body that holds the service.
using ServiceTask = std::function<asio::awaitable<void>(AppServicePtr)>;

// Tasks that later parts of the service provide; the start task spawns each one that is set.
struct BackgroundTasks {
  ServiceTask admission_drain;                   // spawn_background_task
  ServiceTask pause_timeout_sweeper;             // after "AppService started"
  ServiceTask network_unstable_timeout_sweeper;  // after "AppService started"
};

class AppService : public std::enable_shared_from_this<AppService> {
  struct Token {};

 public:
  // Construction in the product's order (identity, store, receive folder, discovery, profile,
  // session layer, event channel, maps). Tasks run on `executor`. An error is returned unchanged.
  // The service is bare: the program's own creation (create_app_service) adds its background tasks.
  [[nodiscard]] static core::Result<AppServicePtr> create(AppServiceConfig config, asio::any_io_executor executor);

  AppService(Token, AppServiceConfig config, asio::any_io_executor executor);
  ~AppService();
  AppService(const AppService&) = delete;
  AppService& operator=(const AppService&) = delete;

  // ---- events ----
  // A receiver of every event sent from now on.
  core::BroadcastReceiver<ServiceEvent> subscribe_events() const;
  // Never waits, never fails; without a receiver the event is dropped.
  void emit_event(ServiceEvent event) const;
  // Spawns the admission drain (when set) once, detached.
  void spawn_background_task();
  // Spawns a detached task on the service's executor (the handle is released at once).
  void spawn(std::function<asio::awaitable<void>()> body) const;

  // ---- settings (settings.cpp) ----
  [[nodiscard]] core::Result<std::optional<std::string>> get_setting(std::string_view key) const;
  // Stores the row; for the profile keys refreshes the in-memory profile and the handshake record.
  [[nodiscard]] core::VoidResult set_setting(std::string_view key, std::string_view value);
  TransferTuning load_transfer_tuning() const;
  std::uint64_t parallel_workers_setting() const;
  std::uint32_t chunk_size_setting() const;
  std::uint32_t max_concurrent_tasks_setting() const;
  std::string get_receive_dir() const;
  [[nodiscard]] core::VoidResult set_receive_dir(std::string_view folder);

  // ---- profile (profile.cpp) ----
  // The pairing link shown as a QR code.
  std::string qr_payload_for_self() const;

  // ---- sessions (connect.cpp) ----
  // The id of a live session with the device: an existing one or a new one.
  asio::awaitable<core::Result<std::string>> connect_to_device(const core::DeviceInfo& device);

  // Runs `fn` on the blocking pool (store and file-system calls from tasks).
  template <class F>
  auto run_blocking(F fn) const {
    return core::run_blocking(*blocking_pool_, std::move(fn));
  }

  const asio::any_io_executor& executor() const { return executor_; }

  // ---- what create() set up; fixed for the service's life ----
  const core::DeviceIdentity& device_identity() const { return device_identity_; }
  // How this start came by its identity.
  core::IdentityOrigin identity_origin() const { return identity_origin_; }
  const std::shared_ptr<core::Database>& store() const { return store_; }
  const std::shared_ptr<core::Storage>& storage_paths() const { return storage_paths_; }
  const std::shared_ptr<core::DiscoveryService>& discovery_service() const { return discovery_service_; }
  const std::shared_ptr<core::SessionManager>& session_manager() const { return session_manager_; }
  const AppServiceConfig& config() const { return config_; }
  const std::shared_ptr<core::BlockingPool>& blocking_pool() const { return blocking_pool_; }
  // Thread-safe: sending never waits; closing it ends the event bridge.
  core::BroadcastSender<ServiceEvent>& event_tx() const { return event_tx_; }

  // ---- the profile in memory and the start's failure: copies, taken under a short lock ----
  std::optional<std::string> current_nickname() const { return current_nickname_.get(); }
  void set_current_nickname(std::optional<std::string> v) { current_nickname_.set(std::move(v)); }
  std::optional<std::string> current_avatar() const { return current_avatar_.get(); }
  void set_current_avatar(std::optional<std::string> v) { current_avatar_.set(std::move(v)); }
  // Why the start routine failed, when it did: the window shows it (the device may be unreachable).
  std::optional<std::string> start_failure() const { return start_failure_.get(); }
  void set_start_failure(std::optional<std::string> v) { start_failure_.set(std::move(v)); }

  // ---- transfer state; the shared ones are held by tasks that outlive a look-up ----
  const std::shared_ptr<TransferCtxTable>& transfer_ctxs() const { return transfer_ctxs_; }
  using FolderRunSignals = core::Mutexed<std::map<std::string, SignalSender>>;
  const std::shared_ptr<FolderRunSignals>& folder_run_signals() const { return folder_run_signals_; }
  // Task id -> the accepted single file waiting for its data (the save-as target with its session).
  using AcceptedOffers = core::Mutexed<std::map<std::string, AcceptedOffer>>;
  const std::shared_ptr<AcceptedOffers>& accepted_offers() const { return accepted_offers_; }
  const std::shared_ptr<Admission>& admission() const { return admission_; }
  using PeerConnStates = core::RwLocked<std::map<std::string, PeerConnState>>;
  const std::shared_ptr<PeerConnStates>& peer_conn_states() const { return peer_conn_states_; }
  // The probe task of a session, stopped through its token.
  using ProbeTasks = core::Mutexed<std::map<std::string, core::CancellationToken>>;
  const std::shared_ptr<ProbeTasks>& probe_tasks() const { return probe_tasks_; }
  core::Guarded<ManifestAppliedSignals>& manifest_applied_signals() { return manifest_applied_signals_; }
  core::Guarded<std::map<std::string, MassRedialRecord>>& slot_reconnect_history() { return slot_reconnect_history_; }
  // Task id -> the lock of its receive preparation, while someone holds it (file_receive.cpp).
  using RecvPrepareLocks = core::Guarded<std::map<std::string, std::weak_ptr<core::AsyncMutex>>>;
  RecvPrepareLocks& recv_prepare_locks() const { return recv_prepare_locks_; }

  // Filled by the shell (or a test) before start.
  BackgroundTasks& background_tasks() { return background_tasks_; }
  const BackgroundTasks& background_tasks() const { return background_tasks_; }

 private:
  // Declaration order is construction order; release runs the other way.
  core::DeviceIdentity device_identity_;
  core::IdentityOrigin identity_origin_ = core::IdentityOrigin::Loaded;
  std::shared_ptr<core::Database> store_;
  std::shared_ptr<core::Storage> storage_paths_;
  std::shared_ptr<core::DiscoveryService> discovery_service_;
  std::shared_ptr<core::SessionManager> session_manager_;
  const AppServiceConfig config_;
  mutable core::BroadcastSender<ServiceEvent> event_tx_{kServiceEventCapacity};
  core::Guarded<std::optional<std::string>> current_nickname_;
  core::Guarded<std::optional<std::string>> current_avatar_;
  core::Guarded<std::optional<std::string>> start_failure_;
  std::shared_ptr<TransferCtxTable> transfer_ctxs_ = std::make_shared<TransferCtxTable>();
  std::shared_ptr<FolderRunSignals> folder_run_signals_ = std::make_shared<FolderRunSignals>();
  std::shared_ptr<AcceptedOffers> accepted_offers_ = std::make_shared<AcceptedOffers>();
  std::shared_ptr<Admission> admission_ = std::make_shared<Admission>();
  core::Guarded<ManifestAppliedSignals> manifest_applied_signals_;
  std::shared_ptr<PeerConnStates> peer_conn_states_ = std::make_shared<PeerConnStates>();
  core::Guarded<std::map<std::string, MassRedialRecord>> slot_reconnect_history_;
  std::shared_ptr<ProbeTasks> probe_tasks_ = std::make_shared<ProbeTasks>();
  mutable RecvPrepareLocks recv_prepare_locks_;
  BackgroundTasks background_tasks_;
  std::shared_ptr<core::BlockingPool> blocking_pool_;

  asio::any_io_executor executor_;
  std::once_flag background_spawned_;
};

}  // namespace vantorile::service
