// A housekeeping job on local folders: collects the day's reports from an outbox into a
// dated archive, keeps a manifest, and deletes what was archived.
//
//   ombrix run -f examples/tidy_outbox.js -p '[{"name":"outbox","value":"/srv/outbox"}]'
//
// Without the "outbox" parameter it works on a fresh demonstration folder of its own.
ConsoleFeedback = true;

var outbox = Params("outbox");
if (!outbox) {
  outbox = "/tmp/ombrix-example-outbox-" + ShortUID();
  MakeDir(outbox);
  for (var n = 1; n <= 3; n++) {
    WriteTextToFile(outbox + "/report-" + NumToStrPad(n, 2) + ".csv", "id,amount\n" + n + "," + n * 100 + "\n");
  }
  WriteTextToFile(outbox + "/notes.txt", "not a report");
}
if (!DirExists(outbox)) {
  throw new Error("no such folder: " + outbox);
}

var reports = ListDir(outbox, "report-*.csv");
SortDir(reports, "size", SortDescending);
Log("found " + reports.length + " report(s) in " + outbox);

var archiveFolder = outbox + "/archive";
MakeDir(archiveFolder);
// The reports are gathered in a folder of their own, which becomes the archive's top folder.
var staging = archiveFolder + "/reports-" + ShortUID();
MakeDir(staging);

/** @type {string[]} */
var manifest = [];
for (var i = 0; i < reports.length; i++) {
  var item = reports[i];
  var target = staging + "/" + ExtractName(item.Name);
  if (!CopyFile(item.Name, target)) {
    Log("cannot copy " + item.Name + ": " + LastError);
    continue;
  }
  manifest.push(ExtractName(item.Name) + "\t" + item.Size + "\t" + FileType(target));
}
WriteTextToFile(staging + "/MANIFEST", manifest.join("\n") + "\n");

var archive = staging + ".zip";
if (Zip(staging, archive)) {
  DelTree(staging);
  DelFile(outbox + "/report-*.csv");
  Log("archived " + manifest.length + " report(s) into " + archive);
} else {
  Log("zip failed, the reports stay in place: " + LastError);
}

var left = ListDir(outbox, "*.csv");
Log(left.length + " report(s) left in the outbox; archive present: " + FileExists(archive));
