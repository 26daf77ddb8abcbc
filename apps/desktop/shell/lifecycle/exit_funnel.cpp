/*
 * Leads every exit request through one decision on the main loop: refuse and ask the page while
 * transfers run, or say goodbye to the peers and leave. A confirmed quit skips the question and
 * first writes the ends of the dropped transfers. Signals take an asynchronous route that repairs
 * and says goodbye on the service's executor, then marks the quit as confirmed and joins the same
 * decision. The funnel must be owned by a shared_ptr, since queued requests and the shutdown
 * coroutine refer to it that way.
 */
#include "apps/desktop/shell/lifecycle/exit_funnel.hpp"

#include <csignal>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>
#include <glib-unix.h>

#include "apps/desktop/product.hpp"
#include "apps/desktop/shell/shell_log.hpp"
#include "core/async/spawn.hpp"
#include "core/base/log.hpp"
#include "core/session/shutdown_announcement.hpp"
#include "service/app/transfer_queries.hpp"
#include "service/messages/stale_repair.hpp"

namespace vantorile::desktop {

namespace {

// Taken by value: the coroutine frame then keeps the service alive across the suspension.
asio::awaitable<void> goodbye(service::AppServicePtr service) {
  co_await core::announce_shutdown(service->session_manager(), service->device_identity().device_id);
}

}  // namespace

std::shared_ptr<ExitFunnel> ExitFunnel::create(service::AppServicePtr service,
                                               std::shared_ptr<std::atomic<bool>> quit_confirmed, Hooks hooks) {
  return std::make_shared<ExitFunnel>(Token{}, std::move(service), std::move(quit_confirmed), std::move(hooks));
}

ExitFunnel::ExitFunnel(Token, service::AppServicePtr service, std::shared_ptr<std::atomic<bool>> quit_confirmed,
                       Hooks hooks)
    : service_(std::move(service)), quit_confirmed_(std::move(quit_confirmed)), hooks_(std::move(hooks)) {}

ExitFunnel::~ExitFunnel() {
  if (sigint_source_ != 0) g_source_remove(sigint_source_);
  if (sigterm_source_ != 0) g_source_remove(sigterm_source_);
}

void ExitFunnel::request_exit(int code) {
  struct Job {
    std::weak_ptr<ExitFunnel> funnel;
    int code;
  };
  // Always through the loop, never inline: a caller on the main thread (the tray's menu, a
  // synchronous command) finishes before the request is judged.
  GSource* source = g_idle_source_new();
  // Raised from idle priority, so a steady flow of redraws cannot keep the request waiting.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      +[](gpointer p) -> gboolean {
        const auto* job = static_cast<Job*>(p);
        // The job holds only a weak reference: a request still queued when the funnel is gone does
        // nothing.
        if (auto f = job->funnel.lock()) f->on_run_event(job->code);
        return G_SOURCE_REMOVE;
      },
      new Job{weak_from_this(), code}, +[](gpointer p) { delete static_cast<Job*>(p); });
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

void ExitFunnel::say_goodbye_blocking() {
  auto done = asio::co_spawn(service_->executor(), goodbye(service_), asio::use_future);
  try {
    // Blocks the main loop until the announcement ends, so the service's executor has to run on
    // other threads. An exception is logged and the exit goes on.
    done.get();
  } catch (const std::exception& e) {
    shell_log()->warn("goodbye to the peers ended abnormally: {}", e.what());
  }
}

bool ExitFunnel::on_run_event(int code) {
  // Set only once an exit is accepted, so the first accepted code stands and the goodbye is not
  // repeated by later requests.
  if (exit_code_) return true;  // already leaving
  if (quit_confirmed_->load()) {
    // The transfers still running are dropped: their ends are written before the peers hear
    // the goodbye.
    if (auto r = service::end_dropped_transfers(*service_); !r) {
      shell_log()->warn("fix_stale_transfers during confirmed exit: {}", r.error().display());
    }
    say_goodbye_blocking();
  } else {
    const auto n = service::active_transfer_count(*service_);
    if (n > 0) {
      shell_log()->info("Quit blocked: {} active transfer(s) — emitting quit-confirm-needed", n);
      // A quit from the tray with the window hidden must still be seen.
      if (hooks_.show_main) hooks_.show_main();
      // With two transfers running the page receives "2". exit_code_ stays empty, so the next
      // request is judged afresh, by then perhaps confirmed.
      if (hooks_.emit) hooks_.emit(kQuitConfirmNeededEvent, std::to_string(n));
      return false;
    }
    say_goodbye_blocking();
  }
  exit_code_ = code;
  if (hooks_.leave_loop) hooks_.leave_loop(code);
  return true;
}

void ExitFunnel::watch_interrupts() {
  auto install = [this](int signum, guint& source) {
    // GLib dispatches the callback from the main loop, not in signal context, so it may log, lock
    // and allocate.
    source = g_unix_signal_add(
        signum,
        +[](gpointer p) -> gboolean {
          auto* self = static_cast<ExitFunnel*>(p);
          // One shutdown; dropping both sources gives the signals their default action back.
          if (self->sigint_source_ != 0) g_source_remove(std::exchange(self->sigint_source_, 0u));
          // The id is zeroed as the source is removed, so the destructor does not remove it again.
          if (self->sigterm_source_ != 0) g_source_remove(std::exchange(self->sigterm_source_, 0u));
          self->shutdown_on_ctrl_c();
          return G_SOURCE_CONTINUE;  // already removed above
        },
        this);
    if (source == 0) {
      shell_log()->warn("Ctrl-C handler install failed: {}",
                        fmt::format("g_unix_signal_add refused signal {}", signum));
    }
  };
  install(SIGINT, sigint_source_);
  install(SIGTERM, sigterm_source_);
}

void ExitFunnel::shutdown_on_ctrl_c() {
  // The exchange lets one caller through, even if two arrive together.
  if (interrupted_.exchange(true)) return;
  shell_log()->info("Ctrl-C received; shutting down");
  core::spawn_logged(
      service_->executor(),
      [](std::shared_ptr<ExitFunnel> self) -> asio::awaitable<void> {
        auto& service = self->service_;
        // The repair blocks, so it is handed to run_blocking and awaited; the goodbye starts only
        // after it, as on the confirmed path above.
        auto repaired = co_await service->run_blocking([&] { return service::end_dropped_transfers(*service); });
        if (!repaired) shell_log()->warn("fix_stale_transfers during shutdown: {}", repaired.error().display());
        co_await goodbye(service);
        // Must be stored before the request: on_run_event then takes the confirmed branch and does
        // not ask the page, even if a transfer still counts as active.
        self->quit_confirmed_->store(true);
        self->request_exit(0);
      }(shared_from_this()),
      "shutdown_on_ctrl_c");
}

}  // namespace vantorile::desktop
