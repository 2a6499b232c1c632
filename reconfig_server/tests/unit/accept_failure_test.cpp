// Which accept(2) failures the own server's acceptor steps over and which end its accepting.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "h2_server/acceptor.h"

namespace veldra::h2_server {
namespace {

TEST(AcceptFailureTest, NetworkErrorsOfOneConnectionAreSkippedAndShortagesEndAccepting) {
  struct Case {
    int error;
    AcceptFailure taken;
  };
  // On Linux, accept can return a network error already pending on the new connection, so those
  // rows expect skip: the listening socket itself still works. Running out of descriptors or
  // memory would meet an immediate retry again, and EBADF, EINVAL and ENOTSOCK concern the
  // listening descriptor, so both groups expect fatal.
  const Case cases[] = {
      {EAGAIN, AcceptFailure::nothing_left}, {EWOULDBLOCK, AcceptFailure::nothing_left},
      {EINTR, AcceptFailure::skip},          {ECONNABORTED, AcceptFailure::skip},
      {ECONNRESET, AcceptFailure::skip},     {EPIPE, AcceptFailure::skip},
      {ETIMEDOUT, AcceptFailure::skip},      {EPROTO, AcceptFailure::skip},
      {ENETDOWN, AcceptFailure::skip},       {ENETUNREACH, AcceptFailure::skip},
      {EHOSTUNREACH, AcceptFailure::skip},   {ENONET, AcceptFailure::skip},
      {EPERM, AcceptFailure::skip},          {EMFILE, AcceptFailure::fatal},
      {ENFILE, AcceptFailure::fatal},        {ENOBUFS, AcceptFailure::fatal},
      {ENOMEM, AcceptFailure::fatal},        {EBADF, AcceptFailure::fatal},
      {EINVAL, AcceptFailure::fatal},        {ENOTSOCK, AcceptFailure::fatal},
  };
  for (const Case& c : cases) {
    // The cases share one loop without a trace, so the error text is what identifies a failing
    // row.
    EXPECT_EQ(judge_accept_failure(c.error), c.taken) << std::strerror(c.error);
  }
}

}  // namespace
}  // namespace veldra::h2_server
