#pragma once

#include <gio/gio.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace veltrix::test {

// Owns org.freedesktop.FileManager1 on the session bus, on a connection and
// thread of its own, and records the URIs of every ShowItems call.
class FakeFileManager {
 public:
  FakeFileManager();
  ~FakeFileManager();
  FakeFileManager(const FakeFileManager&) = delete;
  FakeFileManager& operator=(const FakeFileManager&) = delete;

  // True once the name is owned (waits up to 10 seconds).
  bool ready() const;
  std::vector<std::string> shownItems() const;

 private:
  void run();
  static void onMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);

  GMainContext* context_;
  GMainLoop* loop_;
  std::atomic<int> state_{0};  // 0 starting, 1 owned, -1 failed
  mutable std::mutex mutex_;
  std::vector<std::string> shown_;
  std::thread thread_;
};

}  // namespace veltrix::test
