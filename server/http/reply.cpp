#include "reply.hpp"

#include <nlohmann/json.hpp>

namespace reply {

namespace {

constexpr const char* kDefaultPolicy = "default-src 'none'; frame-ancestors 'none'";
constexpr const char* kPagePolicy =
    "default-src 'none'; style-src 'self'; img-src 'self'; form-action 'self'; base-uri 'none'; "
    "frame-ancestors 'none'";

}  // namespace

void send(httplib::Response& res, int status, std::string_view contentType, std::string body,
          const httplib::Headers& extra) {
  res.status = status;
  res.headers.clear();
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("Content-Security-Policy", kDefaultPolicy);
  res.set_header("Cache-Control", "no-store");
  for (const auto& [k, v] : extra) res.set_header(k.c_str(), v);
  res.set_content(std::move(body), std::string(contentType).c_str());
}

void page(httplib::Response& res, int status, std::string html) {
  send(res, status, "text/html; charset=utf-8", std::move(html));
  res.headers.erase("Content-Security-Policy");
  res.set_header("Content-Security-Policy", kPagePolicy);
}

void asset(httplib::Response& res, std::string_view contentType, std::string_view body) {
  send(res, 200, contentType, std::string(body));
}

void error(httplib::Response& res, int status, std::string_view message, const httplib::Headers& extra) {
  nlohmann::json j = {{"error", std::string(message)}};
  send(res, status, "application/json", j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), extra);
}

void closeAfter(httplib::Response& res) {
  // The library keeps a connection open unless writing fails: a content
  // provider that writes the whole body and then reports failure makes it
  // close the socket after a complete reply.
  std::string body = std::move(res.body);
  const std::string type = res.get_header_value("Content-Type");
  res.body.clear();
  res.headers.erase("Content-Type");
  res.set_header("Connection", "close");
  const size_t size = body.size();
  res.set_content_provider(size, type.c_str(),
                           [body = std::move(body)](size_t offset, size_t length, httplib::DataSink& sink) {
                             sink.write(body.data() + offset, length);
                             return false;
                           });
}

}  // namespace reply
