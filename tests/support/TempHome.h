// Test fixtures that keep tests away from the real home folder.
#pragma once

#include <string>

namespace testing_support {

/// A fresh temporary folder, removed with everything in it (unwritable
/// folders included) when the object goes.
class TempFolder {
public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }

private:
  std::string path_;
};

/// A temporary home for one test: HOME is <dir>/home and XDG_DATA_HOME is
/// <dir>/home/.local/share (not created), and XDG_RUNTIME_DIR is unset; all
/// three come back as they were when the object goes.
class TempHome {
public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& root() const { return dir_.path(); }
  std::string home() const { return root() + "/home"; }
  std::string dataHome() const { return home() + "/.local/share"; }

private:
  TempFolder dir_;
  std::string oldHome_, oldDataHome_, oldRuntime_;
  bool hadHome_ = false, hadDataHome_ = false, hadRuntime_ = false;
};

/// A product bundle laid out as installed:
///   <product>/Contents/Library/LoginItems/Pendrel.app/Contents/MacOS/Pendrel
///   <product>/Contents/MacOS/<main executable name>
struct FakeBundle {
  std::string product;          // <root>/Dorvane.app
  std::string agentBundle;      // .../LoginItems/Pendrel.app
  std::string agentExecutable;  // .../Pendrel.app/Contents/MacOS/Pendrel
  std::string mainExecutable;   // <product>/Contents/MacOS/<name>
};

/// MakeFakeBundle - Lays out a bundle under `root`; copies `agentSource` to
/// the agent's place and `mainSource` to the main executable's place when
/// they are not empty (both executable).
FakeBundle MakeFakeBundle(const std::string& root, const std::string& mainName, const std::string& agentSource,
                          const std::string& mainSource);

/// Removes a tree; makes folders writable first so that nothing is left over.
void RemoveTree(const std::string& path);

/// The whole content of a file, or "" when it cannot be read.
std::string ReadWholeFile(const std::string& path);

}  // namespace testing_support
