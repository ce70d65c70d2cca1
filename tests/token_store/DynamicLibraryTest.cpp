// DynamicLibrary: opening a module by full path only, looking up entries, releasing it.
#include "TandemUtils/support/DynamicLibrary.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TokenStoreFixture.h"

namespace token_store_test {
namespace {

using TandemUtils::DynamicLibrary;
using ::testing::HasSubstr;

// Opens small real modules through DynamicLibrary and checks what callers can rely on. One test
// calls a function found by name, two check that a failed open gives a null pointer and puts the
// reason in the caller's string, and the last ties the module's lifetime to the returned object.
// Each test opens its own library, so none depends on another having run.
class DynamicLibraryTest : public tandem_test::TandemTest {};

TEST_F(DynamicLibraryTest, OpensByFullPathAndLooksUpEntriesByName) {
  std::string error;
  auto library = DynamicLibrary::Open(ModulePath(kAnswersTwoDir), &error);
  ASSERT_NE(library, nullptr) << error;
  auto* initialize = library->GetFunction<int(const char*)>("Initialize");
  ASSERT_NE(initialize, nullptr);
  EXPECT_EQ(initialize("/"), 2);
  EXPECT_EQ(library->GetEntry("NoSuchEntry"), nullptr);
  EXPECT_EQ(library->GetEntry(nullptr), nullptr);
}

TEST_F(DynamicLibraryTest, RefusesEveryPathThatTheSearchOrderWouldResolve) {
  // Each of these names an existing module relative to the current directory.
  const std::filesystem::path modules = std::filesystem::path(kAnswersTwoDir).parent_path();
  // With this folder as current directory a relative name can reach a real module, so a null
  // result has to come from the form of the path. The check on the message tells that refusal
  // apart from an ordinary loading failure.
  CurrentDirectoryScope inModules(modules);
  for (const std::string& path : {"answers_two/" + std::string(tandem_test::kInstallerModuleFile),
                                  "./answers_two/" + std::string(tandem_test::kInstallerModuleFile),
                                  std::string(tandem_test::kInstallerModuleFile), std::string()}) {
    SCOPED_TRACE(path);
    std::string error;
    EXPECT_EQ(DynamicLibrary::Open(path, &error), nullptr);
    EXPECT_THAT(error, HasSubstr("not a full path"));
  }
}

TEST_F(DynamicLibraryTest, MissingModuleFailsWithTheReason) {
  ScratchDir empty;
  const std::string path = ModulePath(empty.Text());
  std::string error;
  EXPECT_EQ(DynamicLibrary::Open(path, &error), nullptr);
  EXPECT_THAT(error, HasSubstr(path));
  EXPECT_EQ(DynamicLibrary::Open(path), nullptr);  // the description is optional
}

TEST_F(DynamicLibraryTest, DestructionReleasesTheModule) {
  const std::string path = ModulePath(kNoEntriesDir);
  const auto isLoaded = [&] { return tandem_test::IsModuleLoaded(path); };
  auto library = DynamicLibrary::Open(path);
  ASSERT_NE(library, nullptr);
  // Shows that the probe can see the module, without which the false result after reset() would
  // prove nothing.
  EXPECT_TRUE(isLoaded());
  library.reset();
  EXPECT_FALSE(isLoaded());
}

}  // namespace
}  // namespace token_store_test
