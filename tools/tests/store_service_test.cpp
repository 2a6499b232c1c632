// The gRPC face of dev-store, over loopback: uploads arrive in any number of chunks, a cancelled
// upload keeps nothing, and statuses reach the caller as the store made them.
#include "store_service.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "fixture.h"
#include "listen_address.h"
#include "text/md5.h"

namespace veldra::dev_store {
namespace {

// Runs a real gRPC server on a loopback port around a one-device store and talks to it through a
// generated stub. The service writes log lines through a callback into a list guarded by a mutex,
// and tests wait on that list when the client cannot otherwise tell that the server has finished.
// Uploads are checked by looking the file up again by name, hash and length. The address parser is
// tested separately, without the server.
class StoreServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LoadedFleet loaded = parse_fixture("fleet.json", R"({"devices": [{"id": "d1"}]})");
    ASSERT_TRUE(loaded.fleet) << loaded.error;
    store_ = std::make_unique<DevStore>(std::move(*loaded.fleet));
    // The service works on the store by reference and logs from server threads, so the store, the
    // log and its mutex must outlive it.
    service_ = std::make_unique<StoreService>(*store_, [this](const std::string& line) {
      std::lock_guard lock(log_mutex_);
      log_.push_back(line);
      log_changed_.notify_all();
    });
    grpc::ServerBuilder builder;
    int port = 0;
    // Port 0 lets the system pick a free port, which BuildAndStart writes to port; it stays 0 if
    // binding failed.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(service_.get());
    server_ = builder.BuildAndStart();
    ASSERT_NE(port, 0);
    stub_ = storepb::Store::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  }
  // Calls still running after one second are cancelled, so a stuck handler does not hold up the
  // shutdown indefinitely.
  void TearDown() override { server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1)); }

  static void bounded(grpc::ClientContext& context) {
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  }

  // True once the service has logged a line that begins with `prefix`; false after 10 s.
  bool wait_for_log(const std::string& prefix) {
    std::unique_lock lock(log_mutex_);
    // The predicate is checked under the lock before any waiting, and lines are never removed, so
    // a line logged before this call still counts.
    return log_changed_.wait_for(lock, std::chrono::seconds(10), [&] {
      for (const auto& line : log_) {
        if (line.starts_with(prefix)) return true;
      }
      return false;
    });
  }

  // Members are destroyed in reverse order: the server goes before the service, and the service
  // before the store and the log it uses.
  std::mutex log_mutex_;
  std::condition_variable log_changed_;
  std::vector<std::string> log_;
  std::unique_ptr<DevStore> store_;
  std::unique_ptr<StoreService> service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<storepb::Store::Stub> stub_;
};

TEST_F(StoreServiceTest, UploadInSeveralChunksIsStoredWhole) {
  // The pieces hold 10, 0, 2 and 9 bytes, 21 in all. The empty one in the middle must not be taken
  // for the end of the upload.
  const std::vector<std::string> chunks = {"local x = ", "", "1\n", "return x\n"};
  std::string whole;
  for (const auto& chunk : chunks) whole += chunk;

  grpc::ClientContext context;
  bounded(context);
  storepb::StreamUploadedFileResponse response;
  auto writer = stub_->StreamUploadedFile(&context, &response);
  for (size_t i = 0; i < chunks.size(); ++i) {
    storepb::StreamUploadedFileRequest request;
    // Only the first message carries the name and the total size; it also carries the first chunk.
    if (i == 0) {
      request.mutable_file_info()->set_filename("x.lua");
      request.mutable_file_info()->set_size(static_cast<uint32_t>(whole.size()));
    }
    request.set_chunk(chunks[i]);
    ASSERT_TRUE(writer->Write(request));
  }
  // Ends the client's side of the stream, which tells the service that no more chunks follow;
  // Finish then waits for the status, and the response is valid only if that is OK.
  writer->WritesDone();
  grpc::Status status = writer->Finish();
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_FALSE(response.file_info().id().empty());
  EXPECT_EQ(response.file_info().size(), whole.size());

  grpc::ClientContext find_context;
  bounded(find_context);
  storepb::FindFileInfosRequest find;
  find.mutable_filter()->set_filename("x.lua");
  // The hash of the joined text matches only if the chunks were stored complete and in order.
  find.mutable_filter()->set_hash(md5_digest(whole));
  find.mutable_filter()->set_length(static_cast<uint32_t>(whole.size()));
  storepb::FindFileInfosResponse found;
  ASSERT_TRUE(stub_->FindFileInfos(&find_context, find, &found).ok());
  ASSERT_EQ(found.file_infos_size(), 1);
  EXPECT_EQ(found.file_infos(0).id(), response.file_info().id());
}

TEST_F(StoreServiceTest, CancelledUploadKeepsNothing) {
  const std::string contents = "return 1\n";
  grpc::ClientContext context;
  bounded(context);
  storepb::StreamUploadedFileResponse response;
  auto writer = stub_->StreamUploadedFile(&context, &response);
  storepb::StreamUploadedFileRequest request;
  request.mutable_file_info()->set_filename("cancelled.lua");
  request.mutable_file_info()->set_size(static_cast<uint32_t>(contents.size()));
  request.set_chunk(contents);  // every byte declared has been sent, but the stream is not ended
  ASSERT_TRUE(writer->Write(request));
  // Give the store time to read the message, so the cancel finds it holding the whole file.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  context.TryCancel();
  // The client can get CANCELLED before the handler has noticed, so this alone does not show that
  // the server is done with the upload.
  EXPECT_EQ(writer->Finish().error_code(), grpc::StatusCode::CANCELLED);

  // Matches any outcome of this upload, so the lookup below runs after the service has reported
  // one, whatever it was.
  ASSERT_TRUE(wait_for_log("StreamUploadedFile cancelled.lua -> "));
  grpc::ClientContext find_context;
  bounded(find_context);
  storepb::FindFileInfosRequest find;
  find.mutable_filter()->set_filename("cancelled.lua");
  find.mutable_filter()->set_hash(md5_digest(contents));
  find.mutable_filter()->set_length(static_cast<uint32_t>(contents.size()));
  storepb::FindFileInfosResponse found;
  ASSERT_TRUE(stub_->FindFileInfos(&find_context, find, &found).ok());
  EXPECT_EQ(found.file_infos_size(), 0);
  // Lines stay in the log, so this returns at once if the outcome already reported was the
  // cancellation.
  EXPECT_TRUE(wait_for_log("StreamUploadedFile cancelled.lua -> cancelled by the client, nothing kept"));
}

TEST_F(StoreServiceTest, NotFoundReachesTheCaller) {
  grpc::ClientContext context;
  bounded(context);
  storepb::FindDeviceRequest request;
  request.set_id("ghost");
  storepb::FindDeviceResponse response;
  grpc::Status status = stub_->FindDevice(&context, request, &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
  // The text must match too, quotes included, not just the code.
  EXPECT_EQ(status.error_message(), "device \"ghost\" not found");
}

TEST(ListenAddress, LoopbackHostsOnly) {
  struct Case {
    const char* text;
    bool accepted;
  } cases[] = {
      {"127.0.0.1:0", true}, {"127.0.0.1:3001", true},   {"localhost:80", true},
      {"[::1]:9000", true},  {"0.0.0.0:3001", false},    {"10.1.2.3:3001", false},
      {"127.0.0.1", false},  {"127.0.0.1:70000", false}, {"127.0.0.1:x", false},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(parse_listen_address(c.text, error).has_value(), c.accepted) << c.text << " " << error;
    // The error text must be set exactly when the address is refused; a fresh string for each case
    // keeps an earlier message from counting.
    EXPECT_EQ(error.empty(), c.accepted) << c.text;
  }
}

}  // namespace
}  // namespace veldra::dev_store
