// Another process holds the store's write lock for longer than the busy wait while a peer
// connects and writes: nothing is lost and no conversation is made without its device.

#include <cstdio>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/time_text.hpp"
#include "core/db/database.hpp"
#include "core/session/session_manager.hpp"
#include "service/app/app_service.hpp"
#include "tests/support/two_services.hpp"

extern char** environ;

namespace vantorile::service {
namespace {

// The lock holder as a child process; its "locked" line is read before the test goes on.
class LockHolder {
 public:
  // If the pipe cannot be made, both members keep -1, wait_locked answers false and the destructor
  // has nothing to release.
  LockHolder(const std::filesystem::path& db, int hold_ms) {
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the pipe's write end. The parent closes its own copy
    // after the spawn, so a child that dies early gives end of file instead of a read that blocks
    // for good.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // These strings are named because argv only points into them; they must live until posix_spawn
    // returns.
    const std::string program = VANTORILE_STORE_LOCK_HOLDER;
    const std::string file = db.string();
    const std::string ms = std::to_string(hold_ms);
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(file.c_str()), const_cast<char*>(ms.c_str()),
                    nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    out_ = out[0];
  }
  // Reaps the child even when a failed assertion leaves the test early, which may block until the
  // hold time is over.
  ~LockHolder() {
    if (pid_ > 0) (void)wait_exit();
    if (out_ >= 0) ::close(out_);
  }
  bool wait_locked() {
    std::string line;
    char c = 0;
    while (out_ >= 0 && ::read(out_, &c, 1) == 1 && c != '\n') line += c;
    return line == "locked";
  }
  // Clearing pid_ after a successful wait keeps the destructor from waiting twice. A child ended
  // by a signal gives -1, so only a normal exit can answer 0.
  int wait_exit() {
    int status = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

TEST(BusyStore, APeerConnectingWhileAnotherProcessHoldsTheLockKeepsOneConversation) {
  test::TwoServices two;
  ASSERT_TRUE(two.start().has_value());
  auto& a = *two.a.service;
  auto& b = *two.b.service;
  const std::string a_id = a.device_identity().device_id;
  // Paired before, as the scenario has it; the pins are not what this is about.
  ASSERT_TRUE(b.store()->save_trusted_device(a_id, a.device_identity().fingerprint));
  ASSERT_TRUE(a.store()->save_trusted_device(b.device_identity().device_id, b.device_identity().fingerprint));

  // Longer than the connections' 5000 ms busy wait.
  LockHolder holder(b.config().data_dir / kDatabaseFileName, 6500);
  // Without this wait the connection could start before the child has the lock, and the test would
  // pass without meeting a busy store.
  ASSERT_TRUE(holder.wait_locked());

  auto sid = two.threads.run(a.connect_to_device(test::loopback_peer(b, "beta")));
  ASSERT_TRUE(sid.has_value()) << sid.error().display();
  for (int i = 0; i < 3; ++i) {
    core::MessageEnvelope text{"msg_" + std::to_string(i), *sid, core::MessageType::Text, core::now_rfc3339(),
                               nlohmann::json{{"text", "hello " + std::to_string(i)}}};
    // The coroutine takes its arguments by value, so they live in its own frame while it is
    // suspended.
    auto sent = two.threads.run([](std::shared_ptr<core::SessionManager> mgr, std::string id,
                                   core::MessageEnvelope env) -> asio::awaitable<core::VoidResult> {
      auto handle = co_await mgr->get_session(id);
      if (!handle) co_return core::fail(core::CoreError::session_not_ready());
      // The guard is a temporary that ends with this statement: write_half is copied under the
      // lock and the write then runs without holding it.
      auto write_half = (co_await handle->lock())->write_half;
      co_return co_await core::SessionManager::write_envelope(write_half, env);
    }(a.session_manager(), *sid, text));
    ASSERT_TRUE(sent.has_value()) << sent.error().display();
  }
  ASSERT_EQ(holder.wait_exit(), 0);

  // The peer stores messages on its own time, so the test polls; a failed listing counts as not
  // yet there.
  ASSERT_TRUE(test::wait_until(
      [&] {
        auto page = b.store()->list_messages_by_device(a_id, 50, 0);
        return page && page->size() == 3;
      },
      std::chrono::seconds(20)));
  auto sessions = b.store()->list_sessions();
  ASSERT_TRUE(sessions);
  std::vector<std::string> of_alpha;
  for (const auto& s : *sessions) {
    EXPECT_FALSE(s.peer_device_id.empty()) << s.id << " has no device";
    if (s.peer_device_id == a_id) of_alpha.push_back(s.id);
  }
  // A retry after a busy write must not open a second conversation, nor may the three messages be
  // split over several.
  ASSERT_EQ(of_alpha.size(), 1u);
  auto page = b.store()->list_messages(of_alpha[0], 50, 0);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->size(), 3u);
  EXPECT_TRUE(b.store()->get_device(a_id).value().has_value());
}

}  // namespace
}  // namespace vantorile::service
