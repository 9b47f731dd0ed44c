#include "request_record.h"

#include <cerrno>
#include <cstring>

#include "common/clock.h"
#include "common/text.h"

namespace halvo::sim {

RequestRecord::~RequestRecord() {
  if (ownsFile_ && out_) std::fclose(out_);
}

Result<std::unique_ptr<RequestRecord>> RequestRecord::open(const std::string& target) {
  auto record = std::make_unique<RequestRecord>();
  if (target == "-") {
    record->out_ = stdout;
    return record;
  }
  record->out_ = std::fopen(target.c_str(), "w");
  if (!record->out_)
    return Error{"cannot write " + target + ": " + std::strerror(errno), ErrorKind::LocalFailure};
  record->ownsFile_ = true;
  return record;
}

void RequestRecord::write(json line) {
  if (!out_) return;
  line["ts_ms"] = systemNowMs();
  const std::string text = dumpCompact(line) + "\n";
  std::lock_guard lock(mu_);
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fflush(out_);
}

void RequestRecord::flush() {
  std::lock_guard lock(mu_);
  if (out_) std::fflush(out_);
}

bool isSecretHeader(std::string_view name) {
  return equalFold(name, "X-Admin-Token") || equalFold(name, "X-API-Key") ||
         equalFold(name, "Authorization") || equalFold(name, "Cookie");
}

}  // namespace halvo::sim
