#pragma once

#include <QDialog>
#include <QPixmap>
#include <QPointer>
#include <QRect>
#include <QStringList>
#include <optional>

#include "QtUtils/tr_recorder.h"
#include "base/net-buffers/netbuf.h"
#include "base/translation/translation_recorder.h"

class QAbstractItemModel;
class QAbstractItemView;
class QHeaderView;
class QLabel;
class QQuickItem;
class QTableWidget;
class QTextEdit;
class QWidget;

// The status window of one snapshot: the picture, the texts found in it
// matched to the recorded requests, the header values and the recorder's
// messages; saves them as a ZIP file of translation sources. GUI thread.

namespace qt_utils {

class TranslationStatus : public QDialog {
  Q_OBJECT

public:
  // The picture's name inside the ZIP file and in every position.
  static constexpr const char* k_image_file = "translation_sources_image.png";
  static constexpr const char* k_document_file = "translation_sources.xml";
  // Height of the band with the window title above a main window or dialog.
  static constexpr int k_title_band = 25;

  explicit TranslationStatus(TranslationRecorder* recorder);
  ~TranslationStatus() override;

  // The picture and the window it shows; title_band 0 or k_title_band.
  void set_picture(const QPixmap& picture, QObject* captured, int title_band);
  void set_temporary();
  // Collects the texts of an object tree, at their rectangles in the
  // picture where known. view is the item view whose model is walked;
  // where the rectangle of a text found on object itself when it has none
  // of its own.
  void qt_snapshot(QObject* object, QAbstractItemView* view, std::optional<QRect> where);
  // A text found in the snapshot: each recorded display text inside it
  // records its request; a text without any is not translatable.
  void add_text(const QString& text, std::optional<QRect> where);
  // Every recorded display text, without position.
  void add_all_recorded();
  // Generates the document, fills the tables and shows the window.
  void refresh();

  bool recorder_empty() const { return sources_.empty(); }
  const QPixmap& picture() const { return picture_; }
  const netbuf& document() const { return document_; }

public slots:
  void selectionChanged();
  void on_saveDump_clicked();
  void on_saveAll_clicked();
  void saveAll(const QString& folder);
  // Writes the ZIP file; a message box tells a failure. True when saved.
  bool saveData(const QString& file);

private:
  // The rectangle of a widget in the picture.
  std::optional<QRect> rect_of(QWidget* widget) const;
  std::optional<QRect> inside_picture(std::optional<QRect> where) const;
  void walk_widget(QWidget* widget, std::optional<QRect> where);
  void walk_header(QHeaderView* header, std::optional<QRect> where);
  void walk_model(QAbstractItemView* view, QAbstractItemModel* model, const QModelIndex& parent);
  void walk_quick_item(QQuickItem* item);
  void walk_custom(QObject* object);

  vexa::translation_recorder sources_;
  netbuf document_;
  QPixmap picture_;
  QWidget* overlay_ = nullptr;
  QPointer<QObject> captured_;
  QStringList not_translatable_;
  QPointer<TranslationRecorder> recorder_;
  int title_band_ = 0;
  TranslationRecorder::recorded_t recorded_;
  unsigned number_;

  QTableWidget* list_ = nullptr;
  QTableWidget* generic_ = nullptr;
  QTextEdit* status_ = nullptr;
  QLabel* image_ = nullptr;
};

}  // namespace qt_utils
