// Connections a client keeps open between calls. They belong to the process, by peer
// address, not to a binding: a call takes an idle connection to its peer when there is one,
// or opens a new one, and gives it back after a clean answer. So calls from several threads
// run at once on connections of their own, and bindings that come and go (one per status
// post, say) reuse what earlier ones opened.
//
// Bounds: an idle connection is closed after XQR_IDLE_TIMEOUT (default 15 s), or earlier
// when the server said it keeps idle connections for less (three quarters of its time); at
// most 4 idle connections per peer and 64 in all are kept, others are closed at once.
// XQR_IDLE_TIMEOUT=0 keeps nothing: a new connection for every call.
#pragma once

#include <cstdint>

#include "platform/xqr/xqr_internal.h"

namespace xqr {

// A client's connection and what its server said about keeping it.
struct ClientConnection {
  Socket socket;
  int64_t serverKeepMs = 0;  // 0: the server closes it after one call
  bool reused = false;       // opened for an earlier call
  explicit operator bool() const { return static_cast<bool>(socket); }
};

// XQR_IDLE_TIMEOUT in milliseconds; 0 when connections are not kept.
int64_t idleKeepMs();

// Whether the peer's server said within the last minute that it keeps no connections.
bool refusesKept(const sockaddr_in& peer);
// A new connection (within XQR_CONNECT_TIMEOUT) that the peer's server agreed to keep, or
// none when it answered otherwise (a refusal is remembered) or broke the connection. When it
// closed or reset the connection before the first byte of an answer, *closedUnanswered is
// set: a listener closes a new connection at once when its host, or all hosts, hold as many
// as it takes. Faults: those of connectPeer, and XQR_S_TIMEOUT when the server does not
// answer the question in the call time.
ClientConnection openKept(const sockaddr_in& peer, bool* closedUnanswered = nullptr);

// An idle connection to the peer that is still within its time and that the peer has
// neither closed nor written to, or an empty one.
ClientConnection takeKept(const sockaddr_in& peer);
// Keeps a kept connection (serverKeepMs > 0) idle after a call that ended cleanly, for at
// most idleMs; closes it when the bounds are reached.
void giveKept(const sockaddr_in& peer, ClientConnection connection, int64_t idleMs);

}  // namespace xqr
