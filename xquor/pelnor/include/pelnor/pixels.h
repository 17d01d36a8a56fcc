#pragma once

#include <cstdint>

#include "pelnor/video_frame.h"

namespace Pelnor {

// A new frame of the same size in the pixel format target. The input itself
// when its code is already target (and for "I420"/"YU12" asked for either
// name); empty for an empty input, a pair the conversions do not cover, a
// size of 0 or less, or data shorter than the format needs. Conversions to
// "RGB4" only while their fix flag is on.
//
// Odd sizes: planar pictures carry chroma planes of ((w + 1) / 2) x
// ((h + 1) / 2); packed 4:2:2 rows are (w + 1) / 2 groups of 4 bytes.
VideoFrameRef convertFrame(const VideoFrameRef& frame, uint32_t target);

// Bilinear scaling to width x height in the input's code ("I420", "YU12",
// "RGB3", "RGB4", "BGR4"). The input itself when the size already matches;
// empty for an empty input, another code, a target size of 0 or short data.
VideoFrameRef scaleFrame(const VideoFrameRef& frame, uint32_t width, uint32_t height);

// A planar ("I420", "YU12") picture turned by angle degrees (read as
// signed): the input itself when the angle is not a quarter turn modulo
// 360; empty for an empty input, another code or short data.
VideoFrameRef rotateFrame(const VideoFrameRef& frame, uint32_t angle);

// Reverses the pixels of every row of the frame in place and returns it.
// An empty holder throws vexa::exception "get"; a frame under 8 bits per
// pixel, and a last part shorter than a row, are left as they are.
VideoFrameRef mirrorFrame(const VideoFrameRef& frame);

}  // namespace Pelnor
