#include "Pendrel/Identity.h"

#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/UserFolders.h"

#include <vector>

std::string DORVANE_Company_Name = "Quorvex";

namespace {

struct Identity {
  ServerType type;
  const char* name;  // the main executable's name and the data folder's name
  const char* id;
};

// The MySQL build came first and its identifier carries no server suffix.
constexpr Identity kIdentities[] = {
    {1, "Dorvane for MySQL", "com.kelvra.Dorvane12"},
    {2, "Dorvane for PostgreSQL", "com.kelvra.DorvanePG12"},
    {3, "Dorvane for Oracle", "com.kelvra.DorvaneORA12"},
    {4, "Dorvane for SQLite", "com.kelvra.DorvaneSQLite12"},
    {5, "Dorvane for SQL Server", "com.kelvra.DorvaneMSSQL12"},
    {6, "Dorvane for MariaDB", "com.kelvra.DorvaneMariaDB12"},
    {50, "Dorvane Omnia", "com.kelvra.DorvaneOmnia12"},
};

const Identity* findIdentity(ServerType type) {
  for (const Identity& identity : kIdentities)
    if (identity.type == type) return &identity;
  return nullptr;
}

}  // namespace

std::optional<std::string> AppNameByServerType(ServerType type) {
  if (const Identity* identity = findIdentity(type)) return std::string(identity->name);
  return std::nullopt;
}

std::optional<std::string> AppFolderNameByServerType(ServerType type) {
  if (const Identity* identity = findIdentity(type)) return std::string(identity->name);
  return std::nullopt;
}

std::optional<std::string> AppIDByServerType(ServerType type) {
  if (const Identity* identity = findIdentity(type)) return std::string(identity->id);
  return std::nullopt;
}

std::string CompanyApplicationSupportFolder() {
  platform::Result<std::string> dataFolder = platform::applicationDataFolder();
  if (!dataFolder) return {};
  std::string path = platform::appendPathComponent(*dataFolder, DORVANE_Company_Name);
  // Any entry under that name will do, as the main application sees it.
  if (platform::exists(path)) return path;
  if (platform::Result<void> made = platform::createFolders(path); !made) {
    platform::log("error when creating path " + platform::outsideText(path) + ": " +
                  platform::outsideText(made.error().message));
    return {};
  }
  return path;
}

std::optional<std::string> DorvaneApplicationSupportFolder() {
  // Without a company folder there is no product data folder: joining onto the
  // empty path would resolve against whatever the working folder happens to be.
  std::string company = CompanyApplicationSupportFolder();
  if (company.empty()) return std::nullopt;
  std::optional<std::string> folderName = AppFolderNameByServerType(GetServerTypeForCurrentApp());
  if (!folderName) return std::nullopt;
  std::string path = platform::appendPathComponent(platform::appendPathComponent(company, "Dorvane CC"), *folderName);
  // A folder that cannot be made is not reported here: the schedule read from
  // it then finds no file, which the tick treats as a schedule without jobs.
  if (!platform::exists(path)) (void)platform::createFolders(path);
  return path;
}

std::optional<std::string> DorvaneApplicationSupportPath() {
  const std::optional<std::string> dataFolder = platform::applicationDataFolderPath();
  const std::optional<std::string> folderName = AppFolderNameByServerType(GetServerTypeForCurrentApp());
  if (!dataFolder || !folderName) return std::nullopt;
  return platform::appendPathComponent(
      platform::appendPathComponent(platform::appendPathComponent(*dataFolder, DORVANE_Company_Name), "Dorvane CC"),
      *folderName);
}

std::string SchedulePathIn(std::string_view folder) { return platform::appendPathComponent(folder, "schedule.plist"); }

std::optional<std::string> AgentFileName(std::string_view kind) {
  const std::optional<std::string> id = AppIDByServerType(GetServerTypeForCurrentApp());
  if (!id) return std::nullopt;
  return *id + ".Pendrel." + std::string(kind);
}

std::optional<std::string> AgentFilePath(std::string_view kind) {
  const std::optional<std::string> name = AgentFileName(kind);
  const std::optional<std::string> folder = DorvaneApplicationSupportPath();
  if (!name || !folder) return std::nullopt;
  return platform::appendPathComponent(*folder, *name);
}

std::optional<std::string> InstanceLockPath() { return AgentFilePath("lock"); }

std::optional<std::string> EvaluatedRecordPath() { return AgentFilePath("evaluated"); }

platform::Result<std::string> MainApplicationPath(const std::string& agentBundle, const std::string& executableName) {
  std::vector<std::string> components = platform::pathComponents(agentBundle);
  // Fewer components would leave a relative path, to be resolved against the
  // working folder: no such bundle can hold the main application.
  if (components.size() < 4 || components.front() != "/")
    return platform::Error{"the agent's bundle " + agentBundle + " lies in no product bundle", 0};
  components.resize(components.size() - 3);
  components.push_back("MacOS");
  components.push_back(executableName);
  return platform::pathFromComponents(components);
}
