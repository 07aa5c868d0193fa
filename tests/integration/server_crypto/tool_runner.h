#pragma once

#include <glib.h>

#include <string>
#include <vector>

namespace veltrix::test {

struct ToolRun {
  bool ok = false;  // started and exited with status 0
  std::string output;
  std::string errors;
};

// Runs a program (looked up in PATH) with a fixed argument vector and waits
// for it, capturing its standard output and error.
inline ToolRun runTool(const std::vector<std::string>& argv) {
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  ToolRun run;
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint status = 0;
  GError* error = nullptr;
  if (!g_spawn_sync(nullptr, cargv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, &err, &status,
                    &error)) {
    run.errors = error->message;
    g_error_free(error);
    return run;
  }
  run.output = out ? out : "";
  run.errors = err ? err : "";
  g_free(out);
  g_free(err);
  run.ok = g_spawn_check_wait_status(status, nullptr);
  return run;
}

}  // namespace veltrix::test
