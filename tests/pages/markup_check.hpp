// SPDX-License-Identifier: Apache-2.0
// A small structural check of generated markup for the page tests: tags
// balance, attribute values are quoted and hold no raw '<' or '"', and
// entities are decoded back to text, so a test can compare what a reader
// sees with what a report holds.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace markup {

// HTML void elements: written without a closing tag.
inline bool isVoid(std::string_view tag) {
  for (std::string_view v : {"meta", "link", "br", "input", "img", "hr", "col", "wbr", "area", "base", "source"})
    if (tag == v) return true;
  return false;
}

// Empty when the markup is balanced; otherwise what is wrong.
inline std::string structureError(std::string_view s) {
  std::vector<std::string> stack;
  size_t i = 0;
  while ((i = s.find('<', i)) != std::string_view::npos) {
    if (s.substr(i, 4) == "<!--") {
      i = s.find("-->", i);
      if (i == std::string_view::npos) return "open comment";
      continue;
    }
    if (s.substr(i, 2) == "<!") {  // doctype
      i = s.find('>', i);
      if (i == std::string_view::npos) return "open doctype";
      continue;
    }
    const bool closing = s.substr(i, 2) == "</";
    size_t j = i + (closing ? 2 : 1);
    size_t k = j;
    while (k < s.size() && (std::isalnum(static_cast<unsigned char>(s[k])) || s[k] == '-' || s[k] == ':')) ++k;
    const std::string name(s.substr(j, k - j));
    if (name.empty()) return "'<' not starting a tag at " + std::to_string(i);
    // Walk the attributes: name="value" with no raw '<' or '"' inside.
    bool selfClosed = false;
    while (k < s.size() && s[k] != '>') {
      if (s[k] == '"') {
        const size_t e = s.find('"', k + 1);
        if (e == std::string_view::npos) return "unterminated attribute in <" + name + ">";
        if (s.substr(k + 1, e - k - 1).find('<') != std::string_view::npos)
          return "raw '<' in an attribute of <" + name + ">";
        k = e + 1;
        continue;
      }
      if (s[k] == '/' && k + 1 < s.size() && s[k + 1] == '>') selfClosed = true;
      if (s[k] == '<' || s[k] == '\'') return "stray character in <" + name + ">";
      ++k;
    }
    if (k >= s.size()) return "unterminated tag <" + name + ">";
    i = k + 1;
    if (closing) {
      if (stack.empty() || stack.back() != name)
        return "</" + name + "> closes " + (stack.empty() ? "nothing" : stack.back());
      stack.pop_back();
    } else if (!selfClosed && !isVoid(name)) {
      stack.push_back(name);
      if (name == "style" || name == "script") {  // raw text up to the end tag
        const size_t e = s.find("</" + name, i);
        if (e == std::string_view::npos) return "open <" + name + ">";
        i = e;
      }
    }
  }
  if (!stack.empty()) return "unclosed <" + stack.back() + ">";
  return "";
}

// The names of every attribute on every tag, in order: what a browser would
// turn into attributes, whatever the quoted values hold.
inline std::vector<std::string> attributeNames(std::string_view s) {
  std::vector<std::string> names;
  size_t i = 0;
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
  while ((i = s.find('<', i)) != std::string_view::npos) {
    ++i;
    if (i >= s.size() || !std::isalpha(static_cast<unsigned char>(s[i]))) continue;  // end tag, comment, doctype
    while (i < s.size() && !isSpace(s[i]) && s[i] != '>' && s[i] != '/') ++i;        // the tag name
    while (i < s.size() && s[i] != '>') {
      if (isSpace(s[i]) || s[i] == '/') {
        ++i;
        continue;
      }
      const size_t from = i;
      while (i < s.size() && !isSpace(s[i]) && s[i] != '=' && s[i] != '>' && s[i] != '/') ++i;
      names.emplace_back(s.substr(from, i - from));
      while (i < s.size() && isSpace(s[i])) ++i;
      if (i >= s.size() || s[i] != '=') continue;
      ++i;
      while (i < s.size() && isSpace(s[i])) ++i;
      if (i < s.size() && (s[i] == '"' || s[i] == '\'')) {
        const size_t e = s.find(s[i], i + 1);
        i = e == std::string_view::npos ? s.size() : e + 1;
      } else {
        while (i < s.size() && !isSpace(s[i]) && s[i] != '>') ++i;
      }
    }
    // The raw text of a style or script element holds no tags.
    for (std::string_view raw : {"style", "script"}) {
      const size_t open = s.rfind('<', i);
      if (open != std::string_view::npos && s.substr(open + 1, raw.size()) == raw) {
        const size_t e = s.find("</" + std::string(raw), i);
        i = e == std::string_view::npos ? s.size() : e;
      }
    }
  }
  return names;
}

// Text of the markup with the tags removed and entities decoded.
inline std::string visibleText(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '<') {
      const size_t e = s.find('>', i);
      if (e == std::string_view::npos) break;
      i = e + 1;
      continue;
    }
    if (s[i] == '&') {
      // Only the entities the writer produces are decoded; any other '&'
      // (a page that left one unescaped) is text as it stands.
      bool decoded = false;
      for (const auto& [entity, ch] : {std::pair<std::string_view, char>{"&amp;", '&'},
                                       {"&lt;", '<'},
                                       {"&gt;", '>'},
                                       {"&quot;", '"'},
                                       {"&#39;", '\''}}) {
        if (s.substr(i, entity.size()) == entity) {
          out += ch;
          i += entity.size();
          decoded = true;
          break;
        }
      }
      if (!decoded) out += s[i++];
      continue;
    }
    out += s[i++];
  }
  return out;
}

}  // namespace markup
