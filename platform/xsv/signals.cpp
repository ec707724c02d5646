// Signal hook: the interrupt signals are blocked in every thread and taken by one
// sigwait thread, which runs the registered handler as ordinary code.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <mutex>
#include <pthread.h>
#include <system_error>
#include <thread>

#include "platform/xsv/xsv.h"

TRC_UNIT("signals", "1.1");

namespace {

const int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2};
const int kSignalCount = sizeof kSignals / sizeof kSignals[0];

struct SignalState {
  std::mutex mutex;                         // guards `started` and `original`
  bool started = false;                     // the sigwait thread runs (in this process)
  struct sigaction original[kSignalCount];  // dispositions when the thread started
  std::atomic<SGN1_Handler> handler{nullptr};
  std::atomic<SGN1_Handler> hook{nullptr};
};

SignalState& state() {
  // Never destroyed: the detached sigwait thread may still run while the process exits.
  static SignalState* s = [] {
    auto* created = new SignalState;
    // A forked child has no sigwait thread: let it start its own.
    pthread_atfork([] { state().mutex.lock(); }, [] { state().mutex.unlock(); },
                   [] {
                     state().started = false;
                     state().mutex.unlock();
                   });
    return created;
  }();
  return *s;
}

sigset_t signalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kSignals) sigaddset(&set, sig);
  return set;
}

bool isInterrupt(int sig) {
  return sig == SIGINT || sig == SIGTERM || sig == SIGHUP;
}

// Gives the signal the action it had before the library took it: the process ends as
// it would have (or nothing happens when the signal was ignored).
void originalAction(int sig) {
  TRC_ENTRY("originalAction");
  struct sigaction action;
  {
    SignalState& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    int i = 0;
    while (kSignals[i] != sig) ++i;
    action = s.original[i];
  }
  TRC(TRC_STATE, "No interrupt handler: signal %d takes its original action", sig);
  sigaction(sig, &action, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(sig);  // delivered to this thread before raise returns
  pthread_sigmask(SIG_BLOCK, &one, nullptr);
}

void deliver(int sig) {
  TRC_ENTRY("deliver");
  SignalState& s = state();
  if (SGN1_Handler hook = s.hook.load()) {
    TRC(TRC_STATE, "Signal %d passed to the signal hook", sig);
    hook(sig);
  } else if (isInterrupt(sig)) {
    if (SGN1_Handler handler = s.handler.load()) {
      TRC(TRC_STATE, "Signal %d runs the interrupt handler", sig);
      handler(SGN1_INTERRUPT);
    } else {
      originalAction(sig);
    }
  } else {
    TRC(TRC_STATE, "Signal %d ignored", sig);
  }
}

void signalThread() {
  TRC_ENTRY("signalThread");
  sigset_t set = signalSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    try {
      deliver(sig);
    } catch (const FRM1_Raised& raised) {
      TRC_ERR("Signal %d handler ended by raised status %u", sig, raised.status);
    } catch (const std::exception& e) {
      TRC_ERR("Signal %d handler ended by exception: %s", sig, e.what());
    } catch (...) {
      TRC_ERR("Signal %d handler ended by unknown exception", sig);
    }
  }
}

int startThread() {
  TRC_ENTRY("startThread");
  SGN1_BlockSignals();  // the new thread inherits the mask
  SignalState& s = state();
  int error = 0;
  {
    // No trace under this mutex: the fork handlers take it before the trace mutex.
    std::lock_guard<std::mutex> guard(s.mutex);
    if (s.started) return 0;
    for (int i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], nullptr, &s.original[i]);
    try {
      std::thread(signalThread).detach();
      s.started = true;
    } catch (const std::system_error& e) {
      error = e.code().value() ? e.code().value() : EAGAIN;
    }
  }
  if (error)
    TRC_ERR("Signal thread creation failed: %s", std::strerror(error));
  else
    TRC(TRC_STATE, "Signal thread started");
  return error;
}

}  // namespace

void SGN1_BlockSignals() {
  sigset_t set = signalSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int SGN1_Signal(int signal, SGN1_Handler handler) {
  TRC_ENTRY("SGN1_Signal");
  if (signal != SGN1_INTERRUPT) {
    TRC_ERR("SGN1_Signal: signal %d is not supported", signal);
    return 1;
  }
  state().handler.store(handler);
  return startThread();
}

int SGN1_StartSignalThread() {
  return startThread();
}

int SGN1_SetSignalHook(SGN1_Handler hook) {
  state().hook.store(hook);
  return startThread();
}
