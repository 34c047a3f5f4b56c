// Copies the file Params("src") to Params("dst") with CopyFile. Throws on failure, so
// `ombrix run` exits non-zero and the benchmark stops.
if (CopyFile(Params("src"), Params("dst")) !== true) {
  throw new Error("CopyFile failed: " + LastError);
}
