#include "updater/update_signature.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "foundation/c_handles.h"
#include "updater/update_key.h"

namespace veltrix::updater {
namespace {

using BioPtr = std::unique_ptr<BIO, CFree<BIO_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, CFree<EVP_PKEY_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, CFree<EVP_MD_CTX_free>>;

constexpr std::size_t kSignatureBytes = 64;

// The file's bytes, mapped read-only for the one-shot Ed25519 check.
class MappedFile {
 public:
  explicit MappedFile(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
      size_ = static_cast<std::size_t>(info.st_size);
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
  const unsigned char* data() const { return static_cast<const unsigned char*>(data_); }
  std::size_t size() const { return size_; }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
  bool ok_ = false;
};

}  // namespace

const std::string& builtInUpdateKey() {
  static const std::string key = kBuiltInUpdateKeyPem;
  return key;
}

bool verifyDetachedSignature(const std::filesystem::path& file, const std::filesystem::path& signatureFile,
                             const std::string& publicKeyPem) {
  if (publicKeyPem.empty()) return false;
  BioPtr bio(BIO_new_mem_buf(publicKeyPem.data(), static_cast<int>(publicKeyPem.size())));
  PkeyPtr key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) return false;

  std::ifstream in(signatureFile, std::ios::binary);
  if (!in) return false;
  std::vector<unsigned char> signature(kSignatureBytes + 1);
  in.read(reinterpret_cast<char*>(signature.data()), static_cast<std::streamsize>(signature.size()));
  if (static_cast<std::size_t>(in.gcount()) != kSignatureBytes) return false;
  signature.resize(kSignatureBytes);

  MappedFile data(file);
  if (!data.ok()) return false;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  static const unsigned char kEmpty = 0;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.size() ? data.data() : &kEmpty,
                          data.size()) == 1;
}

}  // namespace veltrix::updater
