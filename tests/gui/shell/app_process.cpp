/*
 * Gives the tests a private environment to start a program in, and the means to watch that program
 * from outside. AppHome copies the current environment and redirects it below one root folder.
 * AppProcess spawns an executable with that map and keeps its pid until the process has been
 * reaped. Log text and HTTP status are then polled to learn how far the program has come, while
 * run() handles helper commands that are waited for to their end. The last functions deal with
 * processes known only by pid, through signals and /proc.
 */
#include "app_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <curl/curl.h>
#include <glib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "support/test_support.h"

extern char** environ;

namespace veltrix::test {
namespace fs = std::filesystem;

// Inherited variables are copied first, so the assignments and erasures after the loop win over
// whatever the caller's shell had set.
AppHome::AppHome(const fs::path& root) : root_(root) {
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    const auto equals = text.find('=');
    // Splits at the first '=', so a value may contain more of them: "A=b=c" gives A the value
    // "b=c".
    if (equals != std::string::npos) environment_[text.substr(0, equals)] = text.substr(equals + 1);
  }
  environment_["HOME"] = root.string();
  environment_["XDG_DATA_HOME"] = (root / "data").string();
  environment_["XDG_CONFIG_HOME"] = (root / "config").string();
  environment_["XDG_CACHE_HOME"] = (root / "cache").string();
  environment_["XDG_RUNTIME_DIR"] = runtimeFolder().parent_path().string();
  // Port 1 on the loopback interface: nothing is ever fetched from outside.
  environment_["QUORVALE_APP_URL"] = "http://127.0.0.1:1/";
  environment_["NO_AT_BRIDGE"] = "1";
  environment_.erase("QUORVALE_IPC_PORT");
  environment_.erase("GDK_BACKEND");
  // Only the runtime folder is created here, open to its owner alone as the XDG rules demand of
  // XDG_RUNTIME_DIR. The data, config and cache folders are merely named.
  fs::create_directories(runtimeFolder().parent_path());
  ::chmod(runtimeFolder().parent_path().c_str(), 0700);
}

fs::path AppHome::dataFolder(const std::optional<std::string>& profile) const {
  fs::path folder = root_ / "data" / "New Veltrix";
  return profile ? folder / *profile : folder;
}

fs::path AppHome::runtimeFolder() const { return root_ / "runtime" / "New Veltrix"; }

fs::path AppHome::logFile(const std::optional<std::string>& profile) const {
  return dataFolder(profile) / "New Quorvale.log";
}

fs::path AppHome::settingsFile(const std::optional<std::string>& profile) const {
  return dataFolder(profile) / "New Veltrix.json";
}

AppProcess::AppProcess(const AppHome& home, const std::vector<std::string>& arguments,
                       const std::map<std::string, std::string>& overrides)
    : AppProcess(VELTRIX_APP_EXECUTABLE, home, arguments, overrides) {}

AppProcess::AppProcess(const fs::path& executable, const AppHome& home, const std::vector<std::string>& arguments,
                       const std::map<std::string, std::string>& overrides, const fs::path& errorFile) {
  std::vector<std::string> argv{executable.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<std::string> env;
  auto variables = home.environment();
  for (const auto& [name, value] : overrides) variables[name] = value;
  for (const auto& [name, value] : variables) env.push_back(name + "=" + value);
  std::vector<char*> argvPointers;
  // The pointers refer into the strings of argv, as envPointers do into env, so both vectors must
  // be complete before this point and outlive the spawn call.
  for (auto& a : argv) argvPointers.push_back(a.data());
  argvPointers.push_back(nullptr);
  std::vector<char*> envPointers;
  for (auto& e : env) envPointers.push_back(e.data());
  envPointers.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!errorFile.empty()) {
    posix_spawn_file_actions_addopen(&actions, 2, errorFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  }
  // posix_spawn does not search PATH, so the executable must be given as a path.
  const int spawned =
      posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, argvPointers.data(), envPointers.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start " + argv[0]);
}

AppProcess::~AppProcess() {
  // A stored status means the child was already reaped. Its pid may belong to another process by
  // then, so it must not be signalled.
  if (status_ || pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

void AppProcess::signal(int number) const { ::kill(pid_, number); }

std::optional<int> AppProcess::waitForExit(std::chrono::milliseconds timeout) {
  waitFor(
      [&] {
        // A child can be reaped only once, so later calls answer from the stored status instead of
        // asking waitpid again.
        if (status_) return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
          // Exit code 3 is stored as 3, death by SIGKILL as -9.
          status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        }
        return status_.has_value();
      },
      timeout);
  return status_;
}

std::vector<std::string> logMessages(const fs::path& logFile) {
  std::vector<std::string> messages;
  std::istringstream in(readFile(logFile));
  std::string line;
  while (std::getline(in, line)) {
    // "[<time>] [<level>] <message>"
    const auto level = line.find("] [");
    const auto end = level == std::string::npos ? std::string::npos : line.find("] ", level + 3);
    // For "[12:00] [info] Ready", level is 6 and end is 13, so the message starts at 15. A line
    // without both brackets is kept whole.
    messages.push_back(end == std::string::npos ? line : line.substr(end + 2));
  }
  return messages;
}

std::size_t countLogLines(const fs::path& logFile, const std::string& prefix) {
  std::size_t count = 0;
  for (const auto& message : logMessages(logFile)) count += message.starts_with(prefix) ? 1 : 0;
  return count;
}

bool waitForLogLine(const fs::path& logFile, const std::string& prefix, std::chrono::milliseconds timeout) {
  // Each check reads the whole log again, so a line written before the call counts too.
  return waitFor([&] { return countLogLines(logFile, prefix) > 0; }, timeout);
}

long httpStatus(int port, const std::string& path) {
  // TLS is tried first, and plain HTTP only if that gave no status. Each attempt has its own 5
  // second limit, so a call can take about 10 seconds.
  for (const char* scheme : {"https", "http"}) {
    CURL* curl = curl_easy_init();
    const std::string url = std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + path;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 5L);
    // Keeps proxy variables in the environment from diverting the loopback request.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    // Discards the body, which curl would otherwise print to standard output. Returning less than
    // the full size would abort the transfer.
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) { return size * count; });
    long status = 0;
    // An error page such as 404 is still CURLE_OK, so its code is returned.
    if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    if (status != 0) return status;
  }
  return 0;
}

CommandResult run(const std::vector<std::string>& arguments, const std::map<std::string, std::string>* env,
                  const fs::path& folder, bool capture) {
  std::vector<std::string> args = arguments;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envText;
  std::vector<char*> envp;
  // A null env inherits this process's environment, whereas an empty map starts the command with
  // no variables at all.
  if (env) {
    for (const auto& [name, value] : *env) envText.push_back(name + "=" + value);
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  g_autofree gchar* out = nullptr;
  g_autofree gchar* err = nullptr;
  gint wait = 0;
  CommandResult result;
  g_autoptr(GError) error = nullptr;
  const auto flags = static_cast<GSpawnFlags>(
      G_SPAWN_SEARCH_PATH | (capture ? 0 : G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL));
  if (!g_spawn_sync(folder.empty() ? nullptr : folder.c_str(), argv.data(), env ? envp.data() : nullptr, flags,
                    nullptr, nullptr, capture ? &out : nullptr, capture ? &err : nullptr, &wait, &error)) {
    // The command could not be started: status stays -1 and the output carries GLib's reason.
    result.output = error->message;
    return result;
  }
  // Death by a signal also gives -1. Standard error follows all of standard output, not
  // interleaved with it.
  result.status = WIFEXITED(wait) ? WEXITSTATUS(wait) : -1;
  result.output = std::string(out ? out : "") + (err ? err : "");
  return result;
}

bool processGone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  // A process that another parent has not reaped yet is gone all the same.
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The name in parentheses may itself contain ')' or spaces, so the last ')' is the one that
  // counts: in "42 (a) b) Z 1" it is at 8 and the state at 10.
  const auto close = stat.rfind(')');
  return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

void endIfRunning(pid_t pid, const std::filesystem::path& executable, std::chrono::milliseconds grace) {
  endIfStillOurs(
      pid,
      [&executable](int running) {
        std::error_code ec;
        // The link holds a resolved absolute path, so executable must be given in that form to
        // match. An unreadable link yields an empty path through ec instead of throwing.
        return std::filesystem::read_symlink("/proc/" + std::to_string(running) + "/exe", ec) == executable;
      },
      grace);
}

}  // namespace veltrix::test
