/*
 * Draws one tile of a video image as a textured quad in the Qt Quick scene graph, uploading only
 * what changed where it can. set_pending_image stores the image and gathers its changed areas;
 * nothing reaches OpenGL until the renderer calls updateState, which calls bind. bind takes the
 * pending image, uploads its tile and reports the uploaded area to the observer, or just binds the
 * existing texture when nothing is pending. Uploads need a current OpenGL context, while the
 * observer is shared by all materials and guarded by a mutex.
 */
#include "qml_lumvar/video/video_shader.h"

#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QOpenGLShaderProgram>

#include <cstddef>
#include <mutex>
#include <utility>

namespace {

std::mutex g_observer_mutex;
video_upload_observer g_observer;

// The observer runs with the mutex held, so it must not call set_video_upload_observer, which
// takes the same non-recursive mutex. A slow observer also holds up rendering.
void tell_upload(const image_ref& image, uint64_t tile_index, const dirty_region& uploaded) {
  const std::lock_guard<std::mutex> lock(g_observer_mutex);
  if (g_observer) g_observer(image, tile_index, uploaded);
}

// OpenGL ES 2 cannot skip to a rectangle's rows inside the tile.
bool reads_rows(const QOpenGLContext& context) {
  return !context.isOpenGLES() || context.format().majorVersion() >= 3;
}

// The scene graph and other GL users may leave any unpack state behind; a
// tile's rows are packed at 4 bytes a pixel, row_length of them to a row,
// so the upload reads them with its own and gives the previous state back
// afterwards.
class packed_unpack_state {
public:
  // The values in packed pair with k_names by index, so both must keep the same order. A
  // row_length of 0 makes OpenGL use the width of the upload itself as the row length.
  packed_unpack_state(const QOpenGLContext& context, QOpenGLFunctions& gl, GLint row_length)
      : gl_(gl), with_rows_(reads_rows(context)) {
    const GLint packed[] = {4, row_length, 0, 0};
    for (std::size_t i = 0; i < count(); ++i) {
      gl_.glGetIntegerv(k_names[i], &saved_[i]);
      gl_.glPixelStorei(k_names[i], packed[i]);
    }
  }
  // Must run while the context used in the constructor is still current, so the object should live
  // only around the upload calls.
  ~packed_unpack_state() {
    for (std::size_t i = 0; i < count(); ++i) gl_.glPixelStorei(k_names[i], saved_[i]);
  }
  packed_unpack_state(const packed_unpack_state&) = delete;
  packed_unpack_state& operator=(const packed_unpack_state&) = delete;

private:
  // OpenGL ES 2 knows only the alignment.
  static constexpr GLenum k_names[] = {GL_UNPACK_ALIGNMENT, GL_UNPACK_ROW_LENGTH, GL_UNPACK_SKIP_ROWS,
                                       GL_UNPACK_SKIP_PIXELS};

  // A count of 1 covers just the alignment, which is why that has to stay first in k_names.
  std::size_t count() const { return with_rows_ ? std::size(k_names) : 1; }

  QOpenGLFunctions& gl_;
  bool with_rows_;
  GLint saved_[std::size(k_names)] = {};
};

}  // namespace

// An empty observer turns reporting off. Since reports run under the same lock, the previous
// observer is not running any more once this returns.
void set_video_upload_observer(video_upload_observer observer) {
  const std::lock_guard<std::mutex> lock(g_observer_mutex);
  g_observer = std::move(observer);
}

QQuorSGVideoMaterial_RGB::QQuorSGVideoMaterial_RGB(uint64_t tile_index) : tile_index_(tile_index) {}

// Deleting a texture takes a current context, so the call is skipped when there is none.
QQuorSGVideoMaterial_RGB::~QQuorSGVideoMaterial_RGB() {
  QOpenGLContext* context = QOpenGLContext::currentContext();
  if (has_texture_ && context != nullptr) context->functions()->glDeleteTextures(1, &texture_id_);
}

// The address of the static object identifies the material class to the scene graph, so all
// instances must return the same one.
QSGMaterialType* QQuorSGVideoMaterial_RGB::type() const {
  static QSGMaterialType type;
  return &type;
}

QSGMaterialShader* QQuorSGVideoMaterial_RGB::createShader() const { return new QQuorSGVideoMaterialShader_RGB; }

// The scene graph compares only materials with the same type(), which the cast relies on. A result
// of 0 allows batching, so it is given only for the same texture: ids 5 and 3 give 2. A material
// without a texture never compares equal.
int QQuorSGVideoMaterial_RGB::compare(const QSGMaterial* other) const {
  const auto* that = static_cast<const QQuorSGVideoMaterial_RGB*>(other);
  if (has_texture_ && that->has_texture_) return static_cast<int>(texture_id_) - static_cast<int>(that->texture_id_);
  return has_texture_ ? 1 : -1;
}

// A region starts empty when no image is waiting, and grows while the same image is set again
// before being drawn. If a different image was waiting, its changes never reached the texture, so
// the new region alone would leave old pixels behind and the whole tile is marked. A null image
// cancels the pending upload.
void QQuorSGVideoMaterial_RGB::set_pending_image(vexa::refc_obj<image_ref> image, const dirty_region& changed) {
  if (!image || !pending_image_)
    pending_changed_.clear();
  else if (pending_image_.raw() != image.raw())
    pending_changed_.set_whole();
  if (image) pending_changed_.add(changed);
  pending_image_ = std::move(image);
}

void QQuorSGVideoMaterial_RGB::bind(QOpenGLFunctions& gl) {
  if (!pending_image_) {
    gl.glActiveTexture(GL_TEXTURE0);
    gl.glBindTexture(GL_TEXTURE_2D, texture_id_);
    return;
  }
  // The local reference keeps the pixels alive through both the upload and the report. The image
  // must have a tile at tile_index_, as the index is not checked.
  const vexa::refc_obj<image_ref> image = std::move(pending_image_);
  const dirty_region uploaded = upload(gl, image->tiles()[tile_index_]);
  tell_upload(*image, tile_index_, uploaded);
}

dirty_region QQuorSGVideoMaterial_RGB::upload(QOpenGLFunctions& gl, const image_tile& tile) {
  const QOpenGLContext& context = *QOpenGLContext::currentContext();
  dirty_region uploaded = pending_changed_;
  const bool fresh = tile.rect.width != texture_width_ || tile.rect.height != texture_height_;
  if (fresh) {
    if (has_texture_) gl.glDeleteTextures(1, &texture_id_);
    gl.glGenTextures(1, &texture_id_);
    has_texture_ = true;
    texture_width_ = tile.rect.width;
    texture_height_ = tile.rect.height;
  }
  // A fresh texture has no content to patch, and without row length support a rectangle cannot be
  // read out of a wider tile. Both cases send the whole tile, and the observer is told so.
  if (fresh || !reads_rows(context)) uploaded.set_whole();
  gl.glActiveTexture(GL_TEXTURE0);
  gl.glBindTexture(GL_TEXTURE_2D, texture_id_);
  {
    const packed_unpack_state packed(context, gl, uploaded.whole() ? 0 : tile.rect.width);
    if (uploaded.whole()) {
      gl.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, tile.rect.width, tile.rect.height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                      tile.pixels);
    } else {
      // The row length is the full tile width, so OpenGL steps over the pixels beside the
      // rectangle. With a stride of 256, a rectangle at x 10, y 2 starts at byte 2 * 256 + 10 * 4
      // = 552.
      for (const vexa_abi::Rect& r : uploaded.rects())
        gl.glTexSubImage2D(GL_TEXTURE_2D, 0, r.x, r.y, r.width, r.height, GL_RGBA, GL_UNSIGNED_BYTE,
                           tile.pixels + static_cast<std::ptrdiff_t>(r.y) * tile.stride +
                               static_cast<std::ptrdiff_t>(r.x) * 4);
    }
  }
  // The parameters belong to the texture object, so they are set once per texture. The default
  // minifying filter expects mipmaps, which are never made here, and sampling would fail without
  // GL_LINEAR.
  if (!fresh) return uploaded;
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  return uploaded;
}

// The position in the list is the attribute index, so the order must match the geometry's
// attributes: position 0, texture coordinate 1. The null ends the list.
const char* const* QQuorSGVideoMaterialShader_RGB::attributeNames() const {
  static const char* const names[] = {"qt_VertexPosition", "qt_VertexTexCoord", nullptr};
  return names;
}

const char* QQuorSGVideoMaterialShader_RGB::vertexShader() const {
  return "uniform highp mat4 qt_Matrix;                      \n"
         "attribute highp vec4 qt_VertexPosition;            \n"
         "attribute highp vec2 qt_VertexTexCoord;            \n"
         "varying highp vec2 qt_TexCoord;                    \n"
         "void main() {                                      \n"
         "    qt_TexCoord = qt_VertexTexCoord;               \n"
         "    gl_Position = qt_Matrix * qt_VertexPosition;   \n"
         "}";
}

const char* QQuorSGVideoMaterialShader_RGB::fragmentShader() const {
  // Pixels are uploaded as RGBA although their bytes are in BGRA order, and .bgr swaps them back:
  // bytes 255, 0, 0 are read as red 1 and come out as blue 1. The fourth byte is ignored and the
  // output is opaque.
  return "uniform sampler2D rgbTexture;"
         "varying highp vec2 qt_TexCoord;"
         "void main(){"
         "    gl_FragColor =  vec4(texture2D(rgbTexture, qt_TexCoord).bgr, 1.0);"
         "}";
}

void QQuorSGVideoMaterialShader_RGB::initialize() {
  matrix_location_ = program()->uniformLocation("qt_Matrix");
  texture_location_ = program()->uniformLocation("rgbTexture");
}

void QQuorSGVideoMaterialShader_RGB::updateState(const RenderState& state, QSGMaterial* new_material,
                                                 QSGMaterial* /*old_material*/) {
  // Unit 0 must match the GL_TEXTURE0 that bind and upload make active.
  program()->setUniformValue(texture_location_, 0);
  QOpenGLContext* context = QOpenGLContext::currentContext();
  QOpenGLFunctions* gl = context != nullptr ? context->functions() : nullptr;
  // Without a context nothing is uploaded or bound; the quads keep what
  // they showed.
  if (gl != nullptr) static_cast<QQuorSGVideoMaterial_RGB*>(new_material)->bind(*gl);
  // The program keeps its uniforms between draws, so the matrix is sent only when it has changed.
  if (state.isMatrixDirty()) program()->setUniformValue(matrix_location_, state.combinedMatrix());
}
