#include <gio/gio.h>

#include "foundation/log.h"
#include "net/proxy_resolver.h"

namespace veltrix::net {
namespace {

class GioProxyResolver : public ProxyResolver {
 public:
  std::optional<std::vector<std::string>> lookup(const std::string& url) override {
    // The default resolver is made once per process and is safe to use
    // from any thread; GIO's dummy resolver means there is no module.
    GProxyResolver* resolver = g_proxy_resolver_get_default();
    if (resolver == nullptr || std::string(G_OBJECT_TYPE_NAME(resolver)) == "GDummyProxyResolver") {
      return std::nullopt;
    }
    GError* error = nullptr;
    gchar** uris = g_proxy_resolver_lookup(resolver, url.c_str(), nullptr, &error);
    std::vector<std::string> answer;
    if (uris == nullptr) {
      Log().warning(std::string("HTTP: the desktop's proxy settings give no answer, going direct: ") +
                    (error ? error->message : "unknown error"));
      if (error) g_error_free(error);
      return std::vector<std::string>{"direct://"};
    }
    for (gchar** uri = uris; *uri != nullptr; ++uri) answer.emplace_back(*uri);
    g_strfreev(uris);
    if (answer.empty()) answer.emplace_back("direct://");
    return answer;
  }
};

}  // namespace

std::shared_ptr<ProxyResolver> makeGioProxyResolver() { return std::make_shared<GioProxyResolver>(); }

}  // namespace veltrix::net
