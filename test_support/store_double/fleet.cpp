/*
 * Builds stored files and large lambda lists for a fleet from plain values, with no state kept
 * between calls.
 */
#include "store_double/fleet.h"

#include <cstdio>

#include "text/md5.h"

namespace veldra::store_double {

StoredFile stored_file(storepb::FileInfo info, std::string contents) {
  // The digest is taken first, because the return line moves `contents` away.
  std::string hash = md5_digest(contents);
  return {std::move(info), std::move(contents), std::move(hash)};
}

std::vector<storepb::Lambda> many_lambdas(size_t count) {
  auto six_digits = [](size_t n) {
    char text[24];  // any size_t
    // Pads to at least six digits: 42 becomes "000042", while 1000000 keeps all seven. The ids
    // therefore sort as text in index order up to 999999.
    std::snprintf(text, sizeof text, "%06zu", n);
    return std::string(text);
  };
  std::vector<storepb::Lambda> lambdas(count);
  for (size_t i = 0; i < count; ++i) {
    storepb::Lambda& lambda = lambdas[i];
    lambda.set_id("lambda-" + six_digits(i));
    lambda.set_name("name-of-" + six_digits(i));
    lambda.set_trigger_type_id("trigger-1");
    lambda.set_script("return f(" + six_digits(i) + ")");
    lambda.set_script_content_type("lua");
    lambda.add_file_info_ids("file-" + six_digits(i));
  }
  return lambdas;
}

}  // namespace veldra::store_double
