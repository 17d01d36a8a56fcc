#pragma once

#include <QColor>
#include <QDialog>
#include <QRect>
#include <QWidget>

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/core/refc.h"
#include "base/net-buffers/netbuf.h"
#include "base/threads/locks.h"
#include "common/plugin-host/plugin_abi.h"

class QTabWidget;
class QTextBrowser;

namespace lumvar_debug {
class debug_performance;
class session_statistics;
}  // namespace lumvar_debug

// Line graphs of a stream's statistics: one coloured line per series,
// newest value at the right edge, labels stacked at the top left. Clicking
// a label hides or shows every series of that name.
class CDebugGraphWidget : public QWidget {
public:
  CDebugGraphWidget(int count, QWidget* parent);

  // The new series' index.
  int addDataSeries(const std::string& name);
  // index must be one that addDataSeries returned.
  void addSeriesValue(int index, int value);
  void setSeriesColor(int index, const QColor& color);

  // Where the series' label was last drawn; null before the first paint.
  QRect labelRect(int index) const;
  // The values kept, oldest first, and the top of the scale.
  std::vector<int32_t> seriesValues(int index) const;
  int32_t seriesMaximum(int index) const;

protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

private:
  struct series {
    std::string name;
    QRect label;
    int32_t maximum = 1;
    std::deque<int32_t> values;
    QColor colour = Qt::black;
  };

  mutable vexa::rec_mutex mutex_;
  std::vector<series> series_;
  std::set<std::string> hidden_;
};

// The "vskr" tab: the debug drawing switch, and one graph tab per viewer
// stream fed by the stream's named callback.
class CDebugPanelVSKRDecode : public QWidget {
  Q_OBJECT
public:
  explicit CDebugPanelVSKRDecode(QWidget* parent);
  ~CDebugPanelVSKRDecode() override;

  // Creates the stream's tab with tip as the graph's tool tip (none for
  // null) and registers for the stream's statistics; nothing when the
  // stream has a tab.
  void add_vskr(const std::string& name, const std::string* tip);

  QTabWidget* tabs() const { return tabs_; }
  // The stream's graph, null when it has no tab.
  CDebugGraphWidget* graph(const std::string& name) const;
  // The series index of a statistic of the stream, -1 when it has none.
  int series_index(const std::string& name, const std::string& statistic) const;
  // The named callback registered for every stream.
  plugin_abi::callback_ifc* statistics_callback() const;

public slots:
  // Adds one statistics packet to the stream's graph.
  void add_values(const std::string& name, netbuf packet);
  // Sets "debug.options.draw" to the button's id.
  void debug_clicked(int id);

private:
  struct stream {
    QWidget* page;
    CDebugGraphWidget* graph;
    std::map<std::string, int> series;
  };

  QTabWidget* tabs_;
  std::map<std::string, stream> streams_;
  vexa_abi::refc_obj<lumvar_debug::session_statistics> statistics_;
};

// The "metrics" tab: the histograms of every process metric, refreshed on
// request.
class CDebugPanelHistograms : public QWidget {
  Q_OBJECT
public:
  explicit CDebugPanelHistograms(QWidget* parent);
  QTextBrowser* browser() const { return browser_; }

public slots:
  void update();

private:
  QTextBrowser* browser_;
};

// The developers' debug panel: live viewer statistics and the process
// metrics. At most one exists; while it does the viewers publish their
// statistics ("debug.options.statistics" is 1).
class CDebugPanelDialog : public QDialog {
  Q_OBJECT
public:
  // Shows the open panel, or a new one made with parent.
  static void showDebugPanel(QWidget* parent);
  // The open panel, or null.
  static CDebugPanelDialog* open_dialog();

  explicit CDebugPanelDialog(QWidget* parent);
  ~CDebugPanelDialog() override;

  CDebugPanelVSKRDecode* vskr() const { return vskr_; }
  CDebugPanelHistograms* histograms() const { return histograms_; }

public slots:
  // Gives every stream under "debug.performance.vskr" its tab.
  void flush_vskr();

private:
  QTabWidget* tabs_;
  CDebugPanelVSKRDecode* vskr_;
  CDebugPanelHistograms* histograms_;
  vexa_abi::refc_obj<lumvar_debug::debug_performance> performance_;
};
