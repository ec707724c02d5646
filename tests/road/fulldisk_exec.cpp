// fulldisk_exec SOCKET PROGRAM [ARG...]: runs PROGRAM with the calls that take disk space
// (writes, syncs, file and directory creation, rename, link, fallocate) handed to a
// supervisor before the kernel runs them. It installs a seccomp filter whose matching
// calls notify a listener, passes the listener to the supervisor listening on the Unix
// socket SOCKET, waits for its answer and then executes PROGRAM, which inherits the
// filter. The supervisor lets each call run or fails it with ENOSPC (tests/road/fulldisk.h).
//
// Exit status 125 when the filter or the hand-over fails (the program never starts).
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "tests/road/fulldiskcalls.h"

namespace {

int failed(const char* what) {
  std::fprintf(stderr, "fulldisk_exec: %s: %s\n", what, std::strerror(errno));
  return 125;
}

sock_filter statement(uint16_t code, uint32_t k) {
  return BPF_STMT(code, k);
}
sock_filter jump(uint16_t code, uint32_t k, uint8_t jt, uint8_t jf) {
  return BPF_JUMP(code, k, jt, jf);
}

// Notifies the supervisor of the calls in fulldisk::kSpaceCalls; an open notifies only
// when it may create the file (O_CREAT in its flags). Everything else runs.
std::vector<sock_filter> spaceFilter() {
  constexpr uint32_t kNotify = SECCOMP_RET_USER_NOTIF;
  std::vector<sock_filter> f = {
      statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      jump(BPF_JMP | BPF_JEQ | BPF_K, fulldisk::kAuditArch, 1, 0),
      statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  for (const fulldisk::OpenCall& open : fulldisk::kOpenCalls) {
    // The flags' low word (little-endian): nr matches -> load flags -> O_CREAT set?
    f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(open.nr), 0, 4));
    f.push_back(statement(BPF_LD | BPF_W | BPF_ABS,
                          static_cast<uint32_t>(offsetof(seccomp_data, args) + 8 * open.flagsArg)));
    f.push_back(jump(BPF_JMP | BPF_JSET | BPF_K, O_CREAT, 0, 1));
    f.push_back(statement(BPF_RET | BPF_K, kNotify));
    f.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  }
  for (long nr : fulldisk::kSpaceCalls) {
    f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 1));
    f.push_back(statement(BPF_RET | BPF_K, kNotify));
  }
  f.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: fulldisk_exec SOCKET PROGRAM [ARG...]\n");
    return 125;
  }
  // Connected before the filter is in place: nothing this process writes may wait for a
  // supervisor it has not reached.
  const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  if (std::strlen(argv[1]) >= sizeof to.sun_path) return failed("socket path too long");
  std::strcpy(to.sun_path, argv[1]);
  if (sock < 0 || ::connect(sock, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
    return failed("connect to the supervisor");

  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return failed("no_new_privs");
  std::vector<sock_filter> filter = spaceFilter();
  sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
  const long listener =
      ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program);
  if (listener < 0) {
    const int err = errno;
    ::close(sock);
    errno = err;
    return failed("seccomp user notification");
  }

  // The listener goes to the supervisor; from its answer on, it decides this process's
  // calls. Errors are reported only once the listener is closed here (a call of this
  // process that notifies with no one to answer fails with ENOSYS instead of waiting).
  fulldisk::DescriptorMessage message;
  const int fd = static_cast<int>(listener);
  message.carry(fd);
  const bool sent = ::sendmsg(sock, message.header(), MSG_NOSIGNAL) == 1;
  char answer = 0;
  const bool answered = sent && ::recv(sock, &answer, 1, 0) == 1 && answer == 'K';
  ::close(fd);
  ::close(sock);
  if (!answered) return failed("hand-over to the supervisor");
  ::execv(argv[2], argv + 2);
  return failed(argv[2]);
}
