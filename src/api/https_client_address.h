// The address of a requester as whitelists and the request log see it.
#pragma once

#include <string>

#include "api/http.h"

namespace ombrix::api {

// Without `proxed`: the host part of the connection's peer address. With `proxed`
// (the service runs behind a proxy that names the original requester): the first
// comma-separated entry of X-Forwarded-For, trimmed of blanks; when that is empty,
// X-Real-Ip, trimmed; when that is empty too, the connection's peer address.
std::string ClientAddress(const Request& request, bool proxed);

}  // namespace ombrix::api
