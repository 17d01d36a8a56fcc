#pragma once

#include <QAbstractTableModel>
#include <QDialog>
#include <QSortFilterProxyModel>
#include <QStyledItemDelegate>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "flags/resolver.h"
#include "flags/storage.h"

class QDialogButtonBox;
class QLabel;

namespace qt_utils {

// Opens the editor of the process's product flags; when it is open already,
// brings it forward instead. With quit_after_save the application quits
// after a save. GUI thread.
void manage_vexa_flag(bool quit_after_save);
// As above over resolver (not owned), which must outlive the dialog.
void manage_vexa_flag(bool quit_after_save, flag::init_item_api_v1* resolver);

// Makes the storage that saves the editor's changes machine-wide, made on the
// first save and kept for the rest of the process (flag::create_elevate by
// default). Setting a maker drops the storage made so far. GUI thread.
using flag_storage_maker = std::function<flag::item_storage_ex_api*()>;
void set_flag_storage_maker(flag_storage_maker maker);

// Opens a written report file (vexa::generic_open_ex by default); null
// restores the default. GUI thread.
using report_opener = std::function<void(const std::string& path)>;
void set_report_opener(report_opener opener);

}  // namespace qt_utils

// The flags as the editor shows them: one entry per flag with the modules
// and source uses it was found in, and the rows of the table built from them.
class TableModel : public QAbstractTableModel {
  Q_OBJECT
public:
  enum row_kind { flag_row = 0, module_row = 1, use_row = 2 };

  // One flag as the editor holds it; the values are the dialog's own until
  // saved, the resolver's record is never changed.
  class setting_item final : public flag::item_api {
  public:
    struct module_state {
      bool enabled = false;
      bool in_binary = false;
      bool in_script = false;
    };

    setting_item(flag::item_api* record, std::string description);

    int version() const override { return 2; }
    bool enabled() const override { return value_; }
    bool is_default() const override { return at_default_; }
    void set(bool reset, bool value) override;
    const char* tag() const override { return nullptr; }
    int32_t in_binary() const override { return 0; }
    bool in_script() const override { return false; }
    bool default_value() const override { return false; }

    flag::item_api* record() const { return record_; }
    const std::string& tag_text() const { return tag_; }
    const std::string& description() const { return description_; }
    bool changed() const { return changed_; }
    std::map<std::string, module_state>& modules() { return modules_; }
    const std::map<std::string, module_state>& modules() const { return modules_; }
    std::vector<std::pair<std::string, std::string>>& uses() { return uses_; }
    const std::vector<std::pair<std::string, std::string>>& uses() const { return uses_; }

  private:
    flag::item_api* record_;
    std::string tag_;
    std::string description_;
    bool value_;
    bool at_default_;
    bool changed_ = false;
    std::map<std::string, module_state> modules_;
    std::vector<std::pair<std::string, std::string>> uses_;
  };

  struct row {
    setting_item* entry;
    QString text;
    row_kind kind;
  };

  // Reads every listed flag of resolver with its module records and uses.
  explicit TableModel(flag::init_item_api_v1& resolver, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

  const std::map<std::string, setting_item>& entries() const { return entries_; }
  const std::set<std::string>& tags() const { return tags_; }
  const std::vector<row>& rows() const { return rows_; }

  // "ON" or "--", tag and description of every entry, by tag then
  // description.
  std::string effective_report() const;
  // The descriptions of the entries without a tag.
  std::string resolved_report() const;

private:
  void build_rows();

  std::map<std::string, setting_item> entries_;
  std::set<std::string> tags_;
  std::vector<row> rows_;
};

// Shows the rows of the flags of one tag (all for an empty tag) whose texts
// hold the search text; keeps the model's order.
class SortFilter : public QSortFilterProxyModel {
  Q_OBJECT
public:
  using QSortFilterProxyModel::QSortFilterProxyModel;

  void set_search(const std::string& lower_case_text);
  void set_tag(const std::string& tag);

protected:
  bool filterAcceptsRow(int source_row, const QModelIndex& source_parent) const override;
  bool lessThan(const QModelIndex&, const QModelIndex&) const override { return false; }

private:
  std::string search_;
  std::string tag_;
};

// Draws the value and default columns as centred check boxes and toggles
// them on clicks.
class FlagDelegate : public QStyledItemDelegate {
  Q_OBJECT
public:
  using QStyledItemDelegate::QStyledItemDelegate;

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

  // Where the check box of a cell is drawn.
  static QRect check_box_rect(const QStyleOptionViewItem& option);
};

// The flag editor window; at most one exists per process.
class Flags : public QDialog {
  Q_OBJECT
public:
  Flags(bool quit_after_save, flag::init_item_api_v1& resolver);
  ~Flags() override;

  // The open editor, or null.
  static Flags* open_dialog();

  void select_tag(QLabel* label);
  TableModel& model() { return *model_; }

  // Saves the changed flags machine-wide and closes; a failed save says so
  // and leaves the dialog open with its changes.
  void accept() override;

public slots:
  void retranslateUi();

private:
  QDialogButtonBox* buttons_;
  TableModel* model_;
  SortFilter* filter_;
  QLabel* selected_tag_ = nullptr;
  bool quit_after_save_;
};
