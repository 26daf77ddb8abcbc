// The answer of a connect by typed address, built from a prepared store.

#include "service/app/connect_result.hpp"

#include <gtest/gtest.h>

#include "tests/service/store_fixture.hpp"

namespace vantorile::service {
namespace {

class ConnectResultFromStore : public testing::StoreFixture {
 protected:
  void sql(const char* statement) {
    auto conn = db().get_conn();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->execute(statement));
  }
  std::string answer(const std::string& session_id, const core::DeviceInfo* handshake = nullptr) {
    auto r = connect_result_for(db(), session_id, "127.0.0.2", 42600, handshake);
    if (!r) return "<error> " + r.error().display();
    return fmt::format("{}|{}|{}|{}|{}|{}", r->session_id, r->device_id, r->device_name, r->device_ip, r->device_port,
                       r->device_platform);
  }
};

TEST_F(ConnectResultFromStore, ThePeerRowNamesTheDeviceAndTheProvisionalValuesFillIn) {
  // No session row, and a session row whose peer has no device row: the provisional values.
  EXPECT_EQ(answer("sess_none"), "sess_none|manual_127.0.0.2|127.0.0.2|127.0.0.2|42600|unknown");
  add_session("sess_norow", "device_missing");
  EXPECT_EQ(answer("sess_norow"), "sess_norow|manual_127.0.0.2|127.0.0.2|127.0.0.2|42600|unknown");

  // A row with a nickname, with an empty nickname, and with none.
  sql("INSERT INTO devices (id, name, platform, nickname) VALUES ('device_n', 'Beta', 'macos', 'Bee')");
  sql("INSERT INTO devices (id, name, platform, nickname) VALUES ('device_e', 'Beta', 'android', '')");
  sql("INSERT INTO devices (id, name, platform) VALUES ('device_p', 'Beta', 'Windows 11')");
  add_session("sess_n", "device_n");
  add_session("sess_e", "device_e");
  add_session("sess_p", "device_p");
  EXPECT_EQ(answer("sess_n"), "sess_n|device_n|Bee|127.0.0.2|42600|macos");
  EXPECT_EQ(answer("sess_e"), "sess_e|device_e||127.0.0.2|42600|android");
  EXPECT_EQ(answer("sess_p"), "sess_p|device_p|Beta|127.0.0.2|42600|Windows 11");
}

TEST_F(ConnectResultFromStore, BeforeThePeerRowIsWrittenTheHandshakeRecordNamesTheDevice) {
  core::DeviceInfo peer;
  peer.id = "device_h";
  peer.name = "Gamma";
  peer.platform = core::Platform::Macos;
  core::DeviceInfo nicknamed = peer;
  nicknamed.nickname = "Gee";
  // A session row naming the peer without a devices row, and no session row at all.
  add_session("sess_h", "device_h");
  EXPECT_EQ(answer("sess_h", &peer), "sess_h|device_h|Gamma|127.0.0.2|42600|macos");
  EXPECT_EQ(answer("sess_h", &nicknamed), "sess_h|device_h|Gee|127.0.0.2|42600|macos");
  EXPECT_EQ(answer("sess_gone", &peer), "sess_gone|device_h|Gamma|127.0.0.2|42600|macos");
  // Once the row is there it answers, as it does without a live session.
  sql("INSERT INTO devices (id, name, platform, nickname) VALUES ('device_h', 'Gamma', 'macos', 'Stored')");
  EXPECT_EQ(answer("sess_h", &peer), "sess_h|device_h|Stored|127.0.0.2|42600|macos");
}

TEST(ProvisionalDevice, IsNamedByTheTypedAddress) {
  const auto d = provisional_device("127.0.0.9", 42425);
  EXPECT_EQ(d.id, "manual_127.0.0.9");
  EXPECT_EQ(d.name, "127.0.0.9");
  EXPECT_EQ(d.ip, "127.0.0.9");
  EXPECT_EQ(d.port, 42425);
  EXPECT_EQ(d.fingerprint, "");
  EXPECT_FALSE(d.nickname || d.avatar);
}

}  // namespace
}  // namespace vantorile::service
