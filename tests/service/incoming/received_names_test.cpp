// File and folder names between two real services over loopback: every name this system can
// hold arrives as it was sent; a name that would leave the receive folder, or a folder that takes
// no files, is refused when the offer is accepted, with the reason's code on both sides.

#include <fstream>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/base/time_text.hpp"
#include "core/base/uuid.hpp"
#include "core/session/session_manager.hpp"
#include "service/control/offer_answer.hpp"
#include "service/outgoing/file_offer.hpp"
#include "service/outgoing/folder_send.hpp"
#include "tests/support/connected_pair.hpp"

namespace vantorile::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

// Names that Linux file systems hold, some of which other systems forbid.
const std::vector<std::string>& ordinary_names() {
  static const std::vector<std::string> names = {
      "meeting 10:30.txt",
      "Screenshot from 2019-04-26 17:09:10.png",
      "back\\slash\\name.txt",
      "what?*.txt",
      "\xF0\x9F\x93\xB7 photo \xF0\x9F\x8E\x89.jpg",  // emoji
      "\xE2\x80\xAEtxt.exe",                          // U+202E right-to-left override
      "CON",
      "notes.",
      "trailing space ",
      std::string(246, 'L') + ".txt",  // 250 bytes: its partial file needs a shorter name
  };
  return names;
}

// Every entry below root: "d" for a folder, else the file's contents.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    out[rel] = e.is_directory() ? "d" : read_all(e.path());
  }
  return out;
}

class ReceivedNames : public ConnectedPair {
 protected:
  void SetUp() override {
    status_limit = 30s;
    connect({.small_chunks = false, .wait_alpha_record = false});
  }
  fs::path receive_dir() { return fs::path(b().get_receive_dir()); }

  // An offer as a peer may write it, with any file name.
  std::string raw_offer(const std::string& task_id, const std::string& file_name) {
    const std::string message_id = "msg_" + core::new_uuid_string();
    const json offer = {{"file_name", file_name}, {"file_size", 3}, {"task_id", task_id}};
    auto sent =
        two.threads.run([](service::AppServicePtr s, core::MessageEnvelope e) -> asio::awaitable<core::VoidResult> {
          auto session = co_await s->session_manager()->get_session(e.session_id);
          if (!session) co_return core::fail(core::CoreError::session_not_ready());
          auto g = co_await session->lock();
          co_return co_await s->session_manager()->send_envelope(*g, e);
        }(two.a.service, core::MessageEnvelope{message_id, sid, core::MessageType::File, core::now_rfc3339(), offer}));
    EXPECT_TRUE(sent) << sent.error().display();
    return message_id;
  }
};

TEST_F(ReceivedNames, EveryNameThisSystemHoldsArrivesUnchanged) {
  for (const std::string& name : ordinary_names()) {
    const fs::path path = src.path() / name;
    std::ofstream(path) << "contents of " << name;
    const auto o = offer_and_accept(path);
    ASSERT_FALSE(o.task_id.empty()) << name;
    ASSERT_TRUE(wait_status(a(), o.message_id, "completed"))
        << name << ": " << status(a(), o.message_id) << " " << error_code(a(), o.message_id);
    ASSERT_TRUE(wait_status(b(), o.message_id, "completed"))
        << name << ": " << status(b(), o.message_id) << " " << error_code(b(), o.message_id);
    EXPECT_EQ(read_all(receive_dir() / name), "contents of " + name) << name;
  }
  // Only the finished files are left: no partial file or manifest of any of them.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(receive_dir())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left.size(), ordinary_names().size()) << fmt::format("{}", fmt::join(left, " | "));
}

TEST_F(ReceivedNames, AFolderOfSuchNamesArrivesUnchanged) {
  const fs::path root = src.path() / "album 10:30 \\ \xF0\x9F\x93\xB7";
  for (const std::string& name : ordinary_names()) {
    fs::create_directories(root / "sub:dir?");
    std::ofstream(root / name) << "top " << name;
    std::ofstream(root / "sub:dir?" / name) << "nested " << name;
  }
  fs::create_directories(root / "empty \xE2\x80\xAE *");
  auto r = two.threads.run(service::send_folder(two.a.service, sid, root.string()));
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_TRUE(wait_until(
      [&] {
        const json j = payload(b(), r->message_id);
        return j.is_object() && j.value("manifest_ready", false);
      },
      30s))
      << payload(b(), r->message_id).dump();
  ASSERT_TRUE(answer(r->task_id, true)) << status(b(), r->message_id);
  ASSERT_TRUE(wait_status(a(), r->message_id, "completed", 60s))
      << status(a(), r->message_id) << " " << error_code(a(), r->message_id);
  ASSERT_TRUE(wait_status(b(), r->message_id, "completed", 30s)) << status(b(), r->message_id);
  EXPECT_EQ(tree_of(receive_dir() / root.filename()), tree_of(root));
}

TEST_F(ReceivedNames, NamesThatWouldLeaveTheFolderAreRefusedAtTheAcceptWithNothingWritten) {
  const fs::path outside = src.path() / "outside";
  fs::create_directories(outside);
  const std::vector<std::string> refused = {"../x", (outside / "abs").string(), "a/b", std::string("nul\0x", 5),
                                            "..",   std::string(256, 'n')};
  for (const std::string& name : refused) {
    const std::string task_id = "task_" + core::new_uuid_string();
    const std::string message_id = raw_offer(task_id, name);
    ASSERT_TRUE(wait_status(b(), message_id, "received")) << json(name).dump() << " " << status(b(), message_id);
    auto answered = answer(task_id, true);
    ASSERT_FALSE(answered) << json(name).dump();
    EXPECT_TRUE(answered.error().is(core::CoreErrorKind::FileWriteFailed)) << answered.error().display();
    EXPECT_TRUE(answered.error().display().starts_with("File write failed: rejected ")) << answered.error().display();
    EXPECT_EQ(status(b(), message_id), "failed");
    EXPECT_EQ(error_code(b(), message_id), "FILE_WRITE_FAILED");
    EXPECT_EQ(b().transfer_ctxs()->get(task_id), nullptr);
  }
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(fs::exists(receive_dir().parent_path() / "x"));
  EXPECT_TRUE(!fs::exists(receive_dir()) || fs::is_empty(receive_dir()));
}

TEST_F(ReceivedNames, AReceiveFolderThatBecameUnusableFailsTheOfferOnBothSidesWithItsReason) {
  const fs::path path = src.path() / "report.pdf";
  std::ofstream(path) << "pdf";
  const auto o = offer(path);
  ASSERT_FALSE(o.task_id.empty());
  // The folder was set and checked; since then something else took its place.
  const fs::path dir = receive_dir();
  fs::remove_all(dir);
  std::ofstream(dir) << "now a file";
  auto answered = answer(o, true);
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error().display(), fmt::format("IO error: receive folder \"{}\" is not a folder", dir.string()));
  EXPECT_EQ(status(b(), o.message_id), "failed");
  EXPECT_EQ(error_code(b(), o.message_id), "FILE_WRITE_FAILED");
  // The sender hears the reason, not a cancel.
  ASSERT_TRUE(wait_status(a(), o.message_id, "failed")) << status(a(), o.message_id);
  EXPECT_EQ(error_code(a(), o.message_id), "FILE_WRITE_FAILED");
}

TEST_F(ReceivedNames, AFolderPathGivenToSendFileIsRefusedBeforeAnythingIsStoredOrSent) {
  const fs::path folder = src.path() / "a folder";
  fs::create_directories(folder / "inside");
  auto r = send(folder);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), fmt::format("IO error: {} is a folder", folder.string()));
  auto rows = a().store()->list_messages(sid, 100, 0);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
  EXPECT_EQ(a().transfer_ctxs()->active_count(), 0u);
  auto peer_rows = b().store()->list_messages(bsid, 100, 0);
  ASSERT_TRUE(peer_rows);
  EXPECT_TRUE(peer_rows->empty());
}

}  // namespace
}  // namespace vantorile::test
