#include "library/images/image_codec.h"

#include <unistd.h>
#include <vips/vips.h>

#include <memory>
#include <mutex>
#include <string>

namespace ombrix::library::images {
namespace {

// GLib objects released with g_object_unref.
struct Unref {
  void operator()(void* object) const { g_object_unref(object); }
};
template <class T>
using Owned = std::unique_ptr<T, Unref>;

// libvips reports warnings (recoverable damage) on the standard error through GLib; the
// callers report their own outcome, so those lines are dropped.
void DropLog(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

// Starts libvips once per process; an empty text on success.
const std::string& StartVips() {
  static std::once_flag once;
  static std::string failure;
  std::call_once(once, [] {
    if (vips_init("ombrix") != 0) {
      char* text = vips_error_buffer_copy();
      failure = std::string("cannot start the image library: ") + (text ? text : "");
      g_free(text);
      return;
    }
    // No operation cache: every call decodes afresh and holds nothing afterwards.
    vips_cache_set_max(0);
    vips_cache_set_max_mem(0);
    vips_cache_set_max_files(0);
    // Only the JPEG and PNG loaders are asked for by name, but keep the rarely fuzzed
    // loaders out of reach of anything else that sniffs a format.
    vips_block_untrusted_set(TRUE);
    g_log_set_handler("VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE), DropLog,
                      nullptr);
  });
  return failure;
}

// libvips' pending error text (cleared), or `fallback` when it has none.
CodecError VipsError(const char* fallback) {
  char* text = vips_error_buffer_copy();
  std::string message = text ? text : "";
  g_free(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  // Several lines when several layers failed: the first names the cause.
  if (auto eol = message.find('\n'); eol != std::string::npos) message.resize(eol);
  return CodecError(message.empty() ? fallback : message);
}

// A source reading `fd` from its start (libvips reads a duplicate of the descriptor).
Owned<VipsSource> SourceAtStart(int fd) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return nullptr;
  return Owned<VipsSource>(vips_source_new_from_descriptor(fd));
}

ResultOr<Owned<VipsImage>, CodecError> LoadHeader(VipsSource* source, ImageKind kind) {
  VipsImage* image = nullptr;
  int rc = kind == ImageKind::kJpeg
               ? vips_jpegload_source(source, &image, "fail_on", VIPS_FAIL_ON_ERROR, nullptr)
               : vips_pngload_source(source, &image, "fail_on", VIPS_FAIL_ON_ERROR, nullptr);
  if (rc != 0) return VipsError(kind == ImageKind::kJpeg ? "not a JPEG file" : "not a PNG file");
  return Owned<VipsImage>(image);
}

int Encode(VipsImage* image, ImageKind kind, int quality, VipsTarget* target) {
  if (kind == ImageKind::kJpeg) return vips_jpegsave_target(image, target, "Q", quality, nullptr);
  return vips_pngsave_target(image, target, nullptr);
}

}  // namespace

ResultOr<ImageSize, CodecError> ReadHeader(int fd, ImageKind kind) {
  if (const std::string& failure = StartVips(); !failure.empty()) return CodecError(failure);
  Owned<VipsSource> source = SourceAtStart(fd);
  if (!source) return VipsError("cannot read the file");
  auto image = LoadHeader(source.get(), kind);
  if (!image.ok()) return image.status();
  return ImageSize{vips_image_get_width(image->get()), vips_image_get_height(image->get())};
}

CodecError Resample(int fd, ImageKind kind, ImageSize target, int quality, int out_fd) {
  if (const std::string& failure = StartVips(); !failure.empty()) return CodecError(failure);
  Owned<VipsSource> source = SourceAtStart(fd);
  if (!source) return VipsError("cannot read the file");
  {
    auto header = LoadHeader(source.get(), kind);
    if (!header.ok()) return header.status();
    std::int64_t width = vips_image_get_width(header->get()), height = vips_image_get_height(header->get());
    if (width * height > kMaxPixels) {
      return CodecError("image of " + std::to_string(width) + " x " + std::to_string(height) +
                        " pixels exceeds the limit of " + std::to_string(kMaxPixels) + " pixels");
    }
  }
  // The thumbnail operation picks the loader's shrink-on-load factor and finishes with
  // vips_resize, whose kernel is Lanczos-3. FORCE: exactly the size asked for (the caller
  // already kept the aspect ratio). Its own fail_on property does not reach the loader of
  // a source in libvips 8.14; the loader options do.
  VipsImage* scaled = nullptr;
  if (vips_thumbnail_source(source.get(), &scaled, static_cast<int>(target.width), "height",
                            static_cast<int>(target.height), "size", VIPS_SIZE_FORCE, "auto_rotate", FALSE,
                            "option_string", "fail_on=error", nullptr) != 0) {
    return VipsError("cannot decode the image");
  }
  Owned<VipsImage> owned_scaled(scaled);
  Owned<VipsTarget> out(vips_target_new_to_descriptor(out_fd));
  if (!out) return VipsError("cannot write the image");
  // Encoding pulls the pixels through the decoder: a damaged file fails here.
  if (Encode(scaled, kind, quality, out.get()) != 0 || vips_target_end(out.get()) != 0) {
    return VipsError("cannot encode the image");
  }
  return {};
}

}  // namespace ombrix::library::images
