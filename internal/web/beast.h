// The bridge from a request the HTTP library parsed to the handlers' message;
// only the code that reads requests off a connection includes it.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "web/message.h"

namespace sorvane::web {

// The method, target, version, fields (in their order) and body of a parsed request.
Message depuisBeast(http::request<http::string_body>&& m);

}  // namespace sorvane::web
