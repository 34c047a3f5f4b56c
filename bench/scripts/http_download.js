// Downloads Params("url") to the file Params("dst") with HttpCli (certificate checks off:
// the benchmark's server has a throw-away certificate). Throws on failure, so
// `ombrix run` exits non-zero and the benchmark stops.
const r = new HttpCli().Url(Params("url")).InsecureSkipVerify().Get();
if (!r.IsValid() || r.StatusCode() !== 200 || r.BodySaveToFile(Params("dst")) !== true) {
  throw new Error("download failed: " + r.StatusCode());
}
