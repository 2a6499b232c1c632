/*
 * Accepts connections on a loopback port and plays a script against them. One thread runs
 * accept_loop() and starts a further thread in serve() for each connection, which parses commands,
 * records them and writes what the script returns. The recorded commands, the counters and the
 * list of threads are shared between these threads and the test, and mutex_ guards them. Blocking
 * waits for input go through a short poll so that stopping_ is noticed.
 */
#include "harness/scripted_redis.h"

#include <arpa/inet.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace veldra::test_support {
namespace {

using namespace std::chrono_literals;

constexpr int POLL_MS = 50;  // how soon the threads notice that the peer is stopping
// Gives the client a chance to receive the pieces of an answer in separate reads.
constexpr auto BETWEEN_WRITES = 2ms;

// False on a timeout and on a poll error. A peer that hung up also wakes the poll, and the recv()
// that follows then reports the end.
bool wait_readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, POLL_MS) > 0;
}

}  // namespace

ScriptedRedis::Answer ScriptedRedis::redis_like(const std::vector<std::string>& command) {
  const std::string name = command.empty() ? "" : command[0];
  if (name == "PUBLISH") return {.writes = {":1\r\n"}, .last = true};
  if (name == "AUTH" || name == "SELECT") return {.writes = {"+OK\r\n"}};
  return {.writes = {"-ERR unknown command\r\n"}};
}

ScriptedRedis::ScriptedRedis(Script script) : script_(std::move(script)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // sin_port is still zero here, so the kernel picks a free port at bind(); getsockname() then
  // reads back which one.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener_, 256) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // A constructor that throws never gets its destructor run, so the socket has to be closed
    // here.
    if (listener_ >= 0) ::close(listener_);
    throw std::runtime_error("scripted Redis cannot listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  // Started last, because the thread uses the listener as well as mutex_ and servers_, which are
  // declared after acceptor_.
  acceptor_ = std::thread([this] { accept_loop(); });
}

ScriptedRedis::~ScriptedRedis() {
  stopping_ = true;
  // Once the acceptor has ended, no further thread can be added to servers_.
  acceptor_.join();
  ::close(listener_);
  std::vector<std::thread> servers;
  {
    std::lock_guard lock(mutex_);
    // The threads are joined without the lock: serve() takes mutex_ to record a command or to call
    // answered(), so joining while holding it could deadlock.
    servers.swap(servers_);
  }
  for (auto& server : servers) server.join();
}

void ScriptedRedis::accept_loop() {
  while (!stopping_) {
    if (!wait_readable(listener_)) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    const size_t connection = connections_++;
    // Incremented before the comparison, so the new connection counts: with one still waiting, a
    // second makes it 2.
    most_unanswered_ = std::max(most_unanswered_, ++unanswered_);
    // Finished threads stay in servers_ until the destructor joins them.
    servers_.emplace_back([this, fd, connection] { serve(fd, connection); });
  }
}

void ScriptedRedis::answered() {
  std::lock_guard lock(mutex_);
  --unanswered_;
}

void ScriptedRedis::serve(int fd, size_t connection) {
  // Redis clients send commands as arrays of bulk strings, the same format replies use, so
  // hiredis's reply reader can parse them.
  std::unique_ptr<redisReader, decltype(&redisReaderFree)> reader(redisReaderCreate(), &redisReaderFree);
  bool unanswered = true;
  bool open = true;
  while (open && !stopping_) {
    if (!wait_readable(fd)) continue;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    redisReaderFeed(reader.get(), buffer, static_cast<size_t>(n));
    void* parsed = nullptr;
    // One recv() may bring several commands or only part of one. The reader keeps an incomplete
    // command and leaves `parsed` null until the rest arrives.
    while (open && redisReaderGetReply(reader.get(), &parsed) == REDIS_OK && parsed != nullptr) {
      std::unique_ptr<redisReply, decltype(&freeReplyObject)> reply(static_cast<redisReply*>(parsed), &freeReplyObject);
      std::vector<std::string> command;
      for (size_t i = 0; reply->type == REDIS_REPLY_ARRAY && i < reply->elements; ++i) {
        command.emplace_back(reply->element[i]->str, reply->element[i]->len);
      }
      {
        std::lock_guard lock(mutex_);
        commands_.push_back(command);
      }
      // Called without the lock and on the connection's own thread, so a script that keeps state
      // must do its own locking when connections overlap.
      const Answer answer = script_(connection, command);
      std::this_thread::sleep_for(answer.delay);
      // Counted before the answer goes out: the client may open its next connection as soon as
      // it has read it.
      if (answer.last && unanswered) {
        // Lets a connection leave the count only once, even if the script marks several answers as
        // last.
        unanswered = false;
        answered();
      }
      for (size_t i = 0; i < answer.writes.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(BETWEEN_WRITES);
        ::send(fd, answer.writes[i].data(), answer.writes[i].size(), MSG_NOSIGNAL);
      }
      open = !answer.close;
    }
  }
  // A connection that ends without a last answer must still leave the count, or it would inflate
  // every later maximum.
  if (unanswered) answered();
  ::close(fd);
}

std::vector<std::vector<std::string>> ScriptedRedis::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

std::vector<std::vector<std::string>> ScriptedRedis::publishes() const {
  std::vector<std::vector<std::string>> out;
  // commands() returns a copy, so moving entries out of it leaves the record intact.
  for (auto& command : commands()) {
    if (!command.empty() && command[0] == "PUBLISH") out.push_back(std::move(command));
  }
  return out;
}

size_t ScriptedRedis::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

size_t ScriptedRedis::most_unanswered_at_once() const {
  std::lock_guard lock(mutex_);
  return most_unanswered_;
}

}  // namespace veldra::test_support
