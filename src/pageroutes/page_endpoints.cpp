/*
 * Registers the HTTP routes that drive the main window and the hosted page. A handler reads its
 * input, reaches the page through the shared PageDriver, awaits the script call and turns the
 * result into JSON. The handlers share one body reader and one "bridge_missing" answer. They run
 * on the server's loop, so window work is sent to the main thread.
 */
#include "pageroutes/page_endpoints.h"

#include "foundation/log.h"
#include "http/http_error.h"
#include "http/json_body.h"
#include "http/json_responder.h"
#include "http/main_thread_awaitable.h"
#include "http/router.h"
#include "server/page_driver.h"

namespace veltrix {
namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Sent with status 200: callers must look at "success", not at the HTTP status.
const json kBridgeMissing = {{"success", false}, {"error", "bridge_missing"}};

// The bodies of the page-driving requests: a top-level object or array of at
// most 1 MiB and 64 levels.
const JsonBodyOptions kPageBody{JsonLimits{1 << 20, 64}, true};

HttpResponse invalidBody(const HttpRequest& request) {
  return respond({{"error", "Invalid JSON body"}}, 400, request);
}

// The request's body for `who`: none for no (or an empty) body; false, logged
// as "<who>: invalid JSON body: <error>", when it does not parse. A body over
// the bound throws HttpError(413).
asio::awaitable<bool> readPageBody(HttpRequest& request, const char* who, std::optional<json>& out) {
  // The three outcomes stay apart: too large throws, unparsable returns false and becomes the
  // caller's 400, and an absent body returns true with `out` empty.
  JsonBodyResult read = co_await takeJsonBody(request, kPageBody);
  if (read.status == 413) throw HttpError(413);
  if (read.failed()) Log().error(std::string(who) + ": invalid JSON body: " + read.error);
  out = std::move(read.value);
  co_return !read.failed();
}

// Null for a missing driver as well as for a driver without scripts, so handlers need one check.
// They keep the returned pointer in a local, which holds the scripts alive across the co_await.
std::shared_ptr<ScriptUtils> pageOf(const std::shared_ptr<PageDriver>& page) {
  return page ? page->scripts() : nullptr;
}

}  // namespace

void EPApp::registerOn(Router& routes, const std::shared_ptr<LocalServer>&) {
  // Captures the driver and not `this`, so the handler does not depend on the endpoint object. The
  // captures live in the closure and not in the coroutine's frame, so the closure has to outlast a
  // running request.
  routes.get("/api/app/:action", [page = page_](HttpRequest& request) -> asio::awaitable<HttpResponse> {
    const std::string action = request.parameter("action").value_or("");
    Log().info("Received request for app: " + action);
    if (action.empty()) co_return respond({{"error", "action is required"}}, 400, request);
    // Checked before the action's name: without a page even an unknown action answers "app is not
    // available".
    if (!page || !page->hasPage()) co_return respond({{"error", "app is not available"}}, 400, request);
    if (action != "openwindow") co_return respond({{"error", "unknown action"}}, 400, request);
    // Awaited, so the reference to `page` stays valid and the answer is sent only after the window
    // call has run.
    co_await onMainThread([&page] { page->showWindow(); });
    co_return respond({{"message", "window opened"}}, 200, request);
  });
}

void EPNavigate::registerOn(Router& routes, const std::shared_ptr<LocalServer>&) {
  routes.post("/api/navigate", [page = page_](HttpRequest& request) -> asio::awaitable<HttpResponse> {
    std::string url;
    std::optional<json> expansion;
    bool settingsDirty = true;
    std::optional<json> body;
    const bool parsed = co_await readPageBody(request, "EPNavigate", body);
    if (!parsed) co_return invalidBody(request);
    // A missing body or a top-level array keeps the defaults: the empty url, logged as "<home>",
    // no expansion and settingsDirty true.
    if (body && body->is_object()) {
      url = jsonText(*body, "url").value_or("");
      // An explicit null counts as absent. Any other scalar is refused: {"expansion": 5} answers
      // 400, while {"expansion": []} is passed on.
      if (const auto it = body->find("expansion"); it != body->end() && !it->is_null()) {
        if (!it->is_object() && !it->is_array()) {
          Log().error("EPNavigate: invalid JSON body: \"expansion\" is neither an object nor an array");
          co_return invalidBody(request);
        }
        expansion = *it;
      }
      settingsDirty = jsonBoolean(*body, "settingsDirty").value_or(true);
    }
    Log().info("Received request to navigate to: " + (url.empty() ? std::string("<home>") : url) +
               " (settingsDirty=" + (settingsDirty ? "true" : "false") + ")");
    // Without a page nothing is navigated, yet the answer below is still a success with the url
    // echoed.
    if (auto utils = pageOf(page)) {
      co_await utils->navigate(url, std::move(expansion), settingsDirty);
    }
    co_return respond({{"success", true}, {"url", url}}, 200, request);
  }, RouteOptions{kPageBody.limits.maxBytes});
}

void EPScanRun::registerOn(Router& routes, const std::shared_ptr<LocalServer>&) {
  routes.post("/api/scan/run", [page = page_](HttpRequest& request) -> asio::awaitable<HttpResponse> {
    std::optional<json> body;
    const bool parsed = co_await readPageBody(request, "EPScanRun", body);
    if (!parsed) co_return invalidBody(request);
    std::string trigger = "Remote";
    std::optional<std::string> scope;
    if (body && body->is_object()) {
      trigger = jsonText(*body, "trigger").value_or("Remote");
      // A scope that is no object is ignored without an error, unlike a wrong "expansion" in
      // EPNavigate.
      if (const auto it = body->find("scope"); it != body->end() && it->is_object()) {
        // Compact JSON text, for example {"a":1}. The replace handler substitutes invalid UTF-8,
        // where the default handler would throw.
        scope = it->dump(-1, ' ', false, json::error_handler_t::replace);
      }
    }
    Log().info("Received request to run a scan (trigger=" + trigger + ", scope=" + scope.value_or("nil") + ")");
    auto utils = pageOf(page);
    // GCC 12 destroys a temporary twice when co_await stands in a conditional
    // expression; each awaited call stands alone.
    std::string answer = "bridge_missing";
    if (utils) answer = co_await utils->runScan(trigger, scope);
    // A missing page leaves the preset text in place and so shares this branch with a page that
    // lacks the function. Any other answer is passed on as "status".
    if (answer == "bridge_missing") {
      Log().error("EPScanRun: hosted web app does not expose the scan bridge");
      co_return respond(kBridgeMissing, 200, request);
    }
    co_return respond({{"success", true}, {"status", answer}}, 200, request);
  }, RouteOptions{kPageBody.limits.maxBytes});
}

void EPScanStatus::registerOn(Router& routes, const std::shared_ptr<LocalServer>&) {
  routes.get("/api/scan/status", [page = page_](HttpRequest& request) -> asio::awaitable<HttpResponse> {
    // The answer when there is no page, no reply or a reply that is no JSON object; the steps
    // below only overwrite it.
    json answer = {{"success", true}, {"available", false}, {"isScanning", false}};
    auto utils = pageOf(page);
    std::optional<std::string> text;
    if (utils) text = co_await utils->scanStatus();
    if (text) {
      // The text comes from the page, so it is parsed under the same size and depth limits as a
      // request body.
      const auto status = parseBoundedJson(*text, kPageBody.limits).value;
      if (status && status->is_object()) {
        answer["available"] = true;
        const auto scanning = status->find("isScanning");
        // The type is tested before get<bool>(), which throws on anything but a boolean. A status
        // of {"isScanning": 1} therefore gives available true and isScanning false.
        answer["isScanning"] = scanning != status->end() && scanning->is_boolean() && scanning->get<bool>();
        for (const char* key : {"stage", "trigger"}) {
          if (const auto value = jsonText(*status, key)) answer[key] = *value;
        }
      }
    }
    co_return respond(answer, 200, request);
  });
}

void EPSettingsRefresh::registerOn(Router& routes, const std::shared_ptr<LocalServer>&) {
  routes.post("/api/settings/refresh", [page = page_](HttpRequest& request) -> asio::awaitable<HttpResponse> {
    Log().verbose("Received request to refresh settings");
    auto utils = pageOf(page);
    std::string answer = "bridge_missing";
    if (utils) answer = co_await utils->refreshSettings();
    // Stricter than the scan route: only "accepted" is a success, and every other answer is
    // reported as a missing bridge.
    if (answer != "accepted") {
      Log().error("EPSettingsRefresh: hosted web app does not expose the refresh bridge");
      co_return respond(kBridgeMissing, 200, request);
    }
    co_return respond({{"success", true}}, 200, request);
  }, RouteOptions{kPageBody.limits.maxBytes});
}

}  // namespace veltrix
