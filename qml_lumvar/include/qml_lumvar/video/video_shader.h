#pragma once

#include <QSGMaterial>
#include <QSGMaterialShader>
#include <QtGui/qopengl.h>

#include <cstdint>
#include <functional>

#include "base/core/refc.h"
#include "qml_lumvar/video/dirty_region.h"
#include "qml_lumvar/video/image_ref.h"

class QOpenGLFunctions;

// The texture of one tile of a shared frame, uploaded from the frame's
// memory when a pending image is given, and only then: only the changed
// rectangles (glTexSubImage2D), or the tile whole when the texture is new
// or of another size, when all of it changed or when the context cannot
// read rows out of a wider image (OpenGL ES 2). The texture lives as long
// as the material and is made anew only when the tile's size changes.
// Blending stays off: the frame is opaque.
class QQuorSGVideoMaterial_RGB final : public QSGMaterial {
public:
  explicit QQuorSGVideoMaterial_RGB(uint64_t tile_index);
  // Deletes the texture when a GL context is current (the scene graph
  // deletes its nodes with its context current).
  ~QQuorSGVideoMaterial_RGB() override;
  QQuorSGVideoMaterial_RGB(const QQuorSGVideoMaterial_RGB&) = delete;
  QQuorSGVideoMaterial_RGB& operator=(const QQuorSGVideoMaterial_RGB&) = delete;

  QSGMaterialType* type() const override;
  QSGMaterialShader* createShader() const override;
  // Two textured materials order by texture name; otherwise 1 when only
  // this one has a texture, else -1.
  int compare(const QSGMaterial* other) const override;

  // The image whose tile the next rendering uploads where changed shows (in
  // the tile's coordinates). Changes given before that rendering add up; a
  // different image replaces the one not yet uploaded, whole; an empty one
  // drops what is pending.
  void set_pending_image(vexa::refc_obj<image_ref> image, const dirty_region& changed);
  const dirty_region& pending_changed() const { return pending_changed_; }
  bool has_pending_image() const { return static_cast<bool>(pending_image_); }
  uint64_t tile_index() const { return tile_index_; }
  bool has_texture() const { return has_texture_; }

  // On the render thread with the scene graph's context current: uploads
  // the pending image's tile into texture unit 0 (dropping the image), or
  // binds the texture there.
  void bind(QOpenGLFunctions& gl);

private:
  // Returns what it uploaded: the rectangles, or whole.
  dirty_region upload(QOpenGLFunctions& gl, const image_tile& tile);

  vexa::refc_obj<image_ref> pending_image_;
  dirty_region pending_changed_;
  uint64_t tile_index_;
  int32_t texture_width_ = -1;
  int32_t texture_height_ = -1;
  GLuint texture_id_ = 0;
  bool has_texture_ = false;
};

// Draws a tile's texture with its blue and red swapped back (the frame's
// bytes are blue, green, red, fourth byte), always opaque: neither the
// fourth byte nor the item's opacity reaches the output.
class QQuorSGVideoMaterialShader_RGB final : public QSGMaterialShader {
public:
  const char* const* attributeNames() const override;
  void updateState(const RenderState& state, QSGMaterial* new_material, QSGMaterial* old_material) override;

protected:
  const char* vertexShader() const override;
  const char* fragmentShader() const override;
  void initialize() override;

private:
  int matrix_location_ = -1;
  int texture_location_ = -1;
};

// Told on the render thread after every tile upload, with the image, the
// tile's index and what was uploaded (whole, or rectangles in the tile's
// coordinates); an empty function removes the observer. For tests and the
// benchmark, which count uploads per tile.
using video_upload_observer =
    std::function<void(const image_ref& image, uint64_t tile_index, const dirty_region& uploaded)>;
void set_video_upload_observer(video_upload_observer observer);
