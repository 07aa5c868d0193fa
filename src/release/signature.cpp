/*
 * Checks release archives against an Ed25519 public key and computes their SHA-256. The file check
 * first reads the short signature, then maps the archive and hands both to the in-memory check,
 * because OpenSSL verifies Ed25519 in one shot over the whole message. The file hash streams
 * instead, so its memory use does not grow with the file. Failures come back as false or as no
 * value.
 */
#include "release/signature.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

namespace veltrix::release {
namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Two digits per byte, high half first: 0xa3 gives "a3". The bytes are unsigned, so the shift
// cannot yield a negative index.
std::string hex(const unsigned char* bytes, std::size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return out;
}

// The file's bytes, mapped read-only for the one-shot Ed25519 check.
class MappedFile {
 public:
  explicit MappedFile(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
      size_ = static_cast<std::size_t>(info.st_size);
      // mmap refuses a length of zero, so an empty file counts as read without any mapping.
      if (size_ == 0) {
        ok_ = true;
      } else {
        void* map = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
        if (map != MAP_FAILED) {
          data_ = map;
          ok_ = true;
        }
      }
    }
    ::close(fd);
  }
  ~MappedFile() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  bool ok() const { return ok_; }
  // Valid only while this object lives. For an empty file the view has a null pointer and size 0.
  std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
  bool ok_ = false;
};

}  // namespace

bool verifySignature(std::string_view data, std::string_view signature, const std::string& publicKeyPem) {
  if (publicKeyPem.empty() || signature.size() != kSignatureBytes) return false;
  BioPtr bio(BIO_new_mem_buf(publicKeyPem.data(), static_cast<int>(publicKeyPem.size())));
  PkeyPtr key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  // The PEM reader accepts other key types too, so the type is checked before the key is used.
  if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) return false;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  // Ed25519 hashes internally, so no digest is named here.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // An empty view may carry a null pointer, so OpenSSL gets a real address with length 0. Its
  // result is 1 only for a match; 0 and negative errors both become false.
  static const unsigned char kEmpty = 0;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          data.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(data.data()),
                          data.size()) == 1;
}

bool verifyDetachedSignature(const std::filesystem::path& file, const std::filesystem::path& signatureFile,
                             const std::string& publicKeyPem) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang before the file type check
  // could refuse it.
  const int fd = ::open(signatureFile.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat info {};
  // The spare byte exposes a file that is too long: one of 70 bytes reads as 65, which is not 64.
  char signature[kSignatureBytes + 1];
  ssize_t got = -1;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    do {
      got = ::read(fd, signature, sizeof signature);
    } while (got < 0 && errno == EINTR);
  }
  ::close(fd);
  if (got != static_cast<ssize_t>(kSignatureBytes)) return false;
  MappedFile data(file);
  return data.ok() && verifySignature(data.bytes(), {signature, kSignatureBytes}, publicKeyPem);
}

std::string sha256HexOf(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  // Set by OpenSSL to the digest's real length, 32 for SHA-256, which hex turns into 64 digits.
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return hex(digest, length);
}

std::optional<std::string> sha256Hex(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
  std::vector<unsigned char> buffer(1 << 20);
  while (ok) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    // End of file leaves ok true; a read error has just cleared it, so a partly read file gives no
    // hash.
    if (n <= 0) break;
    ok = EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n)) == 1;
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!ok || EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return std::nullopt;
  return hex(digest, length);
}

}  // namespace veltrix::release
