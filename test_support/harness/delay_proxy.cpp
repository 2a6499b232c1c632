#include "harness/delay_proxy.h"
#include "harness/child_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <list>
#include <stdexcept>
#include <string>
#include <vector>

namespace veldra::test_support {
namespace {

using Clock = std::chrono::steady_clock;

// Data read from one side, due to be written to the other; an empty chunk stands for the end.
struct Chunk {
  Clock::time_point due;
  std::string bytes;
};

struct Direction {
  int from = -1;
  int to = -1;
  bool reading = true;  // until the end has been read
  std::deque<Chunk> queue;
};

struct Connection {
  Direction up;    // client to target
  Direction down;  // target to client
  bool done = false;
  ~Connection() {
    for (int fd : {up.from, up.to}) {
      if (fd >= 0) close(fd);
    }
  }
};

// Writes what is due; false once this direction has delivered its end or its peer has gone.
bool flush(Direction& d, Clock::time_point now) {
  while (!d.queue.empty() && d.queue.front().due <= now) {
    Chunk& chunk = d.queue.front();
    if (chunk.bytes.empty()) return false;
    // Blocking write: the amounts are small and the peer reads.
    const char* p = chunk.bytes.data();
    size_t left = chunk.bytes.size();
    while (left > 0) {
      const ssize_t n = send(d.to, p, left, MSG_NOSIGNAL);
      if (n <= 0) return false;
      p += n;
      left -= static_cast<size_t>(n);
    }
    d.queue.pop_front();
  }
  return true;
}

}  // namespace

DelayProxy::DelayProxy(uint16_t target_port, std::chrono::milliseconds delay)
    : target_port_(target_port), delay_(delay) {
  const LoopbackListener listener = listen_on_loopback(64, "delay proxy");
  listen_fd_ = listener.fd;
  port_ = listener.port;
  if (pipe(stop_pipe_) != 0) throw std::runtime_error("delay proxy cannot make its pipes");
  thread_ = std::thread([this] { run(); });
}

DelayProxy::~DelayProxy() {
  (void)!write(stop_pipe_[1], "x", 1);
  thread_.join();
  for (int fd : {listen_fd_, stop_pipe_[0], stop_pipe_[1]}) close(fd);
}

void DelayProxy::run() {
  std::list<Connection> connections;
  for (;;) {
    // Wake for new connections, readable sides, or the next chunk that falls due.
    std::vector<pollfd> fds = {{stop_pipe_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    std::vector<Direction*> readers;
    auto next_due = Clock::time_point::max();
    for (Connection& c : connections) {
      for (Direction* d : {&c.up, &c.down}) {
        if (d->reading) {
          fds.push_back({d->from, POLLIN, 0});
          readers.push_back(d);
        }
        if (!d->queue.empty()) next_due = std::min(next_due, d->queue.front().due);
      }
    }
    int timeout_ms = -1;
    if (next_due != Clock::time_point::max()) {
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next_due - Clock::now());
      timeout_ms = static_cast<int>(std::max<int64_t>(0, wait.count()));
    }
    if (poll(fds.data(), fds.size(), timeout_ms) < 0) continue;
    if (fds[0].revents != 0) return;

    const auto now = Clock::now();
    if (fds[1].revents != 0) {
      const int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        const int target = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in address = loopback(target_port_);
        if (connect(target, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
          Connection& c = connections.emplace_back();
          c.up.from = client;
          c.up.to = target;
          c.down.from = target;
          c.down.to = client;
        } else {
          close(target);
          close(client);
        }
      }
    }
    for (size_t i = 0; i < readers.size(); ++i) {
      if (fds[i + 2].revents == 0) continue;
      Direction& d = *readers[i];
      char buffer[16384];
      const ssize_t n = recv(d.from, buffer, sizeof buffer, 0);
      if (n <= 0) {
        d.reading = false;
        d.queue.push_back({now + delay_, {}});
      } else {
        d.queue.push_back({now + delay_, std::string(buffer, static_cast<size_t>(n))});
      }
    }
    // Either side ending ends the whole connection once what came before the end is delivered.
    for (Connection& c : connections) {
      c.done = !flush(c.up, now) || !flush(c.down, now);
    }
    connections.remove_if([](const Connection& c) { return c.done; });
  }
}

}  // namespace veldra::test_support
