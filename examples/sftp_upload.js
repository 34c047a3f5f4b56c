// Uploads the files of a local folder to an SFTP server, safely: under temporary names,
// replacing only files that changed, keeping two versions of each, and the password
// taken from a stored secret. The job parameters name the server and the folders:
//
//   ombrix run -f examples/sftp_upload.js -p '[{"name":"host","value":"files.example.net:22"},
//     {"name":"user","value":"exchange"},{"name":"secret","value":"exchange-password"},
//     {"name":"local","value":"/srv/outgoing/*.csv"},{"name":"remote","value":"/incoming"}]'
//
// Store the password first as the secret named by "secret" (POST /v1/adm/secrets).
ConsoleFeedback = true;

/**
 * A job parameter, or the given default when the job has none.
 * @param {string} name
 * @param {string} fallback
 * @returns {string}
 */
function param(name, fallback) {
  var value = Params(name);
  return value === undefined ? fallback : value;
}

var cli = new SftpClient();
cli.Host = param("host", "127.0.0.1:22");
cli.User = param("user", "exchange");
cli.PassFromSecret = param("secret", "exchange-password");
cli.InactivityTimeout = 120;

cli.Options.UploadPolicy = OverwriteIfDiffSize;
cli.Options.UploadWithTempName = true;
cli.Options.VersionedUpload = true;
cli.Options.VersionsToKeepRemote = 2;
cli.Options.StopOnTransferError = false;

var remoteFolder = param("remote", "/incoming");
if (!cli.Connect()) {
  throw new Error("cannot connect to " + cli.Host + ": " + LastError);
}
Log("connected to " + cli.HostID + " (" + cli.HostKeyType + " " + cli.HostKeySHA256 + ")");
try {
  cli.MakeDir(remoteFolder);
  if (!cli.Upload(param("local", "/srv/outgoing/*.csv"), remoteFolder)) {
    Log("some files did not upload: " + LastError);
  }
  var listed = cli.ListDir(remoteFolder, FilesOnly);
  SortDir(listed, "time", SortDescending);
  for (var i = 0; i < listed.length && i < 10; i++) {
    Log(listed[i].Name + " " + listed[i].Size + " bytes");
  }
  var stat = cli.Stat(remoteFolder);
  Log(remoteFolder + (stat.Exists ? " exists" : " is missing"));
} finally {
  cli.Close();
}
