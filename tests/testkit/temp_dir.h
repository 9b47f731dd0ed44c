#pragma once

#include <string>

namespace halvo::test {

// A fresh folder /tmp/<prefix>-XXXXXX, removed with everything in it when this goes.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Empty when the folder could not be made.
  const std::string& path() const { return path_; }
  // Removes what the folder holds and keeps the folder.
  void clear() const;

 private:
  std::string path_;
};

}  // namespace halvo::test
