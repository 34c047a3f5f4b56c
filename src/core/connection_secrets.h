// Database connection strings carry passwords; error texts that quote them must not.
#pragma once

#include <string>

namespace ombrix {

// `text` with every password found in `connection_string` (libpq's key=value form
// "password=..." and the URL form "scheme://user:password@host") replaced by "xxxxx",
// and trailing line ends and blanks removed.
std::string MaskConnectionSecrets(std::string text, const std::string& connection_string);

}  // namespace ombrix
