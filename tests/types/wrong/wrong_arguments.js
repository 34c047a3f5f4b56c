// Calls that the declarations must refuse: check_types.sh expects tsc to report an
// error on exactly the lines marked "wrong", and on no other line.
ConsoleFeedback = true;
CopyFile(1, true); // wrong: numbers and flags are not paths
var cli = new SftpClient();
cli.Options.UploadPolicy = "always"; // wrong: a policy is one of the constants
cli.ListDir("/incoming", "*.csv"); // wrong: the second argument is a listing filter
cli.Upload("/srv/out/*.csv"); // wrong: the remote folder is missing
Sleep("1000"); // wrong: milliseconds are a number
var http = new HttpCli().Url("https://example.net").Timeout("10"); // wrong: seconds are a number
var status = http.Get().StatusCode().toUpperCase(); // wrong: a status code is a number
new FtpsClient().SetMode(ModeBinary);
var rows = new SqlCli().Driver("sqlite").ConnString(":memory:").Query("SELECT 1", "x"); // wrong: parameters are an array
SortDir(ListDir("/tmp"), "Name"); // wrong: the sort keys are lower case
Log(JobID + " " + rows.length + " " + status);
