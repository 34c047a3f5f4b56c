// Writes a whole buffer to a file descriptor with as few write calls as the system
// allows: a console or log line written this way is not interleaved with other threads'.
#pragma once

#include <string_view>

namespace ombrix {

// False when a write failed; what was written up to then stays written.
bool WriteAll(int fd, std::string_view data);

}  // namespace ombrix
