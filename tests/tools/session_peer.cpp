// session_peer: one instance of the session layer driven by JSON lines. See --help.

#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <nlohmann/json.hpp>

#include "core/async/spawn.hpp"
#include "core/session/pool_slot.hpp"
#include "core/session/session_connect.hpp"
#include "core/session/session_manager.hpp"
#include "core/session/session_read_loop.hpp"
#include "core/session/session_timings.hpp"
#include "core/session/shutdown_announcement.hpp"
#include "core/wire/device_info.hpp"
#include "core/wire/envelope.hpp"
#include "tests/support/session_instance.hpp"

namespace {

using nlohmann::json;
using namespace vantorile;
namespace ev = core::session_event;

// The text is printed as it stands and is also the written protocol for whoever drives the
// program, so a change to the fields in event_json or to a command in main belongs here too.
constexpr const char* kHelp = R"(usage: session_peer --data-dir DIR [--name NAME] [--device-id ID] [--port N]
                    [--heartbeat-ms N] [--heartbeat-timeout-ms N]

Runs one instance of the session layer: its own data folder (identity, store), a listener on
127.0.0.1:PORT (0 or absent: a free port), no discovery. Reads one JSON object per line on
standard input and writes one JSON object per line on standard output.

--device-id ID   the device id becomes "device_" + ID (kept in DIR, so a restart keeps it)

Output lines:
  {"event":"ready","device_id":..,"fingerprint":..,"instance_id":..,"port":N}
  {"event":"<SessionEvent kind>", ...fields}   every session event, e.g.
      {"event":"SessionEstablished","session_id":..,"peer":{DeviceInfo},"peer_instance_id":..,
       "restarted":bool}     (restarted: the peer's instance id differs from the last one seen)
      {"event":"MessageReceived","session_id":..,"envelope":{MessageEnvelope}}
      {"event":"Disconnected","session_id":..}
      {"event":"PoolSlotAccepted","session_id":..,"device_id":..,"stream_id":N,"slot_index":N}
      {"event":"PoolSlotReattach","session_id":..,"device_id":..,"stream_id":N,
       "sender_generation":N,"slot_index":N}
      {"event":"Pause"|"Resume"|"ManifestApplied", "session_id":.., ...}
  {"reply":"<cmd>","ok":true, ...}  or  {"reply":"<cmd>","ok":false,"error":"text"}

Commands:
  {"cmd":"connect","ip":"127.0.0.1","port":N,"id":"device_x","fingerprint":""}
        -> {"reply":"connect","ok":true,"session_id":..}
  {"cmd":"send_envelope","session_id":..,"type":"text","payload":{...}}
  {"cmd":"send_system_action","session_id":..,"action":..,"task_id":..,"extra":{...}}
  {"cmd":"open_pool_slot","session_id":..,"peer":{DeviceInfo with ip and port},
   "slot_index":N,"reconnect_for_slot":N|null}     (the connection is kept open)
  {"cmd":"take_pool_stream","stream_id":N}         -> {"reply":..,"ok":true,"taken":bool}
  {"cmd":"sessions"}                               -> {"reply":..,"ok":true,"sessions":[ids]}
  {"cmd":"shutdown"}   announce peer_shutdown to every session (at most 2 s), then exit
  {"cmd":"quit"}       exit at once, saying nothing
)";

// Held for one whole output line. Replies come from the main thread while events come from a
// coroutine of the instance, and without the lock their text could mix within a line.
std::mutex g_out;
void emit(const json& j) {
  std::lock_guard lk(g_out);
  // dump() without an indent escapes line breaks inside strings, which keeps one object on one
  // line. The flush matters because the reader is usually a pipe, where a buffered line would
  // leave the other side waiting.
  std::cout << j.dump() << "\n" << std::flush;
}

// An envelope that can't be serialized becomes JSON null, so the event line is still written.
// Parsing back to JSON nests the envelope as an object instead of a quoted string.
json envelope_json(const core::MessageEnvelope& e) {
  return json::parse(core::serialize_message_envelope(e).value_or("null"), nullptr, false);
}

json device_json(const core::DeviceInfo& d) { return json::parse(core::serialize_device_info(d), nullptr, false); }

// Turns one event into its output line. The branches are chosen at compile time because the
// alternatives have different fields. The "restarted" field of SessionEstablished is not set here:
// it needs an awaited call, so forward_events adds it.
json event_json(const core::SessionEvent& e) {
  return std::visit(
      [](const auto& v) -> json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ev::SessionEstablished>) {
          return {{"event", "SessionEstablished"},
                  {"session_id", v.session_id},
                  {"peer", device_json(v.peer)},
                  {"peer_instance_id", v.peer_instance_id.to_string()}};
        } else if constexpr (std::is_same_v<T, ev::MessageReceived>) {
          return {{"event", "MessageReceived"}, {"session_id", v.session_id}, {"envelope", envelope_json(v.envelope)}};
        } else if constexpr (std::is_same_v<T, ev::Disconnected>) {
          return {{"event", "Disconnected"}, {"session_id", v.session_id}};
        } else if constexpr (std::is_same_v<T, ev::UnreadChanged>) {
          // Keyed by device and without a session_id, so a reader can't count on that field in
          // every event line.
          return {{"event", "UnreadChanged"}, {"device_id", v.device_id}, {"count", v.count}};
        } else if constexpr (std::is_same_v<T, ev::PoolSlotAccepted>) {
          return {{"event", "PoolSlotAccepted"},
                  {"session_id", v.session_id},
                  {"device_id", v.device_id},
                  {"stream_id", v.stream_id},
                  {"slot_index", v.slot_index}};
        } else if constexpr (std::is_same_v<T, ev::PoolSlotReattach>) {
          return {{"event", "PoolSlotReattach"},
                  {"session_id", v.session_id},
                  {"device_id", v.device_id},
                  {"stream_id", v.stream_id},
                  {"sender_generation", v.sender_generation},
                  {"slot_index", v.slot_index}};
        } else if constexpr (std::is_same_v<T, ev::SlotReconnecting>) {
          return {{"event", "SlotReconnecting"},
                  {"session_id", v.session_id},
                  {"slot_index", v.slot_index},
                  {"attempt", v.attempt}};
        } else if constexpr (std::is_same_v<T, ev::SlotReconnected>) {
          return {{"event", "SlotReconnected"}, {"session_id", v.session_id}, {"slot_index", v.slot_index}};
        } else if constexpr (std::is_same_v<T, ev::SlotReconnectFailed>) {
          return {{"event", "SlotReconnectFailed"}, {"session_id", v.session_id}, {"slot_index", v.slot_index}};
        } else if constexpr (std::is_same_v<T, ev::ManifestAppliedEvent>) {
          // The printed name is shorter than the type's, and of the applied manifest just the task
          // id is passed on.
          return {{"event", "ManifestApplied"}, {"session_id", v.session_id}, {"task_id", v.applied.task_id}};
        } else if constexpr (std::is_same_v<T, ev::Pause>) {
          return {{"event", "Pause"}, {"session_id", v.session_id}, {"task_ids", v.payload.task_ids}};
        } else {
          // The fallback stands for Resume. A new event kind with the same fields would compile
          // and be printed as "Resume", so give it a branch of its own above.
          return {{"event", "Resume"}, {"session_id", v.session_id}, {"task_ids", v.payload.task_ids}};
        }
      },
      e);
}

// Prints session events in the order received, since the next one is taken after the current line
// is out. The manager and the receiver are passed by value and so live in the coroutine frame,
// independent of main's variables.
asio::awaitable<void> forward_events(std::shared_ptr<core::SessionManager> mgr,
                                     core::BroadcastReceiver<core::SessionEvent> rx) {
  for (;;) {
    auto r = co_await rx.receive();
    if (!r) {
      // A closed channel ends the loop. Other receive errors, such as having fallen behind the
      // sender, cost the missed events but not the subscription.
      if (r.error().kind == core::BroadcastError::Closed) co_return;
      continue;
    }
    json j = event_json(*r);
    if (auto* est = std::get_if<ev::SessionEstablished>(&*r)) {
      // Awaited before the line is printed, so "restarted" is part of the SessionEstablished line
      // itself and later events wait behind it.
      auto note = co_await core::note_peer_instance(*mgr, est->peer.id, est->peer_instance_id);
      j["restarted"] = note.restarted;
    }
    emit(j);
  }
}

json fail_reply(const std::string& cmd, const std::string& error) {
  return {{"reply", cmd}, {"ok", false}, {"error", error}};
}

// Gives the word after the first match of `name`. The bound i + 1 < argc keeps argv[i + 1] a real
// argument: with "--port 5000", argc is 3 and i = 1 reads argv[2], while a lone "--port" at the
// end yields the fallback. Unknown options are ignored.
std::string arg(int argc, char** argv, const std::string& name, const std::string& fallback = "") {
  for (int i = 1; i + 1 < argc; ++i)
    if (argv[i] == name) return argv[i + 1];
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  // Looked for before anything else, so help works without a data folder and goes to standard
  // output with exit code 0. A missing --data-dir prints the same text to standard error and exits
  // with 2.
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    }
  }
  const std::string data_dir = arg(argc, argv, "--data-dir");
  if (data_dir.empty()) {
    std::fputs(kHelp, stderr);
    return 2;
  }
  core::SessionTimings timings;
  // An absent option leaves the default of SessionTimings in place.
  if (auto v = arg(argc, argv, "--heartbeat-ms"); !v.empty())
    timings.heartbeat_interval = std::chrono::milliseconds(std::stoll(v));
  if (auto v = arg(argc, argv, "--heartbeat-timeout-ms"); !v.empty())
    timings.heartbeat_timeout = std::chrono::milliseconds(std::stoll(v));

  test::SessionInstanceOptions o;
  o.data_dir = data_dir;
  o.name = arg(argc, argv, "--name", "peer");
  o.machine_id = arg(argc, argv, "--device-id");
  o.port = static_cast<std::uint16_t>(std::stoi(arg(argc, argv, "--port", "0")));
  o.timings = timings;
  auto started = test::SessionInstance::start(o);
  if (!started) {
    std::fprintf(stderr, "session_peer: %s\n", started.error().display().c_str());
    return 1;
  }
  // A reference into the object that `started` owns, valid until the reset at the end of main.
  auto& inst = **started;
  auto mgr = inst.manager();
  // The subscription is made here, on the main thread, before the ready line goes out. A driver
  // that waits for that line before it connects therefore can't cause an event that nobody is
  // listening for.
  core::spawn_logged(inst.io(), forward_events(mgr, mgr->subscribe_session_events()), "forward_events");
  emit({{"event", "ready"},
        {"device_id", inst.identity().device_id},
        {"fingerprint", inst.identity().fingerprint},
        {"instance_id", inst.identity().instance_id.to_string()},
        {"port", inst.port()}});

  // Owns the pool connections dialled or taken by commands. Without it they would be released at
  // the end of their command; here they stay until the loop is over.
  std::vector<core::SlotConnection> open_slots;
  std::string line;
  // End of input leaves the loop as "quit" does, but without a reply. Empty lines get no reply
  // either.
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    json cmd = json::parse(line, nullptr, false);
    // With exceptions off, a syntax error yields a discarded value. The checks also make sure
    // "cmd" is a string before it is read as one; the reply carries an empty name because none is
    // known.
    if (cmd.is_discarded() || !cmd.is_object() || !cmd.contains("cmd") || !cmd["cmd"].is_string()) {
      emit(fail_reply("", "not a command line"));
      continue;
    }
    const std::string name = cmd["cmd"];
    // value() falls back to its default for an absent key but throws when the key holds the wrong
    // type. For example, "port":"abc" ends in the catch below as a failed reply, and the loop goes
    // on with the next line.
    try {
      if (name == "connect") {
        core::DeviceInfo d;
        d.id = cmd.value("id", std::string("device_unknown"));
        d.ip = cmd.value("ip", std::string("127.0.0.1"));
        d.port = cmd.value("port", std::uint16_t{0});
        d.fingerprint = cmd.value("fingerprint", std::string());
        // run hands back the finished result, so main waits here and the lambda may use its local
        // variables by reference. The same holds for the commands below.
        auto r = inst.run([&]() { return core::connect_to_peer(mgr, d); });
        emit(r ? json{{"reply", name}, {"ok", true}, {"session_id", *r}} : fail_reply(name, r.error().display()));
      } else if (name == "send_envelope") {
        const std::string sid = cmd.value("session_id", std::string());
        auto type = core::message_type_from_str(cmd.value("type", std::string("text")));
        if (!type) {
          emit(fail_reply(name, "unknown type"));
          continue;
        }
        // Built before the coroutine runs because the reply needs its message_id, by which a
        // driver can match this envelope with the MessageReceived line of the other side.
        auto env = core::make_envelope(sid, *type, cmd.value("payload", json::object()));
        auto r = inst.run([&]() -> asio::awaitable<core::VoidResult> {
          auto s = co_await mgr->get_session(sid);
          if (!s) co_return core::fail(core::CoreError::session_not_ready());
          // The session lock is held just long enough to copy the write half and is released
          // before the write, so a slow peer doesn't block other users of the session.
          auto g = co_await s->lock();
          auto half = g->write_half;
          g.unlock();
          co_return co_await core::SessionManager::write_envelope(half, env);
        });
        emit(r ? json{{"reply", name}, {"ok", true}, {"message_id", env.message_id}}
               : fail_reply(name, r.error().display()));
      } else if (name == "send_system_action") {
        std::optional<json> extra;
        if (cmd.contains("extra")) extra = cmd["extra"];
        const std::string sid = cmd.value("session_id", std::string());
        const std::string action = cmd.value("action", std::string());
        const std::string task = cmd.value("task_id", std::string());
        auto r = inst.run([&]() { return mgr->send_raw_system_action(sid, action, task, extra); });
        emit(r ? json{{"reply", name}, {"ok", true}} : fail_reply(name, r.error().display()));
      } else if (name == "open_pool_slot") {
        auto peer = core::deserialize_device_info(cmd.value("peer", json::object()));
        if (!peer) {
          emit(fail_reply(name, peer.error().display()));
          continue;
        }
        // Optional because 0 is a real slot number: "reconnect_for_slot":0 passes slot 0, while
        // null or an absent key passes no slot at all.
        std::optional<std::uint8_t> reconnect;
        if (cmd.contains("reconnect_for_slot") && cmd["reconnect_for_slot"].is_number())
          reconnect = cmd["reconnect_for_slot"].get<std::uint8_t>();
        const std::string sid = cmd.value("session_id", std::string());
        const auto index = cmd.value("slot_index", std::uint8_t{0});
        auto r = inst.run([&]() { return core::redial_pool_slot(mgr, sid, *peer, index, reconnect); });
        // Moving the connection out leaves `r` in its success state, so the test on the next line
        // still holds.
        if (r) open_slots.push_back(std::move(*r));
        emit(r ? json{{"reply", name}, {"ok", true}} : fail_reply(name, r.error().display()));
      } else if (name == "take_pool_stream") {
        const auto id = cmd.value("stream_id", std::uint64_t{0});
        auto s = inst.run([&]() { return mgr->take_pool_stream(id); });
        // Noted before the move below empties `s`. Getting no stream is not an error: the reply is
        // "ok":true with "taken":false.
        const bool taken = s != nullptr;
        if (s) open_slots.push_back(std::move(s));
        emit({{"reply", name}, {"ok", true}, {"taken", taken}});
      } else if (name == "sessions") {
        // The keys are copied while the map's read guard is held, so the reply is built from a
        // snapshot and the guard is gone by the time it is printed.
        auto ids = inst.run([&]() -> asio::awaitable<std::vector<std::string>> {
          std::vector<std::string> out;
          auto map = co_await mgr->session_map().read();
          for (auto& [k, v] : *map) out.push_back(k);
          co_return out;
        });
        emit({{"reply", name}, {"ok", true}, {"sessions", ids}});
      } else if (name == "shutdown") {
        const std::string me = inst.identity().device_id;
        // The reply follows the announcement, so a driver that reads it knows the attempt is over.
        // "quit" skips this step and shares the teardown below.
        inst.run([&]() { return core::announce_shutdown(mgr, me); });
        emit({{"reply", name}, {"ok", true}});
        break;
      } else if (name == "quit") {
        emit({{"reply", name}, {"ok", true}});
        break;
      } else {
        emit(fail_reply(name, "unknown command"));
      }
    } catch (const std::exception& e) {
      emit(fail_reply(name, e.what()));
    }
  }
  // The connections are released inside a coroutine of the instance, where their I/O runs, and
  // while that runtime still exists.
  inst.run([&]() -> asio::awaitable<void> {
    open_slots.clear();
    co_return;
  });
  mgr.reset();  // the manager must go before the runtime its waiters belong to
  // Destroys the instance, so `inst` must not be used after this.
  started->reset();
  return 0;
}
