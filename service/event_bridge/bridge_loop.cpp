/*
 * Merges the session intake queue and the service's broadcast channel into one sequence of events
 * and awaits the handling of each before taking the next. The entry points put the intake in
 * place, hand both receivers to a coroutine that owns the BridgeState, and the loop there visits
 * each event with a dispatcher that passes it to a handler or turns it into a window event. A
 * session event that travels both ways is handled from the intake and its channel copy is skipped.
 * The loop ends when the channel closes, and the intake is closed after it.
 */
#include "service/event_bridge/bridge_loop.hpp"

#include <exception>
#include <utility>
#include <variant>

#include "core/async/select_any.hpp"
#include "core/async/spawn.hpp"
#include "core/base/log.hpp"
#include "core/session/session_manager.hpp"
#include "service/base/service_log.hpp"
#include "service/event_bridge/auto_connect.hpp"
#include "service/event_bridge/chat_messages.hpp"
#include "service/event_bridge/session_lifecycle.hpp"

namespace vantorile::service {

namespace {

namespace sv = service_event;

// Visitor with one overload for each kind of event. The overloads take the event by mutable
// reference so they can move its strings out, which leaves it spent after one dispatch.
struct ServiceEventDispatch {
  BridgeState& state;

  asio::awaitable<void> operator()(sv::Discovery& e) {
    // A lost device is only reported by id; an auto-connect task still running for it is not
    // stopped here.
    if (e.event.kind == core::DiscoveryEvent::Kind::Lost) {
      state.emit_ui(ui_event::DeviceLost{e.event.device_id});
      co_return;
    }
    // Waits for the decision only. The dial runs in its own task, so a slow device does not hold
    // up the events behind this one.
    co_await maybe_spawn_auto_connect(state, e.event.info);
    // Also when a session exists or a task for the device still runs.
    state.emit_ui(ui_event::DeviceDiscovered{e.event.info});
  }

  asio::awaitable<void> operator()(sv::Session& e) {
    // Null for every session event other than a received message; those go whole to the lifecycle
    // handler.
    auto* received = std::get_if<core::session_event::MessageReceived>(&e.event);
    if (!received) {
      co_await handle_session_event(state, std::move(e.event));
      co_return;
    }
    if (received->envelope.type != core::MessageType::System) {
      co_await handle_chat_message(state, std::move(received->session_id), std::move(received->envelope));
      co_return;
    }
    if (!state.handlers.system_action) {
      co_await handle_system_action(state, std::move(received->session_id), std::move(received->envelope));
      co_return;
    }
    // The copy stays in this coroutine's frame until the await is over, so a capturing lambda
    // keeps its captures even if the slot is changed meanwhile.
    auto handler = state.handlers.system_action;
    co_await handler(state, std::move(received->session_id), std::move(received->envelope));
  }

  // The plain forwarders wait for nothing. Their co_return makes them coroutines, because
  // std::visit needs the same return type from every overload.
  asio::awaitable<void> operator()(sv::TransferProgress& e) {
    state.emit_ui(ui_event::TransferProgress{std::move(e.progress)});
    co_return;
  }
  asio::awaitable<void> operator()(sv::FileResponse& e) {
    state.emit_ui(ui_event::FileResponse{std::move(e.response)});
    co_return;
  }
  asio::awaitable<void> operator()(sv::MessageUpdated& e) {
    state.emit_ui(ui_event::MessageUpdated{std::move(e.update)});
    co_return;
  }
  asio::awaitable<void> operator()(sv::SlotReconnecting& e) {
    state.emit_ui(ui_event::SlotReconnecting{std::move(e.session_id), e.slot_index, e.attempt});
    co_return;
  }
  asio::awaitable<void> operator()(sv::SlotReconnected& e) {
    state.emit_ui(ui_event::SlotReconnected{std::move(e.session_id), e.slot_index});
    co_return;
  }
  asio::awaitable<void> operator()(sv::SlotReconnectFailed& e) {
    state.emit_ui(ui_event::SlotReconnectFailed{std::move(e.session_id), e.slot_index});
    co_return;
  }
  asio::awaitable<void> operator()(sv::TaskQueued& e) {
    state.emit_ui(ui_event::TaskQueued{std::move(e.task_id), e.position});
    co_return;
  }
  asio::awaitable<void> operator()(sv::TaskDequeued& e) {
    state.emit_ui(ui_event::TaskDequeued{std::move(e.task_id)});
    co_return;
  }
  asio::awaitable<void> operator()(sv::TransferStalled& e) {
    state.emit_ui(ui_event::TransferStalled{std::move(e.task_id), e.stalled_seconds});
    co_return;
  }
  asio::awaitable<void> operator()(sv::IdentityReplaced& e) {
    state.emit_ui(ui_event::IdentityReplaced{std::move(e.device_id), std::move(e.fingerprint)});
    co_return;
  }
  asio::awaitable<void> operator()(sv::StartFailed& e) {
    state.emit_ui(ui_event::StartFailed{std::move(e.reason)});
    co_return;
  }
  asio::awaitable<void> operator()(sv::PeerRestartDetected& e) {
    // Log only: no window event and no change of state follows from this branch.
    bridge_log()->info("event_bridge: PeerRestartDetected device={} session={} new_generation={}", e.device_id,
                       e.session_id, e.new_generation);
    co_return;
  }
};

}  // namespace

// The event is taken by value and the visitor is a local because an asio awaitable starts only
// when awaited, after std::visit has returned; both must still be alive in this frame then.
asio::awaitable<void> dispatch_service_event(BridgeState& state, ServiceEvent event) {
  ServiceEventDispatch dispatch{state};
  co_await std::visit(dispatch, event);
}

namespace {

// Messages, pool-slot arrivals and the session starts and ends around them come from the session
// layer's lossless intake; their marked copies on the service channel are for other listeners.
core::QueueReceiver<core::SessionEvent> open_session_intake(AppService& service) {
  // The session manager gets the sending end and the caller the receiving end; the capacity limits
  // how many events can wait between them.
  auto [tx, rx] = core::make_bounded_queue<core::SessionEvent>(kSessionIntakeCapacity);
  service.session_manager()->set_session_intake(std::move(tx));
  return std::move(rx);
}

// False for anything that is not a session event, so such events are always taken from the
// channel.
bool comes_through_intake(const ServiceEvent& e) {
  const auto* s = std::get_if<sv::Session>(&e);
  return s != nullptr && core::went_via_intake(s->event);
}

// Borrows both receivers, so that the caller can still close the intake once the loop has
// returned.
asio::awaitable<void> run_bridge(BridgeState& state, core::BroadcastReceiver<ServiceEvent>& rx,
                                 core::QueueReceiver<core::SessionEvent>& intake) {
  for (;;) {
    // Random start: neither source starves the other.
    auto got =
        co_await core::select(core::WaitMode::RandomStart, core::QueueBranch(&intake), core::BroadcastBranch(&rx));
    std::optional<ServiceEvent> event;
    if (!got) {
      bridge_log()->info("event bridge channel closed; exiting");
      co_return;
    }
    // The index follows the order of the branches given to select: 0 is the intake, 1 the channel.
    // Swapping them there means swapping them here.
    if (got->index() == 0) {
      // Must come before the next line, which moves the event out of the result.
      state.service->session_manager()->intake_taken(std::get<0>(*got));
      event.emplace(sv::Session{std::move(std::get<0>(*got))});
    } else {
      auto& next = std::get<1>(*got);
      if (!next) {
        // Lagging leaves the receiver usable, so the loop goes on from the oldest event still
        // held. Any other error is taken as the end of the channel.
        if (next.error().kind == core::BroadcastError::Lagged) {
          bridge_log()->warn("event bridge lagged, dropped {} events; continuing", next.error().missed);
          continue;
        }
        bridge_log()->info("event bridge channel closed; exiting");
        co_return;  // the receivers, the maps and the service go with the frame
      }
      // Without this skip a message would be handled twice, once from each source.
      if (comes_through_intake(*next)) continue;
      event.emplace(std::move(*next));
    }
    // A handler that throws (a library call it did not guard) costs its event, never the loop.
    try {
      co_await dispatch_service_event(state, std::move(*event));
    } catch (const std::exception& ex) {
      bridge_log()->error("event bridge: handling an event failed: {}", ex.what());
    }
  }
}

// Everything is taken by value because the coroutine may run detached, long after the function
// that made it has returned.
asio::awaitable<void> bridge_with_intake(AppServicePtr service, UiEmitter emit, BridgeHandlers handlers,
                                         core::BroadcastReceiver<ServiceEvent> rx,
                                         core::QueueReceiver<core::SessionEvent> intake) {
  BridgeState state{std::move(service), std::move(emit), std::move(handlers)};
  co_await run_bridge(state, rx, intake);
  // Closing the intake lets the session layer fall back to the service channel alone.
  intake.close();
}

}  // namespace

asio::awaitable<void> event_bridge_loop(AppServicePtr service, UiEmitter emit, BridgeHandlers handlers,
                                        core::BroadcastReceiver<ServiceEvent> rx) {
  // Needs the service pointer, so it comes before the pointer is moved away.
  auto intake = open_session_intake(*service);
  co_await bridge_with_intake(std::move(service), std::move(emit), std::move(handlers), std::move(rx),
                              std::move(intake));
}

asio::awaitable<void> event_bridge_loop(AppServicePtr service, UiEmitter emit, BridgeHandlers handlers) {
  // Runs at the first await of this coroutine, not at the call. With the intake set before the
  // subscription, a message arriving between the two waits in the queue.
  auto intake = open_session_intake(*service);
  auto rx = service->subscribe_events();
  co_await bridge_with_intake(std::move(service), std::move(emit), std::move(handlers), std::move(rx),
                              std::move(intake));
}

// An ordinary function, so the intake and the subscription exist when it returns; events sent from
// then on are held for the loop even if its task has not run yet.
void start_event_bridge(const AppServicePtr& service, UiEmitter emit, BridgeHandlers handlers) {
  auto intake = open_session_intake(*service);
  auto rx = service->subscribe_events();
  core::spawn_logged(
      service->executor(),
      bridge_with_intake(service, std::move(emit), std::move(handlers), std::move(rx), std::move(intake)),
      "event_bridge_loop");
}

}  // namespace vantorile::service
