#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace veltrix::test {

// tests/gui/appearance/stand_in_portal.py as a child process: the desktop's
// Settings portal on the test's session bus. The constructor returns once it
// owns the portal's name; send() returns once the bus has what the command
// sent. The destructor makes it leave the bus and reaps it.
class StandInPortal {
 public:
  explicit StandInPortal(std::vector<std::string> options = {});
  ~StandInPortal();
  StandInPortal(const StandInPortal&) = delete;
  StandInPortal& operator=(const StandInPortal&) = delete;

  // One command of the script ("set 1", "forge <uint32 2>", ...).
  void send(const std::string& command);
  // Leaves the bus and waits for the process to end.
  void quit();

 private:
  std::string readLine();

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
};

}  // namespace veltrix::test
