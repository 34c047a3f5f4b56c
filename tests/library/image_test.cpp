// JPEGMetadata, PNGMetadata, JPEGResample and PNGResample run from scripts on images
// made for the test with ImageMagick and tagged with exiftool; results are checked with
// ImageMagick's `identify` and exiftool, independently of the code under test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <sstream>
#include <thread>

#include "core/crypto.h"
#include "core/json.h"
#include "core/unique_fd.h"
#include "library/images/image_codec.h"
#include "support/process.h"
#include "support/script_job.h"
#include "support/script_text.h"
#include "support/temp_dir.h"

namespace ombrix::library {
namespace {

namespace fs = std::filesystem;
using testing::Js;
using testing::KeysOf;
using testing::Lines;
using testing::ReadFile;
using testing::RunProcess;
using testing::RunScriptJob;
using testing::ScriptJobResult;
using testing::TempDir;

// Runs one library call with console feedback; `seen` gets its result as JSON.
ScriptJobResult Call(const std::string& call) {
  // The console lines that the tests compare are only asked for through ConsoleFeedback. The call
  // is placed inside JSON.stringify, so it has to be a single expression; a boolean result arrives
  // as the text true or false.
  return RunScriptJob("ConsoleFeedback = true; seen(JSON.stringify(" + call + "));");
}

// Runs a tool in the given folder, so the arguments can use bare file names. ASSERT_EQ leaves only
// this function: the caller carries on after a failed command.
void Make(const std::vector<std::string>& args, const fs::path& cwd) {
  auto r = RunProcess(args, cwd);
  ASSERT_EQ(r.exit_code, 0) << args[0] << ": " << r.err;
}

// "<width> <height> <format> <JPEG quality>" as ImageMagick reads the file.
std::string Identify(const fs::path& file) {
  auto r = RunProcess({"identify", "-format", "%w %h %m %Q", file.string()}, file.parent_path());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

// Sorted because a directory is listed in no particular order. Hidden files are included, so a
// leftover work file shows up whatever its name.
std::vector<std::string> FilesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A PNG chunk with its CRC.
std::string Chunk(const std::string& type, const std::string& data) {
  // PNG stores its numbers with the highest byte first: a length of 13 becomes the bytes 0, 0, 0,
  // 13.
  auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  // The checksum covers type and data, but the length field counts the data alone. An IEND chunk
  // therefore has length 0 and still carries a checksum over its four type letters.
  std::string typed = type + data;
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size()));
  return be32(static_cast<std::uint32_t>(data.size())) + typed + be32(static_cast<std::uint32_t>(crc));
}

// A small, well-formed PNG file that declares 100,000 × 100,000 RGB pixels: 30 GB once
// decoded. Its one IDAT chunk holds a few compressed rows.
std::string PngBomb() {
  // The length 13 is given explicitly because the header begins with a zero byte, where a plain C
  // string would end. Width and height are each 0x000186a0, which is 100,000, followed by 8 bits
  // per sample and colour type 2, RGB.
  std::string ihdr = Chunk("IHDR", std::string("\x00\x01\x86\xa0\x00\x01\x86\xa0\x08\x02\x00\x00\x00", 13));
  // One row of the image takes 300,001 bytes: a filter byte and three bytes for each of the
  // 100,000 pixels. Being all zeros, it packs down to very little.
  std::string rows(3 * 100000 + 1, '\0');
  // compressBound gives the largest size the packed data can have. compress() then overwrites size
  // with the real one, and the string is cut to it below; otherwise the chunk would end in unused
  // bytes.
  uLongf size = compressBound(static_cast<uLong>(rows.size()));
  std::string packed(size, '\0');
  EXPECT_EQ(compress(reinterpret_cast<Bytef*>(packed.data()), &size,
                     reinterpret_cast<const Bytef*>(rows.data()), static_cast<uLong>(rows.size())),
            Z_OK);
  packed.resize(size);
  return std::string("\x89PNG\r\n\x1a\n", 8) + ihdr + Chunk("IDAT", packed) + Chunk("IEND", "");
}

class ImageTest : public ::testing::Test {
 protected:
  // The fixtures, made once: photo-sized and small JPEGs, a PNG, a tagged camera-like
  // file, cut-off copies and the PNG bomb.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const fs::path& d = dir_->path();
    Make({"convert", "-size", "4000x3000", "gradient:navy-orange", "-attenuate", "0.3", "+noise", "Gaussian",
          "-quality", "90", "photo.jpg"},
         d);
    // The order matters from here on: plain.jpg and camera.jpg are made from small.jpg, the cut
    // copies from the photo and the PNG, and badexif.jpg from plain.jpg.
    Make({"convert", "-size", "640x480", "gradient:red-blue", "-quality", "90", "small.jpg"}, d);
    Make({"convert", "-size", "1200x900", "gradient:white-green", "picture.png"}, d);
    Make({"convert", "small.jpg", "-strip", "plain.jpg"}, d);
    // The # after Orientation makes exiftool take 6 as the stored number and not as a description.
    // The option -o writes a new file and leaves small.jpg untagged. The position is given in
    // decimal degrees, which EXIF stores as degrees, minutes and seconds.
    Make({"exiftool", "-q", "-o", "camera.jpg", "-Make=Canon", "-Model=Canon EOS 5D Mark IV",
          "-DateTimeOriginal=2024:05:06 07:08:09", "-Orientation#=6", "-ExposureTime=1/250", "-FNumber=2.8",
          "-ISO=400", "-GPSLatitude=52.5", "-GPSLatitudeRef=N", "-GPSLongitude=13.375", "-GPSLongitudeRef=E",
          "-GPSAltitude=34.5", "-ImageDescription=Brandenburger Tor", "small.jpg"},
         d);
    std::string photo = ReadFile(d / "photo.jpg"), png = ReadFile(d / "picture.png");
    dir_->Write("cut.jpg", photo.substr(0, photo.size() / 2));
    dir_->Write("cut.png", png.substr(0, png.size() / 2));
    dir_->Write("bomb.png", PngBomb());
    // An EXIF segment whose TIFF structure is not one: found, but not decoded.
    std::string plain = ReadFile(d / "plain.jpg");
    // The segment goes right behind the two-byte start marker of the JPEG. Its length field says
    // 16: two bytes for itself, six for the Exif identifier and eight of filler; with the segment
    // marker that makes 18 bytes, passed explicitly because of the zeros inside. The literal is
    // split after \x10 because the E of Exif is a hex digit and would otherwise join the escape.
    dir_->Write("badexif.jpg", plain.substr(0, 2) +
                                   std::string("\xff\xe1\x00\x10"
                                               "Exif\0\0"
                                               "XXXXXXXX",
                                               18) +
                                   plain.substr(2));
  }
  static void TearDownTestSuite() { delete dir_; }

  // A copy of fixture `name` in this test's own folder.
  fs::path Copy(const std::string& name) {
    // work_ is an ordinary member, and GoogleTest builds a new fixture object for each test, so
    // changes to the copy never reach the shared files. copy_file refuses an existing target, so a
    // test can copy a given name only once.
    fs::path to = work_.path() / name;
    fs::copy_file(dir_->path() / name, to);
    return to;
  }
  static fs::path Fixture(const std::string& name) { return dir_->path() / name; }

  static TempDir* dir_;
  TempDir work_;
};
TempDir* ImageTest::dir_ = nullptr;

// ---- resampling ------------------------------------------------------------------------

TEST_F(ImageTest, ResampleFitsTheBoxKeepsTheRatioAndReplacesTheImage) {
  struct Case {
    std::string fixture, call;  // call with "F" for the file
    std::string identified;     // identify after the call
  } cases[] = {
      {"photo.jpg", "JPEGResample(F, 800, 800, 90)", "800 600 JPEG 90"},
      {"photo.jpg", "JPEGResample(F, 0, 300, 90)", "400 300 JPEG 90"},
      {"photo.jpg", "JPEGResample(F, 1000, 0, 90)", "1000 750 JPEG 90"},
      {"photo.jpg", "JPEGResample(F, 800, 100, 90)", "133 100 JPEG 90"},
      {"photo.jpg", "JPEGResample(F, 5000, 300, 90)", "400 300 JPEG 90"},  // only one side limits
      {"small.jpg", "JPEGResample(F, 0, 0, 50)", "640 480 JPEG 50"},       // re-encoded only
      {"small.jpg", "JPEGResample(F, 0, 0, 0)", "640 480 JPEG 75"},
      {"small.jpg", "JPEGResample(F, 0, 0, 150)", "640 480 JPEG 75"},
      {"small.jpg", "JPEGResample(F, 0, 0, -5)", "640 480 JPEG 75"},
      {"small.jpg", "JPEGResample(F, 0, 0, 100)", "640 480 JPEG 100"},
      {"small.jpg", "JPEGResample(F, 0, 0, 1)", "640 480 JPEG 1"},
      {"picture.png", "PNGResample(F, 300, 300)", "300 225 PNG 92"},  // identify's %Q of a PNG
      {"picture.png", "PNGResample(F, 0, 0)", "1200 900 PNG 92"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    // A new folder for each case, so that the listing below shows what this one call left behind.
    TempDir folder;
    fs::path file = folder.path() / c.fixture;
    fs::copy_file(Fixture(c.fixture), file);
    std::string call = c.call;
    // The first capital F in the call is the placeholder, as neither function name contains one.
    // Js() turns the path into a script literal, quotes included.
    call.replace(call.find('F'), 1, Js(file));
    ScriptJobResult r = Call(call);
    ASSERT_EQ(r.seen, std::vector<std::string>{"true"}) << r.stdout_text;
    EXPECT_EQ(Identify(file), c.identified);
    // The work file was renamed over the image: nothing else is left.
    EXPECT_EQ(FilesIn(folder.path()), std::vector<std::string>{c.fixture});
    bool jpeg = c.fixture.ends_with(".jpg");
    EXPECT_EQ(Lines(r.stdout_text).back(),
              jpeg ? ":: JPEG image resampled and saved" : ":: PNG image resampled and saved");
    EXPECT_EQ(r.last_error, "null");  // untouched
  }
}

TEST_F(ImageTest, ResampleReportsItsAnnouncementAndRecord) {
  struct Case {
    std::string call, announcement, method, field, message;
  } cases[] = {
      {"JPEGResample(F, 800, 0, 0)", "~~ JPEG-RESAMPLE F [W:800, H:0, Q:0]", "JPEG-RESAMPLE", "jpgFile",
       "JPEG image resampled and saved"},
      {"PNGResample(F, 0, 450)", "~~ PNG-RESAMPLE F [W:0, H:450]", "PNG-RESAMPLE", "pngFile",
       "PNG image resampled and saved"},
  };
  for (const Case& c : cases) {
    fs::path file = Copy(c.method == "JPEG-RESAMPLE" ? "photo.jpg" : "picture.png");
    std::string call = c.call, announcement = c.announcement;
    call.replace(call.find('F'), 1, Js(file));
    // Looks for the F between two blanks and steps over the first of them, so only the placeholder
    // is replaced. The console shows the bare path, without the quotes needed in the script.
    announcement.replace(announcement.find(" F ") + 1, 1, file.string());
    ScriptJobResult r = Call(call);
    EXPECT_EQ(Lines(r.stdout_text), (std::vector<std::string>{announcement, ":: " + c.message}));
    // The job record keeps both messages without the console's three-character prefix, which
    // substr(3) takes off the announcement.
    EXPECT_EQ(r.record.LogTail, (std::vector<std::string>{announcement.substr(3), c.message}));
    ASSERT_EQ(r.log.size(), 1u);
    // Comparing lists checks the order of the keys as well as their presence.
    EXPECT_EQ(KeysOf(r.log[0]), (std::vector<std::string>{"jobID", "method", c.field, "latency",
                                                          "latency_human", "status", "message"}));
    EXPECT_EQ(r.log[0]["jobID"], "TESTJOB");
    EXPECT_EQ(r.log[0]["method"], c.method);
    EXPECT_EQ(r.log[0][c.field], file.string());
    EXPECT_EQ(r.log[0]["status"], 200);
    EXPECT_EQ(r.log[0]["message"], c.message);
  }
}

TEST_F(ImageTest, FailedResampleLeavesTheImageAsItWasWithTheSameWords) {
  const std::string jpeg_error = "could not resample image (maybe it's not a JPEG file?)";
  const std::string png_error = "could not resample image (maybe it's not a PNG file?)";
  struct Case {
    std::string fixture, call, error;
  } cases[] = {
      {"small.jpg", "JPEGResample(F, 800, 800, 90)", jpeg_error},    // would have to grow
      {"picture.png", "PNGResample(F, 1600, 1000)", png_error},      // would have to grow
      {"cut.jpg", "JPEGResample(F, 800, 800, 90)", jpeg_error},      // cut off half way
      {"cut.png", "PNGResample(F, 300, 300)", png_error},            // cut off half way
      {"picture.png", "JPEGResample(F, 300, 300, 90)", jpeg_error},  // not a JPEG
      {"photo.jpg", "PNGResample(F, 300, 300)", png_error},          // not a PNG
      {"bomb.png", "PNGResample(F, 300, 300)", png_error},           // above the pixel budget
      {"missing.jpg", "JPEGResample(F, 300, 300, 90)", jpeg_error},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture + " " + c.call);
    TempDir folder;
    fs::path file = folder.path() / c.fixture;
    // There is no fixture called missing.jpg, so for that case nothing is copied: the call gets a
    // path that does not exist, and the folder must still be empty afterwards.
    if (fs::exists(Fixture(c.fixture))) fs::copy_file(Fixture(c.fixture), file);
    std::string before = ReadFile(file);
    std::string call = c.call;
    call.replace(call.find('F'), 1, Js(file));
    ScriptJobResult r = Call(call);
    EXPECT_EQ(r.seen, std::vector<std::string>{"false"});
    EXPECT_EQ(Lines(r.stdout_text).back(), "!! ERROR: " + c.error);
    EXPECT_EQ(r.last_error, "null");  // the resample functions leave LastError alone
    ASSERT_EQ(r.log.size(), 1u);
    EXPECT_EQ(r.log[0]["status"], 500);
    EXPECT_EQ(r.log[0]["message"], c.error);
    // Byte for byte, not just the same picture: a failed call must not have rewritten the file.
    EXPECT_EQ(ReadFile(file), before);
    // No work file stays behind.
    EXPECT_EQ(FilesIn(folder.path()),
              fs::exists(file) ? std::vector<std::string>{c.fixture} : std::vector<std::string>{});
  }
}

// ---- metadata --------------------------------------------------------------------------

TEST_F(ImageTest, MetadataOfValidImages) {
  struct Case {
    std::string call, line;
    std::int64_t width, height;
    bool exif;  // decoded EXIF data in the result
  } cases[] = {
      {"JPEGMetadata(" + Js(Fixture("camera.jpg")) + ")",
       ":: JPEG is valid. Width=640 Height=480 HasExif=true", 640, 480, true},
      {"JPEGMetadata(" + Js(Fixture("plain.jpg")) + ")",
       ":: JPEG is valid. Width=640 Height=480 HasExif=false", 640, 480, false},
      {"JPEGMetadata(" + Js(Fixture("badexif.jpg")) + ")",
       ":: JPEG is valid. Width=640 Height=480 HasExif=true", 640, 480, false},
      {"JPEGMetadata(" + Js(Fixture("photo.jpg")) + ")",
       ":: JPEG is valid. Width=4000 Height=3000 HasExif=false", 4000, 3000, false},
      // Only the header is read: a cut-off file still tells its size.
      {"JPEGMetadata(" + Js(Fixture("cut.jpg")) + ")",
       ":: JPEG is valid. Width=4000 Height=3000 HasExif=false", 4000, 3000, false},
      {"PNGMetadata(" + Js(Fixture("picture.png")) + ")", ":: PNG is valid. Width=1200 Height=900", 1200, 900,
       false},
      {"PNGMetadata(" + Js(Fixture("bomb.png")) + ")", ":: PNG is valid. Width=100000 Height=100000", 100000,
       100000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    ScriptJobResult r = Call(c.call);
    ASSERT_EQ(r.seen.size(), 1u) << r.stdout_text;
    OrderedJson meta = OrderedJson::parse(r.seen[0]);
    EXPECT_EQ(meta["Valid"], true);
    EXPECT_EQ(meta["Width"], c.width);
    EXPECT_EQ(meta["Height"], c.height);
    bool jpeg = c.call.starts_with("JPEG");
    // The Exif key is present for every JPEG, even one without such data, and scripts can read its
    // three members without testing for it first. A PNG result has no such key.
    EXPECT_EQ(KeysOf(meta), (jpeg ? std::vector<std::string>{"Valid", "Width", "Height", "Exif"}
                                  : std::vector<std::string>{"Valid", "Width", "Height"}));
    if (jpeg) {
      EXPECT_EQ(KeysOf(meta["Exif"]), (std::vector<std::string>{"Raw", "Tags", "Thumbnail"}));
      EXPECT_EQ(meta["Exif"]["Raw"] != "", c.exif);
      EXPECT_EQ(meta["Exif"]["Tags"].empty(), !c.exif);
    }
    EXPECT_EQ(Lines(r.stdout_text).back(), c.line);
    EXPECT_EQ(r.last_error, "null");
    ASSERT_EQ(r.log.size(), 1u);
    std::string field = jpeg ? "jpgFile" : "pngFile";
    EXPECT_EQ(KeysOf(r.log[0]), (std::vector<std::string>{"jobID", "method", field, "latency",
                                                          "latency_human", "status", "message"}));
    EXPECT_EQ(r.log[0]["method"], jpeg ? "JPEG-METADATA" : "PNG-METADATA");
    EXPECT_EQ(r.log[0]["status"], 200);
    EXPECT_EQ(r.log[0]["message"], c.line);  // the record keeps the ":: " of the line
  }
}

TEST_F(ImageTest, MetadataFailures) {
  const std::string jpeg_error = "JPEG structure malformed (maybe it's not a JPEG file?)";
  const std::string png_error = "PNG structure malformed (maybe it's not a PNG file?)";
  fs::path missing = work_.path() / "missing.jpg";
  fs::path empty = work_.Write("empty.jpg", "");
  struct Case {
    // A missing file is told in three ways: the console names the path in brackets, the record
    // says only that the file was not found, and LastError has the system's text. Files that exist
    // but cannot be parsed share one message for each format.
    std::string call, line, message, last_error;  // last_error: its start
  } cases[] = {
      {"PNGMetadata(" + Js(Fixture("photo.jpg")) + ")", "!! ERROR: " + png_error, png_error, ""},
      {"JPEGMetadata(" + Js(Fixture("picture.png")) + ")", "!! ERROR: " + jpeg_error, jpeg_error, ""},
      {"PNGMetadata(" + Js(Fixture("cut.jpg")) + ")", "!! ERROR: " + png_error, png_error, ""},
      {"JPEGMetadata(" + Js(empty) + ")", "!! ERROR: " + jpeg_error, jpeg_error, ""},
      {"JPEGMetadata(" + Js(missing) + ")", "!! ERROR: [" + missing.string() + "] not found",
       "file not found", "open " + missing.string() + ": No such file or directory"},
      {"PNGMetadata(" + Js(missing) + ")", "!! ERROR: [" + missing.string() + "] not found", "file not found",
       "open " + missing.string() + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    ScriptJobResult r = Call(c.call);
    ASSERT_EQ(r.seen.size(), 1u) << r.stdout_text;
    OrderedJson meta = OrderedJson::parse(r.seen[0]);
    // A failure still returns an object, with Valid false and both sizes 0, rather than null or an
    // exception.
    EXPECT_EQ(meta["Valid"], false);
    EXPECT_EQ(meta["Width"], 0);
    EXPECT_EQ(meta["Height"], 0);
    EXPECT_EQ(Lines(r.stdout_text).back(), c.line);
    // LastError holds the reader's own text.
    EXPECT_NE(r.last_error, "null");
    EXPECT_FALSE(r.last_error.empty());
    EXPECT_TRUE(r.last_error.starts_with(c.last_error)) << r.last_error;
    ASSERT_EQ(r.log.size(), 1u);
    EXPECT_EQ(r.log[0]["status"], 500);
    EXPECT_EQ(r.log[0]["message"], c.message);
  }
}

TEST_F(ImageTest, ExifTagsOfACameraFileByName) {
  ScriptJobResult r = Call("JPEGMetadata(" + Js(Fixture("camera.jpg")) + ").Exif");
  ASSERT_EQ(r.seen.size(), 1u) << r.stdout_text;
  OrderedJson exif = OrderedJson::parse(r.seen[0]);
  const OrderedJson& tags = exif["Tags"];
  EXPECT_EQ(tags["Make"], "Canon");
  EXPECT_EQ(tags["Model"], "Canon EOS 5D Mark IV");
  EXPECT_EQ(tags["ImageDescription"], "Brandenburger Tor");
  EXPECT_EQ(tags["DateTimeOriginal"], "2024:05:06 07:08:09");
  // Orientation comes back as the stored number and not as words, and the ISO value written above
  // appears under its EXIF name, ISOSpeedRatings.
  EXPECT_EQ(tags["Orientation"], 6);
  EXPECT_EQ(tags["ISOSpeedRatings"], 400);
  // EXIF stores exposure time, aperture and altitude as fractions; scripts get each as one
  // floating-point number, here 1/250 = 0.004.
  EXPECT_DOUBLE_EQ(tags["ExposureTime"].get<double>(), 1.0 / 250);
  EXPECT_DOUBLE_EQ(tags["FNumber"].get<double>(), 2.8);
  EXPECT_EQ(tags["GPSLatitudeRef"], "N");
  // Three numbers for degrees, minutes and seconds: 52.5 is 52 degrees and 30 minutes. Below,
  // 13.375 leaves 0.375 x 60 = 22.5 minutes, so 22 minutes and 30 seconds.
  EXPECT_EQ(tags["GPSLatitude"], OrderedJson::parse("[52, 30, 0]"));
  EXPECT_EQ(tags["GPSLongitudeRef"], "E");
  EXPECT_EQ(tags["GPSLongitude"], OrderedJson::parse("[13, 22, 30]"));
  EXPECT_DOUBLE_EQ(tags["GPSAltitude"].get<double>(), 34.5);
  EXPECT_EQ(tags["GPSVersionID"], OrderedJson::parse("[2, 3, 0, 0]"));
  EXPECT_EQ(tags["ExifVersion"], OrderedJson::parse("[48, 50, 51, 50]"));  // "0232", UNDEFINED bytes
  // Raw is the TIFF structure exactly as exiftool extracts it.
  auto extracted = RunProcess({"exiftool", "-b", "-EXIF", Fixture("camera.jpg").string()}, work_.path());
  ASSERT_EQ(extracted.exit_code, 0) << extracted.err;
  std::optional<std::string> raw = Base64Decode(exif["Raw"].get<std::string>());
  // Must stop the test on failure, because the lines below dereference the optional.
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(*raw, extracted.out);
  // Raw starts at the TIFF header, without the Exif identifier before it. MM stands for big-endian
  // and II for little-endian data; the number 42, an asterisk in ASCII, follows in that byte
  // order. The length 4 is needed because of the zero byte.
  EXPECT_TRUE(raw->starts_with(std::string("MM\0*", 4)) || raw->starts_with(std::string("II*\0", 4)));
}

// ---- the codec on its own ---------------------------------------------------------------

TEST_F(ImageTest, PixelBudgetRefusesADeclaredGiantBeforeDecoding) {
  // The codec is called directly because the script function replaces its message with a general
  // one, which would hide why the image was refused.
  UniqueFd in(::open(Fixture("bomb.png").c_str(), O_RDONLY | O_CLOEXEC));
  // The test creates the output file itself, so its size of 0 at the end shows that nothing was
  // written before the refusal.
  UniqueFd out(::open((work_.path() / "out.png").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  ASSERT_TRUE(in && out);
  images::CodecError error = images::Resample(in.get(), images::ImageKind::kPng, {300, 300}, 75, out.get());
  // The declared size is 10,000,000,000 pixels against a limit of 128,000,000. The 4000 x 3000
  // photo, at 12,000,000, stays well below it.
  EXPECT_EQ(error.message(), "image of 100000 x 100000 pixels exceeds the limit of 128000000 pixels");
  EXPECT_EQ(fs::file_size(work_.path() / "out.png"), 0u);
}

TEST_F(ImageTest, CodecServesSeveralThreadsAtOnce) {
  constexpr int kThreads = 4;
  // Sized before the threads start, so each thread writes only its own element and no lock is
  // needed; growing the vector while they run would move the elements.
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop goes on changing i while the threads run.
    // Each thread opens its own input descriptor, so they share no read position, and writes to a
    // file of its own.
    threads.emplace_back([&, i] {
      UniqueFd in(::open(Fixture("photo.jpg").c_str(), O_RDONLY | O_CLOEXEC));
      fs::path out_path = work_.path() / ("out" + std::to_string(i) + ".jpg");
      UniqueFd out(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
      errors[i] = images::Resample(in.get(), images::ImageKind::kJpeg, {800, 600}, 80, out.get()).message();
    });
  }
  // All threads must be done before the results are read: only then are the messages complete and
  // the output files closed. The checks run here, on the test's own thread.
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    // An empty message is the codec's sign of success.
    EXPECT_EQ(errors[i], "") << i;
    EXPECT_EQ(Identify(work_.path() / ("out" + std::to_string(i) + ".jpg")), "800 600 JPEG 80");
  }
}

}  // namespace
}  // namespace ombrix::library
