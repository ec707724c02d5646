// The meeting point of an exporting thread and the RPC call-back thread that brings the
// server's final status: one CallbackSlot per export request, named on the wire by its
// client request handle.
//
// Handles are random, non-zero and never handed out again while their slot lives (nor
// soon after). The table holds each slot by shared_ptr and a call-back takes its own
// reference while it posts, so an exporter can let go of its slot at any time: a post that
// comes later finds no handle (or a slot whose exporter is gone) and releases no wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <netinet/in.h>

class QVDataExporterClient;

struct CallbackSlot {
  std::mutex mutex;
  std::condition_variable cond;
  bool posted = false;
  int value = 0;
  // The exporter the slot belongs to; null once it let go (both under mutex).
  QVDataExporterClient* exporter = nullptr;
  // The server the request went to (IPv4, network order); posts from other hosts are
  // refused. 0 accepts any host.
  in_addr_t serverHost = 0;

  // Stores a post (overwriting one not yet taken) and wakes the waiter. Caller holds mutex.
  void postLocked(int status);
  // Waits until a post is there or the deadline passes. A post that is there when the
  // waiter looks wins over the deadline, however late it came. Returns true with the value.
  bool waitForPost(std::chrono::steady_clock::time_point deadline, int* status);
};

// 0 and a new handle for the slot; QVX_InternalError when no handle could be had.
int reserveClientRequestHandle(const std::shared_ptr<CallbackSlot>& slot, uint32_t* handle);
// The slot of a handle (a strong reference), or null.
std::shared_ptr<CallbackSlot> findClientRequestHandle(uint32_t handle);
// Forgets the handle; 0, or 1 when it was unknown.
int releaseClientRequestHandle(uint32_t handle);
