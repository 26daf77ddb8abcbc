/*
 * Every step here leaves state for the next: start_sender picks `port`, start_receiver gives it to
 * the child and reads back the receiver's id and folder, and the connect methods use these to fill
 * `sid`. So the order is sender, receiver, connection. Work on the sender runs as coroutines on
 * `threads`, while the receiver is driven by JSON commands through `child`.
 */
#include "tests/support/restart_fixture.hpp"

#include "core/session/session_manager.hpp"
#include "service/app/service_start.hpp"
#include "service/app/settings.hpp"
#include "service/incoming/file_receive.hpp"

namespace vantorile::test {

using namespace std::chrono_literals;
using json = nlohmann::json;

void RestartFixture::start_sender(std::string device_name,
                                  const std::function<void(service::AppServiceConfig&)>& adjust) {
  auto made = make_test_service(threads.executor(), std::move(device_name), adjust);
  ASSERT_TRUE(made.has_value());
  sender = std::move(*made);
  // The bridge subscribes to the service's events in this call, before start, so the log can take
  // events sent while starting.
  run_event_bridge(sender);
  sender.service->spawn_background_task();
  ASSERT_TRUE(threads.run(service::start(sender.service)).has_value());
  ASSERT_TRUE(a().set_setting(service::settings_key::kChunkSizeMb, "1").has_value());
  // Drawn once and kept, so each child started later gets the same port.
  port = free_loopback_tcp_port();
}

void RestartFixture::TearDown() {
  child.reset();
  // GoogleTest runs TearDown after a fatal failure in SetUp too, so there may be no service yet.
  if (sender.service) {
    service::drop_recv_pools(a());
    sender.service->discovery_service()->stop();
    stop_event_bridge(sender.service);
    // The bridge loop holds the service and can end only while the threads still run, so this wait
    // comes before stop().
    wait_until([&] { return sender.bridge_ended->load(); }, 5s);
  }
  threads.stop();
  // A store job still on a pool resumes through the io_context, which goes with the fixture.
  if (sender.service) drain_blocking_pools(*sender.service);
  sender.service.reset();
}

void RestartFixture::start_receiver(const std::string& program) {
  // The new child is built before the assignment lets go of the old one. On a restart the old
  // process must already be gone, as both use the same folder and port.
  child =
      std::make_unique<ChildService>(program, receiver_dir.path(), 60s, std::vector<std::string>{std::to_string(port)});
  ASSERT_TRUE(child->running()) << child->hello().dump();
  receiver_id = child->hello()["device_id"].get<std::string>();
  receive_dir = child->hello()["receive_dir"].get<std::string>();
  ASSERT_EQ(call({{"cmd", "set"}, {"key", std::string(service::settings_key::kChunkSizeMb)}, {"value", "1"}})["ok"],
            true);
}

void RestartFixture::connect_from_sender() {
  core::DeviceInfo peer;
  peer.id = receiver_id;
  peer.name = "receiver";
  peer.ip = "127.0.0.1";
  peer.port = port;
  auto s = threads.run(a().connect_to_device(peer));
  ASSERT_TRUE(s.has_value()) << s.error().display();
  sid = *s;
}

void RestartFixture::connect_from_receiver() {
  auto c = call(
      {{"cmd", "connect"}, {"id", a().device_identity().device_id}, {"ip", "127.0.0.1"}, {"port", a().config().port}});
  ASSERT_TRUE(c.contains("session")) << c.dump();
  rsid = c["session"].get<std::string>();
  // The child's answer holds just its own id of the session, so the sender's is polled from its
  // store. A stored id is not enough: the session manager must hold that session too. `sid` is
  // overwritten on each try that finds an id, so it counts only once the wait succeeds.
  ASSERT_TRUE(wait_until([&] {
    auto r = a().store()->latest_session_id_for_peer(receiver_id);
    if (!(r && *r)) return false;
    sid = **r;
    return threads.run(a().session_manager()->get_session(sid)) != nullptr;
  }));
}

std::string RestartFixture::receiver_status(const std::string& message_id) {
  const json r = call({{"cmd", "status"}, {"message_id", message_id}});
  return r.is_object() ? r.value("status", "<none>") : "<no answer>";
}

}  // namespace vantorile::test
