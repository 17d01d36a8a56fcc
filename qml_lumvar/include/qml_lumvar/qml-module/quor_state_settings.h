#pragma once

#include <QHash>
#include <QObject>
#include <QQmlParserStatus>
#include <QString>
#include <QVariant>

#include "common/plugin-host/plugin_state_ref.h"

class QTimer;

// The QML element "QuorStateSettings": keeps the properties a page
// declares on it in the state tree, below the node of rootPath and under
// the category's prefix ("win.width"). Stored values are read back at
// completion; the page's changes are written together 500 ms after the last
// one, and at the element's end. A rectangle is kept as an object with
// "x", "y", "width" and "height". Failures only reach the log. GUI thread.
class QuorStateSettings : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  Q_PROPERTY(QString category READ category WRITE setCategory)
  Q_PROPERTY(QString rootPath READ rootPath WRITE setRootPath NOTIFY rootChanged)

public:
  explicit QuorStateSettings(QObject* parent = nullptr);
  ~QuorStateSettings() override;

  QString category() const { return m_category; }
  // A new category writes what is pending under the old one, then reads
  // the properties anew under the new one.
  void setCategory(const QString& category);
  QString rootPath() const { return m_rootPath; }
  // Refused (and logged) once the node has been taken.
  void setRootPath(const QString& path);

  void classBegin() override;
  void componentComplete() override;

signals:
  void rootChanged();

public slots:
  // Through the change signals of the persisted properties.
  void propertyChanged();

private:
  const plugin_abi::state_ref& node();
  std::string key(const QString& name) const;
  // Reads every persisted property from the tree, storing those the tree
  // lacks; the first load also connects their change signals.
  void load();
  void flush();
  void store(const QString& name, const QVariant& value);

  QString m_category;
  QString m_rootPath;
  bool m_initialized = false;
  bool m_nodeAcquired = false;
  plugin_abi::state_ref m_node;
  int m_writeDelay = 500;
  QHash<QString, QVariant> m_changed;
  QTimer* m_timer;
};
