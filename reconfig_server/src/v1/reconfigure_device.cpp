#include "v1/reconfigure_device.h"

#include "generate_config/device_reads.h"
#include "generate_config/generate_config.h"
#include "logging/logging.h"
#include "store/store_client.h"
#include "text/utf8.h"
#include "v1/notice.h"

namespace veldra::v1::reconfigure_device {
namespace {

grpc::Status cancelled() { return {grpc::StatusCode::CANCELLED, "Call cancelled before the notice"}; }

void log_decision(std::string_view message, const std::string& device_id) {
  logging::log(logging::Level::Debug, LOG_TARGET, message, {{"device_id", device_id}});
}

}  // namespace

Task<grpc::Status> notify_device_of_reconfig(const RedisClient& redis_client, const std::string& device_id,
                                             const std::string& config_id, NoticeObserver* metrics) {
  std::string payload = encode_reconfig_notice(config_id);
  if (auto error = utf8_error(payload)) co_return grpc::Status(grpc::StatusCode::INTERNAL, *error);
  const NoticeOutcome outcome =
      co_await publish(redis_client, device_tunnel_outbox_channel(device_id), std::move(payload));
  if (metrics != nullptr) metrics->notice_ended(outcome);
  if (outcome.error) {
    logging::log(logging::Level::Error, LOG_TARGET,
                 "Failed connecting to Redis; device will not be notified of reconfig", {{"e", *outcome.error}});
  } else if (outcome.unheard) {
    logging::log(logging::Level::Debug, LOG_TARGET, "Notice published, but no agent of the device is subscribed",
                 {{"device_id", device_id}});
  }
  co_return grpc::Status::OK;
}

Task<StatusOr<reconfig::v1::ReconfigureDeviceResponse>> handle(const DeviceReconfigGrpcServerV1& server,
                                                               const grpc::CallbackServerContext* context,
                                                               const reconfig::v1::ReconfigureDeviceRequest& request,
                                                               Decision* decision, store::CancelSlot* store_calls,
                                                               const store::Metadata* trace_context) {
  StoreClient store =
      trace_context != nullptr
          ? StoreClient(server.store_link->transport(), *trace_context, server.observers.store_calls, store_calls)
          : StoreClient(server.store_link->transport(), context, server.observers.store_calls, store_calls);

  auto read = co_await generate_config::read_device_and_current_config(store, request.device_id(),
                                                                       generate_config::KeepCurrent::digest_only);
  if (!read.ok()) co_return read.status();
  const storepb::Device& device = read->device;
  const bool has_previous = read->has_current;
  const std::string& previous_digest = read->current_digest;

  generate_config::UploadScriptFiles files;
  auto generated = co_await generate_config::generate_config(store, files, device);
  if (!generated.ok()) co_return generated.status();

  storepb::CreateOrFindDeviceConfigRequest create;
  *create.mutable_device_config() = std::move(*generated);
  auto stored = co_await store.create_or_find_device_config_digest(create);
  if (!stored.ok()) co_return stored.status();
  if (!stored->has_config) {
    co_return missing_record("CreateOrFindDeviceConfig", "device_config", device.id());
  }
  const std::string& config_id = stored->id;

  const Decision decided = generate_config::decide(has_previous, previous_digest == stored->hash_md5);
  switch (decided) {
    case Decision::initial:
      log_decision("Device needed initial config", device.id());
      break;
    case Decision::unchanged:
      log_decision("Device did not need reconfig", device.id());
      break;
    case Decision::changed:
      log_decision("Device needed reconfig because config hash has changed", device.id());
      break;
  }
  const bool reconfigured = decided != Decision::unchanged;

  if (reconfigured) {
    if ((context != nullptr && context->IsCancelled()) || (store_calls != nullptr && store_calls->cancelled())) {
      co_return cancelled();
    }
    grpc::Status notified =
        co_await notify_device_of_reconfig(server.redis_client, device.id(), config_id, server.observers.notices);
    if (!notified.ok()) co_return notified;
  }

  reconfig::v1::ReconfigureDeviceResponse response;
  response.set_device_was_reconfigured(reconfigured);
  response.set_device_config_id(config_id);
  if (decision != nullptr) *decision = decided;
  co_return response;
}

}  // namespace veldra::v1::reconfigure_device
