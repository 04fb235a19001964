// The page compiled into the server: every file is there, served at its path with its
// content type, and byte for byte the file in server/monitor/page.
#include "server/monitor/page_assets.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "tests/support/test_support.h"

namespace pelmora {
namespace {

struct ExpectedAsset {
  std::string_view path;
  std::string_view file;
  std::string_view content_type;
};

constexpr ExpectedAsset kExpected[] = {
    {"/", "index.html", "text/html; charset=utf-8"},
    {"/login", "login.html", "text/html; charset=utf-8"},
    {"/page.css", "page.css", "text/css; charset=utf-8"},
    {"/page.js", "page.js", "text/javascript; charset=utf-8"},
};

const PageAsset* Find(std::string_view path) {
  for (const PageAsset& asset : PageAssets()) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

TEST(PageAssetsTest, EveryFileIsEmbeddedWhole) {
  EXPECT_EQ(PageAssets().size(), std::size(kExpected));
  for (const ExpectedAsset& expected : kExpected) {
    SCOPED_TRACE(expected.file);
    const PageAsset* asset = Find(expected.path);
    ASSERT_NE(asset, nullptr);
    EXPECT_EQ(asset->content_type, expected.content_type);
    EXPECT_FALSE(asset->body.empty());
    const std::string on_disk =
        testing::ReadFileBytes(std::filesystem::path(PELMORA_PAGE_DIR) / expected.file);
    // Compared as strings so that a difference shows where it is.
    EXPECT_EQ(std::string(asset->body), on_disk);
  }
}

TEST(PageAssetsTest, PagesLinkOnlyToEmbeddedFiles) {
  const std::regex link(R"re((?:href|src|action)="(/[^"]*)")re");
  for (std::string_view page : {"/", "/login"}) {
    SCOPED_TRACE(page);
    const PageAsset* asset = Find(page);
    ASSERT_NE(asset, nullptr);
    const std::string body(asset->body);
    std::set<std::string> targets;
    for (auto it = std::sregex_iterator(body.begin(), body.end(), link);
         it != std::sregex_iterator(); ++it) {
      targets.insert((*it)[1]);
    }
    EXPECT_TRUE(targets.contains("/page.css"));
    EXPECT_TRUE(targets.contains("/page.js"));
    for (const std::string& target : targets) {
      EXPECT_NE(Find(target), nullptr) << target;
    }
  }
}

}  // namespace
}  // namespace pelmora
