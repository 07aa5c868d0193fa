// A process that does with the drag file system what the application does,
// as whichever user it is run as:
//   drag_mount_holder mount <folder>   mounts in <folder>, publishes a file
//       whose download never ends (a drag under way), starts `sleep` the
//       way a program opened from the application is started (nothing
//       closed but what is marked close-on-exec), prints "ready <sleeper's
//       id>" and waits to be killed;
//   drag_mount_holder start <folder>   what a start-up does: makes the file
//       system with its background sweep, waits for the sweep, exits 0.
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "dragout/drag_file_system.h"
#include "dragout/growing_file.h"

extern char** environ;

using veltrix::dragout::GrowingFile;
using veltrix::dragout::makeFuseDragFileSystem;

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string mode = argv[1];
  const std::filesystem::path folder = argv[2];
  const auto parent = [folder] { return std::optional<std::filesystem::path>(folder); };
  if (mode == "start") {
    std::thread sweep;
    {
      auto fileSystem = makeFuseDragFileSystem(parent, [&sweep](std::function<void()> work) {
        sweep = std::thread(std::move(work));
      });
      if (sweep.joinable()) sweep.join();
    }
    return 0;
  }
  if (mode != "mount") return 2;
  auto fileSystem = makeFuseDragFileSystem(parent);
  auto file = std::make_shared<GrowingFile>(1 << 20);
  if (!fileSystem->available() || !fileSystem->publish({{"under-way.bin", file}}, {})) {
    std::printf("failed\n");
    return 1;
  }
  pid_t sleeper = 0;
  const char* sleepArgv[] = {"sleep", "300", nullptr};
  if (posix_spawnp(&sleeper, "sleep", nullptr, nullptr, const_cast<char**>(sleepArgv), environ) != 0) return 1;
  std::printf("ready %d\n", static_cast<int>(sleeper));
  std::fflush(stdout);
  for (;;) pause();
}
