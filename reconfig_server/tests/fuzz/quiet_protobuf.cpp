// Linked into the targets that parse or serialise messages with arbitrary strings: protobuf logs
// an error for every string field that is not UTF-8, which would bury the fuzzer's own output.
#include <google/protobuf/stubs/logging.h>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}
