// A first Ombrix job: console feedback, the job's log tail, identifiers, path helpers
// and a timer that keeps the job running until it fires.
ConsoleFeedback = true;  // print Log lines on standard output as well

Log("Job " + JobID + " started");
Log("A fresh short ID: " + ShortUID() + ", a UUID: " + UUIDv4());

var report = "/data/outgoing/report-2026.csv";
Log("folder " + ExtractPath(report) + ", file " + ExtractName(report) + ", extension " + ExtractExt(report));

for (var i = 1; i <= 3; i++) {
  Log("step " + NumToStrPad(i, 3));
}

console.log("console lines go to standard error: %s has %d items", "this list", 3);

setTimeout(function () {
  Log("the timer fired; the job ends when no timer is pending");
}, 500);
