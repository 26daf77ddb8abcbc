#pragma once
// The one road out of the program. The tray's quit, the page's confirmation and Ctrl-C (SIGINT,
// SIGTERM) all ask through request_exit; the request is judged on the main loop's thread: with
// transfers running and quitting not confirmed it is refused and the page asked to confirm,
// otherwise the end of the dropped transfers (once confirmed) and the goodbye to the peers run and
// the loop is left. Needs a GLib main loop on the default context, GTK or not.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <glib.h>

#include "service/app/app_service.hpp"

namespace vantorile::desktop {

inline constexpr std::string_view kQuitConfirmNeededEvent = "quit-confirm-needed";

class ExitFunnel : public std::enable_shared_from_this<ExitFunnel> {
 public:
  struct Hooks {
    std::function<void()> show_main;                                        // show and focus "main"
    std::function<void(std::string_view event, std::string payload)> emit;  // to every window
    std::function<void(int code)> leave_loop;                               // end the main loop
  };

  static std::shared_ptr<ExitFunnel> create(service::AppServicePtr service,
                                            std::shared_ptr<std::atomic<bool>> quit_confirmed, Hooks hooks);
  ~ExitFunnel();
  ExitFunnel(const ExitFunnel&) = delete;
  ExitFunnel& operator=(const ExitFunnel&) = delete;

  // Any thread: the request reaches on_run_event on the main loop's thread.
  void request_exit(int code);
  // Main thread: decides one request; true when the loop was left.
  bool on_run_event(int code);
  // SIGINT and SIGTERM start the shutdown task once (a second signal then ends the process the
  // default way). Logs the failure to install.
  void watch_interrupts();
  // The code the loop was left with; none while it runs.
  std::optional<int> exit_code() const { return exit_code_; }

 private:
  struct Token {};

 public:
  ExitFunnel(Token, service::AppServicePtr service, std::shared_ptr<std::atomic<bool>> quit_confirmed, Hooks hooks);

 private:
  void shutdown_on_ctrl_c();
  // The goodbye to every live session, the calling thread waiting for it.
  void say_goodbye_blocking();

  service::AppServicePtr service_;
  std::shared_ptr<std::atomic<bool>> quit_confirmed_;
  Hooks hooks_;
  std::optional<int> exit_code_;
  guint sigint_source_ = 0;
  guint sigterm_source_ = 0;
  std::atomic<bool> interrupted_{false};
};

}  // namespace vantorile::desktop
