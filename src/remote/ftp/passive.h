// Passive-mode replies: where the server waits for a data connection.
// Thread-safety: pure functions.
#pragma once

#include <string_view>

#include "remote/ftp/ftp_status.h"
#include "remote/ftp/net_conn.h"

namespace ombrix::remote::ftp {

// The port of an EPSV reply text, between "|||" and the last "|" (RFC 2428):
// "Entering Extended Passive Mode (|||30025|)". Fails with kErrInvalidEpsv.
Result<int> ParseEpsvReply(std::string_view text);

// Host and port of a PASV reply text, from the comma-separated numbers between the
// first "(" and the last ")": "(192,168,1,10,195,80)" is 192.168.1.10 port 195*256+80.
// Fails with kErrInvalidPasv.
Result<HostPort> ParsePasvReply(std::string_view text);

}  // namespace ombrix::remote::ftp
