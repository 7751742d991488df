#include "platform/file.h"
#include "platform/replacement.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "helpers/memenv/memory_file_system.h"
#include "tests/support/faulty_file_system.h"
#include "tests/support/temp_dir.h"

namespace orrelin {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::vector<std::string> Lines(const std::string& file) {
  LineReader reader(file, FileSystem::Posix().OpenSequential(file));
  std::vector<std::string> lines;
  std::string line;
  while (reader.ReadLine(&line)) lines.push_back(line);
  EXPECT_EQ(reader.BytesRead(), reader.Size());
  return lines;
}

TEST(LineReaderTest, LineEndsAreLineFeedsWithAnOptionalCarriageReturn) {
  TempDir dir;
  struct Case {
    std::string content;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"", {}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb", {"a", "b"}},  // a last line without its end is still a line
      {"\n\n", {"", ""}},
      {"a\rb\n", {"a\rb"}},  // a lone carriage return is text
      {std::string("n\0l\n", 4), {std::string("n\0l", 3)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    WriteFile(dir / "in.txt", c.content);
    EXPECT_EQ(Lines(dir / "in.txt"), c.lines);
  }
}

TEST(LineReaderTest, LongLinesCrossBufferBoundaries) {
  TempDir dir;
  std::string longLine(300000, 'x');
  WriteFile(dir / "in.txt", "a\n" + longLine + "\r\nb");
  EXPECT_THAT(Lines(dir / "in.txt"), ElementsAre("a", longLine, "b"));
}

TEST(TextAppenderTest, AppendsAfterWhatTheFileHolds) {
  TempDir dir;
  WriteFile(dir / "out.txt", "before\n");
  TextAppender out(FileSystem::Posix(), dir / "out.txt");
  for (int i = 0; i < 20000; ++i) out.Append("0123456789");
  EXPECT_TRUE(out.Close());
  std::string content = ReadFile(dir / "out.txt");
  EXPECT_EQ(content.size(), 7u + 200000u);
  EXPECT_EQ(content.substr(0, 7), "before\n");
}

TEST(TextAppenderTest, FailureIsKeptWithTheFileName) {
  TempDir dir;
  std::filesystem::create_directory(dir / "folder");
  TextAppender out(FileSystem::Posix(), dir / "folder");
  out.Append("text");
  EXPECT_FALSE(out.Close());
  ASSERT_TRUE(out.error());
  EXPECT_EQ(out.error()->file(), dir / "folder");
  EXPECT_THAT(out.error()->reason(), HasSubstr("Is a directory"));
}

TEST(TextAppenderTest, FullDeviceIsReported) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  TextAppender out(FileSystem::Posix(), "/dev/full");
  out.Append("text");
  EXPECT_FALSE(out.Close());
  ASSERT_TRUE(out.error());
  EXPECT_THAT(out.error()->reason(), HasSubstr("No space left"));
}

TEST(PosixFileSystemTest, BinaryFileReadsWritesAndSeesLinks) {
  TempDir dir;
  FileSystem& fs = FileSystem::Posix();
  auto file = fs.CreateBinary(dir / "f.bin");
  file->WriteAt(4, "abcd", 4);
  EXPECT_EQ(file->Length(), 8);
  char buffer[6] = {'-', '-', '-', '-', '-', '-'};
  // At the end of the file fewer bytes arrive and the rest is left as it was.
  EXPECT_EQ(file->ReadAt(6, buffer, 6), 2u);
  EXPECT_EQ(std::string(buffer, 6), "cd----");
  EXPECT_TRUE(file->TryLock(LockMode::kExclusive));
  auto other = fs.OpenBinary(dir / "f.bin", false);
  EXPECT_FALSE(other->TryLock(LockMode::kExclusive));
  EXPECT_FALSE(other->TryLock(LockMode::kShared));
  // Readers share: once the writer holds a shared lock too, both do.
  EXPECT_TRUE(file->TryLock(LockMode::kShared));
  EXPECT_TRUE(other->TryLock(LockMode::kShared));
  EXPECT_FALSE(file->TryLock(LockMode::kExclusive));
  other->Close();
  file->Close();
  std::filesystem::create_symlink(dir / "f.bin", dir / "link");
  EXPECT_TRUE(fs.SameFile(dir / "f.bin", dir / "link"));
  EXPECT_FALSE(fs.SameFile(dir / "f.bin", dir / "missing"));
  EXPECT_TRUE(fs.SameFile(dir / "missing", (dir.path() / "." / "missing").string()));
  EXPECT_FALSE(fs.SameFile(dir / "missing", dir / "other"));
  // A link to a file not made yet leads to it, through a chain of links too.
  std::filesystem::create_symlink("missing", dir / "to-missing");
  std::filesystem::create_symlink(dir / "to-missing", dir / "to-to-missing");
  EXPECT_TRUE(fs.SameFile(dir / "missing", dir / "to-missing"));
  EXPECT_TRUE(fs.SameFile(dir / "to-to-missing", dir / "missing"));
  EXPECT_FALSE(fs.SameFile(dir / "to-to-missing", dir / "other"));
  // A pipe is no binary file, and the open that would wait for its writer is never made.
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0644), 0);
  EXPECT_THROW(fs.OpenBinary(dir / "pipe", false), FileError);
  EXPECT_THROW(fs.CreateBinary(dir / "pipe"), FileError);
  EXPECT_THROW(fs.OpenBinary(dir.path().string(), false), FileError);
  EXPECT_THROW(fs.Remove(dir / "missing"), FileError);
}

// A view shows the bytes a read of the same stretch would give, on a file
// that maps (the system's, at offsets inside a page and across pages) and on
// one that reads them; a view given another stretch or released lets go of
// the first, and a read that fails fails the view.
TEST(BinaryFileViewTest, AViewShowsWhatAReadGives) {
  TempDir dir;
  MemoryFileSystem memory;
  std::string bytes(3 * 4096 + 100, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  struct Case {
    int64_t offset;
    size_t n;
  };
  const Case cases[] = {{0, 10}, {4090, 20}, {5, 3 * 4096}, {3 * 4096 + 90, 64}, {3 * 4096 + 100, 8}, {9000, 0}};
  for (FileSystem* fs : {&FileSystem::Posix(), static_cast<FileSystem*>(&memory)}) {
    auto file = fs->CreateBinary(dir / "v.bin");
    file->WriteAt(0, bytes.data(), bytes.size());
    FileView view, other;
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << (fs == &memory ? "memory" : "posix") << " at " << c.offset << " n " << c.n);
      std::string read(c.n, '-');
      read.resize(file->ReadAt(c.offset, read.data(), c.n));
      file->View(c.offset, c.n, view);
      ASSERT_EQ(view.size(), read.size());
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(view.data()), view.size()), read);
      // A second view leaves the first as it was.
      file->View(0, 4, other);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(view.data()), view.size()), read);
    }
    view.Release();
    EXPECT_EQ(view.size(), 0u);
    EXPECT_EQ(view.data(), nullptr);
    file->Close();
  }
  FaultyFileSystem faulty(memory, Fault::At(1).Only(kReadOperation));
  auto file = faulty.OpenBinary(dir / "v.bin", false);
  FileView view;
  EXPECT_THROW(file->View(0, 16, view), FileError);
  EXPECT_TRUE(faulty.injected());
}

// A new file is made only where no name was: what the name leads to, a
// link that leads nowhere included, is left as it was.
TEST(PosixFileSystemTest, NewFilesNeverOpenWhatExists) {
  TempDir dir;
  FileSystem& fs = FileSystem::Posix();
  WriteFile(dir / "file", "the user's");
  std::filesystem::create_symlink(dir / "missing", dir / "dangling");
  std::filesystem::create_directory(dir / "folder");
  for (const char* name : {"file", "dangling", "folder"}) {
    SCOPED_TRACE(name);
    try {
      fs.CreateNewBinary(dir / name);
      ADD_FAILURE() << "an existing name was created";
    } catch (const FileError& e) {
      EXPECT_EQ(e.systemError(), EEXIST);
      EXPECT_EQ(e.file(), dir / name);
    }
  }
  EXPECT_EQ(ReadFile(dir / "file"), "the user's");
  EXPECT_FALSE(FileExists(dir / "missing"));
  // A unique name is drawn beside the stem's; a temporary file has none.
  NamedFile unique = CreateUniqueBinary(fs, dir / "file");
  EXPECT_THAT(unique.name, ::testing::StartsWith(dir / "file."));
  EXPECT_TRUE(FileExists(unique.name));
  NamedFile temporary = CreateTemporaryBinary(fs, dir / "file");
  temporary.file->WriteAt(0, "kept", 4);
  EXPECT_FALSE(FileExists(temporary.name));
  char back[4];
  EXPECT_EQ(temporary.file->ReadAt(0, back, 4), 4u);
  EXPECT_EQ(ReadFile(dir / "file"), "the user's");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 4);
}

// A file opened by a name is still named by it until the name is removed
// or another file is renamed into its place.
TEST(PosixFileSystemTest, AnOpenFileKnowsWhetherItsNameStillLeadsToIt) {
  TempDir dir;
  FileSystem& fs = FileSystem::Posix();
  const struct {
    const char* name;
    std::function<void(const std::string&)> change;
    bool stillNamed;
  } cases[] = {
      {"left alone", [](const std::string&) {}, true},
      {"written to", [](const std::string& f) { WriteFile(f, "other bytes"); }, true},
      {"removed", [](const std::string& f) { std::filesystem::remove(f); }, false},
      {"replaced",
       [](const std::string& f) {
         WriteFile(f + ".new", "new");
         std::filesystem::rename(f + ".new", f);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = dir / c.name;
    WriteFile(name, "bytes");
    auto file = fs.OpenBinary(name, false);
    c.change(name);
    EXPECT_EQ(file->StillNamed(), c.stillNamed);
  }
}

// A rename to a new name never replaces what the name leads to.
TEST(PosixFileSystemTest, RenameIfAbsentReplacesNothing) {
  TempDir dir;
  FileSystem& fs = FileSystem::Posix();
  WriteFile(dir / "taken", "the user's");
  std::filesystem::create_symlink(dir / "missing", dir / "dangling");
  for (const char* to : {"taken", "dangling"}) {
    SCOPED_TRACE(to);
    WriteFile(dir / "from", "new");
    try {
      fs.RenameIfAbsent(dir / "from", dir / to);
      ADD_FAILURE() << "an existing name was replaced";
    } catch (const FileError& e) {
      EXPECT_EQ(e.systemError(), EEXIST);
    }
    EXPECT_EQ(ReadFile(dir / "from"), "new");
  }
  EXPECT_EQ(ReadFile(dir / "taken"), "the user's");
  EXPECT_FALSE(FileExists(dir / "missing"));
  fs.RenameIfAbsent(dir / "from", dir / "free");
  EXPECT_EQ(ReadFile(dir / "free"), "new");
  EXPECT_FALSE(FileExists(dir / "from"));
}

// The scratch files beside original, whatever their suffix.
std::vector<std::string> ScratchFiles(const std::string& original) {
  const std::filesystem::path path(original);
  const std::string prefix = path.filename().string() + FileReplacement::kScratchSuffix + ".";
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(path.parent_path())) {
    if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path().string());
  }
  return found;
}

TEST(FileReplacementTest, TheOriginalChangesOnlyOnCommit) {
  TempDir dir;
  FileSystem& fs = FileSystem::Posix();
  const std::string original = dir / "f.bin";
  WriteFile(original, "old bytes");
  std::filesystem::permissions(original, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  {
    FileReplacement replacement(fs, original, false);
    EXPECT_FALSE(replacement.created());
    // The scratch file is the owner's to write: the store copies the original into it.
    EXPECT_EQ(ReadFile(replacement.scratch()), "");
    // The original stays locked while it is being replaced, against readers too.
    auto other = fs.OpenBinary(original, false);
    EXPECT_FALSE(other->TryLock(LockMode::kShared));
    WriteFile(replacement.scratch(), "abandoned");
  }
  EXPECT_EQ(ReadFile(original), "old bytes");
  EXPECT_THAT(ScratchFiles(original), ::testing::IsEmpty());
  {
    FileReplacement replacement(fs, original, false);
    WriteFile(replacement.scratch(), "new bytes");
    replacement.Commit();
  }
  EXPECT_EQ(ReadFile(original), "new bytes");
  EXPECT_THAT(ScratchFiles(original), ::testing::IsEmpty());
  // A private file stays private.
  EXPECT_EQ(std::filesystem::status(original).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto other = fs.OpenBinary(original, false);
  EXPECT_TRUE(other->TryLock(LockMode::kExclusive));
}

// The scratch file lies beside the original under a name of its own: a
// file of the user's named like it, or like an earlier scratch, is left
// as it was, and two scratches never share a name.
TEST(FileReplacementTest, TheScratchFileNeverTakesAUsersFile) {
  TempDir dir;
  FileSystem& fs = FileSystem::Posix();
  const std::string original = dir / "f.bin";
  const std::string usersFile = original + FileReplacement::kScratchSuffix;
  WriteFile(original, "old bytes");
  WriteFile(usersFile, "the user's");
  std::string first;
  {
    FileReplacement replacement(fs, original, false);
    first = replacement.scratch();
    EXPECT_THAT(first, ::testing::StartsWith(usersFile + "."));
    EXPECT_EQ(std::filesystem::path(first).parent_path(), dir.path());
    // What a kill would leave: the next replacement makes a scratch of its own.
    std::filesystem::copy_file(first, dir / "left");
  }
  std::filesystem::rename(dir / "left", first);
  {
    FileReplacement replacement(fs, original, false);
    EXPECT_NE(replacement.scratch(), first);
    WriteFile(replacement.scratch(), "new bytes");
    replacement.Commit();
  }
  EXPECT_EQ(ReadFile(original), "new bytes");
  EXPECT_EQ(ReadFile(usersFile), "the user's");
  EXPECT_THAT(ScratchFiles(original), ElementsAre(first));
}

TEST(FileReplacementTest, AMissingOriginalIsCreatedOnlyWhenAsked) {
  TempDir dir;
  FileSystem& fs = FileSystem::Posix();
  const std::string original = dir / "sub/f.bin";
  std::filesystem::create_directory(dir / "sub");
  try {
    FileReplacement replacement(fs, original, false);
    ADD_FAILURE() << "a missing original was replaced";
  } catch (const FileError& e) {
    EXPECT_EQ(e.file(), original);
    EXPECT_EQ(e.systemError(), ENOENT);
  }
  EXPECT_THAT(ScratchFiles(original), ::testing::IsEmpty());
  FileReplacement replacement(fs, original, true);
  EXPECT_TRUE(replacement.created());
  EXPECT_EQ(ReadFile(replacement.scratch()), "");
  WriteFile(replacement.scratch(), "made");
  replacement.Commit();
  EXPECT_EQ(ReadFile(original), "made");
}

}  // namespace
}  // namespace orrelin
