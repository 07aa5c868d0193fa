// The per-request work of the local server: parsing a request and checking
// its session token (one lookup, two base64 decodings, one key import and one
// RSA verification), and the handshake's key generation.
#include <benchmark/benchmark.h>

#include <string>

#include "crypto/crypto_helper.h"
#include "http/http_parser.h"
#include "unit/server_auth/session_token_signer.h"

namespace {

using namespace veltrix;

const std::string kRequest =
    "GET /api/filetype/docx HTTP/1.1\r\n"
    "Host: 127.0.0.1:20101\r\n"
    "Origin: https://app.example\r\n"
    "Authorization: Bearer 0123456789abcdef0123456789abcdef.VlhTRVNTSU9OIHsibiI6MX0=.c2lnbmF0dXJl\r\n"
    "Accept: application/json\r\n"
    "\r\n";

void BM_ParseRequest(benchmark::State& state) {
  for (auto _ : state) {
    HttpParser parser;
    benchmark::DoNotOptimize(parser.feed(kRequest));
    benchmark::DoNotOptimize(parser.messageComplete());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRequest.size()));
}
BENCHMARK(BM_ParseRequest);

void BM_VerifySessionToken(benchmark::State& state) {
  const CryptoKeyPair pair = CryptoHelper::generateKeyPair();
  const std::string sessionId = "0123456789abcdef0123456789abcdef";
  const std::string token = test::makeSessionToken(sessionId, pair.privateKeyPem);
  const CryptoHelper::PublicKeyLookup lookup = [&](const std::string& id) -> std::optional<std::string> {
    if (id == sessionId) return pair.publicKeyPem;
    return std::nullopt;
  };
  for (auto _ : state) {
    bool valid = CryptoHelper::verifySessionToken(token, lookup);
    if (!valid) state.SkipWithError("token did not verify");
    benchmark::DoNotOptimize(valid);
  }
}
BENCHMARK(BM_VerifySessionToken);

void BM_GenerateKeyPair(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(CryptoHelper::generateKeyPair());
}
BENCHMARK(BM_GenerateKeyPair)->Unit(benchmark::kMillisecond);

}  // namespace
