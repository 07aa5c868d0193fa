#include "updater/update_installer.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/open_file_limit.h"
#include "release/process_start.h"
#include "release/update_helper.h"

namespace veltrix::updater {
namespace fs = std::filesystem;

namespace {

// Environment variables through which the tests drive the update helper;
// the application never passes them on.
constexpr const char* kTestSeams[] = {"VELTRIX_UPDATE_TEST_PKEXEC", "VELTRIX_UPDATE_TEST_POLKIT_DIR",
                                     "VELTRIX_UPDATE_TEST_HOLD_SECONDS", "VELTRIX_UPDATE_TEST_NO_EXCHANGE"};

}  // namespace

fs::path signatureFileOf(const fs::path& archive) { return fs::path(archive.string() + ".sig"); }

fs::path refusalFileOf(const fs::path& archive) { return fs::path(archive.string() + ".refused"); }

bool launchInstaller(const InstallerLaunch& launch, const SpawnDetached& spawn, std::string* error) {
  // Run in place: a program keeps running from a tree that is moved away,
  // and the helper reads nothing of the tree by its path once it has
  // started.
  const fs::path helper = launch.installationRoot / release::kHelperInTree;
  struct stat info {};
  if (::stat(helper.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & S_IXUSR) == 0) {
    *error = "the installation has no update helper at " + helper.string();
    return false;
  }
  const int pid = static_cast<int>(::getpid());
  const auto started = release::processStartTime(pid);
  std::vector<std::string> argv = {helper.string(),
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
