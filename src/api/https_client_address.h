// The address of a requester as whitelists, the login limiter and the request log see it.
#pragma once

#include <string>

#include "api/http.h"

namespace ombrix::api {

// Without `proxed`: the host part of the connection's peer address. With `proxed` the
// peer is a trusted proxy that appends the address it got the request from to
// X-Forwarded-For. Everything left of that entry was sent by the client and proves
// nothing, so the address is the rightmost entry of X-Forwarded-For (all its fields
// read as one list, entries trimmed of blanks), skipping entries that name the proxy
// itself. When that entry is empty or there is none: X-Real-Ip, trimmed; when that is
// empty too, the connection's peer address.
std::string ClientAddress(const Request& request, bool proxed);

}  // namespace ombrix::api
