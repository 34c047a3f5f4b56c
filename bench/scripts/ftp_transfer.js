// Moves one file over FTP or FTPS with FtpsClient, for bench/ftp_vs_curl.sh. Parameters:
//   host       server as "127.0.0.1:PORT"
//   user, pass login name and password
//   tls        "0" plain FTP, "1" explicit FTPS (AUTH TLS), "2" implicit FTPS
//   insecure   "1" accepts any server certificate; otherwise the certificate must be
//              trusted (the benchmark points SSL_CERT_FILE at its self-signed one)
//   direction  "upload": src is a local file, dst the remote folder;
//              "download": src is a remote file, dst the local folder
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
var tls = need("tls");
if (tls !== "0" && tls !== "1" && tls !== "2") throw new Error("tls must be 0, 1 or 2, not " + tls);
ConsoleFeedback = Params("feedback") === "1";

if (typeof FtpsClient === "undefined") throw new Error("FtpsClient is not available in this build");
var cli = new FtpsClient();
cli.Host = need("host");
cli.User = need("user");
cli.Pass = need("pass");
cli.TLS = [TLSNone, TLSExplicit, TLSImplicit][Number(tls)];
cli.TrustInsecureCerts = Params("insecure") === "1";
cli.Options.UploadPolicy = AlwaysOverwrite;
cli.Options.DownloadPolicy = AlwaysOverwrite;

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
  // A failed step still ends the connection (a failed login leaves the control
  // connection open until Close); the step's own error is the one reported.
  if (!closed) cli.Close();
}
