#include "qml_lumvar/app/message_routing.h"

#include <QByteArray>
#include <atomic>
#include <cstdio>
#include <string>

#include "base/crash/crash.h"
#include "base/log/errlog.h"
#include "base/log/metric.h"

namespace lumvar_qml {
namespace {

using vexa::metric::stats_ifc;

const vexa::errlog& channel(QtMsgType type) {
  static const vexa::errlog debug("Qt::Debug");
  static const vexa::errlog warning("Qt::Warning");
  static const vexa::errlog critical("Qt::Critical");
  static const vexa::errlog fatal("Qt::Fatal");
  static const vexa::errlog other("Qt::NA");
  switch (type) {
    case QtDebugMsg:
      return debug;
    case QtWarningMsg:
      return warning;
    case QtCriticalMsg:
      return critical;
    case QtFatalMsg:
      return fatal;
    default:
      return other;
  }
}

// Each use keeps its own handle; two threads that race on the first use
// only look the metric up twice. The handle is published with release and
// read with acquire: a thread that finds it set uses the metric another
// thread built without taking the registry's lock.
stats_ifc* message_metric(std::atomic<stats_ifc*>& cache) {
  stats_ifc* metric = cache.load(std::memory_order_acquire);
  if (metric == nullptr) {
    metric = vexa::metric::get_manager()->find_or_create(
        "QT.msgOut", [](const char* name) { return vexa::metric::get_manager()->ifc_alloc_enum(name, 2); });
    cache.store(metric, std::memory_order_release);
  }
  return metric;
}

std::atomic<stats_ifc*> g_reference_errors{nullptr};
std::atomic<stats_ifc*> g_criticals{nullptr};

// A QML reference error names its page file, line and text after the
// page's folder: that tail makes one event metric per place in the pages.
void count_reference_error(const std::string& text) {
  static const std::string marker = ": ReferenceError: ";
  if (text.size() < marker.size()) return;
  const size_t at = text.find(marker);
  if (at == std::string::npos) return;
  message_metric(g_reference_errors)->add(1, 1);
  const size_t slash = text.rfind('/', at);
  const std::string name = "QT.ref_" + (slash == std::string::npos ? text : text.substr(slash + 1));
  vexa::metric::get_manager()
      ->find_or_create(name.c_str(),
                       [](const char* metric) { return vexa::metric::get_manager()->ifc_alloc_event(metric); })
      ->add(1, 1);
}

}  // namespace

void qt_message_handler(QtMsgType type, const QMessageLogContext&, const QString& text) {
  const QByteArray bytes = text.toUtf8();
  const std::string message(bytes.constData(), static_cast<size_t>(bytes.size()));
  if (type == QtCriticalMsg) message_metric(g_criticals)->add(2, 1);
  channel(type).log_fmt_s("%1%", message);
  if (type == QtWarningMsg) count_reference_error(message);
  if (type == QtFatalMsg) {
    // The start turns the log's own copy on stderr off; a fatal message must
    // reach whoever started the program, and the trace must hold it.
    std::fprintf(stderr, "Qt::Fatal: %s\n", message.c_str());
    std::fflush(stderr);
    vexa::errlog::wait_for_flush();
    vexa::drop_dead();
  }
}

}  // namespace lumvar_qml
