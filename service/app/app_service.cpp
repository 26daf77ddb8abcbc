/*
 * Builds the service object from its configuration and runs detached work for it. In
 * AppService::create the steps feed each other: the identity gives the store's key, the store
 * gives the receive folder and the profile, and the filled service gives the session layer. A step
 * that returns an error ends the creation, and no service comes out. Afterwards emit_event and
 * subscribe_events share one broadcast channel, and spawn runs coroutines on the service's
 * executor.
 */
#include "service/app/app_service.hpp"

#include "core/async/spawn.hpp"
#include "core/base/log.hpp"
#include "core/files/private_files.hpp"
#include "service/app/profile.hpp"
#include "service/app/session_layer.hpp"

namespace vantorile::service {

std::filesystem::path default_data_dir(const std::optional<std::filesystem::path>& user_data_dir) {
  if (user_data_dir) return *user_data_dir / kDataFolderName;
  return std::filesystem::path(".") / kDataFolderName;
}

AppServiceConfig default_config(std::string device_name, core::Platform platform,
                                const std::optional<std::filesystem::path>& user_data_dir) {
  AppServiceConfig c;
  c.data_dir = default_data_dir(user_data_dir);
  c.device_name = std::move(device_name);
  c.port = kDefaultSessionPort;
  c.platform = platform;
  return c;
}

std::pair<SignalSender, SignalReceiver> make_signal() { return core::make_bounded_queue<bool>(1); }

// Public because std::make_shared has to call it; the private Token marks it as create()'s own. It
// takes over the configuration and executor, and create() fills in the identity, store and session
// layer before handing the object out.
AppService::AppService(Token, AppServiceConfig cfg, asio::any_io_executor executor)
    : config_(std::move(cfg)), executor_(std::move(executor)) {}

AppService::~AppService() = default;

namespace {

core::DiscoveryOptions discovery_options_of(const AppServiceConfig& config) {
  // Options given in the configuration are taken whole: config.interfaces is then ignored, not
  // merged in.
  if (config.discovery_options) return *config.discovery_options;
  core::DiscoveryOptions options;
  options.interfaces = config.interfaces;
  return options;
}

// The store, under a key derived from the identity (never stored).
core::Result<std::shared_ptr<core::Database>> open_store(const std::filesystem::path& data_dir,
                                                         const core::DeviceIdentity& identity) {
  const auto db_path = data_dir / kDatabaseFileName;
  const auto key = core::derive_payload_key(identity);
  auto db = core::Database::open_with_key(db_path, key);
  if (!db) return core::fail(std::move(db.error()));
  return std::make_shared<core::Database>(std::move(*db));
}

// The receive folder: configuration, else the stored setting as it stands, else the default.
std::filesystem::path receive_dir_of(const AppServiceConfig& config, const core::Database& store) {
  if (config.receive_dir) return *config.receive_dir;
  // A failed read and a missing row are treated alike: both fall through to the default, so an
  // unreadable setting does not stop the start.
  if (auto stored = store.get_setting(settings_key::kReceiveDir); stored && stored->has_value()) {
    return std::filesystem::path(**stored);
  }
  return config.default_receive_dir.empty() ? core::default_receive_dir(std::nullopt, std::nullopt)
                                            : config.default_receive_dir;
}

std::optional<std::string> stored_nickname(const core::Database& store) {
  auto stored = store.get_setting(settings_key::kNickname);
  // An empty stored nickname counts as none, so the caller gets a non-empty name or nothing.
  if (stored && stored->has_value() && !(*stored)->empty()) return std::move(**stored);
  return std::nullopt;
}

}  // namespace

core::Result<AppServicePtr> AppService::create(AppServiceConfig config, asio::any_io_executor executor) {
  const core::MachineIdQuery machine_id = config.machine_id;
  const core::FreeSpaceQuery free_space = config.free_space;
  core::DiscoveryOptions discovery_options = discovery_options_of(config);

  // The data folder holds the identity and the history: its owner's only.
  if (auto made = core::make_private_folder(config.data_dir); !made) return core::fail(std::move(made.error()));

  core::IdentityOrigin identity_origin = core::IdentityOrigin::Loaded;
  auto identity = core::load_or_create_identity(config.data_dir, config.device_name, config.identity_preset, machine_id,
                                                &identity_origin);
  if (!identity) return core::fail(std::move(identity.error()));
  auto store = open_store(config.data_dir, *identity);
  if (!store) return core::fail(std::move(store.error()));
  auto storage = core::Storage::create(config.data_dir, receive_dir_of(config, **store), free_space);
  if (!storage) return core::fail(std::move(storage.error()));
  // No socket yet: discovery binds when the service starts.
  auto discovery = core::discovery_new(identity->device_id, std::move(discovery_options));
  std::optional<std::string> nickname = stored_nickname(**store);
  auto avatar = load_avatar(**store);

  // config is moved from here on, so later steps must read service->config_. The nickname and
  // avatar are read above because the store pointer is moved away below.
  auto service = std::make_shared<AppService>(Token{}, std::move(config), std::move(executor));
  service->device_identity_ = std::move(*identity);
  service->identity_origin_ = identity_origin;
  service->store_ = std::move(*store);
  service->storage_paths_ = std::move(*storage);
  service->discovery_service_ = std::move(discovery);
  service->set_current_nickname(std::move(nickname));
  service->set_current_avatar(std::move(avatar));
  // The pool, like the fields above, is set before make_session_manager is handed the service;
  // keep that order.
  service->blocking_pool_ = std::make_shared<core::BlockingPool>(service->config_.blocking_threads);

  // This device's record and the session layer built from it.
  auto session_manager = make_session_manager(*service, local_device_info(*service));
  if (!session_manager) return core::fail(std::move(session_manager.error()));
  service->session_manager_ = std::move(*session_manager);
  // event_tx is open with no receiver of its own; the tables are empty members.
  return service;
}

core::BroadcastReceiver<ServiceEvent> AppService::subscribe_events() const { return event_tx_.subscribe(); }

void AppService::emit_event(ServiceEvent event) const { (void)event_tx_.send(std::move(event)); }

void AppService::spawn(std::function<asio::awaitable<void>()> body) const {
  // The body travels as a parameter of a captureless lambda, so the coroutine frame owns it. As a
  // capture it would die with the temporary closure while the task may still be running, and
  // whatever `body` itself captured would go with it.
  core::spawn_logged(
      executor_,
      [](std::function<asio::awaitable<void>()> b) -> asio::awaitable<void> { co_await b(); }(std::move(body)),
      "service task");
}

void AppService::spawn_background_task() {
  // The first call uses up the flag even when no drain is set, so a drain filled in later is not
  // started by another call.
  std::call_once(background_spawned_, [this] {
    if (!background_tasks_.admission_drain) return;
    // The task's own reference keeps the service alive while the drain runs. shared_from_this
    // needs an object already held by a shared_ptr, as create() returns it.
    auto self = shared_from_this();
    auto task = background_tasks_.admission_drain;
    spawn([self, task]() -> asio::awaitable<void> { co_await task(self); });
  });
}

}  // namespace vantorile::service
