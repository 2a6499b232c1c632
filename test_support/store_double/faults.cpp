/*
 * Keeps, under one mutex, the behaviour scripted for each store method, and checks a method name
 * against the store's list before the table is touched. A method with no entry reads back as a
 * default Behaviour, so a reset only has to empty the map.
 */
#include "store_double/faults.h"

#include <algorithm>
#include <stdexcept>

#include "store/store_call_observer.h"

namespace veldra::store_double {
namespace {

// Returns the list's own string, which is static, so callers may keep the reference and use it as
// the map key.
const std::string& checked(std::string_view method) {
  const auto& names = store_method_names();
  auto it = std::find(names.begin(), names.end(), method);
  if (it == names.end()) throw std::invalid_argument("the store has no method \"" + std::string(method) + "\"");
  return *it;
}

}  // namespace

const std::vector<std::string>& store_method_names() {
  // The client's list leaves out Noop, which only the start-up check calls.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out{"Noop"};
    for (std::string_view name : STORE_METHOD_NAMES) out.emplace_back(name);
    return out;
  }();
  return names;
}

void omit_record(google::protobuf::Message* response) {
  if (const auto* field = response->GetDescriptor()->FindFieldByNumber(1)) {
    response->GetReflection()->ClearField(response, field);
  }
}

void Faults::set(std::string_view method, Behaviour behaviour) {
  const std::string& name = checked(method);
  std::lock_guard lock(mutex_);
  behaviours_[name] = std::move(behaviour);
}

Behaviour Faults::get(std::string_view method) const {
  checked(method);
  std::lock_guard lock(mutex_);
  auto it = behaviours_.find(method);
  return it == behaviours_.end() ? Behaviour{} : it->second;
}

void Faults::change(std::string_view method, const std::function<void(Behaviour&)>& edit) {
  const std::string& name = checked(method);
  std::lock_guard lock(mutex_);
  // The edit runs under the lock, so it must not call back into this object: the mutex is not
  // recursive. A method not yet scripted starts from a default Behaviour.
  edit(behaviours_[name]);
}

void Faults::reset() {
  std::lock_guard lock(mutex_);
  behaviours_.clear();
}

}  // namespace veldra::store_double
