// xqrlbd: the runtime's location broker daemon.
//
//   xqrlbd [ip:host[port]]
//
// Listens on the address given, else on XQR_GLB_ADDR, else on the loopback address only
// (ip:127.0.0.1[34544]): other hosts reach the broker only once the operator names an
// address they can reach. Port 0 takes a free port. Writes "xqrlbd listening at <address>" once it serves and
// stops on SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <thread>

#include "platform/xqr/xqr.h"

int main(int argc, char** argv) {
  const char* env = std::getenv("XQR_GLB_ADDR");
  const char* address = argc > 1 ? argv[1] : (env && *env ? env : "ip:127.0.0.1[34544]");

  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::thread([stopSignals] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    uint32_t st = 0;
    rpc__shutdown(&st);
  }).detach();

  uint32_t status = 0;
  lb__serve(address, &status);
  if (status != 0) {
    std::fprintf(stderr, "xqrlbd: cannot serve at %s, status 0x%08X\n", address, status);
    return 1;
  }
  return 0;
}
