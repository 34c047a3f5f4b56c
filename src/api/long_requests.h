// The requests that may take long: compiling a script for a syntax check (up to the
// body limit, or a script file of up to kMaxScriptFileBytes) and listings that decrypt
// every record of a folder or copy the whole job registry. The HTTPS server serves them
// on threads of their own (HttpsServerOptions::long_request), so that they never hold
// up the threads that serve every other request, such as the unauthenticated GET /init.
#pragma once

#include "api/http.h"

namespace ombrix::api {

// Matches on the method and the path as sent, before routing.
bool IsLongRequest(const Request& request);

}  // namespace ombrix::api
