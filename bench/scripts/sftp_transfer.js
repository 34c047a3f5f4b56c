// Moves one file over SFTP with SftpClient, for bench/sftp_vs_openssh.sh. Parameters:
//   host       server as "127.0.0.1:PORT"
//   user       login name; keyfile: private key for public-key login
//   hostkey    SHA-256 fingerprint of the server's host key (lowercase hex of the key blob)
//   direction  "upload": src is a local file, dst the remote folder;
//              "download": src is a remote file, dst the local folder
//   otfe       "1" turns on-the-fly encryption on, with the key text otfekey
//   feedback   "1" prints the client's console feedback (for debugging a failing run)
// Every failed step throws, so `ombrix run` exits non-zero and the benchmark notices.

function need(name) {
  var value = Params(name);
  if (value === undefined) throw new Error("missing job parameter: " + name);
  return value;
}

function check(ok, step) {
  if (ok !== true) throw new Error(step + " failed: " + LastError);
}

var direction = need("direction");
if (direction !== "upload" && direction !== "download") {
  throw new Error("direction must be upload or download, not " + direction);
}
var otfe = Params("otfe") === "1";
ConsoleFeedback = Params("feedback") === "1";

if (typeof SftpClient === "undefined") throw new Error("SftpClient is not available in this build");
var cli = new SftpClient();
cli.Host = need("host");
cli.User = need("user");
cli.KeyFile = need("keyfile");
cli.HostKeySHA256 = need("hostkey");
cli.Options.UploadPolicy = AlwaysOverwrite;
cli.Options.DownloadPolicy = AlwaysOverwrite;
cli.Options.OTFE = otfe;
if (otfe) cli.Options.OTFEKey = need("otfekey");

var closed = false;
try {
  check(cli.Connect(), "Connect");
  if (direction === "upload") {
    check(cli.Upload(need("src"), need("dst")), "Upload");
  } else {
    check(cli.Download(need("src"), need("dst")), "Download");
  }
  closed = true;
  check(cli.Close(), "Close");
} finally {
  // A failed step still ends the connection (a Connect that fails after the SSH
  // handshake leaves it open); the step's own error is the one reported.
  if (!closed) cli.Close();
}
