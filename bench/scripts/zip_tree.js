// Packs the folder Params("src") into the archive Params("zip") with Zip. Throws on
// failure, so `ombrix run` exits non-zero and the benchmark stops.
if (Zip(Params("src"), Params("zip")) !== true) {
  throw new Error("Zip failed: " + LastError);
}
