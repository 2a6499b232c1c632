#pragma once
// The records that the development store serves, kept in fixture order and indexed by id.
#include <string>
#include <unordered_map>
#include <vector>

#include "veldra/store/v1/chassis.pb.h"
#include "veldra/store/v1/device.pb.h"
#include "veldra/store/v1/fan_profile.pb.h"
#include "veldra/store/v1/file_info.pb.h"
#include "veldra/store/v1/hat.pb.h"
#include "veldra/store/v1/lambda.pb.h"
#include "veldra/store/v1/lambda_trigger_type.pb.h"
#include "veldra/store/v1/service_instance.pb.h"
#include "veldra/store/v1/subscription.pb.h"

namespace veldra::dev_store {

namespace storepb = ::veldra::store::v1;

// A stored file: its description plus the digest of its bytes, which FileInfo does not carry
// but lookups by name, digest and length need.
struct StoredFile {
  storepb::FileInfo info;
  std::string hash_md5;  // 16 raw bytes
  const std::string& id() const { return info.id(); }
};

template <class Record>
class RecordList {
 public:
  // False (and nothing added) when a record with this id is already listed.
  bool add(Record record) {
    const std::string id = record.id();
    if (index_.contains(id)) return false;
    index_.emplace(id, records_.size());
    records_.push_back(std::move(record));
    return true;
  }
  const Record* find(const std::string& id) const {
    auto it = index_.find(id);
    return it == index_.end() ? nullptr : &records_[it->second];
  }
  Record* find(const std::string& id) {
    auto it = index_.find(id);
    return it == index_.end() ? nullptr : &records_[it->second];
  }
  // Position in fixture order of the record with this id; -1 when absent.
  long position(const std::string& id) const {
    auto it = index_.find(id);
    return it == index_.end() ? -1 : static_cast<long>(it->second);
  }
  const std::vector<Record>& all() const { return records_; }
  size_t size() const { return records_.size(); }

 private:
  std::vector<Record> records_;
  std::unordered_map<std::string, size_t> index_;
};

struct Fleet {
  RecordList<storepb::Device> devices;
  RecordList<storepb::Chassis> chassis;
  RecordList<storepb::Hat> hats;
  RecordList<storepb::FanProfile> fan_profiles;
  RecordList<storepb::Subscription> subscriptions;
  RecordList<storepb::Lambda> lambdas;
  RecordList<storepb::LambdaTriggerType> lambda_trigger_types;
  RecordList<storepb::ServiceInstance> service_instances;
  RecordList<StoredFile> files;
};

}  // namespace veldra::dev_store
