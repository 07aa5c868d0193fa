#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace veltrix::test {

struct ToolResult {
  int exitStatus = -1;  // -1: did not end in time, or did not start
  std::string out;
};

// Runs a command line tool to its end while the main loop keeps running (a
// tool that reads our clipboard needs us to answer it), feeding it `input`
// and collecting its standard output unless `captureOutput` is false (tools
// that fork a server which keeps the pipe open, like "xclip -i").
ToolResult runTool(const std::vector<std::string>& argv, const std::optional<std::string>& input = std::nullopt,
                   bool captureOutput = true, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A program that runs beside the test (a file manager), ended with SIGTERM
// (then SIGKILL) when the object goes.
class ScopedProgram {
 public:
  explicit ScopedProgram(const std::vector<std::string>& argv);
  ~ScopedProgram();
  ScopedProgram(const ScopedProgram&) = delete;
  ScopedProgram& operator=(const ScopedProgram&) = delete;
  bool started() const { return pid_ > 0; }

 private:
  int pid_ = -1;
};

}  // namespace veltrix::test
