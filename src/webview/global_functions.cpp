/*
 * Reads the page helper script from the resource folder and returns its bytes unchanged, or an
 * empty text after a warning.
 */
#include "webview/global_functions.h"

#include <fstream>
#include <sstream>

#include "foundation/log.h"

namespace veltrix {

std::string globalFunctionsScript(const std::filesystem::path& resourceFolder) {
  std::ifstream in;
  // An empty folder leaves the stream closed and so ends in the warning below, instead of looking
  // in the working directory.
  if (!resourceFolder.empty()) in.open(resourceFolder / "GlobalFunctions.js", std::ios::binary);
  if (!in.is_open()) {
    Log().warning("ScriptUtils: GlobalFunctions.js not found in bundle");
    return {};
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace veltrix
