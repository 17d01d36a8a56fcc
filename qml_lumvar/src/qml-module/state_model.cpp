/*
 * Presents the children of a state node as a flat list model whose columns are the StateRole
 * objects. reload() registers a ModelStateNotify on the node and reads it; a later change goes
 * from changed() through the relay's queued signal to dataCh(), which schedules reloadData().
 * There build_rows() makes sorted rows and edit_rows() turns the current rows into them with small
 * insert, remove and change steps. The notify's pending counter merges changes until the next
 * read, and loading waits for componentComplete().
 */
#include "qml_lumvar/qml-module/state_model.h"

#include <QTimer>

#include <algorithm>
#include <iterator>
#include <map>
#include <utility>

#include "QtUtils/utf8.h"
#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/text/hash.h"
#include "qml_lumvar/qml-module/qml_module.h"

std::atomic<int32_t> lumvar_qml::state_counters::state_model{0};
std::atomic<int32_t> lumvar_qml::state_counters::model_notify{0};

namespace {

constexpr int k_first_role = Qt::UserRole;
constexpr size_t k_key_width = 14;
constexpr size_t k_look_ahead = 4;

const vexa::errlog& model_log() {
  static const vexa::errlog channel("QuorStateModel");
  return channel;
}

// Left-padded with "0" to the key width; a minus sign stays behind the
// padding, as the keys have always been written.
std::string padded(const std::string& digits) {
  // Keys are compared as text, where "10" would come before "9". Padded to 14 characters, 9
  // becomes "00000000000009" and sorts first. Longer texts are returned whole.
  return digits.size() >= k_key_width ? digits : std::string(k_key_width - digits.size(), '0') + digits;
}

}  // namespace

void StateRole::setName(const QString& name) {
  if (name == m_name) return;
  m_name = name;
  emit nameChanged();
}

void StateRole::setQuery(const QString& query) {
  if (query == m_query) return;
  m_query = query;
  // Converted once here, since value() and keyText() use it for every child.
  m_queryUtf8 = qt_utils::toUtf8(query);
  emit queryChanged();
}

void StateRole::setIsKey(bool key) {
  if (key == m_isKey) return;
  m_isKey = key;
  emit isKeyChanged();
}

void StateRole::setType(ValueType type) {
  if (type == m_type) return;
  m_type = type;
  emit typeChanged();
}

QVariant StateRole::value(const quorjson::element& child) const {
  const quorjson::element* found = child.c_get(m_queryUtf8);
  switch (m_type) {
    case ValueTypeBool: {
      bool flag = false;
      return quorjson::simplify(found, flag) && flag;
    }
    case ValueTypeNumber: {
      long long number = 0;
      // A child without a usable number shows 0, while keyText() gives it an empty key, so it
      // sorts apart from a real 0.
      if (quorjson::simplify(found, number)) return static_cast<qlonglong>(number);
      return 0;
    }
    case ValueTypeExists: {
      if (!found) return QString();
      // The role's value is a digest of the child's serialized content. When something inside
      // changes, the digest changes too and edit_rows() sees a different row; a missing element
      // gives an empty string.
      const std::string digest = xstd::get_md5(found->to_javascript());
      return QString::fromUtf8(digest.data(), static_cast<int>(digest.size()));
    }
    case ValueTypeAuto:
    case ValueTypeString:
      break;
  }
  std::string text;
  if (quorjson::simplify(found, text)) return qt_utils::fromUtf8(text);
  return QString();
}

std::string StateRole::keyText(const quorjson::element& child) const {
  const quorjson::element* found = child.c_get(m_queryUtf8);
  switch (m_type) {
    case ValueTypeBool: {
      bool flag = false;
      return quorjson::simplify(found, flag) ? (flag ? "true" : "false") : "";
    }
    case ValueTypeNumber: {
      long long number = 0;
      // Numbers are padded so that non-negative ones sort by value; booleans become words, with
      // "false" before "true".
      return quorjson::simplify(found, number) ? padded(std::to_string(number)) : "";
    }
    case ValueTypeAuto:
    case ValueTypeString:
    case ValueTypeExists:
      break;
  }
  std::string text;
  return quorjson::simplify(found, text) ? text : "";
}

ModelStateNotify::ModelStateNotify(plugin_abi::state_ref node, QWeakPointer<ModelNoticeRelay> model_guard)
    : node_(std::move(node)), model_guard_(std::move(model_guard)) {
  ++lumvar_qml::state_counters::model_notify;
}

ModelStateNotify::~ModelStateNotify() { --lumvar_qml::state_counters::model_notify; }

void ModelStateNotify::add_ref() { refs_.fetch_add(1, std::memory_order_relaxed); }

void ModelStateNotify::release() {
  // The last release deletes the object. The acquire-release order makes writes by other holders
  // visible before the destructor runs.
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void ModelStateNotify::changed(const xapi_in<std::string>*, const void*, const xapi_in<quorjson::element>*,
                               const void*) {
  // Just the first change after reloadData() has reset the counter sends a notice. Further ones
  // are covered by the read that it leads to.
  if (pending_.fetch_add(1) != 0) return;
  // The strong reference keeps the relay while it emits; the queued
  // connection ends with the model.
  if (const QSharedPointer<ModelNoticeRelay> relay = model_guard_.toStrongRef()) emit relay->notice(this);
}

StateModel::StateModel(QObject* parent) : QAbstractListModel(parent), m_relay(new ModelNoticeRelay) {
  ++lumvar_qml::state_counters::state_model;
  // The queued connection has dataCh() run in the model's thread, whichever thread reports the
  // change. Notifies hold the relay weakly, so they do not keep it alive.
  connect(m_relay.data(), &ModelNoticeRelay::notice, this, &StateModel::dataCh, Qt::QueuedConnection);
}

StateModel::~StateModel() {
  detach();
  --lumvar_qml::state_counters::state_model;
}

QQmlListProperty<StateRole> StateModel::roles() {
  return QQmlListProperty<StateRole>(this, this, &StateModel::append_role, &StateModel::role_count,
                                     &StateModel::role_at, &StateModel::clear_roles);
}

void StateModel::append_role(QQmlListProperty<StateRole>* list, StateRole* role) {
  auto* model = static_cast<StateModel*>(list->data);
  if (!role) return;
  model->m_roles.push_back(role);
  if (role->isKey()) model->m_keyRoles.push_back(role);
  connect(role, &StateRole::isKeyChanged, model, [model] {
    // A role turned into a key (or out of one) orders the rows at once.
    model->m_keyRoles.clear();
    // Rebuilding from m_roles keeps the sort keys in the order in which the roles were declared,
    // whatever order they became keys in.
    std::copy_if(model->m_roles.begin(), model->m_roles.end(), std::back_inserter(model->m_keyRoles),
                 [](const StateRole* each) { return each->isKey(); });
    model->reload();
  });
}

int StateModel::role_count(QQmlListProperty<StateRole>* list) {
  return static_cast<int>(static_cast<StateModel*>(list->data)->m_roles.size());
}

StateRole* StateModel::role_at(QQmlListProperty<StateRole>* list, int index) {
  const auto& roles = static_cast<StateModel*>(list->data)->m_roles;
  // An index out of range gives null instead of reading past the vector.
  return index >= 0 && static_cast<size_t>(index) < roles.size() ? roles[static_cast<size_t>(index)] : nullptr;
}

void StateModel::clear_roles(QQmlListProperty<StateRole>* list) {
  auto* model = static_cast<StateModel*>(list->data);
  model->m_roles.clear();
  model->m_keyRoles.clear();
}

void StateModel::setQuery(const QString& query) {
  if (query == m_query) return;
  m_query = query;
  reload();
  emit queryChanged();
}

// The delay is in milliseconds: 3 becomes 10 and 20000 becomes 10000.
void StateModel::setDelay(int delay) { m_delay = std::clamp(delay, 10, 10000); }

void StateModel::setSortOrder(SortOrder order) {
  if (order == m_sortOrder) return;
  m_sortOrder = order;
  emit sortOrderChanged();
}

void StateModel::componentComplete() {
  // Until this is set, reload() returns at once, so properties assigned during creation do not
  // each cause a read.
  m_completed = true;
  reload();
}

void StateModel::detach() {
  // The local reference keeps the notify alive until it has been removed from the node.
  vexa_abi::refc_obj<ModelStateNotify> old = std::move(m_changeNotify);
  if (!old) return;
  // A notice on its way posts nothing more.
  old->raise_pending();
  try {
    old->node().notify_remove("", old.raw());
  } catch (const vexa::exception& e) {
    model_log().log_fmt_s("notify_remove: %1%", e.description());
  }
}

void StateModel::reload() {
  if (!m_completed) return;
  detach();
  try {
    const plugin_abi::state_ref node = quor_lumvar::gui_state_node(qt_utils::toUtf8(m_query));
    vexa_abi::refc_obj<ModelStateNotify> fresh(new ModelStateNotify(node, m_relay.toWeakRef()));
    // Registration comes before the read in reloadData(), so a change between the two still raises
    // a notice. The member is assigned only once registration has succeeded.
    node.notify_add("", fresh.raw(), false);
    m_changeNotify = std::move(fresh);
  } catch (const vexa::exception& e) {
    model_log().log_fmt_s("reload: %1%", e.description());
  }
  reloadData();
}

void StateModel::dataCh(void* from) {
  // A queued notice may come from a notify that has since been replaced. Its pointer is compared
  // but not dereferenced, as that object may be gone.
  if (!m_changeNotify || from != m_changeNotify.raw()) return;
  // The wait lets a burst of changes end in a single read.
  QTimer::singleShot(m_delay, this, &StateModel::reloadData);
}

std::vector<StateModel::row> StateModel::build_rows(const quorjson::element& value) const {
  // These pointers refer into value, so it must outlive them; the finished rows hold their own
  // values. An element that is neither object nor array gives no rows.
  std::vector<const quorjson::element*> children;
  if (const auto* members = value.c_object()) {
    for (const auto& member : *members) children.push_back(&member.second);
  } else if (const auto* items = value.c_array()) {
    for (const quorjson::element& item : *items) children.push_back(&item);
  }
  std::map<std::string, const quorjson::element*> sorted;
  for (const quorjson::element* child : children) {
    std::string key = "!";
    for (const StateRole* role : m_keyRoles) key += role->keyText(*child) + "!";
    // The child's position ends the key, so children with equal keys all stay in the map and keep
    // their order. The first child with number key 7 gets "!00000000000007!00000000000000", the
    // second "!00000000000007!00000000000001". Without key roles the position alone decides.
    key += padded(std::to_string(sorted.size()));
    sorted.emplace(std::move(key), child);
  }
  std::vector<row> rows;
  rows.reserve(sorted.size());
  const auto add = [&](const quorjson::element& child) {
    row& values = rows.emplace_back();
    values.reserve(m_roles.size());
    for (const StateRole* role : m_roles) values.push_back(role->value(child));
  };
  // Walking backwards also reverses children with equal keys, because their position is part of
  // the key.
  if (m_sortOrder == SortDescending) {
    for (auto entry = sorted.rbegin(); entry != sorted.rend(); ++entry) add(*entry->second);
  } else {
    for (const auto& entry : sorted) add(*entry.second);
  }
  return rows;
}

// Changes m_rows into fresh without a model reset, so views can keep selection and scroll
// position. After step e, the rows up to and including e equal those in fresh. Each edit of the
// vector lies between its begin and end calls, as Qt requires.
bool StateModel::edit_rows(const std::vector<row>& fresh) {
  std::vector<row>& old = m_rows;
  bool edited = false;
  size_t e = 0;
  for (; e < old.size() && e < fresh.size(); ++e) {
    if (old[e] == fresh[e]) continue;
    edited = true;
    bool moved = false;
    // Looks up to four rows ahead for a shift before treating the row as changed. A row that moved
    // further is overwritten in place.
    for (size_t k = e + 1; k <= e + k_look_ahead && !moved; ++k) {
      // The old row turns up later in fresh, so rows were inserted before it. From A D to A B C D,
      // D is found at k = 3 and two copies of B go in at 1; the next round changes the second copy
      // to C.
      if (k < fresh.size() && old[e] == fresh[k]) {
        // The copies after the first are corrected by the next comparisons.
        beginInsertRows(QModelIndex(), static_cast<int>(e), static_cast<int>(k - 1));
        old.insert(old.begin() + static_cast<std::ptrdiff_t>(e), k - e, fresh[e]);
        endInsertRows();
        moved = true;
      } else if (k < old.size() && old[k] == fresh[e]) {
        beginRemoveRows(QModelIndex(), static_cast<int>(e), static_cast<int>(k - 1));
        old.erase(old.begin() + static_cast<std::ptrdiff_t>(e), old.begin() + static_cast<std::ptrdiff_t>(k));
        endRemoveRows();
        moved = true;
      }
    }
    if (!moved) {
      old[e] = fresh[e];
      const QModelIndex changed = index(static_cast<int>(e));
      // The empty role list tells views that all roles may have changed.
      emit dataChanged(changed, changed, {});
    }
  }
  // One list has run out: what is left of fresh is appended, or what is left of the old rows is
  // removed.
  if (e < fresh.size()) {
    edited = true;
    beginInsertRows(QModelIndex(), static_cast<int>(e), static_cast<int>(fresh.size() - 1));
    old.insert(old.end(), fresh.begin() + static_cast<std::ptrdiff_t>(e), fresh.end());
    endInsertRows();
  } else if (e < old.size()) {
    edited = true;
    beginRemoveRows(QModelIndex(), static_cast<int>(e), static_cast<int>(old.size() - 1));
    old.erase(old.begin() + static_cast<std::ptrdiff_t>(e), old.end());
    endRemoveRows();
  }
  return edited;
}

void StateModel::reloadData() {
  if (!m_changeNotify) return;
  const size_t before = m_rows.size();
  // Reset before reading, so a change that arrives during the read sends a new notice. Resetting
  // afterwards could swallow it.
  m_changeNotify->set_pending(0);
  // Stays empty if the read throws, in which case edit_rows() removes all rows.
  std::vector<row> fresh;
  try {
    quorjson::element value;
    if (!m_changeNotify->node().try_get("", value)) value = quorjson::element();
    fresh = build_rows(value);
  } catch (const vexa::exception& e) {
    model_log().log_fmt_s("reloadData: %1%", e.description());
  }
  const bool edited = edit_rows(fresh);
  // An edit that only alters values, or swaps rows one for one, leaves the count alone and emits
  // contentChanged() only.
  if (m_rows.size() != before) emit countChanged();
  if (edited) emit contentChanged();
}

// A list has no children, so a valid parent has no rows.
int StateModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QModelIndex StateModel::index(int row, int column, const QModelIndex& parent) const {
  if (parent.isValid() || column != 0 || row < 0 || row >= count()) return QModelIndex();
  return createIndex(row, column);
}

QVariant StateModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.model() != this || index.row() >= count()) return QVariant();
  const row& values = m_rows[static_cast<size_t>(index.row())];
  const int column = role - k_first_role;
  // Role Qt::UserRole + 2 reads column 2, while built-in roles such as Qt::DisplayRole come out
  // negative. Roles may have been added or cleared since the row was built, so both lengths limit
  // the column.
  if (column < 0 || static_cast<size_t>(column) >= std::min(values.size(), m_roles.size())) return QVariant();
  return values[static_cast<size_t>(column)];
}

QHash<int, QByteArray> StateModel::roleNames() const {
  QHash<int, QByteArray> names;
  // The numbers follow the order of m_roles, the same order in which build_rows() fills a row;
  // data() depends on that match.
  for (size_t i = 0; i < m_roles.size(); ++i) names.insert(k_first_role + static_cast<int>(i), m_roles[i]->name().toUtf8());
  return names;
}

QVariantMap StateModel::get(int position) const {
  QVariantMap values;
  const bool inside = position >= 0 && position < count();
  for (size_t i = 0; i < m_roles.size(); ++i) {
    const row* values_of = inside ? &m_rows[static_cast<size_t>(position)] : nullptr;
    // A position outside the list still yields every role name, with invalid values.
    values.insert(m_roles[i]->name(), values_of && i < values_of->size() ? (*values_of)[i] : QVariant());
  }
  return values;
}

