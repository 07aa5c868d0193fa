#pragma once

#include "foundation/environment.h"
#include "webview/spell_languages.h"

typedef struct _WebKitWebContext WebKitWebContext;

namespace veltrix {

// Turns on WebKit's spell checker in the languages of the locale that `env`
// describes (localeLanguages()) that have a dictionary the spell checker
// (enchant) can load, and logs one line with the languages chosen or why
// there are none. Without any, spell checking
// stays off. Answers the choice.
//
// WebKit has one spell checker per process: `context` is where it is set,
// and every context of the process follows.
//
// Main thread. WebKit loads the dictionaries here (a fraction of a second);
// views already open follow.
SpellingChoice enableSpellChecking(WebKitWebContext* context, const EnvironmentLookup& env);

}  // namespace veltrix
