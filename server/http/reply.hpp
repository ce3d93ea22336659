// The one exit for every reply: handlers, the error handler and the library's
// own error replies all fill the response through these functions, which
// always add the security headers.
#pragma once

#include <httplib.h>

#include <string>
#include <string_view>

namespace reply {

// Every reply: status, content type, body and the security headers.
void send(httplib::Response& res, int status, std::string_view contentType, std::string body,
          const httplib::Headers& extra = {});
// An HTML page. Its policy lets in only this server's style sheet and icon
// and forms that submit back here: no script, no other origin.
void page(httplib::Response& res, int status, std::string html);
// A fixed file of our own (the style sheet, the icon).
void asset(httplib::Response& res, std::string_view contentType, std::string_view body);
// {"error": message} with the status.
void error(httplib::Response& res, int status, std::string_view message, const httplib::Headers& extra = {});
// Ends the connection once this reply is written: for a request whose body
// is left unread, so that its bytes are never taken for the next request.
void closeAfter(httplib::Response& res);

}  // namespace reply
