// Private keys for SSH public-key authentication, loaded from a key file before any
// network traffic. The file's extension picks the reader: ".ppk" (any letter case) is a
// PuTTY version 2 file with an RSA key; anything else is an OpenSSH or PEM key file.
//
// Pass phrases are strict both ways: a pass phrase given for a key file that is not
// encrypted is refused, and so is an encrypted key file without one, so a mistaken
// configuration shows up instead of being ignored.
// Thread-safety: a loaded key is immutable and may be shared.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "remote/sftp/sftp_status.h"

struct ssh_key_struct;  // libssh's key

namespace ombrix::remote::sftp {

class PrivateKey {
 public:
  PrivateKey() = default;                    // no key
  explicit PrivateKey(ssh_key_struct* key);  // takes ownership

  bool empty() const { return !key_; }
  ssh_key_struct* get() const { return key_.get(); }
  // The key's algorithm name, as "ssh-rsa" or "ssh-ed25519".
  std::string type() const;

 private:
  std::shared_ptr<ssh_key_struct> key_;
};

// Loads the key in file `path` with `passphrase` (empty: none). A missing file is
// Errc::kKeyFileNotFound with the text "key file not found [path]"; every other problem
// is Errc::kKeyFile with its own text.
Result<PrivateKey> LoadPrivateKey(const std::string& path, std::string_view passphrase);

// The key in OpenSSH or PEM text `text`, with the pass-phrase rules above.
Result<PrivateKey> ImportOpenSshKey(const std::string& text, std::string_view passphrase);

}  // namespace ombrix::remote::sftp
