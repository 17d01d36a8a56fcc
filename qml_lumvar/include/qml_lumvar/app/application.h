#pragma once

#include <QApplication>
#include <QJSValue>
#include <QMap>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>
#include <cstdint>
#include <string>
#include <vector>

#include "QtUtils/throttled_signal.h"
#include "base/json/json.h"
#include "common/plugin-host/plugin_abi.h"

class QTimer;
class QWindow;
class QSessionManager;

// Connections an object made, dropped when the object goes: a lambda
// connected to another object's signal would otherwise outlive the object
// it captured. An inactive list keeps nothing and leaves each connection in
// force.
class ConnectionList {
public:
  explicit ConnectionList(bool active) : active_(active) {}
  // Disconnects every kept connection, in the order they were added.
  ~ConnectionList();
  ConnectionList(const ConnectionList&) = delete;
  ConnectionList& operator=(const ConnectionList&) = delete;

  void add(const QMetaObject::Connection& connection);

private:
  bool active_;
  std::vector<QMetaObject::Connection> connections_;
};

// What the application object asks of a top-level page window: its state
// root (empty, or ending in "."), its page key (page path, "#", root) and
// when it last got the focus on the relative clock. The main view
// implements it.
class PageWindowInfo {
public:
  virtual ~PageWindowInfo() = default;
  virtual std::string pageRootPath() const = 0;
  virtual QString pageKey() const = 0;
  virtual int64_t activatedAt() const = 0;
  virtual void setActivatedAt(int64_t time) = 0;
};

// Names where a setting's value came from; the values cross to plug-ins as
// plain 32-bit integers. QML sees it as the uncreatable "SettingsOrigin".
class SettingsOriginObj : public QObject {
  Q_OBJECT
public:
  // The plug-in interface's numbers, under the names pages use.
  enum SettingsOrigin {
    DefaultValue = static_cast<int>(plugin_abi::settings_origin::DefaultValue),
    Binary = static_cast<int>(plugin_abi::settings_origin::Binary),
    ConfigurationIni = static_cast<int>(plugin_abi::settings_origin::ConfigurationIni),
    GridUser = static_cast<int>(plugin_abi::settings_origin::GridUser),
    GridSession = static_cast<int>(plugin_abi::settings_origin::GridSession),
    RegistryLocalMachine = static_cast<int>(plugin_abi::settings_origin::RegistryLocalMachine),
    RegistryCurrentUser = static_cast<int>(plugin_abi::settings_origin::RegistryCurrentUser),
    CommandLine = static_cast<int>(plugin_abi::settings_origin::CommandLine),
    RunningSession = static_cast<int>(plugin_abi::settings_origin::RunningSession),
    FeaturesSession = static_cast<int>(plugin_abi::settings_origin::FeaturesSession),
  };
  Q_ENUM(SettingsOrigin)
  Q_INVOKABLE void dmy() {}
};

// The program's Qt application object, made once on the main thread; every
// operation runs there. Pages see it as "QuorApp".
class QMLApplication : public QApplication {
  Q_OBJECT
  Q_PROPERTY(QString base_platform READ base_platform CONSTANT)
  Q_PROPERTY(bool talk_plugin_enabled READ isTalkPluginEnabled CONSTANT)
  Q_PROPERTY(bool platform_phone READ platform_phone CONSTANT)
  Q_PROPERTY(bool instant_app READ instant_app CONSTANT)

public:
  // Made before any Qt object: sets the attributes and the environment that
  // Qt reads when it starts. Kept for the life of the process, since the
  // application holds its argument count by reference.
  struct env {
    env(int argc, char** argv);
    int argc;
    char** argv;
  };

  explicit QMLApplication(env* e);
  ~QMLApplication() override;

  bool event(QEvent* e) override;

  // Records a main page of a root (duplicates are kept).
  void addToMainPages(const std::string& root, const QString& key);
  // A page window of the root was hidden and no other window of its key is
  // visible.
  void visibilityHidden(const std::string& root);

  // Script values are taken in their QVariant form; everything else goes to
  // the plain conversion, which throws vexa::exception for types it lacks.
  static quorjson::element toJsonElement(const QJSValue& value);
  static quorjson::element toJsonElement(const QVariant& value);

  // The variables every page load publishes as context properties.
  static QVariantMap contextVariables();

  Q_INVOKABLE QString resourcePath(QString dir, QString file);
  Q_INVOKABLE void dirOpen(QString filePath);
  Q_INVOKABLE bool dirExists(QString filePath);
  Q_INVOKABLE void applyFont(QString f);
  Q_INVOKABLE void setFontSizeMultiply(double pointSize);
  Q_INVOKABLE void setContextVariable(QString name, QVariant var);
  Q_INVOKABLE int pps(double i);
  Q_INVOKABLE QString getQuorEvrionHWID();
  Q_INVOKABLE QString base_platform();
  Q_INVOKABLE bool isTalkPluginEnabled();
  Q_INVOKABLE bool platform_phone();
  Q_INVOKABLE bool instant_app();
  Q_INVOKABLE QVariant stateFromRoot(QString path);

  // URL-open events that carried a scheme (newer URL rule).
  int m_urlEvents = 0;
  // Set by the entry once start-up no longer waits for a URL (older rule).
  bool m_started = false;
  // The last URL that arrived before m_started (older rule).
  QString m_pendingUrl;

signals:
  void stateRootHide(QString rt);
  void stateRootShow(QString rt);
  void applicationRootChanged(QString curRoot);
  void applicationReactivated();

private slots:
  void deprecatedOnApplicationStateChanged(Qt::ApplicationState state);
  void deprecatedEmitNewRoot();

private:
  void commitData(QSessionManager& manager);
  void openUrl(const QUrl& url);
  void focusChanged(QWindow* window);
  void settleRoot();

  qt_utils::ThrottledSignal m_rootThrottle{200, true, false};
  QString m_pendingRoot;
  QString m_announcedRoot;
  bool m_wasInactive = false;
  QTimer* m_rootTimer = nullptr;
  std::string m_focusRoot;
  std::string m_focusKey;
  std::string m_currentRoot;
  bool m_wasActive = false;
  QMap<std::string, QStringList> m_mainPages;
  ConnectionList m_connections;
};
