#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "common/json.h"
#include "common/result.h"

namespace halvo::sim {

// The record of every request the simulator received: one compact JSON object per line,
// flushed at once so a reader sees each line as soon as the request is answered.
class RequestRecord {
 public:
  // No record: write() does nothing.
  RequestRecord() = default;
  ~RequestRecord();
  RequestRecord(const RequestRecord&) = delete;
  RequestRecord& operator=(const RequestRecord&) = delete;

  // "-" writes to standard output; any other text names a file that is created or truncated.
  static Result<std::unique_ptr<RequestRecord>> open(const std::string& target);

  // Adds "ts_ms" (wall clock, Unix milliseconds) and writes the line.
  void write(json line);
  void flush();

 private:
  std::FILE* out_ = nullptr;
  bool ownsFile_ = false;
  std::mutex mu_;
};

// Header values that are secrets never reach the record in clear.
bool isSecretHeader(std::string_view name);

}  // namespace halvo::sim
