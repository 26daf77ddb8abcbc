#pragma once
// Two started services over loopback with alpha connected to beta: the fixture of the tests that
// drive offers, folder sends and pauses end to end. Its helpers run the service operations on the
// pair's threads and read messages back from each side's store; they are built once here rather
// than in every test file.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json_fwd.hpp>

#include "core/base/error.hpp"
#include "core/db/messages.hpp"
#include "core/wire/envelope.hpp"
#include "service/outgoing/file_offer.hpp"
#include "tests/support/test_files.hpp"
#include "tests/support/two_services.hpp"

namespace vantorile::core {
class SessionManager;
}

namespace vantorile::test {

struct PairStart {
  // Sees each configuration (device_name "alpha" or "beta") before its service is made.
  std::function<void(service::AppServiceConfig&)> adjust{};
  // Runs after both have started, before alpha dials.
  std::function<void()> before_connect{};
  // Where alpha dials beta (a relay's address, or beta's own).
  std::string beta_ip = "127.0.0.1";
  // 1 MiB chunks on both sides, so small files still take several.
  bool small_chunks = true;
  // Also waits until alpha's own record of the session names its peer.
  bool wait_alpha_record = true;
};

// A message as `s` stores it, read back by id.
std::optional<core::MessageRecord> message_in(service::AppService& s, const std::string& id);
// Its payload, or a null value when it is missing or not JSON.
nlohmann::json payload_in(service::AppService& s, const std::string& id);
// Its status; "<missing>" when there is no such message.
std::string status_in(service::AppService& s, const std::string& id);
// The payload's error_reason code: "" without one, "<missing>" without the message.
std::string error_code_in(service::AppService& s, const std::string& id);

// Writes the envelope on the session of `manager` as a bare peer would, bypassing that side's
// service; SessionNotReady when the session is absent.
[[nodiscard]] core::VoidResult send_raw_envelope(IoThreads& threads,
                                                 const std::shared_ptr<core::SessionManager>& manager,
                                                 const std::string& session_id, const core::MessageEnvelope& envelope);

class ConnectedPair : public ::testing::Test {
 protected:
  void TearDown() override;

  // Starts both, connects alpha to beta and waits until beta has the session (sid, bsid).
  void connect(const PairStart& how = {});

  service::AppService& a() { return *two.a.service; }
  service::AppService& b() { return *two.b.service; }

  static std::optional<core::MessageRecord> message(service::AppService& s, const std::string& id) {
    return message_in(s, id);
  }
  static nlohmann::json payload(service::AppService& s, const std::string& id);
  static std::string status(service::AppService& s, const std::string& id) { return status_in(s, id); }
  static std::string error_code(service::AppService& s, const std::string& id) { return error_code_in(s, id); }
  bool wait_status(service::AppService& s, const std::string& id, const std::string& want);
  bool wait_status(service::AppService& s, const std::string& id, const std::string& want,
                   std::chrono::milliseconds limit);

  // Offers the file from alpha on sid.
  [[nodiscard]] core::Result<service::SendResult> send(const std::filesystem::path& path);
  // Offers it and waits until beta holds the offer.
  service::SendResult offer(const std::filesystem::path& path);
  // Offers it and beta accepts into its receive folder.
  service::SendResult offer_and_accept(const std::filesystem::path& path);
  // Beta's answer to the offer of `task_id`.
  [[nodiscard]] core::VoidResult answer(const std::string& task_id, bool accept,
                                        std::optional<std::filesystem::path> target = std::nullopt);
  [[nodiscard]] core::VoidResult answer(const service::SendResult& o, bool accept,
                                        std::optional<std::filesystem::path> target = std::nullopt) {
    return answer(o.task_id, accept, std::move(target));
  }
  // Cancels the task from `s` (alpha's or beta's service) on its own id of the session.
  void cancel(const service::AppServicePtr& s, const std::string& task_id);
  void cancel(const service::AppServicePtr& s, const service::SendResult& o) { cancel(s, o.task_id); }

  TwoServices two;
  std::string sid;   // alpha's id of the session
  std::string bsid;  // beta's id of the same session
  ScratchFolder src;
  // How long wait_status waits unless told.
  std::chrono::milliseconds status_limit{std::chrono::seconds(20)};
};

}  // namespace vantorile::test
