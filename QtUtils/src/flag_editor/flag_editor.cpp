/*
 * Shows the program's flags in a dialog, lets the user switch them and writes the changes to flag
 * storage. manage_vexa_flag() opens the dialog or raises the one already open. TableModel copies
 * the flags from the resolver into entries_ and flattens them into rows, SortFilter narrows these
 * by tag and search text, and FlagDelegate draws the boxes and turns clicks into setData() calls.
 * Edits stay in the model's entries until Flags::accept() passes the changed ones to the storage.
 * The open dialog, the storage with its maker and the report opener are process-wide state.
 */
#include "QtUtils/flag_editor/flag_editor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "QtUtils/persistent_state.h"
#include "QtUtils/qt_functions.h"
#include "QtUtils/tr_engine_translator.h"
#include "base/config/runtime_folder.h"
#include "base/core/exception.h"
#include "base/core/xstd.h"
#include "base/system/process.h"
#include "flags/elevated_storage.h"

namespace {

Flags* g_open_dialog = nullptr;

qt_utils::flag_storage_maker& storage_maker() {
  static qt_utils::flag_storage_maker maker = [] { return flag::create_elevate(); };
  return maker;
}

// Outlives every dialog: a failed save keeps its entries for the next one.
std::unique_ptr<flag::item_storage_ex_api>& kept_storage() {
  static std::unique_ptr<flag::item_storage_ex_api> storage;
  return storage;
}

void open_with_default_application(const std::string& path) { vexa::generic_open_ex(path); }

qt_utils::report_opener& opener() {
  static qt_utils::report_opener open = &open_with_default_application;
  return open;
}

QString tr_flags(const char* text) { return QCoreApplication::translate("Flags", text); }

// Writes content to a new file of mode 0600 beside the others of the private
// run-time folder, by temporary name and rename, so no one else can read a
// report even while it is being written. Gives the file's path.
std::string write_private_report(const std::string& name, const std::string& content) {
  const std::string folder = vexa::private_runtime_folder("flags report");
  const std::string path = folder + "/" + name;
  const std::string temporary = path + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw vexa::exception("flags report: cannot create " + temporary);
  // The mode given to open() counts only for a newly created file and is cut by the umask, so it
  // is set again for a file that was already there.
  bool written = ::fchmod(fd, 0600) == 0;
  // write() may take fewer bytes than asked: with 10 bytes and a first write of 4, done becomes 4
  // and the next call sends the remaining 6. An interrupted call is repeated, while a result of 0
  // ends the loop as a failure instead of spinning. Empty content skips the loop and gives an
  // empty file.
  for (size_t done = 0; written && done < content.size();) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) done += static_cast<size_t>(n);
  }
  // close() stands first in the expression so that the descriptor is released even after a failed
  // write; its own error counts as a failure too.
  written = (::close(fd) == 0) && written;
  // rename() replaces an older report of the same name in one step; on failure the temporary file
  // is removed before the throw.
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    throw vexa::exception("flags report: cannot write " + path);
  }
  return path;
}

// A report of the flags: a click writes it and opens it.
class label_link : public QLabel {
public:
  // content is called at click time, not here, so the report reflects the edits made in the dialog
  // up to then.
  label_link(const std::string& file, std::function<std::string()> content, QWidget* parent)
      : QLabel(QString::fromStdString(file), parent), file_(file), content_(std::move(content)) {
    setObjectName(QString::fromStdString(file));
    setCursor(Qt::PointingHandCursor);
  }

protected:
  void mouseReleaseEvent(QMouseEvent* event) override {
    QLabel::mouseReleaseEvent(event);
    // A report that cannot be written or opened is not worth a message: the
    // flags themselves are all on screen.
    try {
      opener()(write_private_report(file_, content_()));
    } catch (const std::exception&) {
    }
  }

private:
  std::string file_;
  std::function<std::string()> content_;
};

// A tag of the flags (or "all"): a click shows only that tag's flags.
class tag_label : public QLabel {
public:
  tag_label(const QString& text, Flags* dialog) : QLabel(text, dialog), dialog_(dialog) {
    setObjectName("tag:" + text);
    setCursor(Qt::PointingHandCursor);
  }

protected:
  void mouseReleaseEvent(QMouseEvent* event) override {
    QLabel::mouseReleaseEvent(event);
    dialog_->select_tag(this);
  }

private:
  Flags* dialog_;
};

// Only text is folded to lower case, so the second argument must already be lower case or it can
// miss.
bool contains(const std::string& text, const std::string& lower_case_part) {
  return xstd::lc(text).find(lower_case_part) != std::string::npos;
}

}  // namespace

namespace qt_utils {

void manage_vexa_flag(bool quit_after_save) {
  vexa_flag_init_system();
  if (!vexa_flag_init_api) return;
  manage_vexa_flag(quit_after_save, vexa_flag_init_api);
}

// While a dialog is open, both arguments are ignored and the existing one comes to the front with
// the mode it was created with.
void manage_vexa_flag(bool quit_after_save, flag::init_item_api_v1* resolver) {
  if (Flags* open = Flags::open_dialog()) {
    open->raise();
    open->activateWindow();
    return;
  }
  if (!resolver) return;
  showModalDeleteOnClose(new Flags(quit_after_save, *resolver));
}

// Dropping the kept storage makes the next save build one with the new maker; entries kept from a
// failed save go with it.
void set_flag_storage_maker(flag_storage_maker maker) {
  storage_maker() = std::move(maker);
  kept_storage().reset();
}

void set_report_opener(report_opener open) {
  opener() = open ? std::move(open) : report_opener(&open_with_default_application);
}

}  // namespace qt_utils

// A null or empty tag becomes "resolved", the text that resolved_report() looks for. Value and
// default state are copied from the record, and set() changes the copies alone.
TableModel::setting_item::setting_item(flag::item_api* record, std::string description)
    : record_(record),
      tag_(record->tag() && *record->tag() ? record->tag() : "resolved"),
      description_(std::move(description)),
      value_(record->enabled()),
      at_default_(record->is_default()) {}

// changed_ is not a comparison with the record: switching a flag on and off again still marks it,
// and accept() will hand it to the storage.
void TableModel::setting_item::set(bool reset, bool value) {
  changed_ = true;
  at_default_ = reset;
  value_ = value;
}

// The order of the three passes matters: the first creates the entries, the other two add uses and
// modules to entries they find by description and drop what matches none. Of two records with the
// same description, try_emplace keeps the first. build_rows() comes last because it reads the
// finished entries.
TableModel::TableModel(flag::init_item_api_v1& resolver, QObject* parent) : QAbstractTableModel(parent) {
  using entry_map = std::map<std::string, setting_item>;
  resolver.for_each_item(&entries_, [](void* context, const char* description, flag::item_api* record) {
    static_cast<entry_map*>(context)->try_emplace(description, record, description);
  });
  resolver.for_each_module_use(
      &entries_, [](void* context, const char* description, const char* path, const char* kind, flag::item_api*) {
        auto& entries = *static_cast<entry_map*>(context);
        auto found = entries.find(description);
        if (found != entries.end()) found->second.uses().emplace_back(path, kind);
      });
  resolver.for_each_module_item(
      &entries_, [](void* context, const char* description, const char* module, flag::item_api* record) {
        auto& entries = *static_cast<entry_map*>(context);
        auto found = entries.find(description);
        if (found == entries.end()) return;
        found->second.modules()[module] = {record->enabled(), record->in_binary() > 0, record->in_script()};
      });
  build_rows();
}

// Rows follow the order of entries_, each flag row directly followed by its module and use rows.
// They store pointers to map nodes, which std::map keeps in place, so no entry may be erased while
// rows_ refers to it.
void TableModel::build_rows() {
  for (auto& [description, entry] : entries_) {
    tags_.insert(entry.tag_text());
    rows_.push_back({&entry, QString::fromStdString(description), flag_row});
    for (const auto& [module, state] : entry.modules()) {
      // The main program declares every flag it knows; only its real uses
      // are worth a row.
      if (module == "exe" && !state.in_binary && !state.in_script) continue;
      std::string text = module;
      if (state.in_binary) text += " + binary";
      if (state.in_script) text += " + script";
      // Marks a module whose own state differs from the flag's: "core", used in the binary, then
      // reads "core + binary + flag enabled issue". The text is fixed here and does not follow
      // later edits.
      if (state.enabled != entry.enabled()) text += " + flag enabled issue";
      rows_.push_back({&entry, QString::fromStdString(text), module_row});
    }
    for (const auto& [path, kind] : entry.uses())
      rows_.push_back({&entry, QString::fromStdString(kind + ": " + path), use_row});
  }
}

int TableModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int TableModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 3; }

// Column 0 is the flag's value, column 1 the text and column 2 whether the flag is at its default.
// UserRole gives the entry's address for any column, which SortFilter casts back to setting_item.
QVariant TableModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const row& shown = rows_[static_cast<size_t>(index.row())];
  switch (role) {
    case Qt::DisplayRole:
      return index.column() == 1 ? QVariant(shown.text) : QVariant();
    case Qt::TextAlignmentRole:
      return static_cast<int>(Qt::AlignLeft | Qt::AlignVCenter);
    case Qt::CheckStateRole:
      if (shown.kind != flag_row || index.column() == 1) return {};
      return (index.column() == 0 ? shown.entry->enabled() : shown.entry->is_default()) ? Qt::Checked : Qt::Unchecked;
    case Qt::UserRole:
      return QVariant::fromValue(static_cast<void*>(shown.entry));
    default:
      return {};
  }
}

bool TableModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (role != Qt::CheckStateRole || !index.isValid() || index.row() >= rowCount()) return false;
  const row& shown = rows_[static_cast<size_t>(index.row())];
  if (shown.kind != flag_row) return false;
  setting_item& entry = *shown.entry;
  const bool checked = value.toInt() == Qt::Checked;
  // Ticking column 2 also moves the value to the default: a flag that is on with a default of off
  // becomes off. Unticking keeps the current value and merely unlocks column 0.
  if (index.column() == 2) {
    const bool value_now = checked ? entry.record()->default_value() : entry.enabled();
    entry.set(checked, value_now);
  } else if (index.column() == 0) {
    if (entry.is_default()) return false;
    entry.set(false, checked);
  } else {
    return false;
  }
  // A change in column 2 can alter the value and the enabled state of its neighbours, so the whole
  // row is announced.
  emit dataChanged(this->index(index.row(), 0), this->index(index.row(), 2));
  return true;
}

// Module and use rows take the state of their flag, so they grey out with it, but they are not
// checkable. Column 2 stays enabled, as it is the way out of the default state.
Qt::ItemFlags TableModel::flags(const QModelIndex& index) const {
  if (!index.isValid() || index.row() >= rowCount()) return Qt::NoItemFlags;
  const row& shown = rows_[static_cast<size_t>(index.row())];
  Qt::ItemFlags result = Qt::NoItemFlags;
  if (shown.kind == flag_row && index.column() != 1) result |= Qt::ItemIsUserCheckable;
  if (index.column() == 2 || !shown.entry->is_default()) result |= Qt::ItemIsEnabled;
  return result;
}

// The entries come in map order, by description, and the stable sort keeps that order inside a
// tag. A line reads like "ON:tag:description", with "--" for a flag that is off.
std::string TableModel::effective_report() const {
  std::vector<const setting_item*> sorted;
  for (const auto& [description, entry] : entries_) sorted.push_back(&entry);
  std::stable_sort(sorted.begin(), sorted.end(), [](const setting_item* a, const setting_item* b) {
    return a->tag_text() < b->tag_text();
  });
  std::string text;
  for (const setting_item* entry : sorted)
    text += std::string(entry->enabled() ? "ON" : "--") + ":" + entry->tag_text() + ":" + entry->description() + "\n";
  return text;
}

std::string TableModel::resolved_report() const {
  std::string text;
  for (const auto& [description, entry] : entries_)
    if (entry.tag_text() == "resolved") text += "resolved:" + description + "\n";
  return text;
}

void SortFilter::set_search(const std::string& lower_case_text) {
  search_ = lower_case_text;
  invalidateFilter();
}

void SortFilter::set_tag(const std::string& tag) {
  tag_ = tag;
  invalidateFilter();
}

// Decides by the entry, not by the row's own text, so a flag and its module and use rows appear
// and vanish together. The tag must match exactly; the search may then hit the tag, the
// description, a module, a path or a use kind.
bool SortFilter::filterAcceptsRow(int source_row, const QModelIndex& source_parent) const {
  const QModelIndex index = sourceModel()->index(source_row, 0, source_parent);
  const auto* entry = static_cast<const TableModel::setting_item*>(index.data(Qt::UserRole).value<void*>());
  if (!entry) return false;
  if (!tag_.empty() && tag_ != entry->tag_text()) return false;
  if (search_.empty()) return true;
  if (contains(entry->tag_text(), search_) || contains(entry->description(), search_)) return true;
  for (const auto& [module, state] : entry->modules())
    if (contains(module, search_)) return true;
  for (const auto& [path, kind] : entry->uses())
    if (contains(path, search_) || contains(kind, search_)) return true;
  return false;
}

// Shared by paint() and editorEvent(), so the area that reacts to a click is the one where the box
// is drawn.
QRect FlagDelegate::check_box_rect(const QStyleOptionViewItem& option) {
  const QStyle* style = option.widget ? option.widget->style() : QApplication::style();
  QRect rect(0, 0, style->pixelMetric(QStyle::PM_IndicatorWidth, &option, option.widget),
             style->pixelMetric(QStyle::PM_IndicatorHeight, &option, option.widget));
  rect.moveCenter(option.rect.center());
  return rect;
}

void FlagDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  if (index.column() == 1) {
    QStyledItemDelegate::paint(painter, option, index);
    return;
  }
  const Qt::ItemFlags flags = index.flags();
  if (!(flags & Qt::ItemIsUserCheckable)) return;
  QStyleOptionButton box;
  box.rect = check_box_rect(option);
  box.state = index.data(Qt::CheckStateRole).toInt() == Qt::Checked ? QStyle::State_On : QStyle::State_Off;
  if (flags & Qt::ItemIsEnabled) box.state |= QStyle::State_Enabled;
  const QStyle* style = option.widget ? option.widget->style() : QApplication::style();
  style->drawControl(QStyle::CE_CheckBox, &box, painter, option.widget);
}

// model is the one set on the table, the SortFilter, which passes setData() on to TableModel. A
// left click anywhere on the name counts as one on the value box, while columns 0 and 2 react just
// on the box itself. The item flags are not tested here, so TableModel::setData() is what turns
// down module and use rows.
bool FlagDelegate::editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                                const QModelIndex& index) {
  if (event->type() == QEvent::MouseButtonRelease &&
      static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
    const auto toggled = [](const QModelIndex& cell) {
      return cell.data(Qt::CheckStateRole).toInt() == Qt::Checked ? Qt::Unchecked : Qt::Checked;
    };
    if (index.column() == 1) {
      // The model refuses the value of a flag at its default.
      const QModelIndex value = index.sibling(index.row(), 0);
      model->setData(value, toggled(value), Qt::CheckStateRole);
      return true;
    }
    if (check_box_rect(option).contains(static_cast<QMouseEvent*>(event)->pos())) {
      model->setData(index, toggled(index), Qt::CheckStateRole);
      return true;
    }
  }
  return QStyledItemDelegate::editorEvent(event, model, option, index);
}

Flags::Flags(bool quit_after_save, flag::init_item_api_v1& resolver)
    : buttons_(new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Close, this)),
      model_(new TableModel(resolver, this)),
      filter_(new SortFilter(this)),
      quit_after_save_(quit_after_save) {
  g_open_dialog = this;
  setObjectName("Flags");
  setAttribute(Qt::WA_DeleteOnClose);
  setStyleSheet(
      "\nQLabel {\n\tfont-size: 10pt;\n}\nQCheckBox {\n\tfont-size: 10pt;\n}\nQTableView {\n\tbackground: "
      "transparent;\n\tfont-size: 10pt;\n}\n\t\t\t");

  auto* left = new QVBoxLayout;
  left->addWidget(new label_link("flags_effective.txt", [this] { return model_->effective_report(); }, this));
  left->addWidget(new label_link("flags_resolved.txt", [this] { return model_->resolved_report(); }, this));
  left->addSpacing(12);
  for (const std::string& tag : model_->tags()) left->addWidget(new tag_label(QString::fromStdString(tag), this));
  auto* all = new tag_label("all", this);
  left->addWidget(all);
  left->addStretch();

  auto* right = new QVBoxLayout;
  auto* search = new QLineEdit(this);
  search->setObjectName("search");
  search->setPlaceholderText(tr_flags("search flags"));
  right->addWidget(search);
  filter_->setSourceModel(model_);
  auto* table = new QTableView(this);
  table->setObjectName("flags");
  table->setModel(filter_);
  table->setItemDelegate(new FlagDelegate(table));
  table->horizontalHeader()->hide();
  table->verticalHeader()->hide();
  table->setSelectionMode(QAbstractItemView::NoSelection);
  // The style's smallest section is wider than a check box column.
  table->horizontalHeader()->setMinimumSectionSize(0);
  table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Fixed);
  table->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
  table->horizontalHeader()->setSectionResizeMode(2, QHeaderView::Fixed);
  table->setColumnWidth(0, 30);
  table->setColumnWidth(2, 30);
  right->addWidget(table);

  auto* columns = new QHBoxLayout;
  columns->addLayout(left);
  columns->addLayout(right, 1);
  auto* whole = new QVBoxLayout(this);
  whole->addLayout(columns);
  whole->addWidget(buttons_);
  connect(buttons_, &QDialogButtonBox::accepted, this, &Flags::accept);
  connect(buttons_, &QDialogButtonBox::rejected, this, &Flags::reject);
  connect(search, &QLineEdit::textChanged, this,
          [this](const QString& text) { filter_->set_search(xstd::lc(text.toStdString())); });

  // The user comes to find a flag: typing searches at once.
  search->setFocus();
  select_tag(all);
  qt_utils::persistentState(this);
  qt_utils::TrEngineTranslator::get().translateUi(this, true);
}

Flags::~Flags() {
  if (g_open_dialog == this) g_open_dialog = nullptr;
}

Flags* Flags::open_dialog() { return g_open_dialog; }

// Underlines the label and takes its text as the filter; "all" maps to an empty tag, which
// SortFilter treats as no restriction. The first call comes from the constructor, when there is no
// earlier label to reset.
void Flags::select_tag(QLabel* label) {
  if (selected_tag_) {
    QFont font = selected_tag_->font();
    font.setUnderline(false);
    selected_tag_->setFont(font);
  }
  QFont font = label->font();
  font.setUnderline(true);
  label->setFont(font);
  selected_tag_ = label;
  const std::string tag = label->text().toStdString();
  filter_->set_tag(tag == "all" ? std::string() : tag);
}

void Flags::retranslateUi() {
  setWindowTitle(QCoreApplication::translate("Flags", (qt_utils::applicationName() + " Software Flags").toUtf8()));
  buttons_->button(QDialogButtonBox::Save)->setText(quit_after_save_ ? tr_flags("Save and Quit") : tr_flags("Save"));
}

// With no change nothing is saved, yet the dialog closes and, in quit mode, the application ends
// all the same.
void Flags::accept() {
  std::unique_ptr<flag::item_storage_ex_api>& storage = kept_storage();
  if (!storage) storage.reset(storage_maker()());
  bool any = false;
  for (auto& [description, entry] : model_->entries()) {
    if (!entry.changed()) continue;
    storage->set(description, const_cast<TableModel::setting_item*>(&entry));
    any = true;
  }
  if (any) {
    try {
      storage->save(windowHandle());
    } catch (const std::exception&) {
      // The storage keeps the entries and the dialog its changes, so the
      // user can try again rather than lose them.
      auto* box = new QMessageBox(QMessageBox::Critical, windowTitle(), tr_flags("Failed to save product flags."),
                                  QMessageBox::Ok, this);
      box->setObjectName("save failed");
      box->setAttribute(Qt::WA_DeleteOnClose);
      // open() returns at once and WA_DeleteOnClose frees the box later. The return leaves the
      // dialog open, because QDialog::accept() has not run.
      box->open();
      return;
    }
  }
  QDialog::accept();
  if (quit_after_save_) QCoreApplication::quit();
}
