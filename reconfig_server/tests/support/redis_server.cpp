/*
 * Runs redis-server as a child process on a loopback port for tests. The constructor picks a free
 * port, launches the binary and polls it with PING, so construction either ends with a server that
 * has answered or throws. The port and password kept then build the URL, and the destructor goes
 * through the same stop that a test can call earlier.
 */
#include "support/redis_server.h"

#include <hiredis/hiredis.h>

#include <stdexcept>
#include <thread>

namespace veldra::test_support {
namespace {

constexpr auto START_BOUND = 10s;

timeval to_timeval(std::chrono::milliseconds ms) {
  // The remainder keeps tv_usec below one million: 1500 ms becomes {1, 500000} and 200 ms becomes
  // {0, 200000}.
  return {static_cast<time_t>(ms.count() / 1000), static_cast<suseconds_t>((ms.count() % 1000) * 1000)};
}

}  // namespace

bool redis_answers_ping(uint16_t port, const std::optional<std::string>& password, std::chrono::milliseconds timeout) {
  std::unique_ptr<redisContext, decltype(&redisFree)> context(
      redisConnectWithTimeout("127.0.0.1", port, to_timeval(timeout)), &redisFree);
  // hiredis reports a failed connect through a null context or a set err field; both just mean
  // "not yet".
  if (!context || context->err) return false;
  // The connect timeout does not cover commands, so without this a server that accepts but stays
  // silent would block the poll.
  redisSetTimeout(context.get(), to_timeval(timeout));
  auto command = [&](auto... args) {
    std::unique_ptr<redisReply, decltype(&freeReplyObject)> reply(
        static_cast<redisReply*>(redisCommand(context.get(), args...)), &freeReplyObject);
    // A null reply is an I/O failure or timeout; an error reply, such as NOAUTH, also counts as no
    // answer.
    return reply && reply->type != REDIS_REPLY_ERROR;
  };
  if (password && !command("AUTH %s", password->c_str())) return false;
  return command("PING");
}

RedisServer::RedisServer(std::optional<std::string> password) : password_(std::move(password)) {
  // A port taken between choosing and binding makes redis-server exit; choose again then.
  for (int attempt = 0; attempt < 3 && !process_; ++attempt) {
    port_ = free_port();
    std::vector<std::string> argv = {BINARY, "--port", std::to_string(port_), "--bind", "127.0.0.1",
                                     "--save", "", "--appendonly", "no", "--dir", "/tmp",
                                     "--logfile", "", "--daemonize", "no"};
    if (password_) {
      argv.push_back("--requirepass");
      argv.push_back(*password_);
    }
    auto process = std::make_unique<ChildProcess>(argv, ChildProcess::Env{{"PATH", "/usr/bin:/bin"}});
    const auto deadline = std::chrono::steady_clock::now() + START_BOUND;
    // A child that exits ends the wait early, and the outer loop tries another port.
    while (process->running() && std::chrono::steady_clock::now() < deadline) {
      if (redis_answers_ping(port_, password_, 200ms)) {
        process_ = std::move(process);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    // Still running but silent is no port clash, so this throws at once instead of using up
    // another attempt.
    if (!process_ && process->running()) {
      throw std::runtime_error("redis-server on port " + std::to_string(port_) + " did not answer PING within " +
                               std::to_string(START_BOUND.count()) + "s:\n" +
                               process->text(ChildProcess::Stream::Out));
    }
  }
  if (!process_) throw std::runtime_error("redis-server could not be started on a free port");
}

RedisServer::~RedisServer() { stop(); }

std::string RedisServer::url() const {
  return "redis://" + (password_ ? ":" + *password_ + "@" : std::string()) + "127.0.0.1:" + std::to_string(port_);
}

void RedisServer::stop() {
  if (process_) process_->kill();
}

bool RedisServer::running() { return process_ && process_->running(); }

}  // namespace veldra::test_support
