#include "qml_lumvar/startup/qml_startup_vexa.h"

#include "base/host/api_table.h"
#include "base/host/init.h"
#include "base/config/config_store.h"
#include "base/crash/crash.h"
#include "base/log/errlog.h"
#include "base/log/metric.h"
#include "base/net/socket.h"
#include "base/core/xstd.h"
#include "flags/resolver.h"

namespace vexa_qml {

void startup() {
  static const vexa::errlog log("startup");
  // install_api refuses a second start before anything else is touched, so
  // the table of a refused call is the only thing it leaves behind.
  auto* table = new vexa::init::api_table();
  try {
    vexa::init::install_api(table, nullptr);
  } catch (...) {
    delete table;
    throw;
  }
  g_hinit = table;  // lives until the process ends, plug-ins read it
  static const xstd::init* companion = new xstd::init;  // never released
  (void)companion;
  vexa::init_make_socket();
  xstd::init_storage();
  vexa::enable_debug_dump();
  vexa::limit_debug_dumps();
  vexa::socket::g_nodelay = true;
  vexa::socket::socket_foreach(vexa::socket::set_nodelay);
  log.log("initializing flags");
  vexa_flag_init_system();
  vexa::metric::init_metric();
}

}  // namespace vexa_qml
