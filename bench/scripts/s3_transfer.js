// Moves one file to or from an S3-compatible store with S3Client, for
// bench/s3_vs_rclone_aws.sh. Parameters:
//   endpoint   the store as "http://127.0.0.1:PORT"
//   bucket, region, key, secret   the bucket and the credentials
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
ConsoleFeedback = Params("feedback") === "1";

if (typeof S3Client === "undefined") throw new Error("S3Client is not available in this build");
var cli = new S3Client();
cli.Endpoint = need("endpoint");
cli.Bucket = need("bucket");
cli.Region = need("region");
cli.APIKeyID = need("key");
cli.APIKeySecret = need("secret");
cli.Options.UploadPolicy = AlwaysOverwrite;
cli.Options.DownloadPolicy = AlwaysOverwrite;

check(cli.Connect(), "Connect");
if (direction === "upload") {
  check(cli.Upload(need("src"), need("dst")), "Upload");
} else {
  check(cli.Download(need("src"), need("dst")), "Download");
}
check(cli.Close(), "Close");
