// A scratch directory for one test, removed with everything in it.
#pragma once

#include <string>
#include <string_view>

namespace zerav::testing {

class TempDir {
 public:
  // Created under $TMPDIR (else /tmp) as PREFIX-XXXXXX. Throws when that is
  // impossible, which gtest reports as a failure of the current test.
  explicit TempDir(std::string prefix = "zerav-test");
  ~TempDir();  // removes recursively, also subdirectories a test made unreadable
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(std::string_view rel) const;  // path() + "/" + rel

  // Writes rel (creating parent directories); a failure is a test failure.
  void write(std::string_view rel, std::string_view content) const;
  // The content of rel; a failure is a test failure and yields "".
  std::string read(std::string_view rel) const;
  // Creates rel with parents and returns its path.
  std::string mkdir(std::string_view rel) const;

 private:
  std::string path_;
};

}  // namespace zerav::testing
