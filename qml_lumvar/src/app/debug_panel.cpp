#include "qml_lumvar/app/debug_panel.h"

#include <QButtonGroup>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QMetaObject>
#include <QMetaType>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTextBrowser>
#include <QVBoxLayout>

#include <algorithm>
#include <atomic>
#include <exception>

#include "QtUtils/utf8.h"
#include "base/core/random.h"
#include "base/json/json.h"
#include "base/log/metric.h"
#include "base/net-buffers/packet.h"
#include "common/plugin-host/plugin_abi.h"
#include "common/plugin-host/plugin_host.h"
#include "common/plugin-host/plugin_state_ref.h"

namespace lumvar_debug {

// Hears of changes under "debug.performance.vskr" on any thread and queues
// one flush of the dialog's stream tabs for a burst of them.
class debug_performance final : public plugin_abi::state_notify_ifc {
public:
  explicit debug_performance(CDebugPanelDialog* dialog)
      : node_(plugin_abi::state_ref(plugin::get_root_state()).child("debug.performance")), dialog_(dialog) {}

  void add_ref() override { references_.fetch_add(1); }
  void release() override {
    if (references_.fetch_sub(1) == 1) delete this;
  }
  void changed(const xapi_in<std::string>*, const void*, const xapi_in<quorjson::element>*, const void*) override {
    queue_flush();
  }

  // Queues a flush unless one is pending.
  void queue_flush() {
    if (pending_.fetch_add(1) + 1 != 1) return;
    const vexa::rec_lock hold(mutex_);
    if (dialog_) QMetaObject::invokeMethod(dialog_, "flush_vskr", Qt::QueuedConnection);
  }
  void flushed() { pending_.store(0); }
  // From the dialog's destructor: no flush is queued from now on.
  void detach() {
    pending_.fetch_add(1);
    const vexa::rec_lock hold(mutex_);
    dialog_ = nullptr;
  }
  const plugin_abi::state_ref& node() const { return node_; }

private:
  ~debug_performance() = default;

  std::atomic<int32_t> references_{0};
  plugin_abi::state_ref node_;
  std::atomic<int32_t> pending_{0};
  vexa::rec_mutex mutex_;
  CDebugPanelDialog* dialog_;  // mutex_
};

// The named callback of every stream: hands each statistics packet to the
// panel on the GUI thread.
class session_statistics final : public plugin_abi::callback_ifc {
public:
  explicit session_statistics(CDebugPanelVSKRDecode* panel) : panel_(panel) {}

  void add_ref() override { references_.fetch_add(1); }
  void release() override {
    if (references_.fetch_sub(1) == 1) delete this;
  }
  int32_t callback(const xapi_in<std::string>* name_table, const void* name, void* data) override {
    std::string stream = xapi_in<std::string>::str(name_table, name);
    netbuf packet;
    if (data) packet.assign_from_ptr(data);
    const vexa::rec_lock hold(mutex_);
    if (panel_)
      QMetaObject::invokeMethod(panel_, "add_values", Qt::QueuedConnection, Q_ARG(std::string, stream),
                                Q_ARG(netbuf, packet));
    return 0;
  }
  void detach() {
    const vexa::rec_lock hold(mutex_);
    panel_ = nullptr;
  }

private:
  ~session_statistics() = default;

  std::atomic<int32_t> references_{0};
  vexa::rec_mutex mutex_;
  CDebugPanelVSKRDecode* panel_;  // mutex_
};

}  // namespace lumvar_debug

namespace {

CDebugPanelDialog* g_open_dialog = nullptr;

plugin_abi::state_ref root() { return plugin_abi::state_ref(plugin::get_root_state()); }

int32_t manage_callback(const std::string& name, plugin_abi::callback_ifc* callback, bool add) {
  plugin_abi::init_ifc* host = plugin_abi::g_init_ifc;
  return host ? host->callback_manage(xapi_in<std::string>::local(), &name, callback, add) : 1;
}

// A statistics packet: a count, then count times a value and its name. A
// packet that ends early or breaks gives the values read so far; the count
// cannot make the loop outrun the packet.
std::map<std::string, int32_t> decode_statistics(netbuf packet) {
  std::map<std::string, int32_t> values;
  try {
    unsigned long long count = 0;
    vexa_packet<unsigned long long>::pop(packet, count);
    for (unsigned long long i = 0; i < count && !packet.empty(); ++i) {
      int value = 0;
      std::string name;
      vexa_packet<int>::pop(packet, value);
      vexa_packet<std::string>::pop(packet, name);
      values.emplace(name, value);
    }
  } catch (const std::exception&) {
  }
  return values;
}

}  // namespace

CDebugGraphWidget::CDebugGraphWidget(int count, QWidget* parent) : QWidget(parent) {
  setMinimumSize(100, 35);
  for (int i = 0; i < count; ++i) addDataSeries({});
}

int CDebugGraphWidget::addDataSeries(const std::string& name) {
  const vexa::rec_lock hold(mutex_);
  series_.push_back(series{name, QRect(), 1, {}, Qt::black});
  return static_cast<int>(series_.size()) - 1;
}

void CDebugGraphWidget::addSeriesValue(int index, int value) {
  const vexa::rec_lock hold(mutex_);
  series& s = series_.at(static_cast<size_t>(index));
  while (s.values.size() >= 1000) s.values.pop_front();
  s.values.push_back(value);
  s.maximum = std::max(s.maximum, value);
}

void CDebugGraphWidget::setSeriesColor(int index, const QColor& color) {
  const vexa::rec_lock hold(mutex_);
  series_.at(static_cast<size_t>(index)).colour = color;
}

QRect CDebugGraphWidget::labelRect(int index) const {
  const vexa::rec_lock hold(mutex_);
  return series_.at(static_cast<size_t>(index)).label;
}

std::vector<int32_t> CDebugGraphWidget::seriesValues(int index) const {
  const vexa::rec_lock hold(mutex_);
  const series& s = series_.at(static_cast<size_t>(index));
  return {s.values.begin(), s.values.end()};
}

int32_t CDebugGraphWidget::seriesMaximum(int index) const {
  const vexa::rec_lock hold(mutex_);
  return series_.at(static_cast<size_t>(index)).maximum;
}

void CDebugGraphWidget::paintEvent(QPaintEvent*) {
  const vexa::rec_lock hold(mutex_);
  QPainter painter(this);
  const int w = width();
  const int h = height();
  painter.fillRect(rect(), Qt::white);
  const int64_t rows = h - 1;
  QRect label_area(QPoint(0, 1), QPoint(w - 1, h - 1));
  for (series& s : series_) {
    painter.setPen(s.colour);
    const bool hidden = hidden_.count(s.name) != 0;
    if (!hidden) {
      bool drawn = false;
      QPoint last;
      int column = w - 1;
      for (auto value = s.values.rbegin(); value != s.values.rend() && column >= 1; ++value, --column) {
        if (*value < 0) continue;
        // In 64 bits: a large value times the rows overflows an int.
        const int64_t height = std::min<int64_t>(*value * rows / s.maximum, rows - 1);
        const QPoint point(column, h - 1 - static_cast<int>(height));
        if (drawn)
          painter.drawLine(last, point);
        else
          painter.drawPoint(point);
        drawn = true;
        last = point;
      }
    }
    if (s.name.empty()) continue;
    const int32_t newest = s.values.empty() ? 0 : s.values.back();
    const QString text = QString("%1%3: %2").arg(QString(hidden ? "- " : ""), qt_utils::fromUtf8(s.name), QString::number(newest));
    painter.drawText(label_area, Qt::AlignLeft, text, &s.label);
    label_area.translate(0, s.label.height());
  }
}

void CDebugGraphWidget::mousePressEvent(QMouseEvent* event) {
  const QPoint at = event->localPos().toPoint();
  const vexa::rec_lock hold(mutex_);
  for (const series& s : series_) {
    if (!s.label.contains(at)) continue;
    if (!hidden_.erase(s.name)) hidden_.insert(s.name);
    return;
  }
}

CDebugPanelVSKRDecode::CDebugPanelVSKRDecode(QWidget* parent)
    : QWidget(parent), tabs_(new QTabWidget(this)), statistics_(new lumvar_debug::session_statistics(this)) {
  qRegisterMetaType<std::string>("std::string");
  qRegisterMetaType<netbuf>("netbuf");
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(tabs_);

  auto* changes = new QWidget(this);
  changes->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  auto* buttons = new QVBoxLayout(changes);
  auto* group = new QButtonGroup(changes);
  group->setExclusive(true);
  const char* const texts[] = {"None", "Front ", "Back ", "All "};
  for (int id = 0; id < 4; ++id) {
    auto* button = new QRadioButton(texts[id], changes);
    group->addButton(button, id);
    buttons->addWidget(button);
  }
  group->button(0)->setChecked(true);
  buttons->addStretch();
  connect(group, &QButtonGroup::idClicked, this, &CDebugPanelVSKRDecode::debug_clicked);
  tabs_->addTab(changes, "Show Changes");
}

CDebugPanelVSKRDecode::~CDebugPanelVSKRDecode() {
  statistics_->detach();
  for (const auto& entry : streams_) manage_callback(entry.first, statistics_.raw(), false);
}

void CDebugPanelVSKRDecode::add_vskr(const std::string& name, const std::string* tip) {
  if (streams_.count(name)) return;
  auto* page = new QWidget(this);
  auto* layout = new QHBoxLayout(page);
  auto* graph = new CDebugGraphWidget(0, page);
  if (tip) graph->setToolTip(qt_utils::fromUtf8(*tip));
  graph->setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::Preferred);
  layout->addWidget(graph);
  tabs_->addTab(page, qt_utils::fromUtf8(name));
  streams_.emplace(name, stream{page, graph, {}});
  manage_callback(name, statistics_.raw(), true);
}

CDebugGraphWidget* CDebugPanelVSKRDecode::graph(const std::string& name) const {
  const auto found = streams_.find(name);
  return found == streams_.end() ? nullptr : found->second.graph;
}

int CDebugPanelVSKRDecode::series_index(const std::string& name, const std::string& statistic) const {
  const auto found = streams_.find(name);
  if (found == streams_.end()) return -1;
  const auto series = found->second.series.find(statistic);
  return series == found->second.series.end() ? -1 : series->second;
}

plugin_abi::callback_ifc* CDebugPanelVSKRDecode::statistics_callback() const { return statistics_.raw(); }

void CDebugPanelVSKRDecode::add_values(const std::string& name, netbuf packet) {
  const auto found = streams_.find(name);
  if (found == streams_.end()) return;
  stream& s = found->second;
  for (const auto& [statistic, value] : decode_statistics(std::move(packet))) {
    auto series = s.series.find(statistic);
    if (series == s.series.end()) {
      const QColor colour(static_cast<int>(vexa::rand() % 255), static_cast<int>(vexa::rand() % 255),
                          static_cast<int>(vexa::rand() % 255));
      const int index = s.graph->addDataSeries(statistic);
      s.graph->setSeriesColor(index, colour);
      series = s.series.emplace(statistic, index).first;
    }
    s.graph->addSeriesValue(series->second, value);
  }
  s.graph->update();
}

void CDebugPanelVSKRDecode::debug_clicked(int id) { root().set_int("debug.options.draw", id); }

CDebugPanelHistograms::CDebugPanelHistograms(QWidget* parent) : QWidget(parent), browser_(new QTextBrowser(this)) {
  auto* layout = new QVBoxLayout(this);
  auto* refresh = new QPushButton("Refresh", this);
  layout->addWidget(refresh);
  browser_->setReadOnly(true);
  browser_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  layout->addWidget(browser_);
  connect(refresh, &QPushButton::clicked, this, &CDebugPanelHistograms::update);
}

void CDebugPanelHistograms::update() {
  std::string text;
  vexa::metric::stats_ifc_manager* manager = vexa::metric::get_manager();
  for (size_t index = 0;; ++index) {
    const vexa::metric::stats_ifc* metric = manager->at(index);
    if (!metric) break;
    vexa::metric::to_ascii(metric, text);
  }
  browser_->setPlainText(qt_utils::fromUtf8(text));
}

void CDebugPanelDialog::showDebugPanel(QWidget* parent) {
  if (!g_open_dialog) new CDebugPanelDialog(parent);
  g_open_dialog->show();
}

CDebugPanelDialog* CDebugPanelDialog::open_dialog() { return g_open_dialog; }

CDebugPanelDialog::CDebugPanelDialog(QWidget* parent)
    : QDialog(parent),
      tabs_(new QTabWidget(this)),
      vskr_(new CDebugPanelVSKRDecode(this)),
      histograms_(new CDebugPanelHistograms(this)),
      performance_(new lumvar_debug::debug_performance(this)) {
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(QCoreApplication::translate("CDebugPanelDialog", "Debug Panel"));
  setMinimumSize(640, 480);
  tabs_->addTab(vskr_, "vskr");
  tabs_->addTab(histograms_, "metrics");
  auto* box = new QDialogButtonBox(QDialogButtonBox::Close, this);
  connect(box, &QDialogButtonBox::rejected, this, &QDialog::close);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(tabs_);
  layout->addWidget(box);
  root().set_int("debug.options.statistics", 1);
  performance_->node().notify_add("vskr.", performance_.raw(), true);
  // Streams that were published before the panel opened get their tabs too.
  performance_->queue_flush();
  g_open_dialog = this;
}

CDebugPanelDialog::~CDebugPanelDialog() {
  g_open_dialog = nullptr;
  performance_->detach();
  try {
    performance_->node().notify_remove("vskr.", performance_.raw());
    root().set_int("debug.options.statistics", 0);
  } catch (const std::exception&) {
  }
}

void CDebugPanelDialog::flush_vskr() {
  performance_->flushed();
  quorjson::element streams;
  if (!performance_->node().try_get("vskr", streams) || !streams.c_object()) return;
  for (const auto& [name, value] : *streams.c_object()) {
    std::map<std::string, std::string> texts;
    quorjson::element_to_string_map(&value, texts);
    std::string tip;
    for (const auto& [key, text] : texts) tip += key + " : " + text + "\n";
    vskr_->add_vskr(name, &tip);
  }
}
