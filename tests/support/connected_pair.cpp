/*
 * Starts two services on loopback, joins them in one session and drives file offers between them
 * from the test's own thread. connect fills sid and bsid, the two names of that session, and the
 * later helpers pass the one that belongs to the side they act on, so connect has to come first.
 * Coroutine operations run through two.threads.run, which hands back their result. Outcomes are
 * then read from a side's store by message id, and wait_status repeats that read until the status
 * matches or time runs out.
 */
#include "tests/support/connected_pair.hpp"

#include <vector>

#include <nlohmann/json.hpp>

#include "core/db/database.hpp"
#include "core/session/session_manager.hpp"
#include "service/app/settings.hpp"
#include "service/control/offer_answer.hpp"
#include "service/control/transfer_cancel.hpp"
#include "service/incoming/file_receive.hpp"

namespace vantorile::test {

void ConnectedPair::TearDown() {
  // A test may end before a side was started; a() and b() dereference the service pointer, so it
  // is checked first.
  if (two.a.service) service::drop_recv_pools(a());
  if (two.b.service) service::drop_recv_pools(b());
}

// A failed ASSERT here returns from connect only, not from the calling test, which goes on with
// sid or bsid possibly empty.
void ConnectedPair::connect(const PairStart& how) {
  auto started = two.start(how.adjust);
  ASSERT_TRUE(started.has_value()) << started.error().display();
  if (how.small_chunks) {
    for (auto* s : {&a(), &b()}) ASSERT_TRUE(s->set_setting(service::settings_key::kChunkSizeMb, "1").has_value());
  }
  if (how.before_connect) how.before_connect();
  core::DeviceInfo beta = loopback_peer(b(), "beta");
  beta.ip = how.beta_ip;
  auto connected = two.threads.run(a().connect_to_device(beta));
  ASSERT_TRUE(connected.has_value()) << connected.error().display();
  sid = *connected;
  // Both bridges have taken the new session in; each side names it with its own id.
  ASSERT_TRUE(wait_until([&] {
    // Three things can still be lacking: the read may fail, the record may not exist yet, or it
    // may exist without its peer's id.
    if (how.wait_alpha_record) {
      auto ra = a().store()->get_session_record(sid);
      if (!(ra && *ra && !(*ra)->peer_device_id.empty())) return false;
    }
    // Beta's store is searched by alpha's device id because sid is alpha's own name for the
    // session.
    auto rb = b().store()->latest_session_id_for_peer(a().device_identity().device_id);
    if (!(rb && *rb)) return false;
    bsid = **rb;
    return true;
  }));
  // A stored record does not show that the session manager holds the session, which is looked up
  // there separately by bsid.
  ASSERT_TRUE(wait_until([&] { return two.threads.run(b().session_manager()->get_session(bsid)) != nullptr; }));
}

core::VoidResult send_raw_envelope(IoThreads& threads, const std::shared_ptr<core::SessionManager>& manager,
                                   const std::string& session_id, const core::MessageEnvelope& envelope) {
  // The lambda captures nothing and takes its arguments by value, so the coroutine frame owns them
  // across each suspension; captures would live in the lambda object, which the frame does not
  // keep alive.
  return threads.run([](std::shared_ptr<core::SessionManager> m, std::string s,
                        core::MessageEnvelope e) -> asio::awaitable<core::VoidResult> {
    auto h = co_await m->get_session(s);
    if (!h) co_return core::fail(core::CoreError::session_not_ready());
    // The guard stays in the coroutine frame until send_envelope has finished, so the lock covers
    // the whole write.
    auto g = co_await h->lock();
    co_return co_await m->send_envelope(*g, e);
  }(manager, session_id, envelope));
}

std::optional<core::MessageRecord> message_in(service::AppService& s, const std::string& id) {
  const std::vector<std::string> ids{id};
  // A failed read and an absent row both end as nullopt; callers cannot tell them apart.
  auto rows = s.store()->get_messages_by_ids(ids);
  if (!rows || rows->empty()) return std::nullopt;
  return rows->front();
}

nlohmann::json payload_in(service::AppService& s, const std::string& id) {
  auto m = message_in(s, id);
  // With exceptions off, parse gives a discarded value for text that is not JSON instead of
  // throwing.
  return m ? nlohmann::json::parse(m->payload, nullptr, false) : nlohmann::json();
}

std::string status_in(service::AppService& s, const std::string& id) {
  auto m = message_in(s, id);
  return m ? m->status : "<missing>";
}

std::string error_code_in(service::AppService& s, const std::string& id) {
  auto m = message_in(s, id);
  if (!m) return "<missing>";
  auto j = nlohmann::json::parse(m->payload, nullptr, false);
  // A discarded parse result is not an object either, so an unreadable payload also yields "".
  if (!j.is_object() || !j.contains("error_reason")) return "";
  return j["error_reason"].value("code", "");
}

nlohmann::json ConnectedPair::payload(service::AppService& s, const std::string& id) { return payload_in(s, id); }

bool ConnectedPair::wait_status(service::AppService& s, const std::string& id, const std::string& want) {
  return wait_status(s, id, want, status_limit);
}

bool ConnectedPair::wait_status(service::AppService& s, const std::string& id, const std::string& want,
                                std::chrono::milliseconds limit) {
  return wait_until([&] { return status(s, id) == want; }, limit);
}

core::Result<service::SendResult> ConnectedPair::send(const std::filesystem::path& path) {
  return two.threads.run(service::send_file(two.a.service, sid, path.string()));
}

service::SendResult ConnectedPair::offer(const std::filesystem::path& path) {
  auto r = send(path);
  EXPECT_TRUE(r.has_value()) << r.error().display();
  // The empty result carries the failure on: offer_and_accept sees the empty task_id and does not
  // try to answer.
  if (!r) return {};
  EXPECT_TRUE(wait_status(b(), r->message_id, "received")) << status(b(), r->message_id);
  return *r;
}

service::SendResult ConnectedPair::offer_and_accept(const std::filesystem::path& path) {
  auto o = offer(path);
  if (o.task_id.empty()) return o;
  EXPECT_TRUE(answer(o, true).has_value());
  return o;
}

core::VoidResult ConnectedPair::answer(const std::string& task_id, bool accept,
                                       std::optional<std::filesystem::path> target) {
  return two.threads.run(service::respond_to_file(two.b.service, bsid, task_id, accept, std::move(target)));
}

void ConnectedPair::cancel(const service::AppServicePtr& s, const std::string& task_id) {
  // Any service other than alpha's is taken to be beta's.
  const std::string session = s == two.a.service ? sid : bsid;
  two.threads.run(service::cancel_transfer(s, task_id, session));
}

}  // namespace vantorile::test
