// SPDX-License-Identifier: Apache-2.0
// The one exit for every reply: handlers and the HTTP layer's own refusals
// all fill the reply through these functions, which always add the security
// headers.
#pragma once

#include <string>
#include <string_view>

#include "httpd.hpp"

namespace reply {

// Every reply: status, content type, body and the security headers.
void send(HttpReply& res, int status, std::string_view contentType, std::string body, const HeaderList& extra = {});
// An HTML page. Its policy lets in only this server's style sheet and icon
// and forms that submit back here: no script, no other origin.
void page(HttpReply& res, int status, std::string html);
// A fixed file of our own (the style sheet, the icon).
void asset(HttpReply& res, std::string_view contentType, std::string_view body);
// {"error": message} with the status.
void error(HttpReply& res, int status, std::string_view message, const HeaderList& extra = {});
// The short text of an error status ("not found").
const char* reasonPhrase(int status);

}  // namespace reply
