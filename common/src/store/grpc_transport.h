#pragma once
// Store calls on gRPC C++'s client (a generic stub on one channel): the reference the service's
// own HTTP/2 link is checked against, selected with STORE_CLIENT=grpc, and the transport of the
// tools. A call bound to an incoming call inherits that call's cancellation from gRPC.
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <memory>

#include "store/transport.h"

namespace veldra::store {

class GrpcTransport final : public StoreTransport {
 public:
  explicit GrpcTransport(std::shared_ptr<grpc::Channel> channel);
  void start(OutgoingCall& call) override;
  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  grpc::GenericStub stub_;
};

}  // namespace veldra::store
