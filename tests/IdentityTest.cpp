// Product identity and the per-user company and product data folders.
#include "Pendrel/PDAppDelegate.h"
#include "platform/Log.h"
#include "tests/support/ScheduleFiles.h"
#include "tests/support/TempHome.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// Checks which product the build says it is, and how the company and product folders come into
// being below the per-user data folder. The identity tests call plain lookups; the folder tests
// run in a temporary home and gather what is logged, so silence is checked as well as messages.
// The product folder lies inside the company folder, and a company lookup that yields an empty
// string makes the product lookup yield nullopt. The company name is a global that some tests
// replace and the fixture puts back.
TEST(Identity, TheBuildIsThePostgreSQLVariant) {
  EXPECT_EQ(GetServerTypeForCurrentApp(), 2);
  EXPECT_EQ(DORVANE_Company_Name, "Quorvex");
}

TEST(Identity, TableOfServerTypes) {
  using Text = std::optional<std::string>;
  // Besides the types in use, the table holds their neighbours 0, 7, 49, 51 and -1, so a lookup
  // that strays past the run 1 to 6 or the single 50 is caught.
  const struct {
    ServerType type;
    Text name, id;
  } cases[] = {
      {0, std::nullopt, std::nullopt},
      {1, "Dorvane for MySQL", "com.kelvra.Dorvane12"},
      {2, "Dorvane for PostgreSQL", "com.kelvra.DorvanePG12"},
      {3, "Dorvane for Oracle", "com.kelvra.DorvaneORA12"},
      {4, "Dorvane for SQLite", "com.kelvra.DorvaneSQLite12"},
      {5, "Dorvane for SQL Server", "com.kelvra.DorvaneMSSQL12"},
      {6, "Dorvane for MariaDB", "com.kelvra.DorvaneMariaDB12"},
      {7, std::nullopt, std::nullopt},
      {49, std::nullopt, std::nullopt},
      {50, "Dorvane Omnia", "com.kelvra.DorvaneOmnia12"},
      {51, std::nullopt, std::nullopt},
      {-1, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(AppNameByServerType(c.type), c.name);
    EXPECT_EQ(AppFolderNameByServerType(c.type), c.name);
    EXPECT_EQ(AppIDByServerType(c.type), c.id);
  }
}

class FolderTest : public ::testing::Test {
protected:
  // The name is a global that outlives the fixture, so a test that changes it would otherwise
  // spoil later ones in the same process.
  void TearDown() override { DORVANE_Company_Name = "Quorvex"; }
  std::string company() const { return home.dataHome() + "/Quorvex"; }

  TempHome home;
  std::vector<std::string> lines;
  // Declared after lines because its callback appends there: members are destroyed in reverse
  // order, so the vector outlives the capture.
  platform::LogCapture capture{[this](std::string_view line) { lines.emplace_back(line); }};
};

TEST_F(FolderTest, CompanyFolderIsCreatedOnceAndFoundAfterwards) {
  ASSERT_FALSE(fs::exists(home.dataHome()));
  EXPECT_EQ(CompanyApplicationSupportFolder(), company());
  EXPECT_TRUE(fs::is_directory(company()));
  std::ofstream(company() + "/marker") << "kept";
  EXPECT_EQ(CompanyApplicationSupportFolder(), company());
  EXPECT_TRUE(fs::exists(company() + "/marker"));
  EXPECT_TRUE(lines.empty());
}

TEST_F(FolderTest, ProductDataFolderIsMadeAgainWhenRemoved) {
  const std::string product = ProductDataFolder(home.dataHome());
  EXPECT_EQ(DorvaneApplicationSupportFolder(), product);
  EXPECT_TRUE(fs::is_directory(product));
  // Takes away two levels at once, so the second call has to make both again and cannot rely on
  // the first having done so.
  fs::remove_all(home.dataHome() + "/Quorvex/Dorvane CC");
  EXPECT_EQ(DorvaneApplicationSupportFolder(), product);
  EXPECT_TRUE(fs::is_directory(product));
  EXPECT_TRUE(fs::is_empty(product));
  EXPECT_TRUE(lines.empty());
}

TEST_F(FolderTest, APlainFileWhereTheCompanyFolderBelongs) {
  fs::create_directories(home.dataHome());
  std::ofstream(company()) << "not a folder";
  EXPECT_EQ(CompanyApplicationSupportFolder(), company());
  // The product folder below it cannot be made; that is not reported, and the
  // path is given all the same.
  EXPECT_EQ(DorvaneApplicationSupportFolder(), company() + "/Dorvane CC/Dorvane for PostgreSQL");
  EXPECT_TRUE(fs::is_regular_file(company()));
  EXPECT_TRUE(lines.empty());
}

TEST_F(FolderTest, ACompanyFolderThatCannotBeMadeIsLoggedOnce) {
  // A name too long for the file system fails for root as well.
  DORVANE_Company_Name = std::string(300, 'q');
  const std::string path = home.dataHome() + "/" + DORVANE_Company_Name;
  EXPECT_EQ(CompanyApplicationSupportFolder(), "");
  ASSERT_EQ(lines.size(), 1u);
  // rfind with position 0 can match only at the start, which makes this a test for a prefix; the
  // system's own reason follows it.
  EXPECT_EQ(lines[0].rfind("error when creating path " + platform::outsideText(path) + ": ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("too long"), std::string::npos) << lines[0];
  // Without a company folder there is no product data folder either.
  lines.clear();
  EXPECT_EQ(DorvaneApplicationSupportFolder(), std::nullopt);
  // The product lookup tries the company folder again, hence one new line after the clear.
  EXPECT_EQ(lines.size(), 1u);
}

TEST_F(FolderTest, AnUnwritableDataFolder) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere; the too-long name covers this path";
  fs::create_directories(home.dataHome());
  ::chmod(home.dataHome().c_str(), 0500);
  EXPECT_EQ(CompanyApplicationSupportFolder(), "");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("error when creating path " + company() + ": "), std::string::npos);
  EXPECT_NE(lines[0].find("Permission denied"), std::string::npos);
}

TEST_F(FolderTest, NoDataFolderAtAllIsQuiet) {
  // A plain file where the per-user data folder's parent belongs.
  std::ofstream(home.root() + "/file") << "x";
  ::setenv("XDG_DATA_HOME", (home.root() + "/file/share").c_str(), 1);
  // Here the data folder itself cannot exist, and unlike a failure at the company folder this logs
  // nothing.
  EXPECT_EQ(CompanyApplicationSupportFolder(), "");
  EXPECT_EQ(DorvaneApplicationSupportFolder(), std::nullopt);
  EXPECT_TRUE(lines.empty());
}

TEST_F(FolderTest, AnotherCompanyName) {
  DORVANE_Company_Name = "Other Co";
  EXPECT_EQ(CompanyApplicationSupportFolder(), home.dataHome() + "/Other Co");
  EXPECT_EQ(DorvaneApplicationSupportFolder(), home.dataHome() + "/Other Co/Dorvane CC/Dorvane for PostgreSQL");
  EXPECT_FALSE(fs::exists(company()));
}

}  // namespace
