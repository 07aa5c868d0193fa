/*
 * Turns calls from the server side into scripts for the hosted page and awaits their results. Each
 * operation first locks the weak host and gives its empty answer if that fails; otherwise it wraps
 * the host call in a function that awaitCompletion() starts, and checks what comes back. The
 * wrapped function owns a strong reference, so the host outlives the start of the call.
 */
#include "server/script_utils.h"

#include "foundation/script_literal.h"
#include "http/completion_awaitable.h"

namespace veltrix {
namespace {

constexpr const char* kBridgeMissing = "bridge_missing";

}  // namespace

// A missing expansion and a JSON null both become null: without one, and with settingsDirty true,
// the script ends in ", null, true);".
std::string ScriptUtils::navigateScript(const std::string& url, const std::optional<nlohmann::json>& expansion,
                                        bool settingsDirty) {
  const std::string expansionLiteral = expansion && !expansion->is_null() ? scriptValueLiteral(*expansion) : "null";
  return "__do__navigate(" + jsonStringLiteral(url) + ", " + expansionLiteral + ", " +
         (settingsDirty ? "true" : "false") + ");";
}

// The scope is passed as a quoted string, not as an object, so the page has to parse it; without a
// scope it gets null.
std::string ScriptUtils::runScanScript(const std::string& trigger, const std::optional<std::string>& scopeJson) {
  return "__do__runScan(" + jsonStringLiteral(trigger) + ", " + (scopeJson ? jsonStringLiteral(*scopeJson) : "null") +
         ");";
}

boost::asio::awaitable<void> ScriptUtils::navigate(std::string url, std::optional<nlohmann::json> expansion,
                                                   bool settingsDirty) {
  auto host = host_.lock();
  if (!host) co_return;
  auto start = [host = std::move(host), script = navigateScript(url, expansion, settingsDirty)](std::function<void(bool)> done) {
    // executeScript() reports completion without a value, so true is only a filler for
    // awaitCompletion<bool>() and says nothing about whether the navigation worked.
    host->executeScript(script, [done] { done(true); });
  };
  co_await awaitCompletion<bool>(std::move(start));
}

boost::asio::awaitable<std::string> ScriptUtils::runScan(std::string trigger, std::optional<std::string> scopeJson) {
  auto host = host_.lock();
  if (!host) co_return kBridgeMissing;
  auto start = [host = std::move(host), script = runScanScript(trigger, scopeJson)](auto done) {
    host->executeScriptWithResult(script, std::move(done));
  };
  const auto result = co_await awaitCompletion<std::optional<nlohmann::json>>(std::move(start));
  // A failed script, a missing result and a result that is not text all give the same answer as a
  // host that has gone, so callers cannot tell these apart.
  if (result && result->is_string()) co_return result->get<std::string>();
  co_return kBridgeMissing;
}

boost::asio::awaitable<std::optional<std::string>> ScriptUtils::scanStatus() {
  auto host = host_.lock();
  if (!host) co_return std::nullopt;
  auto start = [host = std::move(host)](auto done) { host->executeScriptWithResult(kScanStatusScript, std::move(done)); };
  const auto result = co_await awaitCompletion<std::optional<nlohmann::json>>(std::move(start));
  if (!result || !result->is_string()) co_return std::nullopt;
  std::string text = result->get<std::string>();
  // The script runs JSON.stringify on the status, so a null status arrives as the four-letter text
  // "null", not as a JSON null.
  if (text.empty() || text == "null") co_return std::nullopt;
  co_return text;
}

boost::asio::awaitable<std::string> ScriptUtils::refreshSettings() {
  auto host = host_.lock();
  if (!host) co_return kBridgeMissing;
  auto start = [host = std::move(host)](auto done) { host->executeScriptWithResult(kRefreshSettingsScript, std::move(done)); };
  const auto result = co_await awaitCompletion<std::optional<nlohmann::json>>(std::move(start));
  if (result && result->is_string()) co_return result->get<std::string>();
  co_return kBridgeMissing;
}

// False means either that the host has gone or that the page did not deliver the file.
boost::asio::awaitable<bool> ScriptUtils::download(std::string url, std::string filename) {
  auto host = host_.lock();
  if (!host) co_return false;
  auto start = [host = std::move(host), url = std::move(url), filename = std::move(filename)](std::function<void(bool)> done) {
    host->download(url, filename, std::move(done));
  };
  co_return co_await awaitCompletion<bool>(std::move(start));
}

}  // namespace veltrix
