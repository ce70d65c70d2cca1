// The complete configuration file that docs/configuration-file.md shows: the page's copy is the
// file's, and the file sets the switches the page says.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "TandemUtils/ecosystem_config/EcoSystemConfigurationReader.h"

namespace {

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(EcoSystemConfigurationExample, TheDocumentedFileSetsTheDocumentedSwitches) {
  const std::filesystem::path docs(TANDEM_DOCS_DIR);
  const std::string file = ReadAll(docs / "examples" / "OrlaEcoSystemConfiguration.xml");
  ASSERT_FALSE(file.empty());
  // ESI on, Upgrade off, CatchAll on, as the page and the file's own comment say.
  EcoSystemConfiguration::EcoSystemSwitches expected;
  expected.enableInUpgrade = false;
  EXPECT_EQ(EcoSystemConfiguration::ParseEcoSystemConfiguration(file), expected);

  // The page shows the file whole, in the block after its marker.
  const std::string page = ReadAll(docs / "configuration-file.md");
  const std::string marker = "<!-- example OrlaEcoSystemConfiguration.xml -->\n```xml\n";
  const std::size_t start = page.find(marker);
  ASSERT_NE(start, std::string::npos) << "the page lost its example";
  const std::size_t end = page.find("```\n", start + marker.size());
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(page.substr(start + marker.size(), end - start - marker.size()), file);
}

}  // namespace
