#include "core/identity/identity.hpp"

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core/base/base64.hpp"
#include "core/db/database.hpp"
#include "core/identity/deterministic_ecdsa.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/message_rows.hpp"
#include "tests/support/tls_pair.hpp"

namespace vantorile::core {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using test::ScratchFolder;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// A machine-id query that counts how often it runs.
struct FakeMachine {
  std::optional<std::string> answer;
  int calls = 0;
  MachineIdQuery query() {
    return [this] {
      ++calls;
      return answer;
    };
  }
};

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", d[i]);
  return out;
}

class IdentityFiles : public ::testing::Test {
 protected:
  ScratchFolder data;
  fs::path dir() const { return data.path() / "identity"; }
  FakeMachine machine{std::string("3F2504E0-4F89-11D3-9A0C-0305E82C3301  \r")};

  DeviceIdentity load() {
    auto id = load_or_create_identity(data.path(), "desk", std::nullopt, machine.query());
    EXPECT_TRUE(id) << id.error().display();
    return id ? *id : DeviceIdentity{};
  }
};

TEST_F(IdentityFiles, CreatedOnceThenReloadedUnchanged) {
  const auto first = load();
  EXPECT_EQ(machine.calls, 1);
  EXPECT_EQ(first.device_id, "device_3f2504e04f8911d39a0c0305e82c3301");
  EXPECT_EQ(first.device_name, "desk");
  EXPECT_EQ(names_in(dir()), (std::set<std::string>{"cert.pem", "key.pem", "device_id"}));
  EXPECT_EQ(read_file(dir() / "device_id"), first.device_id);

  const auto second = load();
  EXPECT_EQ(machine.calls, 1) << "a complete identity is only read";
  EXPECT_EQ(second.device_id, first.device_id);
  EXPECT_EQ(second.fingerprint, first.fingerprint);
  EXPECT_EQ(second.cert_der, first.cert_der);
  EXPECT_EQ(second.key_der, first.key_der);
  EXPECT_EQ(derive_payload_key(second), derive_payload_key(first));
  EXPECT_NE(second.instance_id, first.instance_id);
  EXPECT_EQ(second.fingerprint, sha256_hex(*decode_pem(read_file(dir() / "cert.pem"))));
  EXPECT_EQ(second.fingerprint.size(), 64u);
}

TEST_F(IdentityFiles, PemIsWrittenIn64CharacterLinesEndedByCrLf) {
  const auto id = load();
  for (const auto& [file, label, der] :
       {std::tuple{"cert.pem", "CERTIFICATE", id.cert_der}, std::tuple{"key.pem", "PRIVATE KEY", id.key_der}}) {
    const std::string text = read_file(dir() / file);
    ASSERT_TRUE(text.ends_with("\r\n")) << file;
    std::vector<std::string> lines;
    for (std::size_t pos = 0; pos < text.size();) {
      const auto crlf = text.find("\r\n", pos);
      ASSERT_NE(crlf, std::string::npos);
      lines.push_back(text.substr(pos, crlf - pos));
      pos = crlf + 2;
    }
    for (const auto& l : lines) EXPECT_EQ(l.find_first_of("\r\n"), std::string::npos) << "bare line end in " << file;
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front(), fmt::format("-----BEGIN {}-----", label));
    EXPECT_EQ(lines.back(), fmt::format("-----END {}-----", label));
    std::string body;
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
      if (i + 2 < lines.size()) {
        EXPECT_EQ(lines[i].size(), 64u) << file << " line " << i;
      }
      EXPECT_LE(lines[i].size(), 64u);
      body += lines[i];
    }
    EXPECT_EQ(body, base64_encode(der)) << file;
  }
}

TEST_F(IdentityFiles, FolderIsOwnerOnlyAndFilesAreBornPrivate) {
  const mode_t old = ::umask(0);  // the modes must not depend on a permissive umask
  load();
  ::umask(old);
  EXPECT_EQ(mode_of(dir()), 0700u);
  for (const char* f : {"cert.pem", "key.pem", "device_id"}) EXPECT_EQ(mode_of(dir() / f), 0600u) << f;
}

TEST_F(IdentityFiles, AnExistingOpenFolderIsTightened) {
  fs::create_directories(dir());
  ::chmod(dir().c_str(), 0755);
  load();
  EXPECT_EQ(mode_of(dir()), 0700u);
}

TEST_F(IdentityFiles, KeyMadeReadableByOthersIsRestrictedOnLoad) {
  load();
  ::chmod((dir() / "key.pem").c_str(), 0644);
  load();
  EXPECT_EQ(mode_of(dir() / "key.pem"), 0600u);
}

TEST_F(IdentityFiles, LostDeviceIdKeepsCertificateAndKey) {
  const auto first = load();
  fs::remove(dir() / "device_id");
  machine.answer = std::nullopt;  // even a changed machine answer does not change the id

  const auto second = load();
  EXPECT_EQ(second.fingerprint, first.fingerprint);
  EXPECT_EQ(second.key_der, first.key_der);
  EXPECT_EQ(derive_payload_key(second), derive_payload_key(first));
  EXPECT_EQ(second.device_id, first.device_id) << "recovered from the certificate's name";
  EXPECT_EQ(read_file(dir() / "device_id"), first.device_id);
  EXPECT_EQ(mode_of(dir() / "device_id"), 0600u);
  EXPECT_EQ(names_in(dir()), (std::set<std::string>{"cert.pem", "key.pem", "device_id"}));
}

std::size_t backups_in(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& name : names_in(dir)) n += name.find(".bak-") != std::string::npos;
  return n;
}

// With the key intact a lost or unusable certificate is made again from it: the fingerprint peers
// pinned and the payload key stay, so the stored history still reads.
TEST_F(IdentityFiles, LostOrUnusableCertificateIsRebuiltFromTheKey) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    std::size_t backups;  // the unusable certificate is kept aside
  };
  const std::vector<Case> cases = {
      {"deleted", [](const fs::path& p) { fs::remove(p); }, 0},
      {"no PEM", [](const fs::path& p) { write_file(p, "not a certificate"); }, 1},
      {"PEM of no certificate",
       [](const fs::path& p) {
         const std::uint8_t junk[] = {1, 2, 3, 4, 5, 6};
         write_file(p, encode_pem("CERTIFICATE", junk));
       },
       1},
      {"unreadable",
       [](const fs::path& p) {
         fs::remove(p);
         fs::create_directory(p);
       },
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data.path());
    const auto first = load();
    const std::string id_file = read_file(dir() / "device_id");
    const fs::path db_path = data.path() / "vantorile.db";
    {
      auto db = Database::open(db_path, derive_payload_key(first));
      ASSERT_TRUE(db);
      ASSERT_TRUE(db->insert_message(test::new_message(
          {"m1", "s1", "text", R"({"text":"kept"})", "sent", "2024-01-01T00:00:00+00:00", "outgoing"})));
    }
    c.damage(dir() / "cert.pem");

    LogCapture logs;
    IdentityOrigin origin{};
    auto second = load_or_create_identity(data.path(), "desk", std::nullopt, machine.query(), &origin);
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_EQ(origin, IdentityOrigin::CertificateRebuilt);
    EXPECT_EQ(second->fingerprint, first.fingerprint);
    EXPECT_EQ(second->cert_der, first.cert_der);
    EXPECT_EQ(second->key_der, first.key_der);
    EXPECT_EQ(second->device_id, first.device_id);
    EXPECT_EQ(*decode_pem(read_file(dir() / "cert.pem")), first.cert_der);
    EXPECT_EQ(read_file(dir() / "device_id"), id_file);
    EXPECT_EQ(mode_of(dir() / "cert.pem"), 0600u);
    EXPECT_EQ(backups_in(dir()), c.backups);
    EXPECT_TRUE(logs.contains("[warning] [vantorile_core::identity] Identity certificate ")) << logs.lines().size();

    auto db = Database::open(db_path, derive_payload_key(*second));
    ASSERT_TRUE(db);
    auto page = db->list_messages("s1", 10, 0);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->size(), 1u);
    EXPECT_EQ((*page)[0].payload, R"({"text":"kept"})");
  }
}

// Only a lost key makes a new identity; the caller learns of it and the old files stay aside.
TEST_F(IdentityFiles, LostKeyMakesANewIdentitySaysSoAndMovesTheOldFilesAside) {
  const auto first = load();
  std::map<std::string, std::string> before;
  for (const char* f : {"cert.pem", "key.pem", "device_id"}) before[f] = read_file(dir() / f);
  ::chmod((dir() / "cert.pem").c_str(), 0400);
  fs::remove(dir() / "key.pem");

  LogCapture logs;
  IdentityOrigin origin{};
  auto second = load_or_create_identity(data.path(), "desk", std::nullopt, machine.query(), &origin);
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(origin, IdentityOrigin::Replaced);
  EXPECT_NE(second->fingerprint, first.fingerprint);
  EXPECT_NE(second->key_der, first.key_der);
  EXPECT_EQ(second->device_id, first.device_id) << "same machine answer";
  EXPECT_EQ(*decode_pem(read_file(dir() / "key.pem")), second->key_der);
  EXPECT_EQ(*decode_pem(read_file(dir() / "cert.pem")), second->cert_der);
  EXPECT_TRUE(logs.contains("[warning] [vantorile_core::identity] Identity key "));

  // Every old file that was still there now lives under a backup name, untouched.
  std::size_t backups = 0;
  for (const auto& name : names_in(dir())) {
    const auto at = name.find(".bak-");
    if (at == std::string::npos) continue;
    ++backups;
    const std::string original = name.substr(0, at);
    EXPECT_NE(original, "key.pem");
    EXPECT_EQ(read_file(dir() / name), before[original]) << name;
  }
  EXPECT_EQ(backups, 2u);
  EXPECT_EQ(mode_of(dir() / "key.pem"), 0600u);

  // A first start is no replacement.
  fs::remove_all(data.path());
  ASSERT_TRUE(load_or_create_identity(data.path(), "desk", std::nullopt, machine.query(), &origin));
  EXPECT_EQ(origin, IdentityOrigin::Created);
}

TEST_F(IdentityFiles, LostDeviceIdWithUnreadableCertificateRebuildsBothFromTheKey) {
  const auto first = load();
  fs::remove(dir() / "device_id");
  write_file(dir() / "cert.pem", "not a certificate");
  const auto second = load();
  EXPECT_EQ(second.fingerprint, first.fingerprint) << "the id comes from the same machine answer";
  EXPECT_EQ(read_file(dir() / "device_id"), first.device_id);
  EXPECT_EQ(backups_in(dir()), 1u);
}

TEST(DeterministicEcdsa, MatchesTheP256Sha256SampleVector) {
  // The P-256 / SHA-256 example for the message "sample" with its published k, r and s.
  auto bytes = [](std::string_view hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < hex.size(); i += 2)
      out.push_back(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
  };
  const auto x = bytes("C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721");
  std::array<std::uint8_t, 32> digest{};
  unsigned int n = 0;
  EVP_Digest("sample", 6, digest.data(), &n, EVP_sha256(), nullptr);
  auto der = ecdsa_p256_sign_deterministic(std::span<const std::uint8_t, 32>(x.data(), 32), digest);
  ASSERT_TRUE(der) << der.error().display();
  const unsigned char* p = der->data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der->size()));
  ASSERT_NE(sig, nullptr);
  char* r = BN_bn2hex(ECDSA_SIG_get0_r(sig));
  char* s = BN_bn2hex(ECDSA_SIG_get0_s(sig));
  EXPECT_STREQ(r, "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716");
  EXPECT_STREQ(s, "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8");
  OPENSSL_free(r);
  OPENSSL_free(s);
  ECDSA_SIG_free(sig);
}

TEST_F(IdentityFiles, UndecodablePemWithAllFilesPresentIsAnErrorAndWritesNothing) {
  load();
  write_file(dir() / "key.pem", "-----BEGIN PRIVATE KEY-----\r\n!!!!\r\n-----END PRIVATE KEY-----\r\n");
  const auto before = names_in(dir());
  auto id = load_or_create_identity(data.path(), "desk", std::nullopt, machine.query());
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().is(CoreErrorKind::TlsHandshakeFailed)) << id.error().display();
  EXPECT_EQ(names_in(dir()), before);
}

TEST_F(IdentityFiles, InvalidUtf8IsAnIoError) {
  load();
  write_file(dir() / "device_id", "device_\xff");
  auto id = load_or_create_identity(data.path(), "desk", std::nullopt, machine.query());
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().is(CoreErrorKind::Io)) << id.error().display();
}

TEST_F(IdentityFiles, ReadsLenientlyWhatOthersWrote) {
  const auto first = load();
  // LF line ends and another label still load; the id is trimmed at both ends.
  std::string cert = read_file(dir() / "cert.pem");
  std::erase(cert, '\r');
  const auto at = cert.find("CERTIFICATE");
  cert.replace(at, 11, "TRUSTED CERTIFICATE");
  write_file(dir() / "cert.pem", "some text before\n" + cert);
  write_file(dir() / "device_id", "  device_abc\n");
  auto second = load();
  EXPECT_EQ(second.device_id, "device_abc");
  EXPECT_EQ(second.fingerprint, first.fingerprint);

  write_file(dir() / "device_id", "");
  EXPECT_EQ(load().device_id, "");
}

TEST(Identity, NewCertificateHasTheFixedParameters) {
  auto id = create_identity("Büro-PC", [] { return std::optional<std::string>("abc-DEF"); });
  ASSERT_TRUE(id) << id.error().display();
  EXPECT_EQ(id->device_id, "device_abcdef");

  const unsigned char* p = id->cert_der.data();
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(id->cert_der.size())),
                                                   &X509_free);
  ASSERT_TRUE(cert);
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())), 0);

  const X509_NAME* subject = X509_get_subject_name(cert.get());
  ASSERT_EQ(X509_NAME_entry_count(subject), 1);
  const X509_NAME_ENTRY* cn = X509_NAME_get_entry(subject, 0);
  EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(cn)), NID_commonName);
  const ASN1_STRING* cn_value = X509_NAME_ENTRY_get_data(cn);
  EXPECT_EQ(ASN1_STRING_type(cn_value), V_ASN1_UTF8STRING);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(cn_value)), ASN1_STRING_length(cn_value)),
            "Büro-PC");

  auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
  ASSERT_TRUE(sans);
  ASSERT_EQ(sk_GENERAL_NAME_num(sans), 1);
  int type = 0;
  const auto* dns = static_cast<const ASN1_STRING*>(GENERAL_NAME_get0_value(sk_GENERAL_NAME_value(sans, 0), &type));
  EXPECT_EQ(type, GEN_DNS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)), ASN1_STRING_length(dns)),
            "device_abcdef");
  GENERAL_NAMES_free(sans);

  ASN1_TIME* before = ASN1_TIME_new();
  ASN1_TIME* after = ASN1_TIME_new();
  ASN1_TIME_set_string_X509(before, "19750101000000Z");
  ASN1_TIME_set_string_X509(after, "40960101000000Z");
  EXPECT_EQ(ASN1_TIME_compare(X509_get0_notBefore(cert.get()), before), 0);
  EXPECT_EQ(ASN1_TIME_compare(X509_get0_notAfter(cert.get()), after), 0);
  ASN1_TIME_free(before);
  ASN1_TIME_free(after);

  EVP_PKEY* pub = X509_get0_pubkey(cert.get());
  ASSERT_TRUE(pub);
  char group[64] = {};
  std::size_t group_len = 0;
  EXPECT_TRUE(EVP_PKEY_get_group_name(pub, group, sizeof group, &group_len));
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_verify(cert.get(), pub), 1) << "self-signed with its own key";

  p = id->key_der.data();
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> p8(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(id->key_der.size())), &PKCS8_PRIV_KEY_INFO_free);
  ASSERT_TRUE(p8) << "key is PKCS#8";
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKCS82PKEY(p8.get()), &EVP_PKEY_free);
  EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
}

TEST(Identity, DeviceIdRule) {
  EXPECT_EQ(device_id_from_machine_id(std::string("  3F2504E0-4F89-11D3-9A0C-0305E82C3301 \r\r")),
            "device_3f2504e04f8911d39a0c0305e82c3301");
  for (const std::optional<std::string>& none : {std::optional<std::string>(), std::optional<std::string>(" \r\n")}) {
    const auto id = device_id_from_machine_id(none);
    ASSERT_EQ(id.size(), 7u + 36u) << id;
    EXPECT_TRUE(id.starts_with("device_"));
    EXPECT_EQ(std::count(id.begin(), id.end(), '-'), 4);
    EXPECT_TRUE(Uuid::parse(id.substr(7))) << id;
  }
  EXPECT_NE(device_id_from_machine_id(std::nullopt), device_id_from_machine_id(std::nullopt));
}

TEST(Identity, NonAsciiDeviceIdCannotBeACertificateName) {
  auto id = create_identity("desk", [] { return std::optional<std::string>("é"); });
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().is(CoreErrorKind::TlsHandshakeFailed));
}

TEST(Identity, PayloadKeyIsSha256OfKeyThenLabel) {
  auto a = create_identity("a");
  auto b = create_identity("b");
  ASSERT_TRUE(a && b);
  std::vector<std::uint8_t> input = a->key_der;
  input.insert(input.end(), kPayloadKeyLabel.begin(), kPayloadKeyLabel.end());
  const auto key = derive_payload_key(*a);
  std::string hex;
  for (auto byte : key) hex += fmt::format("{:02x}", byte);
  EXPECT_EQ(hex, sha256_hex(input));
  EXPECT_NE(derive_payload_key(*b), key);
  for (char c : kPayloadKeyLabel) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
}

TEST(Identity, PresetIsUsedAsGivenAndTouchesNoFile) {
  auto preset = make_identity_preset("second", " device_second ");
  ASSERT_TRUE(preset) << preset.error().display();
  ScratchFolder root;
  const fs::path data_dir = root.path() / "not-there";
  FakeMachine machine;
  auto id = load_or_create_identity(data_dir, "second instance", *preset, machine.query());
  ASSERT_TRUE(id) << id.error().display();
  EXPECT_EQ(id->device_id, " device_second ");
  EXPECT_EQ(id->device_name, "second instance");
  EXPECT_EQ(id->cert_der, *decode_pem(preset->cert_pem));
  EXPECT_EQ(id->key_der, *decode_pem(preset->key_pem));
  EXPECT_EQ(id->fingerprint, sha256_hex(id->cert_der));
  EXPECT_FALSE(fs::exists(data_dir));
  EXPECT_EQ(machine.calls, 0);

  auto bad = *preset;
  bad.key_pem = "no pem here";
  auto refused = load_or_create_identity(data_dir, "x", bad);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(CoreErrorKind::TlsHandshakeFailed));
}

TEST(Identity, DecodePemRefusesWhatHoldsNoBlock) {
  for (const std::string_view text :
       {"", "hello", "-----BEGIN CERTIFICATE-----\nAAAA\n", "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n",
        "-----BEGIN CERTIFICATE-----\nAA=A\n-----END CERTIFICATE-----\n",
        "x-----BEGIN X-----\nAAAA\n-----END X-----\n"}) {
    auto r = decode_pem(text);
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(r.error().is(CoreErrorKind::TlsHandshakeFailed));
  }
  auto first = decode_pem("-----BEGIN A-----\r\nAAEC\r\n-----END A-----\r\n-----BEGIN B-----\nAwQF\n-----END B-----\n");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (std::vector<std::uint8_t>{0, 1, 2}));
}

}  // namespace
}  // namespace vantorile::core
