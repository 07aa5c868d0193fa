#pragma once

// A loopback release feed (feed_server.py) with the repository's test
// release key: archives and their detached signatures, manifests, and an
// updater pointed at it.

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <nlohmann/json.hpp>

#include <random>
#include <stdexcept>
#include <string>

#include "integration/server_auth/child_process.h"
#include "net/http_client.h"
#include "support/test_support.h"
#include "updater/update_manifest.h"
#include "updater/update_service.h"

namespace veltrix::test {

inline std::string testReleaseKey(bool publicHalf) {
  return readFile(std::string(VELTRIX_UPDATE_KEYS) + (publicHalf ? "/test-release-key.pub.pem" : "/test-release-key.pem"));
}

// Writes `file`.sig, the Ed25519 signature of `signedBytes` (the file's own
// contents when none) under the test release key.
inline void signFile(const std::filesystem::path& file, std::optional<std::string> signedBytes = std::nullopt) {
  const std::string data = signedBytes ? *signedBytes : readFile(file);
  const std::string pem = testReleaseKey(false);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char signature[64];
  std::size_t length = sizeof signature;
  const bool ok = key && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                  EVP_DigestSign(ctx, signature, &length, reinterpret_cast<const unsigned char*>(data.data()),
                                 data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  if (!ok) throw std::runtime_error("cannot sign " + file.string());
  writeFile(file.string() + ".sig", std::string(reinterpret_cast<char*>(signature), length));
}

// The bytes of a release archive laid out as package.sh lays it out: one
// top folder holding the installation marker (stamped with `version` and
// `arch`) and a program of `programBytes` bytes that do not compress.
inline std::string releaseArchiveBytes(const std::filesystem::path& work, const std::string& version,
                                       std::size_t programBytes, const std::string& arch = "x64") {
  const std::string top = "new-veltrix-" + version + "-linux-" + arch;
  std::filesystem::create_directories(work / top / "bin");
  writeFile(work / top / ".new-veltrix-installation", version + "\n" + arch + "\n");
  std::mt19937 random(7);
  std::string program(programBytes, '\0');
  for (auto& c : program) c = static_cast<char>(random());
  writeFile(work / top / "bin" / "new-veltrix", program);
  const std::filesystem::path archive = work / "release.tar.gz";
  const std::string command = "/bin/tar --create --gzip --file '" + archive.string() + "' --directory '" +
                              work.string() + "' --owner=0 --group=0 --numeric-owner " + top;
  if (std::system(command.c_str()) != 0) throw std::runtime_error("tar failed: " + command);
  return readFile(archive);
}

class FeedServer {
 public:
  FeedServer() {
    std::filesystem::create_directories(feed());
    process_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        VELTRIX_PYTHON3, VELTRIX_TESTS_DIR "/integration/updater/feed_server.py", feed().string()});
    auto line = process_->readLine();
    if (!line) throw std::runtime_error("feed server did not start: " + process_->errors());
    auto ready = nlohmann::json::parse(*line);
    httpPort_ = ready["http"];
    httpsPort_ = ready["https"];
    caFile_ = ready["caFile"].get<std::string>();
  }
  std::filesystem::path feed() const { return dir_.path() / "feed"; }
  const std::filesystem::path& caFile() const { return caFile_; }
  std::string https(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "https://" + host + ":" + std::to_string(httpsPort_) + path;
  }
  std::string http(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(httpPort_) + path; }

 private:
  ScopedTempDir dir_;
  std::unique_ptr<ChildProcess> process_;
  int httpPort_ = 0;
  int httpsPort_ = 0;
  std::filesystem::path caFile_;
};

}  // namespace veltrix::test
