// One whole service (store, identity files, listener, event bridge, background tasks) in a
// process of its own, so a test can kill it outright and start it again on the same data folder.
// It reads one JSON command per line on standard input and answers one JSON line on standard
// output; at start it prints {"device_id", "port"}.
//   service_instance <data folder> [session port]
// Commands: {"cmd":"connect","id","ip","port"} -> {"session"}; {"cmd":"set","key","value"} (the
// receive folder as the settings page sets it);
// {"cmd":"send_file","session","path"} -> {"message_id","task_id"}; {"cmd":"retry","session",
// "message_id"}; {"cmd":"accept","session" or "peer","task_id","target_dir"?,"as_window"?} (the offer,
// on the named session or on this side's latest session with that device); {"cmd":"kept_folder","task_id"}
// -> {"target_dir": text or null}; {"cmd":"cards","task_id"} -> {"count"} (the stored messages
// that name the task); {"cmd":"status","message_id"} -> {"status"};
// {"cmd":"wait_status","message_id","status","ms"} -> {"status"}. A failure answers
// {"error": text}. The start line also names the receive folder ("receive_dir").
// VANTORILE_INSTANCE_NO_REPAIR in the environment skips the start-up repair of the page.

#include <cstdio>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>
#include <spdlog/sinks/basic_file_sink.h>

#include "core/base/log.hpp"
#include "core/db/accepted_folders.hpp"
#include "core/db/database.hpp"
#include "core/db/message_tasks.hpp"
#include "service/app/service_start.hpp"
#include "service/app/settings.hpp"
#include "service/control/offer_answer.hpp"
#include "service/control/offer_marks.hpp"
#include "service/control/retry_send.hpp"
#include "service/event_bridge/service_tasks.hpp"
#include "service/messages/stale_repair.hpp"
#include "service/outgoing/file_offer.hpp"
#include "tests/support/two_services.hpp"

namespace {

using json = nlohmann::json;
using namespace vantorile;

void answer(const json& j) {
  std::cout << j.dump() << std::endl;  // flushed: the test waits for the line
}

std::string status_of(service::AppService& s, const std::string& message_id) {
  const std::vector<std::string> ids{message_id};
  auto rows = s.store()->get_messages_by_ids(ids);
  if (!rows || rows->empty()) return "<missing>";
  return rows->front().status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: service_instance <data folder> [session port]\n");
    return 2;
  }
  // Everything this instance logs, for a test that needs more than its warnings.
  if (const char* file = std::getenv("VANTORILE_INSTANCE_LOG")) {
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file);
    sink->set_pattern("[%Y-%m-%dT%H:%M:%S.%f%z] [%l] [%n] %v");
    core::log::add_sink(sink);
    core::log::set_level(spdlog::level::debug);
  }
  test::IoThreads threads(3);
  const std::filesystem::path data_dir(argv[1]);
  auto config = test::test_service_config(data_dir, "alpha");
  // The same port every start, so that a peer's redials reach the new run.
  if (argc == 3) config.port = static_cast<std::uint16_t>(std::stoul(argv[2]));
  config.identity_preset.reset();  // the identity files of the data folder: the same device every start
  auto created = service::create_app_service(std::move(config), threads.executor());
  if (!created) {
    answer({{"error", created.error().display()}});
    return 1;
  }
  service::AppServicePtr svc = *created;
  test::TestService holder;
  holder.service = svc;
  test::run_event_bridge(holder);
  svc->spawn_background_task();
  if (auto started = threads.run(service::start(svc)); !started) {
    answer({{"error", started.error().display()}});
    return 1;
  }
  // What the page does at start: left-over transfers of the last run are closed (unless the test
  // stands for a program whose page has not loaded yet).
  if (std::getenv("VANTORILE_INSTANCE_NO_REPAIR") == nullptr) (void)service::fix_stale_transfers(*svc);
  answer({{"device_id", svc->device_identity().device_id},
          {"port", svc->config().port},
          {"receive_dir", svc->get_receive_dir()}});

  std::string line;
  while (std::getline(std::cin, line)) {
    const json c = json::parse(line, nullptr, false);
    if (!c.is_object() || !c.contains("cmd")) {
      answer({{"error", "bad command"}});
      continue;
    }
    const std::string cmd = c["cmd"].get<std::string>();
    if (cmd == "connect") {
      core::DeviceInfo peer;
      peer.id = c["id"].get<std::string>();
      peer.name = "peer";
      peer.ip = c["ip"].get<std::string>();
      peer.port = c["port"].get<std::uint16_t>();
      auto r = threads.run(svc->connect_to_device(peer));
      if (r)
        answer({{"session", *r}});
      else
        answer({{"error", r.error().display()}});
    } else if (cmd == "set") {
      const std::string key = c["key"].get<std::string>(), value = c["value"].get<std::string>();
      auto r = key == service::settings_key::kReceiveDir ? svc->set_receive_dir(value) : svc->set_setting(key, value);
      if (r)
        answer({{"ok", true}});
      else
        answer({{"error", r.error().display()}});
    } else if (cmd == "send_file") {
      auto r = threads.run(service::send_file(svc, c["session"].get<std::string>(), c["path"].get<std::string>()));
      if (r)
        answer({{"message_id", r->message_id}, {"task_id", r->task_id}});
      else
        answer({{"error", r.error().display()}});
    } else if (cmd == "retry") {
      auto r =
          threads.run(service::retry_send(svc, c["session"].get<std::string>(), c["message_id"].get<std::string>()));
      if (r)
        answer({{"ok", true}});
      else
        answer({{"error", r.error().display()}});
    } else if (cmd == "accept") {
      std::string session;
      if (c.contains("session")) {
        session = c["session"].get<std::string>();
      } else {
        auto latest = svc->store()->latest_session_id_for_peer(c["peer"].get<std::string>());
        if (!latest || !*latest) {
          answer({{"error", "no session with that device"}});
          continue;
        }
        session = **latest;
      }
      std::optional<std::filesystem::path> target;
      if (c.contains("target_dir")) target = c["target_dir"].get<std::string>();
      // "as_window": the answer as the window's accept gives it (the offer marked "sending" first).
      auto r = c.value("as_window", false)
                   ? threads.run(service::answer_file_offer(svc, session, c["task_id"].get<std::string>(), true,
                                                            std::move(target), {}))
                   : threads.run(service::respond_to_file(svc, session, c["task_id"].get<std::string>(), true,
                                                          std::move(target)));
      if (r)
        answer({{"ok", true}});
      else
        answer({{"error", r.error().display()}});
    } else if (cmd == "kept_folder") {
      auto r = core::find_accepted_folder(*svc->store(), c["task_id"].get<std::string>());
      if (!r)
        answer({{"error", r.error().display()}});
      else if (!*r)
        answer({{"target_dir", nullptr}});
      else
        answer({{"target_dir", (*r)->target_dir.string()}});
    } else if (cmd == "cards") {
      auto r = core::find_messages_by_task_id(*svc->store(), c["task_id"].get<std::string>());
      if (!r)
        answer({{"error", r.error().display()}});
      else
        answer({{"count", r->size()}});
    } else if (cmd == "status") {
      answer({{"status", status_of(*svc, c["message_id"].get<std::string>())}});
    } else if (cmd == "wait_status") {
      const std::string id = c["message_id"].get<std::string>();
      const std::string want = c["status"].get<std::string>();
      (void)test::wait_until([&] { return status_of(*svc, id) == want; },
                             std::chrono::milliseconds(c["ms"].get<std::int64_t>()));
      answer({{"status", status_of(*svc, id)}});
    } else {
      answer({{"error", "unknown command " + cmd}});
    }
  }
  // Standard input closed: the test is done with this instance.
  svc->discovery_service()->stop();
  test::stop_event_bridge(svc);
  (void)test::wait_until([&] { return holder.bridge_ended && holder.bridge_ended->load(); }, std::chrono::seconds(5));
  threads.stop();
  std::_Exit(0);  // no orderly teardown of what still runs: the test only needs the process gone
}
