// A small structural check of generated markup for the page tests: tags
// balance, attribute values are quoted and hold no raw '<' or '"', and
// entities are decoded back to text, so a test can compare what a reader
// sees with what a report holds.
#pragma once

#include <string>
#include <string_view>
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
      const size_t e = s.find(';', i);
      const std::string_view ent = s.substr(i, e - i + 1);
      if (ent == "&amp;")
        out += '&';
      else if (ent == "&lt;")
        out += '<';
      else if (ent == "&gt;")
        out += '>';
      else if (ent == "&quot;")
        out += '"';
      else if (ent == "&#39;")
        out += '\'';
      else
        out += std::string(ent);
      i = e + 1;
      continue;
    }
    out += s[i++];
  }
  return out;
}

}  // namespace markup
