// The system calls that take disk space, as the full-disk supervisor sees them: the ones
// fulldisk_exec's filter hands to it, with the arguments that name the file.
#pragma once

#include <cstdint>
#include <linux/audit.h>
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

}  // namespace fulldisk
