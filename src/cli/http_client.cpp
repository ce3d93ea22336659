// SPDX-License-Identifier: Apache-2.0
#include "http_client.hpp"

#include <curl/curl.h>
#include <dlfcn.h>

#include <cctype>
#include <cstring>

#include "util.hpp"
#include "version.hpp"

namespace {

constexpr long kMaxRedirects = 10;

// libcurl is opened at run time so that the program starts on systems
// without it; only the flags that talk to a server need it.
struct Curl {
  void* lib = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
  // Optional (libcurl >= 7.62): used to reject URLs that do not parse.
  decltype(&curl_url) url_new = nullptr;
  decltype(&curl_url_set) url_set = nullptr;
  decltype(&curl_url_cleanup) url_cleanup = nullptr;

  // No dlclose: libcurl and the TLS library it brings stay loaded for the
  // rest of the process. Unloading them is unsafe (their exit handlers and
  // thread-local state outlive the handle), and LeakSanitizer's exit check
  // crashed on it.
};

Error loadCurl(Curl& c) {
  const char* name = "libcurl.so.4";
  c.lib = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (!c.lib) {
    const char* why = dlerror();
    return Error(std::string("load ") + name + ": " + (why ? why : "not found"));
  }
  auto sym = [&](auto& fn, const char* symbol) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(c.lib, symbol));
    return fn != nullptr;
  };
  const char* missing = nullptr;
  if (!sym(c.easy_init, "curl_easy_init"))
    missing = "curl_easy_init";
  else if (!sym(c.easy_setopt, "curl_easy_setopt"))
    missing = "curl_easy_setopt";
  else if (!sym(c.easy_perform, "curl_easy_perform"))
    missing = "curl_easy_perform";
  else if (!sym(c.easy_getinfo, "curl_easy_getinfo"))
    missing = "curl_easy_getinfo";
  else if (!sym(c.easy_cleanup, "curl_easy_cleanup"))
    missing = "curl_easy_cleanup";
  else if (!sym(c.easy_strerror, "curl_easy_strerror"))
    missing = "curl_easy_strerror";
  else if (!sym(c.slist_append, "curl_slist_append"))
    missing = "curl_slist_append";
  else if (!sym(c.slist_free_all, "curl_slist_free_all"))
    missing = "curl_slist_free_all";
  if (missing) return Error(std::string("load ") + name + ": missing symbol " + missing);
  if (!sym(c.url_new, "curl_url") || !sym(c.url_set, "curl_url_set") || !sym(c.url_cleanup, "curl_url_cleanup"))
    c.url_new = nullptr;
  return {};
}

// What the header callback learns about the replies on the way: the status
// line of each, and whether the last header block ended (a full reply head).
struct Reply {
  std::string body;
  size_t maxBody = 0;
  bool truncated = false;
  long status = 0;
  std::string phrase;
  bool headEnded = false;
  bool lastWasRedirect = false;
  bool sawLocation = false;
  bool secure = false;  // the current request goes over https
  std::string refused;  // why a redirect was not followed
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<Reply*>(user);
  const size_t room = r->maxBody - r->body.size();
  if (size * n > room) {
    // Returning less than given makes libcurl stop reading the reply.
    r->body.append(data, room);
    r->truncated = true;
    return room;
  }
  r->body.append(data, size * n);
  return size * n;
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

// The scheme of a URL or redirect target in lower case; empty when it has
// none (a relative reference keeps the current request's scheme).
std::string schemeOf(std::string_view url) {
  while (!url.empty() && (url.front() == ' ' || url.front() == '\t')) url.remove_prefix(1);
  std::string scheme;
  for (char c : url) {
    if (c == ':') return scheme;
    const bool letter = std::isalpha(static_cast<unsigned char>(c));
    if (!letter &&
        (scheme.empty() || !(std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')))
      return "";
    scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return "";
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<Reply*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (startsWithNoCase(line, "HTTP/")) {
    // "HTTP/1.1 404 Not Found" or "HTTP/2 404".
    r->headEnded = false;
    r->sawLocation = false;
    r->phrase.clear();
    bool http1 = startsWithNoCase(line, "HTTP/1.");
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      auto rest = line.substr(sp + 1);
      auto sp2 = rest.find(' ');
      r->status = std::strtol(std::string(rest.substr(0, sp2)).c_str(), nullptr, 10);
      if (http1 && sp2 != std::string_view::npos) r->phrase = std::string(rest.substr(sp2 + 1));
    }
  } else if (startsWithNoCase(line, "location:")) {
    r->sawLocation = true;
    if (r->status >= 300 && r->status < 400) {
      // libcurl follows this target once the head has ended: stop before an
      // https request is sent on in clear text.
      const std::string_view target = line.substr(std::string_view("location:").size());
      const std::string scheme = schemeOf(target);
      if (r->secure && scheme == "http") {
        r->refused = "redirect from https to http refused";
        return 0;
      }
      if (!scheme.empty()) r->secure = scheme == "https";
    }
  } else if (line.empty()) {
    r->headEnded = true;
    r->lastWasRedirect = r->sawLocation && (r->status == 301 || r->status == 302 || r->status == 303 ||
                                            r->status == 307 || r->status == 308);
  }
  return size * n;
}

// "Post", "Get", "Delete": how an error names the request.
std::string verbOf(const std::string& method) {
  std::string v;
  for (char c : method) v += static_cast<char>(v.empty() ? c : std::tolower(static_cast<unsigned char>(c)));
  return v;
}

std::string standardPhrase(long code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

}  // namespace

std::string httpStatusText(long code, std::string_view serverPhrase) {
  std::string phrase = serverPhrase.empty() ? standardPhrase(code) : std::string(serverPhrase);
  return std::to_string(code) + " " + phrase;
}

Result<HttpAnswer> httpCall(const HttpCall& call) {
  Result<HttpAnswer> r;
  const std::string& url = call.URL;
  const std::string framed = verbOf(call.Method) + " \"" + url + "\": ";
  const std::string scheme = schemeOf(url);
  if (scheme != "http" && scheme != "https") {
    r.err = Error(framed + "unsupported protocol scheme \"" + scheme + "\"");
    return r;
  }

  Curl curl;
  if (Error e = loadCurl(curl)) {
    r.err = e;
    return r;
  }

  if (curl.url_new) {
    CURLU* u = curl.url_new();
    CURLUcode uc = u ? curl.url_set(u, CURLUPART_URL, url.c_str(), 0) : CURLUE_OUT_OF_MEMORY;
    if (u) curl.url_cleanup(u);
    if (uc != CURLUE_OK) {
      r.err = Error("build request: parse \"" + url + "\": invalid URL (curl URL error " + std::to_string(uc) + ")");
      return r;
    }
  }

  CURL* h = curl.easy_init();
  if (!h) {
    r.err = Error(framed + "cannot create HTTP client");
    return r;
  }
  curl_slist* headers = nullptr;
  for (const std::string& line : call.Headers) headers = curl.slist_append(headers, line.c_str());
  headers = curl.slist_append(headers, (std::string("User-Agent: torvane/") + programVersion).c_str());
  // libcurl would otherwise ask for 100-continue and wait before sending the body.
  headers = curl.slist_append(headers, "Expect:");

  Reply reply;
  reply.maxBody = call.MaxReplyBytes;
  reply.secure = scheme == "https";
  char errbuf[CURL_ERROR_SIZE] = {0};
  // Every option is checked: going on without the protocol list, the
  // redirect or time limit or certificate checks would be unsafe.
  CURLcode setRc = CURLE_OK;
  const char* failedOption = nullptr;
  auto set = [&](CURLoption option, const char* name, auto value) {
    if (setRc != CURLE_OK) return;
    setRc = curl.easy_setopt(h, option, value);
    if (setRc != CURLE_OK) failedOption = name;
  };
  set(CURLOPT_ERRORBUFFER, "CURLOPT_ERRORBUFFER", errbuf);
  set(CURLOPT_PROTOCOLS_STR, "CURLOPT_PROTOCOLS_STR", "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "CURLOPT_REDIR_PROTOCOLS_STR", "http,https");
  set(CURLOPT_URL, "CURLOPT_URL", url.c_str());
  if (call.Method == "POST") {
    set(CURLOPT_POST, "CURLOPT_POST", 1L);
    set(CURLOPT_POSTFIELDS, "CURLOPT_POSTFIELDS", call.Body.data());
    set(CURLOPT_POSTFIELDSIZE_LARGE, "CURLOPT_POSTFIELDSIZE_LARGE", static_cast<curl_off_t>(call.Body.size()));
  } else if (call.Method != "GET") {
    set(CURLOPT_CUSTOMREQUEST, "CURLOPT_CUSTOMREQUEST", call.Method.c_str());
  }
  set(CURLOPT_HTTPHEADER, "CURLOPT_HTTPHEADER", headers);
  set(CURLOPT_TIMEOUT_MS, "CURLOPT_TIMEOUT_MS", call.TimeoutMs);
  set(CURLOPT_NOSIGNAL, "CURLOPT_NOSIGNAL", 1L);
  // 301/302/303 continue as GET without a body, 307/308 repeat the POST:
  // libcurl's default when POSTREDIR is left unset.
  set(CURLOPT_FOLLOWLOCATION, "CURLOPT_FOLLOWLOCATION", call.FollowRedirects ? 1L : 0L);
  set(CURLOPT_MAXREDIRS, "CURLOPT_MAXREDIRS", kMaxRedirects);
  set(CURLOPT_SSL_VERIFYPEER, "CURLOPT_SSL_VERIFYPEER", 1L);
  set(CURLOPT_SSL_VERIFYHOST, "CURLOPT_SSL_VERIFYHOST", 2L);
  set(CURLOPT_WRITEFUNCTION, "CURLOPT_WRITEFUNCTION", onBody);
  set(CURLOPT_WRITEDATA, "CURLOPT_WRITEDATA", &reply);
  set(CURLOPT_HEADERFUNCTION, "CURLOPT_HEADERFUNCTION", onHeader);
  set(CURLOPT_HEADERDATA, "CURLOPT_HEADERDATA", &reply);
  if (setRc != CURLE_OK) {
    curl.easy_cleanup(h);
    curl.slist_free_all(headers);
    r.err = Error(framed + "cannot set " + failedOption + ": " + curl.easy_strerror(setRc));
    return r;
  }

  CURLcode rc = curl.easy_perform(h);
  long status = 0;
  curl.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl.easy_cleanup(h);
  curl.slist_free_all(headers);

  if (!reply.refused.empty()) {
    r.err = Error(framed + reply.refused);
    return r;
  }
  // A reply whose head arrived counts as a response even when reading its
  // body failed afterwards (the time limit, a reset, the size cap): what
  // arrived is used. Without following, a redirect is the reply.
  const bool haveResponse = reply.headEnded && (!reply.lastWasRedirect || !call.FollowRedirects) && reply.status >= 200;
  if (rc != CURLE_OK && (!haveResponse || rc == CURLE_TOO_MANY_REDIRECTS)) {
    std::string reason = curl.easy_strerror(rc);
    // The error buffer can quote the server (a redirect target).
    if (errbuf[0] && reason != errbuf) reason += " (" + escapeControls(errbuf) + ")";
    r.err = Error(framed + reason);
    return r;
  }
  r.value.Status = status ? status : reply.status;
  r.value.Phrase = std::move(reply.phrase);
  r.value.Body = std::move(reply.body);
  r.value.Truncated = reply.truncated;
  return r;
}
