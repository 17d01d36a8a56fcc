/*
 * Gives QML a proxy model that can filter on one named role or on all roles of the source. The
 * base class calls filterAcceptsRow() for source rows, which looks up role numbers through
 * roleNames() and roleKey(). Pattern, syntax and case sensitivity live together in the base
 * class's QRegExp, so each setter has to carry over the parts it does not change.
 */
#include "qml_lumvar/qml-module/sort_filter_proxy_model.h"

SortFilterProxyModel::SortFilterProxyModel(QObject* parent) : QSortFilterProxyModel(parent) {
  setFilterRegExp(QRegExp(QString(), filterCaseSensitivity(), QRegExp::FixedString));
  connect(this, &QAbstractItemModel::rowsInserted, this, &SortFilterProxyModel::countChanged);
  connect(this, &QAbstractItemModel::rowsRemoved, this, &SortFilterProxyModel::countChanged);
  // A new source or a reset of it changes the count without row signals.
  connect(this, &QAbstractItemModel::modelReset, this, &SortFilterProxyModel::countChanged);
}

void SortFilterProxyModel::setSource(QObject* source) {
  // An object that is not an item model casts to null, which leaves the proxy without a source.
  setSourceModel(qobject_cast<QAbstractItemModel*>(source));
}

void SortFilterProxyModel::setFilterString(const QString& filter) {
  setFilterRegExp(QRegExp(filter, filterCaseSensitivity(), filterRegExp().patternSyntax()));
}

void SortFilterProxyModel::setFilterSyntax(FilterSyntax syntax) {
  QRegExp filter = filterRegExp();
  // The cast relies on FilterSyntax having the same numeric values as QRegExp::PatternSyntax.
  filter.setPatternSyntax(static_cast<QRegExp::PatternSyntax>(syntax));
  setFilterRegExp(filter);
}

QHash<int, QByteArray> SortFilterProxyModel::roleNames() const {
  const QAbstractItemModel* model = sourceModel();
  return model ? model->roleNames() : QHash<int, QByteArray>();
}

int SortFilterProxyModel::roleKey(const QByteArray& name) const {
  const QHash<int, QByteArray> names = roleNames();
  for (auto entry = names.cbegin(); entry != names.cend(); ++entry)
    if (entry.value() == name) return entry.key();
  // An unknown name yields 0, which is Qt::DisplayRole.
  return 0;
}

bool SortFilterProxyModel::filterAcceptsRow(int source_row, const QModelIndex& source_parent) const {
  const QRegExp filter = filterRegExp();
  if (filter.pattern().isEmpty()) return true;
  const QModelIndex row = sourceModel()->index(source_row, 0, source_parent);
  const QByteArray role = filterRoleName();
  // contains() accepts a match anywhere in the text, so the fixed string "ab" accepts "cab".
  if (!role.isEmpty()) return !row.isValid() || row.data(roleKey(role)).toString().contains(filter);
  // With no filter role set, a match in one role is enough to keep the row.
  const QHash<int, QByteArray> names = roleNames();
  for (auto entry = names.cbegin(); entry != names.cend(); ++entry)
    if (row.data(entry.key()).toString().contains(filter)) return true;
  return false;
}
