#include "harness/nghttp_call.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "harness/child_process.h"

namespace veldra::test_support {
namespace {

std::string percent_decode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The value of a received header line "[ t] recv (stream_id=N) name: value", if it is one.
std::optional<std::string> received(const std::string& line, const std::string& name) {
  const auto recv = line.find("] recv (stream_id=");
  if (recv == std::string::npos) return std::nullopt;
  const std::string key = ") " + name + ": ";
  const auto at = line.find(key, recv);
  if (at == std::string::npos) return std::nullopt;
  return line.substr(at + key.size());
}

}  // namespace

NghttpAnswer call_nghttp(uint16_t port, const std::string& path, const std::string& body,
                         const std::vector<std::string>& headers, bool over_tls) {
  char file[] = "/tmp/veldra-h2-body.XXXXXX";
  const int fd = mkstemp(file);
  if (fd < 0) throw std::runtime_error("cannot create a temporary file");
  close(fd);
  std::ofstream(file, std::ios::binary) << body;

  std::vector<std::string> argv = {
      "/usr/bin/nghttp", "-v", "-n", "-d", file, "-H", "content-type: application/grpc", "-H", "te: trailers"};
  for (const auto& header : headers) {
    argv.push_back("-H");
    argv.push_back(header);
  }
  argv.push_back((over_tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port) + path);
  ChildProcess nghttp(argv, {{"PATH", "/usr/bin:/bin"}});
  nghttp.wait_exit(20s);
  nghttp.wait_for_streams_closed(5s);  // the reader may still be behind the exit
  unlink(file);

  NghttpAnswer answer;
  answer.transcript = nghttp.text(ChildProcess::Stream::Out) + nghttp.text(ChildProcess::Stream::Err);
  for (const auto& line : nghttp.lines(ChildProcess::Stream::Out)) {
    if (auto status = received(line, "grpc-status")) answer.grpc_status = std::atoi(status->c_str());
    if (auto message = received(line, "grpc-message")) answer.grpc_message = percent_decode(*message);
  }
  return answer;
}

}  // namespace veldra::test_support
