// Consent between real services over loopback: a file is written only where this device's user
// accepted it, and a peer owns only its own transfers. An offer nobody answered stays a request
// after the link or the receiver went away and the sender retried; a bare peer's cancel, error or
// task-state announcement before its re-offer does not turn the re-offer into an acceptance; a file
// already under the final name survives a resumed receive of the same name; another session's
// folder manifest, MANIFEST_APPLIED and accept change nothing.

#include <nlohmann/json.hpp>

#include "core/base/time_text.hpp"
#include "core/db/database.hpp"
#include "core/session/session_manager.hpp"
#include "core/wire/envelope.hpp"
#include "service/app/service_start.hpp"
#include "service/app/settings.hpp"
#include "service/control/local_pause.hpp"
#include "service/control/offer_answer.hpp"
#include "service/control/retry_send.hpp"
#include "service/outgoing/file_offer.hpp"
#include "tests/support/connected_pair.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/restart_fixture.hpp"
#include "tests/support/test_files.hpp"

namespace vantorile::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using service::AppService;

// The names in the folder (top level), sorted.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// ---- the receiver in a process of its own, killed and started again ----

class ConsentRestart : public RestartFixture {
 protected:
  void SetUp() override { start_sender("alpha"); }
  void start_beta() {
    start_receiver(VANTORILE_SERVICE_INSTANCE);
    if (HasFatalFailure()) return;
    connect_from_sender();
  }
  ScratchFolder src;
};

// The receiver's user never answered; the receiver went away (its card ended, and the sender's
// task-state announcement after the reconnect marked it "interrupted"), the sender retried with
// auto_accept. The card waits for its user and nothing of the file is written until the user
// accepts; then the retry completes with the same bytes.
TEST_F(ConsentRestart, AnOfferNeverAnsweredWaitsForItsUserAfterTheReceiverRestartsAndTheSenderRetries) {
  start_beta();
  const fs::path path = src.path() / "unasked.bin";
  write_random_file(path, 3 * kMiB + 5, 61);
  auto sent = threads.run(service::send_file(sender.service, sid, path.string()));
  ASSERT_TRUE(sent.has_value()) << sent.error().display();
  const std::string message_id = sent->message_id, task_id = sent->task_id;
  ASSERT_TRUE(wait_until([&] { return receiver_status(message_id) == "received"; }, 20s))
      << receiver_status(message_id);

  child->kill();
  ASSERT_TRUE(wait_until([&] { return status_in(a(), message_id) == "interrupted"; }, 30s))
      << status_in(a(), message_id);
  start_beta();
  // The sender's announcement names the task as ended: the offer nobody answered reads "interrupted".
  ASSERT_TRUE(wait_until([&] { return receiver_status(message_id) == "interrupted"; }, 20s))
      << receiver_status(message_id);

  LogCapture log;
  auto retried = threads.run(service::retry_send(sender.service, sid, message_id));
  ASSERT_TRUE(retried.has_value()) << retried.error().display();
  ASSERT_TRUE(wait_until([&] { return receiver_status(message_id) == "received"; }, 20s))
      << receiver_status(message_id);
  EXPECT_EQ(call({{"cmd", "cards"}, {"task_id", task_id}}).value("count", 0), 1);
  EXPECT_EQ(names_in(receive_dir), std::vector<std::string>{});
  EXPECT_EQ(status_in(a(), message_id), "pending_accept");

  // The user's yes.
  ASSERT_EQ(
      call({{"cmd", "accept"}, {"peer", a().device_identity().device_id}, {"task_id", task_id}}).value("ok", false),
      true);
  ASSERT_TRUE(wait_until([&] { return status_in(a(), message_id) == "completed"; }, 60s)) << status_in(a(), message_id);
  EXPECT_EQ(call({{"cmd", "wait_status"}, {"message_id", message_id}, {"status", "completed"}, {"ms", 30000}})
                .value("status", "<no answer>"),
            "completed");
  EXPECT_EQ(sha256_of(receive_dir / "unasked.bin"), sha256_of(path));
  // Exactly one acceptance reached the sender: the user's.
  EXPECT_EQ(log.count("File accepted: task_id=" + task_id), 1u);
}

// ---- a bare peer, a third identity, and the pair ----

class ConsentPeers : public ConnectedPair {
 protected:
  // Alpha on its own address so that gamma's sessions to the two stay apart; gamma runs its bridge,
  // so an answer beta sends it is logged there ("File accepted: task_id=...").
  void start_with_gamma() {
    connect({.adjust = [](service::AppServiceConfig& c) {
      if (c.device_name == "alpha") c.listen_address = "127.0.0.2";
    }});
    if (HasFatalFailure()) return;
    auto made = make_test_service(two.threads.executor(), "gamma");
    ASSERT_TRUE(made.has_value());
    two.more.push_back(std::move(*made));
    run_event_bridge(two.more.back());
    auto started = two.threads.run(service::start(two.more.back().service));
    ASSERT_TRUE(started.has_value()) << started.error().display();
    auto to_b = two.threads.run(g().connect_to_device(loopback_peer(b(), "beta")));
    ASSERT_TRUE(to_b.has_value()) << to_b.error().display();
    gsid = *to_b;
    ASSERT_TRUE(wait_until([&] {
      auto r = b().store()->latest_session_id_for_peer(g().device_identity().device_id);
      if (!(r && *r)) return false;
      bgsid = **r;
      return true;
    }));
  }
  AppService& g() { return *two.more.back().service; }

  void raw(const std::string& envelope_id, core::MessageType type, json payload) {
    const core::MessageEnvelope env{envelope_id, gsid, type, core::now_rfc3339(), std::move(payload)};
    ASSERT_TRUE(send_raw_envelope(two.threads, g().session_manager(), gsid, env).has_value());
  }
  void action(const std::string& name, const std::string& task, std::optional<json> extra = std::nullopt) {
    ASSERT_TRUE(
        two.threads.run(g().session_manager()->send_raw_system_action(gsid, name, task, std::move(extra))).has_value());
  }
  // Beta's handling of everything gamma sent before: its bridge takes envelopes in order.
  void marker(const std::string& id) {
    raw(id, core::MessageType::Text, json{{"text", "marker"}});
    ASSERT_TRUE(wait_until([&] { return message(b(), id).has_value(); }));
  }

  std::string gsid;   // gamma's id of its session with beta
  std::string bgsid;  // beta's id of it
};

// Gamma offers, then ends its own offer in one of the ways a peer can (or does nothing), then offers
// again with auto_accept: beta never answers by itself, writes nothing, and keeps one card, a request.
TEST_F(ConsentPeers, ABarePeersCancelErrorOrAnnouncementBeforeItsReOfferIsNoConsent) {
  start_with_gamma();
  struct Case {
    const char* name;
    std::function<void(const std::string&)> step;
    const char* status_between;  // beta's status of the offer after the step
  };
  const Case cases[] = {
      {"nothing between", [](const std::string&) {}, "received"},
      {"its own file_cancel", [this](const std::string& task) { action("file_cancel", task); }, "cancelled_by_peer"},
      {"file_error SOMETHING",
       [this](const std::string& task) {
         action("file_error", task, json{{"code", "SOMETHING"}});
       },
       "failed"},
      {"file_error STALL_TIMEOUT",
       [this](const std::string& task) {
         action("file_error", task, json{{"code", "STALL_TIMEOUT"}});
       },
       "interrupted"},
      {"task_state_announce completed",
       [this](const std::string& task) {
         action(
             "task_state_announce", "n/a",
             json{{"tasks", json::array({{{"task_id", task}, {"status", "completed"}, {"error_reason", nullptr}}})}});
       },
       "interrupted"},
  };
  LogCapture log;
  std::vector<std::string> tasks;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string task = fmt::format("task_consent_{}", n);
    const std::string first = fmt::format("msg_consent_{}", n);
    const std::string name = fmt::format("consent_{}.bin", n++);
    tasks.push_back(task);
    raw(first, core::MessageType::File, json{{"task_id", task}, {"file_name", name}, {"file_size", 1000}});
    ASSERT_TRUE(wait_status(b(), first, "received"));
    c.step(task);
    ASSERT_TRUE(wait_status(b(), first, c.status_between)) << status(b(), first);

    raw(first + "_again", core::MessageType::File,
        json{{"task_id", task}, {"file_name", name}, {"file_size", 1000}, {"auto_accept", true}});
    ASSERT_TRUE(log.wait_for("Retry offer for task " + task + " was never accepted here"));
    EXPECT_TRUE(wait_status(b(), first, "received")) << status(b(), first);
    EXPECT_FALSE(message(b(), first + "_again").has_value());
    EXPECT_FALSE(payload(b(), first).contains("auto_accept"));
  }
  marker("msg_consent_marker");
  // A control that an acceptance of beta does reach gamma: beta's user accepts the last one.
  ASSERT_TRUE(
      two.threads.run(service::respond_to_file(two.b.service, bgsid, tasks.back(), true, std::nullopt)).has_value());
  ASSERT_TRUE(log.wait_for("File accepted: task_id=" + tasks.back()));
  for (std::size_t i = 0; i + 1 < tasks.size(); ++i) {
    EXPECT_FALSE(log.contains("File accepted: task_id=" + tasks[i])) << tasks[i];
  }
  EXPECT_FALSE(log.contains("auto_accept invoked respond_to_file"));
  for (const auto& f : names_in(b().get_receive_dir())) EXPECT_EQ(f.find("consent_"), std::string::npos) << f;
}

// A file of beta's user under the final name while a partial of the same name waits: the resumed
// receive leaves it as it is and lands under a free name.
TEST_F(ConsentPeers, AResumedReceiveNeverReplacesAFileThatTookItsNameMeanwhile) {
  connect();
  const fs::path path = src.path() / "same.bin";
  write_sparse_file(path, 256 * kMiB);
  const auto o = offer_and_accept(path);
  const fs::path dir = b().get_receive_dir();
  ASSERT_TRUE(wait_until([&] { return allocated_bytes(dir / "same.bin.downloading") > 4 * kMiB; }, 60s));
  ASSERT_TRUE(two.threads.run(service::mark_paused_local(two.b.service, bsid, core::PauseReason::ScreenLocked)));
  ASSERT_EQ(status(b(), o.message_id), "paused_local");

  const fs::path mine = dir / "same.bin";
  write_random_file(mine, 12345, 99);
  const std::string mine_sha = sha256_of(mine);
  ASSERT_TRUE(two.threads.run(service::mark_resumed_local(two.b.service, bsid)));
  ASSERT_TRUE(wait_status(b(), o.message_id, "completed", 120s)) << status(b(), o.message_id);
  EXPECT_EQ(sha256_of(mine), mine_sha);
  EXPECT_EQ(sha256_of(dir / "same (1).bin"), sha256_of(path));
  EXPECT_EQ(payload(b(), o.message_id).value("saved_name", ""), "same (1).bin");
  EXPECT_EQ(payload(b(), o.message_id).value("saved_path", ""), (dir / "same (1).bin").string());
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"same (1).bin", "same.bin"}));
}

// A folder's manifest belongs to the session its offer came on: gamma's list, sent as a manifest
// after alpha's offer, before it, or inside an offer of its own with the same task id, never
// becomes the folder's; alpha's own manifest is applied as ever.
TEST_F(ConsentPeers, AnotherSessionsFolderManifestChangesNothing) {
  start_with_gamma();
  const auto folder_offer = [](const std::string& task) {
    return json{{"task_id", task},  {"is_folder", true}, {"manifest_ready", false}, {"folder_name", "F"},
                {"file_name", "F"}, {"file_size", 3},    {"file_count", 1}};
  };
  const auto manifest_of = [](const std::string& child, const std::string& path) {
    return json{{"files", json::array({{{"task_id", child}, {"path", path}, {"size", 3}}})},
                {"empty_dirs", json::array()},
                {"message_id", "msg_x"}};
  };
  const auto stored_children = [&](const std::string& task) {
    auto m = b().store()->get_folder_manifest(task);
    std::vector<std::string> out;
    if (!m || !*m || !(**m).contains("files")) return out;
    for (const auto& f : (**m)["files"]) out.push_back(f.value("task_id", ""));
    return out;
  };
  const auto alpha_raw = [&](const std::string& id, json payload) {
    const core::MessageEnvelope env{id, sid, core::MessageType::File, core::now_rfc3339(), std::move(payload)};
    ASSERT_TRUE(send_raw_envelope(two.threads, a().session_manager(), sid, env).has_value());
  };
  const auto alpha_manifest = [&](const std::string& task, json manifest) {
    ASSERT_TRUE(
        two.threads
            .run(a().session_manager()->send_raw_system_action(sid, "folder_manifest", task, std::move(manifest)))
            .has_value());
  };
  LogCapture log;

  // After alpha's offer: gamma's manifest, then gamma's own offer carrying a list.
  alpha_raw("msg_folder_a", folder_offer("task_folder"));
  ASSERT_TRUE(wait_status(b(), "msg_folder_a", "received"));
  action("folder_manifest", "task_folder", manifest_of("c_evil", "evil.txt"));
  ASSERT_TRUE(log.wait_for("Refusing folder manifest for task=task_folder from session " + bgsid));
  json listed = folder_offer("task_folder");
  listed["files"] = manifest_of("c_evil2", "evil2.txt")["files"];
  raw("msg_folder_g", core::MessageType::File, listed);
  ASSERT_TRUE(log.wait_for("Folder manifest of task task_folder from session " + bgsid + " left out"));
  marker("msg_folder_marker_1");
  EXPECT_EQ(stored_children("task_folder"), std::vector<std::string>{});
  EXPECT_EQ(b().store()->get_folder_parent_task_id("c_evil").value(), std::nullopt);
  EXPECT_EQ(b().store()->get_folder_parent_task_id("c_evil2").value(), std::nullopt);
  EXPECT_EQ(payload(b(), "msg_folder_a").value("manifest_ready", true), false);
  alpha_manifest("task_folder", manifest_of("c_good", "good.txt"));
  ASSERT_TRUE(wait_until([&] { return payload(b(), "msg_folder_a").value("manifest_ready", false); }));
  EXPECT_EQ(stored_children("task_folder"), std::vector<std::string>{"c_good"});

  // Before alpha's offer: gamma's manifest is held for gamma only; alpha's offer and list take the folder.
  action("folder_manifest", "task_folder2", manifest_of("c_evil3", "evil3.txt"));
  marker("msg_folder_marker_2");
  alpha_raw("msg_folder_a2", folder_offer("task_folder2"));
  ASSERT_TRUE(wait_status(b(), "msg_folder_a2", "received"));
  EXPECT_EQ(b().store()->get_folder_parent_task_id("c_evil3").value(), std::nullopt);
  EXPECT_EQ(payload(b(), "msg_folder_a2").value("manifest_ready", true), false);
  alpha_manifest("task_folder2", manifest_of("c_good2", "good2.txt"));
  ASSERT_TRUE(wait_until([&] { return payload(b(), "msg_folder_a2").value("manifest_ready", false); }));
  EXPECT_EQ(stored_children("task_folder2"), std::vector<std::string>{"c_good2"});
  EXPECT_EQ(b().store()->get_folder_manifest_session_id("task_folder2").value(), std::optional<std::string>(bsid));
}

// Gamma names a task alpha offered to beta in a file_accept and a MANIFEST_APPLIED of its own
// session with alpha: alpha takes neither and sends gamma no cancel; beta's answer still starts it.
TEST_F(ConsentPeers, AnotherSessionsAcceptAndManifestAppliedChangeNothing) {
  start_with_gamma();
  core::DeviceInfo alpha = loopback_peer(a(), "alpha");
  alpha.ip = "127.0.0.2";
  auto to_a = two.threads.run(g().connect_to_device(alpha));
  ASSERT_TRUE(to_a.has_value()) << to_a.error().display();
  std::string a_of_g;
  ASSERT_TRUE(wait_until([&] {
    auto r = a().store()->latest_session_id_for_peer(g().device_identity().device_id);
    if (!(r && *r)) return false;
    a_of_g = **r;
    return true;
  }));
  const fs::path path = src.path() / "pair.bin";
  write_random_file(path, 2 * kMiB, 8);
  const auto o = offer(path);
  LogCapture log;

  ASSERT_TRUE(
      two.threads.run(g().session_manager()->send_raw_system_action(*to_a, "file_accept", o.task_id)).has_value());
  ASSERT_TRUE(two.threads.run(g().session_manager()->send_manifest_applied_frame(*to_a, o.task_id)).has_value());
  ASSERT_TRUE(log.wait_for("MANIFEST_APPLIED for task=" + o.task_id + " on session " + a_of_g + " ignored"));
  // Alpha's word to gamma after both: gamma has read whatever alpha sent before it.
  const core::MessageEnvelope back{"msg_alpha_marker", a_of_g, core::MessageType::Text, core::now_rfc3339(),
                                   json{{"text", "marker"}}};
  ASSERT_TRUE(send_raw_envelope(two.threads, a().session_manager(), a_of_g, back).has_value());
  ASSERT_TRUE(wait_until([&] { return message(g(), "msg_alpha_marker").has_value(); }));
  EXPECT_FALSE(log.contains("File cancelled by peer: task_id=" + o.task_id));
  {
    auto lk = a().manifest_applied_signals().lock();
    EXPECT_FALSE(lk->arrived.contains(o.task_id));
  }
  ASSERT_NE(a().transfer_ctxs()->get(o.task_id), nullptr);
  EXPECT_TRUE(service::load_state(*a().transfer_ctxs()->get(o.task_id)).is_pending());
  EXPECT_EQ(status(a(), o.message_id), "pending_accept");

  ASSERT_TRUE(answer(o, true).has_value());
  ASSERT_TRUE(wait_status(a(), o.message_id, "completed"));
  ASSERT_TRUE(wait_status(b(), o.message_id, "completed"));
  EXPECT_EQ(sha256_of(fs::path(b().get_receive_dir()) / "pair.bin"), sha256_of(path));
}

}  // namespace
}  // namespace vantorile::test
