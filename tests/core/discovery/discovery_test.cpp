/*
 * Tests device discovery from its pure rules up to whole services talking over UDP. The first
 * parts call packet coding, interface filtering, peer address, table and expiry functions
 * directly, passing in times and interface lists so that nothing depends on the machine or on
 * waiting. The later tests run services on loopback addresses with shortened timers: an
 * announcement goes from one side's announcer to the other's receiver, updates its table and comes
 * out as an event. They subscribe before starting, so that the first event is not missed, and read
 * events in order, so an unexpected one makes the next check fail.
 */
#include "core/discovery/discovery.hpp"

#include <future>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/async/broadcast.hpp"
#include "core/async/select_any.hpp"
#include "tests/support/error_message.hpp"
#include "tests/support/log_capture.hpp"

namespace vantorile::core {
namespace {

using namespace std::chrono_literals;

// A bad address is recorded as a test failure and replaced by the default one, so the caller still
// gets a value and the test can go on to its end.
Ipv4Addr ip(std::string_view text) {
  auto a = Ipv4Addr::parse(text);
  EXPECT_TRUE(a) << text;
  return a.value_or(Ipv4Addr{});
}

// Leaving out bcast models an interface without a broadcast address, which may still count as a
// usable local address.
InterfaceAddress v4(std::string name, std::string_view addr, std::string_view mask,
                    std::optional<std::string_view> bcast = std::nullopt) {
  std::optional<Ipv4Addr> b;
  if (bcast) b = ip(*bcast);
  return InterfaceAddress::v4(std::move(name), ip(addr), ip(mask), b);
}

using test::message;

AnnouncePacket sample_packet() {
  AnnouncePacket p;
  p.id = "device_a";
  p.name = "Desk";
  p.platform = "linux";
  p.port = 42425;
  p.fingerprint = "ab12";
  return p;
}

std::vector<std::string> texts(const std::vector<UdpTarget>& targets) {
  std::vector<std::string> out;
  for (const auto& t : targets) out.push_back(t.to_string());
  return out;
}

// ---- Announce packet ----

TEST(AnnouncePacket, EncodesCompactInKeyOrder) {
  // The exact text is compared, so the key order is part of the check. An absent nickname or
  // avatar leaves its key out instead of writing null.
  auto p = sample_packet();
  EXPECT_EQ(*serialize_announce_packet(p),
            R"({"v":1,"id":"device_a","name":"Desk","platform":"linux","port":42425,"fingerprint":"ab12"})");
  p.nickname = "Nick";
  p.avatar = "data:x";
  EXPECT_EQ(*serialize_announce_packet(p),
            R"({"v":1,"id":"device_a","name":"Desk","platform":"linux","port":42425,"fingerprint":"ab12",)"
            R"("nickname":"Nick","avatar":"data:x"})");
  auto back = decode_announce_packet(*serialize_announce_packet(p));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);
}

TEST(AnnouncePacket, SizeRuleDropsTheAvatarOnlyAboveTheLimit) {
  // Builds a packet whose encoded size is exactly total. The base is measured with an empty avatar
  // already present, so its key and quotes are counted, and each added 'x' is one more byte. The
  // total must not be below the base, as the subtraction is unsigned.
  auto with_avatar_of_total = [](std::size_t total) {
    auto p = sample_packet();
    p.nickname = "N";
    p.avatar = "";
    const auto base = serialize_announce_packet(p)->size();
    p.avatar = std::string(total - base, 'x');
    EXPECT_EQ(serialize_announce_packet(p)->size(), total);
    return p;
  };
  {
    // Each block has its own capture, so the message expected at 1201 bytes cannot be mixed up
    // with the silence expected at 1200.
    test::LogCapture logs;
    const auto p = with_avatar_of_total(1200);
    EXPECT_EQ(*build_announce_packet(p), *serialize_announce_packet(p));
    EXPECT_FALSE(logs.contains("too large"));
  }
  {
    test::LogCapture logs;
    auto p = with_avatar_of_total(1201);
    const auto sent = *build_announce_packet(p);
    // Taking the avatar off the input gives the expected bytes: the rest of the packet, nickname
    // included, must come through unchanged.
    p.avatar.reset();
    EXPECT_EQ(sent, *serialize_announce_packet(p));
    EXPECT_EQ(decode_announce_packet(sent)->nickname, "N");
    EXPECT_TRUE(
        logs.contains(fmt::format("[info] [vantorile_core::discovery] Announce packet too large with "
                                  "avatar (1201B), stripped to {}B",
                                  sent.size())));
  }
  {
    // Still too long without the avatar: the name is shortened until the datagram fits.
    auto p = sample_packet();
    p.name = std::string(1300, 'n');
    p.avatar = "a";
    const auto sent = *build_announce_packet(p);
    // Every character here is one byte, so shortening can land exactly on the limit. With wider
    // characters the result may end a little below it.
    EXPECT_EQ(sent.size(), kMaxAnnounceBytes);
    EXPECT_FALSE(decode_announce_packet(sent)->avatar);
    const auto name = decode_announce_packet(sent)->name;
    EXPECT_LT(name.size(), p.name.size());
    EXPECT_TRUE(p.name.starts_with(name));
  }
}

TEST(AnnouncePacket, ReadingRules) {
  // Holds the fields that most object cases share, leaving each case to supply the port, the
  // fingerprint and whatever it is testing.
  const std::string head = R"("v":1,"id":"d","name":"n","platform":"macos",)";
  struct Case {
    std::string in;
    std::string out;  // re-encoded packet or the error message (prefix)
  };
  // Objects may carry unknown keys, and a null nickname reads as absent. Arrays are read by
  // position and may stop after the six required fields, so five elements fail while six or seven
  // pass. A version of 7 is accepted, but numbers must fit their type: 256 is too big for the
  // version and 70000 for the port.
  const std::vector<Case> cases = {
      {"{" + head + R"("port":1,"fingerprint":"f","extra":{"a":[1,2]}})",
       R"({"v":1,"id":"d","name":"n","platform":"macos","port":1,"fingerprint":"f"})"},
      {"{" + head + R"("port":1,"fingerprint":"f","nickname":null,"avatar":"a"})",
       R"({"v":1,"id":"d","name":"n","platform":"macos","port":1,"fingerprint":"f","avatar":"a"})"},
      {R"({"v":7,"id":"d","name":"n","platform":"other","port":65535,"fingerprint":"f"})",
       R"({"v":7,"id":"d","name":"n","platform":"other","port":65535,"fingerprint":"f"})"},
      {R"([1,"d","n","ios",2,"f"])", R"({"v":1,"id":"d","name":"n","platform":"ios","port":2,"fingerprint":"f"})"},
      {R"([1,"d","n","ios",2,"f","k"])",
       R"({"v":1,"id":"d","name":"n","platform":"ios","port":2,"fingerprint":"f","nickname":"k"})"},
      {"{" + head + R"("port":1})", "missing field `fingerprint`"},
      {R"({"name":"n"})", "missing field `v`"},
      {R"({"v":1,"name":"n"})", "missing field `id`"},
      {R"({"v":256,"id":"d","name":"n","platform":"p","port":1,"fingerprint":"f"})",
       "invalid value: integer `256`, expected u8"},
      {"{" + head + R"("port":70000,"fingerprint":"f"})", "invalid value: integer `70000`, expected u16"},
      {"{" + head + R"("port":1,"fingerprint":"f","id":"e"})", "duplicate field `id`"},
      {"{" + head + R"("port":1,"fingerprint":"f"} x)", "trailing characters"},
      {R"("hello")", "invalid type: string \"hello\", expected struct AnnouncePacket"},
      {R"([1,"d","n","ios",2])", "invalid length 5, expected struct AnnouncePacket with 8 elements"},
      {"", "EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    auto r = decode_announce_packet(c.in);
    // Success and failure are both turned into text, so one table serves for both. Comparing only
    // the beginning leaves out whatever detail follows in an error message, such as a position.
    const std::string got = r ? *serialize_announce_packet(*r) : message(r.error());
    EXPECT_TRUE(got.starts_with(c.out)) << c.in << "\n got: " << got;
    if (!r) {
      EXPECT_EQ(r.error().kind(), CoreErrorKind::Json);
    }
  }
}

TEST(AnnouncePacket, DeviceInfoTakesTheSenderAddressAndLenientPlatform) {
  auto p = sample_packet();
  p.platform = "beos";
  p.nickname = "k";
  // The address comes from the second argument, since the packet has no such field. An unknown
  // platform such as "beos" becomes Linux instead of an error.
  const auto d = device_info_from_announce(p, "10.1.2.3");
  EXPECT_EQ(d, (DeviceInfo{"device_a", "Desk", Platform::Linux, "10.1.2.3", 42425, "ab12", "k", std::nullopt}));
  p.platform = "android";
  EXPECT_EQ(device_info_from_announce(p, "x").platform, Platform::Android);
}

TEST(AnnouncePacket, ReannouncedPayload) {
  auto p = sample_packet();
  p.name = "Old nick";
  p.nickname = "Old nick";
  p.avatar = "av";
  const auto cur = *serialize_announce_packet(p);

  // Without a new nickname the old one is removed, but the name stays at "Old nick", because the
  // packet holds no other name to go back to.
  auto r = decode_announce_packet(*reannounced_payload(cur, std::nullopt, std::nullopt));
  EXPECT_EQ(r->name, "Old nick");
  EXPECT_FALSE(r->nickname);
  EXPECT_FALSE(r->avatar);

  // An empty nickname is kept as a present but empty field, and it does not overwrite the name.
  // Only a nickname with text, as in the next call, replaces both.
  r = decode_announce_packet(*reannounced_payload(cur, std::string(), std::string("a2")));
  EXPECT_EQ(r->name, "Old nick");
  EXPECT_EQ(r->nickname, "");
  EXPECT_EQ(r->avatar, "a2");

  // The avatar alone is longer than a datagram may be, so the size rule applies here as well: it
  // is dropped while the new name goes out.
  r = decode_announce_packet(*reannounced_payload(cur, std::string("New"), std::string(2000, 'z')));
  EXPECT_EQ(r->name, "New");
  EXPECT_EQ(r->nickname, "New");
  EXPECT_FALSE(r->avatar);

  // The current payload has to be decoded before it can be changed, so text that does not parse
  // gives an error and no new payload.
  EXPECT_FALSE(reannounced_payload("{garbage", std::string("x"), std::nullopt));
}

// ---- Interfaces and targets ----

TEST(Ipv4Addr, ParsesStrictDottedDecimal) {
  for (std::string_view good : {"0.0.0.0", "192.168.1.10", "255.255.255.255", "10.0.0.7"}) {
    auto a = Ipv4Addr::parse(good);
    ASSERT_TRUE(a) << good;
    EXPECT_EQ(a->to_string(), good);
  }
  // Strict means exactly four groups of one to three digits up to 255, with no leading zero, no
  // empty group and no surrounding space.
  for (std::string_view bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1.2.3.4 ", " 1.2.3.4", "a.b.c.d",
                               "1..2.3", "1.2.3.", "1234.1.1.1", "::1", "not an address"}) {
    EXPECT_FALSE(Ipv4Addr::parse(bad)) << bad;
  }
  EXPECT_TRUE(ip("127.255.0.1").is_loopback());
  EXPECT_FALSE(ip("128.0.0.1").is_loopback());
}

TEST(Interfaces, VirtualNamesAreCaseSensitivePrefixes) {
  for (std::string_view v : {"utun3", "wg0", "tun0", "tap1", "docker0", "br-1a2b", "veth9", "vmnet8", "vboxnet0"}) {
    EXPECT_TRUE(is_virtual_interface_name(v)) << v;
  }
  // These are near misses: "br0" lacks the dash of "br-", and "vEthernet" differs from "veth" by
  // its capital letter. Matching without regard to case would throw out such adapters.
  for (std::string_view n : {"eth0", "vEthernet (WSL)", "Docker0", "WG0", "br0", "enp3s0", "wlan0", ""}) {
    EXPECT_FALSE(is_virtual_interface_name(n)) << n;
  }
}

TEST(Interfaces, BroadcastTargetsAndUsableAddresses) {
  test::LogCapture logs;
  const std::vector<InterfaceAddress> list = {
      InterfaceAddress::v6("eth0", "fe80::1"),
      v4("lo", "127.0.0.1", "255.0.0.0"),
      v4("eth0", "192.168.1.10", "255.255.255.0", "192.168.1.255"),
      v4("docker0", "172.17.0.1", "255.255.0.0", "172.17.255.255"),
      v4("wg0", "10.8.0.2", "255.255.255.0", "10.8.0.255"),
      v4("vEthernet", "172.20.0.1", "255.255.240.0", "172.20.15.255"),
      v4("eth1", "198.18.0.5", "255.254.0.0", "198.19.255.255"),
      v4("eth2", "198.20.0.5", "255.255.0.0"),  // no broadcast address
      v4("eth0:1", "192.168.1.11", "255.255.255.0", "192.168.1.255"),
      InterfaceAddress::v6("tun0", "fd00::2"),
      InterfaceAddress::v6("lo", "::1"),
  };
  const Result<std::vector<InterfaceAddress>> ok = list;
  // Targets keep the order of the interfaces, a repeated broadcast address is sent to once, and
  // the limited broadcast address comes last. eth2 adds nothing, as it has no broadcast address.
  EXPECT_EQ(texts(interface_broadcast_targets(ok)),
            (std::vector<std::string>{"192.168.1.255:42424", "172.20.15.255:42424", "255.255.255.255:42424"}));
  EXPECT_TRUE(logs.contains("[debug] [vantorile_core::discovery] Skipping virtual interface: docker0 (172.17.0.1)"));
  EXPECT_TRUE(logs.contains("Skipping virtual interface: wg0 (10.8.0.2)"));
  EXPECT_TRUE(logs.contains("Skipping virtual interface: tun0 (fd00::2)"));
  EXPECT_TRUE(logs.contains("Skipping virtual address: 198.18.0.5 on eth1"));
  EXPECT_TRUE(logs.contains("Using broadcast address 192.168.1.255 from interface eth0 (ip=192.168.1.10)"));
  // eth0:1 shares this broadcast address, so a count of one shows that the duplicate is left out
  // before it is logged.
  EXPECT_EQ(logs.count("Using broadcast address 192.168.1.255"), 1u);

  // A usable address needs no broadcast address, so eth2 appears here although it gave no target.
  // Addresses are not merged by subnet either: eth0 and eth0:1 are both listed.
  EXPECT_EQ(usable_local_ips(ok), (std::vector<std::pair<std::string, std::string>>{
                                      {"192.168.1.10", "eth0"},
                                      {"172.20.0.1", "vEthernet"},
                                      {"198.20.0.5", "eth2"},
                                      {"192.168.1.11", "eth0:1"},
                                  }));
  const auto locals = local_interfaces(ok);
  ASSERT_EQ(locals.size(), 4u);
  EXPECT_EQ(locals[0], std::make_pair(ip("192.168.1.10"), ip("255.255.255.0")));
  EXPECT_TRUE(in_subnet_of(ip("192.168.1.200"), locals));
  EXPECT_TRUE(in_subnet_of(ip("198.20.77.1"), locals));
  EXPECT_FALSE(in_subnet_of(ip("172.17.0.5"), locals));  // docker0 is not a local subnet
  EXPECT_FALSE(in_subnet_of(ip("198.18.0.6"), locals));

  // Only one Ethernet interface: its broadcast address, then the limited broadcast address.
  const Result<std::vector<InterfaceAddress>> one =
      std::vector{v4("eth0", "192.168.1.10", "255.255.255.0", "192.168.1.255")};
  EXPECT_EQ(texts(interface_broadcast_targets(one)),
            (std::vector<std::string>{"192.168.1.255:42424", "255.255.255.255:42424"}));
  // The limited broadcast address is not repeated, and may be switched off.
  const Result<std::vector<InterfaceAddress>> limited =
      std::vector{v4("eth0", "10.0.0.1", "0.0.0.0", "255.255.255.255")};
  EXPECT_EQ(texts(interface_broadcast_targets(limited)), (std::vector<std::string>{"255.255.255.255:42424"}));
  // The port argument replaces the default 42424, and nullopt in place of the limited address
  // leaves only the interface's own target.
  EXPECT_EQ(texts(interface_broadcast_targets(one, 5000, std::nullopt)),
            (std::vector<std::string>{"192.168.1.255:5000"}));
}

TEST(Interfaces, FailedEnumeration) {
  const Result<std::vector<InterfaceAddress>> failed = fail(CoreError::io(IoErrorKind::Other, "no"));
  // When the interfaces cannot be listed, the limited broadcast address still gives the announcer
  // somewhere to send. The address lists have no such fallback and are empty.
  EXPECT_EQ(texts(interface_broadcast_targets(failed)), (std::vector<std::string>{"255.255.255.255:42424"}));
  EXPECT_TRUE(usable_local_ips(failed).empty());
  EXPECT_TRUE(local_interfaces(failed).empty());
  // An enumerator holding no function gives an error instead of being called, and the next line
  // shows that an exception thrown inside one also comes back as an error.
  EXPECT_FALSE(enumerate_interfaces(InterfaceEnumerator{}));
  EXPECT_FALSE(enumerate_interfaces([]() -> Result<std::vector<InterfaceAddress>> { throw std::runtime_error("x"); }));
}

// ---- Known peer addresses ----

TEST(KnownPeerIps, UnicastOnlyToSameSubnet) {
  KnownPeerIps known;
  known.remember("192.168.1.20");
  known.remember("10.0.0.7");
  known.remember("not an address");
  const auto plan = unicast_targets(known, {{ip("192.168.1.10"), ip("255.255.255.0")}});
  EXPECT_EQ(texts(plan.targets), (std::vector<std::string>{"192.168.1.20:42424"}));
  // Both the address on another subnet and the text that is no address count as skipped. The set
  // takes any text, and parsing happens only when targets are planned.
  EXPECT_EQ(plan.skipped, 2u);
  EXPECT_TRUE(unicast_targets(known, {}).targets.empty());
}

TEST(KnownPeerIps, HoldsAtMostThirty) {
  KnownPeerIps known;
  // The return value is true when the address was added and false when it was already there.
  for (int i = 1; i <= 30; ++i) EXPECT_TRUE(known.remember(fmt::format("10.0.0.{}", i)));
  EXPECT_EQ(known.size(), 30u);
  EXPECT_FALSE(known.remember("10.0.0.5"));  // present: nothing removed
  EXPECT_EQ(known.size(), 30u);
  EXPECT_TRUE(known.contains("10.0.0.1"));
  EXPECT_TRUE(known.remember("10.0.0.31"));
  EXPECT_EQ(known.size(), 30u);
  EXPECT_FALSE(known.contains("10.0.0.1"));  // the oldest made room
  EXPECT_TRUE(known.contains("10.0.0.31"));
  for (int i = 0; i < 1000; ++i) known.remember(fmt::format("172.16.{}.{}", i / 250, i % 250));
  EXPECT_EQ(known.size(), 30u);
}

TEST(Announcer, ThinningOfFullTicks) {
  struct Case {
    std::size_t known;
    std::vector<std::uint64_t> full;  // full ticks among 0..11
  };
  // The cases sit on both sides of each step. Up to 10 known peers every tick is full, from 11 to
  // 20 every third one, and from 21 on every fifth. Tick 0 is full in each case, so a crowded
  // network still gets an announcement at the start.
  const std::vector<Case> cases = {
      {0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {11, {0, 3, 6, 9}},
      {20, {0, 3, 6, 9}},
      {21, {0, 5, 10}},
      {500, {0, 5, 10}},
  };
  for (const auto& c : cases) {
    std::vector<std::uint64_t> full;
    for (std::uint64_t t = 0; t < 12; ++t) {
      if (is_full_tick(c.known, t)) full.push_back(t);
    }
    EXPECT_EQ(full, c.full) << c.known;
  }
}

TEST(Receiver, ErrorCountLogsFirstAndEverySixtieth) {
  ReceiveErrorCount errs;
  std::vector<std::uint32_t> logged;
  // The count goes up to 130, so the reports come at 1, 60 and 120. A single success resets it,
  // which makes the next error a first one again and gets it logged.
  for (int i = 0; i < 130; ++i) {
    if (errs.on_error()) logged.push_back(errs.count());
  }
  EXPECT_EQ(logged, (std::vector<std::uint32_t>{1, 60, 120}));
  errs.on_success();
  EXPECT_TRUE(errs.on_error());
  EXPECT_EQ(errs.count(), 1u);
}

// ---- The table of discovered devices ----

DeviceInfo dev(std::string id, std::string ip_text = "10.0.0.2") {
  return DeviceInfo{std::move(id), "Name", Platform::Windows, std::move(ip_text),
                    42425,         "fp",   std::nullopt,      std::nullopt};
}

TEST(DiscoveredTable, DatagramSightings) {
  DiscoveredMap table;
  // Times are passed in as offsets from one start point, so the test can move the clock by seconds
  // without sleeping.
  const auto t0 = MonoClock::now();
  EXPECT_EQ(record_datagram_sighting(table, dev("a"), t0), Sighting::New);
  EXPECT_EQ(record_datagram_sighting(table, dev("a"), t0 + 1s), Sighting::Unchanged);
  EXPECT_EQ(table.at("a").last_seen, t0 + 1s);

  // Port, fingerprint and platform are not compared, but replace the stored record.
  auto d = dev("a");
  d.port = 1;
  d.fingerprint = "other";
  d.platform = Platform::Ios;
  // "Unchanged" means only that nobody needs to be told. The stored record is still replaced, so a
  // later snapshot shows the new port and fingerprint.
  EXPECT_EQ(record_datagram_sighting(table, d, t0 + 2s), Sighting::Unchanged);
  EXPECT_EQ(table.at("a").info, d);

  struct Change {
    const char* what;
    void (*apply)(DeviceInfo&);
  };
  // Each change starts from the record the previous one left, so the steps build on each other.
  // Going from no nickname to an empty one counts as a change, and so does going from empty to
  // "k".
  const std::vector<Change> changes = {
      {"ip", [](DeviceInfo& x) { x.ip = "10.0.0.9"; }},
      {"name", [](DeviceInfo& x) { x.name = "Other"; }},
      {"nickname appears", [](DeviceInfo& x) { x.nickname = ""; }},
      {"nickname text", [](DeviceInfo& x) { x.nickname = "k"; }},
      {"avatar", [](DeviceInfo& x) { x.avatar = "a"; }},
  };
  for (const auto& c : changes) {
    auto next = table.at("a").info;
    c.apply(next);
    EXPECT_EQ(record_datagram_sighting(table, next, t0 + 3s), Sighting::Changed) << c.what;
  }
  // Updates move last_seen and the record, but first_seen stays at the time of the first sighting.
  EXPECT_EQ(table.at("a").first_seen, t0);
}

TEST(DiscoveredTable, SessionRegistrationAlsoComparesThePort) {
  DiscoveredMap table;
  const auto t0 = MonoClock::now();
  EXPECT_EQ(record_tcp_sighting(table, dev("a"), t0), Sighting::New);
  EXPECT_EQ(record_tcp_sighting(table, dev("a"), t0), Sighting::Unchanged);
  auto d = dev("a");
  d.port = 5000;
  // A new port is a change here, whereas a datagram with a new port is not. The fingerprint below
  // is not compared, yet the snapshot shows that it is stored.
  EXPECT_EQ(record_tcp_sighting(table, d, t0 + 1s), Sighting::Changed);
  d.fingerprint = "new";
  EXPECT_EQ(record_tcp_sighting(table, d, t0 + 1s), Sighting::Unchanged);
  EXPECT_EQ(snapshot_of(table), std::vector<DeviceInfo>{d});
  EXPECT_TRUE(snapshot_of(DiscoveredMap{}).empty());
}

TEST(DiscoveredTable, ExpiryCandidates) {
  const auto now = MonoClock::now();
  DiscoveredMap table;
  // An entry expires only when its silence is longer than 15 seconds, so exactly 15 s stays and
  // one nanosecond more goes. A last_seen in the future has a negative age and also stays.
  record_datagram_sighting(table, dev("at_15s"), now - 15s);
  record_datagram_sighting(table, dev("at_15s_1ns"), now - 15s - 1ns);
  record_datagram_sighting(table, dev("at_15s_1ms"), now - 15001ms);
  record_datagram_sighting(table, dev("exempt"), now - 60s);
  record_datagram_sighting(table, dev("future"), now + 30s);
  record_datagram_sighting(table, dev("fresh"), now);
  // The result is in id order, not in order of insertion: "at_15s_1ms" was added after
  // "at_15s_1ns" but comes first.
  EXPECT_EQ(expiry_candidates(table, {"exempt"}, now), (std::vector<std::string>{"at_15s_1ms", "at_15s_1ns"}));
  EXPECT_EQ(expiry_candidates(table, {}, now), (std::vector<std::string>{"at_15s_1ms", "at_15s_1ns", "exempt"}));
  // With a limit of 100 seconds even the entry that has been silent for 60 stays.
  EXPECT_EQ(expiry_candidates(table, {}, now, 100s), std::vector<std::string>{});
}

// ---- Local device record ----

TEST(LocalDeviceRecord, ProfileUpdate) {
  LocalDeviceRecord rec(DeviceInfo{"me", "Host", Platform::Linux, "", 42425, "fp", "Old", "av"});
  // An empty nickname is stored as absent here, while reannounced_payload keeps it as an empty
  // field. The name does not change in either case. An empty avatar is treated the same way in the
  // next update.
  rec.update_announced_profile(std::string(), std::nullopt);
  EXPECT_EQ(rec.get().name, "Host");
  EXPECT_FALSE(rec.get().nickname);
  EXPECT_FALSE(rec.get().avatar);

  rec.update_announced_profile(std::string("Nick"), std::string(""));
  EXPECT_EQ(rec.get().name, "Nick");
  EXPECT_EQ(rec.get().nickname, "Nick");
  EXPECT_FALSE(rec.get().avatar);

  rec.update_announced_profile(std::nullopt, std::string("pic"));
  EXPECT_EQ(rec.get().name, "Nick");  // a cleared nickname leaves the name as it was
  EXPECT_FALSE(rec.get().nickname);
  EXPECT_EQ(rec.get().avatar, "pic");
}

// ---- Discovery objects on loopback ----
//
// Every option below keeps each datagram inside 127.0.0.0/8: injected interfaces whose broadcast
// address is a loopback address, no limited-broadcast target.

using asio::ip::udp;

// An upper bound for things that should happen soon. The waits return as soon as they succeed, so
// a generous value costs time only when something is wrong.
constexpr auto kWait = 5s;

// An io_context run by two threads of its own (tasks may resume on either, as in the program),
// so the test body can stay synchronous.
class Runtime {
 public:
  // The work guard keeps run() from returning while no task is pending. Without it both threads
  // could end before the first test coroutine is started.
  Runtime() : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // The threads must be joined before the members go, because they are still inside io_.run().
  // Stopping the context makes run() return even when coroutines are left waiting.
  ~Runtime() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  template <class F>
  auto run(F&& f) {
    // Blocks the calling thread until the coroutine is done and rethrows what it threw. Because of
    // that wait, callers may capture locals by reference. It must be called from the test body,
    // not from a task on this context, as it would then hold up one of the two threads.
    return asio::co_spawn(io_, std::forward<F>(f)(), asio::use_future).get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Binding to port 0 lets the system choose. The socket closes on return, which frees the number
// for the listener but does not reserve it.
std::uint16_t free_udp_port(const std::string& addr) {
  asio::io_context io;
  udp::socket s(io, udp::endpoint(asio::ip::make_address_v4(addr), 0));
  return s.local_endpoint().port();
}

// A device on `own` (listener and announcer) whose only broadcast target is `peer` at `peer_port`.
DiscoveryOptions loopback_options(const std::string& own, std::uint16_t listen_port, std::optional<std::string> peer,
                                  std::uint16_t peer_port) {
  DiscoveryOptions o;
  o.listen_address = own;
  o.listen_port = listen_port;
  o.announcer_address = own;
  o.announce_port = peer_port;
  o.limited_broadcast = std::nullopt;
  if (peer) {
    const auto bcast = ip(*peer);
    o.interfaces = [bcast]() -> Result<std::vector<InterfaceAddress>> {
      return std::vector{InterfaceAddress::v4("eth0", ip("10.99.0.2"), ip("255.255.255.0"), bcast)};
    };
  } else {
    // With no interface there is no broadcast target, so whatever such a device sends is a direct
    // answer to somebody.
    o.interfaces = []() -> Result<std::vector<InterfaceAddress>> { return std::vector<InterfaceAddress>{}; };
  }
  o.burst_gap = 20ms;
  o.tick = 100ms;
  o.expiry_period = 50ms;
  // Five ticks of 100 ms, so a device that is still announcing stays in the table even if one
  // announcement comes late. The check runs every 50 ms, so a silent one is noticed soon after.
  o.expiry_age = 500ms;
  o.receive_error_pause = 20ms;
  return o;
}

void expect_loopback_only(const DiscoveryService& d) {
  for (const auto& t : d.interface_broadcast_targets()) EXPECT_TRUE(t.addr.is_loopback()) << t.to_string();
}

DiscoveryProfile profile(std::string name) {
  return DiscoveryProfile{std::move(name), std::string(64, 'f'), std::nullopt, std::nullopt, 42425, Platform::Linux};
}

// The next event within `limit`, or none.
std::optional<DiscoveryEvent> next_event(Runtime& rt, BroadcastReceiver<DiscoveryEvent>& rx,
                                         std::chrono::steady_clock::duration limit = kWait) {
  // The result has two layers and both must hold a value. If either is empty the caller gets none,
  // which is why some tests use this with a short limit to show that nothing happened.
  auto r = rt.run([&]() { return select_sleep_or_broadcast(limit, rx); });
  if (!r || !*r) return std::nullopt;
  return std::move(**r);
}

template <class Pred>
bool eventually(Pred pred, std::chrono::steady_clock::duration limit = kWait) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last check after the deadline, so a condition that became true during the final sleep
  // still counts.
  return pred();
}

// A plain socket standing in for a peer.
class FakePeer {
 public:
  explicit FakePeer(const std::string& addr, std::uint16_t port = 0)
      : socket_(io_, udp::endpoint(asio::ip::make_address_v4(addr), port)) {
    // The 200000 microseconds limit each recv to 200 ms, so receive() gets to look at its own
    // deadline even when nothing arrives.
    timeval tv{0, 200000};
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  std::uint16_t port() const { return socket_.local_endpoint().port(); }
  void send(const std::string& bytes, const std::string& to, std::uint16_t port) {
    socket_.send_to(asio::buffer(bytes), udp::endpoint(asio::ip::make_address_v4(to), port));
  }
  void announce(const AnnouncePacket& p, const std::string& to, std::uint16_t port) {
    send(*serialize_announce_packet(p), to, port);
  }
  // The next datagram within `limit`, as an announcement.
  std::optional<AnnouncePacket> receive(std::chrono::steady_clock::duration limit = kWait) {
    // Timeouts and datagrams that do not decode are both passed over. The deadline is checked
    // between calls, so the wait can run past the limit by up to one receive timeout.
    const auto end = std::chrono::steady_clock::now() + limit;
    std::array<char, 4096> buf{};
    while (std::chrono::steady_clock::now() < end) {
      // Straight to the socket: the receive timeout set above applies.
      const auto n = ::recv(socket_.native_handle(), buf.data(), buf.size(), 0);
      if (n < 0) continue;
      if (auto p = decode_announce_packet(std::string_view(buf.data(), static_cast<std::size_t>(n)))) return *p;
    }
    return std::nullopt;
  }

 private:
  asio::io_context io_;
  udp::socket socket_;
};

AnnouncePacket packet(std::string id, std::string name = "Peer") {
  AnnouncePacket p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.platform = "macos";
  p.port = 42425;
  p.fingerprint = "fp";
  return p;
}

DeviceInfo device(std::string id, std::uint16_t port = 42425) {
  return DeviceInfo{std::move(id), "Tcp", Platform::Android, "127.0.0.20", port, "fp", std::nullopt, std::nullopt};
}

// Each side sees the other appear, change and expire, the events in that order; both start again
// after a stop and are heard again.
TEST(Discovery, TwoDevicesSeeEachOtherAppearUpdateAndExpire) {
  test::LogCapture logs;
  Runtime rt;
  // Both ports are chosen before either device exists, because each device needs the other's port
  // as its broadcast target.
  const auto pa = free_udp_port("127.0.0.2");
  const auto pb = free_udp_port("127.0.0.3");
  auto a = discovery_new("device_a", loopback_options("127.0.0.2", pa, "127.0.0.3", pb));
  auto b = discovery_new("device_b", loopback_options("127.0.0.3", pb, "127.0.0.2", pa));
  expect_loopback_only(*a);
  expect_loopback_only(*b);
  auto rxa = a->subscribe_discovery_events();
  auto rxb = b->subscribe_discovery_events();
  // Takes exactly one event, so an extra or misplaced one shows up as a wrong kind or id. When
  // none arrives it returns a default event, and the field checks that follow fail instead of
  // reading an empty optional.
  auto expect_next = [&](BroadcastReceiver<DiscoveryEvent>& rx, DiscoveryEvent::Kind kind, const std::string& id) {
    auto e = next_event(rt, rx);
    EXPECT_TRUE(e) << id;
    if (!e) return DiscoveryEvent{};
    EXPECT_EQ(e->kind, kind) << id;
    EXPECT_EQ(e->device_id, id);
    return *e;
  };

  ASSERT_TRUE(rt.run([&] { return a->start(profile("A")); }));
  ASSERT_TRUE(rt.run([&] { return b->start(profile("B")); }));
  EXPECT_TRUE(a->is_running());

  // Appear.
  auto e = expect_next(rxa, DiscoveryEvent::Kind::Discovered, "device_b");
  // The address is not part of the announcement. It is the one the datagram came from, which works
  // because the announcer is bound to the device's own address.
  EXPECT_EQ(e.info, (DeviceInfo{"device_b", "B", Platform::Linux, "127.0.0.3", 42425, std::string(64, 'f'),
                                std::nullopt, std::nullopt}));
  e = expect_next(rxb, DiscoveryEvent::Kind::Discovered, "device_a");
  EXPECT_EQ(e.info.ip, "127.0.0.2");
  EXPECT_TRUE(logs.contains("Discovered new device: B (device_b) at 127.0.0.3"));
  EXPECT_EQ(rt.run([&] { return a->known_peer_ips(); }), std::vector<std::string>{"127.0.0.3"});

  // Change: one update each.
  rt.run([&] { return b->reannounce_profile(std::string("Bee"), std::string("pic")); });
  e = expect_next(rxa, DiscoveryEvent::Kind::Discovered, "device_b");
  EXPECT_EQ(e.info.name, "Bee");
  EXPECT_EQ(e.info.nickname, "Bee");
  EXPECT_EQ(e.info.avatar, "pic");
  EXPECT_TRUE(logs.contains("Device info updated: Bee (device_b)"));
  rt.run([&] { return a->reannounce_profile(std::nullopt, std::string("pa")); });
  e = expect_next(rxb, DiscoveryEvent::Kind::Discovered, "device_a");
  // There is no nickname in this call, so the name stays "A" and the new avatar alone makes b
  // report a change.
  EXPECT_EQ(e.info.name, "A");
  EXPECT_FALSE(e.info.nickname);
  EXPECT_EQ(e.info.avatar, "pa");
  // The announcer sends its bursts in its own task, after reannounce_profile has returned, so the
  // log is waited for instead of read at once.
  EXPECT_TRUE(logs.wait_for_count("Discovery restart burst triggered", 2));
  // The known peer (a loopback address) lies on no local subnet: left out of the direct sends.
  EXPECT_TRUE(logs.wait_for("Skipped 1 peer IPs on other subnets"));

  // Expire: b falls silent and a drops it; then a falls silent, and b, started again, drops it.
  b->stop();
  EXPECT_FALSE(b->is_running());
  expect_next(rxa, DiscoveryEvent::Kind::Lost, "device_b");
  EXPECT_TRUE(rt.run([&] { return a->snapshot_discovered_devices(); }).empty());
  // Stopped before b starts again, since a's announcements would otherwise refresh its entry in
  // b's table. That entry is from b's first run: the table outlives a stop, and the restarted b
  // finds it expired.
  a->stop();
  ASSERT_TRUE(rt.run([&] { return b->start(profile("B")); }));
  EXPECT_TRUE(b->is_running());
  expect_next(rxb, DiscoveryEvent::Kind::Lost, "device_a");

  // Started again after its stop, a is heard again, and hears b again.
  ASSERT_TRUE(rt.run([&] { return a->start(profile("A")); }));
  e = expect_next(rxb, DiscoveryEvent::Kind::Discovered, "device_a");
  // The avatar "pa" belonged to the earlier announcement. A start builds a new one from the given
  // profile, which has none.
  EXPECT_FALSE(e.info.avatar);
  e = expect_next(rxa, DiscoveryEvent::Kind::Discovered, "device_b");
  EXPECT_EQ(e.info.name, "B");
  EXPECT_EQ(logs.count("Discovery listener bound to 127.0.0.3:" + std::to_string(pb)), 2u);
  EXPECT_EQ(logs.count("Discovery listener bound to 127.0.0.2:" + std::to_string(pa)), 2u);
  EXPECT_FALSE(logs.contains("FAILED to bind"));
  // Both devices go on announcing every 100 ms, and repeats without a change must not produce
  // events. The second wait can be short, as b has had the same 300 ms.
  EXPECT_FALSE(next_event(rt, rxa, 300ms));
  EXPECT_FALSE(next_event(rt, rxb, 10ms));
  a->stop();
  b->stop();
}

TEST(Discovery, ReceiverTableRepliesAndAddressCap) {
  Runtime rt;
  FakePeer x("127.0.0.9");
  const auto pa = free_udp_port("127.0.0.2");
  auto a = discovery_new("device_a", loopback_options("127.0.0.2", pa, std::nullopt, x.port()));
  EXPECT_TRUE(a->interface_broadcast_targets().empty());
  auto rx = a->subscribe_discovery_events();
  ASSERT_TRUE(rt.run([&] { return a->start(profile("A")); }));

  // First datagram: a new device, a direct reply, and its address remembered.
  x.announce(packet("device_x"), "127.0.0.2", pa);
  auto e = next_event(rt, rx);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->info.id, "device_x");
  EXPECT_EQ(e->info.ip, "127.0.0.9");
  EXPECT_EQ(e->info.platform, Platform::Macos);
  // The device has no broadcast target and no local subnet, so this datagram can only be the
  // direct reply to the announcement.
  auto reply = x.receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->id, "device_a");
  EXPECT_EQ(reply->name, "A");
  EXPECT_EQ(rt.run([&] { return a->known_peer_ips(); }), std::vector<std::string>{"127.0.0.9"});

  // The same again, a port change, its own id, garbage: no event. The port change is stored.
  x.announce(packet("device_x"), "127.0.0.2", pa);
  auto moved = packet("device_x");
  moved.port = 5000;
  x.announce(moved, "127.0.0.2", pa);
  x.announce(packet("device_a", "Me?"), "127.0.0.2", pa);
  x.send("{not json", "127.0.0.2", pa);
  x.send(std::string(5000, 'x'), "127.0.0.2", pa);
  // A marker from another device shows the datagrams before it were handled.
  x.announce(packet("device_marker"), "127.0.0.2", pa);
  // Datagrams from one socket to another on loopback arrive in order, so the marker is handled
  // last. Its event being the next one also shows that the five before it gave none.
  e = next_event(rt, rx);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->info.id, "device_marker");
  auto snap = rt.run([&] { return a->snapshot_discovered_devices(); });
  // Two entries show that the device did not add its own id. The snapshot is in id order, so
  // device_marker comes before device_x although it was added later.
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[1].id, "device_x");
  EXPECT_EQ(snap[1].port, 5000);

  // From a new address: an update.
  FakePeer x2("127.0.0.10");
  x2.announce(packet("device_x"), "127.0.0.2", pa);
  e = next_event(rt, rx);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->info.id, "device_x");
  EXPECT_EQ(e->info.ip, "127.0.0.10");

  // Many senders (addresses anyone can claim): the set stays at 30.
  {
    // The peers are held by pointer because an io_context can be neither copied nor moved.
    std::vector<std::unique_ptr<FakePeer>> crowd;
    for (int i = 1; i <= 40; ++i) {
      crowd.push_back(std::make_unique<FakePeer>("127.0.1." + std::to_string(i)));
      crowd.back()->announce(packet("device_c" + std::to_string(i)), "127.0.0.2", pa);
    }
    // Waits until all forty announcements have been handled, as the address set is still growing
    // before that.
    for (int i = 1; i <= 40; ++i) {
      e = next_event(rt, rx);
      ASSERT_TRUE(e) << i;
    }
  }
  const auto known = rt.run([&] { return a->known_peer_ips(); });
  EXPECT_EQ(known.size(), 30u);
  EXPECT_EQ(known.back(), "127.0.1.40");
  a->stop();
}

TEST(Discovery, SessionRegistrationExemptionAndRemoval) {
  test::LogCapture logs;
  Runtime rt;
  auto a = discovery_new("device_a", loopback_options("127.0.0.2", free_udp_port("127.0.0.2"), std::nullopt, 9));
  auto rx = a->subscribe_discovery_events();
  ASSERT_TRUE(rt.run([&] { return a->start(profile("A")); }));

  rt.run([&] { return a->register_device_via_tcp(device("device_a")); });  // ourselves: ignored
  rt.run([&] { return a->register_device_via_tcp(device("device_t")); });
  // The first event is for device_t, which shows that registering the device's own id produced
  // none.
  auto e = next_event(rt, rx);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->info, device("device_t"));
  EXPECT_TRUE(logs.contains("Registered device via TCP: Tcp (device_t)"));
  rt.run([&] { return a->register_device_via_tcp(device("device_t")); });
  EXPECT_TRUE(
      logs.contains("[debug] [vantorile_core::discovery] Refreshed last_seen for existing device via TCP: "
                    "device_t"));
  rt.run([&] { return a->register_device_via_tcp(device("device_t", 5000)); });
  // The repeat just before only refreshed last_seen, so the next event must be the one for the
  // port change.
  e = next_event(rt, rx);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->info.port, 5000);
  EXPECT_TRUE(logs.contains("Device info updated via TCP: Tcp (device_t)"));

  // Exempt: survives any silence; once forgotten it expires.
  rt.run([&] { return a->exempt_from_expiry("device_t"); });
  // More than twice the expiry age of 500 ms, so without the exemption the device would be gone by
  // now.
  EXPECT_FALSE(next_event(rt, rx, 1200ms));
  EXPECT_EQ(rt.run([&] { return a->snapshot_discovered_devices(); }).size(), 1u);
  rt.run([&] { return a->forget_peer("device_t"); });
  // The entry has been silent for over a second already, so once the exemption is lifted the next
  // expiry check removes it.
  e = next_event(rt, rx);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, DiscoveryEvent::Kind::Lost);
  EXPECT_EQ(e->device_id, "device_t");

  // A shutdown announcement removes a device once.
  rt.run([&] { return a->register_device_via_tcp(device("device_s")); });
  rt.run([&] { return a->exempt_from_expiry("device_s"); });
  e = next_event(rt, rx);
  ASSERT_TRUE(e);
  // The exemption only holds off expiry. An explicit removal still works, and the second call
  // finds nothing and sends no event.
  rt.run([&] { return a->remove_discovered_device("device_s"); });
  rt.run([&] { return a->remove_discovered_device("device_s"); });
  e = next_event(rt, rx);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, DiscoveryEvent::Kind::Lost);
  EXPECT_EQ(e->device_id, "device_s");
  EXPECT_FALSE(next_event(rt, rx, 200ms));
  EXPECT_TRUE(rt.run([&] { return a->snapshot_discovered_devices(); }).empty());
  a->stop();
}

TEST(Discovery, RetriggerReplacesTheAnnouncementAndQueuesAtMostFourBursts) {
  test::LogCapture logs;
  Runtime rt;
  FakePeer x("127.0.0.9");
  const auto pa = free_udp_port("127.0.0.2");
  auto opt = loopback_options("127.0.0.2", pa, "127.0.0.9", x.port());
  opt.burst_gap = 300ms;  // the announcer stays busy in its start-up burst
  auto a = discovery_new("device_a", opt);
  expect_loopback_only(*a);
  ASSERT_TRUE(rt.run([&] { return a->start(profile("A")); }));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(rt.run([&] { return a->start(profile("Renamed")); }));
  EXPECT_EQ(logs.count("Discovery already running, retriggering announce burst"), 5u);
  // With gaps of 300 ms the announcer is still in its first burst and takes nothing from the
  // queue. Four of the five requests fit and the fifth is skipped, which loses nothing, as each
  // burst reads the announcement current at that time.
  EXPECT_EQ(logs.count("burst already queued, skipping"), 1u);
  // The repeated starts reuse the running tasks: neither the listener nor the announcer was
  // started a second time.
  EXPECT_EQ(logs.count("Discovery listener bound"), 1u);
  EXPECT_EQ(logs.count("Discovery announcer started"), 1u);
  // Every send reads the current announcement.
  std::optional<AnnouncePacket> p;
  // The first datagrams may still carry the name "A", so several are read until the new one turns
  // up.
  for (int i = 0; i < 10 && (!p || p->name != "Renamed"); ++i) p = x.receive();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->name, "Renamed");
  EXPECT_TRUE(logs.contains("Discovery broadcast targets: [\"127.0.0.9:" + std::to_string(x.port()) + "\"]"));
  // After a stop, a start takes the full path again.
  a->stop();
  EXPECT_FALSE(a->is_running());
  ASSERT_TRUE(rt.run([&] { return a->start(profile("A")); }));
  EXPECT_EQ(logs.count("Discovery listener bound"), 2u);
  // The count is still five, so the start after the stop was not taken for another retrigger.
  EXPECT_EQ(logs.count("Discovery already running"), 5u);
  a->stop();
}

TEST(Discovery, StartAfterTheAnnouncerEndedEndsTheOldReceiverFirst) {
  test::LogCapture logs;
  Runtime rt;
  FakePeer x("127.0.0.9");
  const auto pa = free_udp_port("127.0.0.2");
  auto opt = loopback_options("127.0.0.2", pa, std::nullopt, x.port());
  opt.announcer_address = "192.0.2.1";  // not ours: the announcer's bind fails and it ends
  auto a = discovery_new("device_a", opt);
  auto rx = a->subscribe_discovery_events();
  ASSERT_TRUE(rt.run([&] { return a->start(profile("A")); }));
  // The start itself succeeds, and the bind fails later in the announcer's own task, so the state
  // has to be polled. Whether the device counts as running depends on the announcer, as the
  // receiver is still working here.
  EXPECT_TRUE(eventually([&] { return !a->is_running(); }));
  EXPECT_TRUE(logs.contains("[error] [vantorile_core::discovery] Announcer error: "));

  // The receiver goes on.
  x.announce(packet("device_x"), "127.0.0.2", pa);
  auto e = next_event(rt, rx);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->info.id, "device_x");

  // A new start ends the old receiver before it binds the port again.
  ASSERT_TRUE(rt.run([&] { return a->start(profile("A")); }));
  // The second bind works only if the old receiver has closed its socket first, as both use the
  // same address and port.
  EXPECT_EQ(logs.count("Discovery listener bound to 127.0.0.2:" + std::to_string(pa)), 2u);
  EXPECT_FALSE(logs.contains("FAILED to bind"));
  x.announce(packet("device_y"), "127.0.0.2", pa);
  e = next_event(rt, rx);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->info.id, "device_y");
  EXPECT_FALSE(next_event(rt, rx, 200ms));
  a->stop();
}

TEST(Discovery, ListenerBindFailureStillStarts) {
  test::LogCapture logs;
  Runtime rt;
  // Bound before the device is created and kept until the end of the test, so the listener finds
  // its port taken.
  FakePeer holder("127.0.0.2");  // holds the listener's port
  auto a = discovery_new("device_a", loopback_options("127.0.0.2", holder.port(), std::nullopt, 9));
  auto rx = a->subscribe_discovery_events();
  ASSERT_TRUE(rt.run([&] { return a->start(profile("A")); }));
  // The text includes the system's own message and error number, and 98 is the Linux value for an
  // address in use.
  EXPECT_TRUE(
      logs.contains(fmt::format("[error] [vantorile_core::discovery] Discovery listener FAILED to bind port "
                                "{}: Address already in use (os error 98). Another instance may be running. "
                                "Device will NOT be discoverable by others!",
                                holder.port())));
  // Losing the listener does not stop the announcer, so the start succeeds and the device counts
  // as running although it hears no datagrams.
  EXPECT_TRUE(a->is_running());
  // Devices still come in through sessions.
  rt.run([&] { return a->register_device_via_tcp(device("device_t")); });
  EXPECT_TRUE(next_event(rt, rx));
  a->stop();
}

TEST(Discovery, StopIsHarmlessAtAnyTime) {
  Runtime rt;
  auto a = discovery_new("device_a", loopback_options("127.0.0.2", free_udp_port("127.0.0.2"), std::nullopt, 9));
  a->stop();  // nothing running: harmless
  EXPECT_FALSE(a->is_running());
  ASSERT_TRUE(rt.run([&] { return a->start(profile("A")); }));
  EXPECT_TRUE(a->is_running());
  a->stop();
  // A repeated stop finds nothing left to end and leaves the device stopped, so callers need not
  // keep track of whether they stopped it already.
  a->stop();
  EXPECT_FALSE(a->is_running());
}

}  // namespace
}  // namespace vantorile::core
