// The product's identity and where its files lie: the server-type table, the
// per-user company and product data folders, and the paths of the files in
// the product data folder (the schedule, the agent's lock and record) and of
// the main application in the product bundle. Below the agent and the
// inspector alike: it starts nothing and holds nothing.
#pragma once

#include "platform/Result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

/// The product variant: 1 MySQL, 2 PostgreSQL, 3 Oracle, 4 SQLite,
/// 5 SQL Server, 6 MariaDB, 50 the edition that names no single server;
/// 0 no known type.
using ServerType = std::int32_t;

/// The company folder's name, read afresh at every call of
/// CompanyApplicationSupportFolder. Initially "Quorvex".
extern std::string DORVANE_Company_Name;

/// GetServerTypeForCurrentApp - The server type fixed into this build.
ServerType GetServerTypeForCurrentApp();

/// The identity table. nullopt for any code other than 1 to 6 and 50.
///   AppNameByServerType(2)   => "Dorvane for PostgreSQL"
///   AppIDByServerType(1)     => "com.kelvra.Dorvane12"
///   AppIDByServerType(50)    => "com.kelvra.DorvaneOmnia12"
///   AppNameByServerType(7)   => nullopt
std::optional<std::string> AppNameByServerType(ServerType type);
std::optional<std::string> AppFolderNameByServerType(ServerType type);
std::optional<std::string> AppIDByServerType(ServerType type);

/// CompanyApplicationSupportFolder - <application data folder>/<company name>,
/// created when no entry stands there; "" when the application data folder
/// cannot be found or the company folder cannot be created (the latter logs
/// "error when creating path %@: %@").
std::string CompanyApplicationSupportFolder();

/// DorvaneApplicationSupportFolder - <company folder>/Dorvane CC/<folder name>,
/// created when missing (a failed creation is not reported). nullopt when the
/// company folder failed: nothing is ever resolved against the working folder.
std::optional<std::string> DorvaneApplicationSupportFolder();

/// DorvaneApplicationSupportPath - Where DorvaneApplicationSupportFolder lies,
/// looked up without creating anything; nullopt without a home folder or a
/// known server type.
std::optional<std::string> DorvaneApplicationSupportPath();

/// SchedulePathIn - The schedule in product data folder `folder`:
/// "<folder>/schedule.plist".
std::string SchedulePathIn(std::string_view folder);

/// AgentFileName - One of the agent's own files beside the schedule, named
/// with the build's identifier so that agents of two server types never
/// share one: "lock" => "com.kelvra.DorvanePG12.Pendrel.lock". nullopt when
/// the build names no product.
std::optional<std::string> AgentFileName(std::string_view kind);

/// AgentFilePath - AgentFileName(kind) in DorvaneApplicationSupportPath();
/// nullopt when either is.
std::optional<std::string> AgentFilePath(std::string_view kind);

/// InstanceLockPath - The file whose lock the one agent of a schedule holds:
/// "<identifier>.Pendrel.lock" in the product data folder, beside the
/// schedule it guards, wherever the environment puts that folder (agents of
/// two data folders run side by side, agents of other server types too).
/// nullopt when the build names no product or there is no home folder.
std::optional<std::string> InstanceLockPath();

/// EvaluatedRecordPath - Beside the lock: "<identifier>.Pendrel.evaluated";
/// nullopt as InstanceLockPath.
std::optional<std::string> EvaluatedRecordPath();

/// MainApplicationPath - The main executable that the agent in bundle
/// `agentBundle` starts: the product bundle's Contents/MacOS holds it, and
/// the agent's bundle lies two folders below that Contents folder.
///   ("/P/Contents/Library/LoginItems/Pendrel.app", "X") => "/P/Contents/MacOS/X"
/// An error for a relative path or one too short to lie in a product bundle.
platform::Result<std::string> MainApplicationPath(const std::string& agentBundle, const std::string& executableName);
