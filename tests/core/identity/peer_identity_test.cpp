/*
 * Checks how a peer's certificate is tied to its device id: the first fingerprint met for an id is
 * stored as its pin, and later contacts must show the same one. The fixture supplies two device
 * identities, a store in a scratch folder and a log capture. Two tests first read fingerprints
 * from real loopback TLS connections, then feed them to verify_peer_identity and compare its
 * result with the log and the stored pin. The last test covers resolve_session_id, which draws on
 * the same store.
 */
#include "core/identity/peer_identity.hpp"

#include <atomic>
#include <barrier>
#include <thread>

#include <gtest/gtest.h>

#include "core/db/database.hpp"
#include "core/identity/tls_config.hpp"
#include "core/session/dial.hpp"
#include "tests/core/db/db_fixture.hpp"
#include "tests/core/session/session_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace vantorile::core {
namespace {

// Device a dials b; the identity check runs on a's side against the certificate b presented.
struct PeerIdentity : ::testing::Test {
  test::TestDevice a = test::make_test_device("local");
  test::TestDevice b = test::make_test_device("peer");
  test::ScratchFolder store_dir;
  // Members are built in declaration order and destroyed in reverse, so store_dir must stay above
  // store: the folder has to exist before the database opens and outlive it.
  std::shared_ptr<Database> store = test::open_store(store_dir);
  asio::io_context io;
  test::LogCapture logs;

  // A second certificate under b's device id: b reinstalled, or somebody posing as b.
  DeviceIdentity rotated_b() {
    // The preset fixes the device id, while the new folder holds no identity to load, so a
    // different certificate is created under the same id.
    auto preset = make_identity_preset("peer", b.identity.device_id);
    EXPECT_TRUE(preset);
    test::ScratchFolder dir;
    auto id = load_or_create_identity(dir.path(), "peer", *preset);
    EXPECT_TRUE(id);
    EXPECT_EQ(id->device_id, b.identity.device_id);
    EXPECT_NE(id->fingerprint, b.identity.fingerprint);
    return *id;
  }

  // The fingerprint of the certificate a server with this identity presents over loopback TLS.
  std::vector<std::string> presented_fingerprints(std::vector<const DeviceIdentity*> servers) {
    std::vector<std::unique_ptr<test::TlsPeer>> peers;
    for (const auto* s : servers)
      peers.push_back(std::make_unique<test::TlsPeer>(io, *s, std::set<std::string>{"127.0.0.1"}));
    // Sized up front so that out[i] belongs to servers[i]; a failed dial leaves an empty string
    // instead of shifting later entries.
    std::vector<std::string> out(servers.size());
    auto fut = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (std::size_t i = 0; i < peers.size(); ++i) {
            auto stream = co_await tcp_tls_connect(peers[i]->endpoint(), std::nullopt, a.identity);
            EXPECT_TRUE(stream) << stream.error().display();
            if (stream) out[i] = peer_certificate_fingerprint(**stream).value_or("");
            // io.run() returns only when no work is left, so a peer still waiting for connections
            // would hold it up.
            peers[i]->stop();
          }
        },
        asio::use_future);
    io.run();
    io.restart();
    // get() rethrows an exception from the coroutine, which would otherwise stay unnoticed in the
    // future.
    fut.get();
    return out;
  }
};

TEST_F(PeerIdentity, FirstContactPinsAndLaterContactsMustMatch) {
  const auto rotated = rotated_b();
  const auto fps = presented_fingerprints({&b.identity, &rotated});
  const std::string& original = fps[0];
  const std::string& changed = fps[1];
  // Stops the test if the dial failed, since the checks below take fps[0] as b's fingerprint.
  ASSERT_EQ(original, b.identity.fingerprint);
  const std::string& id = b.identity.device_id;

  ASSERT_TRUE(verify_peer_identity(*store, id, original, original));
  EXPECT_EQ(logs.count("[info] [vantorile_core::session] TOFU: first-seen device " + id + " trusted with fingerprint " +
                       original),
            1u);
  EXPECT_EQ(store->get_trusted_fingerprint(id).value(), original);

  // Same certificate again: accepted silently; an empty claim is checked against the pin only.
  const auto before = logs.lines().size();
  EXPECT_TRUE(verify_peer_identity(*store, id, original, original));
  EXPECT_TRUE(verify_peer_identity(*store, id, "", original));
  EXPECT_EQ(logs.lines().size(), before);

  // A changed certificate is refused every time and the pin stays.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // With the claim equal to changed, claim and certificate agree, so only the pin can cause the
    // refusal. The empty claim must end the same way.
    for (const std::string& claim : {changed, std::string()}) {
      auto r = verify_peer_identity(*store, id, claim, changed);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), CoreErrorKind::TlsHandshakeFailed);
      EXPECT_EQ(r.error().display(), "TLS handshake failed: peer " + id + " fingerprint changed — re-pair required");
    }
  }
  // Two attempts with two claims each make four lines.
  EXPECT_EQ(
      logs.count("Identity verification failed for " + id + ": stored trusted fingerprint " + original +
                 " does not match cert fingerprint " + changed + ". Possible MITM or identity rotation — rejecting."),
      4u);
  EXPECT_EQ(store->get_trusted_fingerprint(id).value(), original);
}

TEST_F(PeerIdentity, ClaimThatDiffersFromTheCertificateIsRefusedBeforeTheStore) {
  const std::string cert = b.identity.fingerprint;
  std::string upper = cert;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The first claim has the right digits in upper case, the second belongs to another device.
  // Refusing both shows that the comparison is exact, including case.
  for (const std::string& claim : {upper, a.identity.fingerprint}) {
    auto r = verify_peer_identity(*store, "device_b", claim, cert);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "TLS handshake failed: peer device_b fingerprint mismatch (claim vs cert)");
    EXPECT_TRUE(
        logs.contains("[warning] [vantorile_core::session] Identity verification failed for device_b: claimed "
                      "fingerprint " +
                      claim + " does not match cert fingerprint " + cert));
  }
  // A refused claim must not count as first contact, or later contacts would be held to that
  // certificate.
  EXPECT_FALSE(store->get_trusted_fingerprint("device_b").value());
}

TEST_F(PeerIdentity, ConcurrentFirstContactsPinOneCertificateOnly) {
  // Several connections claiming b's device id arrive at once, half with b's certificate and half
  // with another one. Exactly one certificate gets pinned, and only connections presenting it pass.
  const auto rotated = rotated_b();
  const auto fps = presented_fingerprints({&b.identity, &rotated});
  const std::string& id = b.identity.device_id;

  for (int round = 0; round < 10; ++round) {
    // A new id per round gives each round a real first contact; a reused one would already be
    // pinned after round 0.
    const std::string device = id + "_" + std::to_string(round);
    constexpr int kContacts = 8;
    // Releases all eight threads together so that their lookups and inserts can overlap.
    std::barrier start(kContacts);
    std::atomic<int> accepted_original{0}, accepted_changed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kContacts; ++t) {
      threads.emplace_back([&, t] {
        // Even t presents b's certificate and odd t the rotated one, four threads each.
        const std::string& fp = fps[t % 2];
        start.arrive_and_wait();
        if (verify_peer_identity(*store, device, fp, fp)) ++(t % 2 == 0 ? accepted_original : accepted_changed);
      });
    }
    for (auto& th : threads) th.join();
    const auto pinned = store->get_trusted_fingerprint(device).value();
    ASSERT_TRUE(pinned);
    // Either certificate may win the race, so the stored pin decides which side must have 4
    // acceptances and which 0.
    if (*pinned == fps[0]) {
      EXPECT_EQ(accepted_original.load(), kContacts / 2);
      EXPECT_EQ(accepted_changed.load(), 0);
    } else {
      EXPECT_EQ(*pinned, fps[1]);
      EXPECT_EQ(accepted_changed.load(), kContacts / 2);
      EXPECT_EQ(accepted_original.load(), 0);
    }
    // Four contacts pass but only one made the pin, so first contact is logged once.
    EXPECT_EQ(logs.count("TOFU: first-seen device " + device + " trusted"), 1u);
  }
}

TEST_F(PeerIdentity, StoreFailures) {
  // A second connection to the same file changes the schema underneath the store. The trigger
  // blocks inserts but leaves reads working, which keeps the write failure apart from the read
  // failure tested afterwards.
  SqlConnection raw = testdb::raw_open(store_dir.path() / "vantorile.db");
  // A store that cannot write the pin: accepted with a warning, and the next contact is again a
  // first contact.
  testdb::exec(raw,
               "CREATE TRIGGER no_pins BEFORE INSERT ON trusted_devices BEGIN SELECT RAISE(ABORT, 'read-only'); END;");
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(verify_peer_identity(*store, "device_b", "", b.identity.fingerprint));
  EXPECT_EQ(logs.count("[warning] [vantorile_core::session] Failed to TOFU-trust device device_b: Database error: "),
            2u);
  EXPECT_FALSE(store->get_trusted_fingerprint("device_b").value());

  // A store that cannot read the pin: that error, unchanged.
  testdb::exec(raw, "DROP TABLE trusted_devices;");
  // Without the table, a first contact cannot be told from a changed certificate, so the peer is
  // refused, unlike after a failed write.
  auto r = verify_peer_identity(*store, "device_b", "", b.identity.fingerprint);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreErrorKind::Database);
}

TEST_F(PeerIdentity, SessionIdIsThePeersLatestConversationOrFresh) {
  ASSERT_TRUE(store->upsert_session(SessionRecord{"sess_old", "device_b", "2024-01-01 00:00:00", std::nullopt, false}));
  ASSERT_TRUE(store->upsert_session(SessionRecord{"sess_new", "device_b", "2024-02-01 00:00:00", std::nullopt, false}));
  EXPECT_EQ(resolve_session_id(*store, "device_b"), "sess_new");
  EXPECT_TRUE(logs.contains("[info] [vantorile_core::session] Reusing persisted session sess_new for peer device_b"));

  const std::string fresh = resolve_session_id(*store, "device_c");
  // 5 characters for "sess_" and 36 for the part that varies.
  EXPECT_EQ(fresh.size(), 41u);
  EXPECT_EQ(fresh.rfind("sess_", 0), 0u);
  // Asking again gives another id, so a fresh id is not remembered for the peer by this call.
  EXPECT_NE(fresh, resolve_session_id(*store, "device_c"));

  // A store error gives a fresh id too.
  SqlConnection raw = testdb::raw_open(store_dir.path() / "vantorile.db");
  // With foreign keys enforced, SQLite deletes the rows implicitly before dropping a table, and
  // references from other tables could make that fail.
  testdb::exec(raw, "PRAGMA foreign_keys = OFF; DROP TABLE sessions;");
  const std::string after_error = resolve_session_id(*store, "device_b");
  EXPECT_EQ(after_error.rfind("sess_", 0), 0u);
  EXPECT_EQ(after_error.size(), 41u);
}

}  // namespace
}  // namespace vantorile::core
