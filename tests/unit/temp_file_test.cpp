#include "server/http/temp_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <sys/stat.h>

namespace vantor::server::http {
namespace {

namespace fs = std::filesystem;

class TempFiles : public testing::Test {
 protected:
  void SetUp() override {
    std::string dir = (fs::temp_directory_path() / "vantor-temp-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    dir_ = dir;
    const char* previous = std::getenv("TMPDIR");
    if (previous != nullptr) previous_ = previous;
    ::setenv("TMPDIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (previous_) {
      ::setenv("TMPDIR", previous_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    fs::remove_all(dir_);
  }

  fs::path dir_;
  std::optional<std::string> previous_;
};

TEST_F(TempFiles, AreCreatedPrivateInTmpdirAndRemovedWhenDropped) {
  std::string path;
  {
    std::optional<TempFile> file = TempFile::create();
    ASSERT_TRUE(file);
    path = file->path();
    EXPECT_EQ(fs::path(path).parent_path(), dir_);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_TRUE(file->write("content"));
    file->close();
    EXPECT_TRUE(fs::exists(path));
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(TempFiles, ReadingRemovesTheNameButKeepsTheContent) {
  std::optional<TempFile> file = TempFile::create();
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write("abc"));
  ASSERT_TRUE(file->write(std::string(100'000, 'd')));
  std::optional<FileDescriptor> content = file->open_and_remove();
  ASSERT_TRUE(content);
  EXPECT_TRUE(fs::is_empty(dir_));
  std::string read(200'000, '\0');
  std::size_t total = 0;
  for (ssize_t n; (n = content->read(std::span<char>(read.data() + total, read.size() - total))) > 0;) {
    total += static_cast<std::size_t>(n);
  }
  read.resize(total);
  EXPECT_EQ(read, "abc" + std::string(100'000, 'd'));
  EXPECT_FALSE(file->open_and_remove());  // nothing left to open
}

TEST_F(TempFiles, UnusableDirectoryCreatesNone) {
  ::setenv("TMPDIR", (dir_ / "missing").c_str(), 1);
  EXPECT_FALSE(TempFile::create());
  ::setenv("TMPDIR", "", 1);
  EXPECT_EQ(temp_directory(), "/tmp");
}

}  // namespace
}  // namespace vantor::server::http
