// SPDX-License-Identifier: Apache-2.0
#include "frame.hpp"

#include "pages.hpp"

// A path segment that is empty, "." or ".." does not survive a browser's or
// a proxy's path normalisation (%2E counts as a dot), so such names go in the
// query.
std::string hostHref(const std::string& host) {
  // The query form still goes through urlComponent, which leaves dots alone: ".." gives
  // "/host?name=..", an empty name gives "/host?name=", and "a/b" stays one segment as
  // "/host/a%2Fb".
  if (host.empty() || host == "." || host == "..") return "/host?name=" + urlComponent(host);
  return "/host/" + urlComponent(host);
}
std::string reportHref(const std::string& slug) { return "/r/" + urlComponent(slug); }
std::string hostLabel(const std::string& host) { return host.empty() ? "(no host name)" : host; }

// The two arguments are treated differently: title is plain text and is escaped by leaf(), while
// body goes out through raw(), so it must already be finished markup from another Html writer.
std::string frame(const std::string& title, const std::string& body) {
  Html h;
  h.raw("<!DOCTYPE html>\n");
  h.open("html", {{"lang", "en"}});
  h.open("head");
  h.single("meta", {{"charset", "utf-8"}});
  h.single("meta", {{"name", "viewport"}, {"content", "width=device-width, initial-scale=1"}});
  h.single("meta", {{"name", "color-scheme"}, {"content", "light dark"}});
  h.leaf("title", {}, title + " \u2014 torvane results");
  h.single("link", {{"rel", "stylesheet"}, {"href", kStylePath}});
  h.single("link", {{"rel", "icon"}, {"href", kIconPath}, {"type", "image/svg+xml"}});
  h.close("head");
  h.open("body");
  h.open("header", {{"class", "top"}});
  h.leaf("a", {{"href", "/"}, {"class", "brand"}}, "torvane results");
  h.close("header");
  h.open("main");
  h.raw(body);
  h.close("main");
  h.close("body");
  h.close("html");
  return h.take();
}

// The section and its heading are tied together by the fixed id "warnings", so a page can hold
// this block only once. Each warning is report text and is escaped by leaf().
void warningsBlock(Html& h, const std::vector<std::string>& warnings) {
  if (warnings.empty()) return;
  h.open("section", {{"class", "warnings"}, {"aria-labelledby", "warnings"}});
  h.leaf("h2", {{"id", "warnings"}}, "Warnings");
  h.open("ul");
  for (const auto& w : warnings) h.leaf("li", {}, w);
  h.close("ul");
  h.close("section");
}

std::string errorPage(int status, std::string_view message) {
  Html h;
  const std::string title = status == 404   ? "Not found"
                            : status == 400 ? "Bad request"
                            : status == 410 ? "Deleted"
                                            : "Error " + std::to_string(status);
  h.leaf("h1", {}, title);
  h.leaf("p", {}, str(message));
  h.open("p");
  h.leaf("a", {{"href", "/"}}, "Browse all reports");
  h.close("p");
  // The heading and the document title can differ: 404 and 410 use the same words in both, while
  // 400 has the heading "Bad request" and 500 the heading "Error 500", both under the title
  // "Error".
  return frame(status == 404 || status == 410 ? title : "Error", h.take());
}
