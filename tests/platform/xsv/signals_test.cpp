// Signals: each case runs in a forked child that blocks the signals, sets up the sigwait
// thread and sends itself a signal; the parent checks how the child ended.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/xsv/xsv.h"
#include "tests/support/bounded.h"

namespace {

// Child exit codes.
enum : int {
  kChildOk = 0,
  kChildSetupFailed = 10,
  kChildTimedOut = 11,
  kChildWrongThread = 12,
  kChildWrongSignal = 13,
  kChildSurvived = 14,
};

long threadId() {
  return static_cast<long>(syscall(SYS_gettid));
}

// What the handler saw; the child's main thread waits for it.
struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  int calls = 0;
  int signal = 0;
  long thread = 0;
};
Seen g_seen;

void record(int signal) {
  std::lock_guard<std::mutex> g(g_seen.mutex);
  ++g_seen.calls;
  g_seen.signal = signal;
  g_seen.thread = threadId();
  g_seen.changed.notify_all();
}

// The last call's values, read under the lock the signal thread writes them under.
int seenSignal() {
  std::lock_guard<std::mutex> g(g_seen.mutex);
  return g_seen.signal;
}
long seenThread() {
  std::lock_guard<std::mutex> g(g_seen.mutex);
  return g_seen.thread;
}

bool waitForCalls(int calls) {
  std::unique_lock<std::mutex> g(g_seen.mutex);
  return g_seen.changed.wait_for(g, std::chrono::seconds(30), [&] { return g_seen.calls >= calls; });
}

// Runs `body` in a child process and returns its wait status.
template <class Body>
int inChild(Body body) {
  pid_t pid = fork();
  if (pid == 0) {
    int code = kChildSetupFailed;
    try {
      code = body();
    } catch (...) {
    }
    _exit(code);
  }
  EXPECT_GT(pid, 0);
  std::optional<int> status = waitForChild(pid, std::chrono::seconds(20));
  if (!status) {
    ADD_FAILURE() << "the child did not finish within 20 s";
    return -1;
  }
  return *status;
}

void expectExit(int status, int code) {
  ASSERT_TRUE(WIFEXITED(status)) << (WIFSIGNALED(status) ? WTERMSIG(status) : -1);
  EXPECT_EQ(WEXITSTATUS(status), code);
}

void expectKilledBy(int status, int signal) {
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  EXPECT_EQ(WTERMSIG(status), signal);
}

// Waits until `signal` is no longer pending for the process: the sigwait thread took it.
bool waitUntilTaken(int signal) {
  for (int i = 0; i < 30000; ++i) {
    sigset_t pending;
    sigpending(&pending);
    if (!sigismember(&pending, signal)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

int handlerRunsOnSigwaitThread(int sent) {
  SGN1_BlockSignals();
  long mainThread = threadId();
  if (SGN1_Signal(SGN1_INTERRUPT, record) != 0) return kChildSetupFailed;
  kill(getpid(), sent);
  if (!waitForCalls(1)) return kChildTimedOut;
  if (seenThread() == mainThread) return kChildWrongThread;
  if (seenSignal() != SGN1_INTERRUPT) return kChildWrongSignal;
  return kChildOk;
}

}  // namespace

TEST(Signals, SigtermRunsTheHandlerOnTheSigwaitThread) {
  expectExit(inChild([] { return handlerRunsOnSigwaitThread(SIGTERM); }), kChildOk);
}

TEST(Signals, SigintAndSighupRunTheHandlerToo) {
  expectExit(inChild([] { return handlerRunsOnSigwaitThread(SIGINT); }), kChildOk);
  expectExit(inChild([] { return handlerRunsOnSigwaitThread(SIGHUP); }), kChildOk);
}

TEST(Signals, SignalsSentBeforeRegistrationWaitForTheHandler) {
  expectExit(inChild([] {
               SGN1_BlockSignals();
               kill(getpid(), SIGTERM);  // pending: nothing takes it yet
               if (SGN1_Signal(SGN1_INTERRUPT, record) != 0) return int(kChildSetupFailed);
               return waitForCalls(1) ? int(kChildOk) : int(kChildTimedOut);
             }),
             kChildOk);
}

TEST(Signals, WithoutAHandlerTheProcessEndsAsUsual) {
  expectKilledBy(inChild([] {
                   if (SGN1_StartSignalThread() != 0) return int(kChildSetupFailed);
                   kill(getpid(), SIGTERM);
                   std::this_thread::sleep_for(std::chrono::seconds(30));
                   return int(kChildSurvived);
                 }),
                 SIGTERM);
}

TEST(Signals, UnregisteredHandlerRestoresTheUsualEnd) {
  expectKilledBy(inChild([] {
                   SGN1_BlockSignals();
                   if (SGN1_Signal(SGN1_INTERRUPT, record) != 0) return int(kChildSetupFailed);
                   SGN1_Signal(SGN1_INTERRUPT, nullptr);
                   kill(getpid(), SIGINT);
                   std::this_thread::sleep_for(std::chrono::seconds(30));
                   return int(kChildSurvived);
                 }),
                 SIGINT);
}

TEST(Signals, IgnoredSignalStaysIgnoredWithoutAHandler) {
  expectExit(inChild([] {
               std::signal(SIGINT, SIG_IGN);  // as a shell does for background jobs
               if (SGN1_StartSignalThread() != 0) return int(kChildSetupFailed);
               kill(getpid(), SIGINT);
               if (!waitUntilTaken(SIGINT)) return int(kChildTimedOut);
               // The sigwait thread handles one signal at a time: once this one is handled,
               // the SIGINT before it was too, and the process is still here.
               if (SGN1_Signal(SGN1_INTERRUPT, record) != 0) return int(kChildSetupFailed);
               kill(getpid(), SIGTERM);
               return waitForCalls(1) ? int(kChildOk) : int(kChildTimedOut);
             }),
             kChildOk);
}

TEST(Signals, HookGetsEverySignalWithItsNumber) {
  expectExit(inChild([] {
               SGN1_BlockSignals();
               if (SGN1_SetSignalHook(record) != 0) return int(kChildSetupFailed);
               kill(getpid(), SIGUSR1);
               if (!waitForCalls(1)) return int(kChildTimedOut);
               if (seenSignal() != SIGUSR1) return int(kChildWrongSignal);
               kill(getpid(), SIGTERM);  // with a hook, not the interrupt handler's
               if (!waitForCalls(2)) return int(kChildTimedOut);
               if (seenSignal() != SIGTERM) return int(kChildWrongSignal);
               return int(kChildOk);
             }),
             kChildOk);
}

namespace {
std::atomic<int> g_throws{0};
void throwingHandler(int signal) {
  if (g_throws++ == 0) FRM1__Raise(nullptr, 4);
  record(signal);
}
}  // namespace

TEST(Signals, AHandlerThatThrowsDoesNotEndTheSigwaitThread) {
  expectExit(inChild([] {
               SGN1_BlockSignals();
               if (SGN1_Signal(SGN1_INTERRUPT, throwingHandler) != 0) return int(kChildSetupFailed);
               kill(getpid(), SIGTERM);
               if (!waitUntilTaken(SIGTERM)) return int(kChildTimedOut);
               while (g_throws.load() == 0) std::this_thread::yield();
               kill(getpid(), SIGTERM);
               return waitForCalls(1) ? int(kChildOk) : int(kChildTimedOut);
             }),
             kChildOk);
}

TEST(Signals, OnlyLibrarySignal16) {
  EXPECT_EQ(SGN1_Signal(15, record), 1);
  EXPECT_EQ(SGN1_Signal(2, record), 1);
}
