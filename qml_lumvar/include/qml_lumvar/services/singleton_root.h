#pragma once

#include <QObject>
#include <QString>
#include <QVariant>

// The QML singleton "QuorqApp": the root of the state tree and a few
// application values for any page, whichever view loaded it. The
// application object's own answers, as "QuorApp" gives them. GUI thread.
class SingletonRoot : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString base_platform READ base_platform CONSTANT)
public:
  // The value at path from the root of the state tree, or an empty text.
  Q_INVOKABLE QVariant stateFromRoot(QString path);
  // A size in points scaled for the screen.
  Q_INVOKABLE int pps(double i);
  // The platform word ("linux").
  Q_INVOKABLE QString base_platform();
};

// Registers SingletonRoot as "QuorqApp" in the module "QuorLumvar" 1.0, one
// made by each engine on its first use. The application object calls it.
void register_singleton_root();
