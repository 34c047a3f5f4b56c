// Moves one file to or from an object store, for bench/s3_vs_rclone_aws.sh and
// bench/azure_vs_rclone.sh. Parameters:
//   store      "s3" (the default) or "azure"
//   endpoint   S3: the store as "http://127.0.0.1:PORT"; Azure: the blob service URL,
//              "http://127.0.0.1:PORT/<account>"
//   S3: bucket, region, key, secret; Azure: container, account, key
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

var cli;
if (Params("store") === "azure") {
  cli = new AzureClient();
  cli.Container = need("container");
  cli.AccountName = need("account");
  cli.AccountKey = need("key");
} else {
  cli = new S3Client();
  cli.Bucket = need("bucket");
  cli.Region = need("region");
  cli.APIKeyID = need("key");
  cli.APIKeySecret = need("secret");
}
cli.Endpoint = need("endpoint");
cli.Options.UploadPolicy = AlwaysOverwrite;
cli.Options.DownloadPolicy = AlwaysOverwrite;

check(cli.Connect(), "Connect");
if (direction === "upload") {
  check(cli.Upload(need("src"), need("dst")), "Upload");
} else {
  check(cli.Download(need("src"), need("dst")), "Download");
}
check(cli.Close(), "Close");
