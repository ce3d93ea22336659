// SPDX-License-Identifier: Apache-2.0
// The pages as drawn, at a phone's width and a desktop's: the page never
// scrolls sideways and no table cell is narrower than a word it holds (a word
// broken over two lines, or running out of its cell), read from the boxes
// Chromium laid out. Writes a full-page screenshot of each page at each width
// to page-screenshots/ in the working directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "backends.hpp"
#include "chromium.hpp"
#include "json.hpp"
#include "seed.hpp"
#include "server_harness.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono;

// Every word of every table cell and caption (outside charts and text kept
// for screen readers only): split where the browser may break a line
// (spaces, and after a hyphen, a slash or a closing bracket), each word's boxes must lie on one line and inside its
// cell.
constexpr const char* kMeasure = R"js((() => {
  const problems = [];
  const hidden = (e) => e.closest('.vh, svg');
  for (const cell of document.querySelectorAll('td, th, caption')) {
    if (hidden(cell)) continue;
    const box = cell.getBoundingClientRect();
    const walk = document.createTreeWalker(cell, NodeFilter.SHOW_TEXT);
    for (let t = walk.nextNode(); t; t = walk.nextNode()) {
      if (hidden(t.parentElement)) continue;
      const words = /[^\s\u2010\u2013\u2014/)\]}-]+[\u2010\u2013\u2014/)\]}-]?/g;
      for (let m; (m = words.exec(t.data));) {
        const range = document.createRange();
        range.setStart(t, m.index);
        range.setEnd(t, m.index + m[0].length);
        const rects = [...range.getClientRects()].filter((r) => r.width > 0);
        if (!rects.length) continue;
        const tops = rects.map((r) => r.top);
        const broken = Math.max(...tops) - Math.min(...tops) > rects[0].height / 2;
        const left = Math.min(...rects.map((r) => r.left));
        const right = Math.max(...rects.map((r) => r.right));
        if (broken || left < box.left - 1 || right > box.right + 1)
          problems.push(`"${m[0]}" in a ${Math.round(box.width)} px ${cell.tagName.toLowerCase()} ` +
                        `(${broken ? 'broken over lines' : 'out of its cell'}): ` +
                        cell.textContent.trim().slice(0, 80));
      }
    }
  }
  const root = document.documentElement;
  // What sticks out, when the page is wider than its window: the outermost
  // elements past the right edge.
  const wider = [];
  for (const e of document.body.querySelectorAll('*')) {
    const out = (x) => x.getBoundingClientRect().right > root.clientWidth + 1;
    if (wider.length < 5 && out(e) && !out(e.parentElement) && !e.closest('.scroll'))
      wider.push(e.tagName.toLowerCase() + (e.className ? '.' + e.className : ''));
  }
  return {scrollWidth: root.scrollWidth, clientWidth: root.clientWidth, problems, wider};
})())js";

TEST(PagesInBrowser, EveryPageFitsAPhoneAndADesktopWithoutBreakingAWord) {
  ASSERT_TRUE(std::filesystem::exists(Chromium::kBin)) << Chromium::kBin << " is not installed";
  ServerProcess server;
  ASSERT_TRUE(server.start({"--database", backend("sqlite")->freshDatabase(), "--rate-limit", "0"}))
      << server.stderrText();
  auto submit = [&](const Report& r) {
    RawReply reply =
        rawExchange(server.port(), httpRequest("POST", "/api/submit", encodeReport(r, JsonStyle::Compact).value));
    EXPECT_EQ(reply.status, 201) << reply.body;
    return json::parse(reply.body, nullptr, false).value("slug", "");
  };
  const auto seeded = seed::reports(60, 5);
  std::vector<std::string> slugs;
  for (const auto& r : seeded) slugs.push_back(submit(r));
  const auto t = sys_days{2026y / 11 / 1} + 0h;
  std::string hostile;
  for (int i = 0; i < 10; ++i) {
    Report r = seed::hostile(t + hours(i));
    r.Memory.TriadMiBPerSecond = i >= 8 ? 30000 : 48000;  // a confirmed regression on the last two runs
    hostile = submit(r);
  }

  const std::vector<std::pair<std::string, std::string>> pages = {
      {"report", "/r/" + hostile},
      {"report-plain", "/r/" + slugs[0]},
      {"compare", "/compare?r=" + slugs[1] + "," + hostile},
      {"compare-four", "/compare?r=" + slugs[2] + "," + slugs[3] + "," + slugs[4] + "," + hostile},
      {"host", "/host/" + urlEncode(seed::kHostileHost)},
      {"host-plain", "/host/" + urlEncode(seeded[0].Platform.Hostname)},
      {"browse", "/"},
      {"browse-sorted", "/?sort=gpu_upload_gb_s&warnings=no"},
      {"not-found", "/r/zzzzzzzzzzzz"},
      {"bad-request", "/?page=0"},
  };
  const std::filesystem::path shots = std::filesystem::current_path() / "page-screenshots";
  std::filesystem::create_directories(shots);
  DevTools browser(std::filesystem::temp_directory_path() / ("torvane-devtools-" + std::to_string(getpid())));
  ASSERT_EQ(browser.error(), "");
  for (const auto& [label, width] : {std::pair{"phone", 390}, std::pair{"desktop", 1280}}) {
    for (const auto& [name, path] : pages) {
      SCOPED_TRACE(name + " at " + std::to_string(width) + " px");
      ASSERT_TRUE(browser.load(server.base() + path, width, 900, width < 600)) << browser.error();
      const json layout = browser.evaluate(kMeasure);
      ASSERT_EQ(browser.error(), "");
      ASSERT_TRUE(layout.is_object()) << layout.dump();
      EXPECT_EQ(layout["clientWidth"], width);
      EXPECT_LE(layout["scrollWidth"].get<int>(), width) << "the page scrolls sideways: " << layout["wider"].dump();
      std::string problems;
      for (const auto& p : layout["problems"]) problems += p.get<std::string>() + "\n";
      EXPECT_EQ(problems, "");
      const auto file = shots / (name + "-" + label + ".png");
      std::filesystem::remove(file);
      EXPECT_TRUE(browser.screenshot(file, width, width < 600)) << browser.error();
    }
  }
}

}  // namespace
