// A scripted line-dialogue server on loopback for the wire cases that real mail servers do
// not produce: odd greetings, replies split across packets, "-ERR" where a listing was
// expected, a peer that stops answering or closes. The transport under test is real; only
// the peer is scripted.
//
// The peer accepts one connection (or, with `connections` above 1, that many one after
// another, as a client that logs in again makes them), sends the greeting (as chunks, with
// pauses), then calls the handler for every line the client sends (without its line end). With `smtpData`,
// the lines after a "354" reply are collected up to the line "." and handed to the handler as one call with
// line "<DATA>" and the body in `dataBody`. Everything the client sent is kept byte for byte. Every wait is
// bounded; the destructor ends the peer.
#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

struct PeerReply {
  std::vector<std::string> chunks;  // sent in order, `pauseMs` apart
  int pauseMs = 0;
  bool close = false;   // close the connection after the chunks
  bool silent = false;  // never answer again (the client must time out)
  static PeerReply text(std::string t) { return PeerReply{{std::move(t)}}; }
};

class ScriptedPeer {
 public:
  using Handler = std::function<PeerReply(const std::string& line, const std::string& dataBody)>;

  ScriptedPeer(PeerReply greeting, Handler handler, bool smtpData = false, int connections = 1)
      : greeting_(std::move(greeting)),
        handler_(std::move(handler)),
        smtpData_(smtpData),
        connections_(connections) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int on = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    socklen_t len = sizeof a;
    const bool listening = ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                           ::listen(listen_, 4) == 0 &&
                           ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    port_ = listening ? ntohs(a.sin_port) : 0;  // port 0: the client's connect fails the test
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedPeer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listen_ >= 0) ::close(listen_);
  }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  int port() const { return port_; }
  // The connections accepted so far.
  int accepted() const { return accepted_; }
  // Waits (at most `seconds`) until the client closed its (latest) connection or the script
  // ended.
  bool awaitEnd(int seconds = 10) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!ended_ && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return ended_;
  }
  std::string received() const {
    std::lock_guard<std::mutex> g(mutex_);
    return received_;
  }
  // The lines the client sent (line ends removed; a DATA body counts as one "<DATA>").
  std::vector<std::string> commands() const {
    std::lock_guard<std::mutex> g(mutex_);
    return commands_;
  }
  // The last DATA body, with its line ends, without the final "." line.
  std::string dataBody() const {
    std::lock_guard<std::mutex> g(mutex_);
    return lastData_;
  }

 private:
  bool sendReply(int fd, const PeerReply& r) {
    for (size_t i = 0; i < r.chunks.size(); ++i) {
      if (i > 0 && r.pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(r.pauseMs));
      const std::string& c = r.chunks[i];
      if (!c.empty() && ::send(fd, c.data(), c.size(), MSG_NOSIGNAL) < 0) return false;
    }
    return true;
  }
  void serve() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (accepted_ < connections_) {
      pollfd p{listen_, POLLIN, 0};
      while (!stop_ && ::poll(&p, 1, 20) == 0)
        if (std::chrono::steady_clock::now() > deadline) {
          ended_ = true;
          return;
        }
      if (stop_) {
        ended_ = true;
        return;
      }
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        ended_ = true;
        return;
      }
      ended_ = false;
      ++accepted_;
      // Each connection has the whole time limit.
      deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      converse(fd, deadline);
      ended_ = true;
    }
  }
  void converse(int fd, std::chrono::steady_clock::time_point deadline) {
    bool open = sendReply(fd, greeting_);
    bool silent = false;
    bool inData = false;
    std::string pending, body;
    while (open && !stop_) {
      pollfd q{fd, POLLIN, 0};
      int n = ::poll(&q, 1, 20);
      if (n == 0) {
        if (std::chrono::steady_clock::now() > deadline) break;
        continue;
      }
      char buf[65536];
      ssize_t got = ::recv(fd, buf, sizeof buf, 0);
      if (got <= 0) break;
      {
        std::lock_guard<std::mutex> g(mutex_);
        received_.append(buf, static_cast<size_t>(got));
      }
      pending.append(buf, static_cast<size_t>(got));
      size_t lf;
      while (open && (lf = pending.find('\n')) != std::string::npos) {
        std::string raw = pending.substr(0, lf + 1);
        pending.erase(0, lf + 1);
        std::string line = raw;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        if (inData) {
          if (line != ".") {
            body += raw;
            continue;
          }
          inData = false;
          line = "<DATA>";
        }
        {
          std::lock_guard<std::mutex> g(mutex_);
          commands_.push_back(line);
          if (line == "<DATA>") lastData_ = body;
        }
        if (silent) continue;
        PeerReply r = handler_(line, body);
        if (line == "<DATA>") body.clear();
        if (r.silent) {
          silent = true;
          continue;
        }
        open = sendReply(fd, r);
        if (smtpData_ && !r.chunks.empty() && r.chunks[0].rfind("354", 0) == 0) inData = true;
        if (r.close) open = false;
      }
    }
    ::close(fd);
  }

  PeerReply greeting_;
  Handler handler_;
  bool smtpData_;
  int connections_;
  std::atomic<int> accepted_{0};
  int listen_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ended_{false};
  mutable std::mutex mutex_;
  std::string received_;
  std::vector<std::string> commands_;
  std::string lastData_;
};
