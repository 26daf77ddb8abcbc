#pragma once
// The state of the running event bridge and the handlers it calls for the work that other parts
// of the service carry (peer system actions, pause and resume, the network-unstable pause, the
// restart check, answering an offer). Every handler is the product's by default; a test may put
// its own in a slot, or empty one to switch that work off.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <asio/awaitable.hpp>

#include "core/base/error.hpp"
#include "core/base/uuid.hpp"
#include "core/wire/control_frames.hpp"
#include "core/wire/envelope.hpp"
#include "service/app/app_service.hpp"
#include "service/event_bridge/network_unstable_pause.hpp"
#include "service/event_bridge/peer_pause.hpp"
#include "service/event_bridge/peer_restart.hpp"
#include "service/messages/ui_event.hpp"

namespace vantorile::service {

// Device ids with an auto-connect task running; shared by the bridge and those tasks. The mutex
// is held for one insert or one removal.
struct AutoConnectSet {
  std::mutex mutex;
  std::set<std::string> ids;
  // When each address was last given an auto-connect: an address is dialled at most once per
  // interval however many device ids announce it.
  std::map<std::string, std::chrono::steady_clock::time_point> address_last_dial;
  std::chrono::steady_clock::duration address_interval = std::chrono::seconds(10);
  // Announcements naming many addresses (spoofed from a host of the LAN) give at most this many
  // dials to addresses without a turn each second, all addresses together.
  std::size_t new_addresses_per_second = 4;
  std::deque<std::chrono::steady_clock::time_point> recent_turns;

  // True when the id was not there yet.
  bool insert(const std::string& id);
  void remove(const std::string& id);
  bool contains(const std::string& id);
  // True (and the address's turn taken) when the address had none within the interval and the
  // second's share of turns is not spent.
  bool take_address_turn(const std::string& ip);
};

struct BridgeState;

// The product's handlers of the two slots that carry the offer protocol (system_actions.cpp).
asio::awaitable<void> handle_system_action(BridgeState& state, std::string session_id, core::MessageEnvelope envelope);
// Accepts the offer into the receive folder (respond_to_file with accept).
asio::awaitable<core::VoidResult> accept_offer_into_receive_folder(AppServicePtr service, std::string session_id,
                                                                   std::string task_id);

// Handlers are copied into the task that runs them, so a capturing lambda is safe; they are
// called with arguments they own.
struct BridgeHandlers {
  // Inline: an envelope of type "system" that arrived on the session.
  std::function<asio::awaitable<void>(BridgeState& state, std::string session_id, core::MessageEnvelope envelope)>
      system_action = &handle_system_action;
  // Inline: true when the slot redials of the session say its network is unstable.
  std::function<bool(AppService& service, const std::string& session_id, std::uint8_t slot_index)> mass_redial_check =
      [](AppService& s, const std::string& session_id, std::uint8_t slot_index) {
        return vantorile::service::mass_redial_check(s, session_id, slot_index);
      };
  // Spawned.
  std::function<asio::awaitable<void>(AppServicePtr service, std::string session_id)> mark_paused_network_unstable =
      &vantorile::service::mark_paused_network_unstable;
  // The session the frame came on, and the frame.
  std::function<asio::awaitable<void>(AppServicePtr service, std::string session_id, core::PausePayload payload)>
      inbound_pause = &handle_inbound_pause;
  std::function<asio::awaitable<void>(AppServicePtr service, std::string session_id, core::ResumePayload payload)>
      inbound_resume = &handle_inbound_resume;
  std::function<asio::awaitable<void>(AppServicePtr service, std::string device_id, std::string session_id,
                                      core::Uuid instance_id)>
      observe_peer_instance = &vantorile::service::observe_peer_instance;
  std::function<asio::awaitable<void>(AppServicePtr service, std::string device_id, std::string session_id)>
      build_task_state_announce = &vantorile::service::build_task_state_announce;
  // The user's answer to an offer, given by the bridge for a re-sent offer (accept, the receive folder).
  std::function<asio::awaitable<core::VoidResult>(AppServicePtr service, std::string session_id, std::string task_id)>
      accept_offer = &accept_offer_into_receive_folder;
  // Spawned: the peer's list of finished task states (payload handed on whole).
  std::function<asio::awaitable<void>(AppServicePtr service, std::string session_id, nlohmann::json payload)>
      task_state_announce = &handle_task_state_announce;
};

// Owned by the loop task; only auto_connect_in_progress is shared.
struct BridgeState {
  BridgeState(AppServicePtr service_, UiEmitter emit_, BridgeHandlers handlers_ = {})
      : service(std::move(service_)), emit(std::move(emit_)), handlers(std::move(handlers_)) {}

  AppServicePtr service;
  UiEmitter emit;
  BridgeHandlers handlers;
  std::map<std::string, std::string> session_peers;  // session id -> peer device id
  std::shared_ptr<AutoConnectSet> auto_connect_in_progress = std::make_shared<AutoConnectSet>();

  void emit_ui(UiEvent event) const { emit_ui_event(emit, std::move(event)); }
};

// A handler call as a task of its own: the arguments are copied into the task.
template <class Fn, class... Args>
asio::awaitable<void> run_handler(Fn fn, Args... args) {
  co_await fn(std::move(args)...);
}

}  // namespace vantorile::service
