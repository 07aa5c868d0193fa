#pragma once

#include <filesystem>
#include <string>

namespace veltrix {

// The page-side helper script "GlobalFunctions.js" from the resource folder,
// read on each call; the empty text, with the warning
// "ScriptUtils: GlobalFunctions.js not found in bundle", when it is not there.
std::string globalFunctionsScript(const std::filesystem::path& resourceFolder);

}  // namespace veltrix
