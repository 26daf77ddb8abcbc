/*
 * Gives the device a lasting identity: a P-256 key, a self-signed certificate made from it and a
 * device id, kept as three files in one folder. Loading turns on the key file. Without it a new
 * identity is made and leftovers are renamed aside; with it, an unusable certificate or a missing
 * id file is worked out again and written back. This works because the certificate contains
 * nothing random or taken from the clock. A preset skips the folder altogether.
 */
#include "core/identity/identity.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core/base/base64.hpp"
#include "core/base/log.hpp"
#include "core/base/openssl_error.hpp"
#include "core/base/utf8.hpp"
#include "core/files/private_files.hpp"
#include "core/identity/deterministic_ecdsa.hpp"
#include "core/identity/openssl_free.hpp"

namespace vantorile::core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCertLabel = "CERTIFICATE";
constexpr std::string_view kKeyLabel = "PRIVATE KEY";
// The validity is part of the signed body, so it is fixed and not taken from the clock: a moving
// date would give a rebuilt certificate another fingerprint.
constexpr const char* kNotBefore = "19750101000000Z";
constexpr const char* kNotAfter = "40960101000000Z";

using PkeyPtr = std::unique_ptr<EVP_PKEY, OpensslFree<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, OpensslFree<X509_free>>;
using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, OpensslFree<PKCS8_PRIV_KEY_INFO_free>>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, OpensslFree<GENERAL_NAMES_free>>;

// Appends the text OpenSSL has for the failure. The functions that start a chain of OpenSSL calls
// clear the error queue first, so an older, unrelated error does not end up in the message.
CoreError cert_error(std::string_view what) {
  return CoreError::tls_handshake_failed(fmt::format("{}: {}", what, openssl_error_text("unknown error")));
}

// The result is a view into s and lives no longer than the text behind it. A text of white space
// alone gives an empty view.
std::string_view trim_white_space(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Encodes in two passes: the first call with a null target only returns the length, the second
// writes. An encoder moves the pointer it is given past the output, so it gets the copy p. An
// empty result stands for failure.
template <typename I2d, typename T>
std::vector<std::uint8_t> to_der(I2d i2d, const T* value) {
  const int n = i2d(value, nullptr);
  if (n <= 0) return {};
  std::vector<std::uint8_t> out(static_cast<std::size_t>(n));
  unsigned char* p = out.data();
  i2d(value, &p);
  return out;
}

struct CertAndKey {
  std::vector<std::uint8_t> cert_der;
  std::vector<std::uint8_t> key_der;
};

// Lengths below 128 take one byte. Longer ones take a byte with the top bit set and the number of
// length bytes, then the length itself, highest byte first: 300 is 0x012C and becomes 82 01 2C.
// DER wants the shortest form, which the loop gives by stopping once n is 0.
void der_length(std::vector<std::uint8_t>& out, std::size_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
    return;
  }
  std::vector<std::uint8_t> bytes;
  for (; n > 0; n >>= 8) bytes.insert(bytes.begin(), static_cast<std::uint8_t>(n & 0xFF));
  out.push_back(static_cast<std::uint8_t>(0x80 | bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Wraps content as tag, length and value. The content is copied, so the results can be nested from
// the inside out, as assemble_certificate does.
std::vector<std::uint8_t> der_tlv(std::uint8_t tag, std::span<const std::uint8_t> content) {
  std::vector<std::uint8_t> out{tag};
  der_length(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// AlgorithmIdentifier of ecdsa-with-SHA256 (1.2.840.10045.4.3.2), parameters absent.
constexpr std::array<std::uint8_t, 12> kEcdsaSha256AlgId = {0x30, 0x0A, 0x06, 0x08, 0x2A, 0x86,
                                                            0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02};

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 32> d{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), d.data(), &len, EVP_sha256(), nullptr);
  return d;
}

// Serial number from the public key, the fixed validity.
VoidResult set_serial_and_validity(X509* cert, EVP_PKEY* key) {
  const std::vector<std::uint8_t> pub = to_der(i2d_PUBKEY, key);
  if (pub.empty()) return fail(cert_error("public key"));
  // The first 16 of the 32 hash bytes become the serial number. A first byte of 0xF2 turns into
  // 0x72 and then 0x73, so the number keeps its full 16 bytes and needs no sign byte in front.
  // Hashing the public key makes the serial the same at each rebuild.
  auto serial = sha256(pub);
  serial[0] &= 0x7F;  // positive
  serial[0] |= 0x01;  // and no leading zero byte
  std::unique_ptr<BIGNUM, OpensslFree<BN_free>> bn(BN_bin2bn(serial.data(), 16, nullptr));
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert))) return fail(cert_error("serial number"));
  // ASN1_TIME_set_string_X509 also picks the time type that the X.509 profile prescribes for the
  // year, so both strings can be given in the long form.
  if (ASN1_TIME_set_string_X509(X509_getm_notBefore(cert), kNotBefore) != 1 ||
      ASN1_TIME_set_string_X509(X509_getm_notAfter(cert), kNotAfter) != 1) {
    return fail(cert_error("validity"));
  }
  return {};
}

// CN = device name as subject and issuer; one DNS SAN = device id.
VoidResult set_names(X509* cert, std::string_view device_name, std::string_view device_id) {
  // This pointer belongs to the certificate, so adding the entry edits the subject in place and
  // nothing is freed here. The issuer is set as a copy of the name, so it has to follow the common
  // name entry.
  X509_NAME* name = X509_get_subject_name(cert);
  if (X509_NAME_add_entry_by_NID(name, NID_commonName, V_ASN1_UTF8STRING,
                                 reinterpret_cast<const unsigned char*>(device_name.data()),
                                 static_cast<int>(device_name.size()), -1, 0) != 1 ||
      X509_set_issuer_name(cert, name) != 1) {
    return fail(cert_error("subject"));
  }

  GeneralNamesPtr sans(sk_GENERAL_NAME_new_null());
  // Until they are handed over, dns and ia5 are raw pointers that the error paths must free; the
  // free functions accept null, so one path serves whichever allocation failed.
  GENERAL_NAME* dns = GENERAL_NAME_new();
  ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
  if (!sans || !dns || !ia5 || ASN1_STRING_set(ia5, device_id.data(), static_cast<int>(device_id.size())) != 1) {
    GENERAL_NAME_free(dns);
    ASN1_IA5STRING_free(ia5);
    return fail(cert_error("subject alternative name"));
  }
  // Ownership passes on in steps: from here ia5 belongs to dns, and after a successful push dns
  // belongs to sans. A failed push therefore frees dns alone, which takes ia5 with it.
  GENERAL_NAME_set0_value(dns, GEN_DNS, ia5);
  if (sk_GENERAL_NAME_push(sans.get(), dns) <= 0) {
    GENERAL_NAME_free(dns);
    return fail(cert_error("subject alternative name"));
  }
  // The names are encoded into the extension, so the certificate does not refer to sans
  // afterwards. The 0 marks the extension as not critical.
  if (X509_add1_ext_i2d(cert, NID_subject_alt_name, sans.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return fail(cert_error("subject alternative name"));
  }
  return {};
}

// The to-be-signed body with the key and the signature algorithm in it. Signing fills in the
// body's signature algorithm; the signature itself is made again with a deterministic nonce.
Result<std::vector<std::uint8_t>> signed_body(X509* cert, EVP_PKEY* key) {
  // The public key is part of the signed body and must be in place before the body is encoded.
  if (X509_set_pubkey(cert, key) != 1) return fail(cert_error("public key"));
  if (X509_sign(cert, key, EVP_sha256()) <= 0) return fail(cert_error("self-signing failed"));
  // The re-encoding call builds the body from the current fields instead of returning cached
  // bytes. As in to_der, the first call only measures.
  const int tbs_len = i2d_re_X509_tbs(cert, nullptr);
  if (tbs_len <= 0) return fail(cert_error("encoding failed"));
  std::vector<std::uint8_t> tbs(static_cast<std::size_t>(tbs_len));
  unsigned char* tbs_out = tbs.data();
  i2d_re_X509_tbs(cert, &tbs_out);
  return tbs;
}

Result<std::vector<std::uint8_t>> deterministic_signature(EVP_PKEY* key, std::span<const std::uint8_t> tbs) {
  BIGNUM* priv = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &priv) != 1) return fail(cert_error("private key"));
  // Frees the private number with BN_clear_free, which wipes its memory, on each way out.
  std::unique_ptr<BIGNUM, OpensslFree<BN_clear_free>> priv_owner(priv);
  std::array<std::uint8_t, 32> scalar{};
  // A scalar with leading zero bytes is shorter than 32 bytes as a number; the padding restores
  // the fixed width the signer takes.
  if (BN_bn2binpad(priv, scalar.data(), 32) != 32) return fail(cert_error("private key"));
  const auto digest = sha256(tbs);
  auto sig = ecdsa_p256_sign_deterministic(scalar, digest);
  // The copy on the stack is wiped once the signature is made, whether or not signing succeeded.
  OPENSSL_cleanse(scalar.data(), scalar.size());
  return sig;
}

// SEQUENCE { body, AlgorithmIdentifier, BIT STRING signature }.
std::vector<std::uint8_t> assemble_certificate(std::vector<std::uint8_t> body, std::span<const std::uint8_t> sig) {
  // A BIT STRING starts with the number of unused bits in its last byte. The signature is made of
  // whole bytes, so that number is 0.
  std::vector<std::uint8_t> bits{0x00};
  bits.insert(bits.end(), sig.begin(), sig.end());
  // The outer algorithm identifier must equal the one inside the signed body, which X509_sign set
  // for ECDSA with SHA-256. Changing the digest there means changing this constant too.
  body.insert(body.end(), kEcdsaSha256AlgId.begin(), kEcdsaSha256AlgId.end());
  const auto bit_string = der_tlv(0x03, bits);
  body.insert(body.end(), bit_string.begin(), bit_string.end());
  return der_tlv(0x30, body);
}

// The self-signed ECDSA P-256 certificate of a key: CN = device name (UTF8String), one DNS SAN =
// device id. Every byte follows from the key, the name and the id (the serial number is taken
// from the public key, the signature is deterministic), so the same three make the same
// certificate and the same fingerprint again.
Result<std::vector<std::uint8_t>> certificate_for_key(EVP_PKEY* key, std::string_view device_name,
                                                      std::string_view device_id) {
  ERR_clear_error();
  // A DNS name in this extension is an IA5String, which holds ASCII only. The cast matters because
  // char may be signed, and then a byte such as 0xC3 would compare as negative.
  for (const char c : device_id) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      return fail(CoreError::tls_handshake_failed(
          fmt::format("invalid subject alternative name: device id {} is not ASCII", device_id)));
    }
  }
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return fail(cert_error("certificate setup failed"));
  if (auto r = set_serial_and_validity(cert.get(), key); !r) return fail(r.error());
  if (auto r = set_names(cert.get(), device_name, device_id); !r) return fail(r.error());
  auto tbs = signed_body(cert.get(), key);
  if (!tbs) return fail(tbs.error());
  // The signature covers exactly the bytes in tbs, and the same bytes go into the certificate.
  // Encoding the body again in between could break the match.
  auto sig = deterministic_signature(key, *tbs);
  if (!sig) return fail(sig.error());
  std::vector<std::uint8_t> der = assemble_certificate(std::move(*tbs), *sig);

  // What we assembled must read back as a certificate its own key verifies.
  const unsigned char* p = der.data();
  X509Ptr check(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!check || X509_verify(check.get(), key) != 1) return fail(cert_error("self-signed certificate does not verify"));
  return der;
}

Result<CertAndKey> make_self_signed(std::string_view device_name, std::string_view device_id) {
  ERR_clear_error();
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return fail(cert_error("key generation failed"));
  CertAndKey out;
  auto cert = certificate_for_key(key.get(), device_name, device_id);
  if (!cert) return fail(cert.error());
  out.cert_der = std::move(*cert);
  // The key is exported as PKCS#8, the form key_from_der reads back. This DER is also the input of
  // derive_payload_key, so another encoding of the same key would give another payload key.
  Pkcs8Ptr p8(EVP_PKEY2PKCS8(key.get()));
  if (p8) out.key_der = to_der(i2d_PKCS8_PRIV_KEY_INFO, p8.get());
  if (out.key_der.empty()) return fail(cert_error("encoding failed"));
  return out;
}

// The key of a PKCS#8 DER, when it is a P-256 key (the only kind this program makes).
Result<PkeyPtr> key_from_der(std::span<const std::uint8_t> key_der) {
  ERR_clear_error();
  const unsigned char* p = key_der.data();
  Pkcs8Ptr p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(key_der.size())));
  if (!p8) return fail(cert_error("key.pem holds no PKCS#8 private key"));
  PkeyPtr key(EVP_PKCS82PKEY(p8.get()));
  if (!key) return fail(cert_error("key.pem holds no usable private key"));
  char group[64] = {};
  std::size_t len = 0;
  // OpenSSL reports the curve as prime256v1 even though the key was generated under the name
  // P-256. Other curves have to be refused, because the deterministic signer works on this one
  // alone.
  if (!EVP_PKEY_is_a(key.get(), "EC") ||
      EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1 ||
      std::string_view(group, len) != "prime256v1") {
    return fail(CoreError::tls_handshake_failed("key.pem holds a key that is not ECDSA P-256"));
  }
  return key;
}

// The first DNS name of the certificate's subject alternative names, when it has one.
std::optional<std::string> san_dns_name(std::span<const std::uint8_t> cert_der) {
  const unsigned char* p = cert_der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(cert_der.size())));
  // A certificate that does not parse is an ordinary answer here, so its error is not left in the
  // queue for a later message to pick up.
  ERR_clear_error();
  if (!cert) return std::nullopt;
  GeneralNamesPtr sans(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr)));
  if (!sans) return std::nullopt;
  for (int i = 0; i < sk_GENERAL_NAME_num(sans.get()); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(sans.get(), i);
    int type = 0;
    const auto* value = static_cast<const ASN1_STRING*>(GENERAL_NAME_get0_value(gn, &type));
    if (type != GEN_DNS || !value) continue;
    // ASN.1 strings carry a length and need not end in a zero byte, so the text is built from
    // pointer and length.
    std::string text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                     static_cast<std::size_t>(ASN1_STRING_length(value)));
    if (!text.empty()) return text;
  }
  return std::nullopt;
}

CoreError io_error_at(int err, std::string_view op, const fs::path& path) {
  return CoreError(
      IoError::from_code(std::error_code(err, std::generic_category()), fmt::format("{} {}", op, path.string())));
}

bool path_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The whole file as UTF-8 text.
Result<std::string> read_text_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(io_error_at(errno, "open", path));
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before the close, which may overwrite errno.
      const int err = errno;
      ::close(fd);
      return fail(io_error_at(err, "read", path));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Checked on the complete text, since a multi-byte character can straddle two reads of the
  // 4096-byte buffer.
  if (!is_valid_utf8(text)) {
    return fail(CoreError(
        IoError{IoErrorKind::InvalidData, fmt::format("read {}: stream did not contain valid UTF-8", path.string())}));
  }
  return text;
}

// Writes a new file readable by its owner only, from its first byte on.
VoidResult write_private_file(const fs::path& path, std::string_view bytes) {
  // O_EXCL refuses a name that already exists, so no other file's content or mode is taken over.
  // The mode is given at creation, because setting it afterwards would leave a moment in which
  // others could open the file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(io_error_at(errno, "create", path));
  ::fchmod(fd, 0600);  // whatever the umask left
  std::size_t done = 0;
  // A write may take only part of the bytes, so the loop goes on from done.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(io_error_at(err, "write", path));
    }
    done += static_cast<std::size_t>(n);
  }
  // The content has to reach the disk before replace_files renames the file. Otherwise a crash
  // could leave the final name on an empty or partial file.
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(io_error_at(err, "fsync", path));
  }
  // Some file systems report a failed write only at close, so this result counts as well.
  if (::close(fd) != 0) return fail(io_error_at(errno, "close", path));
  return {};
}

// Renames are recorded in the folder, so it is the folder that must be flushed for them to last.
// This is best effort: the files are already in place, and a failure here is not reported.
void sync_folder(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// A name beside the file that does not exist yet: "<name>.bak-<unix ms>[-n]".
fs::path backup_name(const fs::path& path) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const std::string base = fmt::format("{}.bak-{}", path.filename().string(), ms);
  fs::path candidate = path.parent_path() / base;
  struct stat st {};
  // lstat also sees a dangling symbolic link, so such a name counts as taken. If the name with the
  // time exists, -1, -2 and so on are tried until one is free.
  for (int n = 1; ::lstat(candidate.c_str(), &st) == 0; ++n) {
    candidate = path.parent_path() / fmt::format("{}-{}", base, n);
  }
  return candidate;
}

struct PendingFile {
  fs::path target;
  std::string bytes;
  // Empty while there is no temporary file to clean up: before it is written and again after it
  // has taken its final name.
  fs::path temp;
};

// Replaces the files as a set: every new content goes to a temporary name first, every old
// file is then renamed aside, and only then do the new files take their names. A crash part way
// leaves files missing (which makes the next load start afresh), never a new certificate beside
// an old key.
VoidResult replace_files(const fs::path& dir, std::vector<PendingFile>& files) {
  // Runs on the error paths and skips entries without a temporary file, so it can be called at any
  // stage.
  auto remove_temps = [&] {
    for (auto& f : files) {
      if (!f.temp.empty()) ::unlink(f.temp.c_str());
    }
  };
  for (auto& f : files) {
    // The temporary file lies in the folder of its target, because rename works only within one
    // file system, where it swaps the name in a single step. The random part keeps two runs from
    // choosing the same name.
    f.temp = dir / fmt::format(".{}.tmp-{}", f.target.filename().string(), Uuid::new_v4().to_simple());
    if (auto r = write_private_file(f.temp, f.bytes); !r) {
      ::unlink(f.temp.c_str());
      f.temp.clear();
      remove_temps();
      return r;
    }
  }
  auto log = identity_log();
  for (auto& f : files) {
    struct stat st {};
    // A target that is not there has nothing to move aside, which is the usual case when an
    // identity is first created.
    if (::lstat(f.target.c_str(), &st) != 0) continue;
    const fs::path aside = backup_name(f.target);
    if (::rename(f.target.c_str(), aside.c_str()) != 0) {
      // Kept because the unlink calls in remove_temps may change errno.
      const int err = errno;
      remove_temps();
      return fail(io_error_at(err, "rename aside", f.target));
    }
    log->warn("Moved old identity file {} aside to {}", f.target.string(), aside.string());
  }
  // Starts only after the loop above has moved each old file away, so no new file lands beside an
  // old one of the same set.
  for (auto& f : files) {
    if (::rename(f.temp.c_str(), f.target.c_str()) != 0) {
      const int err = errno;
      remove_temps();
      return fail(io_error_at(err, "rename", f.target));
    }
    // The temporary name no longer exists, so a failure on a later file must not try to remove it.
    f.temp.clear();
  }
  sync_folder(dir);
  return {};
}

// An identity file that someone made readable for others goes back to owner-only.
void tighten_key_file_mode(const fs::path& path) {
  struct stat st {};
  // The mask 077 covers all rights of group and others. A file with mode 0644 leaves 044 and is
  // changed to 0600, while one with 0600 is left as it is, without a log line.
  if (::stat(path.c_str(), &st) != 0 || (st.st_mode & 077) == 0) return;
  identity_log()->warn("{} was readable by other users (mode {:o}); restricting it to its owner", path.string(),
                       st.st_mode & 07777);
  ::chmod(path.c_str(), st.st_mode & 0700);
}

Result<DeviceIdentity> identity_from_der(std::string device_id, std::string_view device_name,
                                         std::vector<std::uint8_t> cert_der, std::vector<std::uint8_t> key_der) {
  DeviceIdentity id;
  id.device_id = std::move(device_id);
  id.device_name = std::string(device_name);
  // Computed before cert_der is moved into the identity, as the move leaves the vector without its
  // content.
  id.fingerprint = certificate_fingerprint(cert_der);
  id.cert_der = std::move(cert_der);
  id.key_der = std::move(key_der);
  // Drawn anew at each call, so unlike the device id it changes with every load.
  id.instance_id = Uuid::new_v4();
  return id;
}

}  // namespace

// Lower-case hex of the SHA-256 of the whole certificate, 64 characters long. Each byte gives its
// high half first, so 0xA7 becomes a7. As the signature is hashed too, a stable fingerprint needs
// the deterministic signing.
std::string certificate_fingerprint(std::span<const std::uint8_t> cert_der) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(cert_der.data(), cert_der.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0x0F];
  }
  return out;
}

// Hashes the private key's DER followed by a fixed label. The label separates this use from other
// hashes of the same key. The result depends on the exact DER bytes, so changing the key, its
// encoding or the label makes payloads stored under the old key unreadable.
PayloadKey derive_payload_key(const DeviceIdentity& identity) {
  PayloadKey key{};
  std::unique_ptr<EVP_MD_CTX, OpensslFree<EVP_MD_CTX_free>> ctx(EVP_MD_CTX_new());
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), identity.key_der.data(), identity.key_der.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), kPayloadKeyLabel.data(), kPayloadKeyLabel.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), key.data(), &len) != 1 || len != key.size()) {
    // SHA-256 failing means the crypto library is unusable; nothing sound can go on.
    std::abort();
  }
  return key;
}

std::string encode_pem(std::string_view label, std::span<const std::uint8_t> der) {
  const std::string b64 = base64_encode(der);
  std::string out = fmt::format("-----BEGIN {}-----\r\n", label);
  // Lines hold 64 characters and the last one the rest: 136 characters make lines of 64, 64 and 8.
  // The line ends are CRLF, and decode_pem trims the carriage return away again.
  for (std::size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out += "\r\n";
  }
  out += fmt::format("-----END {}-----\r\n", label);
  return out;
}

// Decodes the first PEM block and ignores text before and after it. Lines are trimmed one by one,
// so LF and CRLF files both read, and their content is joined before the base64 is decoded.
Result<std::vector<std::uint8_t>> decode_pem(std::string_view text) {
  auto refuse = [](std::string_view why) { return fail(CoreError::tls_handshake_failed(std::string(why))); };
  constexpr std::string_view begin_marker = "-----BEGIN ";
  constexpr std::string_view end_marker = "-----END ";

  std::size_t pos = 0;
  for (;;) {
    pos = text.find(begin_marker, pos);
    if (pos == std::string_view::npos) return refuse("no PEM block found");
    // A marker counts only at the start of a line. One found in the middle of a line is skipped
    // and the search goes on behind it.
    if (pos == 0 || text[pos - 1] == '\n') break;
    pos += begin_marker.size();
  }
  std::size_t line_end = text.find('\n', pos);
  if (line_end == std::string_view::npos) return refuse("malformed PEM: no line after the BEGIN line");
  const std::string_view begin_line = trim_white_space(text.substr(pos, line_end - pos));
  // The marker has 11 characters and the closing dashes 5, so a complete line has at least 16. The
  // length test keeps the opening dashes from being counted as the closing ones.
  if (!begin_line.ends_with("-----") || begin_line.size() < begin_marker.size() + 5) {
    return refuse("malformed PEM: BEGIN line not closed");
  }

  std::string body;
  std::size_t cursor = line_end + 1;
  for (;;) {
    // Also ends the loop for a text without a final newline: stop is then text.size(), and cursor
    // lands just past it.
    if (cursor >= text.size()) return refuse("malformed PEM: no END line");
    line_end = text.find('\n', cursor);
    const std::size_t stop = line_end == std::string_view::npos ? text.size() : line_end;
    const std::string_view line = trim_white_space(text.substr(cursor, stop - cursor));
    if (line.starts_with(end_marker)) break;
    body += line;
    cursor = stop + 1;
  }
  if (body.empty()) return refuse("malformed PEM: empty block");
  auto der = base64_decode(body);
  if (!der) return refuse(fmt::format("malformed PEM: invalid base64: {}", der.error()));
  return std::move(*der);
}

// Builds the id from the machine's own id, so a device that lost its files gets the same id again.
// Dashes are dropped and ASCII letters lowered, so AB-12cd becomes device_ab12cd. Without a
// machine id a random one is used, and it stays the same only because it is saved.
std::string device_id_from_machine_id(const std::optional<std::string>& machine_id) {
  std::string id = "device_";
  const std::string_view trimmed = machine_id ? trim_white_space(*machine_id) : std::string_view{};
  if (trimmed.empty()) return id + new_uuid_string();
  for (char c : trimmed) {
    if (c == '-') continue;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    id += c;
  }
  return id;
}

// Makes the identity in memory only; it lasts beyond this run once save_identity has written it.
// An empty query is treated like a machine without an id.
Result<DeviceIdentity> create_identity(std::string_view device_name, const MachineIdQuery& machine_id) {
  std::string device_id = device_id_from_machine_id(machine_id ? machine_id() : std::nullopt);
  auto made = make_self_signed(device_name, device_id);
  if (!made) return fail(made.error());
  return identity_from_der(std::move(device_id), device_name, std::move(made->cert_der), std::move(made->key_der));
}

VoidResult save_identity(const DeviceIdentity& identity, const fs::path& identity_dir) {
  // The folder must exist first, as the temporary files are created inside it.
  if (auto r = make_private_folder(identity_dir); !r) return r;
  std::vector<PendingFile> files;
  files.push_back({identity_dir / kCertFileName, encode_pem(kCertLabel, identity.cert_der), {}});
  files.push_back({identity_dir / kKeyFileName, encode_pem(kKeyLabel, identity.key_der), {}});
  // Stored as plain text without a newline. The reader trims white space, so a newline added by an
  // editor does no harm.
  files.push_back({identity_dir / kDeviceIdFileName, identity.device_id, {}});
  return replace_files(identity_dir, files);
}

// Returns a new key and certificate as PEM text and writes nothing. Each call generates another
// key, so the caller has to keep the result if the identity is to last.
Result<IdentityPreset> make_identity_preset(std::string_view device_name, std::string_view device_id) {
  auto made = make_self_signed(device_name, device_id);
  if (!made) return fail(made.error());
  return IdentityPreset{std::string(device_id), encode_pem(kCertLabel, made->cert_der),
                        encode_pem(kKeyLabel, made->key_der)};
}

namespace {

// The certificate DER of cert.pem when it reads, decodes and parses; why not otherwise.
Result<std::vector<std::uint8_t>> load_certificate(const fs::path& cert_path) {
  auto text = read_text_file(cert_path);
  if (!text) return fail(text.error());
  auto der = decode_pem(*text);
  if (!der) return fail(der.error());
  const unsigned char* p = der->data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der->size())));
  // The message below says enough, so the parser's own error is dropped from the queue.
  ERR_clear_error();
  if (!cert) return fail(CoreError::tls_handshake_failed("cert.pem holds no certificate"));
  return der;
}

// Reads nothing from disk. A preset that does not decode is an error, and no new identity is made
// in its place.
Result<DeviceIdentity> identity_from_preset(const IdentityPreset& preset, std::string_view device_name) {
  auto cert = decode_pem(preset.cert_pem);
  if (!cert) return fail(cert.error());
  auto key = decode_pem(preset.key_pem);
  if (!key) return fail(key.error());
  return identity_from_der(preset.device_id, device_name, std::move(*cert), std::move(*key));
}

// The identity folder's three files and which of them are there.
struct IdentityFiles {
  // Members are initialised in the order they are declared, so the folder must stay before the
  // paths and the paths before the flags. The flags record the state at construction and are not
  // updated when files are written later.
  fs::path dir;
  fs::path cert_path;
  fs::path key_path;
  fs::path id_path;
  bool have_cert = false;
  bool have_key = false;
  bool have_id = false;

  explicit IdentityFiles(const fs::path& data_dir)
      : dir(data_dir / kIdentityFolderName),
        cert_path(dir / kCertFileName),
        key_path(dir / kKeyFileName),
        id_path(dir / kDeviceIdFileName),
        have_cert(path_exists(cert_path)),
        have_key(path_exists(key_path)),
        have_id(path_exists(id_path)) {}
};

// The key is what the payload key and the certificate come from: without it nothing stored
// decrypts and peers will not know this device. A new identity is the only way on, and the
// user must hear of it; whatever was left is moved aside, not deleted.
Result<DeviceIdentity> create_in_place_of_lost_key(const IdentityFiles& files, std::string_view device_name,
                                                   const MachineIdQuery& machine_id, IdentityOrigin& how) {
  auto log = identity_log();
  auto identity = create_identity(device_name, machine_id);
  if (!identity) return fail(identity.error());
  // Saved before it is returned: an identity that existed only in memory would be replaced by a
  // different one at the next start.
  if (auto r = save_identity(*identity, files.dir); !r) return fail(r.error());
  // These flags were taken before the save, so they still tell whether an earlier identity left
  // anything behind. If nothing was there, this is a first start and no cause for a warning.
  if (files.have_cert || files.have_id) {
    how = IdentityOrigin::Replaced;
    log->warn(
        "Identity key {} is missing: made a new identity {} with fingerprint {}; messages stored under the old key "
        "no longer decrypt and paired devices must pair again (the old files are kept aside in {})",
        files.key_path.string(), identity->device_id, identity->fingerprint, files.dir.string());
  } else {
    how = IdentityOrigin::Created;
    log->info("Created device identity {} with fingerprint {}", identity->device_id, identity->fingerprint);
  }
  return identity;
}

// What the folder holds beside the intact key, and why the certificate cannot be used if not.
struct StoredIdentity {
  std::vector<std::uint8_t> key_der;
  std::optional<std::vector<std::uint8_t>> cert_der;
  // The default covers a file that is not there. It is overwritten when the file exists but cannot
  // be used, and the text ends up in the log.
  std::string cert_problem = "it is missing";
  std::string device_id;
};

Result<StoredIdentity> read_stored_identity(const IdentityFiles& files, const MachineIdQuery& machine_id) {
  StoredIdentity stored;
  auto key_text = read_text_file(files.key_path);
  // A key file that exists but cannot be read or decoded is an error, not a reason to make a new
  // identity. Replacing it would give up the stored messages over what may be a passing fault.
  if (!key_text) return fail(key_text.error());
  auto key_der = decode_pem(*key_text);
  if (!key_der) return fail(key_der.error());
  stored.key_der = std::move(*key_der);
  tighten_key_file_mode(files.key_path);

  if (files.have_cert) {
    // A certificate that does not load is no failure, since it can be made again from the key.
    // Only the reason is kept, and cert_der stays empty as the sign to rebuild.
    auto loaded = load_certificate(files.cert_path);
    if (loaded) {
      stored.cert_der = std::move(*loaded);
    } else {
      stored.cert_problem = loaded.error().display();
    }
  }

  if (files.have_id) {
    auto id_text = read_text_file(files.id_path);
    if (!id_text) return fail(id_text.error());
    stored.device_id = std::string(trim_white_space(*id_text));
  } else {
    // The certificate still names the id; a lost certificate leaves the machine's own.
    if (stored.cert_der) stored.device_id = san_dns_name(*stored.cert_der).value_or("");
    if (stored.device_id.empty()) {
      stored.device_id = device_id_from_machine_id(machine_id ? machine_id() : std::nullopt);
    }
  }
  return stored;
}

// Writes again what is missing: the certificate from the intact key, the device id file.
VoidResult restore_missing_files(const IdentityFiles& files, std::string_view device_name, StoredIdentity& stored,
                                 IdentityOrigin& how) {
  // Gathers the files to write, so that a lost certificate and a lost id file are replaced in one
  // go.
  std::vector<PendingFile> pending;
  if (!stored.cert_der) {
    // The same key, name and id give the same certificate, so the fingerprint peers pinned and
    // the payload key both stay.
    auto key = key_from_der(stored.key_der);
    if (!key) return fail(key.error());
    // The id is part of the certificate, so it has to be settled before this call;
    // read_stored_identity has done that.
    auto rebuilt = certificate_for_key(key->get(), device_name, stored.device_id);
    if (!rebuilt) return fail(rebuilt.error());
    stored.cert_der = std::move(*rebuilt);
    pending.push_back({files.cert_path, encode_pem(kCertLabel, *stored.cert_der), {}});
    how = IdentityOrigin::CertificateRebuilt;
  }
  if (!files.have_id) {
    pending.push_back({files.id_path, stored.device_id, {}});
    // When both were missing, the rebuilt certificate stays the reported origin, as it is the
    // weightier of the two events.
    if (how == IdentityOrigin::Loaded) how = IdentityOrigin::DeviceIdRewritten;
  }
  // With nothing missing the folder is not touched, so a normal start writes no files and moves
  // none aside.
  if (pending.empty()) return {};
  return replace_files(files.dir, pending);
}

Result<DeviceIdentity> load_with_intact_key(const IdentityFiles& files, std::string_view device_name,
                                            const MachineIdQuery& machine_id, IdentityOrigin& how) {
  auto stored = read_stored_identity(files, machine_id);
  if (!stored) return fail(stored.error());
  if (auto r = restore_missing_files(files, device_name, *stored, how); !r) return fail(r.error());
  // The certificate is present by now: it was either loaded or rebuilt, and a failed rebuild has
  // already returned. Only the id, certificate and key are moved out of stored, so cert_problem
  // can still be logged below.
  auto identity = identity_from_der(std::move(stored->device_id), device_name, std::move(*stored->cert_der),
                                    std::move(stored->key_der));
  if (!identity) return identity;
  // Logged only after the files were written, so the message does not announce a repair that
  // failed.
  if (how == IdentityOrigin::CertificateRebuilt) {
    identity_log()->warn(
        "Identity certificate {} could not be used ({}); rebuilt it from the intact key: fingerprint {}",
        files.cert_path.string(), stored->cert_problem, identity->fingerprint);
  } else if (how == IdentityOrigin::DeviceIdRewritten) {
    identity_log()->warn("Identity file {} was missing; wrote it again as {} and kept the certificate and key",
                         files.id_path.string(), identity->device_id);
  }
  return identity;
}

}  // namespace

Result<DeviceIdentity> load_or_create_identity(const fs::path& data_dir, std::string_view device_name,
                                               const std::optional<IdentityPreset>& preset,
                                               const MachineIdQuery& machine_id, IdentityOrigin* origin) {
  IdentityOrigin ignored{};
  // Lets the code below set the origin without testing for null; a caller that passed none has it
  // written to the local.
  IdentityOrigin& how = origin ? *origin : ignored;
  // Set before anything can return, so a preset also reports Loaded, and restore_missing_files can
  // tell whether an earlier step has changed it.
  how = IdentityOrigin::Loaded;
  if (preset) return identity_from_preset(*preset, device_name);
  const IdentityFiles files(data_dir);
  // The key alone decides the way. With it the identity is kept and repaired; without it a
  // certificate or id that is still there cannot save it.
  if (!files.have_key) return create_in_place_of_lost_key(files, device_name, machine_id, how);
  return load_with_intact_key(files, device_name, machine_id, how);
}

}  // namespace vantorile::core
