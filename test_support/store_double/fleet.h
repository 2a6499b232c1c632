#pragma once
// The records a store double serves, kept in the order they were added and indexed by id.
// Not thread-safe: each store double guards its fleet with its own lock.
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

namespace veldra::store_double {

namespace storepb = ::veldra::store::v1;

// A stored file: its description, its bytes and their digest, which FileInfo does not carry but
// lookups by name, digest and length need. Lookups match the length of `contents`, not
// info.size, so a test may store a description that disagrees with its bytes.
struct StoredFile {
  storepb::FileInfo info;
  std::string contents;
  std::string hash_md5;  // 16 raw bytes, of `contents`
  const std::string& id() const { return info.id(); }
};

// A stored file with its digest computed from `contents`.
StoredFile stored_file(storepb::FileInfo info, std::string contents);

// Lambdas as a large fleet lists them: "lambda-000000", "lambda-000001", ..., each with a name,
// trigger "trigger-1", a short script and one file id; 81 bytes each on the wire, 50,000 in
// 3.86 MiB.
std::vector<storepb::Lambda> many_lambdas(size_t count);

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
  // Adds the record last, dropping any listed with the same id.
  void put(Record record) {
    if (auto it = index_.find(record.id()); it != index_.end()) {
      records_.erase(records_.begin() + static_cast<std::ptrdiff_t>(it->second));
      index_.clear();
      for (size_t i = 0; i < records_.size(); ++i) index_.emplace(records_[i].id(), i);
    }
    add(std::move(record));
  }
  const Record* find(const std::string& id) const {
    auto it = index_.find(id);
    return it == index_.end() ? nullptr : &records_[it->second];
  }
  Record* find(const std::string& id) {
    auto it = index_.find(id);
    return it == index_.end() ? nullptr : &records_[it->second];
  }
  // Position in the order added of the record with this id; -1 when absent.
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

}  // namespace veldra::store_double
