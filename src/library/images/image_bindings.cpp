/*
 * Lists the fields of the image result structs for the script layer and registers the four image
 * functions under the names scripts call.
 */
#include <tuple>

#include "library/images/image_functions.h"
#include "library/library.h"
#include "script/binding.h"
#include "script/json_value.h"

template <>
struct ombrix::script::Record<ombrix::library::images::ExifRecord> {
  using R = ombrix::library::images::ExifRecord;
  // Pairs each quoted name with a pointer to member, so renaming the C++ member need not change
  // the quoted name.
  static constexpr auto fields =
      std::tuple{Field("Raw", &R::Raw), Field("Tags", &R::Tags), Field("Thumbnail", &R::Thumbnail)};
};

template <>
struct ombrix::script::Record<ombrix::library::JPEGMeta> {
  using R = ombrix::library::JPEGMeta;
  // Exif is a struct of its own; its Record specialization stands above, before anything here can
  // use it.
  static constexpr auto fields = std::tuple{Field("Valid", &R::Valid), Field("Width", &R::Width),
                                            Field("Height", &R::Height), Field("Exif", &R::Exif)};
};

template <>
struct ombrix::script::Record<ombrix::library::PNGMeta> {
  using R = ombrix::library::PNGMeta;
  static constexpr auto fields =
      std::tuple{Field("Valid", &R::Valid), Field("Width", &R::Width), Field("Height", &R::Height)};
};

namespace ombrix::library {

void InstallImages(script::Binder& bind) {
  bind.Function("JPEGMetadata", &JPEGMetadata)
      .Function("PNGMetadata", &PNGMetadata)
      .Function("JPEGResample", &JPEGResample)
      .Function("PNGResample", &PNGResample);
}

}  // namespace ombrix::library
