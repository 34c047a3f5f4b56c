// The image script functions: JPEGMetadata and PNGMetadata tell whether a file is a
// valid image of that kind and its size (for JPEG also its EXIF data), reading the
// header only; JPEGResample and PNGResample shrink an image to fit a box, keeping its
// aspect ratio, and put the result in its place.
//
// Each function reports by the library's convention (script/reporting.h): an
// announcement, a ":: " or "!! ERROR: " line and one program-log record with jobID,
// method, jpgFile or pngFile, latency, latency_human, status and message. The metadata
// functions set `LastError` on failure; the resample functions report every failure
// with the same words and leave `LastError` alone.
//
// Resampling writes a work file "<random UUID>.jpg" beside the image (0666 before the
// umask) and renames it over the image only once it was written completely; a failed
// encoding removes it, a failed rename leaves it behind. An image above the pixel budget
// of image_codec.h is refused before it is decoded.
//
// Thread-safety: run on the job's script thread; jobs on other threads may run these
// functions at the same time.
#pragma once

#include <cstdint>
#include <string>

#include "library/images/exif_block.h"
#include "script/job_context.h"

namespace ombrix::library {

struct JPEGMeta {
  bool Valid = false;
  std::int64_t Width = 0;
  std::int64_t Height = 0;
  images::ExifRecord Exif;
};

struct PNGMeta {
  bool Valid = false;
  std::int64_t Width = 0;
  std::int64_t Height = 0;
};

// "JPEG-METADATA" and "PNG-METADATA".
JPEGMeta JPEGMetadata(script::JobContext& job, const std::string& path);
PNGMeta PNGMetadata(script::JobContext& job, const std::string& path);

// "JPEG-RESAMPLE" and "PNG-RESAMPLE". `width` and `height` are read as unsigned numbers,
// 0 meaning no limit on that side; a `quality` outside 1 to 100 means 75. False when the
// image is smaller than the box on both sides (nothing is enlarged) or on any failure.
bool JPEGResample(script::JobContext& job, const std::string& path, std::int64_t width, std::int64_t height,
                  std::int64_t quality);
bool PNGResample(script::JobContext& job, const std::string& path, std::int64_t width, std::int64_t height);

}  // namespace ombrix::library
