#pragma once

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QSurfaceFormat>

#include "qml_lumvar/video/image_ref.h"

// The frame benchmarks' OpenGL: a context current on an offscreen surface,
// with no vertical sync, and the texture-size limits that the views' render
// hooks would have recorded for both frame paths.

namespace frame_bench {

inline void make_offscreen_gl_current(QOpenGLContext& context, QOffscreenSurface& surface) {
  QSurfaceFormat format;
  format.setDepthBufferSize(24);
  format.setStencilBufferSize(8);
  format.setSwapInterval(0);
  context.setFormat(format);
  context.create();
  surface.setFormat(context.format());
  surface.create();
  context.makeCurrent(&surface);
  GLint max_texture = 0;
  context.functions()->glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_texture);
  g_image_ref_max_texture = max_texture;
  g_image_ref_max_texture_dep = max_texture;
}

}  // namespace frame_bench
