#pragma once

#include <QByteArray>
#include <QRegExp>
#include <QSortFilterProxyModel>

// The QML element "SortFilterProxyModel": sorts and filters any item model
// for a view, with roles named as the source model names them. An empty
// filter string shows every row; without a filter role a row is shown when
// any of its roles' texts matches. GUI thread.
class SortFilterProxyModel : public QSortFilterProxyModel {
  Q_OBJECT
  Q_PROPERTY(int count READ count NOTIFY countChanged)
  Q_PROPERTY(QObject* source READ source WRITE setSource)
  Q_PROPERTY(QByteArray sortRole READ sortRoleName WRITE setSortRoleName)
  Q_PROPERTY(Qt::SortOrder sortOrder READ sortOrder WRITE setSortOrder)
  Q_PROPERTY(QByteArray filterRole READ filterRoleName WRITE setFilterRoleName)
  Q_PROPERTY(QString filterString READ filterString WRITE setFilterString)
  Q_PROPERTY(FilterSyntax filterSyntax READ filterSyntax WRITE setFilterSyntax)

public:
  // How the filter string is read; the numbers of Qt's pattern syntaxes.
  enum FilterSyntax {
    RegExp = QRegExp::RegExp,            // a regular expression
    Wildcard = QRegExp::Wildcard,        // a shell pattern
    FixedString = QRegExp::FixedString,  // the text itself
  };
  Q_ENUM(FilterSyntax)

  explicit SortFilterProxyModel(QObject* parent = nullptr);

  int count() const { return rowCount(); }
  QObject* source() const { return sourceModel(); }
  // Anything but an item model leaves the proxy without a source.
  void setSource(QObject* source);
  QByteArray sortRoleName() const { return roleNames().value(sortRole()); }
  void setSortRoleName(const QByteArray& name) { setSortRole(roleKey(name)); }
  void setSortOrder(Qt::SortOrder order) { sort(0, order); }
  QByteArray filterRoleName() const { return roleNames().value(filterRole()); }
  void setFilterRoleName(const QByteArray& name) { setFilterRole(roleKey(name)); }
  QString filterString() const { return filterRegExp().pattern(); }
  void setFilterString(const QString& filter);
  FilterSyntax filterSyntax() const { return static_cast<FilterSyntax>(filterRegExp().patternSyntax()); }
  void setFilterSyntax(FilterSyntax syntax);

  QHash<int, QByteArray> roleNames() const override;

signals:
  void countChanged();

protected:
  bool filterAcceptsRow(int source_row, const QModelIndex& source_parent) const override;

private:
  // The first role of that name, 0 when none has it.
  int roleKey(const QByteArray& name) const;
};
