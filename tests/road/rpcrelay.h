// A TCP relay on loopback between agents and the export server that reads the RPC packets
// passing through (a 48-byte big-endian header: magic "XQR1", version, packet type, ...,
// interface id at 16, interface version at 32, operation at 36, body length at 40, then the
// body) and lets a test act at a chosen packet: before a request of the export interface
// goes on to the server, or when the server's answer to one comes back. The relay's target
// can change (a restarted server); agents keep using the relay's address.
#pragma once

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "server/rpc/zpaxns1.h"

namespace road {

class RpcRelay {
 public:
  // A packet of the export interface: a request on its way to the server (`request`), or
  // the server's answer to one. The hook returns false to cut the connection there: the
  // packet is not passed on and both sides are closed.
  struct Packet {
    bool request = true;
    uint16_t opnum = 0;
  };
  using Hook = std::function<bool(const Packet&)>;

  RpcRelay() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 64) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~RpcRelay() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> pumps;
    {
      std::lock_guard<std::mutex> g(mutex_);
      pumps.swap(pumps_);
    }
    for (auto& t : pumps) t.join();
    if (listen_ >= 0) ::close(listen_);
  }
  RpcRelay(const RpcRelay&) = delete;
  RpcRelay& operator=(const RpcRelay&) = delete;

  // "ip:127.0.0.1[port]"
  std::string address() const { return "ip:127.0.0.1[" + std::to_string(port_) + "]"; }
  // Where new connections go: a server's "ip:host[port]" (a numeric host).
  void setTarget(const std::string& serverAddress) {
    const size_t colon = serverAddress.find(':'), open = serverAddress.find('['),
                 close = serverAddress.find(']');
    std::lock_guard<std::mutex> g(mutex_);
    target_.sin_family = AF_INET;
    inet_pton(AF_INET, serverAddress.substr(colon + 1, open - colon - 1).c_str(), &target_.sin_addr);
    target_.sin_port =
        htons(static_cast<uint16_t>(std::stoi(serverAddress.substr(open + 1, close - open - 1))));
  }
  void setHook(Hook hook) {
    std::lock_guard<std::mutex> g(mutex_);
    hook_ = std::move(hook);
  }
  // Requests of an operation seen so far, and answers to them.
  int requests(uint16_t opnum) const { return requests_[opnum % kOps].load(); }
  int answers(uint16_t opnum) const { return answers_[opnum % kOps].load(); }
  // Milliseconds since a packet last passed, either way.
  int64_t quietMs() const { return nowMs() - lastPacketMs_.load(); }

 private:
  static constexpr size_t kHeader = 48;
  static constexpr int kOps = 8;

  static int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  static uint32_t get32(const unsigned char* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
  }
  // The export interface's id as the header carries it.
  static bool exportInterface(const unsigned char* h) {
    const xqr_uuid_t& id = zpaxns1_v100_if.id;
    unsigned char want[16] = {static_cast<unsigned char>(id.time_high >> 24),
                              static_cast<unsigned char>(id.time_high >> 16),
                              static_cast<unsigned char>(id.time_high >> 8),
                              static_cast<unsigned char>(id.time_high),
                              static_cast<unsigned char>(id.time_low >> 8),
                              static_cast<unsigned char>(id.time_low),
                              static_cast<unsigned char>(id.reserved >> 8),
                              static_cast<unsigned char>(id.reserved),
                              id.family};
    std::memcpy(want + 9, id.host, 7);
    return std::memcmp(h + 16, want, 16) == 0;
  }

  // One direction of a connection: the bytes of the packet being read.
  struct Stream {
    std::vector<unsigned char> header;
    uint32_t bodyLeft = 0;
  };

  void acceptLoop() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::lock_guard<std::mutex> g(mutex_);
      pumps_.emplace_back([this, client, to = target_] { pump(client, to); });
    }
  }

  // Relays one connection until either side closes or the hook cuts it.
  void pump(int client, sockaddr_in to) {
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(server, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(server);
      ::close(client);
      return;
    }
    Stream up, down;
    std::vector<uint16_t> pending;  // operations of the export requests awaiting answers
    bool open = true;
    while (open && !stop_) {
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(fds, 2, 50) <= 0) continue;
      for (int side = 0; side < 2 && open; ++side) {
        if (!(fds[side].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        unsigned char buffer[65536];
        const ssize_t n = ::read(fds[side].fd, buffer, sizeof buffer);
        if (n <= 0) {
          open = false;
          break;
        }
        open = relay(buffer, static_cast<size_t>(n), side == 0, side == 0 ? up : down, pending,
                     side == 0 ? server : client);
      }
    }
    ::close(server);
    ::close(client);
  }

  // Passes bytes on, calling the hook at each packet header of the export interface.
  bool relay(const unsigned char* data, size_t n, bool request, Stream& s, std::vector<uint16_t>& pending,
             int to) {
    size_t from = 0;
    for (size_t i = 0; i < n;) {
      if (s.bodyLeft > 0) {
        const size_t take = std::min<size_t>(s.bodyLeft, n - i);
        s.bodyLeft -= static_cast<uint32_t>(take);
        i += take;
        continue;
      }
      s.header.push_back(data[i++]);
      if (s.header.size() < kHeader) continue;
      const unsigned char* h = s.header.data();
      s.bodyLeft = get32(h + 40);
      lastPacketMs_ = nowMs();
      bool pass = true;
      std::optional<uint16_t> opnum;
      if (request && exportInterface(h)) {
        opnum = static_cast<uint16_t>(h[36] << 8 | h[37]);
        pending.push_back(*opnum);
        ++requests_[*opnum % kOps];
      } else if (!request && !pending.empty() && h[5] != 0) {
        opnum = pending.front();
        pending.erase(pending.begin());
        ++answers_[*opnum % kOps];
      }
      s.header.clear();
      if (opnum) {
        Hook hook;
        {
          std::lock_guard<std::mutex> g(mutex_);
          hook = hook_;
        }
        if (hook) {
          // What came before this packet goes on first (a header begun in an earlier read
          // has partly gone on already).
          const size_t start = std::max(from, i >= kHeader ? i - kHeader : size_t{0});
          if (!writeAll(to, data + from, start - from)) return false;
          from = start;
          pass = hook(Packet{request, *opnum});
        }
      }
      if (!pass) return false;
    }
    return writeAll(to, data + from, n - from);
  }

  static bool writeAll(int fd, const unsigned char* p, size_t n) {
    while (n > 0) {
      const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

  int listen_ = -1;
  uint16_t port_ = 0;
  sockaddr_in target_{};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  Hook hook_;
  std::thread acceptor_;
  std::vector<std::thread> pumps_;
  std::atomic<int> requests_[kOps] = {};
  std::atomic<int> answers_[kOps] = {};
  std::atomic<int64_t> lastPacketMs_{0};
};

}  // namespace road
