/*
 * Starts a redis-server child process on a port chosen beforehand and talks to it over short-lived
 * synchronous hiredis connections. The constructor launches the process and polls it with
 * redis_answers_ping(), and process_ is set only once a PING has succeeded. After that, command()
 * opens a connection of its own for each call, and info() picks one value out of the text
 * command() returns. The destructor goes through stop(), which a test may already have called.
 */
#include "harness/redis_server.h"

#include <hiredis/hiredis.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "event_loop/time.h"

namespace veldra::test_support {
namespace {

// Bounds the wait for one launched process, so the constructor's attempts each get the full time.
constexpr auto START_BOUND = 10s;
constexpr auto COMMAND_BOUND = 5s;

using event_loop::to_timeval;

}  // namespace

// Every failure gives false: no connection, a timeout, or an error reply. A server that wants a
// password therefore counts as not answering when none is given here.
bool redis_answers_ping(uint16_t port, const std::optional<std::string>& password, std::chrono::milliseconds timeout) {
  std::unique_ptr<redisContext, decltype(&redisFree)> context(
      redisConnectWithTimeout("127.0.0.1", port, to_timeval(timeout)), &redisFree);
  if (!context || context->err) return false;
  // The timeout given to the connect does not cover later reads and writes, so without this a
  // server that accepts but stays silent could block the caller.
  redisSetTimeout(context.get(), to_timeval(timeout));
  auto command = [&](auto... args) {
    std::unique_ptr<redisReply, decltype(&freeReplyObject)> reply(
        static_cast<redisReply*>(redisCommand(context.get(), args...)), &freeReplyObject);
    // hiredis gives a null reply when the connection fails or times out; an error sent by the
    // server is a reply of type REDIS_REPLY_ERROR.
    return reply && reply->type != REDIS_REPLY_ERROR;
  };
  if (password && !command("AUTH %s", password->c_str())) return false;
  return command("PING");
}

RedisServer::RedisServer(std::optional<std::string> password, bool unix_socket, std::optional<RedisTlsSetup> tls)
    : password_(std::move(password)) {
  if (tls) tls_files_ = std::make_unique<TempDir>();
  // A port taken between choosing and binding makes redis-server exit; choose again then.
  for (int attempt = 0; attempt < 3 && !process_; ++attempt) {
    port_ = free_port();
    // With "--daemonize no" the server stays in the process started here, so running() and kill()
    // act on the server itself.
    std::vector<std::string> argv = {
        BINARY,  "--port", std::to_string(port_), "--bind", "127.0.0.1",   "--save", "", "--appendonly", "no",
        "--dir", "/tmp",   "--logfile",           "",       "--daemonize", "no"};
    if (password_) {
      argv.push_back("--requirepass");
      argv.push_back(*password_);
    }
    if (unix_socket) {
      // The port number in the name keeps servers that run at the same time apart. The path is
      // rebuilt on each attempt because the port changes.
      unix_socket_path_ = "/tmp/veldra-test-redis-" + std::to_string(port_) + ".sock";
      argv.insert(argv.end(), {"--unixsocket", unix_socket_path_, "--unixsocketperm", "700"});
    }
    if (tls) {
      // Nothing is bound to port_ yet, so free_port() may hand out the same number again, and the
      // server could not listen on it twice.
      do {
        tls_port_ = free_port();
      } while (tls_port_ == port_);
      argv.insert(argv.end(), {"--tls-port", std::to_string(tls_port_), "--tls-cert-file",
                               tls_files_->write("redis.crt", tls->identity.certificate_pem), "--tls-key-file",
                               tls_files_->write("redis.key", tls->identity.private_key_pem), "--tls-ca-cert-file",
                               tls_files_->write("clients-ca.crt", tls->client_ca_pem), "--tls-auth-clients",
                               tls->auth_clients ? "yes" : "no"});
      if (!tls->protocols.empty()) argv.insert(argv.end(), {std::string("--tls-protocols"), tls->protocols});
    }
    auto process = std::make_unique<ChildProcess>(argv, ChildProcess::Env{{"PATH", "/usr/bin:/bin"}});
    const auto deadline = std::chrono::steady_clock::now() + START_BOUND;
    bool answering = false;
    // The loop ends in one of three ways: the server answers, it exits, or time runs out. An exit
    // leads to another attempt with new ports.
    while (!answering && process->running() && std::chrono::steady_clock::now() < deadline) {
      answering = redis_answers_ping(port_, password_, 200ms);
      if (!answering) std::this_thread::sleep_for(20ms);
    }
    if (answering) {
      process_ = std::move(process);
    } else if (process->running()) {
      // A process that is alive but silent does not fit the taken-port case, so this gives up at
      // once and shows its output instead of trying again.
      throw std::runtime_error("redis-server on port " + std::to_string(port_) + " did not answer PING within " +
                               std::to_string(START_BOUND.count()) + "s:\n" + process->text(ChildProcess::Stream::Out));
    }
  }
  // Reached when three processes in a row exited before answering.
  if (!process_) throw std::runtime_error("redis-server could not be started on a free port");
}

RedisServer::~RedisServer() { stop(); }

std::string RedisServer::url() const {
  return "redis://" + (password_ ? ":" + *password_ + "@" : std::string()) + "127.0.0.1:" + std::to_string(port_);
}

std::string RedisServer::tls_url() const { return "rediss://127.0.0.1:" + std::to_string(tls_port_); }

void RedisServer::stop() {
  // process_ is kept, not reset, so running() can still be asked afterwards. The destructor
  // repeats both steps after an explicit stop().
  if (process_) process_->kill();
  if (!unix_socket_path_.empty()) ::unlink(unix_socket_path_.c_str());
}

std::string RedisServer::command(const std::vector<std::string>& arguments) {
  std::unique_ptr<redisContext, decltype(&redisFree)> context(
      redisConnectWithTimeout("127.0.0.1", port_, to_timeval(COMMAND_BOUND)), &redisFree);
  if (!context || context->err) throw std::runtime_error("cannot connect to the test's redis-server");
  redisSetTimeout(context.get(), to_timeval(COMMAND_BOUND));
  // Passing explicit lengths sends each argument byte for byte, so spaces, percent signs and NUL
  // bytes need no quoting. The pointers refer into `args`, which has to outlive the call.
  auto run = [&](const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    std::vector<size_t> lengths;
    for (const auto& arg : args) {
      argv.push_back(arg.data());
      lengths.push_back(arg.size());
    }
    std::unique_ptr<redisReply, decltype(&freeReplyObject)> reply(
        static_cast<redisReply*>(
            redisCommandArgv(context.get(), static_cast<int>(argv.size()), argv.data(), lengths.data())),
        &freeReplyObject);
    if (!reply) throw std::runtime_error("no reply from the test's redis-server");
    if (reply->type == REDIS_REPLY_ERROR)
      throw std::runtime_error("redis-server: " + std::string(reply->str, reply->len));
    if (reply->type == REDIS_REPLY_INTEGER) return std::to_string(reply->integer);
    // Only replies that carry a string have `str` set, so a nil or array reply comes back as empty
    // text.
    return reply->str != nullptr ? std::string(reply->str, reply->len) : std::string();
  };
  // Authentication belongs to a connection, and each call makes a new one.
  if (password_) run({"AUTH", *password_});
  return run(arguments);
}

std::string RedisServer::info(const std::string& section, const std::string& field) {
  const std::string text = command({"INFO", section});
  // The leading newline ties the match to the start of a line, so "foo" does not match inside
  // "barfoo:1". The text gets a newline in front too, so that its first line can match.
  const std::string key = "\n" + field + ":";
  const size_t at = ("\n" + text).find(key);
  if (at == std::string::npos) return {};
  // The -1 takes back the newline put in front of the text. For field "foo" in "#
  // Stats\r\nfoo:12\r\n", the key has 5 characters and is found at 9, so begin is 13, where "12"
  // starts.
  const size_t begin = at + key.size() - 1;
  return text.substr(begin, text.find_first_of("\r\n", begin) - begin);
}

bool RedisServer::running() { return process_ && process_->running(); }

}  // namespace veldra::test_support
