// The program entry: logging, the service, the shell and the GTK main loop, in start-up order.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <pthread.h>
#include <string>
#include <string_view>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>
#include <gtk/gtk.h>

#include "apps/desktop/commands/dispatch.hpp"
#include "apps/desktop/commands/state.hpp"
#include "apps/desktop/platform_defaults.hpp"
#include "apps/desktop/product.hpp"
#include "apps/desktop/shell/app_context.hpp"
#include "apps/desktop/shell/desktop_shell.hpp"
#include "apps/desktop/shell/gtk_app_handle.hpp"
#include "apps/desktop/shell/headless_app.hpp"
#include "apps/desktop/shell/lifecycle/device_name.hpp"
#include "apps/desktop/shell/lifecycle/exit_funnel.hpp"
#include "apps/desktop/shell/lifecycle/launch_options.hpp"
#include "apps/desktop/shell/lifecycle/log_setup.hpp"
#include "apps/desktop/shell/lifecycle/power_keeper.hpp"
#include "apps/desktop/shell/lifecycle/runtime.hpp"
#include "apps/desktop/shell/lifecycle/single_instance.hpp"
#include "apps/desktop/shell/lifecycle/startup_notice.hpp"
#include "apps/desktop/shell/plugins/gtk_plugins.hpp"
#include "apps/desktop/shell/plugins/headless_plugins.hpp"
#include "apps/desktop/shell/plugins/plugin_router.hpp"
#include "apps/desktop/shell/plugins/shell_plugins.hpp"
#include "apps/desktop/shell/shell_log.hpp"
#include "apps/desktop/shell/test_transport/test_bridge.hpp"
#include "apps/desktop/shell/test_transport/test_commands.hpp"
#include "apps/desktop/shell/tray/tray_setup.hpp"
#include "apps/desktop/shell/tray/tray_state.hpp"
#include "core/async/spawn.hpp"
#include "core/base/log.hpp"
#include "core/json/json_instances.hpp"
#include "platform/autostart.hpp"
#include "platform/clipboard.hpp"
#include "platform/file_opener.hpp"
#include "platform/folders.hpp"
#include "platform/host_name.hpp"
#include "platform/screen_capture.hpp"
#include "platform/wake_inhibitor.hpp"
#include "service/app/app_service.hpp"
#include "service/app/service_start.hpp"
#include "service/control/paused_recovery.hpp"
#include "service/event_bridge/bridge_loop.hpp"
#include "service/event_bridge/service_tasks.hpp"

namespace vantorile::desktop {

namespace {

Logging* g_logging = nullptr;
bool g_windowed = false;  // a start with a window (not headless): failures are shown in one

// A start from the desktop menu has no terminal: what stops the program is logged, written to
// stderr and shown in a window.
[[noreturn]] void fatal(const std::string& message) {
  if (g_logging) {
    shell_log()->error("{}: {}", startup_failure_title(), message);
    g_logging->flush_now();
  }
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  if (g_windowed && show_startup_failure(message) && g_logging) {
    shell_log()->info("The start-up failure was shown in a window and closed by the user");
    g_logging->flush_now();
  }
  std::_Exit(kFatalExitStatus);
}

// The state every command, handler and task of the shell reaches. The router is made before the
// shell exists, the application handle right after it, so the router reads it through the state.
struct ShellState {
  service::AppServicePtr service;
  std::shared_ptr<std::atomic<bool>> quit_confirmed;
  commands::State commands;
  std::shared_ptr<ExitFunnel> exit_funnel{};  // made by setup_tray_and_exit
};

// The rest of the set-up step: every way out (tray, page confirmation, Ctrl-C) through one
// funnel on the main loop, then the tray "main" with its icon.
void setup_tray_and_exit(ShellState& state, DesktopShell& shell) {
  state.exit_funnel = ExitFunnel::create(
      state.service, state.quit_confirmed,
      {.show_main =
           [&shell] {
             if (auto* w = shell.window("main")) w->present();
           },
       .emit = [&shell](std::string_view event, std::string payload) { shell.bridge().emit(event, payload); },
       .leave_loop = [](int) { gtk_main_quit(); }});
  shell.set_exit_requester([funnel = state.exit_funnel](int code) { funnel->request_exit(code); });
  state.exit_funnel->watch_interrupts();

  std::error_code cwd_error;
  auto icon = load_tray_icon(std::filesystem::current_path(cwd_error));
  if (!icon) fatal(icon.error());
  state.commands.tray_icon = commands::RgbaImage{icon->image.width, icon->image.height, icon->image.rgba};
  if (auto built = shell.build_tray(std::move(icon->image)); !built) fatal(built.error());
}

// Page calls go to the command dispatcher, which answers the exact JSON text of each record.
CommandRouter command_router(ShellState& state) {
  return [&state](std::string name, nlohmann::json args, AnswerFn answer) {
    commands::dispatch_text(std::move(name), std::move(args), state.commands,
                            [answer = std::move(answer)](commands::TextAnswer a) { answer(std::move(a)); });
  };
}

// The service side of the set-up step: its tasks and the event bridge with `emitter`.
void start_service_side(const ShellState& state, service::UiEmitter emitter) {
  const auto& service = state.service;
  core::spawn_logged(service->executor(), service::start_service_task(service), "start_service_task");

  sleep_wake_log()->debug(
      "Windows SleepWakeWatcher: stub (Phase 4 Task 4.3 will implement WM_POWERBROADCAST handling)");

  service::start_event_bridge(service, std::move(emitter));
}

// The cold-start scan of the pause records (its report is the scan's own log line); waited for,
// so nothing started later meets a record the previous run left.
void recover_paused_tasks_at_start(const service::AppServicePtr& service) {
  auto scan = asio::co_spawn(service->executor(), service::recover_paused_tasks(service), asio::use_future);
  try {
    auto report = scan.get();
    if (!report) shell_log()->error("Cold-start paused-task recovery failed: {}", report.error());
  } catch (const std::exception& e) {
    shell_log()->error("Cold-start paused-task recovery failed: {}", e.what());
  }
}

// Launch at login: an autostart entry that runs this very binary; none without a home folder.
std::shared_ptr<platform::Autostart> make_autostart() {
  auto dir = platform::xdg_autostart_dir();
  if (!dir) return nullptr;
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return nullptr;
  return platform::make_xdg_autostart(*dir, std::string(kProductName), self);
}

// The loopback test transport with the same router as the window and the test:* controls.
std::shared_ptr<TestBridge> start_test_bridge(const LoopbackEndpoint& at, ShellState& state, TrayControl tray,
                                              std::function<void(bool)> set_focus,
                                              const std::function<void(TestCommands&)>& more) {
  TestCommands tests;
  add_event_test_commands(tests, [&state](std::string_view event, std::string payload) {
    if (state.commands.app) state.commands.app->emit(event, std::move(payload));
  });
  add_tray_test_commands(tests, std::move(tray));
  add_focus_test_command(tests, std::move(set_focus));
  if (more) more(tests);
  auto bridge = TestBridge::start({.address = at.address, .port = at.port, .assets = {}},
                                  tests.route_with(command_router(state)));
  if (!bridge) fatal(bridge.error());
  // The one line a harness waits for, on stdout whatever the log filter says.
  std::fprintf(stdout, "%s\n", (*bridge)->announcement().c_str());
  std::fflush(stdout);
  return std::move(*bridge);
}

// No GTK and no display: the service, the dispatcher and the test transport on a GLib loop.
int run_headless(ShellState& state, const LaunchOptions& options) {
  // Events raised before the transport is up go nowhere, as with a window not yet loaded.
  auto sink = std::make_shared<std::weak_ptr<TestBridge>>();
  std::error_code cwd_error;
  auto icon = load_tray_icon(std::filesystem::current_path(cwd_error));
  if (!icon) fatal(icon.error());
  state.commands.tray_icon = commands::RgbaImage{icon->image.width, icon->image.height, icon->image.rgba};
  auto app = std::make_shared<HeadlessApp>(
      [sink](std::string_view event, std::string payload) {
        if (auto b = sink->lock()) b->emit(event, payload);
      },
      std::move(icon->image));
  state.commands.app = app;
  auto clipboard = std::make_shared<platform::MemoryClipboard>();
  state.commands.clipboard = clipboard;
  auto dialogs = std::make_shared<FakeDialogs>();
  auto opener = std::make_shared<RecordingOpener>();
  auto autostart = make_autostart();
  PluginRouter plugins;
  add_shell_plugins(plugins, {.app = app,
                              .window = make_headless_window(app),
                              .dialogs = dialogs,
                              .opener = opener,
                              .autostart = autostart,
                              .clipboard = clipboard});
  state.commands.plugin_router = plugins.for_caller({.window = std::string(commands::kMainWindow), .local_page = true});
  state.exit_funnel = ExitFunnel::create(
      state.service, state.quit_confirmed,
      {.show_main = [app] { (void)app->show_window(commands::kMainWindow); },
       .emit = [app](std::string_view event, std::string payload) { app->emit(event, std::move(payload)); },
       .leave_loop = [app](int code) { app->leave_loop(code); }});
  app->set_exit_requester([funnel = state.exit_funnel](int code) { funnel->request_exit(code); });
  state.exit_funnel->watch_interrupts();
  // Calls reach the router only once the loop runs.
  auto bridge = start_test_bridge(
      *options.test_bridge, state,
      [app](std::string_view name) {
        return app->with_tray([name](platform::Tray* tray, const platform::WindowBadge* badge) {
          return tray_test_control(name, tray, badge);
        });
      },
      [app](bool focused) { app->set_focus(focused); },
      [&](TestCommands& tests) {
        add_plugin_test_commands(tests, dialogs, opener, autostart, [app](std::string_view event, std::string payload) {
          app->emit(event, std::move(payload));
        });
        add_clipboard_test_commands(tests, clipboard);
      });
  *sink = bridge;
  start_service_side(state, ui_emitter_to(bridge->event_sink()));
  const int code = app->run();
  bridge->close();  // the answer of the call that asked to leave still goes out
  g_logging->flush_now();
  // The runtime's tasks still hold the service: end here rather than tear them down.
  std::_Exit(code);
}

// The set-up step, on the main thread once the shell is built.
void setup_app(const ShellState& state, DesktopShell& shell) {
  // The event bridge with the window emitter: every window event to every web view.
  start_service_side(state, shell.bridge().ui_emitter());

  MainWindow* main = shell.window("main");
  if (main == nullptr) fatal("main window not found");
  // Its close handler (hide, never exit) is part of the window.
  main->open();
}

// The log folder and the pruning of old rolled files before the logger runs; then the rolling
// file, its writer thread, the filter and the console copy.
std::unique_ptr<Logging> start_logging() {
  const auto folder = log_folder(platform::user_data_dir());
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  prune_old_logs(folder, std::filesystem::file_time_type::clock::now(), std::cerr);
  auto logging = init_logging(folder, stdout);
  if (!logging) fatal(logging.error());
  g_logging = logging->get();
  return std::move(*logging);
}

// The service under the device name, its tasks on the runtime's executor.
ShellState create_shell_state(const LaunchOptions& options, const std::string& device_name, Runtime& runtime) {
  auto config = service::default_config(device_name, core::Platform::Linux, platform::user_data_dir());
  apply_launch_options(options, config);
  fill_platform_defaults(config);
  auto created = service::create_app_service(std::move(config), runtime.executor());
  if (!created) fatal(fmt::format("Failed to initialize AppService: {}", created.error()));

  ShellState state{*created, std::make_shared<std::atomic<bool>>(false), {}};
  state.commands.service = state.service;
  state.commands.quit_confirmed = state.quit_confirmed;
  state.commands.keeper =
      std::make_shared<PowerKeeper>(platform::make_logind_wake_inhibitor(std::string(kWakeInhibitorWho)));
  return state;
}

// The application context, on its own thread with an 8 MiB stack.
AppContext build_context_on_large_stack() {
  AppContext context;
  if (!run_on_thread_with_stack(
          kContextThreadStack, [&] { context = build_app_context(dev_server_build()); }, "app-context")) {
    fatal("unable to create thread with 8MiB stack");
  }
  return context;
}

// A second start on this data folder brings the first forward and ends here.
std::unique_ptr<SingleInstance> claim_single_instance(const ShellState& state) {
  auto instance = SingleInstance::acquire(state.service->config().data_dir);
  if (!instance) fatal(fmt::format("single instance: {}", instance.error()));
  if ((*instance)->role() == SingleInstance::Role::Secondary) {
    shell_log()->info("Another instance runs on {}; asked it to show its window",
                      state.service->config().data_dir.string());
    g_logging->flush_now();
    std::_Exit(0);
  }
  if (!(*instance)->socket_error().empty()) {
    shell_log()->warn("single instance: {}", (*instance)->socket_error());
  }
  return std::move(*instance);
}

// What the page reaches beside the commands: the application handle, screen, clipboard, plugins.
// Returns the autostart entry the plugins were given.
std::shared_ptr<platform::Autostart> attach_window_services(ShellState& state, DesktopShell& shell) {
  state.commands.app = make_gtk_app_handle(shell);
  state.commands.screen = platform::make_screen_capture();
  state.commands.clipboard = platform::make_gtk_clipboard();
  auto autostart = make_autostart();
  PluginRouter plugins;
  add_shell_plugins(plugins, {.app = state.commands.app,
                              .window = make_gtk_plugin_window(shell),
                              .dialogs = std::make_shared<GtkDialogs>(shell),
                              .opener = platform::make_system_file_opener(),
                              .autostart = autostart,
                              .clipboard = state.commands.clipboard});
  state.commands.plugin_router = plugins.for_caller({.window = std::string(commands::kMainWindow), .local_page = true});
  return autostart;
}

std::shared_ptr<TestBridge> attach_window_test_bridge(const LoopbackEndpoint& at, ShellState& state,
                                                      DesktopShell& shell,
                                                      const std::shared_ptr<platform::Autostart>& autostart) {
  auto bridge = start_test_bridge(
      at, state,
      [&shell](std::string_view name) { return tray_test_control(name, shell.tray(kTrayId), shell.badge()); },
      [&shell](bool focused) {
        if (auto* w = shell.window("main")) w->send_focus_change(focused);
      },
      [&](TestCommands& tests) {
        add_plugin_test_commands(
            tests, nullptr, nullptr, autostart,
            [&shell](std::string_view event, std::string payload) { shell.bridge().emit(event, payload); });
      });
  shell.bridge().add_event_sink(
      [b = bridge](std::string_view event, std::string_view payload) { b->emit(event, payload); });
  return bridge;
}

// The shell with the handler of page commands, then the window event loop, left only through
// the exit funnel.
[[noreturn]] void run_window(ShellState& state, const LaunchOptions& options, const AppContext& context,
                             SingleInstance& instance) {
  g_set_prgname(context.identifier.c_str());
  g_set_application_name(context.product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) fatal("Failed to initialise GTK: cannot open the display");
  if (const auto& note = state.service->store()->set_aside_note()) show_startup_warning(*note);

  DesktopShell shell(context, command_router(state));
  const auto autostart = attach_window_services(state, shell);
  shell.watch_second_starts(instance);
  // The exit road and the tray come before anything can ask for them, the test transport too.
  setup_tray_and_exit(state, shell);
  std::shared_ptr<TestBridge> test_bridge;
  if (options.test_bridge) test_bridge = attach_window_test_bridge(*options.test_bridge, state, shell, autostart);
  setup_app(state, shell);

  gtk_main();
  const int code = state.exit_funnel->exit_code().value_or(0);
  state.commands.keeper.reset();          // a held wake request is given back
  if (test_bridge) test_bridge->close();  // the answer of the call that asked to leave still goes out
  g_logging->flush_now();
  // The runtime's tasks still hold the service: end here rather than tear them down.
  std::_Exit(code);
}

int run(int argc, char** argv) {
  ::pthread_setname_np(::pthread_self(), "main");

  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const auto options = parse_launch_options(args);
  if (!options) {
    std::fprintf(stderr, "vantorile: %s\n", options.error().c_str());
    return kUsageExitStatus;
  }
  g_windowed = !options->headless;

  const auto logging = start_logging();
  const auto device_name = device_name_from_host(platform::host_name());
  auto runtime = std::make_unique<Runtime>();
  ShellState state = create_shell_state(*options, device_name, *runtime);
  const AppContext context = build_context_on_large_stack();
  // Single instance first, before anything else of the folder is touched.
  const auto instance = claim_single_instance(state);

  // Pause records a previous run left behind: only the one instance of this data folder scans
  // them, before the listener, the page or any transfer can see them.
  recover_paused_tasks_at_start(state.service);

  if (options->headless) return run_headless(state, *options);
  run_window(state, *options, context, *instance);
}

}  // namespace

}  // namespace vantorile::desktop

int main(int argc, char** argv) { return vantorile::desktop::run(argc, argv); }
