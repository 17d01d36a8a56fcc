/*
 * Builds encoders and decoders from a codec name such as "vp8" or "jpeg/libjpeg", and formats the
 * text that describes an encoder. Each factory matches the start of the name, reads the rest as
 * the implementation wanted, and tries the constructor. A constructor that throws vexa::exception
 * yields an empty result, as does a name that matches nothing, so callers must test what they get.
 */
#include "pelnor/video_codec.h"

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "pelnor/jpeg_codec.h"
#include "pelnor/vpx_codec.h"

namespace Pelnor {

namespace {

const vexa::errlog g_create_log("Create");

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// The options after a codec's name and one separator of any kind.
std::string options_after(const std::string& name, size_t name_length) {
  // "vp8/libvpx" with length 3 gives "libvpx"; "vp8" and "vp8/" are too short to hold an option
  // and give an empty string, which the factories accept as no preference.
  return name.size() < name_length + 2 ? std::string() : name.substr(name_length + 1);
}

// Exceptions of other types still reach the caller.
template <class F>
auto constructed(F make) -> decltype(make()) {
  try {
    return make();
  } catch (const vexa::exception&) {
    return {};
  }
}

}  // namespace

std::string formatRate(const CodecParameters& parameters) {
  // The JPEG encoder calls this after negating its interval, so quality 80 and interval 5 read
  // "80/-5".
  return std::to_string(parameters.quality) + "/" + std::to_string(parameters.interval);
}

std::string formatCodecInfo(const CodecInfo& info) {
  return info.name + "/" + std::to_string(info.format.width) + "," + std::to_string(info.format.height) + "/" +
         formatSize(info.format);
}

vexa::refc_obj<VideoEncoder> VideoCodec::createEncoder(const std::string& name, const VideoFormat& format,
                                                        const CodecParameters& parameters, bool) {
  using result = vexa::refc_obj<VideoEncoder>;
  if (starts_with(name, "vp8")) {
    const std::string options = options_after(name, 3);
    if (options.empty() || options == "libvpx") {
      result made = constructed([&] { return result(new VPX::VideoEncoder("vp8", parameters, format)); });
      if (made) return made;
    }
  }
  // The requested format is not passed on: the JPEG encoder sets its own fixed size and RGB3.
  const auto jpeg = [&] { return constructed([&] { return result(new JPEG::VideoEncoder(parameters, false)); }); };
  if (starts_with(name, "libjpeg")) return jpeg();
  if (starts_with(name, "jpeg")) {
    const std::string options = options_after(name, 4);
    if (options.empty() || options == "libjpeg") return jpeg();
  }
  return {};
}

vexa::refc_obj<VideoDecoder> VideoCodec::createDecoder(const std::string& name, const VideoFormat&,
                                                        const VideoFormat& target, bool flip) {
  using result = vexa::refc_obj<VideoDecoder>;
  if (starts_with(name, "vp8")) {
    const std::string options = options_after(name, 3);
    if (options.empty() || options == "libvpx") {
      // Only the target's pixel code matters here; the size of the pictures comes from the stream.
      result made = constructed([&] { return result(new VPX::VideoDecoder(target.fourcc)); });
      if (made) return made;
      g_create_log.log("failed to create vp8 decoder");
    }
  }
  const auto jpeg = [&] {
    result made = constructed([&] { return result(new JPEG::VideoDecoder(target, flip)); });
    if (!made) g_create_log.log("failed to create jpeg decoder");
    return made;
  };
  if (starts_with(name, "libjpeg")) return jpeg();
  if (starts_with(name, "jpeg")) {
    const std::string options = options_after(name, 4);
    if (options.empty() || options == "libjpeg") return jpeg();
  }
  return {};
}

}  // namespace Pelnor
