// The system calls that take disk space, as the full-disk supervisor sees them: the ones
// fulldisk_exec's filter hands to it, with the arguments that name the file; and the
// message that hands the filter's listener over.
#pragma once

#include <cstdint>
#include <cstring>
#include <linux/audit.h>
#include <sys/socket.h>
#include <sys/syscall.h>

namespace fulldisk {

#if defined(__x86_64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
#error "fulldisk: unknown architecture"
#endif

// Opens that notify only with O_CREAT: the call and the index of its flags argument.
struct OpenCall {
  long nr;
  int flagsArg;
};
constexpr OpenCall kOpenCalls[] = {
    {SYS_openat, 2},
#ifdef SYS_open
    {SYS_open, 1},
#endif
};

// Calls that always notify.
constexpr long kSpaceCalls[] = {
    SYS_write,     SYS_pwrite64,  SYS_writev,  SYS_pwritev,   SYS_pwritev2, SYS_fsync,
    SYS_fdatasync, SYS_fallocate, SYS_mkdirat, SYS_renameat2, SYS_linkat,
#ifdef SYS_renameat
    SYS_renameat,
#endif
#ifdef SYS_creat
    SYS_creat,     SYS_mkdir,     SYS_rename,  SYS_link,
#endif
};

// A one-byte message carrying one descriptor (SCM_RIGHTS): fulldisk_exec sends the
// listener in it, the supervisor receives it.
class DescriptorMessage {
 public:
  DescriptorMessage() {
    header_.msg_iov = &data_;
    header_.msg_iovlen = 1;
    header_.msg_control = control_;
    header_.msg_controllen = sizeof control_;
  }
  DescriptorMessage(const DescriptorMessage&) = delete;
  DescriptorMessage& operator=(const DescriptorMessage&) = delete;

  // Puts `fd` in the message to send.
  void carry(int fd) {
    cmsghdr* c = CMSG_FIRSTHDR(&header_);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  // The descriptor a received message carries, or -1.
  int carried() {
    const cmsghdr* c = CMSG_FIRSTHDR(&header_);
    if (!c || c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) return -1;
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return fd;
  }
  msghdr* header() { return &header_; }

 private:
  char tag_ = 'L';
  iovec data_{&tag_, 1};
  alignas(cmsghdr) char control_[CMSG_SPACE(sizeof(int))] = {};
  msghdr header_{};
};

}  // namespace fulldisk
