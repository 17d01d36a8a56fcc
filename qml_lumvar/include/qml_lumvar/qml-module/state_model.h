#pragma once

#include <QAbstractListModel>
#include <QObject>
#include <QQmlListProperty>
#include <QQmlParserStatus>
#include <QSharedPointer>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "base/core/refc.h"
#include "base/json/json.h"
#include "common/plugin-host/plugin_abi.h"
#include "common/plugin-host/plugin_state_ref.h"

namespace lumvar_qml::state_counters {
extern std::atomic<int32_t> state_model;   // "qml_state_model_count"
extern std::atomic<int32_t> model_notify;  // "qml_model_notify_count"
}  // namespace lumvar_qml::state_counters

// The QML element "QuorStateRole": one column of a QuorStateModel, read at
// a dotted path inside every child (the empty path is the child itself).
// Key roles order the rows, in the order they were added to the model.
class StateRole : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
  Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY queryChanged)
  Q_PROPERTY(bool isKey READ isKey WRITE setIsKey NOTIFY isKeyChanged)
  Q_PROPERTY(ValueType type READ type WRITE setType NOTIFY typeChanged)

public:
  // How a child's value becomes the row's value and its sort key.
  enum ValueType {
    ValueTypeAuto = 0,    // as ValueTypeString
    ValueTypeString = 1,  // the text; null when absent or not a text
    ValueTypeBool = 2,    // the boolean; false when absent or not one
    ValueTypeNumber = 3,  // the integer; 0 when absent or not one
    ValueTypeExists = 4,  // a digest of the value that changes with it; null when absent
  };
  Q_ENUM(ValueType)

  explicit StateRole(QObject* parent = nullptr) : QObject(parent) {}

  QString name() const { return m_name; }
  void setName(const QString& name);
  QString query() const { return m_query; }
  void setQuery(const QString& query);
  const std::string& queryUtf8() const { return m_queryUtf8; }
  bool isKey() const { return m_isKey; }
  void setIsKey(bool key);
  ValueType type() const { return m_type; }
  void setType(ValueType type);

  // The row's value and the sort key's text for one child.
  QVariant value(const quorjson::element& child) const;
  std::string keyText(const quorjson::element& child) const;

signals:
  void nameChanged();
  void queryChanged();
  void isKeyChanged();
  void typeChanged();

private:
  QString m_name;
  QString m_query;
  std::string m_queryUtf8;
  bool m_isKey = false;
  ValueType m_type = ValueTypeAuto;
};

// Carries the tree's change notices of a model to the GUI thread. The
// model owns it; its notice objects hold it weakly, so a notice for a model
// that is gone finds nothing to emit through. It has no slots, timers or
// events, so whichever thread lets go last may delete it.
class ModelNoticeRelay final : public QObject {
  Q_OBJECT
signals:
  void notice(void* from);
};

// What a model registers on its node: on any thread of the tree, the first
// notice after a re-read posts one call to the model; later ones only count
// until the model reads again.
class ModelStateNotify final : public plugin_abi::state_notify_ifc {
public:
  ModelStateNotify(plugin_abi::state_ref node, QWeakPointer<ModelNoticeRelay> model_guard);

  const plugin_abi::state_ref& node() const { return node_; }
  // GUI thread: 0 before the model reads, raised when it lets go.
  void set_pending(int32_t value) { pending_.store(value); }
  void raise_pending() { pending_.fetch_add(1); }

  void add_ref() override;
  void release() override;
  void changed(const xapi_in<std::string>* path_table, const void* path, const xapi_in<quorjson::element>* value_table,
               const void* value) override;

private:
  ~ModelStateNotify();

  std::atomic<int32_t> refs_{0};
  const plugin_abi::state_ref node_;
  std::atomic<int32_t> pending_{1};
  const QWeakPointer<ModelNoticeRelay> model_guard_;
};

// The QML element "QuorStateModel": a list model whose rows are the
// children of the state node at query (array elements in order, object
// members by name), one value per role. Rows are sorted by the key roles,
// and every burst of changes in the tree leads to one re-read, delay ms
// later, that edits the rows in place (insertions, removals and changes of
// single rows, never a reset). GUI thread.
class StateModel : public QAbstractListModel, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  Q_CLASSINFO("DefaultProperty", "roles")
  Q_PROPERTY(QQmlListProperty<StateRole> roles READ roles)
  Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY queryChanged)
  Q_PROPERTY(int count READ count NOTIFY countChanged)
  Q_PROPERTY(int delay READ delay WRITE setDelay NOTIFY delayChanged)
  Q_PROPERTY(SortOrder sortOrder READ sortOrder WRITE setSortOrder NOTIFY sortOrderChanged)

public:
  enum SortOrder {
    SortAscending = 0,   // by ascending sort key
    SortDescending = 1,  // by descending sort key, equal keys in reverse order
  };
  Q_ENUM(SortOrder)

  explicit StateModel(QObject* parent = nullptr);
  ~StateModel() override;

  QQmlListProperty<StateRole> roles();
  QString query() const { return m_query; }
  void setQuery(const QString& query);
  int count() const { return static_cast<int>(m_rows.size()); }
  int delay() const { return m_delay; }
  // Kept within 10 ... 10000 ms.
  void setDelay(int delay);
  SortOrder sortOrder() const { return m_sortOrder; }
  // Takes effect at the next re-read.
  void setSortOrder(SortOrder order);

  // Every role's name and the row's value; undefined values outside the
  // rows.
  Q_INVOKABLE QVariantMap get(int row) const;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QModelIndex index(int row, int column = 0, const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  void classBegin() override {}
  void componentComplete() override;

signals:
  void delayChanged();
  void queryChanged();
  void countChanged();
  void sortOrderChanged();
  void contentChanged();

public slots:
  // Registers anew on the node of query and reads it.
  void reload();
  // A notice of the notification object from (older ones are ignored).
  void dataCh(void* from);
  // Reads the node and edits the rows to match.
  void reloadData();

private:
  using row = std::vector<QVariant>;

  static void append_role(QQmlListProperty<StateRole>* list, StateRole* role);
  static int role_count(QQmlListProperty<StateRole>* list);
  static StateRole* role_at(QQmlListProperty<StateRole>* list, int index);
  static void clear_roles(QQmlListProperty<StateRole>* list);

  void detach();
  std::vector<row> build_rows(const quorjson::element& value) const;
  // True when any row was inserted, removed or changed.
  bool edit_rows(const std::vector<row>& fresh);

  QString m_query;
  int m_delay = 200;
  SortOrder m_sortOrder = SortAscending;
  bool m_completed = false;
  vexa_abi::refc_obj<ModelStateNotify> m_changeNotify;
  const QSharedPointer<ModelNoticeRelay> m_relay;
  std::vector<row> m_rows;
  std::vector<StateRole*> m_roles;
  std::vector<StateRole*> m_keyRoles;
};
