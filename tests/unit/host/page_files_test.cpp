/*
 * Checks how the page's security policy is written out and placed, and how request paths find the
 * files built into the program. The policy tests compare exact text; the file test needs an
 * embedded page and is skipped without one.
 */
#include <gtest/gtest.h>

#include "host/config.h"
#include "host/page_files.h"

using namespace pelko::host;

TEST(PagePolicy, AssetPlaceholderNamesBothDoors) {
  // The placeholder expands where it stands, so "blob:" stays last.
  std::vector<CspDirective> csp = {{"default-src", {"'self'"}}, {"media-src", {"'self'", kAssetSources, "blob:"}}};
  EXPECT_EQ(policy_text(csp, {"pelko-asset:", "http://127.0.0.1:4000"}),
            "default-src 'self'; media-src 'self' pelko-asset: http://127.0.0.1:4000 blob:");
}

TEST(PagePolicy, MetaGoesFirstIntoTheHead) {
  EXPECT_EQ(with_policy_meta("<html><head lang=\"x\"><script src=\"/a.js\"></script></head></html>", "a 'b'"),
            "<html><head lang=\"x\"><meta http-equiv=\"Content-Security-Policy\" content=\"a 'b'\">"
            "<script src=\"/a.js\"></script></head></html>");
}

TEST(PageFiles, EmbeddedPageIsServedDecompressed) {
  auto index = find_page_file("/");
  if (!index) GTEST_SKIP() << "built without a page";
  EXPECT_EQ(index->mime, "text/html");
  EXPECT_NE(index->bytes->find("<div id=\"root\"></div>"), std::string::npos);
  // The query is ignored and an unknown route gets the index page, while a missing .js file gets
  // nothing.
  auto route = find_page_file("/settings?tab=audio");
  ASSERT_TRUE(route);
  EXPECT_EQ(route->bytes, index->bytes);
  EXPECT_FALSE(find_page_file("/assets/missing.js"));
  auto icon = find_page_file("/pelko-clips.png");
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->mime, "image/png");
  // A PNG file starts with one non-text byte before these letters.
  EXPECT_EQ(icon->bytes->substr(1, 3), "PNG");
}
