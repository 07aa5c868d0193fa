#pragma once

// Stands in for the C library's file-system calls in this test binary (the
// binary exports them, so the C++ library's calls come here too) to see
// which thread makes them, and can hold them as a hanging disk would.

#include <chrono>
#include <string>
#include <vector>

namespace veltrix::test {

class FileCallRecorder {
 public:
  struct Call {
    std::string function;
    std::string path;
    bool onMain = false;
  };

  // Records the calls on absolute paths inside `folder` until the recorder
  // is destroyed; one recorder at a time.
  explicit FileCallRecorder(std::string folder);
  ~FileCallRecorder();
  FileCallRecorder(const FileCallRecorder&) = delete;
  FileCallRecorder& operator=(const FileCallRecorder&) = delete;

  std::vector<Call> calls() const;

  // While held, a recorded call off the main thread waits for release() (a
  // call on the main thread never waits: it is recorded, and the test fails
  // on it instead of hanging).
  void hold();
  void release();
  // Whether some call waits in hold() now, waiting up to `timeout` for one.
  bool someoneWaits(std::chrono::milliseconds timeout) const;
};

}  // namespace veltrix::test
