/*
 * Joins the locale's languages with the dictionaries enchant reports and hands the match to
 * WebKit. The choice itself is made in chooseSpellingLanguages(); this code only gathers its
 * input, applies its result and logs it.
 */
#include "webview/spell_checking_gtk.h"

#include <enchant.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/c_handles.h"
#include "foundation/log.h"

namespace veltrix {
namespace {

using EnchantBrokerPtr = std::unique_ptr<EnchantBroker, CFree<enchant_broker_free>>;

// The dictionaries enchant can load, by language tag.
std::vector<std::string> installedDictionaries() {
  std::vector<std::string> names;
  EnchantBrokerPtr broker(enchant_broker_init());
  // Without a broker the list is empty, which ends as spell checking left off.
  if (!broker) return names;
  enchant_broker_list_dicts(
      broker.get(),
      [](const char* tag, const char*, const char*, const char*, void* data) {
        static_cast<std::vector<std::string>*>(data)->emplace_back(tag);
      },
      &names);
  return names;
}

}  // namespace

SpellingChoice enableSpellChecking(WebKitWebContext* context, const EnvironmentLookup& env) {
  auto choice = chooseSpellingLanguages(localeLanguages(env), installedDictionaries());
  if (!choice.languages.empty()) {
    std::vector<const char*> tags;
    for (const auto& language : choice.languages) tags.push_back(language.c_str());
    // WebKit reads the array up to a null pointer. The other entries point into choice.languages,
    // which must stay unchanged until the call returns.
    tags.push_back(nullptr);
    webkit_web_context_set_spell_checking_languages(context, tags.data());
    webkit_web_context_set_spell_checking_enabled(context, TRUE);
  }
  Log().info(choice.logLine);
  return choice;
}

}  // namespace veltrix
