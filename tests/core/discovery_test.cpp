/*
 * Checks the discovery rules on plain values rather than on a live network: interface lists,
 * packet texts and time points are all passed in as arguments. It covers the JSON form and size
 * limit of announce packets, the choice of broadcast and unicast targets, the bounded list of
 * known peers, the thinning of ticks and error logs, the table of discovered devices and the local
 * device record. Small helpers build addresses, packets and devices, and a log capture lets some
 * tests check which decisions were logged.
 */
#include "core/discovery.hpp"

#include <gtest/gtest.h>

#include "tests/support/log_capture.hpp"

namespace vantorile::core {
namespace {

using namespace std::chrono_literals;

// A bad literal is recorded as a test failure, but the helper must still return a value, so it
// uses EXPECT and falls back to a default address. ASSERT would not compile here, since it returns
// without a value.
Ipv4Addr ip(std::string_view text) {
  auto a = Ipv4Addr::parse(text);
  EXPECT_TRUE(a) << text;
  return a.value_or(Ipv4Addr{});
}

// Leaving out the last argument builds an interface with no broadcast address, a case that target
// selection has to handle.
InterfaceAddress v4(std::string name, std::string_view addr, std::string_view mask,
                    std::optional<std::string_view> bcast = std::nullopt) {
  std::optional<Ipv4Addr> b;
  if (bcast) b = ip(*bcast);
  return InterfaceAddress::v4(std::move(name), ip(addr), ip(mask), b);
}

// Takes the bare parser message when the error carries one, so that expected texts can be compared
// from their first character. Other errors fall back to their display text.
std::string message(const CoreError& e) { return e.json_error() ? e.json_error()->message : e.display(); }

// Leaves the version at its default, and the nickname and avatar unset. Tests add those two when
// they need them.
AnnouncePacket sample_packet() {
  AnnouncePacket p;
  p.id = "device_a";
  p.name = "Desk";
  p.platform = "linux";
  p.port = 42425;
  p.fingerprint = "ab12";
  return p;
}

// Keeps the order of the targets, so comparing the result also checks the order in which they
// would be used.
std::vector<std::string> texts(const std::vector<UdpTarget>& targets) {
  std::vector<std::string> out;
  for (const auto& t : targets) out.push_back(t.to_string());
  return out;
}

// ---- Announce packet ----

TEST(AnnouncePacket, EncodesCompactInKeyOrder) {
  auto p = sample_packet();
  // The version defaults to 1, and optional fields that are unset are left out entirely instead of
  // being written as null.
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
  // Builds a packet whose encoding is exactly the wanted number of bytes. The base size is
  // measured with an empty avatar, so it already counts that field's key and quotes, and each 'x'
  // then adds one byte because it needs no escaping. The total must not be below the base size, or
  // the unsigned subtraction wraps.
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
    test::LogCapture logs;
    // 1200 bytes is still within the limit, so the packet goes out with its avatar and nothing is
    // logged.
    const auto p = with_avatar_of_total(1200);
    EXPECT_EQ(*build_announce_packet(p), *serialize_announce_packet(p));
    EXPECT_FALSE(logs.contains("too large"));
  }
  {
    test::LogCapture logs;
    // One byte more and the avatar goes. The payload must then equal the same packet encoded
    // without an avatar, so the nickname and the other fields are untouched.
    auto p = with_avatar_of_total(1201);
    const auto sent = *build_announce_packet(p);
    p.avatar.reset();
    EXPECT_EQ(sent, *serialize_announce_packet(p));
    EXPECT_EQ(decode_announce_packet(sent)->nickname, "N");
    EXPECT_TRUE(logs.contains(fmt::format("[info] [vantorile_core::discovery] Announce packet too large with "
                                          "avatar (1201B), stripped to {}B",
                                          sent.size())));
  }
  {
    // Still too long without the avatar: sent anyway.
    auto p = sample_packet();
    // The name alone exceeds the limit, so dropping the avatar cannot bring the packet under it.
    // The name is not shortened.
    p.name = std::string(1300, 'n');
    p.avatar = "a";
    const auto sent = *build_announce_packet(p);
    EXPECT_GT(sent.size(), kMaxAnnounceBytes);
    EXPECT_FALSE(decode_announce_packet(sent)->avatar);
    EXPECT_EQ(decode_announce_packet(sent)->name, p.name);
  }
}

TEST(AnnouncePacket, ReadingRules) {
  // Holds the first four fields and ends in a comma, so each case only adds the rest of the
  // object.
  const std::string head = R"("v":1,"id":"d","name":"n","platform":"macos",)";
  struct Case {
    std::string in;
    std::string out;  // re-encoded packet or the error message (prefix)
  };
  // Unknown fields are skipped and a null nickname counts as absent. An array is read by position
  // and may stop after the fingerprint: six or seven elements pass, five are refused. Version 7 is
  // accepted, so decoding checks only that the number fits its type, which 256 does not. Missing
  // and duplicate fields are errors, as is text after the closing brace.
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
    // Encoding the decoded packet again shows which values were kept. Only the start is compared,
    // so an error may carry more text after the expected part. An expected packet ends in its
    // closing brace, so for packets the prefix covers the whole object.
    const std::string got = r ? *serialize_announce_packet(*r) : message(r.error());
    EXPECT_TRUE(got.starts_with(c.out)) << c.in << "\n got: " << got;
    if (!r) {
      EXPECT_EQ(r.error().kind(), CoreErrorKind::Json);
    }
  }
}

// The packet carries no address, so the device's address is the one handed in, and it is not
// parsed: "x" is accepted below. An unknown platform such as "beos" becomes Linux instead of
// failing.
TEST(AnnouncePacket, DeviceInfoTakesTheSenderAddressAndLenientPlatform) {
  auto p = sample_packet();
  p.platform = "beos";
  p.nickname = "k";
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

  // With neither a nickname nor an avatar given, both fields are removed from the payload, but the
  // name keeps the old nickname.
  auto r = decode_announce_packet(*reannounced_payload(cur, std::nullopt, std::nullopt));
  EXPECT_EQ(r->name, "Old nick");
  EXPECT_FALSE(r->nickname);
  EXPECT_FALSE(r->avatar);

  // An empty nickname is sent as a present, empty field and does not overwrite the name.
  r = decode_announce_packet(*reannounced_payload(cur, std::string(), std::string("a2")));
  EXPECT_EQ(r->name, "Old nick");
  EXPECT_EQ(r->nickname, "");
  EXPECT_EQ(r->avatar, "a2");

  // A nonempty nickname also becomes the name. The 2000-character avatar pushes the payload over
  // the size limit, so it is dropped just as in a first announcement.
  r = decode_announce_packet(*reannounced_payload(cur, std::string("New"), std::string(2000, 'z')));
  EXPECT_EQ(r->name, "New");
  EXPECT_EQ(r->nickname, "New");
  EXPECT_FALSE(r->avatar);

  // A current payload that cannot be decoded yields no new payload.
  EXPECT_FALSE(reannounced_payload("{garbage", std::string("x"), std::nullopt));
}

// ---- Interfaces and targets ----

TEST(Ipv4Addr, ParsesStrictDottedDecimal) {
  // Printing the parsed address must give back the same text, which holds only because there is a
  // single accepted spelling for each address.
  for (std::string_view good : {"0.0.0.0", "192.168.1.10", "255.255.255.255", "10.0.0.7"}) {
    auto a = Ipv4Addr::parse(good);
    ASSERT_TRUE(a) << good;
    EXPECT_EQ(a->to_string(), good);
  }
  // The whole text must be four parts from 0 to 255. Leading zeros, surrounding spaces, empty
  // parts and IPv6 are refused instead of being tolerated.
  for (std::string_view bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1.2.3.4 ", " 1.2.3.4", "a.b.c.d",
                               "1..2.3", "1.2.3.", "1234.1.1.1", "::1", "not an address"}) {
    EXPECT_FALSE(Ipv4Addr::parse(bad)) << bad;
  }
  // Loopback means any address starting with 127, not just 127.0.0.1.
  EXPECT_TRUE(ip("127.255.0.1").is_loopback());
  EXPECT_FALSE(ip("128.0.0.1").is_loopback());
}

// Case matters: "veth9" is virtual while "vEthernet (WSL)" is a usable interface. The hyphen
// belongs to its prefix, so "br-1a2b" matches and "br0" does not.
TEST(Interfaces, VirtualNamesAreCaseSensitivePrefixes) {
  for (std::string_view v : {"utun3", "wg0", "tun0", "tap1", "docker0", "br-1a2b", "veth9", "vmnet8", "vboxnet0"}) {
    EXPECT_TRUE(is_virtual_interface_name(v)) << v;
  }
  for (std::string_view n : {"eth0", "vEthernet (WSL)", "Docker0", "WG0", "br0", "enp3s0", "wlan0", ""}) {
    EXPECT_FALSE(is_virtual_interface_name(n)) << n;
  }
}

TEST(Interfaces, BroadcastTargetsAndUsableAddresses) {
  test::LogCapture logs;
  // Each entry meets a different rule: IPv6, loopback, virtual names, an ordinary name with an
  // address in the skipped 198.18 range, a missing broadcast address, and a second address that
  // shares eth0's broadcast address.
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
  // Targets follow the order of the list, with the limited broadcast address last. eth2 adds
  // nothing because it has no broadcast address, and eth0:1 adds nothing because its target is
  // already there.
  EXPECT_EQ(texts(interface_broadcast_targets(ok)),
            (std::vector<std::string>{"192.168.1.255:42424", "172.20.15.255:42424", "255.255.255.255:42424"}));
  EXPECT_TRUE(logs.contains("[debug] [vantorile_core::discovery] Skipping virtual interface: docker0 (172.17.0.1)"));
  EXPECT_TRUE(logs.contains("Skipping virtual interface: wg0 (10.8.0.2)"));
  // The name is checked for IPv6 entries too, so tun0 is reported even though its address could
  // never become a broadcast target.
  EXPECT_TRUE(logs.contains("Skipping virtual interface: tun0 (fd00::2)"));
  EXPECT_TRUE(logs.contains("Skipping virtual address: 198.18.0.5 on eth1"));
  EXPECT_TRUE(logs.contains("Using broadcast address 192.168.1.255 from interface eth0 (ip=192.168.1.10)"));
  EXPECT_EQ(logs.count("Using broadcast address 192.168.1.255"), 1u);

  // Having a broadcast address is not required here, so eth2 is listed, and eth0:1 counts as an
  // address of its own.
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
  // The address lies in eth1's subnet, but eth1 was left out of the local list, so nothing
  // matches.
  EXPECT_FALSE(in_subnet_of(ip("198.18.0.6"), locals));

  // Only one Ethernet interface: its broadcast address, then the limited broadcast address.
  const Result<std::vector<InterfaceAddress>> one = std::vector{v4("eth0", "192.168.1.10", "255.255.255.0",
                                                                   "192.168.1.255")};
  EXPECT_EQ(texts(interface_broadcast_targets(one)),
            (std::vector<std::string>{"192.168.1.255:42424", "255.255.255.255:42424"}));
  // The limited broadcast address is not repeated, and may be switched off.
  const Result<std::vector<InterfaceAddress>> limited = std::vector{v4("eth0", "10.0.0.1", "0.0.0.0", "255.255.255.255")};
  EXPECT_EQ(texts(interface_broadcast_targets(limited)), (std::vector<std::string>{"255.255.255.255:42424"}));
  // The given port replaces the default 42424.
  EXPECT_EQ(texts(interface_broadcast_targets(one, 5000, std::nullopt)),
            (std::vector<std::string>{"192.168.1.255:5000"}));
}

// When the interfaces cannot be listed, broadcasting still has the limited broadcast address to
// use, while the address lists are simply empty. An unset enumerator and one that throws both come
// back as an error result, so the exception does not reach the caller.
TEST(Interfaces, FailedEnumeration) {
  const Result<std::vector<InterfaceAddress>> failed = fail(CoreError::io(IoErrorKind::Other, "no"));
  EXPECT_EQ(texts(interface_broadcast_targets(failed)), (std::vector<std::string>{"255.255.255.255:42424"}));
  EXPECT_TRUE(usable_local_ips(failed).empty());
  EXPECT_TRUE(local_interfaces(failed).empty());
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
  EXPECT_EQ(plan.skipped, 2u);
  // Without local interfaces no peer can be in the same subnet, so nothing is sent.
  EXPECT_TRUE(unicast_targets(known, {}).targets.empty());
}

TEST(KnownPeerIps, HoldsAtMostThirty) {
  KnownPeerIps known;
  // The return value tells whether the address was new, which is why repeating one below gives
  // false.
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
  // The cases sit on both sides of each step: up to 10 known peers each tick is full, from 11 to
  // 20 every third one, and from 21 every fifth. Tick 0 is full in all of them.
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
  for (int i = 0; i < 130; ++i) {
    if (errs.on_error()) logged.push_back(errs.count());
  }
  // The first error is logged by itself, and after that the count must be a multiple of 60, so the
  // next ones are 60 and 120, not 61 and 121.
  EXPECT_EQ(logged, (std::vector<std::uint32_t>{1, 60, 120}));
  // A success resets the count, so the next error counts as a first one and is logged at once.
  errs.on_success();
  EXPECT_TRUE(errs.on_error());
  EXPECT_EQ(errs.count(), 1u);
}

// ---- The table of discovered devices ----

DeviceInfo dev(std::string id, std::string ip_text = "10.0.0.2") {
  // Nickname and avatar start unset, so tests can check what happens when they appear.
  return DeviceInfo{std::move(id), "Name", Platform::Windows, std::move(ip_text), 42425, "fp", std::nullopt,
                    std::nullopt};
}

TEST(DiscoveredTable, DatagramSightings) {
  DiscoveredMap table;
  const auto t0 = MonoClock::now();
  EXPECT_EQ(record_datagram_sighting(table, dev("a"), t0), Sighting::New);
  EXPECT_EQ(record_datagram_sighting(table, dev("a"), t0 + 1s), Sighting::Unchanged);
  // An unchanged sighting still moves last_seen forward, which keeps the device from expiring.
  EXPECT_EQ(table.at("a").last_seen, t0 + 1s);

  // Port, fingerprint and platform are not compared, but replace the stored record.
  auto d = dev("a");
  d.port = 1;
  d.fingerprint = "other";
  d.platform = Platform::Ios;
  EXPECT_EQ(record_datagram_sighting(table, d, t0 + 2s), Sighting::Unchanged);
  EXPECT_EQ(table.at("a").info, d);

  struct Change {
    const char* what;
    void (*apply)(DeviceInfo&);
  };
  // Each change is applied to the record left by the one before, so the order matters. The
  // nickname first goes from unset to empty, which already counts as a change, and then from empty
  // to "k".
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
  // Replacing the stored record must not reset the time of the first sighting.
  EXPECT_EQ(table.at("a").first_seen, t0);
}

TEST(DiscoveredTable, SessionRegistrationAlsoComparesThePort) {
  DiscoveredMap table;
  const auto t0 = MonoClock::now();
  EXPECT_EQ(record_tcp_sighting(table, dev("a"), t0), Sighting::New);
  EXPECT_EQ(record_tcp_sighting(table, dev("a"), t0), Sighting::Unchanged);
  auto d = dev("a");
  d.port = 5000;
  // Unlike a datagram sighting, a different port counts as a change here.
  EXPECT_EQ(record_tcp_sighting(table, d, t0 + 1s), Sighting::Changed);
  d.fingerprint = "new";
  // A new fingerprint alone is not reported as a change, but it is stored, as the snapshot shows.
  EXPECT_EQ(record_tcp_sighting(table, d, t0 + 1s), Sighting::Unchanged);
  EXPECT_EQ(snapshot_of(table), std::vector<DeviceInfo>{d});
  EXPECT_TRUE(snapshot_of(DiscoveredMap{}).empty());
}

TEST(DiscoveredTable, ExpiryCandidates) {
  const auto now = MonoClock::now();
  DiscoveredMap table;
  // The limit itself does not expire: at exactly 15 seconds the device stays, and one nanosecond
  // more makes it a candidate.
  record_datagram_sighting(table, dev("at_15s"), now - 15s);
  record_datagram_sighting(table, dev("at_15s_1ns"), now - 15s - 1ns);
  record_datagram_sighting(table, dev("at_15s_1ms"), now - 15001ms);
  record_datagram_sighting(table, dev("exempt"), now - 60s);
  // A last sighting later than now must count as fresh, not as a huge age.
  record_datagram_sighting(table, dev("future"), now + 30s);
  record_datagram_sighting(table, dev("fresh"), now);
  // Candidates come in order of id, neither in order of insertion nor by age: "exempt" is the
  // oldest, yet it is last in the next list.
  EXPECT_EQ(expiry_candidates(table, {"exempt"}, now), (std::vector<std::string>{"at_15s_1ms", "at_15s_1ns"}));
  EXPECT_EQ(expiry_candidates(table, {}, now), (std::vector<std::string>{"at_15s_1ms", "at_15s_1ns", "exempt"}));
  // A longer timeout replaces the default, and the oldest entry is only 60 seconds old.
  EXPECT_EQ(expiry_candidates(table, {}, now, 100s), std::vector<std::string>{});
}

// ---- Local device record ----

TEST(LocalDeviceRecord, ProfileUpdate) {
  LocalDeviceRecord rec(DeviceInfo{"me", "Host", Platform::Linux, "", 42425, "fp", "Old", "av"});
  // An empty nickname is stored as no nickname and leaves the name alone.
  rec.update_announced_profile(std::string(), std::nullopt);
  EXPECT_EQ(rec.get().name, "Host");
  EXPECT_FALSE(rec.get().nickname);
  EXPECT_FALSE(rec.get().avatar);

  // A nonempty nickname also becomes the name, while an empty avatar text is stored as no avatar.
  rec.update_announced_profile(std::string("Nick"), std::string(""));
  EXPECT_EQ(rec.get().name, "Nick");
  EXPECT_EQ(rec.get().nickname, "Nick");
  EXPECT_FALSE(rec.get().avatar);

  rec.update_announced_profile(std::nullopt, std::string("pic"));
  EXPECT_EQ(rec.get().name, "Nick");  // a cleared nickname leaves the name as it was
  EXPECT_FALSE(rec.get().nickname);
  EXPECT_EQ(rec.get().avatar, "pic");
}

}  // namespace
}  // namespace vantorile::core
