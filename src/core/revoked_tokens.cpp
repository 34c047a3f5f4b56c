#include "core/revoked_tokens.h"

namespace ombrix {

bool TokenClaims::ValidAt(std::int64_t unix_now) const {
  if (exp && unix_now > *exp) return false;
  if (nbf && unix_now < *nbf) return false;
  if (iat && unix_now < *iat) return false;
  return true;
}

}  // namespace ombrix
