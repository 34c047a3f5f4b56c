// An Ombrix job that writes what the script library really offers, as JSON, to the file
// named by the "out" parameter: every global name with its type (and the value of
// numbers), and the member names of the objects that its constructors and functions
// return. compare_names.js holds the result against types/ombrix.d.ts.
// The whole job runs inside a function, so that its own variables add no globals.
(function () {
  var out = Params("out");
  var global = Function("return this")();

  // Every property name along the prototype chain, up to but not including Object's.
  function members(obj) {
    var names = {};
    for (var o = obj; o && o !== Object.prototype; o = Object.getPrototypeOf(o)) {
      var own = Object.getOwnPropertyNames(o);
      for (var i = 0; i < own.length; i++) {
        if (own[i] !== "constructor") names[own[i]] = true;
      }
    }
    return Object.keys(names).sort();
  }

  var globals = {};
  var names = Object.getOwnPropertyNames(global);
  for (var i = 0; i < names.length; i++) {
    var value = global[names[i]];
    var entry = { type: typeof value };
    if (typeof value === "number") entry.value = value;
    globals[names[i]] = entry;
  }

  var objects = {};
  // Constructors of the library, built the way scripts build them.
  var constructors = ["FsWatcher", "HttpCli", "SqlCli", "SftpClient", "FtpsClient", "S3Client", "AzureClient",
                      "GCSClient", "AmqpClient091", "AmqpClient10"];
  var someClient = null;
  for (var c = 0; c < constructors.length; c++) {
    var ctor = global[constructors[c]];
    if (typeof ctor !== "function") continue;
    var made = new ctor();
    if (made) objects[constructors[c]] = members(made);
    if (constructors[c] === "SftpClient") someClient = made;
  }
  if (typeof global.RemoteWatcher === "function" && someClient) {
    objects.RemoteWatcher = members(new global.RemoteWatcher(someClient));
  }
  // Records and result objects that the library hands back.
  if (someClient) objects.ClientOpts = members(someClient.Options);
  if (typeof global.HttpCli === "function") objects.HttpCallResult = members(new global.HttpCli().Get());
  if (typeof global.SqlCli === "function") {
    var db = new global.SqlCli().Driver("sqlite").ConnString(":memory:");
    db.Connect();
    objects.SqlExecResult = members(db.Exec("CREATE TABLE t (a INTEGER)"));
    db.Close();
  }
  var folder = "/tmp/ombrix-list-globals-" + ShortUID();
  MakeDir(folder);
  WriteTextToFile(folder + "/a.txt", "a");
  var listed = ListDir(folder, "*.txt");
  if (listed.length > 0) objects.DirList = members(listed[0]);
  if (typeof global.JPEGMetadata === "function") {
    var jpeg = JPEGMetadata(folder + "/missing.jpg");
    objects.JPEGMeta = members(jpeg);
    objects.ExifRecord = members(jpeg.Exif);
    objects.PNGMeta = members(PNGMetadata(folder + "/missing.png"));
  }
  DelTree(folder);

  if (!WriteTextToFile(out, JSON.stringify({ globals: globals, objects: objects }, null, 1))) {
    throw new Error("cannot write " + out);
  }
})();
