/*
 * Checks that EncodeQr yields a well-formed symbol and that QrSvg draws exactly its dark modules,
 * by parsing the SVG path back into a grid. It also checks that the data URL decodes to an SVG and
 * that empty or oversized texts fail with the expected messages.
 */
#include "steam/qr_code.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "vapormesh/cryptoutil/base64.h"

namespace {

// The module grid an SVG of QrSvg draws, read back from its path (quiet zone removed).
std::vector<bool> drawnModules(const std::string& svg, int width, std::string* problem) {
  // Starts all light, so any module the path never draws stays false and shows up in the
  // comparison.
  std::vector<bool> grid(static_cast<std::size_t>(width) * width, false);
  auto d = svg.find(" d=\"");
  if (d == std::string::npos) {
    *problem = "no path";
    return grid;
  }
  const char* at = svg.c_str() + d + 4;
  int x = 0, y = 0, run = 0, back = 0, used = 0;
  // %n counts characters consumed without adding to the return value, hence "== 4". The loop ends
  // at the first text that is not a run, which is normally the closing quote.
  while (std::sscanf(at, "M%d %dh%dv1h-%dz%n", &x, &y, &run, &back, &used) == 4) {
    // A run whose "h" and "h-" lengths differ would not return to its start.
    if (run != back || run <= 0) *problem = "a run that does not close";
    for (int i = 0; i < run; ++i) {
      // Subtracting 4 undoes QrSvg's quiet-zone offset.
      const int mx = x - 4 + i, my = y - 4;
      if (mx < 0 || my < 0 || mx >= width || my >= width) {
        *problem = "a module in the quiet zone or outside";
        continue;
      }
      if (grid[static_cast<std::size_t>(my) * width + mx]) *problem = "a module drawn twice";
      grid[static_cast<std::size_t>(my) * width + mx] = true;
    }
    at += used;
  }
  // Anything other than the closing quote after the last run means part of the path was in a form
  // this reader does not take.
  if (*at != '"') *problem = std::string("path does not end after its runs: ") + std::string(at, 20);
  return grid;
}

// A finder pattern: a dark 7x7 ring, a light ring, a dark 3x3 core.
bool finderAt(const steam::QrMatrix& code, int left, int top) {
  for (int y = 0; y < 7; ++y) {
    for (int x = 0; x < 7; ++x) {
      const bool ring = x == 0 || y == 0 || x == 6 || y == 6;
      const bool core = x >= 2 && x <= 4 && y >= 2 && y <= 4;
      if (code.at(left + x, top + y) != (ring || core)) return false;
    }
  }
  return true;
}

TEST(QrCode, DrawsTheSymbolOfTheTextModuleForModule) {
  const std::vector<std::string> texts = {
      "https://s.team/q/1/2372462679780599330",
      "x",
      "https://s.team/q/1/" + std::string(300, '7'),
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text.size());
    auto code = steam::EncodeQr(text);
    ASSERT_TRUE(code) << code.error().text();
    // Recovers the version from the width: 21 gives 1, 25 gives 2. The next check catches a width
    // that leaves a remainder.
    const int version = (code->width - 17) / 4;
    ASSERT_EQ(code->width, 17 + 4 * version);
    ASSERT_GE(version, 1);
    EXPECT_TRUE(finderAt(*code, 0, 0));
    EXPECT_TRUE(finderAt(*code, code->width - 7, 0));
    EXPECT_TRUE(finderAt(*code, 0, code->width - 7));
    // The bottom-right corner never carries a finder pattern.
    EXPECT_FALSE(finderAt(*code, code->width - 7, code->width - 7));

    const std::string svg = steam::QrSvg(*code);
    // 8 is the quiet zone of 4 on each side.
    const int size = code->width + 8;
    EXPECT_NE(svg.find("viewBox=\"0 0 " + std::to_string(size) + " " + std::to_string(size) + "\""),
              std::string::npos);
    std::string problem;
    EXPECT_EQ(drawnModules(svg, code->width, &problem), code->dark);
    EXPECT_EQ(problem, "");
  }
}

TEST(QrCode, DataUrlCarriesTheSvgAndANewChallengeDrawsAnotherCode) {
  // The two challenges differ in their last digit only, yet their data URLs must still differ.
  auto first = steam::QrSvgDataUrl("https://s.team/q/1/1111111111111111111");
  auto second = steam::QrSvgDataUrl("https://s.team/q/1/1111111111111111112");
  ASSERT_TRUE(first && second);
  const std::string prefix = "data:image/svg+xml;base64,";
  ASSERT_TRUE(first->starts_with(prefix));
  auto svg = vapormesh::cryptoutil::decodeBase64(first->substr(prefix.size()));
  ASSERT_TRUE(svg);
  const std::string text(svg->begin(), svg->end());
  EXPECT_TRUE(text.starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\"")) << text;
  EXPECT_TRUE(text.ends_with("</svg>"));
  EXPECT_NE(*first, *second);
}

TEST(QrCode, NothingToDrawIsAnError) {
  auto code = steam::EncodeQr("");
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().text(), "cannot draw a QR code of an empty text");
  // More than the largest symbol holds.
  auto huge = steam::EncodeQr(std::string(8000, 'a'));
  ASSERT_FALSE(huge);
  EXPECT_TRUE(huge.error().text().starts_with("cannot draw a QR code of 8000 bytes: ")) << huge.error().text();
}

}  // namespace
