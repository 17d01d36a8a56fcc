#include "qml_lumvar/app/debug_panel.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QRadioButton>
#include <QTabWidget>
#include <QTest>
#include <QTextBrowser>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/host/api_table.h"
#include "base/json/json.h"
#include "base/log/metric.h"
#include "base/net-buffers/packet.h"
#include "common/plugin-host/plugin_abi.h"
#include "common/plugin-host/plugin_host.h"
#include "common/plugin-host/plugin_state_ref.h"

namespace {

constexpr int k_bound_ms = 30000;

using statistics = std::vector<std::pair<std::string, int>>;

QApplication& application() {
  static int argc = 1;
  static char name[] = "debug_panel_test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    auto* made = new QApplication(argc, argv);
    static vexa::init::api_table services{};
    plugin::init_base(&services);
    return made;
  }();
  return *app;
}

plugin_abi::state_ref root() { return plugin_abi::state_ref(plugin::get_root_state()); }

long long state_number(const std::string& path) {
  const quorjson::element value = root().get(path);
  long long number = -1;
  quorjson::simplify(&value, number);
  return number;
}

// A statistics packet as the viewers pack it: each name and value, then
// the count, read back from the end.
netbuf pack(const statistics& values, unsigned int count) {
  netbuf packet;
  for (const auto& [name, value] : values) {
    vexa_packet<std::string>::push(packet, name);
    vexa_packet<int>::push(packet, value);
  }
  vexa_packet<unsigned int>::push(packet, count);
  return packet;
}
netbuf pack(const statistics& values) { return pack(values, static_cast<unsigned int>(values.size())); }

// What a viewer of the desktop plug-in does: describes its statistics in
// the state tree and hands packets to its stream's named callback.
void publish(const std::string& stream, const quorjson::element& description) {
  ASSERT_TRUE(plugin::state_set(root(), "debug.performance.vskr." + stream, description));
}
void send(const std::string& stream, const netbuf& packet) {
  plugin_abi::g_init_ifc->callback_invoke(xapi_in<std::string>::local(), &stream, packet.get_ptr());
}

quorjson::element described(const std::map<std::string, std::string>& texts) {
  quorjson::element description;
  description.make_object();
  for (const auto& [name, text] : texts) description[name].make_string() = text;
  return description;
}

class DebugPanel : public ::testing::Test {
protected:
  DebugPanel() {
    application();
    root().ifc()->clear(xapi_in<std::string>::local(), &k_performance);
    CDebugPanelDialog::showDebugPanel(nullptr);
    dialog_ = CDebugPanelDialog::open_dialog();
  }
  ~DebugPanel() override { delete CDebugPanelDialog::open_dialog(); }

  CDebugPanelVSKRDecode& vskr() const { return *dialog_->vskr(); }
  // The stream's tab with its graph, once the flush has run; null when it
  // did not come.
  CDebugGraphWidget* await_tab(const std::string& stream) const {
    EXPECT_TRUE(QTest::qWaitFor([&] { return vskr().graph(stream) != nullptr; }, k_bound_ms)) << stream;
    return vskr().graph(stream);
  }
  // The statistic's values once it has count of them.
  std::vector<int32_t> values(const std::string& stream, const std::string& statistic) const {
    const int index = vskr().series_index(stream, statistic);
    return index < 0 ? std::vector<int32_t>{} : vskr().graph(stream)->seriesValues(index);
  }
  std::vector<int32_t> await_values(const std::string& stream, const std::string& statistic, size_t count) const {
    EXPECT_TRUE(QTest::qWaitFor([&] { return values(stream, statistic).size() >= count; }, k_bound_ms)) << statistic;
    return values(stream, statistic);
  }

  static inline const std::string k_performance = "debug.performance";
  CDebugPanelDialog* dialog_ = nullptr;
};

TEST_F(DebugPanel, OneDialogAtATimeAndStatisticsOnWhileItIsOpen) {
  ASSERT_NE(dialog_, nullptr);
  EXPECT_TRUE(dialog_->isVisible());
  EXPECT_EQ(dialog_->windowTitle(), "Debug Panel");
  EXPECT_EQ(state_number("debug.options.statistics"), 1);
  CDebugPanelDialog::showDebugPanel(nullptr);
  EXPECT_EQ(CDebugPanelDialog::open_dialog(), dialog_);

  dialog_->close();
  EXPECT_TRUE(QTest::qWaitFor([&] { return CDebugPanelDialog::open_dialog() == nullptr; }, k_bound_ms));
  EXPECT_EQ(state_number("debug.options.statistics"), 0);

  CDebugPanelDialog::showDebugPanel(nullptr);
  EXPECT_NE(CDebugPanelDialog::open_dialog(), nullptr);
  EXPECT_EQ(state_number("debug.options.statistics"), 1);
}

TEST_F(DebugPanel, TheShowChangesButtonsSetTheDebugDrawing) {
  QWidget* changes = vskr().tabs()->widget(0);
  EXPECT_EQ(vskr().tabs()->tabText(0), "Show Changes");
  const QList<QRadioButton*> buttons = changes->findChildren<QRadioButton*>();
  ASSERT_EQ(buttons.size(), 4);
  const char* const texts[] = {"None", "Front ", "Back ", "All "};
  EXPECT_TRUE(buttons[0]->isChecked());
  for (int id : {2, 1, 3, 0}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(buttons[id]->text(), texts[id]);
    buttons[id]->click();
    EXPECT_EQ(state_number("debug.options.draw"), id);
  }
}

TEST_F(DebugPanel, EveryStreamGetsOneTabWithItsFirstDescription) {
  publish("view_id_1", described({{"b", "second"}, {"a", "first"}}));
  ASSERT_NE(await_tab("view_id_1"), nullptr);
  EXPECT_EQ(vskr().graph("view_id_1")->toolTip(), "a : first\nb : second\n");
  quorjson::element plain;
  plain.make_string() = "not an object";
  publish("view_id_2", plain);
  ASSERT_NE(await_tab("view_id_2"), nullptr);
  EXPECT_EQ(vskr().graph("view_id_2")->toolTip(), "");
  publish("view_id_1", described({{"a", "changed"}}));
  publish("view_id_3", described({}));
  ASSERT_NE(await_tab("view_id_3"), nullptr);
  EXPECT_EQ(vskr().graph("view_id_1")->toolTip(), "a : first\nb : second\n");
  EXPECT_EQ(vskr().tabs()->count(), 4);
  EXPECT_EQ(vskr().tabs()->tabText(1), "view_id_1");
}

TEST_F(DebugPanel, StreamsPublishedBeforeThePanelOpenedGetTheirTabs) {
  delete dialog_;
  publish("early", described({{"fps", "frames per second"}}));
  CDebugPanelDialog::showDebugPanel(nullptr);
  dialog_ = CDebugPanelDialog::open_dialog();
  ASSERT_NE(await_tab("early"), nullptr);
  EXPECT_EQ(vskr().graph("early")->toolTip(), "fps : frames per second\n");
}

TEST_F(DebugPanel, PacketsAddTheirValuesEndingEarlyWhereThePacketDoes) {
  publish("s", described({}));
  ASSERT_NE(await_tab("s"), nullptr);
  send("s", pack({{"fps", 30}, {"kbps", 700}}));
  EXPECT_EQ(await_values("s", "kbps", 1), std::vector<int32_t>{700});
  EXPECT_EQ(await_values("s", "fps", 1), std::vector<int32_t>{30});

  struct Case {
    const char* name;
    netbuf packet;
    std::vector<int32_t> fps;
  };
  netbuf broken = pack({{"fps", 1}}, 2);
  broken.prepend(std::string("\x7f"));  // an integer of 127 bytes that are not there
  netbuf twice = pack({{"fps", 7}, {"fps", 8}});
  Case cases[] = {
      // Fields are read from the end: the later entry is read first.
      {"a name read twice keeps the value read first", std::move(twice), {8}},
      {"a count beyond the packet", pack({{"fps", 2}}, 4000000000u), {2}},
      {"a broken field after a good one", std::move(broken), {1}},
      {"nothing but the count", pack({}, 3), {}},
      {"an empty packet", netbuf(), {}},
  };
  std::vector<int32_t> expected{30};
  size_t markers = 0;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    send("s", c.packet);
    // Packets are handled in order: the marker's arrival ends the case's.
    send("s", pack({{"marker", 0}}));
    expected.insert(expected.end(), c.fps.begin(), c.fps.end());
    await_values("s", "marker", ++markers);
    EXPECT_EQ(values("s", "fps"), expected);
  }
  EXPECT_EQ(values("s", "kbps"), std::vector<int32_t>{700});
}

TEST_F(DebugPanel, APacketForAStreamWithoutATabIsIgnored) {
  send("unknown", pack({{"fps", 30}}));
  publish("known", described({}));
  ASSERT_NE(await_tab("known"), nullptr);
  send("known", pack({{"fps", 1}}));
  await_values("known", "fps", 1);
  EXPECT_EQ(vskr().graph("unknown"), nullptr);
  EXPECT_EQ(vskr().series_index("unknown", "fps"), -1);
}

TEST_F(DebugPanel, ClosingEndsStatisticsAndRemovesTheStreamsCallbacks) {
  publish("gone", described({}));
  ASSERT_NE(await_tab("gone"), nullptr);
  const vexa_abi::refc_obj<plugin_abi::callback_ifc> callback(vskr().statistics_callback());
  const std::string name = "gone";
  dialog_->close();
  EXPECT_TRUE(QTest::qWaitFor([&] { return CDebugPanelDialog::open_dialog() == nullptr; }, k_bound_ms));
  EXPECT_EQ(state_number("debug.options.statistics"), 0);
  EXPECT_EQ(plugin_abi::g_init_ifc->callback_manage(xapi_in<std::string>::local(), &name, callback.raw(), false), 1);
  // Late packets and changes reach nobody.
  send("gone", pack({{"fps", 1}}));
  publish("later", described({}));
  QCoreApplication::processEvents();
}

TEST_F(DebugPanel, TheMetricsTabListsEveryMetricOnRefresh) {
  EXPECT_TRUE(dialog_->histograms()->browser()->toPlainText().isEmpty());
  vexa::metric::stats_ifc_manager* (*const previous)() = vexa::metric::get_manager;
  vexa::metric::get_manager = vexa::metric::get_manager_impl;
  vexa::metric::get_manager()->find_or_create("debug_panel_test.enum", [](const char* name) {
    return vexa::metric::get_manager()->ifc_alloc_enum(name, 2);
  });
  std::string expected;
  for (size_t i = 0; const vexa::metric::stats_ifc* metric = vexa::metric::get_manager()->at(i); ++i)
    vexa::metric::to_ascii(metric, expected);
  dialog_->histograms()->update();
  vexa::metric::get_manager = previous;
  EXPECT_FALSE(expected.empty());
  EXPECT_EQ(dialog_->histograms()->browser()->toPlainText().toStdString(), expected);
}

TEST_F(DebugPanel, ChangesAndPacketsFromAnotherThreadReachThePanelOnTheGuiThread) {
  const int packets = 200;
  std::thread viewer([] {
    publish("threaded", described({{"fps", "frames per second"}}));
  });
  viewer.join();
  ASSERT_NE(await_tab("threaded"), nullptr);
  std::thread sender([] {
    for (int i = 0; i < packets; ++i) {
      send("threaded", pack({{"fps", i}}));
      publish("burst", described({{"n", std::to_string(i)}}));
    }
  });
  const std::vector<int32_t> got = await_values("threaded", "fps", packets);
  sender.join();
  ASSERT_EQ(got.size(), static_cast<size_t>(packets));
  for (int i = 0; i < packets; ++i) EXPECT_EQ(got[static_cast<size_t>(i)], i);
  ASSERT_NE(await_tab("burst"), nullptr);
  // A burst of changes gives the stream one tab.
  EXPECT_EQ(vskr().tabs()->count(), 3);
}

// A graph of 200 x 101 pixels: 100 rows of plot, the newest value at
// column 199.
struct application_first {
  application_first() { application(); }
};

class DebugGraph : public ::testing::Test, private application_first {
protected:
  DebugGraph() : graph_(0, nullptr) { graph_.resize(200, 101); }
  QImage paint() {
    QImage image(graph_.size(), QImage::Format_RGB32);
    graph_.render(&image);
    return image;
  }
  // Pixels of exactly colour outside every label, and pixels other than
  // white inside the series' label.
  int line_pixels(const QImage& image, QColor colour, int series_count) const {
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) {
        bool in_label = false;
        for (int i = 0; i < series_count; ++i) in_label = in_label || graph_.labelRect(i).contains(x, y);
        if (!in_label && image.pixelColor(x, y) == colour) ++count;
      }
    return count;
  }
  int label_pixels(const QImage& image, int index) const {
    int count = 0;
    const QRect label = graph_.labelRect(index);
    for (int y = label.top(); y <= label.bottom(); ++y)
      for (int x = label.left(); x <= label.right(); ++x)
        if (image.valid(x, y) && image.pixelColor(x, y) != Qt::white) ++count;
    return count;
  }
  void click(QPoint at) { QTest::mouseClick(&graph_, Qt::LeftButton, Qt::NoModifier, at); }

  CDebugGraphWidget graph_;
};

TEST_F(DebugGraph, TheNewestValueIsAtTheRightEdgeScaledToTheMaximum) {
  const int red = graph_.addDataSeries("red");
  graph_.setSeriesColor(red, Qt::red);
  graph_.addSeriesValue(red, 50);
  graph_.addSeriesValue(red, 100);
  const QImage image = paint();
  // 100 of 100 is capped at row 99 from the bottom; 50 lies halfway.
  EXPECT_EQ(image.pixelColor(199, 1), QColor(Qt::red));
  EXPECT_EQ(image.pixelColor(198, 50), QColor(Qt::red));
  EXPECT_EQ(image.pixelColor(197, 50), QColor(Qt::white));
  EXPECT_EQ(graph_.labelRect(red).topLeft(), QPoint(0, 1));
  EXPECT_GT(label_pixels(image, red), 0);
}

TEST_F(DebugGraph, LargeValuesScaleWithoutOverflow) {
  const int blue = graph_.addDataSeries("");
  graph_.setSeriesColor(blue, Qt::blue);
  graph_.addSeriesValue(blue, 2000000000);
  graph_.addSeriesValue(blue, 1000000000);
  const QImage image = paint();
  EXPECT_EQ(image.pixelColor(199, 50), QColor(Qt::blue));
  EXPECT_EQ(image.pixelColor(198, 1), QColor(Qt::blue));
  EXPECT_TRUE(graph_.labelRect(blue).isNull()) << "no label without a name";
}

TEST_F(DebugGraph, ASeriesKeepsTheNewest1000ValuesAndItsMaximumNeverFalls) {
  const int s = graph_.addDataSeries("s");
  for (int v = 0; v < 1005; ++v) graph_.addSeriesValue(s, v);
  std::vector<int32_t> values = graph_.seriesValues(s);
  ASSERT_EQ(values.size(), 1000u);
  EXPECT_EQ(values.front(), 5);
  EXPECT_EQ(values.back(), 1004);
  graph_.addSeriesValue(s, 3);
  EXPECT_EQ(graph_.seriesMaximum(s), 1004);
  EXPECT_EQ(graph_.seriesValues(s).size(), 1000u);
}

TEST_F(DebugGraph, NegativeValuesAreSkippedAndTheirLabelStays) {
  const int gone = graph_.addDataSeries("gone");
  graph_.setSeriesColor(gone, Qt::green);
  graph_.addSeriesValue(gone, -5);
  graph_.addSeriesValue(gone, -3);
  const int gap = graph_.addDataSeries("gap");
  graph_.setSeriesColor(gap, Qt::blue);
  for (int v : {100, 10, -1, 10}) graph_.addSeriesValue(gap, v);
  const QImage image = paint();
  EXPECT_EQ(line_pixels(image, Qt::green, 2), 0);
  EXPECT_GT(label_pixels(image, gone), 0);
  // The line runs from the value at column 197 over the gap to column 199.
  EXPECT_EQ(image.pixelColor(198, 90), QColor(Qt::blue));
  EXPECT_EQ(graph_.labelRect(gap).top(), graph_.labelRect(gone).bottom() + 1);
}

TEST_F(DebugGraph, ClickingALabelHidesAndShowsEverySeriesOfItsName) {
  const int first = graph_.addDataSeries("a");
  const int second = graph_.addDataSeries("a");
  const int other = graph_.addDataSeries("b");
  const QColor colours[] = {Qt::red, Qt::green, Qt::blue};
  for (int i : {first, second, other}) {
    graph_.setSeriesColor(i, colours[i]);
    // Lines below the stacked labels.
    for (int v : {100, 10 * (i + 1), 10 * (i + 1)}) graph_.addSeriesValue(i, v);
  }
  paint();
  const int shown_width = graph_.labelRect(first).width();
  click(graph_.labelRect(second).center());
  QImage image = paint();
  EXPECT_EQ(line_pixels(image, Qt::red, 3), 0);
  EXPECT_EQ(line_pixels(image, Qt::green, 3), 0);
  EXPECT_GT(line_pixels(image, Qt::blue, 3), 0);
  EXPECT_GT(graph_.labelRect(first).width(), shown_width) << "the label reads \"- \" first";
  EXPECT_GT(label_pixels(image, first), 0);

  click(graph_.labelRect(first).center());
  image = paint();
  EXPECT_GT(line_pixels(image, Qt::red, 3), 0);
  EXPECT_GT(line_pixels(image, Qt::green, 3), 0);
  EXPECT_EQ(graph_.labelRect(first).width(), shown_width);
  // A click beside every label changes nothing.
  click(QPoint(199, 100));
  EXPECT_EQ(line_pixels(paint(), Qt::red, 3), line_pixels(image, Qt::red, 3));
}

}  // namespace
