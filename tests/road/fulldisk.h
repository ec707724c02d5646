// A disk that fills up, for processes of the test: programs started through fulldisk_exec
// (wrapper() in front of their command line) hand every call that takes disk space to this
// supervisor before the kernel runs it, and the supervisor fails with ENOSPC those that
// would take space in the watched directory while the disk is full. Unprivileged processes
// cannot mount a small file system; a seccomp user notification needs no privilege and
// catches the calls wherever they are made (the C library's own stdio, SQLite, mkostemp),
// so the programs meet ENOSPC exactly where the kernel would return it.
//
// What takes space, as on a real file system: creating a file or directory that is not
// there (an open with O_CREAT of an existing file does not), a write that makes a regular
// file longer (overwriting its existing bytes does not), fallocate, fsync and fdatasync (the
// blocks of delayed writes are allocated then), rename and link (a new directory entry).
// A refused write writes nothing (a kernel may first write part of it; our callers treat a
// short write and a failed one alike). Removing files always works.
//
// The disk fills at a chosen moment (fillWhen: the first space-taking call in the directory
// for which the predicate holds fails, and every one after it) or at once (fill), and has
// room again after makeRoom. The predicate runs on the supervisor's thread under its lock:
// it may signal processes but must not call this object.
#pragma once

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <linux/falloc.h>
#include <linux/seccomp.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/road/fulldiskcalls.h"

namespace road {

class FullDisk {
 public:
  enum class Op { Create, Write, Sync, Rename, Link, Allocate };
  struct Call {
    Op op;
    std::string path;  // the file (for Rename and Link the source)
    std::string to;    // Rename and Link: the new name
    uint64_t bytes = 0;
  };
  using FillWhen = std::function<bool(const Call&)>;

  // Listens on `socketPath` for fulldisk_exec at `execPath`.
  FullDisk(std::string socketPath, std::string execPath)
      : socketPath_(std::move(socketPath)), execPath_(std::move(execPath)) {
    seccomp_notif_sizes sizes{};
    if (::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) {
      error_ = std::string("no seccomp user notification here: ") + std::strerror(errno);
      return;
    }
    notifSize_ = std::max<size_t>(sizes.seccomp_notif, sizeof(seccomp_notif));
    respSize_ = std::max<size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp));
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    if (socketPath_.size() >= sizeof at.sun_path) {
      error_ = "socket path too long: " + socketPath_;
      return;
    }
    std::strcpy(at.sun_path, socketPath_.c_str());
    ::unlink(socketPath_.c_str());
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(listen_, 16) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
      error_ = std::string("supervisor socket: ") + std::strerror(errno);
      return;
    }
    thread_ = std::thread([this] { run(); });
  }
  ~FullDisk() {
    if (thread_.joinable()) {
      [[maybe_unused]] ssize_t n = ::write(wake_[1], "x", 1);
      thread_.join();
    }
    for (int fd : listeners_) ::close(fd);
    for (int fd : {listen_, wake_[0], wake_[1]})
      if (fd >= 0) ::close(fd);
    ::unlink(socketPath_.c_str());
  }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

  // Empty while the supervisor works; what went wrong otherwise (the facility is missing,
  // or a process's memory or descriptors could not be read).
  std::string error() const {
    std::lock_guard<std::mutex> g(mutex_);
    return error_;
  }
  // The command line in front of a program to run it on this disk.
  std::vector<std::string> wrapper() const { return {execPath_, socketPath_}; }

  // The directory (and everything under it) on the small disk.
  void watch(const std::string& dir) {
    std::lock_guard<std::mutex> g(mutex_);
    dir_ = std::filesystem::weakly_canonical(dir).string();
  }
  void fillWhen(FillWhen when) {
    std::lock_guard<std::mutex> g(mutex_);
    fillWhen_ = std::move(when);
  }
  void fill() {
    std::lock_guard<std::mutex> g(mutex_);
    full_ = true;
  }
  void makeRoom() {
    std::lock_guard<std::mutex> g(mutex_);
    full_ = false;
    fillWhen_ = {};
  }
  bool full() const {
    std::lock_guard<std::mutex> g(mutex_);
    return full_;
  }
  // Calls failed with ENOSPC so far.
  int refused() const {
    std::lock_guard<std::mutex> g(mutex_);
    return refused_;
  }
  // The space-taking calls in the directory so far, refused or not.
  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> g(mutex_);
    return calls_;
  }

  static const char* opName(Op op) {
    static const char* const names[] = {"create", "write", "sync", "rename", "link", "allocate"};
    return names[static_cast<int>(op)];
  }

 private:
  void run() {
    for (;;) {
      std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
      for (int fd : listeners_) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents) return;
      if (fds[1].revents & POLLIN) accept();
      std::vector<int> gone;
      for (size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents & POLLIN)
          answer(fds[i].fd);
        else if (fds[i].revents & (POLLHUP | POLLERR | POLLNVAL))
          gone.push_back(fds[i].fd);
      }
      for (int fd : gone) {
        ::close(fd);
        listeners_.erase(std::find(listeners_.begin(), listeners_.end(), fd));
      }
    }
  }

  // Takes a process's listener and lets it go on.
  void accept() {
    const int conn = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    fulldisk::DescriptorMessage message;
    if (::recvmsg(conn, message.header(), MSG_CMSG_CLOEXEC) == 1) {
      const int fd = message.carried();
      if (fd >= 0) {
        listeners_.push_back(fd);
        [[maybe_unused]] ssize_t n = ::send(conn, "K", 1, MSG_NOSIGNAL);
      }
    }
    ::close(conn);
  }

  void answer(int listener) {
    std::vector<char> notifBytes(notifSize_, 0), respBytes(respSize_, 0);
    auto* notif = reinterpret_cast<seccomp_notif*>(notifBytes.data());
    if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, notif) != 0) return;  // the caller died meanwhile
    const int err = decide(*notif);
    auto* resp = reinterpret_cast<seccomp_notif_resp*>(respBytes.data());
    resp->id = notif->id;
    if (err) {
      resp->error = -err;
    } else {
      resp->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    }
    ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, resp);
  }

  void noteError(const std::string& what) {
    std::lock_guard<std::mutex> g(mutex_);
    if (error_.empty()) error_ = what;
  }

  static std::string link(const std::string& path) {
    char buffer[4096];
    const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer - 1);
    if (n <= 0) return {};
    std::string out(buffer, static_cast<size_t>(n));
    const std::string deleted = " (deleted)";
    if (out.size() > deleted.size() && out.compare(out.size() - deleted.size(), deleted.size(), deleted) == 0)
      out.resize(out.size() - deleted.size());
    return out;
  }
  static std::string fdLink(pid_t pid, uint64_t fd) {
    return "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(static_cast<int>(fd));
  }

  // A NUL-terminated string of the process, read a page at a time.
  std::string readString(pid_t pid, uint64_t address) {
    std::string out;
    const uint64_t page = 4096;
    while (out.size() < 4096) {
      char chunk[4096];
      const uint64_t length = page - (address % page);
      iovec local{chunk, length}, remote{reinterpret_cast<void*>(address), length};
      const ssize_t n = ::process_vm_readv(pid, &local, 1, &remote, 1, 0);
      if (n <= 0) {
        noteError(std::string("process_vm_readv of process ") + std::to_string(pid) + ": " +
                  std::strerror(errno));
        return {};
      }
      const char* end = static_cast<const char*>(std::memchr(chunk, '\0', static_cast<size_t>(n)));
      if (end) return out.append(chunk, static_cast<size_t>(end - chunk));
      out.append(chunk, static_cast<size_t>(n));
      address += static_cast<uint64_t>(n);
    }
    return out;
  }

  // The path a process names relative to one of its directory descriptors.
  std::string resolve(pid_t pid, uint64_t dirfd, uint64_t address) {
    const std::string name = readString(pid, address);
    if (name.empty()) return {};
    std::string base;
    if (name[0] != '/')
      base = static_cast<int>(dirfd) == AT_FDCWD ? link("/proc/" + std::to_string(pid) + "/cwd")
                                                 : link(fdLink(pid, dirfd));
    return std::filesystem::path(base + "/" + name).lexically_normal().string();
  }

  // True when writing `bytes` at `offset` (-1: the descriptor's position) makes the file
  // longer.
  static bool grows(pid_t pid, uint64_t fd, int64_t offset, uint64_t bytes) {
    struct stat st {};
    if (::stat(fdLink(pid, fd).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (offset < 0) {
      std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(static_cast<int>(fd)));
      std::string key;
      long long position = 0;
      unsigned long flags = 0;
      while (info >> key) {
        if (key == "pos:")
          info >> position;
        else if (key == "flags:")
          info >> std::oct >> flags >> std::dec;
      }
      offset = (flags & O_APPEND) ? static_cast<int64_t>(st.st_size) : position;
    }
    return static_cast<uint64_t>(offset) + bytes > static_cast<uint64_t>(st.st_size);
  }

  // The bytes of an iovec array of the process.
  uint64_t vectorBytes(pid_t pid, uint64_t address, uint64_t count) {
    std::vector<iovec> vec(std::min<uint64_t>(count, 1024));
    iovec local{vec.data(), vec.size() * sizeof(iovec)},
        remote{reinterpret_cast<void*>(address), local.iov_len};
    if (::process_vm_readv(pid, &local, 1, &remote, 1, 0) != static_cast<ssize_t>(local.iov_len)) {
      noteError(std::string("process_vm_readv of an iovec: ") + std::strerror(errno));
      return 1;
    }
    uint64_t total = 0;
    for (const iovec& v : vec) total += v.iov_len;
    return total;
  }

  static bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }

  static bool renamesAt(long nr) {
#ifdef SYS_renameat
    if (nr == SYS_renameat) return true;
#endif
    return nr == SYS_renameat2;
  }

  // 0 to let the call run, or ENOSPC.
  int decide(const seccomp_notif& n) {
    const auto pid = static_cast<pid_t>(n.pid);
    const auto* a = n.data.args;
    const long nr = n.data.nr;
    Call call{Op::Write, {}, {}, 0};
    bool takesSpace = true;
    auto onDescriptor = [&](Op op) {
      call.op = op;
      call.path = link(fdLink(pid, a[0]));
    };
    auto writing = [&](uint64_t bytes, int64_t offset) {
      onDescriptor(Op::Write);
      call.bytes = bytes;
      takesSpace = inDirectory(call.path) && grows(pid, a[0], offset, bytes);
    };
    auto creating = [&](uint64_t dirfd, uint64_t address) {
      call.op = Op::Create;
      call.path = resolve(pid, dirfd, address);
      takesSpace = !exists(call.path);
    };
    auto naming = [&](Op op, uint64_t fromDir, uint64_t from, uint64_t toDir, uint64_t to) {
      call.op = op;
      call.path = resolve(pid, fromDir, from);
      call.to = resolve(pid, toDir, to);
    };
    const auto here = static_cast<uint64_t>(static_cast<int64_t>(AT_FDCWD));
    if (nr == SYS_write) {
      writing(a[2], -1);
    } else if (nr == SYS_pwrite64) {
      writing(a[2], static_cast<int64_t>(a[3]));
    } else if (nr == SYS_writev) {
      writing(vectorBytes(pid, a[1], a[2]), -1);
    } else if (nr == SYS_pwritev || nr == SYS_pwritev2) {
      writing(vectorBytes(pid, a[1], a[2]), static_cast<int64_t>(a[3]));
    } else if (nr == SYS_fsync || nr == SYS_fdatasync) {
      onDescriptor(Op::Sync);
    } else if (nr == SYS_fallocate) {
      onDescriptor(Op::Allocate);
      call.bytes = a[3];
      takesSpace = (a[1] & FALLOC_FL_PUNCH_HOLE) == 0;
    } else if (nr == SYS_openat || nr == SYS_mkdirat) {
      creating(a[0], a[1]);
    } else if (renamesAt(nr)) {
      naming(Op::Rename, a[0], a[1], a[2], a[3]);
    } else if (nr == SYS_linkat) {
      naming(Op::Link, a[0], a[1], a[2], a[3]);
#ifdef SYS_open
    } else if (nr == SYS_open || nr == SYS_creat || nr == SYS_mkdir) {
      creating(here, a[0]);
    } else if (nr == SYS_rename) {
      naming(Op::Rename, here, a[0], here, a[1]);
    } else if (nr == SYS_link) {
      naming(Op::Link, here, a[0], here, a[1]);
#endif
    } else {
      return 0;
    }
    std::lock_guard<std::mutex> g(mutex_);
    if (!takesSpace || !(inDirectoryLocked(call.path) || inDirectoryLocked(call.to))) return 0;
    calls_.push_back(call);
    if (!full_ && fillWhen_ && fillWhen_(call)) full_ = true;
    if (!full_) return 0;
    ++refused_;
    return ENOSPC;
  }

  bool inDirectory(const std::string& path) const {
    std::lock_guard<std::mutex> g(mutex_);
    return inDirectoryLocked(path);
  }
  bool inDirectoryLocked(const std::string& path) const {
    return !dir_.empty() && !path.empty() &&
           (path == dir_ || (path.size() > dir_.size() && path.compare(0, dir_.size(), dir_) == 0 &&
                             path[dir_.size()] == '/'));
  }

  std::string socketPath_, execPath_;
  int listen_ = -1;
  int wake_[2] = {-1, -1};
  size_t notifSize_ = 0, respSize_ = 0;
  std::vector<int> listeners_;  // the supervisor thread's own
  std::thread thread_;
  mutable std::mutex mutex_;
  std::string error_;
  std::string dir_;
  FillWhen fillWhen_;
  bool full_ = false;
  int refused_ = 0;
  std::vector<Call> calls_;
};

}  // namespace road
