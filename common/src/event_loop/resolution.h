#pragma once
// A name resolution the resolver has not answered yet. The resolver may answer after its
// Connector has gone (a cancellation is reported later), so the Connector is reached only
// through this record, which the answer frees, or its LoopThread when no answer ever comes.
#include <event2/dns.h>
#include <event2/util.h>

namespace veldra::event_loop {

class Connector;
class LoopThread;

namespace detail {

struct Resolution {
  LoopThread* loop = nullptr;
  Connector* owner = nullptr;  // nullptr once the Connector has gone
  evdns_getaddrinfo_request* request = nullptr;
  // While evdns_getaddrinfo runs: an answer given at once is kept here for the caller.
  bool asking = false;
  bool answered = false;
  int result = 0;
  evutil_addrinfo* addresses = nullptr;
};

}  // namespace detail
}  // namespace veldra::event_loop
