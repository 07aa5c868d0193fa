/*
 * Keeps a self-signed P-256 certificate for localhost and its private key on disk, and registers
 * the certificate with a list of trust stores. ensureCertificate drives the whole path:
 * loadOrCreateCertificate reuses the stored pair or has generate make a new one, then
 * installInLoginKeychain decodes the PEM and hands it to install for each store. Failures to
 * build, encode or write the pair are thrown, while failures that a store reports in its results
 * are only logged. OpenSSL keeps its errors in a queue per thread, so the helpers clear it around
 * their work to keep old errors out of later messages.
 */
#include "crypto/certificate_manager.h"

#include <fcntl.h>
#include <glib.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

#include "crypto/crypto_helper.h"
#include "crypto/crypto_trust_store_nss.h"
#include "foundation/log.h"
#include "foundation/c_handles.h"
#include "foundation/text.h"

namespace veltrix {
namespace {
namespace fs = std::filesystem;
using CryptoHelper::Bytes;

using X509Ptr = std::unique_ptr<X509, CFree<X509_free>>;
using X509NamePtr = std::unique_ptr<X509_NAME, CFree<X509_NAME_free>>;
using BioPtr = std::unique_ptr<BIO, CFree<BIO_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, CFree<BN_free>>;
using Asn1IntegerPtr = std::unique_ptr<ASN1_INTEGER, CFree<ASN1_INTEGER_free>>;
using BasicConstraintsPtr = std::unique_ptr<BASIC_CONSTRAINTS, CFree<BASIC_CONSTRAINTS_free>>;
using BitStringPtr = std::unique_ptr<ASN1_BIT_STRING, CFree<ASN1_BIT_STRING_free>>;
using ExtendedKeyUsagePtr = std::unique_ptr<EXTENDED_KEY_USAGE, CFree<EXTENDED_KEY_USAGE_free>>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, CFree<GENERAL_NAMES_free>>;
using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, CFree<PKCS8_PRIV_KEY_INFO_free>>;

// Empties OpenSSL's error queue into the message, giving "what: detail", or just "what" when the
// queue holds nothing.
[[noreturn]] void throwOpenSsl(std::string_view what) {
  std::string text = CryptoHelper::takeOpenSslError();
  throw CryptoSystemError(std::string(what) + (text.empty() ? "" : ": " + text));
}

// Reads errno at the moment of the throw, so a caller that cleans up first has to save and restore
// it.
[[noreturn]] void throwErrno(const std::string& what, const fs::path& path) {
  throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// The BIO reads straight from the string's memory without copying it, so the string must outlive
// the BIO and stay unchanged.
BioPtr memoryBio(const std::string& text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Never ask for a passphrase on a terminal: an encrypted key is unusable here.
int noPassphrase(char*, int, int, void*) { return -1; }

// Answers null when no certificate can be read and leaves the reason in the error queue, where
// isStillValid picks it up for its log line. Clearing the queue first makes sure that reason
// belongs to this parse.
X509Ptr parseCertificatePem(const std::string& pem) {
  ERR_clear_error();
  BioPtr bio = memoryBio(pem);
  return X509Ptr(bio ? PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr) : nullptr);
}

// Whether `keyPem` is the private key of the certificate in `certificatePem`.
bool keyMatchesCertificate(const std::string& certificatePem, const std::string& keyPem) {
  X509Ptr certificate = parseCertificatePem(certificatePem);
  BioPtr bio = memoryBio(keyPem);
  CryptoHelper::KeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr) : nullptr);
  bool matches = certificate && key && X509_check_private_key(certificate.get(), key.get()) == 1;
  // A failed parse or a mismatch leaves entries in the error queue. The answer is a plain yes or
  // no, so they are discarded before they can turn up in a later message.
  ERR_clear_error();
  return matches;
}

// The file's text when it can be read and is UTF-8.
std::optional<std::string> readUtf8File(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string contents = std::move(text).str();
  // The local stream called text does not hide the namespace here, because lookup of a name before
  // "::" considers only namespaces, types and templates whose specializations are types.
  if (!text::isValidUtf8(contents)) return std::nullopt;
  return contents;
}

// Writes `text` to a new file with `mode` beside `path` and renames it into
// place, so that a reader sees the old or the new file, and the file never
// exists with a wider mode than `mode`.
void writeFileAtomically(const fs::path& path, const std::string& text, mode_t mode) {
  // For key.pem this gives ".key.pem.XXXXXX" in the same folder. Sharing the folder keeps the
  // rename within one file system, and mkostemp overwrites the six X characters in place, so the
  // string also ends up holding the real name.
  std::string temporary = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);  // created 0600
  if (fd < 0) throwErrno("cannot create a temporary file", temporary);
  auto fail = [&](const char* what) {
    // close and unlink may change errno, so the error that caused the failure is put back before
    // throwErrno reads it.
    int saved = errno;
    ::close(fd);
    ::unlink(temporary.c_str());
    errno = saved;
    throwErrno(what, path);
  };
  // mkostemp already gives 0600, so only another mode, such as 0644 for the certificate, needs
  // this call. Unlike a mode given at creation, fchmod is not narrowed by the umask.
  if (mode != 0600 && ::fchmod(fd, mode) != 0) fail("cannot set the file mode");
  for (std::size_t offset = 0; offset < text.size();) {
    // write may accept only part of the data. If 300 of 1000 bytes go out, the next round starts
    // at offset 300 with 700 left.
    ssize_t written = ::write(fd, text.data() + offset, text.size() - offset);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) fail("cannot write");
    offset += static_cast<std::size_t>(written);
  }
  // The data is flushed before the rename, so that the final name is not given to a file whose
  // contents have yet to reach the disk.
  if (::fsync(fd) != 0) fail("cannot write");
  // The fail helper is not used from here on, since it would close the descriptor a second time,
  // and that number may by then belong to a file opened by another thread.
  if (::close(fd) != 0) {
    ::unlink(temporary.c_str());
    throwErrno("cannot write", path);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    int saved = errno;
    ::unlink(temporary.c_str());
    errno = saved;
    throwErrno("cannot replace", path);
  }
}

// Encodes value into the certificate, so the caller still owns it. Its type must be the OpenSSL
// structure that belongs to nid, which the void pointer cannot check. Appending does not look for
// an existing extension, so each nid should be added once.
void addExtension(X509* certificate, int nid, void* value, bool critical) {
  if (X509_add1_ext_i2d(certificate, nid, value, critical ? 1 : 0, X509V3_ADD_APPEND) != 1) {
    throwOpenSsl("cannot add a certificate extension");
  }
}

// The -1 appends the entry after the existing ones and the 0 gives it a relative distinguished
// name of its own, so the order of calls is the order in the name.
void addName(X509_NAME* name, int nid, std::string_view value) {
  // V_ASN1_UTF8STRING (not MBSTRING_UTF8) keeps the value a UTF8String
  // whatever the process's string mask says.
  if (X509_NAME_add_entry_by_NID(name, nid, V_ASN1_UTF8STRING,
                                 reinterpret_cast<const unsigned char*>(value.data()),
                                 static_cast<int>(value.size()), -1, 0) != 1) {
    throwOpenSsl("cannot build the certificate name");
  }
}

// Adds one alternative name, as an IA5String for GEN_DNS and as an octet string for other types.
// An IP address is passed as its raw bytes, 4 for IPv4 and 16 for IPv6, not as text.
void pushGeneralName(GENERAL_NAMES* names, int type, std::span<const std::uint8_t> value) {
  GENERAL_NAME* name = GENERAL_NAME_new();
  ASN1_STRING* string = type == GEN_DNS ? ASN1_IA5STRING_new() : ASN1_OCTET_STRING_new();
  if (name == nullptr || string == nullptr ||
      ASN1_STRING_set(string, value.data(), static_cast<int>(value.size())) != 1) {
    // Until set0_value runs, the two objects are separate and both need freeing; the free
    // functions accept null, so it does not matter which allocation failed.
    GENERAL_NAME_free(name);
    ASN1_STRING_free(string);
    throwOpenSsl("cannot build the subject alternative names");
  }
  // From here name owns string, and after a successful push names owns name. A failed push
  // therefore frees name alone, since freeing string as well would be a double free.
  GENERAL_NAME_set0_value(name, type, string);
  if (sk_GENERAL_NAME_push(names, name) <= 0) {
    GENERAL_NAME_free(name);
    throwOpenSsl("cannot build the subject alternative names");
  }
}

void addExtensions(X509* certificate) {
  BasicConstraintsPtr basic(BASIC_CONSTRAINTS_new());  // cA left at its default: an empty SEQUENCE
  if (!basic) throwOpenSsl("cannot build the certificate");
  addExtension(certificate, NID_basic_constraints, basic.get(), true);

  BitStringPtr usage(ASN1_BIT_STRING_new());
  // Bits count from the most significant end: bit 0 sets 0x80 and bit 2 sets 0x20, which makes the
  // single byte 0xA0.
  if (!usage || !ASN1_BIT_STRING_set_bit(usage.get(), 0, 1) ||  // digitalSignature
      !ASN1_BIT_STRING_set_bit(usage.get(), 2, 1)) {          // keyEncipherment
    throwOpenSsl("cannot build the key usage");
  }
  addExtension(certificate, NID_key_usage, usage.get(), true);

  ExtendedKeyUsagePtr extended(sk_ASN1_OBJECT_new_null());
  // OBJ_nid2obj returns one of OpenSSL's built-in objects, which freeing the list leaves intact.
  if (!extended || sk_ASN1_OBJECT_push(extended.get(), OBJ_nid2obj(NID_server_auth)) <= 0) {
    throwOpenSsl("cannot build the extended key usage");
  }
  addExtension(certificate, NID_ext_key_usage, extended.get(), false);

  GeneralNamesPtr names(GENERAL_NAMES_new());
  if (!names) throwOpenSsl("cannot build the subject alternative names");
  static constexpr std::string_view kLocalhost = "localhost";
  static constexpr std::uint8_t kIpv4Loopback[4] = {127, 0, 0, 1};
  static constexpr std::uint8_t kIpv6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  pushGeneralName(names.get(), GEN_DNS, CryptoHelper::asBytes(kLocalhost));
  pushGeneralName(names.get(), GEN_IPADD, kIpv4Loopback);
  pushGeneralName(names.get(), GEN_IPADD, kIpv6Loopback);
  addExtension(certificate, NID_subject_alt_name, names.get(), false);
}

}  // namespace

// A null store becomes an empty list, which the other constructor replaces with the default
// stores. Passing null therefore does not turn installation off.
CertificateManager::CertificateManager(fs::path dataFolder, std::shared_ptr<CertificateTrustStore> trustStore,
                                       Clock now)
    : CertificateManager(std::move(dataFolder),
                         trustStore ? std::vector<std::shared_ptr<CertificateTrustStore>>{std::move(trustStore)}
                                    : std::vector<std::shared_ptr<CertificateTrustStore>>{},
                         std::move(now)) {}

CertificateManager::CertificateManager(fs::path dataFolder,
                                       std::vector<std::shared_ptr<CertificateTrustStore>> trustStores, Clock now)
    : dataFolder_(std::move(dataFolder)), trustStores_(std::move(trustStores)), now_(std::move(now)) {
  // An empty list selects the defaults, and an empty clock selects the system clock. A clock
  // passed in governs both the expiry check and the dates of new certificates.
  if (trustStores_.empty()) trustStores_ = defaultTrustStores();
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

std::vector<std::shared_ptr<CertificateTrustStore>> CertificateManager::defaultTrustStores() {
  std::vector<std::shared_ptr<CertificateTrustStore>> stores;
  stores.push_back(NssTrustStore::forCurrentUser());
  for (auto& profile : NssTrustStore::forFirefoxProfiles(g_get_home_dir())) stores.push_back(std::move(profile));
  return stores;
}

// Installation is repeated on every call, even for a pair loaded from disk, so a store that has
// lost the certificate is offered it again. If installInLoginKeychain throws, the caller gets no
// material, although the files may already be written.
CertificateManager::Material CertificateManager::ensureCertificate() {
  Material material = loadOrCreateCertificate();
  installInLoginKeychain(material.certificatePEM);
  return material;
}

// Reuses the stored pair only if both files are readable UTF-8, the certificate is far enough from
// expiry and the key belongs to it. Any other outcome leaves material empty, which leads to a new
// pair replacing both files.
CertificateManager::Material CertificateManager::loadOrCreateCertificate() {
  fs::path folder = makeCertDirectory();
  fs::path certificatePath = folder / "cert.pem";
  fs::path keyPath = folder / "key.pem";

  std::optional<Material> material;
  auto certificateText = readUtf8File(certificatePath);
  auto keyText = certificateText ? readUtf8File(keyPath) : std::nullopt;
  if (certificateText && keyText && isStillValid(*certificateText)) {
    // A key of another pair would make every TLS handshake fail for as long
    // as the certificate stays valid, so such a pair is replaced.
    if (keyMatchesCertificate(*certificateText, *keyText)) {
      Log().info("CertificateManager: loaded existing TLS material from " + folder.string());
      material = Material{*certificateText, *keyText};
    } else {
      Log().warning("CertificateManager: stored key does not belong to the cert; regenerating");
    }
  }
  if (!material) {
    Log().info("CertificateManager: generating new self-signed TLS material");
    material = generate();
    // The key first: a crash between the two writes leaves a new key beside
    // the old certificate, which the check above then replaces.
    writeFileAtomically(keyPath, material->privateKeyPEM, 0600);
    writeFileAtomically(certificatePath, material->certificatePEM, 0644);
  }
  return *material;
}

fs::path CertificateManager::makeCertDirectory() {
  fs::path folder = dataFolder_ / "tls";
  std::vector<fs::path> missing;
  std::error_code ec;
  // Walks upwards and collects the folders that do not exist yet, deepest first. With only /a
  // present, /a/b/tls yields /a/b/tls and then /a/b.
  for (fs::path p = folder; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    // The root is its own parent, so without this test the walk could repeat there forever.
    if (p == p.parent_path()) break;
  }
  // Going backwards creates parents before children. EEXIST is accepted because another process
  // may have made the folder since the walk.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) throwErrno("cannot create folder", *it);
  }
  // EEXIST is also reported when something other than a folder has the name, so the result is
  // checked. No system call has set errno for that case, hence the assignment before throwErrno.
  if (!fs::is_directory(folder)) {
    errno = ENOTDIR;
    throwErrno("cannot create folder", folder);
  }
  return folder;
}

bool CertificateManager::isStillValid(const std::string& pem) {
  X509Ptr certificate = parseCertificatePem(pem);
  if (!certificate) {
    std::string error = CryptoHelper::takeOpenSslError();
    Log().warning("CertificateManager: existing cert unparseable (" + (error.empty() ? "no certificate" : error) +
                  "); regenerating");
    return false;
  }
  std::tm notAfterTm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(certificate.get()), &notAfterTm) != 1) {
    ERR_clear_error();
    Log().warning("CertificateManager: existing cert unparseable (unreadable expiry time); regenerating");
    return false;
  }
  // The certificate's time is in UTC, and timegm reads it that way; mktime would shift it by the
  // local time zone.
  auto notAfter = std::chrono::system_clock::from_time_t(::timegm(&notAfterTm));
  // The comparison is strict: a certificate that expires exactly renewalMarginSeconds from now
  // already counts as due for replacement.
  return notAfter > now_() + std::chrono::seconds(renewalMarginSeconds);
}

std::vector<std::uint8_t> CertificateManager::randomSerialNumberBytes() {
  Bytes serial = CryptoHelper::randomBytes(16);  // throws when the generator fails
  // Clearing the top bit keeps the number positive as a DER INTEGER without an extra zero byte, so
  // it fits in 16 bytes: a first byte of 0xFF becomes 0x7F.
  serial[0] &= 0x7F;
  return serial;
}

CertificateManager::Material CertificateManager::generate() {
  // Starts with an empty error queue, so that throwOpenSsl reports errors from this run only.
  ERR_clear_error();
  CryptoHelper::KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) throwOpenSsl("cannot generate the P-256 key");

  X509Ptr certificate(X509_new());
  if (!certificate || X509_set_version(certificate.get(), X509_VERSION_3) != 1) throwOpenSsl("cannot build the certificate");

  // BN_bin2bn drops leading zero bytes, so the INTEGER is minimal and positive.
  Bytes serialBytes = randomSerialNumberBytes();
  BignumPtr serialNumber(BN_bin2bn(serialBytes.data(), static_cast<int>(serialBytes.size()), nullptr));
  Asn1IntegerPtr serial(serialNumber ? BN_to_ASN1_INTEGER(serialNumber.get(), nullptr) : nullptr);
  if (!serial || X509_set_serialNumber(certificate.get(), serial.get()) != 1) throwOpenSsl("cannot set the serial number");

  X509NamePtr name(X509_NAME_new());
  if (!name) throwOpenSsl("cannot build the certificate name");
  // The same name is set as subject and issuer below, as a self-signed certificate requires.
  addName(name.get(), NID_commonName, label);
  addName(name.get(), NID_organizationName, "Veltrix");
  if (X509_set_subject_name(certificate.get(), name.get()) != 1 ||
      X509_set_issuer_name(certificate.get(), name.get()) != 1) {
    throwOpenSsl("cannot set the certificate name");
  }

  // ASN1_TIME_set writes UTCTime before 2050 and GeneralizedTime from then on.
  std::time_t notBefore = std::chrono::system_clock::to_time_t(now_());
  std::time_t notAfter = notBefore + validitySeconds;
  if (!ASN1_TIME_set(X509_getm_notBefore(certificate.get()), notBefore) ||
      !ASN1_TIME_set(X509_getm_notAfter(certificate.get()), notAfter)) {
    throwOpenSsl("cannot set the validity");
  }
  if (X509_set_pubkey(certificate.get(), key.get()) != 1) throwOpenSsl("cannot set the public key");
  addExtensions(certificate.get());
  // The signature covers all the fields set above, so this step has to stay last; a later change
  // to the certificate would make it invalid.
  if (X509_sign(certificate.get(), key.get(), EVP_sha256()) <= 0) throwOpenSsl("cannot sign the certificate");

  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself, which is why it is released with
  // OPENSSL_free.
  int derLength = i2d_X509(certificate.get(), &der);
  if (derLength <= 0) throwOpenSsl("cannot encode the certificate");
  std::string certificatePem = CryptoHelper::pemFormat({der, static_cast<std::size_t>(derLength)}, "CERTIFICATE");
  OPENSSL_free(der);

  Pkcs8Ptr pkcs8(EVP_PKEY2PKCS8(key.get()));
  unsigned char* keyDer = nullptr;
  int keyLength = pkcs8 ? i2d_PKCS8_PRIV_KEY_INFO(pkcs8.get(), &keyDer) : -1;
  if (keyLength <= 0) throwOpenSsl("cannot encode the private key");
  std::string keyPem = CryptoHelper::pemFormat({keyDer, static_cast<std::size_t>(keyLength)}, "PRIVATE KEY");
  // Overwrites the unencrypted key bytes before the memory is released, which the plain free used
  // for the certificate does not do.
  OPENSSL_clear_free(keyDer, static_cast<std::size_t>(keyLength));
  return Material{std::move(certificatePem), std::move(keyPem)};
}

// Throws code -1 when the text holds no readable PEM block and -2 when the block's bytes do not
// parse as a certificate, in both cases before any store is touched.
void CertificateManager::installInLoginKeychain(const std::string& certificatePEM) {
  ERR_clear_error();
  BioPtr bio = memoryBio(certificatePEM);
  char* pemName = nullptr;
  char* pemHeader = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  if (!bio || PEM_read_bio(bio.get(), &pemName, &pemHeader, &data, &length) != 1) {
    ERR_clear_error();
    throw CertificateManagerError(-1, "Cert PEM unreadable");
  }
  // The bytes are copied, so the three buffers allocated by PEM_read_bio can be freed at once.
  CertificateTrustStore::Certificate certificate{certificatePEM, Bytes(data, data + length)};
  OPENSSL_free(pemName);
  OPENSSL_free(pemHeader);
  OPENSSL_free(data);
  // d2i_X509 moves the pointer it is given past what it has read, so it gets a separate cursor.
  // The parsed object serves only as a check; the stores receive the PEM and DER forms.
  const unsigned char* cursor = certificate.der.data();
  X509Ptr parsed(d2i_X509(nullptr, &cursor, static_cast<long>(certificate.der.size())));
  if (!parsed) {
    ERR_clear_error();
    throw CertificateManagerError(-2, "Cert DER rejected by the certificate parser");
  }

  for (const auto& store : trustStores_) install(*store, certificate);
}

// Works on one store in the order remove, add, trust. A failed removal does not stop the add, and
// a failed add still goes on to the trust check; only an unavailable store ends the work early.
// Since these outcomes are logged and not thrown, the loop in installInLoginKeychain can move on
// to the next store.
void CertificateManager::install(CertificateTrustStore& trustStore,
                                 const CertificateTrustStore::Certificate& certificate) {
  const std::string store = trustStore.displayName();
  auto removed = trustStore.removeOthers(certificate, label);
  if (!removed.ok) {
    Log().warning("CertificateManager: removing old certs from " + store + " failed (" + removed.detail + ")");
  } else if (removed.removed > 0) {
    Log().info("CertificateManager: removed " + std::to_string(removed.removed) + " old cert(s) from " + store);
  }
  auto added = trustStore.add(certificate, label);
  switch (added.status) {
    case CertificateTrustStore::AddStatus::added:
      Log().info("CertificateManager: cert added to " + store);
      break;
    case CertificateTrustStore::AddStatus::alreadyPresent:
      Log().verbose("CertificateManager: cert already in " + store);
      break;
    case CertificateTrustStore::AddStatus::unavailable:
      Log().warning("CertificateManager: cannot use the " + store + " (" + added.detail +
                    "); TLS clients that read it will not trust the cert");
      return;
    case CertificateTrustStore::AddStatus::failed:
      Log().warning("CertificateManager: adding cert to " + store + " failed (" + added.detail + ")");
      break;
  }
  // Trust that is already in place is left alone, so repeated calls do not set it again.
  if (trustStore.hasTrustSettings(certificate, label)) {
    Log().verbose("CertificateManager: cert already trusted in " + store + " — skipping");
    return;
  }
  auto trusted = trustStore.setServerTrust(certificate, label);
  if (trusted.ok) {
    Log().info("CertificateManager: SSL trust set on cert");
  } else {
    Log().warning("CertificateManager: setting SSL trust on cert failed (" + trusted.detail +
                  ") — TLS handshakes from clients that read the " + store +
                  " will fail until the cert is trusted manually");
  }
}

}  // namespace veltrix
