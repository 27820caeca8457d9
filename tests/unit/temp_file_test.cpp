#include "server/http/body/temp_file.h"
#include "held_files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <sys/stat.h>

namespace vantor::server::http::body {
namespace {

namespace fs = std::filesystem;

class TempFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = vantor::server::testing::make_scratch_directory("vantor-temp-test");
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

// The whole content of a file made readable.
std::string content_of(TempFile& file) {
  EXPECT_EQ(file.rewind(), SpoolOutcome::kOk);
  std::string read(200'000, '\0');
  std::size_t total = 0;
  for (ssize_t n; (n = file.read(std::span<char>(read.data() + total, read.size() - total))) > 0;) {
    total += static_cast<std::size_t>(n);
  }
  read.resize(total);
  return read;
}

// The descriptors of this process open on files in `dir`, named or not.
std::size_t descriptors_into(const fs::path& dir) { return vantor::server::testing::descriptors_into(dir, "self"); }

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
    EXPECT_EQ(file->write("content"), SpoolOutcome::kOk);
    file->close();
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(descriptors_into(dir_), 0u);  // a closed named file holds no descriptor
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(TempFiles, ReadingRemovesTheNameButKeepsTheContent) {
  std::optional<TempFile> file = TempFile::create();
  ASSERT_TRUE(file);
  ASSERT_EQ(file->write("abc"), SpoolOutcome::kOk);
  ASSERT_EQ(file->write(std::string(100'000, 'd')), SpoolOutcome::kOk);
  file->close();
  EXPECT_EQ(content_of(*file), "abc" + std::string(100'000, 'd'));
  EXPECT_TRUE(fs::is_empty(dir_));
  EXPECT_TRUE(file->path().empty());
  EXPECT_EQ(descriptors_into(dir_), 1u);
  file.reset();
  EXPECT_EQ(descriptors_into(dir_), 0u);
}

// With a descriptor for every file the budget allows, files have no name from the start: nothing
// is ever to be seen in the directory, and the descriptor alone keeps the content.
TEST_F(TempFiles, AnUnnamedFileLivesOnlyInItsDescriptor) {
  memory::SpoolBudget budget(1'000'000, 2, 2);
  ASSERT_TRUE(budget.unnamed_files());
  {
    memory::SpoolLease lease(&budget);
    ASSERT_TRUE(lease.take_file() && lease.take_descriptor());
    std::optional<TempFile> file = TempFile::create(std::move(lease));
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->path().empty());
    ASSERT_EQ(file->write("abc"), SpoolOutcome::kOk);
    file->close();  // keeps its descriptor: there is no name to open again
    EXPECT_TRUE(fs::is_empty(dir_));
    EXPECT_EQ(descriptors_into(dir_), 1u);
    EXPECT_EQ(content_of(*file), "abc");
    EXPECT_EQ(content_of(*file), "abc");  // read again from the start
    EXPECT_EQ(budget.bytes.in_use(), 3u);
    EXPECT_EQ(budget.files.in_use(), 1u);
    EXPECT_EQ(budget.descriptors.in_use(), 1u);
  }
  EXPECT_EQ(descriptors_into(dir_), 0u);
  EXPECT_EQ(budget.bytes.in_use() + budget.files.in_use() + budget.descriptors.in_use(), 0u);
}

// A named file holds a descriptor of the budget only while it is written or read; bytes past the
// budget are refused before they are written; a file that finds no descriptor to be read with is
// removed. Everything goes back to the budget with the file.
TEST_F(TempFiles, TheBudgetBoundsBytesFilesAndDescriptors) {
  memory::SpoolBudget budget(10, 2, 1);
  ASSERT_FALSE(budget.unnamed_files());
  memory::SpoolLease first_lease(&budget);
  ASSERT_TRUE(first_lease.take_file() && first_lease.take_descriptor());
  std::optional<TempFile> first = TempFile::create(std::move(first_lease));
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->path().empty());
  EXPECT_EQ(first->write("123456"), SpoolOutcome::kOk);
  memory::SpoolLease second(&budget);
  EXPECT_TRUE(second.take_file());
  EXPECT_FALSE(second.take_descriptor());  // the first file is still being written
  first->close();
  EXPECT_EQ(budget.descriptors.in_use(), 0u);
  ASSERT_TRUE(second.take_descriptor());
  std::optional<TempFile> other = TempFile::create(std::move(second));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->write("12345"), SpoolOutcome::kNoRoom);  // 6 + 5 bytes pass 10
  EXPECT_EQ(other->write("1234"), SpoolOutcome::kOk);
  EXPECT_FALSE(memory::SpoolLease(&budget).take_file());  // two files held
  EXPECT_EQ(first->rewind(), SpoolOutcome::kNoRoom);  // the other one holds the descriptor
  EXPECT_TRUE(first->path().empty());
  other.reset();
  first.reset();
  EXPECT_TRUE(fs::is_empty(dir_));
  EXPECT_EQ(budget.bytes.in_use() + budget.files.in_use() + budget.descriptors.in_use(), 0u);
}

TEST_F(TempFiles, UnusableDirectoryCreatesNone) {
  ::setenv("TMPDIR", (dir_ / "missing").c_str(), 1);
  EXPECT_FALSE(TempFile::create());
  memory::SpoolBudget budget(10, 1, 1);
  EXPECT_FALSE(TempFile::create(memory::SpoolLease(&budget)));
  ::setenv("TMPDIR", "", 1);
  EXPECT_EQ(temp_directory(), "/tmp");
}

}  // namespace
}  // namespace vantor::server::http::body
