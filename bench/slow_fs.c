// A pass-through file system that answers every request after a fixed
// delay, for measuring what a slow or network home folder does to the
// application (bench/frame_probe.sh):
//   veltrix_slow_fs <backing folder> <mount point> <delay ms>
// Runs in the foreground until it is unmounted (fusermount3 -u <mount point>).
// Multithreaded: requests wait side by side, as on a network file system.
#define _GNU_SOURCE
#define FUSE_USE_VERSION 35

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static int backing = -1;
static long delayNs = 0;

static void pause_(void) {
  if (delayNs <= 0) return;
  struct timespec wait = {delayNs / 1000000000L, delayNs % 1000000000L};
  while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
  }
}

// Paths arrive as "/a/b"; relative to the backing folder's descriptor.
static const char* rel(const char* path) {
  while (*path == '/') ++path;
  return *path ? path : ".";
}

static int sgetattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  pause_();
  int r = fi ? fstat((int)fi->fh, st) : fstatat(backing, rel(path), st, AT_SYMLINK_NOFOLLOW);
  return r == 0 ? 0 : -errno;
}

static int smkdir(const char* path, mode_t mode) {
  pause_();
  return mkdirat(backing, rel(path), mode) == 0 ? 0 : -errno;
}

static int sunlink(const char* path) {
  pause_();
  return unlinkat(backing, rel(path), 0) == 0 ? 0 : -errno;
}

static int srmdir(const char* path) {
  pause_();
  return unlinkat(backing, rel(path), AT_REMOVEDIR) == 0 ? 0 : -errno;
}

static int srename(const char* from, const char* to, unsigned int flags) {
  pause_();
  return renameat2(backing, rel(from), backing, rel(to), flags) == 0 ? 0 : -errno;
}

static int schmod(const char* path, mode_t mode, struct fuse_file_info* fi) {
  pause_();
  int r = fi ? fchmod((int)fi->fh, mode) : fchmodat(backing, rel(path), mode, 0);
  return r == 0 ? 0 : -errno;
}

static int struncate(const char* path, off_t size, struct fuse_file_info* fi) {
  pause_();
  if (fi) return ftruncate((int)fi->fh, size) == 0 ? 0 : -errno;
  int fd = openat(backing, rel(path), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  int r = ftruncate(fd, size) == 0 ? 0 : -errno;
  close(fd);
  return r;
}

static int sutimens(const char* path, const struct timespec tv[2], struct fuse_file_info* fi) {
  pause_();
  int r = fi ? futimens((int)fi->fh, tv) : utimensat(backing, rel(path), tv, AT_SYMLINK_NOFOLLOW);
  return r == 0 ? 0 : -errno;
}

static int sopen(const char* path, struct fuse_file_info* fi) {
  pause_();
  int fd = openat(backing, rel(path), (fi->flags & ~O_NOFOLLOW) | O_CLOEXEC);
  if (fd < 0) return -errno;
  fi->fh = (uint64_t)fd;
  return 0;
}

static int screate(const char* path, mode_t mode, struct fuse_file_info* fi) {
  pause_();
  int fd = openat(backing, rel(path), fi->flags | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return -errno;
  fi->fh = (uint64_t)fd;
  return 0;
}

static int sread(const char* path, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
  (void)path;
  pause_();
  ssize_t n = pread((int)fi->fh, buf, size, offset);
  return n >= 0 ? (int)n : -errno;
}

static int swrite(const char* path, const char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
  (void)path;
  pause_();
  ssize_t n = pwrite((int)fi->fh, buf, size, offset);
  return n >= 0 ? (int)n : -errno;
}

static int srelease(const char* path, struct fuse_file_info* fi) {
  (void)path;
  close((int)fi->fh);
  return 0;
}

static int sfsync(const char* path, int datasync, struct fuse_file_info* fi) {
  (void)path;
  pause_();
  int r = datasync ? fdatasync((int)fi->fh) : fsync((int)fi->fh);
  return r == 0 ? 0 : -errno;
}

static int sreaddir(const char* path, void* buf, fuse_fill_dir_t fill, off_t offset, struct fuse_file_info* fi,
                    enum fuse_readdir_flags flags) {
  (void)offset;
  (void)fi;
  (void)flags;
  pause_();
  int fd = openat(backing, rel(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  DIR* dir = fdopendir(fd);
  if (!dir) {
    close(fd);
    return -errno;
  }
  struct dirent* entry;
  while ((entry = readdir(dir)) != NULL) {
    struct stat st;
    memset(&st, 0, sizeof st);
    st.st_ino = entry->d_ino;
    st.st_mode = (mode_t)(entry->d_type << 12);
    if (fill(buf, entry->d_name, &st, 0, 0)) break;
  }
  closedir(dir);
  return 0;
}

static int saccess(const char* path, int mask) {
  pause_();
  return faccessat(backing, rel(path), mask, 0) == 0 ? 0 : -errno;
}

static void* sinit(struct fuse_conn_info* conn, struct fuse_config* cfg) {
  (void)conn;
  // Every request reaches us (and waits): nothing is cached by the kernel.
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->use_ino = 1;
  return NULL;
}

static const struct fuse_operations kOps = {
    .getattr = sgetattr,
    .mkdir = smkdir,
    .unlink = sunlink,
    .rmdir = srmdir,
    .rename = srename,
    .chmod = schmod,
    .truncate = struncate,
    .open = sopen,
    .read = sread,
    .write = swrite,
    .release = srelease,
    .fsync = sfsync,
    .readdir = sreaddir,
    .init = sinit,
    .access = saccess,
    .create = screate,
    .utimens = sutimens,
};

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s <backing folder> <mount point> <delay ms>\n", argv[0]);
    return 2;
  }
  backing = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (backing < 0) {
    perror(argv[1]);
    return 1;
  }
  delayNs = atol(argv[3]) * 1000000L;
  char* args[] = {argv[0], "-f", "-o", "default_permissions", argv[2], NULL};
  return fuse_main(5, args, &kOps, NULL);
}
