// The replacements themselves: each records its path and calls the C
// library's own function (dlsym RTLD_NEXT).
#undef _FORTIFY_SOURCE
#include "file_call_recorder.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <condition_variable>
#include <mutex>

#include "foundation/main_thread.h"

namespace veltrix::test {
namespace {

// One instance of this serves every replacement and every recorder method, and `mutex` guards all
// of its fields. `changed` carries news both ways: a rise in `waiting` wakes someoneWaits(), and a
// cleared `held` wakes the held callers. Both kinds of waiter may sleep on it at once, so it is
// signalled with notify_all().
struct State {
  std::mutex mutex;
  std::condition_variable changed;
  bool active = false;
  std::string folder;  // with a trailing "/"
  std::vector<FileCallRecorder::Call> calls;
  bool held = false;
  int waiting = 0;
};

State& state() {
  static State* s = new State;  // never destroyed: calls may come during exit
  return *s;
}

// Runs before the real call, so a held call has not reached the disk yet. Null and relative paths
// are dropped here; for the *at functions that includes any path relative to `dir`, which is not
// consulted.
void record(const char* function, const char* path) {
  if (path == nullptr || path[0] != '/') return;
  State& s = state();
  std::unique_lock lock(s.mutex);
  if (!s.active) return;
  const std::string text(path);
  // With the folder "/t/", the path "/t/a" passes by its prefix and "/t" passes by the second
  // test, while "/tmp" passes neither. The trailing slash is what keeps such neighbours out.
  if (text.compare(0, s.folder.size(), s.folder) != 0 && text + "/" != s.folder) return;
  const bool onMain = isMainThread();
  // The entry is added before the wait, so calls() already lists a call that is still held.
  s.calls.push_back({function, text, onMain});
  if (onMain || !s.held) return;
  ++s.waiting;
  s.changed.notify_all();
  // Waiting gives up the mutex, so calls(), release() and other threads' calls can go on
  // meanwhile. A thread that wakes after a new hold() finds `held` set again and keeps waiting.
  s.changed.wait(lock, [&] { return !s.held; });
  --s.waiting;
}

// RTLD_NEXT searches the objects after this one, so the lookup skips the replacement of the same
// name. Calling the function by its plain name would come straight back here.
template <class Fn>
Fn real(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

FileCallRecorder::FileCallRecorder(std::string folder) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  // An empty folder becomes "/", the prefix of every absolute path.
  if (folder.empty() || folder.back() != '/') folder += '/';
  s.folder = std::move(folder);
  s.calls.clear();
  s.active = true;
}

// release() comes first, before the lock is taken: it locks the same non-recursive mutex itself.
// It also lets held threads go and leaves `held` false for the next recorder, as the constructor
// does not reset it.
FileCallRecorder::~FileCallRecorder() {
  release();
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.active = false;
}

std::vector<FileCallRecorder::Call> FileCallRecorder::calls() const {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.calls;
}

void FileCallRecorder::hold() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.held = true;
}

void FileCallRecorder::release() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.held = false;
  s.changed.notify_all();
}

bool FileCallRecorder::someoneWaits(std::chrono::milliseconds timeout) const {
  State& s = state();
  std::unique_lock lock(s.mutex);
  // Yields the predicate's value when the time runs out, so a thread that is already waiting gives
  // true even with a zero timeout.
  return s.changed.wait_for(lock, timeout, [&] { return s.waiting > 0; });
}

}  // namespace veltrix::test

using veltrix::test::real;
using veltrix::test::record;

// Mode only with O_CREAT or O_TMPFILE, as the C library reads it.
#define VELTRIX_MODE_ARG(flags)                                    \
  mode_t mode = 0;                                                 \
  if (((flags) & O_CREAT) != 0 || ((flags) & O_TMPFILE) == O_TMPFILE) { \
    va_list args;                                                  \
    va_start(args, flags);                                         \
    mode = va_arg(args, mode_t);                                   \
    va_end(args);                                                  \
  }

extern "C" {

int open(const char* path, int flags, ...) {
  // Has to expand inside the variadic function itself, since va_start needs that function's own
  // last named parameter.
  VELTRIX_MODE_ARG(flags)
  record("open", path);
  static auto fn = real<int (*)(const char*, int, ...)>("open");
  return fn(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  VELTRIX_MODE_ARG(flags)
  record("open64", path);
  static auto fn = real<int (*)(const char*, int, ...)>("open64");
  return fn(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  VELTRIX_MODE_ARG(flags)
  record("openat", path);
  static auto fn = real<int (*)(int, const char*, int, ...)>("openat");
  return fn(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
  VELTRIX_MODE_ARG(flags)
  record("openat64", path);
  static auto fn = real<int (*)(int, const char*, int, ...)>("openat64");
  return fn(dir, path, flags, mode);
}

int mkdir(const char* path, mode_t mode) {
  record("mkdir", path);
  static auto fn = real<int (*)(const char*, mode_t)>("mkdir");
  return fn(path, mode);
}

int stat(const char* __restrict path, struct stat* __restrict buf) {
  record("stat", path);
  static auto fn = real<int (*)(const char*, struct stat*)>("stat");
  return fn(path, buf);
}

int lstat(const char* __restrict path, struct stat* __restrict buf) {
  record("lstat", path);
  static auto fn = real<int (*)(const char*, struct stat*)>("lstat");
  return fn(path, buf);
}

int fstatat(int dir, const char* __restrict path, struct stat* __restrict buf, int flags) {
  record("fstatat", path);
  static auto fn = real<int (*)(int, const char*, struct stat*, int)>("fstatat");
  return fn(dir, path, buf, flags);
}

// Only `from` is matched against the folder, so a rename is listed under its source path.
int rename(const char* from, const char* to) {
  record("rename", from);
  static auto fn = real<int (*)(const char*, const char*)>("rename");
  return fn(from, to);
}

int remove(const char* path) {
  record("remove", path);
  static auto fn = real<int (*)(const char*)>("remove");
  return fn(path);
}

int unlink(const char* path) {
  record("unlink", path);
  static auto fn = real<int (*)(const char*)>("unlink");
  return fn(path);
}

int rmdir(const char* path) {
  record("rmdir", path);
  static auto fn = real<int (*)(const char*)>("rmdir");
  return fn(path);
}

DIR* opendir(const char* path) {
  record("opendir", path);
  static auto fn = real<DIR* (*)(const char*)>("opendir");
  return fn(path);
}

int utimensat(int dir, const char* path, const struct timespec times[2], int flags) {
  record("utimensat", path);
  static auto fn = real<int (*)(int, const char*, const struct timespec*, int)>("utimensat");
  return fn(dir, path, times, flags);
}

}  // extern "C"
