// The broker address of AmqpClient091: an amqp or amqps URL whose host, port and path
// (the virtual host) are used; the query and the fragment are dropped, and the user
// information in the URL gives way to the client's User and password.
#pragma once

#include <optional>
#include <string>

namespace ombrix::remote::amqp {

struct BrokerUrl {
  std::string scheme;  // in lower case, e.g. "amqp"; Connect refuses anything but amqp and amqps
  std::string host;    // without brackets for IPv6; "localhost" when the URL names none
  int port = 0;        // 5672 for amqp, 5671 for amqps when the URL names none
  std::string path;    // as written (percent-encoded), "" when none
  std::string vhost;   // the decoded path without its leading "/", or "/" when that is empty

  bool tls() const;
  // scheme://user:xxxxx@host[:port]path: the address shown in lines and records.
  std::string Display(const std::string& user) const;

 private:
  friend std::optional<BrokerUrl> ParseBrokerUrl(const std::string&, std::string&);
  std::string authority_;  // host[:port] as written
};

// Parses `url`; on failure returns nothing and sets `error` ("parse \"<url>\": <why>").
std::optional<BrokerUrl> ParseBrokerUrl(const std::string& url, std::string& error);

}  // namespace ombrix::remote::amqp
