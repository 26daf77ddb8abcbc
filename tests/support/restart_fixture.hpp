#pragma once
// A sender service in this process and a receiver in a process of its own (service_instance) on
// its data folder and a fixed port, so that a test can kill the receiver outright and start it
// again as a restarted program comes back: same device, same folder, same port.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "service/app/app_service.hpp"
#include "tests/support/child_service.hpp"
#include "tests/support/scratch_folder.hpp"
#include "tests/support/two_services.hpp"

namespace vantorile::test {

class RestartFixture : public ::testing::Test {
 protected:
  // The sender: started with its event bridge and the product's background tasks, 1 MiB chunks.
  // Call from SetUp (fatal failures stop the test there).
  void start_sender(std::string device_name, const std::function<void(service::AppServiceConfig&)>& adjust = {});
  void TearDown() override;

  // Starts (or starts again) the receiver `program` on its data folder and port, with 1 MiB
  // chunks; connects nothing.
  void start_receiver(const std::string& program);
  // The sender dials the receiver; sets `sid`.
  void connect_from_sender();
  // The receiver dials the sender (as a restarted program reconnects on its own); sets `rsid`
  // (the receiver's id of the session) and `sid` (the sender's, once its session is up).
  void connect_from_receiver();

  service::AppService& a() { return *sender.service; }
  nlohmann::json call(const nlohmann::json& c, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return child->call(c, limit);
  }
  // The receiver's status of the message; "<no answer>" when it did not answer.
  std::string receiver_status(const std::string& message_id);

  IoThreads threads{3};
  TestService sender;
  ScratchFolder receiver_dir;
  std::unique_ptr<ChildService> child;
  std::uint16_t port = 0;  // the receiver's session port, the same on every start
  std::string receiver_id;
  std::filesystem::path receive_dir;  // the receiver's receive folder
  std::string sid;                    // the sender's id of the session
  std::string rsid;                   // the receiver's id of it (connect_from_receiver)
};

}  // namespace vantorile::test
