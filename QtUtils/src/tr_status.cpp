/*
 * Shows which recorded texts appear in a snapshot, beside its picture, and saves both as a ZIP
 * file. The constructor copies the recorder's state, and set_picture() must follow before any
 * walk. qt_snapshot() then goes through widgets, item models and Quick items and hands every text
 * it finds to add_text(), which matches it against the records. refresh() comes last: it turns the
 * matches into document_, fills the tables and shows the window. Saving writes document_ as
 * refresh() left it.
 */
#include "QtUtils/tr_status.h"

#include <QAbstractButton>
#include <QAbstractItemModel>
#include <QAbstractItemView>
#include <QAction>
#include <QBuffer>
#include <QDockWidget>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMetaMethod>
#include <QPushButton>
#include <QQuickItem>
#include <QQuickView>
#include <QQuickWindow>
#include <QScrollArea>
#include <QSettings>
#include <QSplitter>
#include <QStandardPaths>
#include <QStatusBar>
#include <QTabBar>
#include <QTableView>
#include <QTableWidget>
#include <QTextEdit>
#include <QToolBar>
#include <QTreeView>
#include <QVBoxLayout>
#include <atomic>
#include <minizip/zip.h>
#include <string>
#include <vector>

#include "QtUtils/utf8.h"
#include "base/files/fs.h"
#include "base/log/errlog.h"

namespace qt_utils {

namespace {

// Both roles sit on the first cell of a list row: the box in picture pixels and the style of the
// overlay. refresh() writes them and selectionChanged() reads them.
constexpr int k_rect_role = Qt::UserRole;
constexpr int k_style_role = Qt::UserRole + 1;

// Gives each window its own number from 1 up, so that saving all windows into one folder makes
// different file names.
std::atomic<unsigned> g_status_windows{0};

const vexa::errlog g_log("translation");

std::string described(const QObject* object) {
  return std::string(object->metaObject()->className()) + "(" + toUtf8(object->objectName()) + ")";
}

QString form_text(const char* text) { return QCoreApplication::translate("QtUtilsTrStatus", text); }

// QSettings can be neither copied nor moved, so the object must be built right in the return
// statement; a named local would not compile.
QSettings stored_path() { return QSettings(QStringLiteral("Quor Online"), QStringLiteral("Quor Translations")); }

QString desktop_folder() { return QStandardPaths::writableLocation(QStandardPaths::DesktopLocation); }

// One ZIP entry, without date, comment or extra fields.
bool add_entry(zipFile zip, const char* name, const QByteArray& data, bool deflate) {
  // Zeroed, so the entry carries no date or attributes.
  zip_fileinfo info{};
  // Method 0 stores the data as it is; the PNG uses this because it is compressed already.
  if (zipOpenNewFileInZip(zip, name, &info, nullptr, 0, nullptr, 0, nullptr, deflate ? Z_DEFLATED : 0,
                          deflate ? Z_DEFAULT_COMPRESSION : 0) != ZIP_OK) {
    return false;
  }
  // Empty data skips the write, and the entry still exists with length zero.
  const bool written = data.isEmpty() ||
                       zipWriteInFileInZip(zip, data.constData(), static_cast<unsigned>(data.size())) == ZIP_OK;
  // The close comes first in the condition so that it runs after a failed write too, and the
  // archive is left with no open entry.
  return zipCloseFileInZip(zip) == ZIP_OK && written;
}

bool write_zip(const std::string& path, const QByteArray& document, const QByteArray* png) {
  // Replaces a file that already exists under this path.
  zipFile zip = zipOpen(path.c_str(), APPEND_STATUS_CREATE);
  if (!zip) return false;
  bool ok = add_entry(zip, TranslationStatus::k_document_file, document, true);
  if (ok && png) ok = add_entry(zip, TranslationStatus::k_image_file, *png, false);
  // zipClose() stands first so that the handle is released even when an entry failed.
  return zipClose(zip, nullptr) == ZIP_OK && ok;
}

// The table has no parent yet; the layout it is added to gives it one, and with that an owner.
QTableWidget* table(const char* name, const QStringList& columns) {
  auto* widget = new QTableWidget(0, columns.size());
  widget->setObjectName(QLatin1String(name));
  widget->setHorizontalHeaderLabels(columns);
  widget->setEditTriggers(QAbstractItemView::NoEditTriggers);
  return widget;
}

}  // namespace

TranslationStatus::TranslationStatus(TranslationRecorder* recorder)
    : sources_(true), recorder_(recorder), number_(++g_status_windows) {
  sources_.head = recorder->header();
  sources_.contexts = recorder->contexts();
  // Taken before the labels below are translated: with the recorder installed those calls add
  // records too, and this window's own labels stay out of its copy.
  recorded_ = recorder->recorded();

  // Closing frees the window, and saveData() relies on this after a successful save.
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowFlags(windowFlags() | Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint);
  setWindowTitle(form_text("Translation status"));
  resize(840, 529);

  list_ = table("trList", {form_text("CString"), form_text("Status"), form_text("Output"), form_text("Context"),
                           form_text("For translator"), form_text("Comment"), form_text("Alias")});
  list_->setSelectionBehavior(QAbstractItemView::SelectRows);
  generic_ = table("trGeneric", {form_text("Name"), form_text("Value")});
  auto* tables = new QWidget;
  auto* tables_layout = new QVBoxLayout(tables);
  tables_layout->setContentsMargins(0, 0, 0, 0);
  tables_layout->addWidget(list_);
  tables_layout->addWidget(generic_);

  image_ = new QLabel;
  image_->setObjectName(QStringLiteral("image"));
  // The overlay is a child of this label and is placed in picture pixels. The scroll area
  // stretches the label beyond a small picture, so without the top-left alignment the boxes would
  // miss their texts.
  image_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  overlay_ = new QWidget(image_);
  overlay_->hide();
  auto* scroll = new QScrollArea;
  scroll->setObjectName(QStringLiteral("scrollArea"));
  scroll->setWidgetResizable(true);
  scroll->setWidget(image_);

  auto* splitter = new QSplitter(Qt::Horizontal);
  splitter->setObjectName(QStringLiteral("splitter"));
  splitter->addWidget(tables);
  splitter->addWidget(scroll);
  status_ = new QTextEdit;
  status_->setObjectName(QStringLiteral("status"));
  status_->setReadOnly(true);
  auto* splitter_2 = new QSplitter(Qt::Vertical);
  splitter_2->setObjectName(QStringLiteral("splitter_2"));
  splitter_2->addWidget(splitter);
  splitter_2->addWidget(status_);

  auto* from_clipboard = new QPushButton(form_text("New From Clipboard"));
  from_clipboard->setObjectName(QStringLiteral("newTranslation"));
  auto* save_all = new QPushButton(form_text("Save &All"));
  save_all->setObjectName(QStringLiteral("saveAll"));
  auto* save = new QPushButton(form_text("&Save"));
  save->setObjectName(QStringLiteral("saveDump"));
  save->setDefault(true);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(from_clipboard);
  buttons->addStretch();
  buttons->addWidget(save_all);
  buttons->addWidget(save);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(splitter_2);
  layout->addLayout(buttons);

  connect(list_, &QTableWidget::itemSelectionChanged, this, &TranslationStatus::selectionChanged);
  connect(save, &QPushButton::clicked, this, &TranslationStatus::on_saveDump_clicked);
  connect(save_all, &QPushButton::clicked, this, &TranslationStatus::on_saveAll_clicked);
  // The recorder opens a new window for the clipboard texts; this one stays as it is.
  connect(from_clipboard, &QPushButton::clicked, recorder, &TranslationRecorder::createFromClipboard);
  // Every open window listens to this signal, so one click on Save All in any of them saves them
  // all.
  connect(recorder, &TranslationRecorder::save, this, &TranslationStatus::saveAll);
}

TranslationStatus::~TranslationStatus() = default;

// Call it before the walk: rect_of() needs the captured window and the band, and inside_picture()
// needs the picture.
void TranslationStatus::set_picture(const QPixmap& picture, QObject* captured, int title_band) {
  picture_ = picture;
  captured_ = captured;
  title_band_ = title_band;
}

void TranslationStatus::set_temporary() { sources_.head.temporary = true; }

// Gives a widget's box in picture pixels. A widget at 10,20 in a window with a band 30 high gets
// 10,50. There is no box when the captured object is not a widget or is gone.
std::optional<QRect> TranslationStatus::rect_of(QWidget* widget) const {
  auto* window = qobject_cast<QWidget*>(captured_.data());
  if (!widget || !window) return std::nullopt;
  // mapTo() requires an ancestor, so a widget outside the captured window is placed by the
  // difference of the screen positions.
  const QPoint at = widget == window || window->isAncestorOf(widget)
                        ? widget->mapTo(window, QPoint(0, 0))
                        : widget->mapToGlobal(QPoint(0, 0)) - window->mapToGlobal(QPoint(0, 0));
  return QRect(at + QPoint(0, title_band_), widget->size());
}

// The box must lie wholly inside the picture. A box that sticks out is dropped, and its text is
// then recorded without an image.
std::optional<QRect> TranslationStatus::inside_picture(std::optional<QRect> where) const {
  if (!where || picture_.isNull() || !picture_.rect().contains(*where)) return std::nullopt;
  return where;
}

// Finds the calls behind a shown text. One text can hold several recorded ones, for instance when
// the program joins them, so the loop doesn't stop at the first match.
void TranslationStatus::add_text(const QString& text, std::optional<QRect> where) {
  if (text.isEmpty()) return;
  const std::optional<QRect> at = inside_picture(where);
  vexa::translation_recorder::imagepos image;
  if (at) image = {k_image_file, at->x(), at->y(), at->width(), at->height()};
  bool found = false;
  for (auto entry = recorded_.cbegin(); entry != recorded_.cend(); ++entry) {
    const QString& display = entry.key();
    // The record is searched inside the text because a note or other words may surround it: "Open
    // _1_ (7) (_1_=a.txt)" contains "Open _1_ (7)". The closing bracket of the number keeps "Open
    // (1)" from matching "Open (12)". Records without a bracket are skipped, since such a short
    // text could turn up inside unrelated ones.
    if (!display.contains(QLatin1Char('(')) || !text.contains(display)) continue;
    found = true;
    const translation_call& call = entry.value();
    sources_.record(call.source, at ? &image : nullptr, call.context.empty() ? nullptr : call.context.c_str(),
                    call.disambiguation.empty() ? nullptr : call.disambiguation.c_str(),
                    g_translations_default_output);
  }
  if (!found) not_translatable_ << text;
}

void TranslationStatus::add_all_recorded() {
  // A numbered record contains itself, so it is found again here, without a place in the picture.
  for (auto entry = recorded_.cbegin(); entry != recorded_.cend(); ++entry) add_text(entry.key(), std::nullopt);
}

// Sorts an object by kind and goes down to its children. view matters only when object is an item
// model, which needs a view to know where its cells are.
void TranslationStatus::qt_snapshot(QObject* object, QAbstractItemView* view, std::optional<QRect> where) {
  if (!object) return;
  // Quick items are nested through childItems(), not through QObject children, so they leave here
  // and skip the loop at the end.
  if (auto* item = qobject_cast<QQuickItem*>(object)) {
    walk_quick_item(item);
    return;
  }
  if (auto* widget = qobject_cast<QWidget*>(object)) {
    // Ends the walk for the whole subtree: nothing below a hidden widget is looked at.
    if (!widget->isVisible()) return;
    walk_widget(widget, where);
  } else if (auto* window = qobject_cast<QQuickWindow*>(object)) {
    if (!window->isVisible()) return;
    add_text(window->title(), QRect(0, 0, window->width(), window->height()));
    auto* quick_view = qobject_cast<QQuickView*>(window);
    // rootObject() is null until a scene is loaded; walk_quick_item() accepts that.
    walk_quick_item(quick_view ? quick_view->rootObject() : window->contentItem());
    return;
  } else if (view) {
    if (auto* model = qobject_cast<QAbstractItemModel*>(object)) walk_model(view, model, QModelIndex());
  }
  walk_custom(object);
  // Children that are not widgets come along as well, which gives them their chance in
  // walk_custom().
  for (QObject* child : object->children()) qt_snapshot(child, nullptr, std::nullopt);
}

// A given box takes precedence over the measured one and then serves all texts of the widget.
void TranslationStatus::walk_widget(QWidget* widget, std::optional<QRect> where) {
  const std::optional<QRect> at = where ? where : rect_of(widget);
  if (qobject_cast<QMainWindow*>(widget) || qobject_cast<QDialog*>(widget)) {
    // Points at the band that with_title_band() paints across the top of the picture.
    add_text(widget->windowTitle(), QRect(0, 0, picture_.width(), k_title_band));
  }
  add_text(widget->toolTip(), at);
  add_text(widget->whatsThis(), at);
  add_text(widget->statusTip(), at);

  auto* menu = qobject_cast<QMenu*>(widget);
  auto* menu_bar = qobject_cast<QMenuBar*>(widget);
  for (QAction* action : widget->actions()) {
    // A tool bar's widgets are walked among its children.
    if (auto* bar = qobject_cast<QToolBar*>(widget); bar && bar->widgetForAction(action)) continue;
    // Starts over from the widget's box for each action; only menus and menu bars can tell the
    // place of a single action.
    std::optional<QRect> place = at;
    if ((menu || menu_bar) && at) {
      // actionGeometry() counts from the menu's own corner: an action at 0,24 in a menu at 5,40
      // lands at 5,64.
      place = (menu ? menu->actionGeometry(action) : menu_bar->actionGeometry(action)).translated(at->topLeft());
    }
    add_text(action->text(), place);
    add_text(action->toolTip(), place);
    add_text(action->statusTip(), place);
    add_text(action->whatsThis(), place);
    // The portable form has the same key names in every language.
    add_text(action->shortcut().toString(QKeySequence::PortableText), place);
  }

  if (auto* bar = qobject_cast<QStatusBar*>(widget)) add_text(bar->currentMessage(), at);
  if (auto* label = qobject_cast<QLabel*>(widget)) add_text(label->text(), at);
  if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
    add_text(edit->text(), at);
    add_text(edit->placeholderText(), at);
  }
  if (auto* button = qobject_cast<QAbstractButton*>(widget)) add_text(button->text(), at);
  if (auto* box = qobject_cast<QGroupBox*>(widget)) {
    // Marks only the top 20 pixels, where the title is, and not the whole box with its contents.
    add_text(box->title(), at ? std::optional<QRect>(QRect(at->x(), at->y(), at->width(), 20)) : std::nullopt);
  }
  if (auto* dock = qobject_cast<QDockWidget*>(widget); dock && !dock->widget()) add_text(dock->windowTitle(), at);
  if (auto* tabs = qobject_cast<QTabBar*>(widget)) {
    // All tabs share the box of the whole bar.
    for (int i = 0; i < tabs->count(); ++i) add_text(tabs->tabText(i), at);
  }
  if (auto* text = qobject_cast<QTextEdit*>(widget)) add_text(text->toPlainText(), at);
  // Must be tested before the item views: a header is one itself and would otherwise be walked as
  // a table of cells.
  if (auto* header = qobject_cast<QHeaderView*>(widget)) {
    walk_header(header, at);
  } else if (auto* view = qobject_cast<QAbstractItemView*>(widget)) {
    if (auto* table_view = qobject_cast<QTableView*>(view)) {
      // Called directly because a hidden header would be passed over among the children, while its
      // texts still count.
      walk_header(table_view->horizontalHeader(), rect_of(table_view->horizontalHeader()));
      walk_header(table_view->verticalHeader(), rect_of(table_view->verticalHeader()));
    } else if (auto* tree = qobject_cast<QTreeView*>(view)) {
      walk_header(tree->header(), rect_of(tree->header()));
    }
    // Starts at the invisible root, so the whole model is read, even where the view shows only a
    // branch.
    if (view->model()) walk_model(view, view->model(), QModelIndex());
  }
}

void TranslationStatus::walk_header(QHeaderView* header, std::optional<QRect> where) {
  QAbstractItemModel* model = header ? header->model() : nullptr;
  if (!model) return;
  // Reads both directions of the model whichever header was passed in, and gives each text the box
  // of that header.
  for (const Qt::Orientation orientation : {Qt::Horizontal, Qt::Vertical}) {
    const int sections = orientation == Qt::Horizontal ? model->columnCount() : model->rowCount();
    for (int section = 0; section < sections; ++section) {
      for (const int role : {Qt::DisplayRole, Qt::ToolTipRole, Qt::StatusTipRole, Qt::WhatsThisRole}) {
        add_text(model->headerData(section, orientation, role).toString(), where);
      }
    }
  }
}

// Reads every cell, then the cells below it, so collapsed branches are covered too.
void TranslationStatus::walk_model(QAbstractItemView* view, QAbstractItemModel* model, const QModelIndex& parent) {
  const std::optional<QRect> viewport = rect_of(view->viewport());
  for (int row = 0; row < model->rowCount(parent); ++row) {
    for (int column = 0; column < model->columnCount(parent); ++column) {
      const QModelIndex index = model->index(row, column, parent);
      const QRect visual = view->visualRect(index);
      std::optional<QRect> at;
      // Only a cell wholly inside the viewport gets a box. For one scrolled away or hidden the
      // text is added without a place.
      if (viewport && view->viewport()->rect().contains(visual)) at = visual.translated(viewport->topLeft());
      for (const int role : {Qt::DisplayRole, Qt::ToolTipRole, Qt::StatusTipRole, Qt::WhatsThisRole}) {
        add_text(model->data(index, role).toString(), at);
      }
      if (model->hasChildren(index)) walk_model(view, model, index);
    }
  }
}

void TranslationStatus::walk_quick_item(QQuickItem* item) {
  if (!item) return;
  std::optional<QRect> at;
  // Unlike a widget, an invisible item is still read, as are its children; it just has no box.
  if (item->isVisible()) {
    qreal x = item->x();
    qreal y = item->y();
    // Adds the offsets up to the root: an item at 5,5 in a parent at 10,20 gives 15,25 before the
    // band. Scaling and rotation don't enter into it.
    for (QQuickItem* parent = item->parentItem(); parent; parent = parent->parentItem()) {
      x += parent->x();
      y += parent->y();
    }
    at = QRect(static_cast<int>(x), static_cast<int>(y) + title_band_, static_cast<int>(item->width()),
               static_cast<int>(item->height()));
  }
  const QVariant text = item->property("text");
  const QVariant placeholder = item->property("placeholderText");
  // isValid() tells whether the property exists, not whether it is filled, so an item with an
  // empty text doesn't go on to the placeholder.
  if (text.isValid()) {
    add_text(text.toString(), at);
  } else if (placeholder.isValid()) {
    add_text(placeholder.toString(), at);
  } else if (auto* content = item->property("contentItem").value<QQuickItem*>()) {
    g_log.log("Extracting content item " + described(content) + " from " + described(item));
    walk_quick_item(content);
  }
  for (QQuickItem* child : item->childItems()) walk_quick_item(child);
}

// Lets an object hand over texts that the walk can't reach. It takes part by having an invokable
// method with exactly one of these signatures; no base class is needed.
void TranslationStatus::walk_custom(QObject* object) {
  const QMetaObject* meta = object->metaObject();
  const int texts = meta->indexOfMethod("customTranslate(QStringList*)");
  if (texts >= 0) {
    QStringList list;
    // A direct call fills the local list before invoke() returns; a queued one would write to it
    // after it is gone.
    if (meta->method(texts).invoke(object, Qt::DirectConnection, Q_ARG(QStringList*, &list))) {
      for (const QString& text : list) add_text(text, std::nullopt);
    }
  }
  const int images = meta->indexOfMethod("customTranslateWidgetImage(void*)");
  if (images >= 0) {
    QMap<QString, QWidget*> widgets;
    // The map travels as void*, so the type is not checked: the method must cast it back to
    // exactly QMap<QString, QWidget*>*.
    if (meta->method(images).invoke(object, Qt::DirectConnection, Q_ARG(void*, &widgets))) {
      for (auto entry = widgets.cbegin(); entry != widgets.cend(); ++entry) {
        // A null widget means that the text has no place.
        add_text(entry.key(), entry.value() ? rect_of(entry.value()) : std::nullopt);
      }
    }
  }
}

void TranslationStatus::refresh() {
  std::vector<std::string> messages;
  std::vector<vexa::translation_recorder::source> sources;
  // Emptied first, so that another refresh() starts from a blank document.
  document_.clear();
  sources_.finish(document_, &messages, &sources);

  QStringList lines;
  for (const std::string& message : messages) lines << fromUtf8(message);
  status_->setPlainText(lines.join(QLatin1Char('\n')));

  // Matched sources come first, then the texts that matched no record.
  list_->setRowCount(static_cast<int>(sources.size()) + not_translatable_.size());
  int row = 0;
  for (const auto& source : sources) {
    const bool pictured = !source.image.file.empty();
    const QString cells[] = {fromUtf8(source.cstring),        pictured ? QStringLiteral("Ok") : QStringLiteral("No image"),
                             fromUtf8(source.output),         fromUtf8(source.context),
                             fromUtf8(source.for_translator), fromUtf8(source.comment),
                             fromUtf8(source.alias)};
    for (int column = 0; column < 7; ++column) list_->setItem(row, column, new QTableWidgetItem(cells[column]));
    // Without a box of its own a row marks the whole picture, in red instead of green.
    const QRect rect = pictured ? QRect(source.image.x, source.image.y, source.image.w, source.image.h)
                                : picture_.rect();
    list_->item(row, 0)->setData(k_rect_role, rect);
    list_->item(row, 0)->setData(k_style_role, pictured ? QStringLiteral("background: rgb(0,255,0,64);")
                                                        : QStringLiteral("background: rgb(255,0,0,64);"));
    ++row;
  }
  for (const QString& text : not_translatable_) {
    // These rows get no box or style, so selecting one shows no overlay.
    list_->setItem(row, 0, new QTableWidgetItem(text));
    list_->setItem(row, 1, new QTableWidgetItem(QStringLiteral("Not translatable")));
    ++row;
  }

  const auto& head = sources_.head;
  const std::pair<const char*, std::string> header[] = {
      {"module_name", head.module_name}, {"program_name", head.program_name},
      {"plugin_name", head.plugin_name}, {"version", head.version},
      {"platform", head.platform},       {"translation_version", head.translation_version},
  };
  // The two sixes must follow the number of entries in header above.
  generic_->setRowCount(6);
  for (int i = 0; i < 6; ++i) {
    generic_->setItem(i, 0, new QTableWidgetItem(QLatin1String(header[i].first)));
    generic_->setItem(i, 1, new QTableWidgetItem(fromUtf8(header[i].second)));
  }
  image_->setPixmap(picture_);
  show();
}

void TranslationStatus::selectionChanged() {
  // Hidden before the checks, so that each early return leaves no old box on the picture.
  overlay_->hide();
  // Rows are selected whole; their first cell carries the box.
  const QModelIndexList rows = list_->selectionModel()->selectedRows();
  if (rows.isEmpty()) return;
  const QTableWidgetItem* first = list_->item(rows.first().row(), 0);
  if (!first) return;
  const QRect rect = first->data(k_rect_role).toRect();
  const QString style = first->data(k_style_role).toString();
  if (!first->data(k_rect_role).isValid() || style.isEmpty()) return;
  overlay_->setGeometry(rect);
  overlay_->setStyleSheet(style);
  overlay_->raise();
  overlay_->show();
}

void TranslationStatus::on_saveDump_clicked() {
  // With no matched source there is nothing to save, and the window goes away without asking.
  if (sources_.empty()) {
    deleteLater();
    return;
  }
  QSettings settings = stored_path();
  QString path = settings.value(QStringLiteral("translations")).toString();
  if (path.isEmpty()) path = desktop_folder() + QStringLiteral("/translation_sources.zip");
  const QString chosen = QFileDialog::getSaveFileName(this, QStringLiteral("Save translation sources"), path,
                                                      QStringLiteral("ZIP files (*.zip)"));
  if (chosen.isEmpty()) return;
  // Stored before the file is written, so the next save proposes this path even if the writing
  // fails.
  settings.setValue(QStringLiteral("translations"), chosen);
  saveData(chosen);
}

void TranslationStatus::on_saveAll_clicked() {
  if (!recorder_) return;
  const QString stored = stored_path().value(QStringLiteral("translations")).toString();
  // Uses only the folder of the stored path: "/home/a/x.zip" gives "/home/a". The signal comes
  // back to this window through saveAll().
  emit recorder_->save(stored.isEmpty() ? desktop_folder() : QFileInfo(stored).absolutePath());
}

void TranslationStatus::saveAll(const QString& folder) {
  if (sources_.empty()) {
    deleteLater();
    return;
  }
  // Window 3 writes translation_src_3.zip.
  saveData(folder + QStringLiteral("/translation_src_") + QString::number(number_) + QStringLiteral(".zip"));
}

bool TranslationStatus::saveData(const QString& file) {
  std::string path = toUtf8(file);
  vexa::fix_separators(path);
  QByteArray png;
  if (!picture_.isNull()) {
    QBuffer buffer(&png);
    // The picture is encoded before the ZIP file is opened, so a failure here leaves an existing
    // file as it was.
    if (!buffer.open(QIODevice::WriteOnly) || !picture_.save(&buffer, "PNG")) {
      QMessageBox::critical(this, QStringLiteral("Save translation sources error"),
                            QStringLiteral("Error generating PNG image"));
      return false;
    }
  }
  const std::string document = document_.to_string();
  // An entry for the picture is written only if there is one.
  if (!write_zip(path, QByteArray(document.data(), static_cast<int>(document.size())),
                 picture_.isNull() ? nullptr : &png)) {
    QMessageBox::critical(this, QStringLiteral("Save translation sources error"),
                          QStringLiteral("Error saving ZIP file"));
    return false;
  }
  // Reached only after success; after an error the window stays open, so the user can try another
  // path. The deletion that follows closing waits for the event loop, so the return below still
  // runs on a live object.
  close();
  return true;
}

}  // namespace qt_utils
