// First-run initialisation: GET /init tells whether the service is initialised, POST
// /init creates the first administrator and the initialisation marker.
#pragma once

#include "api/http.h"
#include "core/config_dir.h"
#include "store/record_store.h"

namespace ombrix::api {

Handler GetInit(const RecordStore& store);
Handler PostInit(const RecordStore& store);

// Checks a {user, pass} body: both present, 1 to 64 characters; the error text or empty.
std::string ValidateAdministrator(const AdminObj& admin);

}  // namespace ombrix::api
