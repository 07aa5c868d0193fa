#include "updater/update_installer.h"

#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "foundation/open_file_limit.h"
#include "foundation/private_files.h"

namespace veltrix::updater {
namespace fs = std::filesystem;

namespace {

// Environment variables through which the tests drive the installer script;
// the application never passes them on.
constexpr const char* kTestSeams[] = {"VELTRIX_UPDATE_TEST_PKEXEC", "VELTRIX_UPDATE_TEST_POLKIT_DIR",
                                     "VELTRIX_UPDATE_TEST_HOLD_SECONDS"};

}  // namespace

fs::path signatureFileOf(const fs::path& archive) { return fs::path(archive.string() + ".sig"); }

fs::path refusalFileOf(const fs::path& archive) { return fs::path(archive.string() + ".refused"); }

std::optional<unsigned long long> processStartTime(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold blanks and parentheses: count from the last ")".
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  for (int index = 3; index <= 22 && (fields >> field); ++index) {
    if (index == 22) {
      try {
        return std::stoull(field);
      } catch (...) {
        return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

bool launchInstaller(const InstallerLaunch& launch, const SpawnDetached& spawn, std::string* error) {
  std::ifstream in(launch.scriptSource, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) text.clear();
  if (text.empty()) {
    *error = "cannot read " + launch.scriptSource.string();
    return false;
  }
  const fs::path script = launch.archive.parent_path() / "install-update.sh";
  if (!replaceFileAtomically(script, text, 0755)) {
    *error = "cannot write " + script.string() + ": " + std::strerror(errno);
    return false;
  }

  const int pid = static_cast<int>(::getpid());
  const auto started = processStartTime(pid);
  std::vector<std::string> argv = {"/bin/sh",
                                   script.string(),
                                   std::to_string(pid),
                                   started ? std::to_string(*started) : "0",
                                   launch.archive.string(),
                                   launch.installationRoot.string(),
                                   launch.sha256,
                                   launch.version,
                                   launch.architecture,
                                   launch.lockFile.string(),
                                   launch.logFile.string()};
  argv.insert(argv.end(), launch.restartArguments.begin(), launch.restartArguments.end());
  return spawn(argv, error);
}

bool spawnDetachedProcess(const std::vector<std::string>& argv, std::string* error) {
  std::vector<gchar*> args;
  for (const auto& arg : argv) args.push_back(const_cast<gchar*>(arg.c_str()));
  args.push_back(nullptr);
  gchar** env = g_get_environ();
  for (const char* seam : kTestSeams) env = g_environ_unsetenv(env, seam);
  GError* spawnError = nullptr;
  // Without G_SPAWN_LEAVE_DESCRIPTORS_OPEN every descriptor above 2 is
  // closed in the child; setsid() detaches it from our session so that it
  // outlives the quit that follows.
  const gboolean ok = g_spawn_async(
      nullptr, args.data(), env, G_SPAWN_DEFAULT,
      [](gpointer) {
        ::setsid();
        restoreOpenFileLimitInChild();
      },
      nullptr, nullptr, &spawnError);
  g_strfreev(env);
  if (!ok) {
    *error = spawnError ? spawnError->message : "cannot start " + argv.front();
    g_clear_error(&spawnError);
    return false;
  }
  return true;
}

}  // namespace veltrix::updater
