/*
 * Sets up throwaway folders, a redirected user environment and a fake application bundle for
 * tests, and undoes the first two on destruction. The environment belongs to the whole process, so
 * TempHome objects that overlap must end in reverse order of creation, or one restores values that
 * another had set.
 */
#include "tests/support/TempHome.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace fs = std::filesystem;

namespace testing_support {

TempFolder::TempFolder() {
  std::string pattern = (fs::temp_directory_path() / "pendrel-test-XXXXXX").string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  // mkdtemp writes the chosen name over the six X, which is why it gets a writable,
  // null-terminated copy. On failure path_ stays empty and the destructor removes nothing.
  if (::mkdtemp(buffer.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return;
  }
  path_ = buffer.data();
}

TempFolder::~TempFolder() {
  if (!path_.empty()) RemoveTree(path_);
}

void RemoveTree(const std::string& path) {
  std::error_code ec;
  // Give back write and search rights that a test took away.
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
  // A folder is opened only when the iterator advances past it, so the rights added in the body
  // arrive in time for the descent.
  for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // is_directory follows links; without the symlink test, a link to a folder outside the tree
    // would have its target's permissions changed.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path, ec);
}

static void saveAndSet(const char* name, const std::string& value, std::string& old, bool& had) {
  // The value is copied before setenv, which may invalidate the pointer from getenv. The flag
  // tells an unset variable from an empty one, so restore can unset it again.
  if (const char* current = std::getenv(name)) {
    old = current;
    had = true;
  }
  ::setenv(name, value.c_str(), 1);
}

static void restore(const char* name, const std::string& old, bool had) {
  if (had)
    ::setenv(name, old.c_str(), 1);
  else
    ::unsetenv(name);
}

TempHome::TempHome() {
  std::error_code ec;
  fs::create_directories(home(), ec);
  saveAndSet("HOME", home(), oldHome_, hadHome_);
  saveAndSet("XDG_DATA_HOME", dataHome(), oldDataHome_, hadDataHome_);
  // The session's runtime folder is shared by all of the user's processes.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) {
    oldRuntime_ = runtime;
    hadRuntime_ = true;
  }
  ::unsetenv("XDG_RUNTIME_DIR");
}

TempHome::~TempHome() {
  restore("HOME", oldHome_, hadHome_);
  restore("XDG_DATA_HOME", oldDataHome_, hadDataHome_);
  restore("XDG_RUNTIME_DIR", oldRuntime_, hadRuntime_);
}

FakeBundle MakeFakeBundle(const std::string& root, const std::string& mainName, const std::string& agentSource,
                          const std::string& mainSource) {
  FakeBundle b;
  b.product = root + "/Dorvane.app";
  b.agentBundle = b.product + "/Contents/Library/LoginItems/Pendrel.app";
  b.agentExecutable = b.agentBundle + "/Contents/MacOS/Pendrel";
  b.mainExecutable = b.product + "/Contents/MacOS/" + mainName;
  std::error_code ec;
  fs::create_directories(b.agentBundle + "/Contents/MacOS", ec);
  fs::create_directories(b.product + "/Contents/MacOS", ec);
  // With an empty source the folders and the returned path still exist, but no executable does.
  if (!agentSource.empty()) fs::copy_file(agentSource, b.agentExecutable, fs::copy_options::overwrite_existing, ec);
  if (!mainSource.empty()) fs::copy_file(mainSource, b.mainExecutable, fs::copy_options::overwrite_existing, ec);
  return b;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace testing_support
