// The sending, answering, pausing and recovery commands through the dispatcher: what each answers
// before the service is reached, the thumbnail decision of a file offer, and a photo offered by one
// real instance to another with its thumbnail.

#include <fstream>

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <nlohmann/json.hpp>

#include "core/db/database.hpp"
#include "core/session/session_manager.hpp"
#include "service/files/thumbnail_cache.hpp"
#include "service/incoming/file_receive.hpp"
#include "service/transfer/transfer_ctx.hpp"
#include "service/transfer/transfer_ctx_table.hpp"
#include "tests/apps/desktop/commands/commands_fixture.hpp"
#include "tests/apps/desktop/commands/peers_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace vantorile::desktop::commands::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// A noisy RGB photo (noise keeps the encoder from making it tiny).
void write_jpeg(const fs::path& path, int w, int h) {
  jpeg_compress_struct info{};
  jpeg_error_mgr err{};
  // The error manager has to be in place before jpeg_create_compress, because creating the object
  // can already report an error through it.
  info.err = jpeg_std_error(&err);
  jpeg_create_compress(&info);
  FILE* out = std::fopen(path.c_str(), "wb");
  // A fatal assertion returns from the enclosing function without a value, which is why this
  // helper returns void.
  ASSERT_NE(out, nullptr);
  jpeg_stdio_dest(&info, out);
  info.image_width = static_cast<JDIMENSION>(w);
  info.image_height = static_cast<JDIMENSION>(h);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  // Order matters: the defaults depend on in_color_space, set just above, and they include a
  // quality, so the chosen 80 has to follow them.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 80, TRUE);
  jpeg_start_compress(&info, TRUE);
  std::vector<std::uint8_t> row(static_cast<std::size_t>(w) * 3);
  // A fixed seed gives the same pixels on each run.
  std::uint32_t seed = 7;
  while (info.next_scanline < info.image_height) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      seed = seed * 1664525u + 1013904223u;
      row[i] = static_cast<std::uint8_t>((i / 3 + info.next_scanline) / 16 + (seed >> 28));
    }
    JSAMPROW r = row.data();
    // This call advances next_scanline, which is what ends the loop and moves the ramp on to the
    // next line.
    jpeg_write_scanlines(&info, &r, 1);
  }
  // Writes out what the encoder still buffers, so it must come before the file is closed.
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::fclose(out);
}

void write_sparse(const fs::path& p, std::uint64_t size) {
  { std::ofstream out(p, std::ios::binary); }
  // resize_file needs an existing file, hence the block above, which creates an empty one and
  // closes it. The added length reads as zeros and, where the file system supports holes, takes
  // almost no disk space.
  fs::resize_file(p, size);
}

class SendCommands : public CommandsFixture {
 protected:
  // A sibling of the data folder, so the files to send don't mix with what the service stores.
  fs::path scratch() { return service().config().data_dir.parent_path() / "src"; }
  void SetUp() override {
    // scratch() reads the service's configuration, so the base set-up has to come first.
    CommandsFixture::SetUp();
    fs::create_directories(scratch());
  }
};

TEST_F(SendCommands, AnswersThatComeBeforeTheService) {
  const fs::path file = scratch() / "plain.txt";
  std::ofstream(file) << "x";
  struct Case {
    std::string name;
    json args;
    std::string error;
  };
  // No session "s" exists, so "Session not ready" shows that a call got past the checks on its own
  // arguments. A folder path naming a file or nothing stops earlier, and so does a text of 20,001
  // characters, while "hi" with a null quote gets as far as the session. Pause reasons must match
  // exactly: SCREEN_LOCKED is refused here, and screen_locked is accepted below.
  const std::vector<Case> cases = {
      {"send_folder", {{"sessionId", "s"}, {"folderPath", file.string()}}, "Not a directory"},
      {"send_folder", {{"sessionId", "s"}, {"folderPath", (scratch() / "none").string()}}, "Not a directory"},
      {"send_folder", {{"sessionId", "s"}, {"folderPath", scratch().string()}}, "Session not ready"},
      {"send_file", {{"sessionId", "s"}, {"filePath", file.string()}}, "Session not ready"},
      {"send_text", {{"sessionId", "s"}, {"text", std::string(20'001, 'a')}}, "Text message too long"},
      {"send_text", {{"sessionId", "s"}, {"text", "hi"}, {"quote", nullptr}}, "Session not ready"},
      {"mark_paused_local",
       {{"sessionId", "s"}, {"reason", "network_unstable"}},
       "unknown pause reason: network_unstable"},
      {"mark_paused_local", {{"sessionId", "s"}, {"reason", "SCREEN_LOCKED"}}, "unknown pause reason: SCREEN_LOCKED"},
      {"mark_paused_local", {{"sessionId", "s"}, {"reason", ""}}, "unknown pause reason: "},
      {"cancel_paused_task", {{"taskId", "task_x"}}, "Task not found: task_x"},
      {"retry_transfer", {{"sessionId", "s"}, {"messageId", "msg_x"}}, "Task not found: msg_x"},
      {"check_retry_source", {{"messageId", "msg_x"}}, "Task not found: msg_x"},
  };
  for (const auto& c : cases) {
    auto a = call_text(c.name, c.args);
    ASSERT_FALSE(a) << c.name << " " << c.args.dump() << " answered " << *a;
    EXPECT_EQ(a.error(), c.error) << c.name << " " << c.args.dump();
  }
  // None of the refused sends may leave a message row behind.
  auto rows = store().list_messages("s", 100, 0);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());

  // These succeed even for a session or task that doesn't exist. cancel_transfer answers null for
  // the same unknown task_x that cancel_paused_task reports as an error.
  const std::vector<std::pair<std::string, json>> nulls = {
      {"mark_paused_local", {{"sessionId", "s"}, {"reason", "screen_locked"}}},
      {"mark_paused_local", {{"sessionId", "s"}, {"reason", "system_sleep"}}},
      {"mark_resumed_local", {{"sessionId", "s"}}},
      {"cancel_transfer", {{"taskId", "task_x"}, {"sessionId", "s"}}},
  };
  for (const auto& [name, args] : nulls) {
    auto a = call_text(name, args);
    ASSERT_TRUE(a) << name << ": " << a.error();
    EXPECT_EQ(*a, "null") << name;
  }
  // With no paused tasks the report is still a full record with zero counts.
  auto report = call_text("recover_paused_tasks");
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(*report, R"({"scanned":0,"expired":0,"pending_resume":0,"errors":0})");
}

// The limit is 50 * 1024 * 1024 = 52,428,800 bytes and is inclusive: a file of exactly that size
// is still tried, and one byte more is skipped.
TEST_F(SendCommands, TheThumbnailIsSkippedForVideosAndFilesOverFiftyMebibytes) {
  write_jpeg(scratch() / "small.jpg", 64, 48);
  write_sparse(scratch() / "exact.jpg", 52'428'800);
  write_sparse(scratch() / "over.jpg", 52'428'801);
  write_sparse(scratch() / "clip.mp4", 1000);
  std::ofstream(scratch() / "noext") << "x";
  struct Case {
    std::string file;
    std::string tail;
  };
  // skipped means that no attempt was made, produced that one gave an image. exact.jpg holds only
  // zeros, so it is tried without result, as are the file without an extension and the missing
  // one, which is logged with size 0. The tail for small.jpg stops at "size=" because its encoded
  // length isn't fixed here.
  const std::vector<Case> cases = {
      {"small.jpg", "(skipped=false, produced=true, ext=Some(\"jpg\"), size="},
      {"exact.jpg", "(skipped=false, produced=false, ext=Some(\"jpg\"), size=52428800B)"},
      {"over.jpg", "(skipped=true, produced=false, ext=Some(\"jpg\"), size=52428801B)"},
      {"clip.mp4", "(skipped=true, produced=false, ext=Some(\"mp4\"), size=1000B)"},
      {"noext", "(skipped=false, produced=false, ext=None, size=1B)"},
      {"missing.jpg", "(skipped=false, produced=false, ext=Some(\"jpg\"), size=0B)"},
  };
  for (const auto& c : cases) {
    // A new capture for each file, so a line logged for an earlier one can't satisfy the checks.
    test::LogCapture logs;
    auto a = call_text("send_file", {{"sessionId", "s"}, {"filePath", (scratch() / c.file).string()}});
    ASSERT_FALSE(a);
    // The thumbnail step runs and is logged although the send itself then fails for want of a
    // session.
    EXPECT_EQ(a.error(), "Session not ready");
    EXPECT_TRUE(logs.contains("send_file: thumbnail gen took ")) << c.file;
    EXPECT_TRUE(logs.contains(c.tail)) << c.file;
  }
  // Not even the thumbnail of the photo was cached for a session that is not there.
  const fs::path cache = service().config().data_dir / service::kThumbnailCacheFolder;
  // The folder may be absent or empty; small.jpg did produce a thumbnail, so a stored one would
  // show up here.
  EXPECT_TRUE(!fs::exists(cache) || fs::is_empty(cache));
}

class SendPeers : public Peers {
 protected:
  void connect() {
    // Room for any offer: the receiver's volume is not what these tests are about.
    start(
        [](service::AppServiceConfig& c) {
          // 2^50 bytes, which is 1024 times the largest file offered below.
          c.free_space = [](const fs::path&) -> std::optional<std::uint64_t> { return 1ull << 50; };
        },
        true);
    auto c = answer(a_, "connect_to_device",
                    {{"device",
                      {{"id", two_.b.service->device_identity().device_id},
                       {"name", "beta"},
                       {"platform", "linux"},
                       {"ip", "127.0.0.1"},
                       {"port", two_.b.service->config().port},
                       {"fingerprint", ""}}}});
    // Success is a JSON string holding the session id, while a failure starts with "<error>" and a
    // timeout with "<no answer>". Checking the first character keeps such text away from
    // json::parse and prints it instead.
    ASSERT_TRUE(c.starts_with("\"")) << c;
    sid = json::parse(c).get<std::string>();
    // The receiving side records the session in its own time, so its id is polled for. A store
    // error and a peer without a session both count as not yet.
    ASSERT_TRUE(test::wait_until([&] {
      auto rb = two_.b.service->store()->latest_session_id_for_peer(two_.a.service->device_identity().device_id);
      if (!(rb && *rb)) return false;
      bsid = **rb;
      return true;
    }));
    // A stored row alone isn't enough: the session manager must hold the session too before
    // commands can use bsid.
    ASSERT_TRUE(test::wait_until(
        [&] { return two_.threads.run(two_.b.service->session_manager()->get_session(bsid)) != nullptr; }));
  }
  void TearDown() override {
    // The checks for null cover a start that failed before a service existed. The pools go first,
    // while the services are still held by two_.
    if (two_.a.service) service::drop_recv_pools(*two_.a.service);
    if (two_.b.service) service::drop_recv_pools(*two_.b.service);
    Peers::TearDown();
  }
  static std::optional<core::MessageRecord> message_in(service::AppService& s, const std::string& id) {
    const std::vector<std::string> ids{id};
    auto rows = s.store()->get_messages_by_ids(ids);
    // A failed query and an unknown id give the same empty result, which suits callers that poll.
    if (!rows || rows->empty()) return std::nullopt;
    return rows->front();
  }
  static std::string status_in(service::AppService& s, const std::string& id) {
    auto m = message_in(s, id);
    // The placeholder equals no real status, so a wait simply goes on until the row appears, and a
    // failure message can still print it.
    return m ? m->status : "<missing>";
  }
  static std::vector<std::string> keys(const std::string& payload) {
    std::vector<std::string> out;
    // Kept in a variable because items() refers to the object it is called on. The library's
    // default object type sorts its keys, so callers list the expected names alphabetically,
    // whatever their order in the text.
    const json parsed = json::parse(payload);
    for (const auto& [k, _] : parsed.items()) out.push_back(k);
    return out;
  }
  // Commands sent through a_ take sid, and those sent through b_ take bsid.
  std::string sid;
  std::string bsid;
  test::ScratchFolder src;
};

TEST_F(SendPeers, APhotoIsOfferedWithItsThumbnailAndAcceptedToTheSameBytes) {
  connect();
  const fs::path photo = src.path() / "photo.jpg";
  write_jpeg(photo, 5472, 3648);  // 20 megapixels
  const auto sent = answer(a_, "send_file", {{"sessionId", sid}, {"filePath", photo.string()}});
  // An error answer stops the test here, with its text, before parse could throw on it.
  ASSERT_TRUE(sent.starts_with("{")) << sent;
  const auto result = json::parse(sent);
  EXPECT_EQ(keys(sent), (std::vector<std::string>{"message_id", "task_id"}));
  const std::string message_id = result["message_id"];
  const std::string task_id = result["task_id"];

  auto& a = *two_.a.service;
  auto& b = *two_.b.service;
  auto mine = message_in(a, message_id);
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->status, "pending_accept");
  EXPECT_EQ(keys(mine->payload),
            (std::vector<std::string>{"file_name", "file_size", "source_path", "task_id", "thumbnail_path"}));
  // The payload holds a bare file name; the cache folder is added by whoever opens it, as the next
  // check does.
  EXPECT_EQ(json::parse(mine->payload)["thumbnail_path"], message_id + ".jpg");
  EXPECT_TRUE(fs::exists(a.config().data_dir / service::kThumbnailCacheFolder / (message_id + ".jpg")));

  // send_file answers before the peer has stored the offer, so the receiver's row is waited for.
  // Its payload has no source_path, as the key list below shows.
  ASSERT_TRUE(test::wait_until([&] { return status_in(b, message_id) == "received"; })) << status_in(b, message_id);
  const auto theirs = json::parse(message_in(b, message_id)->payload);
  EXPECT_EQ(theirs["task_id"], task_id);
  EXPECT_EQ(theirs["file_name"], "photo.jpg");
  EXPECT_EQ(theirs["file_size"], fs::file_size(photo));
  // The receiver keeps the offered thumbnail as a file of its own cache, named in the payload.
  EXPECT_EQ(keys(message_in(b, message_id)->payload),
            (std::vector<std::string>{"file_name", "file_size", "pending_thumbnail_path", "task_id"}));
  EXPECT_EQ(theirs["pending_thumbnail_path"], message_id + ".jpg");
  const fs::path their_thumb = b.config().data_dir / service::kThumbnailCacheFolder / (message_id + ".jpg");
  ASSERT_TRUE(fs::exists(their_thumb));
  std::ifstream thumb(their_thumb, std::ios::binary);
  std::string magic(2, '\0');
  thumb.read(magic.data(), 2);
  // FF D8 is the marker that opens a JPEG stream, so the cached file is an image and not, say,
  // encoded text.
  EXPECT_EQ(magic, "\xFF\xD8");

  const auto accepted = answer(b_, "respond_to_file", {{"sessionId", bsid}, {"taskId", task_id}, {"accept", true}});
  EXPECT_EQ(accepted, "null");
  // The null above only acknowledges the acceptance; the bytes move afterwards. Each side reaches
  // completed by itself, hence two waits, with a longer limit for the large photo.
  ASSERT_TRUE(test::wait_until([&] { return status_in(a, message_id) == "completed"; }, 60s))
      << status_in(a, message_id);
  ASSERT_TRUE(test::wait_until([&] { return status_in(b, message_id) == "completed"; }, 60s))
      << status_in(b, message_id);
  std::ifstream x(photo, std::ios::binary), y(fs::path(b.get_receive_dir()) / "photo.jpg", std::ios::binary);
  const std::string bx((std::istreambuf_iterator<char>(x)), {}), by((std::istreambuf_iterator<char>(y)), {});
  EXPECT_EQ(bx.size(), by.size());
  // A plain comparison under EXPECT_TRUE, because EXPECT_EQ would print both photos on a mismatch.
  // The sizes are compared first to give a readable hint.
  EXPECT_TRUE(bx == by);
}

TEST_F(SendPeers, ARejectAndACancelThroughTheCommands) {
  connect();
  auto& a = *two_.a.service;
  auto& b = *two_.b.service;
  const fs::path file = src.path() / "f.bin";
  std::ofstream(file) << "some bytes";
  // The three rounds share one connection. Each offer gets its own message and task id, so the
  // same small file can be offered twice.
  for (const std::string how : {"reject", "sender cancels the pending offer", "receiver cancels while sending"}) {
    const bool running = how == "receiver cancels while sending";
    const fs::path path = running ? src.path() / "big.bin" : file;
    // 2^40 bytes, one tebibyte, which keeps the transfer running until it is cancelled.
    if (running) write_sparse(path, 1ull << 40);  // a hole: never done within the test
    const auto r = json::parse(answer(a_, "send_file", {{"sessionId", sid}, {"filePath", path.string()}}));
    const std::string message_id = r["message_id"], task_id = r["task_id"];
    ASSERT_TRUE(test::wait_until([&] { return status_in(b, message_id) == "received"; })) << how;
    if (how == "reject") {
      EXPECT_EQ(answer(b_, "respond_to_file", {{"sessionId", bsid}, {"taskId", task_id}, {"accept", false}}), "null");
      // The side that gave the command has its new status as soon as the answer is back, so it is
      // read directly; the other side learns of it over the network and is polled.
      EXPECT_EQ(status_in(b, message_id), "rejected");
      EXPECT_TRUE(test::wait_until([&] { return status_in(a, message_id) == "rejected"; })) << status_in(a, message_id);
    } else if (!running) {
      EXPECT_EQ(answer(a_, "cancel_transfer", {{"taskId", task_id}, {"sessionId", sid}}), "null");
      EXPECT_EQ(status_in(a, message_id), "cancelled");
      // Only leaving "received" is required of the receiver here, not a particular final status.
      EXPECT_TRUE(test::wait_until([&] { return status_in(b, message_id) != "received"; })) << how;
    } else {
      EXPECT_EQ(answer(b_, "respond_to_file", {{"sessionId", bsid}, {"taskId", task_id}, {"accept", true}}), "null");
      // The transfer must be active before the following calls, since their expected answers
      // depend on it. The context may not exist yet, so a null one counts as not yet.
      ASSERT_TRUE(test::wait_until([&] {
        auto ctx = b.transfer_ctxs()->get(task_id);
        return ctx && service::load_state(*ctx).is_active();
      })) << status_in(b, message_id);
      // In flight: a retry is refused and the source is reported as there.
      EXPECT_EQ(answer(a_, "retry_transfer", {{"sessionId", sid}, {"messageId", message_id}}),
                "<error> Invalid state transition: Active -> Pending(retry)");
      // Doubled braces are literal ones to fmt. The path is inserted without JSON escaping, so
      // this expects a path that has no characters in need of it.
      EXPECT_EQ(answer(a_, "check_retry_source", {{"messageId", message_id}}),
                fmt::format(R"({{"source_path":"{}","file_name":"big.bin","exists":true}})", path.string()));
      EXPECT_EQ(answer(b_, "cancel_transfer", {{"taskId", task_id}, {"sessionId", bsid}}), "null");
      // Stopping a running transfer may finish after the command has answered, so even the
      // cancelling side is polled. The final statuses tell who cancelled: cancelled on this side,
      // cancelled_by_peer on the other.
      EXPECT_TRUE(test::wait_until([&] { return status_in(b, message_id) == "cancelled"; }))
          << status_in(b, message_id);
      EXPECT_TRUE(test::wait_until([&] { return status_in(a, message_id) == "cancelled_by_peer"; }))
          << status_in(a, message_id);
    }
  }
}

TEST_F(SendPeers, ATextThroughTheCommandAnswersItsMessageId) {
  connect();
  const auto sent = answer(a_, "send_text", {{"sessionId", sid}, {"text", "héllo"}, {"quote", nullptr}});
  // The answer is a bare JSON string, not an object like the one send_file gives.
  ASSERT_TRUE(sent.starts_with("\"msg_")) << sent;
  const std::string id = json::parse(sent);
  ASSERT_TRUE(test::wait_until([&] { return message_in(*two_.b.service, id).has_value(); }));
  EXPECT_EQ(message_in(*two_.b.service, id)->payload, R"({"text":"héllo"})");
}

}  // namespace
}  // namespace vantorile::desktop::commands::testing
