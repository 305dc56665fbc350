/*
 * Exercises the path helpers, folder creation, and the whole-file and piecewise reading and
 * writing of platform:: against a real file system. Most tests build a scene in their own
 * TempFolder, run a table of cases over it and compare the Result. On failure both the errno code
 * and the full message are checked, so the wording "call path: reason" is part of what these tests
 * fix. Umask, resource limits and alarms belong to the process, so tests that touch them either
 * restore them or work in a child.
 */
#include "platform/Files.h"
#include "platform/UserFolders.h"

#include "tests/support/TempHome.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using testing_support::ReadWholeFile;
using testing_support::TempFolder;
using testing_support::TempHome;

/// Sets the umask for one test and gives the old one back.
class ScopedUmask {
public:
  // umask() sets the new mask and returns the old one in the same call, so initialising old_ does
  // both steps. The mask holds for the whole process, threads included.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

private:
  mode_t old_;
};

// Follows links, and keeps the permission, set-id and sticky bits while dropping the file type. If
// stat fails, the failure is recorded and the zeroed struct makes the result 0.
mode_t modeOf(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// Paths ---------------------------------------------------------------------

TEST(PathTest, AppendPathComponentPutsOneSlashBetween) {
  // Only slashes at the seam are merged. Nothing is normalised, so ".." stays in the text, and an
  // empty path gets no slash, as that would turn a relative component into an absolute one.
  const struct {
    const char* why;
    const char* path;
    const char* component;
    const char* expected;
  } cases[] = {
      {"plain", "/a", "b", "/a/b"},
      {"trailing slash not doubled", "/a/", "b", "/a/b"},
      {"several trailing slashes", "/a//", "b", "/a/b"},
      {"leading slash of the component not doubled", "/a", "/b", "/a/b"},
      {"onto the root", "/", "b", "/b"},
      {"onto the root, component with slash", "/", "/b", "/b"},
      {"onto the empty string the component alone", "", "b", "b"},
      {"relative", "a", "b/c", "a/b/c"},
      {"empty component leaves the path", "/a/b", "", "/a/b"},
      {"spaces and dots kept", "/Application Support", "../x y", "/Application Support/../x y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(platform::appendPathComponent(c.path, c.component), c.expected);
  }
}

TEST(PathTest, PathComponentsSplitAndJoinBack) {
  const struct {
    const char* why;
    const char* path;
    std::vector<std::string> components;
    // Not always the input again: the root is a component of its own, "/", and the remaining
    // slashes are only separators. "//a///b" therefore splits into "/", "a", "b" and joins to
    // "/a/b".
    const char* joined;
  } cases[] = {
      {"absolute", "/a/b/c", {"/", "a", "b", "c"}, "/a/b/c"},
      {"relative", "a/b", {"a", "b"}, "a/b"},
      {"repeated slashes collapse", "//a///b", {"/", "a", "b"}, "/a/b"},
      {"trailing slash dropped", "a/b/", {"a", "b"}, "a/b"},
      {"root alone", "/", {"/"}, "/"},
      {"empty", "", {}, ""},
      {"bundle path",
       "/P/A.app/Contents/MacOS/A",
       {"/", "P", "A.app", "Contents", "MacOS", "A"},
       "/P/A.app/Contents/MacOS/A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(platform::pathComponents(c.path), c.components);
    EXPECT_EQ(platform::pathFromComponents(c.components), c.joined);
  }
}

TEST(PathTest, ExpandTildeReplacesOnlyALeadingTilde) {
  // Comes before the table because the rows are built from home.home(), and has to outlive the
  // loop that expands the paths.
  TempHome home;
  const struct {
    const char* why;
    std::string path;
    std::string expected;
  } cases[] = {
      {"tilde alone", "~", home.home()},
      {"tilde slash", "~/", home.home()},
      {"below home", "~/a/b", home.home() + "/a/b"},
      {"dot-dot kept for the file system", "~/../../x", home.home() + "/../../x"},
      {"another user's home left alone", "~user/a", "~user/a"},
      {"tilde further on left alone", "/a/~/b", "/a/~/b"},
      {"relative path", "a/b", "a/b"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(platform::expandTilde(c.path), c.expected);
  }
}

TEST(FilesTest, ExistsAndIsFolderFollowLinks) {
  TempFolder dir;
  const std::string root = dir.path();
  ASSERT_TRUE(platform::writeFile(root + "/file", "x"));
  ASSERT_EQ(::mkdir((root + "/folder").c_str(), 0777), 0);
  // A relative link target is resolved from the folder holding the link, so "folder" means root +
  // "/folder" whatever the working directory is.
  ASSERT_EQ(::symlink("folder", (root + "/link-to-folder").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (root + "/dangling").c_str()), 0);
  const struct {
    const char* name;
    // Both answers concern what a link leads to, so a dangling link doesn't exist. A path below a
    // plain file is a plain "no" as well, though the system reports ENOTDIR there and not ENOENT.
    bool exists, isFolder;
  } cases[] = {
      {"file", true, false},      {"folder", true, true},    {"link-to-folder", true, true},
      {"dangling", false, false}, {"missing", false, false}, {"file/below-a-file", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::exists(root + "/" + c.name), c.exists);
    EXPECT_EQ(platform::isFolder(root + "/" + c.name), c.isFolder);
  }
}

TEST(FilesTest, CreateFoldersMakesEveryMissingFolderWithTheDefaultMode) {
  TempFolder dir;
  // Fixes the mask so that the expected mode doesn't depend on the caller's: 0777 without 022 is
  // 0755, for the intermediate folders as much as for the last one.
  ScopedUmask mask(022);
  const std::string deep = dir.path() + "/a/b/c";
  ASSERT_TRUE(platform::createFolders(deep));
  for (const char* made : {"/a", "/a/b", "/a/b/c"}) {
    SCOPED_TRACE(made);
    EXPECT_TRUE(platform::isFolder(dir.path() + made));
    EXPECT_EQ(modeOf(dir.path() + made), 0755u);
  }
}

TEST(FilesTest, CreateFoldersSucceedsWhenAFolderIsThere) {
  TempFolder dir;
  ASSERT_EQ(::mkdir((dir.path() + "/real").c_str(), 0777), 0);
  ASSERT_EQ(::symlink("real", (dir.path() + "/link").c_str()), 0);
  // Each path leads to a folder that is there already: directly, with a trailing slash, through a
  // link, through "..", and the root itself, which has no parent to make.
  for (const std::string& path :
       {dir.path(), dir.path() + "/", dir.path() + "/link", dir.path() + "/real/../real", std::string("/")}) {
    SCOPED_TRACE(path);
    const auto made = platform::createFolders(path);
    EXPECT_TRUE(made) << made.error().message;
  }
}

TEST(FilesTest, CreateFoldersFailsReadablyWhenANonFolderIsInTheWay) {
  TempFolder dir;
  const std::string file = dir.path() + "/file";
  ASSERT_TRUE(platform::writeFile(file, "x"));
  ASSERT_EQ(::symlink("nowhere", (dir.path() + "/dangling").c_str()), 0);
  const struct {
    const char* why;
    std::string path;
    int code;
    // The message names the whole path that was asked for, even when the obstacle is further up.
    // An empty path is shown as "" so that the message doesn't have a hole in it.
    std::string message;
  } cases[] = {
      {"a file at the path", file, EEXIST, "mkdir " + file + ": File exists"},
      {"a file above the path", file + "/a/b", ENOTDIR, "mkdir " + file + "/a/b: Not a directory"},
      {"a dangling link at the path", dir.path() + "/dangling", EEXIST,
       "mkdir " + dir.path() + "/dangling: File exists"},
      {"empty path", "", ENOENT, "mkdir \"\": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto made = platform::createFolders(c.path);
    // Has to be an ASSERT: the lines after it read error(), which only a failed result has.
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().code, c.code);
    EXPECT_EQ(made.error().message, c.message);
  }
}

// Several processes may make the same tree at once (the agent and the main
// application both make the data folder); whoever loses a race on a folder
// still succeeds.
TEST(FilesTest, CreateFoldersSucceedsWhenRacingForTheSameTree) {
  // Whether threads collide is a matter of chance, so the race is run 20 times, each in a new
  // folder where the whole tree is missing again.
  for (int round = 0; round < 20; ++round) {
    TempFolder dir;
    const std::string deep = dir.path() + "/a/b/c/d/e/f";
    // Ints and not bools: each thread writes its own element without a lock, which vector<bool>
    // with its packed bits wouldn't allow. The size is fixed here, so the references the threads
    // hold stay valid.
    std::vector<int> failures(8, 0);
    std::vector<std::thread> threads;
    for (auto& failed : failures)
      threads.emplace_back([&deep, &failed] { failed = platform::createFolders(deep) ? 0 : 1; });
    // All threads are joined before any result is looked at. An ASSERT that returned earlier would
    // destroy joinable threads, which ends the program, and would read elements still being
    // written.
    for (auto& thread : threads) thread.join();
    for (const int failed : failures) ASSERT_EQ(failed, 0) << "round " << round;
    ASSERT_TRUE(platform::isFolder(deep));
  }
}

// Writing and reading -------------------------------------------------------

TEST(FilesTest, WriteFileExclusiveWritesTheBytesWhole) {
  TempFolder dir;
  ScopedUmask mask(022);
  const std::string path = dir.path() + "/1.cmd";
  std::string bytes = "caf\xC3\xA9 \xE2\x82\xAC\n";  // UTF-8 as given, no byte-order mark
  // The length is given because a string made from the bare literal would end at its first byte,
  // the NUL. 13 is that byte plus the 12 characters after it.
  bytes += std::string("\0 after a NUL", 13);
  bytes += std::string(300000, 'x');  // more than one pipe or page at a time
  ASSERT_TRUE(platform::writeFileExclusive(path, bytes));
  EXPECT_EQ(ReadWholeFile(path), bytes);
  // New files are asked for with 0666, and the mask of 022 leaves 0644.
  EXPECT_EQ(modeOf(path), 0644u);
}

TEST(FilesTest, WriteFileExclusiveRefusesAnyEntryHoldingTheName) {
  TempFolder dir;
  const std::string root = dir.path();
  ASSERT_TRUE(platform::writeFile(root + "/file", "old"));
  ASSERT_EQ(::mkdir((root + "/folder").c_str(), 0777), 0);
  // The telling case: an open that creates but isn't exclusive would follow this link and make
  // "target" where it points. The check after the loop looks for that file.
  ASSERT_EQ(::symlink("target", (root + "/dangling").c_str()), 0);
  ASSERT_EQ(::symlink("file", (root + "/link-to-file").c_str()), 0);
  for (const char* name : {"file", "folder", "dangling", "link-to-file"}) {
    SCOPED_TRACE(name);
    const auto written = platform::writeFileExclusive(root + "/" + name, "new");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().code, EEXIST);
    EXPECT_EQ(written.error().message, "open " + root + "/" + name + ": File exists");
  }
  // Covers two rows at once, since a write through "link-to-file" would have changed this same
  // file.
  EXPECT_EQ(ReadWholeFile(root + "/file"), "old");
  EXPECT_FALSE(platform::exists(root + "/target")) << "the link was followed";
}

// A write that fails part-way leaves no partial file. RLIMIT_FSIZE binds root
// too; with SIGXFSZ ignored the first write is cut short and the next one
// fails with EFBIG. Run in a child so that the limit stays there.
TEST(FilesTest, WriteFileExclusiveRemovesAPartialFile) {
  TempFolder dir;
  const std::string path = dir.path() + "/partial";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child must leave through _exit on every path. Returning would run the remaining tests a
  // second time and let the child's copy of dir delete the folder under the parent. The exit
  // status is its only way to report.
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Soft and hard limit are both 100 bytes, so of the 5000 bytes below only the first 100 can
    // reach the file before the error.
    const rlimit limit{100, 100};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
    const auto written = platform::writeFileExclusive(path, std::string(5000, 'x'));
    if (written) ::_exit(3);
    if (written.error().code != EFBIG) ::_exit(4);
    ::_exit(platform::exists(path) ? 5 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Checked first because WEXITSTATUS means something only for a child that exited by itself; one
  // killed by a signal fails here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2 setrlimit, 3 no failure, 4 not EFBIG, 5 partial file left";
}

TEST(FilesTest, WriteFileReplacesTheContent) {
  TempFolder dir;
  const std::string path = dir.path() + "/text";
  ASSERT_TRUE(platform::writeFile(path, "a longer first content"));
  // Shorter than the first content on purpose: without truncation the file would read "shortger
  // first content".
  ASSERT_TRUE(platform::writeFile(path, "short"));
  EXPECT_EQ(ReadWholeFile(path), "short");
}

TEST(FilesTest, WriteFileReportsFailures) {
  TempFolder dir;
  const struct {
    const char* why;
    // /dev/full opens normally and fails only when written to, so its row reaches the error of the
    // write step; the other two fail at the open, as their messages show.
    std::string path;
    int code;
    std::string message;
  } cases[] = {
      {"full disk", "/dev/full", ENOSPC, "write /dev/full: No space left on device"},
      {"missing folder", dir.path() + "/missing/x", ENOENT,
       "open " + dir.path() + "/missing/x: No such file or directory"},
      {"a folder at the path", dir.path(), EISDIR, "open " + dir.path() + ": Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto written = platform::writeFile(c.path, "bytes");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().code, c.code);
    EXPECT_EQ(written.error().message, c.message);
  }
}

TEST(FilesTest, ReadFileKeepsToItsLimit) {
  TempFolder dir;
  const std::string path = dir.path() + "/ten";
  ASSERT_TRUE(platform::writeFile(path, "0123456789"));
  const struct {
    const char* why;
    std::string path;
    // The limit is inclusive, and passing it is an error, not a cut: ten bytes are read at a limit
    // of 10, while 9 gives EFBIG and no content. Files in /proc report size 0 and /dev/zero has no
    // end, so the limit has to be applied to the bytes as they arrive.
    std::size_t limit;
    int code;             // 0: read
    const char* content;  // nullptr: any content but the empty one
  } cases[] = {
      {"within the limit", path, 100, 0, "0123456789"},
      {"exactly the limit", path, 10, 0, "0123456789"},
      {"one byte past the limit", path, 9, EFBIG, ""},
      {"empty file", "/dev/null", 0, 0, ""},
      {"size unknown ahead (/proc) still read", "/proc/self/cmdline", 1 << 20, 0, nullptr},
      {"endless device stopped at the limit", "/dev/zero", 4096, EFBIG, ""},
      {"missing", dir.path() + "/missing", 100, ENOENT, ""},
      {"a folder", dir.path(), 100, EISDIR, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto read = platform::readFile(c.path, c.limit);
    if (c.code != 0) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().code, c.code);
      continue;
    }
    ASSERT_TRUE(read) << read.error().message;
    if (c.content != nullptr)
      EXPECT_EQ(*read, c.content);
    else
      EXPECT_FALSE(read->empty());
  }
}

// The size at opening is a hint only: the file may be rewritten while it is
// read, and the limit holds on what actually comes.
TEST(FilesTest, FileReaderKeepsToItsLimitWhateverTheFileDoesMeanwhile) {
  TempFolder dir;
  const std::string path = dir.path() + "/schedule";
  const struct {
    const char* why;
    std::string before, after;  // the content at opening, then after it
    // 15 is the length of "0123456789abcde", so that row just fits and the one with an extra "f",
    // 16 bytes, is over.
    std::size_t limit;
    int code;  // 0: read
  } cases[] = {
      {"unchanged", "0123456789", "0123456789", 15, 0},
      {"grew within the limit", "0123456789", "0123456789abcde", 15, 0},
      {"grew past the limit", "0123456789", "0123456789abcdef", 15, EFBIG},
      {"cut short", "0123456789", "0123", 15, 0},
      {"emptied", "0123456789", "", 15, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Puts the starting content back for each row, as the row before left its own "after" in the
    // same file.
    ASSERT_TRUE(platform::writeFile(path, c.before));
    platform::Result<platform::FileReader> reader =
        platform::FileReader::open(path, c.limit, platform::FileKind::Regular);
    ASSERT_TRUE(reader) << reader.error().message;
    // The hint is taken at the open and is 10 in each row, so in the rows that change the file it
    // is wrong by the time of the read.
    EXPECT_EQ(reader->sizeHint(), c.before.size());
    // Rewritten in place, as an editor that truncates and writes would.
    std::ofstream(path, std::ios::trunc) << c.after;
    // The temporary stream above is flushed and closed at the end of its statement, so the new
    // content is in place before the read. Truncating keeps the same file, which is why the open
    // reader sees the change.
    std::string content;
    const platform::Result<void> read = reader->readRest(content);
    if (c.code != 0) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().code, c.code);
      continue;
    }
    ASSERT_TRUE(read) << read.error().message;
    // In the "cut short" row this must be the 4 bytes that are left, with no padding up to the
    // hinted 10.
    EXPECT_EQ(content, c.after);
  }
}

TEST(FilesTest, FileReaderReadsInPiecesToTheEnd) {
  TempFolder dir;
  const std::string path = dir.path() + "/schedule";
  std::string bytes;
  // Gives 20 + 270 + 3600 = 3890 bytes: ten numbers of one digit, ninety of two and nine hundred
  // of three, each with its comma.
  for (int i = 0; i < 1000; ++i) bytes += std::to_string(i) + ",";
  ASSERT_TRUE(platform::writeFile(path, bytes));
  platform::Result<platform::FileReader> reader =
      platform::FileReader::open(path, bytes.size(), platform::FileKind::Regular);
  ASSERT_TRUE(reader) << reader.error().message;
  std::string pieces;
  // 3890 is not a multiple of 7, so the pieces can't all fill the buffer: 555 full ones would
  // leave 5 bytes.
  char buffer[7];
  for (;;) {
    platform::Result<std::size_t> got = reader->read(buffer);
    ASSERT_TRUE(got) << got.error().message;
    if (*got == 0) break;
    // Only the first *got bytes are new; after a short read the rest of the buffer still holds the
    // previous piece.
    pieces.append(buffer, *got);
  }
  EXPECT_EQ(pieces, bytes);
  // The end stays the end, and the rest is then empty.
  EXPECT_EQ(*reader->read(buffer), 0u);
  // Starts non-empty to show that readRest adds to the string and doesn't replace it: at the end
  // of the file there is nothing to add and "kept" stays.
  std::string rest = "kept";
  EXPECT_TRUE(reader->readRest(rest));
  EXPECT_EQ(rest, "kept");
}

TEST(FilesTest, ReadFileDoesNotWaitOnAFifo) {
  TempFolder dir;
  const std::string fifo = dir.path() + "/fifo";
  // No one opens the writing end. A blocking open for reading would wait for a writer for ever,
  // whereas a non-blocking one succeeds and the first read reports the end, hence the empty
  // content expected below.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ::alarm(10);  // a hang fails fast instead of stalling the run
  const auto read = platform::readFile(fifo, 100);
  ::alarm(0);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, "");
}

// User folders --------------------------------------------------------------

}  // namespace
