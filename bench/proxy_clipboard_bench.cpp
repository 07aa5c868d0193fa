// A clipboard write of 100 files from a cloud file host reached only through
// a proxy, against curl fetching the same files through the same proxy (one
// transfer at a time, one connection reused where it can be), run
// alternately; prints each side's median and their ratio. The proxy is a
// real squid in a private network namespace (the company-network fixture of
// the tests), so this needs root:
//   sudo ./build/bench/veltrix_proxy_bench [rounds]
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "clipboard/clipboard_store.h"
#include "clipboard/clipboard_writer.h"
#include "foundation/main_thread.h"
#include "integration/clipboard/file_host.h"
#include "integration/net/company_network.h"
#include "unit/clipboard/clipboard_fakes.h"

namespace {

using namespace veltrix;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 100;
constexpr int kSize = 256 * 1024;

std::string fileUrl(const test::FileHost& host, int i) {
  return host.url("/auth/bench-token/file-" + std::to_string(i) + ".bin?size=" + std::to_string(kSize),
                  "files.corp.test");
}

double clipboardWrite(net::HttpClient& client, const test::FileHost& host) {
  test::ScopedTempDir dir;
  ClipboardStore::Options options;
  options.tempFolder = [&]() -> std::optional<fs::path> { return dir.path(); };
  auto store = std::make_shared<ClipboardStore>(std::make_shared<test::FakeClipboard>(), options);
  ClipboardWritePayload payload;
  payload.tokensByAddress["https://cloud/doc"] = "bench-token";
  for (int i = 0; i < kFiles; ++i) {
    payload.items.push_back({ClipboardItem::Kind::file, "file-" + std::to_string(i) + ".bin", kSize,
                             fileUrl(host, i), "https://cloud/doc", std::nullopt});
  }
  const auto start = Clock::now();
  std::optional<WriteOutcome> outcome;
  ClipboardWriter::write(std::move(payload), store, client, [&](WriteOutcome o) { outcome = std::move(o); });
  test::pumpMainUntil([&] { return outcome.has_value(); }, std::chrono::minutes(10));
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  auto* result = outcome ? std::get_if<WriteResult>(&*outcome) : nullptr;
  if (!result || result->failures != 0) throw std::runtime_error("the clipboard write failed");
  return ms;
}

double curlSameFiles(const test::FileHost& host, const std::string& proxy) {
  test::ScopedTempDir dir;
  const fs::path config = dir.path() / "curl.conf";
  {
    std::ofstream out(config);
    out << "header = \"Authorization: Bearer bench-token\"\nsilent\nfail\nproxy = \"" << proxy << "\"\n"
        << "cacert = \"" << host.caFile() << "\"\n";
    for (int i = 0; i < kFiles; ++i) {
      out << "url = \"" << fileUrl(host, i) << "\"\noutput = \"" << (dir.path() / std::to_string(i)).string()
          << "\"\n";
    }
  }
  const std::string command = "curl --config '" + config.string() + "'";
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) throw std::runtime_error("curl failed");
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (auto why = test::CompanyNetwork::unavailable()) {
    std::cerr << "proxy bench: " << *why << "\n";
    return 77;
  }
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  markMainThread();
  test::CompanyNetwork network;
  // https: a bearer token never goes in clear to a host other than loopback.
  test::FileHost host(true);
  test::ScopedEnv http("http_proxy", network.proxy());
  test::ScopedEnv https("https_proxy", network.proxy());
  test::ScopedEnv desktop("XDG_CURRENT_DESKTOP", std::nullopt);
  net::HttpClient::Options options;
  options.extraCaFile = host.caFile();
  auto client = net::HttpClient::create(options);
  // Both sides find the host's files made and the proxy warm.
  clipboardWrite(*client, host);
  curlSameFiles(host, network.proxy());
  std::vector<double> ours;
  std::vector<double> theirs;
  for (int round = 0; round < rounds; ++round) {
    ours.push_back(clipboardWrite(*client, host));
    theirs.push_back(curlSameFiles(host, network.proxy()));
    std::printf("round %d: clipboard write %.1f ms, curl %.1f ms\n", round + 1, ours.back(), theirs.back());
  }
  const double a = median(ours);
  const double b = median(theirs);
  std::printf("%d files of %d KiB through squid, median of %d: clipboard write %.1f ms, curl %.1f ms, ratio %.2fx\n",
              kFiles, kSize / 1024, rounds, a, b, a / b);
  return 0;
}
